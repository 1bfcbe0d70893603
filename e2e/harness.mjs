// End-to-end harness: the real application under Xvfb, started by WebKitWebDriver inside its own
// D-Bus session, with the stand-in maker service on loopback, a throw-away home and XDG folders,
// and a recording "system browser" that completes the stand-in's sign-in.
import { spawn, spawnSync, execFile } from 'node:child_process';
import { once } from 'node:events';
import {
  appendFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync,
  writeFileSync,
} from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebDriver, Capabilities } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';
import { readServiceOrigins, readServicePorts } from '../page/tools/service-origins.js';

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, '..');
export const APP = resolve(process.env.TOLVEN_APP ?? join(repo, 'build/src/tolven-studio'));
// The build compiles in the CA and update key of its own PKI: the service must use the same.
export const PKI = resolve(process.env.TOLVEN_PKI ?? join(dirname(APP), '..', 'pki'));
// The maker's addresses a build compiled in (written by CMake into the build folder): the
// stand-in listens on their ports.
export const builtServiceFile = (app = APP) => join(dirname(app), '..', 'service.json');
export const IDENTIFIER = 'com.corvane.tolven-studio';
export const SYSTEM_CAS = '/etc/ssl/certs/ca-certificates.crt';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits for cond() to be truthy, polling; the limit only stops a hung test, it asserts nothing.
export async function waitFor(cond, { timeout = 30000, interval = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await sleep(interval);
  }
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

// A child in a process group of its own, so that stopping it also ends what it started.
function spawnGroup(cmd, args, opts) {
  const child = spawn(cmd, args, { ...opts, detached: true });
  child.exited = once(child, 'exit').catch(() => {});
  return child;
}

async function stopGroup(child, graceMs = 5000) {
  if (!child) return;
  if (child.exitCode === null && child.signalCode === null) {
    try {
      process.kill(-child.pid, 'SIGTERM');
      const done = await Promise.race([child.exited.then(() => true), sleep(graceMs).then(() => false)]);
      if (!done) {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {}
        await child.exited;
      }
    } catch {}
  }
  // A daemon the child started (a D-Bus-activated portal) may still hold its pipes open; they
  // must not keep this process alive.
  for (const s of child.stdio ?? []) s?.destroy?.();
}

// Processes that a test's own session bus activated (portals) live on after the bus; they carry
// the profile's runtime folder in their environment.
function killProfileProcesses(runtimeDir) {
  spawnSync('fusermount3', ['-u', '-z', join(runtimeDir, 'doc')], { stdio: 'ignore' });
  const mark = Buffer.from(`XDG_RUNTIME_DIR=${runtimeDir}\0`);
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${pid}/environ`).includes(mark)) process.kill(Number(pid), 'SIGKILL');
    } catch {}
  }
}

// --- display ---------------------------------------------------------------------------------
export async function startXvfb({ screen = '1600x1000' } = {}) {
  const xvfb = spawnGroup('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let err = '';
  xvfb.stderr.on('data', (d) => (err += d));
  let out = '';
  const display = await new Promise((res, rej) => {
    xvfb.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) res(`:${out.trim()}`);
    });
    xvfb.once('exit', (code) => rej(new Error(`Xvfb ended (${code}): ${err}`)));
  });
  return { display, stop: () => stopGroup(xvfb) };
}

// --- stand-in service ------------------------------------------------------------------------
// The app has the ports compiled in. `npm test` runs in a network namespace of its own when it
// can (isolate.sh), where they are always free; on the host's network a port that another
// program holds stops the test with a message saying so.
export async function startService({ app = APP, ...opts } = {}) {
  // The ports the app was built for, unless the test names others.
  const { sitePort, previewPort, ...rest } = { ...readServicePorts(builtServiceFile(app)), ...opts };
  try {
    return await startServiceOnce({ ...rest, sitePort, previewPort });
  } catch (e) {
    if (!/EADDRINUSE|already in use/.test(e.message)) throw e;
    throw new Error(
      `the stand-in's ports (${sitePort} and ${previewPort}) are taken by another program on this machine; stop it, or run the ` +
        'end-to-end tests as root, which gives them a network namespace of their own\n' + e.message,
    );
  }
}

async function startServiceOnce({ pki = PKI, archive, offerUpdate, sitePort, previewPort }) {
  if (!existsSync(join(pki, 'ca.pem'))) throw new Error(`no test PKI in ${pki} (build the app first)`);
  const args = [join(repo, 'service/server.mjs'), '--pki', pki, '--site-port', String(sitePort), '--preview-port', String(previewPort)];
  if (archive) args.push('--archive', archive);
  if (offerUpdate !== undefined) args.push('--offer-update', offerUpdate ? 'on' : 'off');
  const child = spawnGroup(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const origins = await new Promise((res, rej) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) res(JSON.parse(out.slice(0, nl)));
    });
    child.once('exit', (code) => rej(new Error(`stand-in service ended (${code}): ${err}`)));
  });
  const ca = readFileSync(join(pki, 'ca.pem'));
  const call = async (method, path, body) => {
    const { request } = await import('node:https');
    return new Promise((res, rej) => {
      const headers = { 'x-control-secret': origins.controlSecret };
      const req = request(`${origins.site}${path}`, { method, ca, agent: false, headers }, (r) => {
        const parts = [];
        r.on('data', (c) => parts.push(c));
        r.on('end', () => {
          const text = Buffer.concat(parts).toString();
          if (r.statusCode >= 300) rej(new Error(`${method} ${path}: ${r.statusCode} ${text}`));
          else res(text ? JSON.parse(text) : null);
        });
      });
      req.on('error', rej);
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  };
  return {
    site: origins.site,
    preview: origins.preview,
    pki,
    caFile: join(pki, 'ca.pem'),
    control: (rule) => call('POST', '/__control', rule),
    log: ({ path, host } = {}) => {
      const q = new URLSearchParams({ ...(path ? { path } : {}), ...(host ? { host } : {}) });
      return call('GET', `/__control/log${q.size ? `?${q}` : ''}`);
    },
    reset: () => call('POST', '/__control/reset'),
    // Answers every request a hang rule holds; gives how many there were.
    unhang: () => call('POST', '/__control/unhang').then((r) => r.answered),
    release: (cfg = {}) => call('POST', '/__control/release', cfg),
    tokens: () => call('GET', '/__control/tokens'),
    setToken: (spec) => call('POST', '/__control/token', spec),
    settings: (spec) => call('POST', '/__control/settings', spec),
    stop: () => stopGroup(child),
  };
}

// --- profile: home, XDG folders, recording browser --------------------------------------------
export function makeProfile({ service, browserMode = 'signin', app = APP } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'tolven-e2e-'));
  const dirs = {
    root,
    home: join(root, 'home'),
    config: join(root, 'config'),
    data: join(root, 'data'),
    cache: join(root, 'cache'),
    runtime: join(root, 'runtime'),
    browser: join(root, 'browser'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  chmodSync(dirs.runtime, 0o700);

  const browserLog = join(dirs.browser, 'log.jsonl');
  writeFileSync(join(dirs.browser, 'mode'), `${browserMode}\n`);
  const script = join(dirs.browser, 'browser.sh');
  const q = (s) => `'${String(s).replaceAll("'", `'\\''`)}'`;
  writeFileSync(
    script,
    '#!/bin/sh\n' +
      `export TOLVEN_BROWSER_DIR=${q(dirs.browser)} TOLVEN_BROWSER_CA=${q(service?.caFile ?? '')}\n` +
      `export TOLVEN_BROWSER_SITE=${q(service?.site ?? readServiceOrigins(builtServiceFile(app)).apiOrigin)} TOLVEN_APP=${q(app)}\n` +
      `exec ${q(process.execPath)} ${q(join(here, 'browser.mjs'))} "$@" 2>>${q(join(dirs.browser, 'stderr'))}\n`,
    { mode: 0o755 },
  );
  const apps = join(dirs.data, 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, 'tolven-test-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=Recording Browser\nNoDisplay=true\n' +
      `Exec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n`,
  );
  writeFileSync(
    join(apps, 'tolven-studio.desktop'),
    '[Desktop Entry]\nType=Application\nName=TOLVEN Studio\nNoDisplay=true\n' +
      `Exec=${app} --open-url %u\nMimeType=x-scheme-handler/tolven;\n`,
  );
  writeFileSync(
    join(dirs.config, 'mimeapps.list'),
    '[Default Applications]\n' +
      ['https', 'http', 'mailto'].map((s) => `x-scheme-handler/${s}=tolven-test-browser.desktop\n`).join('') +
      'x-scheme-handler/tolven=tolven-studio.desktop\n',
  );

  const env = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
    // The system's own trust store: the app trusts the stand-in's CA only as its build does.
    SSL_CERT_FILE: SYSTEM_CAS,
    NO_AT_BRIDGE: '1',
    GDK_BACKEND: 'x11',
    TOLVEN_APP: app,
  };
  const sessionFile = join(dirs.config, IDENTIFIER, 'session.json');
  return {
    dirs,
    env,
    sessionFile,
    // Every URL the app handed to the system's default handler, with what the browser did.
    browserLog() {
      if (!existsSync(browserLog)) return [];
      return readFileSync(browserLog, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    browserErrors: () => (existsSync(join(dirs.browser, 'stderr')) ? readFileSync(join(dirs.browser, 'stderr'), 'utf8') : ''),
    // signin: complete the stand-in's sign-in and open the link; link: only log the link; record: only log.
    setBrowserMode: (mode) => writeFileSync(join(dirs.browser, 'mode'), `${mode}\n`),
    // {text, json, mode} of session.json, or null when there is none.
    readSession() {
      if (!existsSync(sessionFile)) return null;
      const text = readFileSync(sessionFile, 'utf8');
      let json = null;
      try {
        json = JSON.parse(text);
      } catch {}
      return { text, json, mode: statSync(sessionFile).mode & 0o777 };
    },
    writeSession(text) {
      mkdirSync(dirname(sessionFile), { recursive: true });
      writeFileSync(sessionFile, text, { mode: 0o600 });
    },
    remove: () => {
      killProfileProcesses(dirs.runtime);
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// --- application -------------------------------------------------------------------------------
// Runs a program to its end: {code (0 when it succeeded), stdout, stderr}; never rejects.
export const runCommand = (cmd, argv, { env, timeout = 30000 } = {}) =>
  new Promise((res) => execFile(cmd, argv, { env, timeout }, (err, stdout, stderr) =>
    res({ code: err ? (err.code ?? 1) : 0, stdout, stderr })));

// The session of WebKitWebDriver (`child`, listening on `port`) with `binary` as its browser:
// waits for the driver to answer, then for the program to start and take the session.
export async function openSession(child, port, output, { binary, args, browserName }) {
  const server = `http://127.0.0.1:${port}`;
  await waitFor(
    async () => {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended: ${output()}`);
      return fetch(`${server}/status`).then((r) => r.ok, () => false);
    },
    { what: 'WebKitWebDriver', timeout: 60000 },
  );
  const caps = new Capabilities({ 'webkitgtk:browserOptions': { binary, args } });
  if (browserName) caps.set('browserName', browserName);
  const driver = await WebDriver.createSession(new Executor(new HttpClient(server)), caps);
  await driver.getSession();
  return driver;
}

export async function startApp({ display, profile, args = [], app = APP, browserName } = {}) {
  if (!existsSync(app)) throw new Error(`no application at ${app} (build it, or set TOLVEN_APP)`);
  const port = await freePort();
  const run = mkdtempSync(join(profile.dirs.root, 'run-'));
  const busFile = join(run, 'bus');
  const outFile = join(run, 'output.log');
  const env = { ...profile.env, DISPLAY: display };
  const out = [];
  const child = spawnGroup(
    'dbus-run-session',
    ['--', 'sh', '-c', 'printf %s "$DBUS_SESSION_BUS_ADDRESS" > "$0"; exec WebKitWebDriver --port="$1"', busFile, String(port)],
    { env, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  for (const s of [child.stdout, child.stderr]) {
    s.on('data', (d) => {
      out.push(d);
      // Output may still arrive after the profile is removed at the end of a test.
      try {
        appendFileSync(outFile, d);
      } catch {}
    });
  }
  const output = () => Buffer.concat(out).toString();
  let driver;
  try {
    driver = await openSession(child, port, output, { binary: app, args: ['--automation', ...args], browserName });
  } catch (e) {
    await stopGroup(child);
    throw e;
  }
  const bus = readFileSync(busFile, 'utf8');
  const appEnv = { ...env, DBUS_SESSION_BUS_ADDRESS: bus };
  const run_ = (cmd, argv) => runCommand(cmd, argv, { env: appEnv });
  let stopped = false;
  return {
    driver,
    display,
    env: appEnv,
    output,
    // The way the desktop hands a deep link over: a second launch with the URL.
    openUrl: (url) => run_(app, ['--open-url', url]),
    xdotool: (...argv) => run_('xdotool', argv),
    // Names of the visible top-level windows (native dialogs included).
    async windows() {
      const r = await run_('xdotool', ['search', '--onlyvisible', '--name', '.']);
      const names = [];
      for (const id of r.stdout.trim().split('\n').filter(Boolean)) {
        const n = await run_('xdotool', ['getwindowname', id]);
        names.push({ id, name: n.stdout.trim() });
      }
      return names;
    },
    // Runs an async function body in the page; resolves {ok: true, value} or {ok: false, error}.
    page(body) {
      return driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        (async () => { ${body} })().then(
          (value) => done({ ok: true, value: value === undefined ? null : value }),
          (e) => done({ ok: false, error: String(e && e.message !== undefined ? e.message : e) }));
      `);
    },
    async screenshot(file) {
      mkdirSync(dirname(file), { recursive: true });
      writeFileSync(file, Buffer.from(await driver.takeScreenshot(), 'base64'));
      return file;
    },
    // Reads the page's browser log: anything console.* wrote since the last read, when the
    // driver supports it; an empty list otherwise.
    async consoleLog() {
      try {
        return await driver.manage().logs().get('browser');
      } catch {
        return [];
      }
    },
    async stop() {
      if (stopped) return;
      stopped = true;
      try {
        await Promise.race([driver.quit(), sleep(10000)]);
      } catch {}
      await stopGroup(child);
    },
  };
}

// The visible top-level windows other than the main one: the save dialog, when it is open.
export async function otherWindows(app) {
  const r = await app.xdotool('search', '--onlyvisible', '--classname', '.');
  const ids = r.stdout.trim().split('\n').filter(Boolean);
  const out = [];
  for (const id of ids) {
    const n = await app.xdotool('getwindowname', id);
    if (n.stdout.trim() !== 'TOLVEN Studio') out.push(id);
  }
  return out;
}
// The app as a user starts it: no --automation, so no driver; it is reached through the X
// server (xdotool) and what it hands to the stand-in and the browser. Ends with the test.
export function startUndriven(t, world, env = {}) {
  const appEnv = { ...world.profile.env, DISPLAY: world.display, ...env };
  const child = spawnGroup('dbus-run-session', ['--', APP], { env: appEnv, stdio: 'ignore' });
  t.after(() => stopGroup(child));
  const xdotool = (...argv) => runCommand('xdotool', argv, { env: appEnv, timeout: 60000 });
  return { child, xdotool };
}

// One test's world: display, stand-in service, profile and app, all stopped when the test ends,
// also on failure (then with a screenshot and the app's output kept under e2e/artifacts/).
export async function launch(t, { service: serviceOpts, browserMode, args, screen, startApp: withApp = true } = {}) {
  const stops = [];
  const world = {};
  t.after(async () => {
    for (const stop of stops.reverse()) await stop().catch(() => {});
  });
  const x = await startXvfb({ screen });
  stops.push(x.stop);
  world.display = x.display;
  world.service = await startService(serviceOpts);
  stops.push(world.service.stop);
  world.profile = makeProfile({ service: world.service, browserMode });
  stops.push(async () => {
    if (world.failed) killProfileProcesses(world.profile.dirs.runtime);
    else world.profile.remove();
  });
  world.start = async (opts = {}) => {
    const app = await startApp({ display: world.display, profile: world.profile, args, ...opts });
    stops.push(app.stop);
    world.app = app;
    return app;
  };
  // Runs body; on failure saves a screenshot and the output, then fails the test.
  world.run = async (body) => {
    try {
      return await body(world);
    } catch (e) {
      world.failed = true;
      const dir = join(here, 'artifacts', t.name.replace(/[^A-Za-z0-9._-]+/g, '_'));
      mkdirSync(dir, { recursive: true });
      if (world.app) {
        await world.app.screenshot(join(dir, 'screen.png')).catch(() => {});
        writeFileSync(join(dir, 'output.log'), world.app.output());
      }
      writeFileSync(join(dir, 'profile.txt'), `${world.profile.dirs.root}\n${world.profile.browserErrors()}`);
      throw e;
    }
  };
  if (withApp) await world.start();
  return world;
}

// A process and every process under it, parents before their children (read from /proc).
export function processTree(root) {
  const all = [];
  for (const p of readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      all.push({ pid: Number(p), ppid: Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) });
    } catch {}
  }
  const found = [root];
  for (let i = 0; i < found.length; i++) for (const p of all) if (p.ppid === found[i]) found.push(p.pid);
  return found;
}

// Gone, or a zombie waiting for its parent to reap it: either way it has ended.
export function ended(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch {
    return true;
  }
}
