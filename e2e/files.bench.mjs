// Saving through `tolvenNative.saveFile` (100 MB and 1 GB): the page's call, the save dialog,
// the file on disk (a benchmark: it prints, asserts only that the bytes arrived), against
// `cp` + `fsync` of the same bytes into the same folder, run alongside. Each run is a fresh app,
// so the peak memory figures belong to that run.
// Run: node --test e2e/files.bench.mjs  (TOLVEN_APP picks the build; inside `unshare -n`).
import test from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { basename, join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { launch, waitFor, APP } from './harness.mjs';

// SIZES=bytes,bytes picks the sizes.
const SIZES = process.env.SIZES ? process.env.SIZES.split(',').map(Number) : [100e6, 1e9];
const MiB = 1048576;

// Varied bytes: xorshift32 words, the same in the page and here, so the file is checked
// against bytes generated again rather than held twice during the run.
const FILL = `(seed, n) => {
  const words = new Uint32Array(n / 4);
  let x = seed >>> 0;
  for (let i = 0; i < words.length; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    words[i] = x;
  }
  return new Uint8Array(words.buffer);
}`;
const fill = eval(FILL);

// The app process of this display, and the processes below it (the web and network processes).
function processes(display) {
  const all = [];
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      all.push({ pid, ppid: /^PPid:\s+(\d+)/m.exec(status)[1], cmd, status });
    } catch {}
  }
  const app = all.find((p) => {
    if (p.cmd[0] !== APP) return false;
    try {
      return readFileSync(`/proc/${p.pid}/environ`, 'utf8').split('\0').includes(`DISPLAY=${display}`);
    } catch {
      return false;
    }
  });
  if (!app) throw new Error(`no ${APP} on ${display}`);
  const below = new Set([app.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) if (below.has(p.ppid) && !below.has(p.pid)) below.add(p.pid), (grew = true);
  }
  const named = (n) => all.filter((p) => below.has(p.pid) && p.cmd.some((a) => basename(a) === n)).map((p) => p.pid);
  return { app: app.pid, web: named('WebKitWebProcess'), network: named('WebKitNetworkProcess') };
}

// Peak and current resident size in bytes; the largest of several processes of a kind.
function memory(pids) {
  let peak = 0;
  let rss = 0;
  for (const pid of [pids].flat()) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      const kb = (k) => Number(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? 0) * 1024;
      peak = Math.max(peak, kb('VmHWM'));
      rss = Math.max(rss, kb('VmRSS'));
    } catch {}
  }
  return { peak, rss };
}

// The visible top-level windows other than the main one: the save dialog, when it is open.
async function dialogs(app) {
  return (await app.windows()).filter((w) => w.name !== 'TOLVEN Studio').map((w) => w.id);
}

const now = () => performance.now();

// `cp` of the saved file to a new one beside it, then `fsync` of the copy (coreutils' `sync FILE`).
function copyAndSync(from) {
  const to = `${from}.copy`;
  const t0 = now();
  execFileSync('cp', [from, to]);
  execFileSync('sync', [to]);
  const ms = now() - t0;
  execFileSync('rm', [to]);
  return ms;
}

async function once(t, run, SIZE) {
  const w = await launch(t, { browserMode: 'record' });
  return w.run(async ({ app, profile, display }) => {
    const folder = join(profile.dirs.home, 'Saves');
    mkdirSync(folder);
    const target = join(folder, 'big.zip');
    const seed = 0x9e3779b9 ^ run;
    const pids = processes(display);
    await app.driver.manage().setTimeouts({ script: 900000 });

    // Made before the clock starts: the Blob.
    await app.driver.executeScript(`
      window.__blob = new Blob([(${FILL})(${seed}, ${SIZE})], { type: 'application/zip' });`);
    const before = { app: memory(pids.app), web: memory(pids.web), network: memory(pids.network) };

    const t0 = now();
    await app.driver.executeScript(`
      window.__saving = tolvenNative.saveFile(window.__blob, 'big.zip');`);
    // Polled gently: each look starts xdotool, which competes with the save for the CPU.
    const [dialog] = await waitFor(() => dialogs(app).then((d) => d.length === 1 && d), {
      what: 'the save dialog', interval: 50, timeout: 900000,
    });
    const tDialog = now();

    // The user's part, kept out of the machine's time.
    await app.xdotool('windowfocus', '--sync', dialog);
    await app.xdotool('key', '--window', dialog, 'ctrl+a');
    await app.xdotool('type', '--delay', '20', target);
    const tTyped = now();
    await app.xdotool('key', 'Return');
    const tAnswered = now();

    // Done is when saveFile's promise settles: the file is written and synced by then.
    const saved = await app.driver.executeAsyncScript('window.__saving.then((v) => arguments[0](v), (e) => arguments[0](String(e)))');
    const tDone = now();
    assert.equal(saved, true, 'saveFile answered');
    const after = { app: memory(pids.app), web: memory(pids.web), network: memory(pids.network) };

    const digest = (b) => createHash('sha256').update(b).digest('hex');
    assert.equal(digest(readFileSync(target)), digest(fill(seed, SIZE)), 'the bytes on disk');
    return {
      size: SIZE,
      copy: copyAndSync(target),
      toDialog: tDialog - t0,
      typing: tTyped - tDialog,
      answeredToDisk: tDone - tTyped,
      keyToDisk: tDone - tAnswered,
      machine: tDone - t0 - (tTyped - tDialog),
      appPeak: after.app.peak,
      appBefore: before.app.rss,
      webPeak: after.web.peak,
      webBefore: before.web.peak,
      netPeak: after.network.peak,
      webCount: pids.web.length,
    };
  });
}

test('saveFile of 100 MB and 1 GB, against cp + fsync', async (t) => {
  const rows = [];
  for (const [i, size] of SIZES.entries()) {
    await t.test(`${size / 1e6} MB`, async (st) => {
      rows.push(await once(st, i + 1, size));
    });
  }
  const ms = (v) => `${Math.round(v)}`.padStart(8);
  const mib = (v) => `${Math.round(v / MiB)}`.padStart(8);
  console.log(
    `\nBlob -> saveFile -> save dialog -> disk (ms; MiB; typing the path excluded from "total")\n` +
      'size      to dialog  typed->disk  Return->disk  cp+fsync  ratio     total   typing  app peak  app rss0  web peak  web pk0  net peak',
  );
  for (const r of rows) {
    console.log(
      `${`${r.size / 1e6} MB`.padEnd(8)} ${ms(r.toDialog)}   ${ms(r.answeredToDisk)}     ${ms(r.keyToDisk)}  ${ms(r.copy)}  ${(r.keyToDisk / r.copy).toFixed(2).padStart(5)}x ${ms(r.machine)} ${ms(r.typing)}` +
        `  ${mib(r.appPeak)}  ${mib(r.appBefore)}  ${mib(r.webPeak)} ${mib(r.webBefore)}  ${mib(r.netPeak)}` +
        (r.webCount === 1 ? '' : `  (${r.webCount} web processes, largest shown)`),
    );
  }
  console.log(
    'to dialog: the call until the dialog is visible (the page reads the Blob and hands its bytes over first)\n' +
      'typed->disk / Return->disk: from the end of typing / from the Return key until saveFile answers\n' +
      'cp+fsync: the saved file copied beside itself and synced; ratio = Return->disk / cp+fsync (goal <= 1.5x)\n' +
      'peak = VmHWM after the save; rss0 / pk0 = VmRSS / VmHWM just before the call (the Blob already made)',
  );
});
