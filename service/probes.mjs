// Signed-in test routes that the real service does not have: an echo of the request and a
// generated body of any size.
import { json } from './answers.mjs';

function echo(req, body) {
  return {
    status: 200,
    headers: {
      'content-type': req.headers['content-type'] ?? 'application/octet-stream',
      'x-echo-method': req.method,
    },
    body,
  };
}

function generated(url) {
  const n = Number(url.searchParams.get('n') ?? '0');
  if (!Number.isSafeInteger(n) || n < 0) return json(400, { error: 'Bad size.' });
  return { status: 200, headers: { 'content-type': 'application/octet-stream' }, body: { generated: n } };
}

// Undefined for other paths.
export function probeRoute(req, url, body) {
  if (url.pathname === '/api/platform/echo') return echo(req, body);
  if (url.pathname === '/api/platform/bytes' && req.method === 'GET') return generated(url);
  return undefined;
}
