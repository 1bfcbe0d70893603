// The foundation as a whole: window "main" and its page served from the executable, the asset
// answers (types, headers, paths), a second launch and the minimum window size.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { APP, launch, waitFor } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const ORIGIN = 'tolvenapp://localhost';
const TITLE = 'TOLVEN Studio';
// A build whose embedded page is the product's plus e2e/fixtures/page (scripts/test.sh makes it).
const FIXTURE_APP = process.env.TOLVEN_FIXTURE_APP ? resolve(process.env.TOLVEN_FIXTURE_APP) : null;
const FIXTURES = join(here, 'fixtures/page');

// The version the page's build records: the app's configured one.
const configuredVersion = () => JSON.parse(readFileSync(join(here, '../config/tolven.conf.json'), 'utf8')).version;

// One fetch from the page: status, every header the page can see, and the body's bytes.
async function get(app, url) {
  const r = await app.page(`
    const r = await fetch(${JSON.stringify(url)});
    const bytes = new Uint8Array(await r.arrayBuffer());
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return { status: r.status, headers: [...r.headers].map(([k, v]) => [k.toLowerCase(), v]).sort(), body: btoa(bin) };`);
  assert.equal(r.ok, true, `fetch ${url}: ${r.error}`);
  return { ...r.value, body: Buffer.from(r.value.body, 'base64') };
}

function assertAnswer(answer, type, what) {
  assert.equal(answer.status, 200, what);
  assert.deepEqual(answer.headers, [['access-control-allow-origin', ORIGIN], ['content-type', type]], what);
}

// The folder the app under test embedded, read from its build's cache; null when unknown.
function embeddedPageDir(app) {
  const cache = join(dirname(app), '..', 'CMakeCache.txt');
  if (!existsSync(cache)) return null;
  const m = /^TOLVEN_PAGE_DIR:PATH=(.*)$/m.exec(readFileSync(cache, 'utf8'));
  return m ? m[1] : null;
}

// Every path that names no file, and every spelling of the entry document, gets the entry document.
const ENTRY_PATHS = ['/', ORIGIN, '/index.html?view=1#top', '/index.html/', '/studio', '/missing.png', '/assets/', '/index'];

async function assertEntryPaths(app, entry) {
  for (const path of ENTRY_PATHS) {
    const url = path.startsWith('/') ? `${ORIGIN}${path}` : path;
    const a = await get(app, url);
    assertAnswer(a, 'text/html', url);
    assert.ok(a.body.equals(entry), `${url} is the entry document`);
  }
}

test("window main shows the entry document; the page's own files come with their types and only two headers", async (t) => {
  const w = await launch(t);
  await w.run(async ({ app }) => {
    const { driver } = app;
    assert.equal(await driver.getCurrentUrl(), `${ORIGIN}/index.html`);
    const ids = (await app.xdotool('search', '--name', `^${TITLE}$`)).stdout.trim().split('\n').filter(Boolean);
    assert.equal(ids.length, 1, 'one native window carries the title');

    // The hashed names are whatever the page build produced: read them from the document.
    const refs = await app.page(`
      const attr = (sel, a) => document.querySelector(sel)?.getAttribute(a) ?? null;
      return { script: attr('script[type=module][src]', 'src'), style: attr('link[rel=stylesheet]', 'href'), icon: attr('link[rel=icon]', 'href') };`);
    assert.equal(refs.ok, true, refs.error);
    const { script, style, icon } = refs.value;
    assert.match(script ?? '', /^\.\/assets\/[^/]+\.js$/);
    assert.match(style ?? '', /^\.\/assets\/[^/]+\.css$/);
    assert.equal(icon, './favicon.svg');

    const files = [
      ['index.html', 'text/html'],
      [script.slice(2), 'text/javascript'],
      [style.slice(2), 'text/css'],
      ['favicon.svg', 'image/svg+xml'],
      ['BUILD.json', 'application/json'],
    ];
    const answers = {};
    for (const [file, type] of files) {
      answers[file] = await get(app, `./${file}`);
      assertAnswer(answers[file], type, file);
      assert.ok(answers[file].body.length > 0, file);
    }
    const entry = answers['index.html'].body;
    assert.ok(entry.toString().includes(script.slice(1)), 'the served entry document names the served script');
    const build = JSON.parse(answers['BUILD.json'].body.toString());
    assert.equal(build.app, configuredVersion());

    // Byte for byte against the folder this build embedded, when it still holds the same page.
    const dir = embeddedPageDir(APP);
    if (dir && existsSync(join(dir, script)) && readFileSync(join(dir, 'index.html')).equals(entry)) {
      for (const [file] of files) assert.ok(answers[file].body.equals(readFileSync(join(dir, file))), `${file} as built`);
    } else {
      t.diagnostic(`the embedded page folder (${dir}) no longer matches this build: bytes not compared`);
    }

    await assertEntryPaths(app, entry);
  });
});

// name under e2e/fixtures/page, the path fetched, the type expected.
const FIXTURE_CASES = [
  ['scenes/cafe.jpg', '/scenes/cafe.jpg', 'image/jpeg'],
  ['scenes/cafe.jpg', '/scenes%2Fcafe.jpg', 'image/jpeg'],
  ['motion/templates/reveal.gif', '/motion/templates/reveal.gif', 'image/gif'],
  ['assets/x.wasm', '/assets/x.wasm', 'application/wasm'],
  // XML bytes, typed by the extension alone.
  ['icons/mark.svg', '/icons/mark.svg', 'image/svg+xml'],
  // No known signature, extension outside the table.
  ['samples/piece.glb', '/samples/piece.glb', 'text/html'],
  // Plain text bytes: that signature is set aside, so the extension decides.
  ['samples/planter.stl', '/samples/planter.stl', 'text/html'],
  ['oidn/LICENSE.txt', '/oidn/LICENSE.txt', 'text/plain'],
  // The bytes win over the extension table.
  ['weights/preview.bin', '/weights/preview.bin', 'image/gif'],
  // The second and third keys: path + ".html", path + "/index.html".
  ['guide.html', '/guide', 'text/html'],
  ['docs/index.html', '/docs', 'text/html'],
  ['docs/index.html', '/docs/', 'text/html'],
];

test('files of every kind are served byte for byte with the type their bytes or path give', async (t) => {
  if (!FIXTURE_APP) {
    t.skip('TOLVEN_FIXTURE_APP is not set: scripts/test.sh builds the app with the fixture page');
    return;
  }
  const w = await launch(t, { startApp: false });
  await w.run(async (world) => {
    const app = await world.start({ app: FIXTURE_APP });
    assert.equal(await app.driver.getCurrentUrl(), `${ORIGIN}/index.html`);
    for (const [file, path, type] of FIXTURE_CASES) {
      const a = await get(app, `${ORIGIN}${path}`);
      assertAnswer(a, type, path);
      assert.ok(a.body.equals(readFileSync(join(FIXTURES, file))), `${path} is ${file}`);
    }
    await assertEntryPaths(app, (await get(app, './index.html')).body);

    // The page can use them as what they are.
    const used = await app.page(`
      const size = async (src) => { const i = new Image(); i.src = src; await i.decode(); return [i.naturalWidth, i.naturalHeight]; };
      const mod = await WebAssembly.compileStreaming(fetch('./assets/x.wasm'));
      return { jpeg: await size('./scenes%2Fcafe.jpg'), gif: await size('./motion/templates/reveal.gif'),
        svg: await size('./icons/mark.svg'), wasm: mod instanceof WebAssembly.Module };`);
    assert.deepEqual(used, { ok: true, value: { jpeg: [1, 1], gif: [1, 1], svg: [8, 8], wasm: true } });
  });
});

// Runs the program again in the app's own session bus and environment: {code, stdout, stderr}.
const launchAgain = (app, args) =>
  new Promise((res) => execFile(APP, args, { env: app.env, timeout: 30000 }, (err, stdout, stderr) =>
    res({ code: err ? (err.code ?? err.signal) : 0, stdout, stderr })));

test('a second launch ends with status 0, opens no window and brings main forward', async (t) => {
  const w = await launch(t);
  await w.run(async ({ app }) => {
    const { driver } = app;
    const search = async (...opts) =>
      (await app.xdotool('search', ...opts, '--name', `^${TITLE}$`)).stdout.trim().split('\n').filter(Boolean);
    const [id, ...more] = await search();
    assert.ok(id, 'the main window is there');
    assert.deepEqual(more, []);
    await driver.executeScript('window.__beforeSecondLaunch = true;');

    for (const args of [['--foo'], ['--foo', 'bar', 'tolven://auth?code=abc&state=xyz']]) {
      // Xvfb has no window manager to act on a minimise request, so the window is hidden by
      // unmapping it, which the app does not see coming either.
      await app.xdotool('windowunmap', '--sync', id);
      assert.deepEqual(await search('--onlyvisible'), [], 'hidden before the launch');

      const second = await launchAgain(app, args);
      assert.equal(second.code, 0, `${args.join(' ')}: ${second.stderr}`);

      await waitFor(async () => (await search('--onlyvisible')).includes(id), { what: 'main shown again' });
      await waitFor(async () => (await app.xdotool('getwindowfocus')).stdout.trim() === id, { what: 'main focused' });
      assert.deepEqual(await search(), [id], 'no second window');
      assert.equal((await driver.getAllWindowHandles()).length, 1);
      // The arguments had no effect on the page: same document, not reloaded.
      assert.equal(await driver.getCurrentUrl(), `${ORIGIN}/index.html`);
      assert.equal(await driver.executeScript('return window.__beforeSecondLaunch === true;'), true);
    }
  });
});

test("window main's web view opens at 1440 × 920 below the menu bar and its own resizing stops at 1100 × 700", async (t) => {
  const w = await launch(t);
  await w.run(async ({ app }) => {
    const win = app.driver.manage().window();
    const outer = async () => {
      const r = await win.getRect();
      return [r.width, r.height];
    };
    const view = async () => (await app.page('return [innerWidth, innerHeight];')).value;
    assert.deepEqual(await view(), [1440, 920], 'the web view has the whole size');
    const [width, height] = await outer();
    const bar = height - 920;
    assert.equal(width, 1440);
    assert.ok(bar > 0, 'the window grows by the menu bar');
    // WebDriver resizes through the app's own window (gtk_window_resize), where the size hints
    // apply; Xvfb has no window manager to enforce them against an outside resize (xdotool).
    for (const [asked, expected] of [
      [[1300, 850 + bar], [1300, 850]],
      [[800, 500], [1100, 700]],
      [[1500, 600], [1500, 700]],
      [[900, 1000], [1100, 1000 - bar]],
      [[1099, 699 + bar], [1100, 700]],
    ]) {
      await win.setRect({ width: asked[0], height: asked[1] });
      let last;
      await waitFor(async () => {
        last = await view();
        return last[0] === expected[0] && last[1] === expected[1];
      }, { what: `the view at ${expected} after asking ${asked}`, timeout: 10000 }).catch(() => {});
      assert.deepEqual(last, expected, `asked ${asked}`);
      assert.deepEqual(await outer(), [expected[0], expected[1] + bar], `the window around the view, asked ${asked}`);
    }
  });
});

test('on a 1280 × 900 screen, window main opens to fit its work area', async (t) => {
  // No window manager under Xvfb: the work area is the whole screen.
  const w = await launch(t, { screen: '1280x900' });
  await w.run(async ({ app }) => {
    const r = await app.driver.manage().window().getRect();
    const [width, height] = (await app.page('return [innerWidth, innerHeight];')).value;
    assert.deepEqual([r.width, width], [1280, 1280]);
    assert.equal(r.height, 900, 'the window with its menu bar fills the height');
    assert.ok(height < 900 && height >= 700, `the view is ${height} high below the bar`);
  });
});

// The pids of the app under test in this profile (the driver starts it; a restart re-executes it).
function appPids(profile, app = APP) {
  const mark = Buffer.from(`XDG_RUNTIME_DIR=${profile.dirs.runtime}\0`);
  const pids = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === app && readFileSync(`/proc/${pid}/environ`).includes(mark)) pids.push(Number(pid));
    } catch {}
  }
  return pids;
}

test("a page's window.close() closes nothing; ending the automation session ends the app", async (t) => {
  const w = await launch(t);
  await w.run(async ({ app, profile }) => {
    const { driver } = app;
    assert.equal(appPids(profile).length, 1);
    await driver.executeScript('window.close();');
    // The page's close reaches the app before a command call made after it: once the call is
    // answered, a close that was coming has come.
    assert.deepEqual(await app.page("return await window.__TOLVEN_INTERNALS__.invoke('account_status');"), {
      ok: true,
      value: { signedIn: false },
    });
    assert.equal(await driver.getCurrentUrl(), `${ORIGIN}/index.html`);
    const ids = (await app.xdotool('search', '--onlyvisible', '--name', `^${TITLE}$`)).stdout.trim().split('\n').filter(Boolean);
    assert.equal(ids.length, 1, 'window main is still shown');
    assert.equal(appPids(profile).length, 1);

    // The driver ends the app it started; it may report the window it could not close itself.
    await driver.quit().catch(() => {});
    await waitFor(() => appPids(profile).length === 0, { what: 'the app to end with the session' });
  });
});
