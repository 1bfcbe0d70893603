// The maker's hosts come from the same settings file the native build reads, so the page and
// the native proxy always name the same hosts.
import { readFileSync } from 'node:fs';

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
