// The control API under /__control on the site: tests add misbehaviour rules, read the request
// log, release hanging answers, reset the state, change the offered release, the tokens and
// the sign-in code lifetime. Only whoever started the service holds its secret.
import { createHash, timingSafeEqual } from 'node:crypto';
import { json } from './answers.mjs';
import { addRule } from './rules.mjs';
import { resetState, saveState, unhang } from './state.mjs';

export const isControlPath = (path) => path === '/__control' || path.startsWith('/__control/');

// A browser never has a reason to reach the control API: anything that carries an Origin or
// a cross-site fetch mark is refused, as is everything without the secret.
function controlRefusal(svc, req) {
  const fetchSite = req.headers['sec-fetch-site'];
  if (req.headers.origin !== undefined || (fetchSite !== undefined && fetchSite !== 'none')) {
    return json(403, { error: 'control requests are not taken from web pages' });
  }
  const given = Buffer.from(String(req.headers['x-control-secret'] ?? ''));
  const want = Buffer.from(svc.controlSecret);
  if (given.length !== want.length || !timingSafeEqual(given, want)) {
    return json(403, { error: 'control requests need the secret the stand-in gave its starter (header x-control-secret)' });
  }
  return null;
}

function readLog(svc, url) {
  const path = url.searchParams.get('path');
  const host = url.searchParams.get('host');
  return json(
    200,
    svc.state.log.filter((e) => (!path || e.path.startsWith(path)) && (!host || e.host === host)),
  );
}

function reset(svc) {
  resetState(svc);
  saveState(svc);
  return json(200, { ok: true });
}

function offerRelease(svc, spec) {
  svc.state.release = svc.makeRelease(spec);
  const r = svc.state.release;
  return json(200, {
    version: r.version,
    url: `${svc.site}/downloads/tolven/${r.fileName}`,
    signature: r.signature,
    sha256: createHash('sha256').update(r.archive).digest('hex'),
  });
}

function listTokens(svc) {
  return json(200, [...svc.state.tokens].map(([token, t]) => ({ token, email: t.email, revoked: t.revoked })));
}

function changeToken(svc, spec) {
  const t = svc.state.tokens.get(spec.token);
  if (!t) return json(404, { error: 'no such token' });
  if (typeof spec.email === 'string') t.email = spec.email;
  if (typeof spec.revoked === 'boolean') t.revoked = spec.revoked;
  saveState(svc);
  return json(200, { token: spec.token, email: t.email, revoked: t.revoked });
}

function changeSettings(svc, spec) {
  if (Number.isFinite(spec.codeTtlMs)) svc.state.codeTtlMs = spec.codeTtlMs;
  return json(200, { codeTtlMs: svc.state.codeTtlMs });
}

// "METHOD path" to its handler.
const ACTIONS = {
  'POST /__control': (svc, url, spec) => json(200, { id: addRule(svc.state, spec) }),
  'GET /__control/log': (svc, url) => readLog(svc, url),
  'POST /__control/unhang': (svc) => json(200, { answered: unhang(svc) }),
  'POST /__control/reset': (svc) => reset(svc),
  'POST /__control/release': (svc, url, spec) => offerRelease(svc, spec),
  'GET /__control/tokens': (svc) => listTokens(svc),
  'POST /__control/token': (svc, url, spec) => changeToken(svc, spec),
  'POST /__control/settings': (svc, url, spec) => changeSettings(svc, spec),
};

export function control(svc, req, url, body) {
  const refused = controlRefusal(svc, req);
  if (refused) return refused;
  let spec = {};
  if (body.length) {
    try {
      spec = JSON.parse(body.toString('utf8'));
    } catch {
      return json(400, { error: 'control bodies are JSON' });
    }
  }
  const action = Object.hasOwn(ACTIONS, `${req.method} ${url.pathname}`) ? ACTIONS[`${req.method} ${url.pathname}`] : null;
  if (!action) return json(404, { error: 'unknown control path' });
  try {
    return action(svc, url, spec);
  } catch (e) {
    return json(400, { error: e.message });
  }
}
