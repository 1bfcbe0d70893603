// The stand-in for Corvane's web service: the maker's site (login page, token exchange, API,
// update endpoint) and the shop-preview host, both HTTPS on loopback, plus a control API on the
// site under /__control through which tests make it misbehave and read what it received.
import https from 'node:https';
import { createHash, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { base64url, html, notFound, page } from './answers.mjs';
import { accountRoute, bearer, signInRoute } from './auth.mjs';
import { catalogRoute, mediaRoute, previewRoute } from './catalog.mjs';
import { control, isControlPath } from './control.mjs';
import { probeRoute } from './probes.mjs';
import { downloadRoute, makeRelease } from './release.mjs';
import { readServicePorts } from '../page/tools/service-origins.js';
import { findRule, ruleAnswer, send, sleep } from './rules.mjs';
import { loadState, resetState, saveState } from './state.mjs';

export { base64url, challengeOf, patternBytes } from './answers.mjs';

const REQUEST_LIMIT = 256 * 1024 * 1024;
const LOG_LIMIT = 1000;
const LOG_BODY_LIMIT = 64 * 1024;

function siteRoute(svc, req, url, body) {
  const path = url.pathname;
  const open =
    signInRoute(svc, req, url, body) ?? downloadRoute(svc, req.method, path) ?? mediaRoute(req.method, path);
  if (open) return open;
  if (path === '/' && req.method === 'GET') return html(200, page('Corvane (stand-in)', '<h1>Corvane stand-in</h1>'));
  if (!path.startsWith('/api/platform/')) return notFound();
  const user = bearer(svc, req);
  return (
    accountRoute(svc, req, path, user) ?? catalogRoute(svc, req, path, body) ?? probeRoute(req, url, body) ?? notFound()
  );
}

function record(state, host, req, url, body) {
  const entry = {
    seq: ++state.seq,
    time: new Date().toISOString(),
    host,
    method: req.method,
    path: url.pathname + url.search,
    headers: req.headers,
    bodyLength: body.length,
    body: body.length <= LOG_BODY_LIMIT ? body.toString('utf8') : null,
    bodySha256: createHash('sha256').update(body).digest('hex'),
  };
  state.log.push(entry);
  if (state.log.length > LOG_LIMIT) state.log.splice(0, state.log.length - LOG_LIMIT);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length'] ?? 0);
    if (declared > REQUEST_LIMIT) return reject(Object.assign(new Error('too large'), { status: 413 }));
    const parts = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > REQUEST_LIMIT) {
        req.destroy();
        reject(Object.assign(new Error('too large'), { status: 413 }));
      } else parts.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

// Keeps the answer until the control API releases it; then it goes out as it would have.
function hang(svc, res, rule, answer) {
  svc.held.add(res);
  svc.hung.set(res, () => {
    svc.held.delete(res);
    if (res.destroyed) return;
    try {
      send(res, answer(), rule, svc.held).catch(() => res.destroy());
    } catch {
      res.destroy();
    }
  });
  res.on('close', () => {
    svc.held.delete(res);
    svc.hung.delete(res);
  });
}

async function answerRequest(svc, host, req, res, url, body) {
  if (host === 'site' && isControlPath(url.pathname)) {
    await send(res, control(svc, req, url, body), null, svc.held);
    return;
  }
  record(svc.state, host, req, url, body);
  const rule = findRule(svc.state, host, req.method, url.pathname);
  const answer = () =>
    (rule && ruleAnswer(rule)) ?? (host === 'site' ? siteRoute(svc, req, url, body) : previewRoute(req, url));
  if (rule?.hang) {
    hang(svc, res, rule, answer);
    return;
  }
  if (rule?.delayMs) await sleep(rule.delayMs);
  await send(res, answer(), rule, svc.held);
}

function handler(svc, host) {
  return async (req, res) => {
    let url;
    try {
      url = new URL(req.url, 'https://stand-in.invalid');
    } catch {
      res.writeHead(400).end();
      return;
    }
    let body;
    try {
      body = await readBody(req);
    } catch (e) {
      if (!res.destroyed) res.writeHead(e.status ?? 400, { connection: 'close' }).end();
      return;
    }
    try {
      await answerRequest(svc, host, req, res, url, body);
    } catch (e) {
      if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' }).end(String(e?.stack ?? e));
      else res.destroy();
    }
  };
}

function listen(svc, tls, host, port) {
  const server = https.createServer({ ...tls, keepAliveTimeout: 5000 }, handler(svc, host));
  server.on('connection', (s) => {
    svc.openSockets.add(s);
    s.on('close', () => svc.openSockets.delete(s));
  });
  // TLS errors from clients that distrust the certificate are expected in tests.
  server.on('tlsClientError', () => {});
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

// Both hosts, or neither.
async function listenBoth(svc, tls, options) {
  // By default where the app looks: the ports of the maker's origins in config/service.json.
  const ports = readServicePorts();
  const siteServer = await listen(svc, tls, 'site', options.sitePort ?? ports.sitePort);
  try {
    return [siteServer, await listen(svc, tls, 'preview', options.previewPort ?? ports.previewPort)];
  } catch (e) {
    siteServer.close();
    throw e;
  }
}

function makeService(options) {
  const keys = {
    signingKey: JSON.parse(readFileSync(join(options.pki, 'update.key.json'), 'utf8')),
    givenArchive: options.archive ? readFileSync(options.archive) : null,
  };
  return {
    options,
    site: '',
    state: {},
    // Only whoever started the service learns this; control requests without it are refused.
    controlSecret: options.controlSecret ?? base64url(randomBytes(32)),
    stateFile: options.stateFile ?? null,
    openSockets: new Set(),
    held: new Set(), // answers kept open on purpose (hang, stall)
    hung: new Map(), // of those, the hanging ones: how to answer each when released
    makeRelease: (cfg) => makeRelease(cfg, keys),
  };
}

export async function startService(options = {}) {
  const tls = {
    key: readFileSync(join(options.pki, 'server.key')),
    cert: readFileSync(join(options.pki, 'server.pem')),
    minVersion: 'TLSv1.2',
  };
  const svc = makeService(options);
  resetState(svc);
  if (svc.stateFile && !loadState(svc)) saveState(svc);
  const [siteServer, previewServer] = await listenBoth(svc, tls, options);
  svc.site = `https://localhost:${siteServer.address().port}`;
  const preview = `https://127.0.0.1:${previewServer.address().port}`;
  return {
    site: svc.site,
    preview,
    state: svc.state,
    controlSecret: svc.controlSecret,
    close() {
      for (const res of svc.held) res.destroy();
      for (const s of svc.openSockets) s.destroy();
      return Promise.all([
        new Promise((r) => siteServer.close(r)),
        new Promise((r) => previewServer.close(r)),
      ]);
    },
  };
}
