// The maker account in the real app: browser sign-in through the recording browser and the
// deep link, the stored session across a restart, sign-out, and a refused session on the proxy.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { launch, waitFor } from './harness.mjs';

const DEMO = 'demo@corvane.test';

// Runs a tolvenNative call in the page: {ok: value} or {error: text}; array buffers as text.
function native(driver, expr) {
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    Promise.resolve().then(() => ${expr}).then(
      (v) => done({ ok: v instanceof ArrayBuffer ? new TextDecoder().decode(v) : v }),
      (e) => done({ error: String(e && e.message !== undefined ? e.message : e) }));
  `);
}

async function countEvents(driver) {
  await driver.executeScript(`
    if (window.__accountEvents === undefined) {
      window.__accountEvents = 0;
      window.addEventListener('tolven-account', () => { window.__accountEvents += 1; });
    }`);
  return () => driver.executeScript('return window.__accountEvents');
}

async function signIn(driver, profile) {
  const events = await countEvents(driver);
  const before = await events();
  assert.deepEqual(await native(driver, 'window.tolvenNative.account.signIn()'), { ok: null });
  await waitFor(async () => (await events()) > before, { timeout: 60000, what: 'the tolven-account event' });
  const opened = profile.browserLog().at(-1);
  assert.equal(opened.action, 'signed-in');
  assert.equal(opened.openStatus, 0);
  return events;
}

// Every file of the profile except session.json, as text.
function otherFiles(dir, sessionFile, out = []) {
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) otherFiles(p, sessionFile, out);
    else if (e.isFile() && p !== sessionFile) {
      try {
        if (statSync(p).size < 64 << 20) out.push([p, readFileSync(p, 'latin1')]);
      } catch (err) {
        if (err.code !== 'ENOENT') throw err; // a temporary file that went away meanwhile
      }
    }
  }
  return out;
}

test('sign-in, restart, sign-out', async (t) => {
  const w = await launch(t);
  await w.run(async ({ service, profile }) => {
    let { driver } = w.app;
    assert.deepEqual(await native(driver, 'window.tolvenNative.account.status()'), { ok: { signedIn: false } });

    await signIn(driver, profile);
    assert.deepEqual(await native(driver, 'window.tolvenNative.account.status()'), {
      ok: { signedIn: true, email: DEMO },
    });
    const session = profile.readSession();
    assert.equal(session.mode, 0o600);
    assert.match(session.text, /^\{"token":"[A-Za-z0-9_-]+","email":"demo@corvane\.test"\}$/);
    const { token } = session.json;
    const exchange = await service.log({ path: '/api/platform/auth/desktop/exchange' });
    assert.equal(JSON.parse(exchange[0].body).os, 'linux');
    assert.equal((await service.log({ path: '/api/platform/auth/me' })).length, 0); // a fresh session is not checked

    const html = await driver.executeScript('return document.documentElement.outerHTML');
    assert.ok(!html.includes(token));
    const firstOutput = w.app.output();
    await w.app.stop();

    // A new run keeps the session and checks it once.
    await w.start();
    driver = w.app.driver;
    for (let i = 0; i < 2; i++) {
      assert.deepEqual(await native(driver, 'window.tolvenNative.account.status()'), {
        ok: { signedIn: true, email: DEMO },
      });
    }
    // The gate's first status call starts the check; later calls answer without waiting for it.
    let checks = [];
    await waitFor(async () => (checks = await service.log({ path: '/api/platform/auth/me' })).length > 0, {
      what: 'the session check',
    });
    assert.equal(checks.length, 1);
    assert.equal(checks[0].headers.authorization, `Bearer ${token}`);

    const events = await countEvents(driver);
    assert.deepEqual(await native(driver, 'window.tolvenNative.account.signOut()'), { ok: null });
    await waitFor(async () => (await events()) === 1, { what: 'the tolven-account event' });
    assert.equal(profile.readSession(), null);
    assert.deepEqual(await native(driver, 'window.tolvenNative.account.status()'), { ok: { signedIn: false } });
    const logout = await service.log({ path: '/api/platform/auth/logout' });
    assert.equal(logout.length, 1);
    assert.equal(logout[0].headers.authorization, `Bearer ${token}`);

    // The token is nowhere but session.json: not in the page, the app's output or other files.
    for (const out of [firstOutput, w.app.output()]) assert.ok(!out.includes(token), 'token in the output');
    for (const [p, text] of otherFiles(profile.dirs.root, profile.sessionFile)) {
      assert.ok(!text.includes(token), `token in ${p}`);
    }
  });
});

test('a refused session on the proxy ends it', async (t) => {
  const w = await launch(t);
  await w.run(async ({ service, profile }) => {
    const { driver } = w.app;
    const events = await signIn(driver, profile);
    const products = `${service.site}/api/platform/portal/products`;
    const listed = await native(driver, `window.tolvenNative.corvane(${JSON.stringify(products)})`);
    assert.ok(Array.isArray(JSON.parse(listed.ok).items));
    const preview = await native(
      driver, `window.tolvenNative.corvane(${JSON.stringify(`${service.preview}/api/platform/shop/previews/visket-cone.glb`)})`);
    assert.ok(preview.ok.startsWith('glTF'));

    const { token } = profile.readSession().json;
    await service.setToken({ token, revoked: true });
    const before = await events();
    assert.deepEqual(await native(driver, `window.tolvenNative.corvane(${JSON.stringify(products)})`), { error: '401' });
    await waitFor(async () => (await events()) > before, { what: 'the tolven-account event' });
    assert.equal(profile.readSession(), null);
    assert.deepEqual(await native(driver, 'window.tolvenNative.account.status()'), { ok: { signedIn: false } });
    const previews = await service.log({ path: '/api/platform/shop/previews/' });
    assert.ok(previews.every((e) => e.headers.authorization === undefined));
  });
});
