// Throughput of page-to-native commands in the real app (a benchmark: it prints, asserts nothing).
// The extension carriage side by side with the plain command scheme, which only a bench build
// still carries:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEN_BENCH_SCHEME=ON
//   cmake --build build-bench --target tolven-studio
//   TOLVEN_APP=$PWD/build-bench/src/tolven-studio node --test e2e/commands.bench.mjs
// Peak memory is the largest resident size of the UI and web processes over each step, less the
// size before it. REPS (default 3) runs per step; the median is shown.
import test from 'node:test';
import { readFileSync, readdirSync } from 'node:fs';
import { launch, waitFor } from './harness.mjs';

const MB = 1e6;
const MiB = 1024 * 1024;
const SIZES = [16 * MB, 100 * MB, 400 * MiB];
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
const shmem = () => Number(/Shmem:\s+(\d+)/.exec(readFileSync('/proc/meminfo', 'utf8'))[1]) * 1024;

// Runs body while sampling memory; the growth of each kind of process at its peak.
async function sampled(mark, body) {
  const procs = processes(mark);
  const sum = (pids) => pids.reduce((a, p) => a + rss(p), 0);
  const base = { ui: sum(procs.ui), web: sum(procs.web), shm: shmem() };
  const peak = { ...base };
  const tick = () => {
    peak.ui = Math.max(peak.ui, sum(procs.ui));
    peak.web = Math.max(peak.web, sum(procs.web));
    peak.shm = Math.max(peak.shm, shmem());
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
const blob = (n) => `
  const blob = new Blob([new Uint8Array(${n})]);
  const t0 = performance.now();
  const r = await blob.arrayBuffer();
  const ms = performance.now() - t0;
  if (r.byteLength !== ${n}) throw new Error('short');
  return ms;`;

test('command throughput', async (t) => {
  const w = await launch(t, { browserMode: 'record' });
  await w.run(async ({ app, profile }) => {
    await app.driver.manage().setTimeouts({ script: 600000 });
    await waitFor(() => processes(profile.dirs.runtime).web.length > 0, { what: 'the web process' });
    const hasScheme = (await app.page(`${PAGE} return await scheme('bench_report', undefined, { 'x-bench': 'size' });`)).ok;
    const rows = [];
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

    for (const n of SIZES) {
      await step(`native to page, extension`, n, down('ext', n));
      if (hasScheme) await step(`native to page, scheme`, n, down('scheme', n));
      await step(`page to native, extension`, n, up('ext', n));
      if (hasScheme) await step(`page to native, scheme`, n, up('scheme', n));
      await step(`Blob to ArrayBuffer (page alone)`, n, blob(n));
    }
    if (!hasScheme) console.log('(no scheme baseline: this is not a bench build)');
  });
});

function fmt(r) {
  const size = r.n ? (r.n % MiB === 0 ? `${r.n / MiB} MiB` : `${r.n / MB} MB`) : '';
  const mem = (v) => `${(v / MB).toFixed(0).padStart(5)} MB${r.n ? ` (${(v / r.n).toFixed(2)}x)` : ''}`;
  return `${r.what.padEnd(34)} ${size.padStart(8)} ${r.ms.toFixed(2).padStart(9)} ms` +
    `${r.mbps ? `${r.mbps.toFixed(0).padStart(6)} MB/s` : ''.padStart(11)}` +
    (r.made ? `  (answer made in ${r.made.toFixed(0)} ms; carriage ${(r.n / 1e3 / (r.ms - r.made)).toFixed(0)} MB/s)` : '') +
    `   peak +UI ${mem(r.ui)}  +web ${mem(r.web)}  +shmem ${mem(r.shm)}`;
}
