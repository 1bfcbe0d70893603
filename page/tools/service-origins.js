// The maker's hosts come from the same settings file the native build reads, so the page and
// the native proxy always name the same hosts.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// The one file that says where the maker's service is, and so which ports the stand-in uses. A
// build may name another (CMake's TOLVEN_SERVICE_FILE; the page's build reads the variable of
// the same name from its environment).
export const SERVICE_FILE = fileURLToPath(new URL('../../config/service.json', import.meta.url));

function origin(value, key, file) {
  if (typeof value !== 'string') throw new Error(`${file}: "${key}" must be a text`);
  let url;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`${file}: "${key}" is not an address: ${value}`);
  }
  // An origin only: anything after the host would silently change every API path.
  if (url.protocol !== 'https:' || url.origin !== value) {
    throw new Error(`${file}: "${key}" must be an https origin without a path or trailing slash: ${value}`);
  }
  return value;
}

export function readServiceOrigins(file) {
  const settings = JSON.parse(readFileSync(file, 'utf8'));
  return {
    apiOrigin: origin(settings.siteOrigin, 'siteOrigin', file),
    previewOrigin: origin(settings.previewOrigin, 'previewOrigin', file),
  };
}

const portOf = (origin) => Number(new URL(origin).port || 443);

// The ports the stand-in listens on for these settings: those of the two origins.
export function readServicePorts(file = SERVICE_FILE) {
  const { apiOrigin, previewOrigin } = readServiceOrigins(file);
  return { sitePort: portOf(apiOrigin), previewPort: portOf(previewOrigin) };
}
