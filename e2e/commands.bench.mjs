// Throughput of page-to-native commands in the real app (a benchmark: it prints, asserts nothing).
// The extension carriage side by side with the plain command scheme, which only the bench build
// of the app still carries (every build makes it: build/bench/tolven-studio), and with one write
// of the same bytes into memory never touched before, the floor on these machines:
//   TOLVEN_APP=$PWD/build/bench/tolven-studio node --test e2e/commands.bench.mjs   (inside `unshare -n`)
// Peak memory is the largest resident size of the UI and web processes over each step, less the
// size before it, and the largest total of the carriage's memory files alive at once (they are
// shared memory, counted in no resident size while nobody maps them). REPS (default 3) runs per
// step; the median is shown.
import test from 'node:test';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, statSync } from 'node:fs';
import { launch, waitFor } from './harness.mjs';

const MB = 1e6;
const MiB = 1024 * 1024;
// SIZES=bytes,bytes picks the sizes (the proxy steps need 100 MB among them).
const SIZES = process.env.SIZES ? process.env.SIZES.split(',').map(Number) : [16 * MB, 100 * MB, 400 * MiB];
const REPS = Number(process.env.REPS ?? 3);

// The app's own processes: those whose environment names this profile's runtime folder.
function processes(mark) {
  const found = { ui: [], web: [] };
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!readFileSync(`/proc/${pid}/environ`).includes(mark)) continue;
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (cmd.includes('WebKitWebProcess')) found.web.push(pid);
      else if (cmd.split('\0')[0].endsWith('tolven-studio')) found.ui.push(pid);
    } catch {}
  }
  return found;
}
const rss = (pid) => {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
  } catch {
    return 0;
  }
};
// The carriage's memory files open in these processes, by the memory they hold, each counted once.
function memoryFiles(pids) {
  const seen = new Map();
  for (const pid of pids) {
    let fds = [];
    try {
      fds = readdirSync(`/proc/${pid}/fd`);
    } catch {}
    for (const fd of fds) {
      try {
        if (!readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('/memfd:tolven-')) continue;
        const st = statSync(`/proc/${pid}/fd/${fd}`);
        seen.set(st.ino, st.blocks * 512);
      } catch {}
    }
  }
  return [...seen.values()].reduce((a, b) => a + b, 0);
}

// Runs body while sampling memory; the growth of each kind of process at its peak.
async function sampled(mark, body) {
  const procs = processes(mark);
  const sum = (pids) => pids.reduce((a, p) => a + rss(p), 0);
  const all = [...procs.ui, ...procs.web];
  const base = { ui: sum(procs.ui), web: sum(procs.web), shm: 0 };
  const peak = { ...base };
  const tick = () => {
    peak.ui = Math.max(peak.ui, sum(procs.ui));
    peak.web = Math.max(peak.web, sum(procs.web));
    peak.shm = Math.max(peak.shm, memoryFiles(all));
  };
  const timer = setInterval(tick, 10);
  try {
    const value = await body();
    tick();
    return { value, ui: peak.ui - base.ui, web: peak.web - base.web, shm: peak.shm - base.shm };
  } finally {
    clearInterval(timer);
  }
}

// Page-side helpers: the extension carriage, the scheme baseline, and fresh bytes to send.
const PAGE = `
  const ext = window.__TOLVEN_INTERNALS__.invoke;
  const scheme = async (cmd, body, headers) => {
    const r = await fetch('tolvenipc://localhost/' + encodeURIComponent(cmd), { method: 'POST', body,
      headers: { 'x-tolven-baseline': '1', ...(body ? { 'content-type': 'application/octet-stream' } : {}), ...headers } });
    if (!r.ok) throw await r.text();
    return (r.headers.get('content-type') || '').startsWith('application/json') ? r.json() : r.arrayBuffer();
  };
  const fresh = (n) => { const b = new Uint8Array(n); for (let i = 0; i < n; i += 4096) b[i] = i & 255; return b; };`;

const down = (via, n) => `${PAGE}
  const t0 = performance.now();
  const r = await ${via}('bench_report', undefined, { ${via === 'ext' ? 'headers: { ' : ''}'x-bench': 'bytes', 'x-bench-size': '${n}'${via === 'ext' ? ' }' : ''} });
  const ms = performance.now() - t0;
  if (r.byteLength !== ${n}) throw new Error('short answer: ' + r.byteLength);
  return ms;`;
const up = (via, n) => `${PAGE}
  const b = fresh(${n});
  const t0 = performance.now();
  const r = await ${via}('bench_report', b, { ${via === 'ext' ? 'headers: { ' : ''}'x-bench': 'size'${via === 'ext' ? ' }' : ''} });
  const ms = performance.now() - t0;
  if (r.size !== ${n}) throw new Error('short body: ' + JSON.stringify(r));
  return ms;`;
// One write of n bytes into fresh memory, in the page: the floor for carrying n bytes.
const freshWrite = (n) => `
  const t0 = performance.now();
  const b = new Uint8Array(${n});
  b.fill(7);
  const ms = performance.now() - t0;
  if (b[${n} - 1] !== 7) throw new Error('short');
  return ms;`;
const blob = (n) => `
  const blob = new Blob([new Uint8Array(${n})]);
  const t0 = performance.now();
  const r = await blob.arrayBuffer();
  const ms = performance.now() - t0;
  if (r.byteLength !== ${n}) throw new Error('short');
  return ms;`;

test('command throughput', async (t) => {
  const w = await launch(t);
  await w.run(async ({ app, profile, service }) => {
    await app.driver.manage().setTimeouts({ script: 600000 });
    await waitFor(() => processes(profile.dirs.runtime).web.length > 0, { what: 'the web process' });
    const hasScheme = (await app.page(`${PAGE} return await scheme('bench_report', undefined, { 'x-bench': 'size' });`)).ok;
    const rows = [];
    // A step's time less the bench command's own answer-making: the carriage's time.
    const ms = (what, n) => {
      const r = rows.find((row) => row.what === what && row.n === n);
      return r && r.ms - r.made;
    };
    const step = async (what, n, body) => {
      const runs = [];
      for (let i = 0; i < REPS; i++) {
        const seen = app.output().length;
        const s = await sampled(profile.dirs.runtime, () => app.page(body));
        if (!s.value.ok) throw new Error(`${what}: ${s.value.error}`);
        // The bench command reports how long making its answer took: the command's cost.
        const made = [...app.output().slice(seen).matchAll(/bench: made \d+ bytes in ([\d.]+) ms/g)];
        runs.push({ ms: s.value.value, made: made.reduce((a, m) => a + Number(m[1]), 0), ui: s.ui, web: s.web, shm: s.shm });
      }
      const mid = [...runs].sort((a, b) => a.ms - b.ms)[Math.floor(runs.length / 2)];
      const ms = mid.ms;
      const row = { what, n, ms, made: mid.made, mbps: n ? n / 1e3 / ms : null };
      for (const k of ['ui', 'web', 'shm']) row[k] = Math.max(...runs.map((r) => r[k]));
      rows.push(row);
      console.log(fmt(row));
    };

    // Small round trips: 16 bytes up, an error back, against a small asset of the page's own origin.
    const small = (via) => `${PAGE}
      const b = new Uint8Array(16);
      for (let i = 0; i < 20; i++) await ${via}('save_file', b).catch(() => 0);
      const t0 = performance.now();
      for (let i = 0; i < 200; i++) await ${via}('save_file', b).catch(() => 0);
      return (performance.now() - t0) / 200;`;
    await step('16-byte round trip, extension', 0, small('ext'));
    if (hasScheme) await step('16-byte round trip, scheme', 0, small('scheme'));
    await step('favicon.svg fetch', 0, `
      for (let i = 0; i < 20; i++) await (await fetch('./favicon.svg')).arrayBuffer();
      const t0 = performance.now();
      for (let i = 0; i < 200; i++) await (await fetch('./favicon.svg')).arrayBuffer();
      return (performance.now() - t0) / 200;`);

    // The machine's first-touch write speed: n bytes into memory never touched before, in a new
    // process whose allocations all come straight from the kernel (the page's own allocations
    // may reuse memory its heap touched before).
    const firstTouch = (n) => {
      const script = `const t0 = performance.now(); const b = Buffer.alloc(${n}); b.fill(7); console.log(performance.now() - t0);`;
      const env = { ...process.env, MALLOC_MMAP_THRESHOLD_: '131072' };
      const runs = Array.from({ length: REPS }, () => Number(execFileSync(process.execPath, ['-e', script], { env, encoding: 'utf8' })));
      const row = { what: 'first-touch write (new process)', n, ms: runs.sort((a, b) => a - b)[Math.floor(runs.length / 2)], made: 0 };
      row.mbps = n / 1e3 / row.ms;
      row.ui = row.web = row.shm = 0;
      rows.push(row);
      console.log(fmt(row));
    };
    for (const n of SIZES) {
      await step(`native to page, extension`, n, down('ext', n));
      if (hasScheme) await step(`native to page, scheme`, n, down('scheme', n));
      await step(`page to native, extension`, n, up('ext', n));
      if (hasScheme) await step(`page to native, scheme`, n, up('scheme', n));
      await step(`Blob to ArrayBuffer (page alone)`, n, blob(n));
      await step(`one fresh-memory write (page alone)`, n, freshWrite(n));
      firstTouch(n);
    }
    // The page's view of the proxy at 100 MB, against the page reading the same bytes from a Blob.
    const n = 100 * MB;
    if (!(await app.page('return await tolvenNative.account.signIn();')).ok) throw new Error('no sign-in');
    await waitFor(() => profile.readSession(), { what: 'the sign-in' });
    await step('corvane preview (maker answer)', n, `
      const t0 = performance.now();
      const r = await tolvenNative.corvane(${JSON.stringify(`${service.site}/api/platform/bytes?n=${n}`)});
      const ms = performance.now() - t0;
      if (r.byteLength !== ${n}) throw new Error('short answer: ' + r.byteLength);
      return ms;`);
    await step('corvaneSend to a refused address', n, `${PAGE}
      const b = fresh(${n});
      const t0 = performance.now();
      const e = await tolvenNative.corvaneSend('https://refused.invalid/x', { body: b }).catch((e) => e);
      const ms = performance.now() - t0;
      if (e.message !== 'Not a Corvane address') throw new Error('unexpected: ' + e);
      return ms;`);
    const blobMs = ms('Blob to ArrayBuffer (page alone)', n);
    console.log(`100 MB corvaneSend (refused) / Blob read ${(ms('corvaneSend to a refused address', n) / blobMs).toFixed(2)} (goal <= 0.10); ` +
      `preview / Blob read ${(ms('corvane preview (maker answer)', n) / blobMs).toFixed(2)} (goal <= 0.25)`);

    if (!hasScheme) console.log('(no scheme baseline: this is not a bench build)');
    // Against the goals: the carriage at least 20x the scheme, at most 1.5x one fresh write.
    for (const n of SIZES) {
      for (const dir of ['native to page', 'page to native']) {
        const ext = ms(`${dir}, extension`, n);
        const scheme = ms(`${dir}, scheme`, n);
        const fresh = ms('first-touch write (new process)', n);
        const whole = rows.find((row) => row.what === `${dir}, extension` && row.n === n).ms;
        console.log(`${dir} ${sizeText(n)}: ` +
          (scheme ? `scheme / carriage ${(scheme / ext).toFixed(1)}x (goal >= 20x); ` : '') +
          `carriage / first-touch write ${(ext / fresh).toFixed(2)}x (goal <= 1.5x)` +
          (whole !== ext ? `; with the answer's own writing ${(whole / fresh).toFixed(2)}x` : ''));
      }
    }
  });
});

const sizeText = (n) => (n ? (n % MiB === 0 ? `${n / MiB} MiB` : `${n / MB} MB`) : '');

function fmt(r) {
  const size = sizeText(r.n);
  const mem = (v) => `${(v / MB).toFixed(0).padStart(5)} MB${r.n ? ` (${(v / r.n).toFixed(2)}x)` : ''}`;
  return `${r.what.padEnd(34)} ${size.padStart(8)} ${r.ms.toFixed(2).padStart(9)} ms` +
    `${r.mbps ? `${r.mbps.toFixed(0).padStart(6)} MB/s` : ''.padStart(11)}` +
    (r.made ? `  (answer made in ${r.made.toFixed(0)} ms; carriage ${(r.n / 1e3 / (r.ms - r.made)).toFixed(0)} MB/s)` : '') +
    `   peak +UI ${mem(r.ui)}  +web ${mem(r.web)}  +memory files ${mem(r.shm)}`;
}
