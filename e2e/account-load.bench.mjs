// Load run through the proxy (on demand, inside `unshare -n`: node --test account-load.bench.mjs):
// many calls in flight from the page, and one answer at the 400 MiB limit. Every answer is checked;
// times, the app's peak memory and the memory that stays 40 s after the burst are reported, never
// asserted. The baseline is the same requests made straight from this process.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import https from 'node:https';
import { launch, waitFor, APP } from './harness.mjs';

// The app process of this test's display (read-only look at /proc).
function appPid(display) {
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (cmd[0] !== APP) continue;
      const env = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
      if (env.includes(`DISPLAY=${display}`)) return pid;
    } catch {}
  }
  return null;
}

function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm').exec(status)?.[1] ?? 0);
  const threads = Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] ?? 0);
  return { rss: kb('VmRSS') * 1024, peak: kb('VmHWM') * 1024, threads };
}

const MiB = 1048576;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The baseline: the same GETs straight to the stand-in, all at once, each read to the end.
async function direct(service, urls) {
  const ca = readFileSync(service.caFile);
  const agent = new https.Agent({ ca, keepAlive: false, maxSockets: Infinity });
  const t0 = performance.now();
  await Promise.all(urls.map((u) => new Promise((resolve, reject) => {
    https.get(u, { agent }, (r) => {
      let n = 0;
      r.on('data', (c) => (n += c.length));
      r.on('end', () => resolve(n));
    }).on('error', reject);
  })));
  agent.destroy();
  return performance.now() - t0;
}

async function signIn(driver, profile) {
  await driver.executeScript(`window.__n = 0; window.addEventListener('tolven-account', () => window.__n++);`);
  await driver.executeAsyncScript('arguments[0](window.tolvenNative.account.signIn())');
  await waitFor(() => driver.executeScript('return window.__n > 0'), { timeout: 60000, what: 'sign-in' });
  assert.ok(profile.readSession());
}

// In the page: fetch through corvane and check every byte against the stand-in's pattern.
const CHECK = `
  const checkPattern = (buf, n) => {
    if (buf.byteLength !== n) return 'length ' + buf.byteLength + ' for ' + n;
    const a = new Uint8Array(buf);
    for (let i = 0; i < n; i++) if (a[i] !== i % 251) return 'byte ' + i + ' of ' + n;
    return null;
  };`;

test('1,000 proxy calls in flight, each answered once with its bytes', async (t) => {
  const w = await launch(t);
  await w.run(async ({ service, profile, display }) => {
    const { driver } = w.app;
    await signIn(driver, profile);
    await driver.manage().setTimeouts({ script: 600000 });
    const pid = appPid(display);
    await sleep(5000); // the start settles
    const before = memory(pid);
    let threads = before.threads;
    const watch = setInterval(() => (threads = Math.max(threads, memory(pid).threads)), 100);
    const result = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      ${CHECK}
      const site = arguments[0];
      const started = performance.now();
      const calls = [];
      for (let i = 0; i < 1000; i++) {
        const n = 1000 + i * 37;
        calls.push(window.tolvenNative.corvane(site + '/api/platform/bytes?n=' + n).then(
          (buf) => checkPattern(buf, n), (e) => 'error ' + e.message));
      }
      Promise.all(calls).then((r) => done({ ms: performance.now() - started, problems: r.filter(Boolean) }));
    `, service.site);
    clearInterval(watch);
    assert.deepEqual(result.problems, []);
    const served = await service.log({ path: '/api/platform/bytes' });
    // no call went out twice (the service's log keeps only its last 1,000 entries)
    assert.equal(new Set(served.map((e) => e.path)).size, served.length);
    const peak = memory(pid);
    await sleep(40000);
    const after = memory(pid);
    const base = await direct(service, Array.from({ length: 1000 }, (_, i) => `${service.site}/api/platform/bytes?n=${1000 + i * 37}`));
    const mib = (v) => `${Math.round(v / MiB)} MiB`;
    t.diagnostic(`1000 calls: ${Math.round(result.ms)} ms (straight from the test: ${Math.round(base)} ms, ` +
      `${(result.ms / base).toFixed(1)}x); app RSS ${mib(before.rss)} before, peak ${mib(peak.peak)}, ` +
      `${mib(after.rss)} 40 s after: ${mib(after.rss - before.rss)} stays (goal <= 50 MiB); ` +
      `threads ${before.threads} before, ${threads} at most, ${after.threads} after`);
  });
});

test('one answer at the 400 MiB limit', async (t) => {
  const w = await launch(t);
  await w.run(async ({ service, profile, display }) => {
    const { driver } = w.app;
    await signIn(driver, profile);
    const pid = appPid(display);
    const before = pid ? memory(pid) : null;
    const n = 419430400;
    await driver.manage().setTimeouts({ script: 900000 });
    const result = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      ${CHECK}
      const started = performance.now();
      window.tolvenNative.corvane(arguments[0] + '/api/platform/bytes?n=' + arguments[1]).then(
        (buf) => { const ms = performance.now() - started; done({ ms, problem: checkPattern(buf, arguments[1]) }); },
        (e) => done({ problem: 'error ' + e.message }));
    `, service.site, n);
    assert.equal(result.problem, null);
    const after = pid ? memory(pid) : null;
    if (before && after) {
      const grown = after.peak - before.rss;
      t.diagnostic(`400 MiB answer: ${Math.round(result.ms)} ms; app peak ${Math.round(after.peak / 1048576)} MiB, ` +
        `${Math.round(before.rss / 1048576)} MiB before; growth ${(grown / n).toFixed(2)}x the body`);
    }
  });
});
