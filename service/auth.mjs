// Signing in: the login page the browser shows, the one-time code it hands the app through a
// tolven:// link, the exchange of that code for a token, and the token checks of the API.
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { base64url, challengeOf, empty, escapeHtml, html, json, page, parseJson } from './answers.mjs';
import { DEMO, saveState } from './state.mjs';

const TOKEN_RE = /^[A-Za-z0-9_-]{16,256}$/;
const CHALLENGE_RE = /^[A-Za-z0-9_-]{43}$/;
const VERIFIER_RE = /^[A-Za-z0-9._~-]{43,128}$/;

export const unauthorized = () => json(401, { error: 'Sign in to Corvane.' });

// The signed-in token of a request, or null.
export function bearer(svc, req) {
  const h = req.headers.authorization;
  if (typeof h !== 'string' || !h.startsWith('Bearer ')) return null;
  const t = svc.state.tokens.get(h.slice(7));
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

const badLink = () => html(400, page('Sign-in link not valid', '<h1>This sign-in link is not valid.</h1>'));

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
  if (!p) return badLink();
  return html(200, loginForm(p, p.register ? 'new.maker@corvane.test' : DEMO.email, ''));
}

// True when the form names a known account with its password, or registers a new one.
function admit(svc, p, email, password) {
  const account = svc.state.accounts.get(email);
  if (p.register && !account && /^[^@\s]+@[^@\s]+$/.test(email) && password) {
    svc.state.accounts.set(email, { password, name: email.split('@')[0] });
    saveState(svc);
    return true;
  }
  return Boolean(account) && account.password === password;
}

// A one-time code for the app, handed over as a redirect to a tolven:// link.
function handOver(svc, p, email) {
  const code = base64url(randomBytes(32));
  svc.state.codes.set(code, {
    challenge: p.challenge,
    state: p.state,
    email,
    expires: Date.now() + svc.state.codeTtlMs,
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

function loginSubmit(svc, body) {
  const form = new URLSearchParams(body.toString('utf8'));
  const p = loginParams(form);
  if (!p) return badLink();
  const email = (form.get('email') ?? '').trim().toLowerCase();
  const password = form.get('password') ?? '';
  if (!admit(svc, p, email, password)) return html(200, loginForm(p, email, 'That e-mail and password do not match.'));
  return handOver(svc, p, email);
}

const refuse = (error) => json(400, { error });

// The code's entry when the request may have a token for it, else the refusal.
function redeem(svc, req) {
  const fields = ['code', 'os', 'state', 'verifier'];
  if (!req || typeof req !== 'object' || fields.some((f) => typeof req[f] !== 'string')) {
    return { refusal: refuse('The sign-in request was not understood. Sign in again.') };
  }
  const entry = svc.state.codes.get(req.code);
  if (!entry) return { refusal: refuse('This sign-in code is not valid. Sign in again.') };
  // A code is good for one attempt, whatever its outcome.
  if (entry.used) return { refusal: refuse('This sign-in code was already used. Sign in again.') };
  entry.used = true;
  if (Date.now() >= entry.expires) return { refusal: refuse('This sign-in code has expired. Sign in again.') };
  const stateOk = req.state === entry.state;
  const verifierOk =
    VERIFIER_RE.test(req.verifier) &&
    timingSafeEqual(Buffer.from(challengeOf(req.verifier)), Buffer.from(entry.challenge));
  if (!stateOk || !verifierOk) return { refusal: refuse('This sign-in could not be verified. Sign in again.') };
  return { entry };
}

function exchange(svc, body) {
  const req = parseJson(body);
  const { entry, refusal } = redeem(svc, req);
  if (refusal) return refusal;
  const token = base64url(randomBytes(32));
  svc.state.tokens.set(token, { email: entry.email, revoked: false, os: req.os });
  saveState(svc);
  return json(200, { token, user: { email: entry.email, name: svc.state.accounts.get(entry.email)?.name ?? '' } });
}

function logout(svc, user) {
  if (!user) return unauthorized();
  user.revoked = true;
  saveState(svc);
  return empty(204);
}

// The login page and form, and the code exchange; undefined for other paths.
export function signInRoute(svc, req, url, body) {
  const path = url.pathname;
  const m = req.method;
  if (path === '/login/' && m === 'GET') return loginPage(url);
  if (path === '/login/' && m === 'POST') return loginSubmit(svc, body);
  if (path === '/api/platform/auth/desktop/exchange' && m === 'POST') return exchange(svc, body);
  return undefined;
}

// Signing out and who is signed in, for the token's holder; undefined for other paths.
export function accountRoute(svc, req, path, user) {
  if (path === '/api/platform/auth/logout' && req.method === 'POST') return logout(svc, user);
  if (!user) return unauthorized();
  if (path === '/api/platform/auth/me' && req.method === 'GET') {
    return json(200, { email: user.email, name: svc.state.accounts.get(user.email)?.name ?? '' });
  }
  return undefined;
}
