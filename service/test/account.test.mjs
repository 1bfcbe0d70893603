import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { challengeOf } from '../service.mjs';
import { jsonBody, startTestService } from './helpers.mjs';

let svc;
before(async () => {
  svc = await startTestService();
});
after(() => svc.close());

const b64u = (b) => Buffer.from(b).toString('base64url');

function pkce() {
  const verifier = b64u(randomBytes(48));
  const challenge = b64u(createHash('sha256').update(verifier).digest());
  return { state: b64u(randomBytes(32)), verifier, challenge };
}

function loginUrl({ state, challenge }, extra = '') {
  return `${svc.site}/login/?desktop_state=${state}&desktop_challenge=${challenge}&desktop_app=tolven${extra}`;
}

// Signs in through the login form as a browser would and returns the tolven:// link's fields.
async function signIn(p, { email = 'demo@corvane.test', password = 'demo', register = false } = {}) {
  const form = new URLSearchParams({
    desktop_state: p.state,
    desktop_challenge: p.challenge,
    desktop_app: 'tolven',
    ...(register ? { mode: 'register' } : {}),
    email,
    password,
  });
  const r = await svc.request(`${svc.site}/login/`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: form.toString(),
  });
  return r;
}

async function codeFor(p, opts) {
  const r = await signIn(p, opts);
  assert.equal(r.status, 303);
  const link = new URL(r.headers.location);
  assert.equal(link.protocol, 'tolven:');
  assert.equal(link.host, 'auth');
  assert.ok(r.body.toString().includes(r.headers.location.replaceAll('&', '&amp;')), 'the answer page carries the link');
  assert.equal(link.searchParams.get('state'), p.state);
  return link.searchParams.get('code');
}

function exchange(body) {
  return svc.request(`${svc.site}/api/platform/auth/desktop/exchange`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
}

test('challenge is S256 as in RFC 7636 appendix B', () => {
  assert.equal(challengeOf('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk'), 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM');
});

test('login page shows the form for a valid query and refuses a broken one', async () => {
  const p = pkce();
  const ok = await svc.request(loginUrl(p));
  assert.equal(ok.status, 200);
  assert.match(ok.body.toString(), new RegExp(`name="desktop_state" value="${p.state}"`));
  const reg = await svc.request(loginUrl(p, '&mode=register'));
  assert.match(reg.body.toString(), /name="mode" value="register"/);
  for (const bad of [
    `${svc.site}/login/?desktop_state=${p.state}&desktop_app=tolven`,
    `${svc.site}/login/?desktop_state=${p.state}&desktop_challenge=${p.challenge}&desktop_app=other`,
    `${svc.site}/login/?desktop_state=short&desktop_challenge=${p.challenge}&desktop_app=tolven`,
  ]) {
    assert.equal((await svc.request(bad)).status, 400, bad);
  }
});

test('a wrong password gives no code; register creates the account', async () => {
  const p = pkce();
  const wrong = await signIn(p, { password: 'nope' });
  assert.equal(wrong.status, 200);
  assert.equal(wrong.headers.location, undefined);
  assert.match(wrong.body.toString(), /do not match/);
  const code = await codeFor(p, { email: 'new@corvane.test', password: 'pw', register: true });
  const r = await exchange({ code, os: 'linux', state: p.state, verifier: p.verifier });
  assert.equal(jsonBody(r).user.email, 'new@corvane.test');
});

test('exchange gives a token only for the verifier of the challenge, once', async () => {
  const p = pkce();
  const code = await codeFor(p);
  const r = await exchange({ code, os: 'linux', state: p.state, verifier: p.verifier });
  assert.equal(r.status, 200);
  const answer = jsonBody(r);
  assert.equal(answer.user.email, 'demo@corvane.test');
  assert.match(answer.token, /^[A-Za-z0-9_-]{43}$/);
  const me = await svc.request(`${svc.site}/api/platform/auth/me`, { headers: { authorization: `Bearer ${answer.token}` } });
  assert.deepEqual(jsonBody(me), { email: 'demo@corvane.test', name: 'Demo Maker' });

  const again = await exchange({ code, os: 'linux', state: p.state, verifier: p.verifier });
  assert.equal(again.status, 400);
  assert.equal(jsonBody(again).error, 'This sign-in code was already used. Sign in again.');
  assert.equal(jsonBody(again).token, undefined);
});

test('exchange refusals', async (t) => {
  const cases = [
    ['wrong verifier', (p, code) => ({ code, os: 'linux', state: p.state, verifier: pkce().verifier }), 'This sign-in could not be verified. Sign in again.'],
    ['the challenge sent as verifier', (p, code) => ({ code, os: 'linux', state: p.state, verifier: p.challenge }), 'This sign-in could not be verified. Sign in again.'],
    ['wrong state', (p, code) => ({ code, os: 'linux', state: pkce().state, verifier: p.verifier }), 'This sign-in could not be verified. Sign in again.'],
    ['unknown code', (p) => ({ code: b64u(randomBytes(32)), os: 'linux', state: p.state, verifier: p.verifier }), 'This sign-in code is not valid. Sign in again.'],
    ['verifier missing', (p, code) => ({ code, os: 'linux', state: p.state }), 'The sign-in request was not understood. Sign in again.'],
    ['not JSON', () => '<html>', 'The sign-in request was not understood. Sign in again.'],
  ];
  for (const [name, make, error] of cases) {
    await t.test(name, async () => {
      const p = pkce();
      const code = await codeFor(p);
      const r = await exchange(make(p, code));
      assert.equal(r.status, 400);
      assert.deepEqual(jsonBody(r), { error });
    });
  }
  await t.test('a failed attempt uses up the code', async () => {
    const p = pkce();
    const code = await codeFor(p);
    await exchange({ code, os: 'linux', state: p.state, verifier: pkce().verifier });
    const r = await exchange({ code, os: 'linux', state: p.state, verifier: p.verifier });
    assert.equal(jsonBody(r).error, 'This sign-in code was already used. Sign in again.');
  });
  await t.test('an expired code', async () => {
    await svc.control('/__control/settings', { method: 'POST', body: JSON.stringify({ codeTtlMs: 0 }) });
    try {
      const p = pkce();
      const code = await codeFor(p);
      const r = await exchange({ code, os: 'linux', state: p.state, verifier: p.verifier });
      assert.equal(jsonBody(r).error, 'This sign-in code has expired. Sign in again.');
    } finally {
      await svc.control('/__control/settings', { method: 'POST', body: JSON.stringify({ codeTtlMs: 600000 }) });
    }
  });
});

test('bearer token guards me, the API and logout', async () => {
  const p = pkce();
  const code = await codeFor(p);
  const { token } = jsonBody(await exchange({ code, os: 'linux', state: p.state, verifier: p.verifier }));
  const me = (h) => svc.request(`${svc.site}/api/platform/auth/me`, { headers: h }).then((r) => r.status);
  assert.equal(await me({}), 401);
  assert.equal(await me({ authorization: token }), 401);
  assert.equal(await me({ authorization: `bearer ${token}` }), 401);
  assert.equal(await me({ authorization: `Bearer ${token}x` }), 401);
  assert.equal(await me({ authorization: `Bearer ${token}` }), 200);

  const catalog = (h) => svc.request(`${svc.site}/api/platform/admin/shop/catalog`, { headers: h });
  assert.equal((await catalog({})).status, 401);
  assert.ok(Array.isArray(jsonBody(await catalog({ authorization: `Bearer ${token}` })).collections));

  const out = await svc.request(`${svc.site}/api/platform/auth/logout`, { method: 'POST', headers: { authorization: `Bearer ${token}` } });
  assert.equal(out.status, 204);
  assert.equal(await me({ authorization: `Bearer ${token}` }), 401);
});
