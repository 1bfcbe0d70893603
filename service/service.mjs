// The stand-in for Corvane's web service: the maker's site (login page, token exchange, API,
// update endpoint) and the shop-preview host, both HTTPS on loopback, plus a control API on the
// site under /__control through which tests make it misbehave and read what it received.
import https from 'node:https';
import { createHash, generateKeyPairSync, randomBytes, timingSafeEqual } from 'node:crypto';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { catalog, designFiles, ownDesigns, previews, thumbnailSvg } from './data.mjs';
import { releaseComment, sign } from './minisign.mjs';
import { defaultArchive } from './tar.mjs';

const DEMO = { email: 'demo@corvane.test', password: 'demo', name: 'Demo Maker' };
const TOKEN_RE = /^[A-Za-z0-9_-]{16,256}$/;
const CHALLENGE_RE = /^[A-Za-z0-9_-]{43}$/;
const VERIFIER_RE = /^[A-Za-z0-9._~-]{43,128}$/;
const REQUEST_LIMIT = 256 * 1024 * 1024;
const LOG_LIMIT = 1000;
const LOG_BODY_LIMIT = 64 * 1024;

const json = (status, value, headers = {}) => ({
  status,
  headers: { 'content-type': 'application/json', ...headers },
  body: Buffer.from(JSON.stringify(value)),
});
const bytes = (status, body, type = 'application/octet-stream') => ({
  status,
  headers: { 'content-type': type },
  body: Buffer.from(body),
});
const html = (status, text) => bytes(status, text, 'text/html; charset=utf-8');
const empty = (status, headers = {}) => ({ status, headers, body: Buffer.alloc(0) });

const escapeHtml = (s) =>
  String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

export const base64url = (buf) => Buffer.from(buf).toString('base64url');
export const challengeOf = (verifier) => base64url(createHash('sha256').update(verifier, 'ascii').digest());

// Generated answer bodies: byte i is i mod 251, so any slice can be checked.
const PATTERN = Buffer.from(Array.from({ length: (1 << 16) + 251 }, (_, i) => i % 251));
function patternChunk(offset, length) {
  if (length <= 1 << 16) return PATTERN.subarray(offset % 251, (offset % 251) + length);
  const b = Buffer.allocUnsafe(length);
  for (let i = 0; i < length; i++) b[i] = (offset + i) % 251;
  return b;
}
export function patternBytes(n) {
  return patternChunk(0, n);
}

function page(title, inner) {
  return (
    '<!doctype html>\n<html lang="en"><head><meta charset="utf-8">' +
    `<title>${escapeHtml(title)}</title>` +
    '<style>body{font-family:sans-serif;max-width:28rem;margin:4rem auto;color:#222}' +
    'label{display:block;margin:.8rem 0}input{width:100%;padding:.4rem}' +
    'button{margin-top:1rem;padding:.5rem 1.2rem}.error{color:#a00}</style>' +
    `</head><body>\n${inner}\n</body></html>\n`
  );
}

export async function startService(options = {}) {
  const pki = options.pki;
  const tls = {
    key: readFileSync(join(pki, 'server.key')),
    cert: readFileSync(join(pki, 'server.pem')),
    minVersion: 'TLSv1.2',
  };
  const signingKey = JSON.parse(readFileSync(join(pki, 'update.key.json'), 'utf8'));
  const givenArchive = options.archive ? readFileSync(options.archive) : null;

  let site = '';
  let preview = '';
  const state = {};
  // Only whoever started the service learns this; control requests without it are refused.
  const controlSecret = options.controlSecret ?? base64url(randomBytes(32));
  const stateFile = options.stateFile ?? null;
  const openSockets = new Set();
  const held = new Set(); // answers kept open on purpose (hang, stall)
  const hung = new Map(); // of those, the hanging ones: how to answer each when released

  function resetState() {
    state.accounts = new Map([[DEMO.email, { password: DEMO.password, name: DEMO.name }]]);
    state.codes = new Map();
    state.tokens = new Map();
    state.designs = ownDesigns();
    state.nextDesign = 2001;
    state.rules = [];
    state.nextRule = 1;
    state.log = [];
    state.seq = 0;
    state.codeTtlMs = options.codeTtlMs ?? 10 * 60 * 1000;
    // Off unless asked for: a newer signed release would be installed over the running build.
    state.release = makeRelease({ noUpdate: options.offerUpdate === false });
    for (const res of held) res.destroy();
    held.clear();
    hung.clear();
  }

  // Answers every hanging request now, as its rule or the service would have; gives how many.
  function unhang() {
    const waiting = [...hung.values()];
    hung.clear();
    for (const answer of waiting) answer();
    return waiting.length;
  }

  // --- kept state: accounts, tokens and designs outlive a restart when a state file is given ---
  function saveState() {
    if (!stateFile) return;
    const kept = {
      accounts: [...state.accounts],
      tokens: [...state.tokens],
      designs: state.designs,
      nextDesign: state.nextDesign,
    };
    mkdirSync(dirname(stateFile), { recursive: true });
    const part = `${stateFile}.part`;
    writeFileSync(part, `${JSON.stringify(kept)}\n`, { mode: 0o600 });
    renameSync(part, stateFile);
  }

  function loadState() {
    let kept;
    try {
      kept = JSON.parse(readFileSync(stateFile, 'utf8'));
    } catch (e) {
      if (e.code !== 'ENOENT') process.stderr.write(`stand-in: ${stateFile} is unreadable, starting afresh (${e.message})\n`);
      return false;
    }
    state.accounts = new Map(kept.accounts);
    state.tokens = new Map(kept.tokens);
    state.designs = kept.designs;
    state.nextDesign = kept.nextDesign;
    return true;
  }

  // --- update release --------------------------------------------------------------------
  function makeRelease(cfg) {
    const version = cfg.version ?? '0.2.8';
    let archive = givenArchive ?? null;
    if (cfg.archive) archive = readFileSync(cfg.archive);
    if (cfg.archiveBase64) archive = Buffer.from(cfg.archiveBase64, 'base64');
    if (!archive) archive = defaultArchive(version.replace(/^v+/, ''));
    const fileName = cfg.fileName ?? `tolven-studio-${version.replace(/^v+/, '')}-linux-x86_64.tar.gz`;
    let key = signingKey;
    if (cfg.key === 'other' || cfg.key === 'other-same-id') {
      const { privateKey } = generateKeyPairSync('ed25519');
      key = {
        keyId: cfg.key === 'other' ? randomBytes(8).toString('hex') : signingKey.keyId,
        pem: privateKey.export({ format: 'pem', type: 'pkcs8' }),
      };
    }
    const signedVersion = cfg.signedVersion === undefined ? version : cfg.signedVersion;
    const trustedComment = cfg.trustedComment ?? releaseComment(fileName, signedVersion);
    let signature = sign(archive, { ...key, trustedComment, prehash: cfg.legacy !== true });
    if (cfg.tamper === 'comment') {
      signature = signature.replace(/^trusted comment: (.*)$/m, (_, c) => `trusted comment: ${c}x`);
    }
    let served = archive;
    if (cfg.tamper === 'archive') {
      served = Buffer.from(archive);
      served[served.length >> 1] ^= 0x01;
    }
    return {
      version,
      fileName,
      archive: served,
      signature: Buffer.from(signature).toString('base64'),
      noUpdate: cfg.noUpdate === true,
      flat: cfg.flat === true,
      platformKeys: cfg.platformKeys ?? ['linux-x86_64'],
      notes: cfg.notes ?? `TOLVEN Studio ${version.replace(/^v+/, '')}: fixes and improvements.`,
      pubDate: cfg.pubDate ?? '2026-12-01T09:00:00Z',
      manifest: cfg.manifest,
      archiveStatus: cfg.archiveStatus,
    };
  }

  function manifest() {
    const r = state.release;
    if (r.noUpdate) return empty(204);
    if (r.manifest !== undefined) return json(200, r.manifest);
    const entry = { url: `${site}/downloads/tolven/${r.fileName}`, signature: r.signature };
    const m = { version: r.version, notes: r.notes, pub_date: r.pubDate };
    if (r.flat) Object.assign(m, entry);
    else m.platforms = Object.fromEntries(r.platformKeys.map((k) => [k, entry]));
    return json(200, m);
  }

  // --- accounts --------------------------------------------------------------------------
  function bearer(req) {
    const h = req.headers.authorization;
    if (typeof h !== 'string' || !h.startsWith('Bearer ')) return null;
    const t = state.tokens.get(h.slice(7));
    return t && !t.revoked ? t : null;
  }

  function loginParams(params) {
    const st = params.get('desktop_state');
    const ch = params.get('desktop_challenge');
    if (!st || !TOKEN_RE.test(st) || !ch || !CHALLENGE_RE.test(ch) || params.get('desktop_app') !== 'tolven') {
      return null;
    }
    return { state: st, challenge: ch, register: params.get('mode') === 'register' };
  }

  function loginForm(p, email, problem) {
    const hidden = [
      ['desktop_state', p.state],
      ['desktop_challenge', p.challenge],
      ['desktop_app', 'tolven'],
      ...(p.register ? [['mode', 'register']] : []),
    ]
      .map(([n, v]) => `<input type="hidden" name="${n}" value="${escapeHtml(v)}">`)
      .join('\n');
    const title = p.register ? 'Create your Corvane account' : 'Sign in to Corvane';
    return page(
      title,
      `<h1>${title}</h1>\n` +
        (problem ? `<p class="error" role="alert">${escapeHtml(problem)}</p>\n` : '') +
        '<form id="login" method="post" action="/login/">\n' +
        `${hidden}\n` +
        `<label>E-mail <input type="email" name="email" value="${escapeHtml(email)}"></label>\n` +
        `<label>Password <input type="password" name="password" value="${escapeHtml(DEMO.password)}"></label>\n` +
        `<button type="submit">${p.register ? 'Create account' : 'Sign in'}</button>\n` +
        '</form>\n' +
        `<p>Demo account: ${escapeHtml(DEMO.email)}, password "${escapeHtml(DEMO.password)}".</p>`,
    );
  }

  function loginPage(url) {
    const p = loginParams(url.searchParams);
    if (!p) return html(400, page('Sign-in link not valid', '<h1>This sign-in link is not valid.</h1>'));
    return html(200, loginForm(p, p.register ? 'new.maker@corvane.test' : DEMO.email, ''));
  }

  function loginSubmit(body) {
    const form = new URLSearchParams(body.toString('utf8'));
    const p = loginParams(form);
    if (!p) return html(400, page('Sign-in link not valid', '<h1>This sign-in link is not valid.</h1>'));
    const email = (form.get('email') ?? '').trim().toLowerCase();
    const password = form.get('password') ?? '';
    const account = state.accounts.get(email);
    if (p.register && !account && /^[^@\s]+@[^@\s]+$/.test(email) && password) {
      state.accounts.set(email, { password, name: email.split('@')[0] });
      saveState();
    } else if (!account || account.password !== password) {
      return html(200, loginForm(p, email, 'That e-mail and password do not match.'));
    }
    const code = base64url(randomBytes(32));
    state.codes.set(code, {
      challenge: p.challenge,
      state: p.state,
      email,
      expires: Date.now() + state.codeTtlMs,
      used: false,
    });
    const link = `tolven://auth?${new URLSearchParams({ code, state: p.state })}`;
    return {
      status: 303,
      headers: { location: link, 'content-type': 'text/html; charset=utf-8' },
      body: Buffer.from(
        page(
          'Signed in',
          `<h1>Signed in as ${escapeHtml(email)}</h1>\n` +
            `<p><a id="open-app" href="${escapeHtml(link)}">Open TOLVEN Studio</a></p>`,
        ),
      ),
    };
  }

  function exchange(body) {
    let req;
    try {
      req = JSON.parse(body.toString('utf8'));
    } catch {
      req = null;
    }
    const fields = ['code', 'os', 'state', 'verifier'];
    if (!req || typeof req !== 'object' || fields.some((f) => typeof req[f] !== 'string')) {
      return json(400, { error: 'The sign-in request was not understood. Sign in again.' });
    }
    const entry = state.codes.get(req.code);
    if (!entry) return json(400, { error: 'This sign-in code is not valid. Sign in again.' });
    // A code is good for one attempt, whatever its outcome.
    if (entry.used) return json(400, { error: 'This sign-in code was already used. Sign in again.' });
    entry.used = true;
    if (Date.now() >= entry.expires) return json(400, { error: 'This sign-in code has expired. Sign in again.' });
    const stateOk = req.state === entry.state;
    const verifierOk =
      VERIFIER_RE.test(req.verifier) &&
      timingSafeEqual(Buffer.from(challengeOf(req.verifier)), Buffer.from(entry.challenge));
    if (!stateOk || !verifierOk) {
      return json(400, { error: 'This sign-in could not be verified. Sign in again.' });
    }
    const token = base64url(randomBytes(32));
    state.tokens.set(token, { email: entry.email, revoked: false, os: req.os });
    saveState();
    return json(200, { token, user: { email: entry.email, name: state.accounts.get(entry.email)?.name ?? '' } });
  }

  // --- routes ----------------------------------------------------------------------------
  const unauthorized = () => json(401, { error: 'Sign in to Corvane.' });

  function siteRoute(req, url, body) {
    const path = url.pathname;
    const m = req.method;
    if (path === '/login/' && m === 'GET') return loginPage(url);
    if (path === '/login/' && m === 'POST') return loginSubmit(body);
    if (path === '/api/platform/auth/desktop/exchange' && m === 'POST') return exchange(body);
    if (path === '/downloads/tolven/update.json' && m === 'GET') return manifest();
    if (path === `/downloads/tolven/${state.release.fileName}` && m === 'GET') {
      const s = state.release.archiveStatus;
      return s ? empty(s) : bytes(200, state.release.archive, 'application/gzip');
    }
    if ((path === '/downloads/tolven' || path === '/downloads/tolven/') && m === 'GET') {
      return html(200, page('Download TOLVEN Studio', '<h1>Download TOLVEN Studio</h1>' +
        `<p><a href="/downloads/tolven/${escapeHtml(state.release.fileName)}">TOLVEN Studio ${escapeHtml(state.release.version)} for Linux</a></p>`));
    }
    if (path.startsWith('/media/') && m === 'GET') {
      return bytes(200, thumbnailSvg(path.slice(7).replace(/\.svg$/, '')), 'image/svg+xml');
    }
    if (path.startsWith('/files/') && m === 'GET') {
      const f = previews[path.slice(7)];
      return f ? bytes(200, f, modelType(path)) : json(404, { error: 'Not found' });
    }
    if (path === '/' && m === 'GET') return html(200, page('Corvane (stand-in)', '<h1>Corvane stand-in</h1>'));
    if (!path.startsWith('/api/platform/')) return json(404, { error: 'Not found' });

    const user = bearer(req);
    if (path === '/api/platform/auth/logout' && m === 'POST') {
      if (!user) return unauthorized();
      user.revoked = true;
      saveState();
      return empty(204);
    }
    if (!user) return unauthorized();
    if (path === '/api/platform/auth/me' && m === 'GET') {
      return json(200, { email: user.email, name: state.accounts.get(user.email)?.name ?? '' });
    }
    if (path === '/api/platform/admin/shop/catalog' && m === 'GET') return json(200, catalog(site));
    if (path === '/api/platform/portal/products' && m === 'GET') return json(200, { items: state.designs });
    if (path === '/api/platform/portal/products' && m === 'POST') {
      let d;
      try {
        d = JSON.parse(body.toString('utf8'));
      } catch {
        d = null;
      }
      if (!d || typeof d.name !== 'string' || !d.name) return json(400, { error: 'A design needs a name.' });
      const item = {
        id: `d-${state.nextDesign++}`,
        name: d.name,
        app: typeof d.app === 'string' ? d.app : 'dorvel',
        thumbnail: null,
        fileName: typeof d.fileName === 'string' ? d.fileName : '',
        status: 'active',
      };
      state.designs.push(item);
      saveState();
      return json(201, item);
    }
    const design = /^\/api\/platform\/portal\/products\/([^/]+)(\/model)?$/.exec(path);
    if (design) {
      const i = state.designs.findIndex((d) => d.id === design[1]);
      if (i < 0) return json(404, { error: 'No such design.' });
      if (design[2] && m === 'GET') {
        const f = designFiles[design[1]];
        return f ? bytes(200, f, modelType(state.designs[i].fileName)) : json(404, { error: 'No print file.' });
      }
      if (!design[2] && m === 'DELETE') {
        state.designs.splice(i, 1);
        saveState();
        return empty(204);
      }
    }
    if (path === '/api/platform/echo') {
      return {
        status: 200,
        headers: {
          'content-type': req.headers['content-type'] ?? 'application/octet-stream',
          'x-echo-method': m,
        },
        body,
      };
    }
    if (path === '/api/platform/bytes' && m === 'GET') {
      const n = Number(url.searchParams.get('n') ?? '0');
      if (!Number.isSafeInteger(n) || n < 0) return json(400, { error: 'Bad size.' });
      return { status: 200, headers: { 'content-type': 'application/octet-stream' }, body: { generated: n } };
    }
    return json(404, { error: 'Not found' });
  }

  function previewRoute(req, url) {
    const prefix = '/api/platform/shop/previews/';
    if (req.method === 'GET' && url.pathname.startsWith(prefix)) {
      const f = previews[url.pathname.slice(prefix.length)];
      if (f) return bytes(200, f, modelType(url.pathname));
    }
    return json(404, { error: 'Not found' });
  }

  // --- misbehaviour rules ----------------------------------------------------------------
  function findRule(host, method, path) {
    for (let i = state.rules.length - 1; i >= 0; i--) {
      const r = state.rules[i];
      if (r.host && r.host !== host) continue;
      if (r.method && r.method !== method) continue;
      if (r.prefix ? !path.startsWith(r.path) : path !== r.path) continue;
      if (r.times !== undefined && --r.times <= 0) state.rules.splice(i, 1);
      return r;
    }
    return null;
  }

  function addRule(spec) {
    if (!spec || typeof spec.route !== 'string') throw new Error('route is required, e.g. "GET /api/platform/auth/me"');
    const m = /^(?:([A-Z]+)\s+)?(\/\S*)$/.exec(spec.route.trim());
    if (!m) throw new Error(`bad route: ${spec.route}`);
    let path = m[2];
    const prefix = path.endsWith('*');
    if (prefix) path = path.slice(0, -1);
    const rule = { ...spec, id: state.nextRule++, method: m[1], path, prefix };
    if (spec.once) rule.times = 1;
    if (spec.host !== undefined && spec.host !== 'site' && spec.host !== 'preview') throw new Error('host is site or preview');
    state.rules.push(rule);
    return rule.id;
  }

  function ruleAnswer(rule) {
    const has = (k) => rule[k] !== undefined;
    if (!has('status') && !has('body') && !has('bodyBase64') && !has('bodyBytes') && !has('json')) return null;
    let body = Buffer.alloc(0);
    if (has('json')) body = Buffer.from(JSON.stringify(rule.json));
    if (has('body')) body = Buffer.from(String(rule.body));
    if (has('bodyBase64')) body = Buffer.from(rule.bodyBase64, 'base64');
    if (has('bodyBytes')) body = { generated: rule.bodyBytes };
    const headers = has('json') ? { 'content-type': 'application/json' } : {};
    return { status: rule.status ?? 200, headers, body };
  }

  async function send(res, answer, rule) {
    const headers = { ...answer.headers };
    for (const [k, v] of Object.entries(rule?.headers ?? {})) headers[k.toLowerCase()] = v;
    const generated = !Buffer.isBuffer(answer.body);
    const total = generated ? answer.body.generated : answer.body.length;
    if (rule?.chunked) delete headers['content-length'];
    else headers['content-length'] = String(rule?.contentLength ?? total);
    res.writeHead(answer.status, headers);
    let limit = total;
    if (rule?.cutAfterBytes !== undefined) limit = Math.min(limit, rule.cutAfterBytes);
    if (rule?.stallAfterBytes !== undefined) limit = Math.min(limit, rule.stallAfterBytes);
    const step = 1 << 16;
    for (let off = 0; off < limit && !res.destroyed; off += step) {
      const n = Math.min(step, limit - off);
      const chunk = generated ? patternChunk(off, n) : answer.body.subarray(off, off + n);
      if (!res.write(chunk)) await drained(res);
      if (rule?.bodyDelayMs) await sleep(rule.bodyDelayMs);
    }
    if (res.destroyed) return;
    if (rule?.cutAfterBytes !== undefined && limit < total) {
      breakOff(res);
    } else if (rule?.stallAfterBytes !== undefined && limit < total) {
      held.add(res);
      res.on('close', () => held.delete(res));
    } else if (!rule?.chunked && rule?.contentLength !== undefined && rule.contentLength > limit) {
      // Declared more than was sent: the client sees the connection break.
      breakOff(res);
    } else {
      res.end();
    }
  }

  // --- control API -----------------------------------------------------------------------
  // A browser never has a reason to reach the control API: anything that carries an Origin or
  // a cross-site fetch mark is refused, as is everything without the secret.
  function controlRefusal(req) {
    const fetchSite = req.headers['sec-fetch-site'];
    if (req.headers.origin !== undefined || (fetchSite !== undefined && fetchSite !== 'none')) {
      return json(403, { error: 'control requests are not taken from web pages' });
    }
    const given = Buffer.from(String(req.headers['x-control-secret'] ?? ''));
    const want = Buffer.from(controlSecret);
    if (given.length !== want.length || !timingSafeEqual(given, want)) {
      return json(403, { error: 'control requests need the secret the stand-in gave its starter (header x-control-secret)' });
    }
    return null;
  }

  function control(req, url, body) {
    const refused = controlRefusal(req);
    if (refused) return refused;
    const p = url.pathname;
    let spec = {};
    if (body.length) {
      try {
        spec = JSON.parse(body.toString('utf8'));
      } catch {
        return json(400, { error: 'control bodies are JSON' });
      }
    }
    try {
      if (p === '/__control' && req.method === 'POST') return json(200, { id: addRule(spec) });
      if (p === '/__control/log' && req.method === 'GET') {
        const path = url.searchParams.get('path');
        const host = url.searchParams.get('host');
        return json(
          200,
          state.log.filter((e) => (!path || e.path.startsWith(path)) && (!host || e.host === host)),
        );
      }
      if (p === '/__control/unhang' && req.method === 'POST') return json(200, { answered: unhang() });
      if (p === '/__control/reset' && req.method === 'POST') {
        resetState();
        saveState();
        return json(200, { ok: true });
      }
      if (p === '/__control/release' && req.method === 'POST') {
        state.release = makeRelease(spec);
        const r = state.release;
        return json(200, {
          version: r.version,
          url: `${site}/downloads/tolven/${r.fileName}`,
          signature: r.signature,
          sha256: createHash('sha256').update(r.archive).digest('hex'),
        });
      }
      if (p === '/__control/tokens' && req.method === 'GET') {
        return json(200, [...state.tokens].map(([token, t]) => ({ token, email: t.email, revoked: t.revoked })));
      }
      if (p === '/__control/token' && req.method === 'POST') {
        const t = state.tokens.get(spec.token);
        if (!t) return json(404, { error: 'no such token' });
        if (typeof spec.email === 'string') t.email = spec.email;
        if (typeof spec.revoked === 'boolean') t.revoked = spec.revoked;
        saveState();
        return json(200, { token: spec.token, email: t.email, revoked: t.revoked });
      }
      if (p === '/__control/settings' && req.method === 'POST') {
        if (Number.isFinite(spec.codeTtlMs)) state.codeTtlMs = spec.codeTtlMs;
        return json(200, { codeTtlMs: state.codeTtlMs });
      }
    } catch (e) {
      return json(400, { error: e.message });
    }
    return json(404, { error: 'unknown control path' });
  }

  // --- plumbing --------------------------------------------------------------------------
  function record(host, req, url, body) {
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

  function handler(host) {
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
        if (host === 'site' && (url.pathname === '/__control' || url.pathname.startsWith('/__control/'))) {
          await send(res, control(req, url, body), null);
          return;
        }
        record(host, req, url, body);
        const rule = findRule(host, req.method, url.pathname);
        const answer = () =>
          (rule && ruleAnswer(rule)) ?? (host === 'site' ? siteRoute(req, url, body) : previewRoute(req, url));
        if (rule?.hang) {
          held.add(res);
          hung.set(res, () => {
            held.delete(res);
            if (res.destroyed) return;
            try {
              send(res, answer(), rule).catch(() => res.destroy());
            } catch {
              res.destroy();
            }
          });
          res.on('close', () => {
            held.delete(res);
            hung.delete(res);
          });
          return;
        }
        if (rule?.delayMs) await sleep(rule.delayMs);
        await send(res, answer(), rule);
      } catch (e) {
        if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' }).end(String(e?.stack ?? e));
        else res.destroy();
      }
    };
  }

  function listen(host, port) {
    const server = https.createServer({ ...tls, keepAliveTimeout: 5000 }, handler(host));
    server.on('connection', (s) => {
      openSockets.add(s);
      s.on('close', () => openSockets.delete(s));
    });
    // TLS errors from clients that distrust the certificate are expected in tests.
    server.on('tlsClientError', () => {});
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => resolve(server));
    });
  }

  resetState();
  if (stateFile && !loadState()) saveState();
  const siteServer = await listen('site', options.sitePort ?? 47801);
  let previewServer;
  try {
    previewServer = await listen('preview', options.previewPort ?? 47802);
  } catch (e) {
    siteServer.close();
    throw e;
  }
  site = `https://localhost:${siteServer.address().port}`;
  preview = `https://127.0.0.1:${previewServer.address().port}`;

  return {
    site,
    preview,
    state,
    controlSecret,
    close() {
      for (const res of held) res.destroy();
      for (const s of openSockets) s.destroy();
      return Promise.all([
        new Promise((r) => siteServer.close(r)),
        new Promise((r) => previewServer.close(r)),
      ]);
    },
  };
}

function modelType(name) {
  if (name.endsWith('.glb')) return 'model/gltf-binary';
  if (name.endsWith('.stl')) return 'model/stl';
  return 'application/octet-stream';
}

function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}

// Closes the connection after what was written has gone out, so the client reads a short body.
function breakOff(res) {
  const socket = res.socket;
  if (!socket) return;
  socket.end();
  setTimeout(() => socket.destroy(), 2000).unref();
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
