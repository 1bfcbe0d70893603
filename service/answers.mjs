// Answer values ({status, headers, body}) and the small pages and encodings the routes share.
// A body is a Buffer, or {generated: n} for n bytes of the check pattern.
import { createHash } from 'node:crypto';

export const json = (status, value, headers = {}) => ({
  status,
  headers: { 'content-type': 'application/json', ...headers },
  body: Buffer.from(JSON.stringify(value)),
});
export const bytes = (status, body, type = 'application/octet-stream') => ({
  status,
  headers: { 'content-type': type },
  body: Buffer.from(body),
});
export const html = (status, text) => bytes(status, text, 'text/html; charset=utf-8');
export const empty = (status, headers = {}) => ({ status, headers, body: Buffer.alloc(0) });
export const notFound = () => json(404, { error: 'Not found' });

export const escapeHtml = (s) =>
  String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

export const base64url = (buf) => Buffer.from(buf).toString('base64url');
export const challengeOf = (verifier) => base64url(createHash('sha256').update(verifier, 'ascii').digest());

// A request body as JSON, or null when it is not JSON.
export function parseJson(body) {
  try {
    return JSON.parse(body.toString('utf8'));
  } catch {
    return null;
  }
}

// Generated answer bodies: byte i is i mod 251, so any slice can be checked.
const PATTERN = Buffer.from(Array.from({ length: (1 << 16) + 251 }, (_, i) => i % 251));
export function patternChunk(offset, length) {
  if (length <= 1 << 16) return PATTERN.subarray(offset % 251, (offset % 251) + length);
  const b = Buffer.allocUnsafe(length);
  for (let i = 0; i < length; i++) b[i] = (offset + i) % 251;
  return b;
}
export function patternBytes(n) {
  return patternChunk(0, n);
}

export function page(title, inner) {
  return (
    '<!doctype html>\n<html lang="en"><head><meta charset="utf-8">' +
    `<title>${escapeHtml(title)}</title>` +
    '<style>body{font-family:sans-serif;max-width:28rem;margin:4rem auto;color:#222}' +
    'label{display:block;margin:.8rem 0}input{width:100%;padding:.4rem}' +
    'button{margin-top:1rem;padding:.5rem 1.2rem}.error{color:#a00}</style>' +
    `</head><body>\n${inner}\n</body></html>\n`
  );
}

export function modelType(name) {
  if (name.endsWith('.glb')) return 'model/gltf-binary';
  if (name.endsWith('.stl')) return 'model/stl';
  return 'application/octet-stream';
}
