// Application updates in the real app: a signed newer release found by the background check,
// "Later" then quitting installs it, "Restart now" installs and re-executes the installed copy,
// and a tampered release never touches the installation folder.
// The updater installs over the folder that holds the executable's folder, so every test runs a
// copy of the app from a throw-away installation folder, never the build.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  copyFileSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, readlinkSync, statSync, writeFileSync,
} from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { APP, ended, launch, waitFor } from './harness.mjs';

const PROMPT = '^Update TOLVEN Studio$';
const MAIN = '^TOLVEN Studio$';

// The marker that makes a folder an installation the updater may replace: the build leaves it
// at the top of its tree, above the program's folder.
const INSTALL_MARKER = 'tolven-studio.installation';
const BUILT_MARKER = join(dirname(dirname(APP)), INSTALL_MARKER);

// The web process extension beside a built program, which an installation and a release carry.
const EXTENSION = join('tolven-studio-extensions', 'libtolven-carriage.so');

// <root>/inst/bin/tolven-studio with its extension and the marker, plus a file that only the old
// installation has.
function makeInstallation(root) {
  const inst = join(root, 'inst');
  mkdirSync(join(inst, 'bin', dirname(EXTENSION)), { recursive: true });
  const exe = join(inst, 'bin', 'tolven-studio');
  copyFileSync(APP, exe);
  copyFileSync(join(dirname(APP), EXTENSION), join(inst, 'bin', EXTENSION));
  copyFileSync(BUILT_MARKER, join(inst, INSTALL_MARKER));
  writeFileSync(join(inst, 'OLD-ONLY'), 'from the installed version\n');
  return { inst, exe };
}

// A build that calls itself 0.2.8 (the test command makes one); without it the release carries
// a copy of this build and only the marker tells the versions apart.
const RELEASE_APP = process.env.TOLVEN_FIXTURE_APP;

// A release archive whose top folder is named unlike the installation: bin/tolven-studio, the
// extension and MARKER.
function makeArchive(root, marker, program = APP) {
  const stage = join(root, 'stage');
  const top = join(stage, 'tolven-studio-0.2.8');
  mkdirSync(join(top, 'bin', dirname(EXTENSION)), { recursive: true });
  copyFileSync(program, join(top, 'bin', 'tolven-studio'));
  copyFileSync(join(dirname(program), EXTENSION), join(top, 'bin', EXTENSION));
  copyFileSync(BUILT_MARKER, join(top, INSTALL_MARKER));
  writeFileSync(join(top, 'MARKER'), marker);
  const file = join(root, 'release.tar.gz');
  execFileSync('tar', ['-C', stage, '-czf', file, basename(top)]);
  return file;
}

// Every entry under dir: type, mode and content hash (or link target), by relative path.
function snapshot(dir) {
  const out = {};
  const walk = (d, rel) => {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name);
      const r = rel ? `${rel}/${name}` : name;
      const st = lstatSync(p);
      const mode = (st.mode & 0o7777).toString(8);
      if (st.isDirectory()) {
        out[r] = `dir ${mode}`;
        walk(p, r);
      } else if (st.isSymbolicLink()) out[r] = `link ${readlinkSync(p)}`;
      else out[r] = `file ${mode} ${createHash('sha256').update(readFileSync(p)).digest('hex')}`;
    }
  };
  walk(dir, '');
  return out;
}

const sha = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

async function findWindow(app, name) {
  const r = await app.xdotool('search', '--onlyvisible', '--name', name);
  return r.stdout.trim().split('\n').filter(Boolean);
}

async function waitWindow(app, name, what, timeout = 40000) {
  const ids = await waitFor(async () => {
    const found = await findWindow(app, name);
    return found.length ? found : null;
  }, { timeout, interval: 250, what });
  return ids.at(-1);
}

async function windowPid(app, id) {
  const r = await app.xdotool('getwindowpid', id);
  return Number(r.stdout.trim());
}

// A dialog's buttons fill its bottom row: "Later" on the left, "Restart now" on the right; a
// notice's single OK button spans it.
async function clickPromptButton(app, id, which) {
  const g = await app.xdotool('getwindowgeometry', id);
  const [, w, h] = g.stdout.match(/Geometry: (\d+)x(\d+)/).map(Number);
  const x = Math.round(w * { Later: 0.25, 'Restart now': 0.75, OK: 0.5 }[which]);
  await app.xdotool('mousemove', '--window', id, String(x), String(h - 22), 'click', '1');
}

async function openAppMenu(app) {
  const main = await waitWindow(app, MAIN, 'the main window');
  await app.xdotool('windowfocus', '--sync', main);
  await app.xdotool('key', 'F10');
}

// "Check for Updates…": the second item of the first submenu.
async function checkFromMenu(app) {
  await openAppMenu(app);
  await app.xdotool('key', 'Down', 'Down', 'Return');
}

// Quit from the first submenu of the menu bar (its last item), as a user would.
async function quitFromMenu(app) {
  await openAppMenu(app);
  await app.xdotool('key', 'Up', 'Return');
}

// A world whose app runs from its own installation folder, with working folders in a temp
// folder of its own on the same file system, so that leftovers can be seen.
async function world(t, release) {
  const w = await launch(t, { startApp: false });
  const { root } = w.profile.dirs;
  const install = makeInstallation(root);
  const tmp = join(root, 'tmp');
  mkdirSync(tmp);
  w.profile.env.TMPDIR = tmp;
  await w.service.release(release(root));
  return { w, install, tmp };
}

// Two ways a run ends with an update waiting: the Quit item, and SIGTERM as at logout or shutdown,
// which ends the run through the same exit event.
for (const [how, end] of [
  ['quitting', (app) => quitFromMenu(app)],
  ['SIGTERM', (app, pid) => process.kill(pid, 'SIGTERM')],
]) test(`"Later" then ${how} installs the signed release over the installation folder`, async (t) => {
  const marker = `release marker ${Date.now()}\n`;
  const program = RELEASE_APP && existsSync(RELEASE_APP) ? RELEASE_APP : APP;
  const { w, install, tmp } = await world(t, (root) => ({ archive: makeArchive(root, marker, program) }));
  await w.run(async () => {
    const before = snapshot(install.inst);
    const app = await w.start({ app: install.exe });

    const prompt = await waitWindow(app, PROMPT, 'the restart prompt');
    const pid = await windowPid(app, await waitWindow(app, MAIN, 'the main window'));
    assert.ok(pid > 0);
    assert.deepEqual(snapshot(install.inst), before, 'nothing is installed before the answer');

    await clickPromptButton(app, prompt, 'Later');
    await waitFor(async () => (await findWindow(app, PROMPT)).length === 0, { what: 'the prompt to close' });
    assert.ok(!ended(pid), 'Later keeps the app running');
    assert.deepEqual(snapshot(install.inst), before, 'Later installs nothing while the app runs');

    // The update still waits: "Check for Updates…" shows the prompt again without asking the service.
    const asked = (await w.service.log({ path: '/downloads/tolven/' })).length;
    await checkFromMenu(app);
    const again = await waitWindow(app, PROMPT, 'the prompt from the menu');
    assert.equal((await w.service.log({ path: '/downloads/tolven/' })).length, asked);
    await clickPromptButton(app, again, 'Later');
    await waitFor(async () => (await findWindow(app, PROMPT)).length === 0, { what: 'the prompt to close' });

    await end(app, pid);
    await waitFor(() => ended(pid), { what: 'the app to end' });

    assert.equal(readFileSync(join(install.inst, 'MARKER'), 'utf8'), marker);
    assert.equal(sha(install.exe), sha(program));
    assert.equal(statSync(install.exe).mode & 0o111, 0o111, 'the installed program stays executable');
    assert.ok(!existsSync(join(install.inst, 'OLD-ONLY')), 'the old installation was replaced, not merged');
    assert.equal(statSync(install.inst).mode & 0o777, 0o755);
    // A successful exchange drops the previous version with the working folders.
    assert.deepEqual(readdirSync(dirname(install.inst)).filter((n) => n.startsWith('inst')), ['inst']);
    assert.deepEqual(readdirSync(dirname(install.inst)).filter((n) => n.includes('tolven-update')), []);
    assert.deepEqual(readdirSync(tmp), []);
    const out = app.output();
    assert.doesNotMatch(out, /update (check|install|install on quit) failed/);

    if (program !== APP) {
      // The next start runs the new release.
      const next = await w.start({ app: install.exe });
      assert.equal((await next.driver.getCapabilities()).get('browserVersion'), '0.2.8');
    }
  });
});

// A FIFO where a journal belongs, in a working folder of this user's own in the temp folder:
// opening it to read would wait for a writer for ever.
function plantFifoJournal(tmp, name) {
  const dir = join(tmp, name);
  mkdirSync(dir, { mode: 0o700 });
  execFileSync('mkfifo', [join(dir, 'journal')]);
  return dir;
}

test('a FIFO journal in the temp folder neither stops the check nor holds up the end after SIGTERM', async (t) => {
  const marker = `fifo marker ${Date.now()}\n`;
  const { w, install, tmp } = await world(t, (root) => ({ archive: makeArchive(root, marker) }));
  await w.run(async () => {
    const atStart = plantFifoJournal(tmp, 'tolven-update-fifo1');
    const app = await w.start({ app: install.exe });
    // The start's settling passed the FIFO by: the check ran and found the release.
    const prompt = await waitWindow(app, PROMPT, 'the restart prompt');
    const pid = await windowPid(app, await waitWindow(app, MAIN, 'the main window'));
    await clickPromptButton(app, prompt, 'Later');
    await waitFor(async () => (await findWindow(app, PROMPT)).length === 0, { what: 'the prompt to close' });
    const atExit = plantFifoJournal(tmp, 'tolven-update-fifo2');

    process.kill(pid, 'SIGTERM');
    // Generous for a loaded machine; without the fix it never ends.
    await waitFor(() => ended(pid), { timeout: 60000, what: 'the app to end after SIGTERM' });

    assert.equal(readFileSync(join(install.inst, 'MARKER'), 'utf8'), marker);
    for (const dir of [atStart, atExit]) {
      assert.ok(lstatSync(join(dir, 'journal')).isFIFO(), 'the planted folder is left alone');
    }
    assert.doesNotMatch(app.output(), /update (check|install|install on quit) failed/);
  });
});

for (const [label, release] of [
  ['an altered archive', { tamper: 'archive' }],
  ['a signature by another key', { key: 'other' }],
]) {
  test(`${label} never gets past the download and leaves the installation intact`, async (t) => {
    const { w, install, tmp } = await world(t, (root) => ({ archive: makeArchive(root, 'tampered\n'), ...release }));
    await w.run(async () => {
      const before = snapshot(install.inst);
      const app = await w.start({ app: install.exe });
      const pid = await windowPid(app, await waitWindow(app, MAIN, 'the main window'));

      await waitFor(() => /^update check failed: .+$/m.test(app.output()), { timeout: 40000, what: 'the check failure' });
      // The release was fetched: the failure is the verification, not the connection.
      const got = await w.service.log({ path: '/downloads/tolven/tolven-studio-0.2.8' });
      assert.ok(got.length >= 1, 'the archive was downloaded');
      assert.deepEqual(await findWindow(app, PROMPT), [], 'no prompt for a refused release');
      assert.deepEqual(await findWindow(app, MAIN).then((ids) => ids.length), 1, 'a background check shows no notice');

      await quitFromMenu(app);
      await waitFor(() => ended(pid), { what: 'the app to end' });

      assert.deepEqual(snapshot(install.inst), before);
      assert.deepEqual(readdirSync(tmp), []);
      const out = app.output();
      assert.equal(out.match(/^update check failed: /gm).length, 1);
      assert.doesNotMatch(out, /update install/);
    });
  });
}

test('"Restart now" installs and re-executes the installed copy with the same arguments', async (t) => {
  const marker = `restart marker ${Date.now()}\n`;
  const { w, install } = await world(t, (root) => ({ archive: makeArchive(root, marker) }));
  await w.run(async () => {
    const app = await w.start({ app: install.exe });
    const prompt = await waitWindow(app, PROMPT, 'the restart prompt');
    const pid = await windowPid(app, await waitWindow(app, MAIN, 'the main window'));
    const cmdline = readFileSync(`/proc/${pid}/cmdline`);
    const oldIno = statSync(install.exe).ino;
    assert.equal(readlinkSync(`/proc/${pid}/exe`), install.exe);
    // The restarted copy would find the same release again.
    await w.service.release({ noUpdate: true });

    await clickPromptButton(app, prompt, 'Restart now');

    // The same process re-executes the program now at the installed path: the new file.
    await waitFor(() => existsSync(join(install.inst, 'MARKER')), { what: 'the installation' });
    await waitFor(() => {
      try {
        return statSync(`/proc/${pid}/exe`).ino === statSync(install.exe).ino;
      } catch {
        return false;
      }
    }, { what: 'the process to run the installed copy' });
    assert.notEqual(statSync(install.exe).ino, oldIno);
    assert.equal(readlinkSync(`/proc/${pid}/exe`), install.exe);
    assert.equal(readFileSync(join(install.inst, 'MARKER'), 'utf8'), marker);
    assert.ok(!existsSync(join(install.inst, 'OLD-ONLY')));
    // The kernel fills in the new image's arguments a moment after its executable.
    await waitFor(() => readFileSync(`/proc/${pid}/cmdline`).length > 0, { what: 'the new arguments' });
    assert.deepEqual(readFileSync(`/proc/${pid}/cmdline`), cmdline);

    // It is a working app again: the old image's windows went with it (X may reuse their ids),
    // so a main window of that process now is the new one's.
    const main = await waitWindow(app, MAIN, 'the main window after the restart');
    assert.equal(await windowPid(app, main), pid);
    assert.deepEqual(await findWindow(app, PROMPT), []);
    assert.doesNotMatch(app.output(), /update (check|install) failed|restart failed/);
  });
});

test('"Check for Updates…" tells the user when nothing is new and when the check failed', async (t) => {
  const { w, install } = await world(t, () => ({ noUpdate: true }));
  await w.run(async () => {
    const app = await w.start({ app: install.exe });
    const main = await waitWindow(app, MAIN, 'the main window');
    const manifest = () => w.service.log({ path: '/downloads/tolven/update.json' }).then((l) => l.length);
    // Let the background check pass first: it is silent when nothing is new.
    await waitFor(async () => (await manifest()) >= 1, { timeout: 40000, what: 'the background check' });
    const notices = async () => (await findWindow(app, MAIN)).filter((id) => id !== main);
    assert.deepEqual(await notices(), []);

    const before = await manifest();
    await checkFromMenu(app);
    const latest = await waitFor(async () => (await notices())[0], { what: 'the latest-version notice' });
    assert.equal(await manifest(), before + 1);
    assert.doesNotMatch(app.output(), /update check failed/);
    await clickPromptButton(app, latest, 'OK');
    await waitFor(async () => (await notices()).length === 0, { what: 'the notice to close' });

    await w.service.control({ route: 'GET /downloads/tolven/update.json', status: 503, body: 'down' });
    await checkFromMenu(app);
    await waitFor(async () => (await notices()).length === 1, { what: 'the could-not-check notice' });
    await waitFor(() => /^update check failed: .+$/m.test(app.output()), { what: 'the failure line' });
    assert.equal(app.output().match(/^update check failed: /gm).length, 1);
    assert.deepEqual(await findWindow(app, PROMPT), []);
  });
});
