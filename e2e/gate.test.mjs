// The account gate and the catalog client in the real app: the sign-in card on first start, the
// browser sign-in through it, the studio behind it, the card laid over the still-mounted studio
// after a sign-out, and the catalog loaded and downloaded through the native proxy.
import test from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { builtServiceFile, launch, repo, waitFor } from './harness.mjs';
import { readServiceOrigins } from '../page/tools/service-origins.js';
import { designFiles, previews } from '../service/data.mjs';

// The hosts compiled into the app and its page, where the stand-in listens.
const { apiOrigin: API, previewOrigin: PREVIEW } = readServiceOrigins(builtServiceFile());
const LEAD = 'Use your Corvane account. Your browser opens to sign you in, Google included, and brings you back here.';
const FIRST_TITLE = 'Sign in to TOLVEN Studio';
const AGAIN_TITLE = 'Sign in again to keep working';
const SIGN_IN = 'corvane-ui-button corvane-ui-button--primary | Sign in with Corvane';
const REGISTER = 'corvane-ui-button corvane-ui-button--secondary | Create a Corvane account';
const AGAIN = 'corvane-ui-button corvane-ui-button--secondary | Open the browser again';
const PENDING = 'Finish signing in in your browser. TOLVEN Studio opens as soon as you are done.';

// What the gate shows right now, read in one go from the DOM.
function gate(driver) {
  return driver.executeScript(`
    const dialogs = document.querySelectorAll(
      'div.account-gate[role="dialog"][aria-modal="true"][aria-labelledby="account-gate-title"]');
    const studio = document.querySelector('main#studio-root');
    const d = dialogs[0];
    const card = d && d.querySelector(':scope > div.account-gate-card');
    const text = (s) => { const e = card.querySelector(s); return e ? e.textContent : null; };
    // The element on top at the window's corner: the layer when it covers the window.
    const top = document.elementFromPoint(2, 2);
    return {
      waiting: document.querySelectorAll('div.account-gate[aria-busy="true"]').length,
      dialogs: dialogs.length,
      studio: studio !== null,
      marked: studio !== null && studio.__gateMark === 'kept',
      card: card ? {
        logo: card.querySelectorAll(':scope > svg.account-gate-logo[role="img"]').length,
        title: text('h1#account-gate-title'),
        lead: text('p.account-gate-lead'),
        status: text('p.account-gate-status[role="status"]'),
        buttons: [...card.querySelectorAll('.account-gate-actions button')]
          .map((b) => b.className + ' | ' + b.textContent),
        problem: text('p.account-gate-problem[role="alert"]'),
        onTop: d.contains(top),
      } : null,
    };
  `);
}

function card(title, { status = null, buttons = [SIGN_IN, REGISTER] } = {}) {
  return { logo: 1, title, lead: LEAD, status, buttons, problem: null, onTop: true };
}

async function waitGate(driver, cond, what) {
  let last;
  try {
    return await waitFor(async () => {
      last = await gate(driver);
      return cond(last) ? last : null;
    }, { timeout: 60000, what });
  } catch (e) {
    e.message += `; last seen ${JSON.stringify(last)}`;
    throw e;
  }
}

const click = async (driver, css) => (await driver.findElement(By.css(css))).click();

// Presses "Sign in with Corvane" and waits for the studio; the browser completes the sign-in.
async function signInThroughCard(w) {
  const { driver } = w.app;
  w.profile.setBrowserMode('signin');
  await waitGate(driver, (g) => g.card?.buttons[0] === SIGN_IN, 'the sign-in button');
  await click(driver, 'button.corvane-ui-button--primary');
  return waitGate(driver, (g) => g.studio && g.dialogs === 0, 'the studio');
}

// Runs a catalog-client call in the page; array buffers come back as base64. Values travel as
// JSON text, since the driver's own transfer does not keep the order of members.
async function automation(app, call) {
  const r = await app.page(`
    const v = await window.tolvenAutomation.${call};
    if (!(v instanceof ArrayBuffer)) return JSON.stringify(v);
    let s = '';
    for (const b of new Uint8Array(v)) s += String.fromCharCode(b);
    return JSON.stringify({ base64: btoa(s) });
  `);
  return r.ok ? { ok: true, value: JSON.parse(r.value) } : r;
}

test('the gate: sign-in card, browser sign-in, studio, sign-out over the kept studio', async (t) => {
  const w = await launch(t, { browserMode: 'link' });
  await w.run(async ({ app, profile, service }) => {
    const { driver } = app;
    assert.equal(await driver.getTitle(), 'TOLVEN Studio');

    // First start without a session: the card, titled for a first sign-in, and no studio.
    let g = await waitGate(driver, (s) => s.dialogs > 0, 'the sign-in card');
    assert.deepEqual(g, { waiting: 0, dialogs: 1, studio: false, marked: false, card: card(FIRST_TITLE) });

    // The browser opens the login page; the card takes its started form. The recording browser
    // only logs the link here, so the started form stays until the link is opened.
    await click(driver, 'button.corvane-ui-button--primary');
    const opened = await waitFor(() => profile.browserLog().find((e) => e.action === 'link'), {
      timeout: 60000, what: 'the login page in the browser',
    });
    const login = new URL(opened.url);
    assert.equal(`${login.origin}${login.pathname}`, `${API}/login/`);
    assert.equal(login.searchParams.get('desktop_app'), 'tolven');
    assert.equal(login.searchParams.get('mode'), null);
    g = await waitGate(driver, (s) => s.card?.status !== null, 'the started card');
    assert.deepEqual(g, {
      waiting: 0, dialogs: 1, studio: false, marked: false,
      card: card(FIRST_TITLE, { status: PENDING, buttons: [AGAIN] }),
    });

    // The deep link completes the sign-in: the studio appears, with no card and no waiting layer.
    assert.match(opened.link, /^tolven:\/\/auth\?/);
    assert.equal((await app.openUrl(opened.link)).code, 0);
    g = await waitGate(driver, (s) => s.studio, 'the studio');
    assert.deepEqual(g, { waiting: 0, dialogs: 0, studio: true, marked: false, card: null });
    assert.equal(profile.readSession()?.json?.email, 'demo@corvane.test');

    // Sign-out: the card lies over the same studio element, titled for a second sign-in, with the
    // two buttons again (a signed-in status ended the started form).
    await driver.executeScript(`document.querySelector('main#studio-root').__gateMark = 'kept'`);
    const out = await app.page('return await window.tolvenNative.account.signOut()');
    assert.deepEqual(out, { ok: true, value: null });
    g = await waitGate(driver, (s) => s.dialogs > 0, 'the card after sign-out');
    assert.deepEqual(g, { waiting: 0, dialogs: 1, studio: true, marked: true, card: card(AGAIN_TITLE) });
    assert.equal((await service.log({ path: '/api/platform/auth/logout' })).length, 1);

    // The card as laid out by the page style sheet, once its entry animation has run.
    await waitFor(() => driver.executeScript(
      `return document.getAnimations().every((a) => a.playState === 'finished')`), { what: 'the card at rest' });
    const box = await driver.executeScript(`
      const layer = document.querySelector('div.account-gate[role="dialog"]');
      const c = layer.querySelector('.account-gate-card');
      const logo = c.querySelector('.account-gate-logo');
      const cs = getComputedStyle(c);
      return {
        window: innerWidth,
        layer: layer.getBoundingClientRect().toJSON(),
        card: c.getBoundingClientRect().toJSON(),
        radius: cs.borderTopLeftRadius,
        logo: logo.getBoundingClientRect().width,
        zIndex: getComputedStyle(layer).zIndex,
        position: getComputedStyle(layer).position,
      };
    `);
    assert.ok(box.window >= 488, `window ${box.window} px wide`);
    assert.equal(box.card.width, 440);
    assert.equal(box.radius, '22px');
    assert.equal(box.logo, 132);
    assert.equal(box.position, 'fixed');
    assert.equal(box.zIndex, '1000');
    assert.deepEqual([box.layer.x, box.layer.y, box.layer.width], [0, 0, box.window]);
    // Centred horizontally (to the pixel).
    assert.ok(Math.abs(box.card.x + box.card.width / 2 - box.window / 2) <= 1, JSON.stringify(box));
    await app.screenshot(join(repo, 'e2e/artifacts/gate/signed-out-card.png'));

    // Signing in again removes the card; the studio element was never replaced.
    g = await signInThroughCard(w);
    assert.deepEqual(g, { waiting: 0, dialogs: 0, studio: true, marked: true, card: null });
  });
});

test('the catalog client in the page: shop catalog, own designs, model bytes, a refused session', async (t) => {
  const w = await launch(t);
  await w.run(async ({ app, profile, service }) => {
    const { driver } = app;
    await signInThroughCard(w);

    const shop = await automation(app, 'loadShopCatalog()');
    assert.equal(shop.ok, true, shop.error);
    const preview = (file, sku, label, cover = false) => ({
      id: sku, label, modelUrl: `${PREVIEW}/api/platform/shop/previews/${file}`,
      fileName: `${sku}${file.includes('.') ? file.slice(file.lastIndexOf('.')) : `.${file}`}`, cover,
    });
    const expected = [
      {
        id: 'dorvel-ledge', title: 'Ledge Shelf', group: 'Dorvel Wall Shelves', app: 'dorvel',
        thumb: `${API}/media/dorvel-ledge.svg`, color: '#b07a4f', mount: 'wall', up: 'z', private: false,
        variants: [preview('dorvel-ledge-s.glb', 'DL-S', 'Small'), preview('dorvel-ledge-l.glb', 'DL-L', 'Large')],
      },
      {
        id: 'dorvel-panel', title: 'Acoustic Panel', group: 'Dorvel Wall Shelves', app: 'dorvel',
        thumb: null, color: null, mount: 'wall', up: 'z', private: false,
        variants: [preview('dorvel-panel-kit.stl', 'DP-KIT', 'Wall kit', true)],
      },
      {
        id: 'visket-cone', title: 'Cone Lamp', group: 'Visket Lamps', app: 'visket',
        thumb: `${API}/media/visket-cone.svg`, color: '#e8d9b5', mount: 'stand', up: 'y', private: false,
        variants: [preview('visket-cone.glb', 'VC-1', 'VC-1')],
      },
      {
        id: 'brannow-pot', title: 'Round Planter', group: 'Mixed Picks', app: 'brannow',
        thumb: `${API}/media/brannow-pot.svg`, color: null, mount: 'stand', up: 'y', private: false,
        variants: [preview('brannow-pot.glb', 'BP-1', 'Sand')],
      },
      {
        id: 'ostrel-frame', title: 'Picture Frame', group: 'Mixed Picks', app: 'ostrel',
        thumb: `${API}/media/ostrel-frame.svg`, color: null, mount: 'wall', up: 'z', private: false,
        variants: [preview('ostrel-frame', 'OF-1', 'OF-1')],
      },
    ];
    assert.deepEqual(shop.value, expected);
    assert.equal(shop.value[4].variants[0].fileName, 'OF-1.ostrel-frame');
    assert.deepEqual(Object.keys(shop.value[0]), Object.keys(expected[0]));
    assert.deepEqual(Object.keys(shop.value[0].variants[0]), Object.keys(expected[0].variants[0]));

    // Every variant's bytes are the stand-in's preview file, fetched without the session.
    for (const item of shop.value) {
      for (const v of item.variants) {
        const r = await automation(app, `downloadModel(${JSON.stringify(item)}, ${JSON.stringify(v)})`);
        assert.equal(r.ok, true, r.error);
        const file = v.modelUrl.slice(v.modelUrl.lastIndexOf('/') + 1);
        assert.ok(Buffer.from(r.value.base64, 'base64').equals(previews[file]), `bytes of ${file}`);
      }
    }
    const fetched = await service.log({ path: '/api/platform/shop/previews/', host: 'preview' });
    assert.equal(fetched.length, 6);
    assert.ok(fetched.every((e) => e.headers.authorization === undefined));

    // The account's own designs, and a print file through the session.
    const own = await automation(app, 'loadOwnDesigns()');
    assert.equal(own.ok, true, own.error);
    const design = (id, title, app_, group, mount, thumb, fileName) => ({
      id, title, group: `Your designs · ${group}`, app: app_, thumb, color: null, mount, up: 'z', private: true,
      variants: [{ id, label: 'Print file', modelUrl: `${API}/api/platform/portal/products/${id}/model`, fileName }],
    });
    assert.deepEqual(own.value, [
      design('d-1001', 'Hallway Shelf', 'dorvel', 'Dorvel', 'wall', `${API}/media/d-1001.svg`, 'hallway-shelf.glb'),
      design('d-1002', 'Desk Lamp', 'visket', 'Visket', 'stand', null, 'desk-lamp.stl'),
      design('d-1005', 'Mystery Cube', 'zorbex', 'zorbex', 'wall', null, 'mystery-cube.glb'),
    ]);
    for (const item of own.value) {
      const r = await automation(app, `downloadModel(${JSON.stringify(item)}, ${JSON.stringify(item.variants[0])})`);
      assert.equal(r.ok, true, r.error);
      assert.ok(Buffer.from(r.value.base64, 'base64').equals(designFiles[item.id]), `bytes of ${item.id}`);
    }
    const { token } = profile.readSession().json;
    const models = (await service.log({ path: '/api/platform/portal/products/' })).filter((e) => e.path.endsWith('/model'));
    assert.equal(models.length, 3);
    assert.ok(models.every((e) => e.headers.authorization === `Bearer ${token}`));

    // A refused download names the file and the reading message, and carries no status.
    await service.control({ route: 'GET /api/platform/shop/previews/dorvel-ledge-s.glb', host: 'preview', once: true, status: 404 });
    const ledge = shop.value[0];
    const refused = await app.page(`
      try {
        await window.tolvenAutomation.downloadModel(${JSON.stringify(ledge)}, ${JSON.stringify(ledge.variants[0])});
        return 'downloaded';
      } catch (e) {
        return { message: e.message, hasStatus: 'status' in e };
      }
    `);
    assert.deepEqual(refused, {
      ok: true, value: { message: 'Could not download DL-S.glb. The catalog did not answer (404).', hasStatus: false },
    });

    // The stand-in ends the session: the next read is refused with 401, and the gate lays its card
    // over the studio.
    await driver.executeScript(`document.querySelector('main#studio-root').__gateMark = 'kept'`);
    await service.setToken({ token, revoked: true });
    const denied = await app.page(`
      try {
        await window.tolvenAutomation.loadOwnDesigns();
        return 'loaded';
      } catch (e) {
        return { message: e.message, status: e.status, name: e.name };
      }
    `);
    assert.equal(denied.ok, true);
    assert.equal(denied.value.message, 'Sign in to Corvane to read the catalog.');
    assert.equal(denied.value.status, 401);
    const g = await waitGate(driver, (s) => s.dialogs > 0, 'the card after the refused session');
    assert.deepEqual(g, { waiting: 0, dialogs: 1, studio: true, marked: true, card: card(AGAIN_TITLE) });
  });
});

test('without a web browser the card names the whole login address inside its edges', async (t) => {
  const w = await launch(t, { startApp: false });
  await w.run(async ({ profile }) => {
    // Nothing takes https links: only the app's own tolven: entry stays.
    writeFileSync(join(profile.dirs.config, 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/tolven=tolven-studio.desktop\n');
    rmSync(join(profile.dirs.data, 'applications', 'tolven-test-browser.desktop'));
    const { driver } = await w.start();
    await waitGate(driver, (g) => g.card?.buttons[0] === SIGN_IN, 'the sign-in button');
    await click(driver, 'button.corvane-ui-button--primary');
    const g = await waitGate(driver, (s) => s.card?.problem, 'the problem text');
    assert.match(g.card.problem, new RegExp(`^No web browser is set up to open ${API}/login/\\?desktop_state=`));
    const box = await driver.executeScript(`
      const c = document.querySelector('.account-gate-card').getBoundingClientRect();
      const p = document.querySelector('.account-gate-problem');
      const r = p.getBoundingClientRect();
      return { inside: r.left >= c.left && r.right <= c.right, scroll: p.scrollWidth, width: p.clientWidth };
    `);
    assert.ok(box.inside && box.scroll <= box.width, `the text overflows the card: ${JSON.stringify(box)}`);
  });
});
