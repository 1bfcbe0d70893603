// A newcomer's first runs: scripts/run.sh from a fresh clone, under Xvfb, with no session bus.
// First with the stand-in's port taken (a clear failure, no app), then with it free (the
// stand-in answers, the window shows, a sign-in link opened with xdg-open reaches the same
// instance), then once more after quitting (still signed in, nothing rebuilt): that run is
// started by WebKitWebDriver, so that the page can be asked what the session check decided.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { join } from 'node:path';
import { By, until } from 'selenium-webdriver';
import { ended, freePort, makeProfile, openSession, repo, startXvfb, waitFor } from './harness.mjs';
import { readServiceOrigins, readServicePorts } from '../page/tools/service-origins.js';

// Where run.sh starts the stand-in: the site's origin in config/service.json.
const { apiOrigin: SITE } = readServiceOrigins(join(repo, 'config/service.json'));
const { sitePort: SITE_PORT } = readServicePorts(join(repo, 'config/service.json'));

// The clone lives beside the build folders, so that node_modules can be hard-linked from this
// tree when its lock stamp matches (setup then has nothing to install).
function freshClone() {
  const dir = mkdtempSync(join(repo, 'build-firstrun-'));
  execFileSync('git', ['clone', '-q', '--no-hardlinks', repo, join(dir, 'clone')]);
  const clone = join(dir, 'clone');
  for (const sub of ['page', 'service', 'e2e']) {
    const stamp = join(repo, sub, 'node_modules/.lock-stamp');
    const lock = join(clone, sub, 'package-lock.json');
    if (!existsSync(stamp) || !existsSync(lock) || !readFileSync(stamp).equals(readFileSync(lock))) continue;
    try {
      execFileSync('cp', ['-al', join(repo, sub, 'node_modules'), join(clone, sub, 'node_modules')]);
    } catch {
      cpSync(join(repo, sub, 'node_modules'), join(clone, sub, 'node_modules'), { recursive: true });
    }
  }
  return { dir, clone };
}

// Runs scripts/run.sh in the background; {child, output(), exited}.
function runScript(clone, env) {
  const child = spawn('bash', [join(clone, 'scripts/run.sh')], { cwd: clone, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const out = [];
  child.stdout.on('data', (d) => out.push(d));
  child.stderr.on('data', (d) => out.push(d));
  const exited = once(child, 'exit').then(([code, signal]) => ({ code, signal }));
  return { child, exited, output: () => Buffer.concat(out).toString() };
}

// Runs scripts/run.sh as WebKitWebDriver's browser: run.sh passes --automation on to the app, and
// the driver reaches the page. No session bus is added: run.sh starts its own, as without the
// driver. {child (the driver), driver, output()}.
async function driveScript(clone, env) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { cwd: clone, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const out = [];
  child.stdout.on('data', (d) => out.push(d));
  child.stderr.on('data', (d) => out.push(d));
  const output = () => Buffer.concat(out).toString();
  // Answers once the app has started and taken the session: after set-up and the build.
  try {
    const driver = await openSession(child, port, output, { binary: join(clone, 'scripts/run.sh'), args: ['--automation'] });
    return { child, driver, output };
  } catch (e) {
    process.kill(-child.pid, 'SIGKILL');
    throw new Error(`${e.message}\n${output()}`);
  }
}

function processes() {
  const list = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      list.push({ pid: Number(pid), ppid, comm: readFileSync(`/proc/${pid}/comm`, 'utf8').trim(), environ: readFileSync(`/proc/${pid}/environ`) });
    } catch {}
  }
  return list;
}

function descendants(root) {
  const all = processes();
  const found = [];
  let frontier = [root];
  while (frontier.length) {
    const next = all.filter((p) => frontier.includes(p.ppid));
    found.push(...next);
    frontier = next.map((p) => p.pid);
  }
  return found;
}

// Everything still running with the profile's home: what a run left behind.
const leftovers = (profile) => {
  const mark = Buffer.from(`HOME=${profile.dirs.home}\0`);
  return processes().filter((p) => p.pid !== process.pid && p.environ.includes(mark)).map((p) => `${p.pid} ${p.comm}`);
};

const mounted = (path) => readFileSync('/proc/self/mountinfo', 'utf8').includes(` ${path} `);

// xdotool exits 1 both when nothing matches and when it cannot reach the display: only the
// first means "no window". (A window that goes while it searches is only reported, not fatal.)
function windowsNamed(env, name) {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', name], { env, encoding: 'utf8' });
  if (/Can't open display|Failed creating new xdo/.test(r.stderr)) throw new Error(`xdotool search on ${env.DISPLAY}: ${r.stderr.trim()}`);
  return r.stdout.trim().split('\n').filter(Boolean);
}

function controlLog(clone, path) {
  const secret = readFileSync(join(clone, 'build/stand-in/control-secret'), 'utf8').trim();
  const ca = readFileSync(join(clone, 'build/pki/ca.pem'));
  return new Promise((resolve, reject) => {
    https
      .get(`https://localhost:${SITE_PORT}/__control/log?path=${encodeURIComponent(path)}`, { ca, headers: { 'x-control-secret': secret } }, (r) => {
        const parts = [];
        r.on('data', (c) => parts.push(c));
        r.on('end', () => resolve(JSON.parse(Buffer.concat(parts).toString())));
      })
      .on('error', reject);
  });
}

// The test's own requests, told apart from the app's in the stand-in's log.
const TEST_AGENT = 'tolven-firstrun-test';

function meWith(clone, token) {
  const ca = readFileSync(join(clone, 'build/pki/ca.pem'));
  return new Promise((resolve, reject) => {
    https
      .get(`https://localhost:${SITE_PORT}/api/platform/auth/me`, { ca, headers: { authorization: `Bearer ${token}`, 'user-agent': TEST_AGENT } }, (r) => {
        r.resume();
        r.on('end', () => resolve(r.statusCode));
      })
      .on('error', reject);
  });
}

// The app, not run.sh: the way a user quits is by ending the app.
async function quitApp(run) {
  const app = descendants(run.child.pid).find((p) => p.comm === 'tolven-studio');
  assert.ok(app, 'the app runs under run.sh');
  process.kill(app.pid, 'SIGTERM');
  return run.exited;
}

test('scripts/run.sh from a fresh clone: taken port, first run with sign-in, quick second run', { timeout: 40 * 60 * 1000 }, async (t) => {
  const { dir, clone } = freshClone();
  const x = await startXvfb();
  let holder;
  let profile;
  const runs = [];
  t.after(async () => {
    for (const r of runs) {
      try {
        process.kill(-r.child.pid, 'SIGKILL');
      } catch {}
    }
    holder?.close();
    profile?.remove();
    await x.stop();
    if (!process.env.TOLVEN_KEEP_FIRSTRUN) rmSync(dir, { recursive: true, force: true });
  });
  const home = mkdtempSync(join(dir, 'home-'));
  // A plain X session: a display, no session bus, nothing of this machine's desktop settings.
  const baseEnv = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    HOME: home,
    DISPLAY: x.display,
    // The build's settings and cache pass through: the clone's build compiles nothing that
    // this tree's build has compiled already.
    ...Object.fromEntries(
      Object.entries(process.env).filter(([k]) => /^(CMAKE_BUILD_PARALLEL_LEVEL|CMAKE_C(XX)?_COMPILER_LAUNCHER|CCACHE_\w+)$/.test(k)),
    ),
  };

  // --- the port is taken: a clear failure, and no app.
  holder = net.createServer();
  await new Promise((r) => holder.listen(SITE_PORT, '127.0.0.1', r));
  const taken = runScript(clone, baseEnv);
  runs.push(taken);
  const first = await taken.exited;
  assert.equal(first.code, 1, taken.output());
  assert.match(taken.output(), new RegExp(`port ${SITE_PORT} is already in use`));
  assert.match(taken.output(), /config\/service\.json/);
  assert.match(taken.output(), /TOLVEN Studio was not started/);
  assert.doesNotMatch(taken.output(), /Starting TOLVEN Studio/);
  assert.deepEqual(windowsNamed(baseEnv, 'TOLVEN Studio'), []);
  await new Promise((r) => holder.close(r));
  holder = null;

  // --- the port is free: the stand-in, the window, and a sign-in through xdg-open.
  const pki = join(clone, 'build/pki');
  profile = makeProfile({ service: { caFile: join(pki, 'ca.pem'), site: `https://localhost:${SITE_PORT}` }, browserMode: 'link', app: join(clone, 'build/src/tolven-studio') });
  const env = { ...profile.env, ...baseEnv, HOME: profile.dirs.home };
  // The accessibility bus is among what a run must not leave behind.
  delete env.NO_AT_BRIDGE;
  const appBinary = join(clone, 'build/src/tolven-studio');
  const builtAt = statSync(appBinary).mtimeMs;
  const mimeapps = join(profile.dirs.config, 'mimeapps.list');
  const handlerBefore = readFileSync(mimeapps, 'utf8');

  const run1 = runScript(clone, env);
  runs.push(run1);
  await waitFor(() => windowsNamed(env, 'TOLVEN Studio').length > 0 || run1.child.exitCode !== null, { timeout: 120000, what: 'the window' });
  assert.equal(run1.child.exitCode, null, run1.output());
  assert.ok(run1.output().includes(`Stand-in maker service: ${SITE}`), run1.output());
  assert.match(run1.output(), /Demo account: demo@corvane\.test/);
  assert.ok(Array.isArray(await controlLog(clone, '/')), 'the stand-in answers');
  assert.match(readFileSync(mimeapps, 'utf8'), /x-scheme-handler\/tolven=tolven-studio-run\.desktop/);

  // "Sign in with Corvane" is the first control of the gate. Each press starts a new sign-in,
  // so press again only when the browser heard nothing, and take the newest link.
  const [win] = windowsNamed(env, 'TOLVEN Studio');
  const browsed = () => profile.browserLog().filter((e) => e.action === 'link');
  for (let attempt = 0; browsed().length === 0; attempt++) {
    assert.ok(attempt < 5, 'the sign-in button starts a sign-in');
    execFileSync('xdotool', ['windowfocus', '--sync', win, 'key', '--clearmodifiers', 'Tab', 'Return'], { env });
    await waitFor(() => browsed().length > 0, { timeout: 15000, what: 'the browser' }).catch(() => {});
  }
  await new Promise((r) => setTimeout(r, 500));
  const { link } = browsed().at(-1);
  const windowsBefore = windowsNamed(env, 'TOLVEN Studio').length;
  // Handed over as a browser outside this run would: xdg-open, without the run's bus.
  execFileSync('xdg-open', [link], { env: { ...env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/dev/null' }, timeout: 30000 });
  await waitFor(() => profile.readSession()?.json?.token, { timeout: 30000, what: 'the session file' });
  assert.equal(windowsNamed(env, 'TOLVEN Studio').length, windowsBefore, 'no second window: the link reached the running app');
  assert.equal((await controlLog(clone, '/api/platform/auth/desktop/exchange')).length, 1);

  const end1 = await quitApp(run1);
  assert.ok(end1.code !== null, `run.sh ended when the app did (${JSON.stringify(end1)})`);
  await waitFor(() => leftovers(profile).length === 0, { timeout: 10000, what: `nothing left: ${leftovers(profile).join(', ')}` });
  assert.ok(!mounted(join(profile.dirs.runtime, 'doc')), 'no document portal mount left');
  assert.equal(readFileSync(mimeapps, 'utf8'), handlerBefore, 'the handler registration is undone');
  assert.ok(!existsSync(join(profile.dirs.data, 'applications/tolven-studio-run.desktop')));

  // --- a second run: signed in still, and nothing rebuilt.
  const session = profile.readSession().text;
  const run2 = await driveScript(clone, env);
  runs.push(run2);
  const app2 = descendants(run2.child.pid).find((p) => p.comm === 'tolven-studio');
  assert.ok(app2, `the app runs under run.sh: ${run2.output()}`);
  // run.sh, the app's parent, is the driver's child.
  const script2 = app2.ppid;
  assert.equal(processes().find((p) => p.pid === script2)?.ppid, run2.child.pid);
  await waitFor(() => windowsNamed(env, 'TOLVEN Studio').length > 0 || ended(script2), { timeout: 60000, what: 'the window again' });
  assert.ok(!ended(script2), run2.output());
  assert.match(run2.output(), /up to date, nothing rebuilt/);
  assert.match(readFileSync(join(clone, 'build/run/build.log'), 'utf8'), /^ninja: no work to do\.$/m);
  assert.equal(statSync(appBinary).mtimeMs, builtAt, 'the program was not relinked');
  // The restarted stand-in still takes the token, and the app's own check of it kept it.
  const me = await meWith(clone, JSON.parse(session).token);
  assert.equal(me, 200);
  const appChecks = async () => (await controlLog(clone, '/api/platform/auth/me')).filter((e) => e.headers['user-agent'] !== TEST_AGENT);
  await waitFor(async () => (await appChecks()).length > 0, { what: 'the session check' });
  // The check ends the session, when it does, before the page has its answer; the studio shows
  // only on an answer that the user is signed in.
  await run2.driver.wait(until.elementLocated(By.id('studio-root')), 60000, 'the studio, after the session check');
  assert.deepEqual(await run2.driver.findElements(By.css('.account-gate')), [], 'no sign-in card');
  assert.equal(profile.readSession()?.text, session, 'still signed in');
  process.kill(app2.pid, 'SIGTERM');
  await waitFor(() => ended(script2), { what: 'run.sh to end with the app' });
  // The driver carries the profile's home too; it is the test's, not the run's.
  process.kill(-run2.child.pid, 'SIGTERM');
  await once(run2.child, 'exit');
  await waitFor(() => leftovers(profile).length === 0, { timeout: 10000, what: 'nothing left after the second run' });

  // --- a handler that cannot be registered is reported, and the app runs all the same.
  const unwritable = join(dir, 'not-a-folder');
  writeFileSync(unwritable, '');
  const run3 = runScript(clone, { ...env, XDG_DATA_HOME: join(unwritable, 'data') });
  runs.push(run3);
  await waitFor(() => /could not make this build the handler of tolven: links/.test(run3.output()) || run3.child.exitCode !== null, {
    what: 'the warning',
  });
  assert.equal(run3.child.exitCode, null, run3.output());
  assert.match(run3.output(), /so a sign-in in the browser cannot come back to the app: .*Not a directory/);
  await waitFor(() => windowsNamed(env, 'TOLVEN Studio').length > 0, { what: 'the window despite the warning' });
  await quitApp(run3);
});
