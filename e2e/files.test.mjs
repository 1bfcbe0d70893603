import test from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { launch, otherWindows, waitFor } from './harness.mjs';

// The bytes every save sends: all 256 byte values, in an order that a shifted copy would not keep.
const BYTES = Array.from({ length: 1500 }, (_, i) => (i * 37 + (i >> 8)) & 255);
const bytesJs = `new Uint8Array(${JSON.stringify(BYTES)})`;

// Records every text the bridge's toast shows, with its role, from now on in this document.
const watchToast = (app) =>
  app.driver.executeScript(`
    window.__toasts = [];
    const seen = (inner) => window.__toasts.push({ text: inner.textContent, role: inner.getAttribute('role') });
    const follow = (host) => {
      const inner = host.shadowRoot.querySelector('div');
      if (!inner.hidden) seen(inner);
      new MutationObserver(() => { if (!inner.hidden) seen(inner); })
        .observe(inner, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['role', 'hidden'] });
    };
    const host = document.getElementById('tolven-native-status');
    if (host) follow(host);
    else new MutationObserver((_, obs) => {
      const h = document.getElementById('tolven-native-status');
      if (h) { obs.disconnect(); follow(h); }
    }).observe(document.body, { childList: true });`);
const toasts = (app) => app.driver.executeScript('return window.__toasts;');
const toastShown = (app, text) =>
  waitFor(async () => (await toasts(app)).some((m) => m.text === text), { what: `the toast "${text}"` });

const dialog = async (app) => (await waitFor(() => otherWindows(app).then((w) => w.length === 1 && w), { what: 'the save dialog' }))[0];
const dialogGone = (app) => waitFor(async () => (await otherWindows(app)).length === 0, { what: 'the dialog to close' });

// Types a path into the open save dialog and confirms, as a user would.
async function answerDialog(app, path) {
  const w = await dialog(app);
  await app.xdotool('windowfocus', '--sync', w);
  await app.xdotool('key', '--window', w, 'ctrl+a');
  await app.xdotool('type', '--delay', '20', path);
  await app.xdotool('key', 'Return');
  await dialogGone(app);
}
async function cancelDialog(app) {
  const w = await dialog(app);
  await app.xdotool('windowfocus', '--sync', w);
  await app.xdotool('key', 'Escape');
  await dialogGone(app);
}

// Starts a download the way a page does: an anchor with a download name, never added to the
// document, and its click() method.
const pageDownload = (app, name, hrefJs) =>
  app.driver.executeScript(`
    const a = document.createElement('a');
    a.download = ${JSON.stringify(name)};
    a.href = ${hrefJs};
    a.click();`);
const blobHref = `URL.createObjectURL(new Blob([${bytesJs}], { type: 'image/png' }))`;
const dataHref = `'data:image/png;base64,' + btoa(String.fromCharCode(...${bytesJs}))`;

test('page downloads go through the save dialog, and cancelled or refused ones write nothing', async (t) => {
  const w = await launch(t, { browserMode: 'record' });
  await w.run(async ({ app, profile }) => {
    const folder = join(profile.dirs.home, 'Saves');
    mkdirSync(folder);
    await watchToast(app);

    // A user's click on an anchor in the document: the page's own handler must not run.
    const userClick = async () => {
      await app.driver.executeScript(`
        const a = document.createElement('a');
        a.id = 'user-download';
        a.download = 'Ripple 20.png';
        a.href = ${blobHref};
        a.textContent = 'download';
        a.style = 'position:fixed;top:100px;left:100px;z-index:2147483647;background:#fff;padding:20px';
        a.addEventListener('click', () => { window.__pageSawClick = true; });
        document.body.appendChild(a);`);
      await app.driver.findElement(By.id('user-download')).click();
    };
    const ways = [
      ['blob: address through click()', () => pageDownload(app, 'Ripple 20.png', blobHref)],
      ['blob: address through a user click', userClick],
      ['data: address through click()', () => pageDownload(app, 'Ripple 20.png', dataHref)],
    ];
    for (const [i, [way, start]] of ways.entries()) {
      const before = (await toasts(app)).length;
      const target = join(folder, `way ${i}`, 'Ripple 20.png');
      mkdirSync(join(folder, `way ${i}`));
      await start();
      await answerDialog(app, target);
      await waitFor(async () => (await toasts(app)).length > before, { what: `the toast after ${way}` });
      assert.deepEqual((await toasts(app)).slice(before), [{ text: 'Saved Ripple 20.png', role: 'status' }], way);
      assert.deepEqual([...readFileSync(target)], BYTES, way);
    }
    assert.equal(await app.driver.executeScript('return window.__pageSawClick ?? false;'), false, 'the page saw no click');

    // Cancelled: nothing written, no toast. The refused name after it marks the point by
    // which a toast of the cancelled save would have shown.
    const before = (await toasts(app)).length;
    const listing = () => readdirSync(folder, { recursive: true }).sort();
    const files = listing();
    await pageDownload(app, 'Ripple 21.png', blobHref);
    await cancelDialog(app);
    await pageDownload(app, 'a.exe', blobHref);
    const refused = 'TOLVEN does not save files named "a.exe"';
    await toastShown(app, refused);
    assert.deepEqual((await toasts(app)).slice(before), [{ text: refused, role: 'alert' }]);
    assert.deepEqual(await otherWindows(app), [], 'a refused name opens no dialog');
    assert.deepEqual(listing(), files);
    assert.equal(existsSync(join(profile.dirs.home, 'Ripple 21.png')), false);
    assert.deepEqual(profile.browserLog(), []);
  });
});

test('saveFile answers true when written and false when cancelled, with the name the user typed', async (t) => {
  const w = await launch(t, { browserMode: 'record' });
  await w.run(async ({ app, profile }) => {
    const start = (name, blobJs) =>
      app.driver.executeScript(`
        window.__saved = tolvenNative.saveFile(${blobJs}, ${JSON.stringify(name)})
          .then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, error: e }));`);
    const answer = async () => (await app.page('return await window.__saved;')).value;

    // The user may pick a name the rule would refuse; the file lands under it.
    const target = join(profile.dirs.home, 'picked by hand');
    await start('shot.webp', `new Blob([${bytesJs}])`);
    await answerDialog(app, target);
    assert.deepEqual(await answer(), { ok: true, value: true });
    assert.deepEqual([...readFileSync(target)], BYTES);

    const empty = join(profile.dirs.home, 'empty.json');
    await start('empty.json', 'new Blob([])');
    await answerDialog(app, empty);
    assert.deepEqual(await answer(), { ok: true, value: true });
    assert.equal(readFileSync(empty).length, 0);

    await start('shot.webp', `new Blob([${bytesJs}])`);
    await cancelDialog(app);
    assert.deepEqual(await answer(), { ok: true, value: false });

    // Refusals reject with the bare text, before any dialog.
    for (const [name, text] of [
      ['notes.txt', 'TOLVEN does not save files named "notes.txt"'],
      ['.png', 'TOLVEN does not save files named ".png"'],
    ]) {
      await start(name, 'new Blob([1])');
      assert.deepEqual(await answer(), { ok: false, error: text }, name);
    }
    assert.deepEqual(await otherWindows(app), []);

    // A place the system will not write to.
    await start('shot.png', `new Blob([${bytesJs}])`);
    await answerDialog(app, '/proc/tolven-shot.png');
    const failed = await answer();
    assert.equal(failed.ok, false);
    assert.match(failed.error, /^Could not save \/proc\/tolven-shot\.png: \S/);
  });
});

test('saving over a file that exists asks once, and Replace writes the bytes', async (t) => {
  const w = await launch(t, { browserMode: 'record' });
  await w.run(async ({ app, profile }) => {
    const existing = join(profile.dirs.home, 'existing.png');
    writeFileSync(existing, 'old');
    await app.driver.executeScript(`
      window.__saved = tolvenNative.saveFile(new Blob([${bytesJs}]), 'shot.png')
        .then((v) => ({ ok: true, value: v }), (e) => ({ ok: false, error: e }));`);
    const chooser = await dialog(app);
    await app.xdotool('windowfocus', '--sync', chooser);
    await app.xdotool('key', '--window', chooser, 'ctrl+a');
    await app.xdotool('type', '--delay', '20', existing);
    await app.xdotool('key', 'Return');
    const [question] = await waitFor(async () => {
      const open = await otherWindows(app);
      return open.length === 2 && open.filter((id) => id !== chooser);
    }, { what: 'the question whether to replace the file' });
    assert.equal(readFileSync(existing, 'utf8'), 'old', 'nothing written before the answer');
    await app.xdotool('windowfocus', '--sync', question);
    await app.xdotool('key', 'Return');  // Replace, the question's default
    await dialogGone(app);
    assert.deepEqual((await app.page('return await window.__saved;')).value, { ok: true, value: true });
    assert.deepEqual([...readFileSync(existing)], BYTES);
    assert.deepEqual(await otherWindows(app), [], 'asked once');
  });
});

test('the web view stays on the app page; https and mailto links go to the system browser, no window opens', async (t) => {
  const w = await launch(t, { browserMode: 'record' });
  await w.run(async ({ app, profile }) => {
    const { driver } = app;
    const home = await driver.getCurrentUrl();
    const handles = await driver.getAllWindowHandles();
    assert.equal(handles.length, 1);
    await watchToast(app);

    // Navigations away are refused silently; the next WebDriver command waits for them.
    for (const address of ['https://example.com/', 'http://example.com/', 'https://tolvenapp.localhost:8080/',
      'https://user@tolvenapp.localhost/', 'ftp://example.com/', 'about:srcdoc']) {
      await driver.executeScript(`window.__stay = 'here'; location.href = ${JSON.stringify(address)};`);
      assert.equal(await driver.getCurrentUrl(), home, address);
      assert.equal(await driver.executeScript('return window.__stay;'), 'here', address);
    }

    // Places on the page a link (and a form) the user clicks with WebDriver, so the web view
    // sees a user gesture.
    const clickOn = async (html) => {
      await driver.executeScript(`
        document.getElementById('probe')?.remove();
        const box = document.createElement('div');
        box.id = 'probe';
        box.style = 'position:fixed;top:120px;left:120px;z-index:2147483647;background:#fff;padding:20px';
        box.innerHTML = ${JSON.stringify(html)};
        document.body.appendChild(box);`);
      await driver.findElement(By.css('#probe [data-go]')).click();
    };

    // http links of other hosts open nowhere: the bridge leaves them, the shell refuses the window.
    await clickOn('<a data-go target="_blank" href="http://example.com/h">h</a>');
    await clickOn('<button data-go onclick="window.__opened = window.open(\'http://example.com/h2\')">o</button>');
    assert.equal(await driver.executeScript('return window.__opened;'), null);
    // A frame of the page has no bridge: its window.open reaches the shell's new-window handler.
    await driver.executeScript(`
      const f = document.createElement('iframe');
      f.id = 'bare';
      document.body.appendChild(f);`);

    const expected = [];
    // Through the bridge: a target=_blank link, window.open, a mailto link.
    await clickOn('<a data-go target="_blank" href="https://example.com/x">x</a>');
    expected.push('https://example.com/x');
    await clickOn('<button data-go onclick="window.__opened = window.open(\'https://example.com/y\')">y</button>');
    assert.equal(await driver.executeScript('return window.__opened;'), null);
    expected.push('https://example.com/y');
    await clickOn('<a data-go href="mailto:someone@example.com?subject=Ripple">m</a>');
    expected.push('mailto:someone@example.com?subject=Ripple');
    // Past the bridge, straight to the shell: a form aimed at a new window, and a frame's window.open.
    await clickOn('<form target="_blank" action="https://example.com/form"><input name="q" value="1"><button data-go>f</button></form>');
    expected.push('https://example.com/form?q=1');
    await clickOn(`<button data-go onclick="window.__opened = document.getElementById('bare').contentWindow.open('https://example.com/frame')">z</button>`);
    assert.equal(await driver.executeScript('return window.__opened;'), null);
    expected.push('https://example.com/frame');

    const log = await waitFor(() => {
      const l = profile.browserLog();
      return expected.every((u) => l.some((e) => e.url === u)) && l;
    }, { what: 'the outside links in the browser' });
    assert.deepEqual(log.map((e) => e.url).sort(), [...expected].sort());
    assert.deepEqual(await driver.getAllWindowHandles(), handles);
    assert.equal(await driver.getCurrentUrl(), home);
    assert.deepEqual(await otherWindows(app), []);
    assert.deepEqual(await toasts(app), [], 'no link failed');

    // The page's own address is still a place to go.
    await driver.executeScript(`location.href = ${JSON.stringify(`${home}?again`)};`);
    await waitFor(async () => (await driver.getCurrentUrl()) === `${home}?again`, { what: 'the own navigation' });
  });
});

test('open_external answers the parser text or the policy text, and opens only outside links', async (t) => {
  const w = await launch(t, { browserMode: 'record' });
  await w.run(async ({ app, profile }) => {
    const only = 'Only https and mailto links open in the browser';
    const cases = [
      ['shot.png', { ok: false, error: 'relative URL without a base' }],
      ['https://exa mple.com/', { ok: false, error: 'invalid domain character' }],
      ['https://example.com:99999/', { ok: false, error: 'invalid port number' }],
      ['https:///', { ok: false, error: 'empty host' }],
      ['ftp://example.com/a', { ok: false, error: only }],
      ['http://example.com/a', { ok: false, error: only }],
      ['https://user@example.com/', { ok: false, error: only }],
      ['https://tolvenapp.localhost/index.html', { ok: false, error: only }],
      ['tolvenapp://localhost/index.html', { ok: false, error: only }],
      ['HTTPS://Example.COM:443/a b', { ok: true, value: null }],
      ['MAILTO:Someone@Example.com', { ok: true, value: null }],
    ];
    for (const [url, expected] of cases) {
      const got = await app.page(`return await window.__TOLVEN_INTERNALS__.invoke('open_external', { url: ${JSON.stringify(url)} });`);
      assert.deepEqual(got, expected, url);
    }
    // The handler gets the parsed address's serialisation.
    const opened = ['https://example.com/a%20b', 'mailto:Someone@Example.com'];
    const log = await waitFor(() => {
      const l = profile.browserLog();
      return l.length >= opened.length && l;
    }, { what: 'the opened links' });
    assert.deepEqual(log.map((e) => e.url).sort(), [...opened].sort());
  });
});
