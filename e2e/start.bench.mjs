// The app's start against a bare WebKitGTK window of the same size (build/bench/bare_webview,
// a small static page from a custom scheme), in rounds under one Xvfb:
//   - time from spawn to the page's first command reaching the UI process, the same event on both
//     sides, read from the process's own output (no polling while it starts): the bench build of
//     the app (build/bench/tolven-studio) prints "first-command" when its dispatcher gets the
//     first call; the bare window when its page's first script message arrives;
//   - memory 5 s after spawn: PSS summed over the UI process and every process under it (the
//     WebKit web and network processes).
// Both are warmed once first, and the order alternates from round to round.
//   node start.bench.mjs [rounds=5]      (after a build; inside `unshare -n`)
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { existsSync, readFileSync } from 'node:fs';
import https from 'node:https';
import { join } from 'node:path';
import { createHash, randomBytes } from 'node:crypto';
import { makeProfile, processTree, repo, startService, startXvfb } from './harness.mjs';

const rounds = Number(process.argv[2] ?? 5);
const BARE = join(repo, 'build/bench/bare_webview');
const APP = join(repo, 'build/bench/tolven-studio');
for (const exe of [BARE, APP]) if (!existsSync(exe)) throw new Error(`no ${exe}: bash scripts/build.sh`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function post(url, body, ca, type) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method: 'POST', ca, headers: { 'content-type': type } }, (r) => {
      const parts = [];
      r.on('data', (c) => parts.push(c));
      r.on('end', () => resolve({ status: r.statusCode, headers: r.headers, text: Buffer.concat(parts).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A session the stand-in knows, made the way the browser and the app make one.
async function demoSession(service) {
  const ca = readFileSync(service.caFile);
  const b64u = (b) => Buffer.from(b).toString('base64url');
  const verifier = b64u(randomBytes(48));
  const state = b64u(randomBytes(32));
  const challenge = b64u(createHash('sha256').update(verifier).digest());
  const form = new URLSearchParams({ desktop_state: state, desktop_challenge: challenge, desktop_app: 'tolven', email: 'demo@corvane.test', password: 'demo' });
  const login = await post(`${service.site}/login/`, form.toString(), ca, 'application/x-www-form-urlencoded');
  const code = new URL(login.headers.location).searchParams.get('code');
  const r = await post(`${service.site}/api/platform/auth/desktop/exchange`, JSON.stringify({ code, os: 'linux', state, verifier }), ca, 'application/json');
  return JSON.stringify({ token: JSON.parse(r.text).token, email: 'demo@corvane.test' });
}

// PSS, and the private part of it (what no other process shares, so it does not move with
// whatever else runs on the machine), summed over the tree, in KiB.
function memoryKiB(root) {
  let pss = 0;
  let own = 0;
  for (const pid of processTree(root)) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)[1]);
      pss += field('Pss');
      own += field('Private_Clean') + field('Private_Dirty');
    } catch {}
  }
  return { pss, own };
}

async function stop(child, exited) {
  for (const pid of processTree(child.pid).reverse()) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {}
  }
  await exited;
  await sleep(300);
}

// Spawns exe, times it to "first-command" on its stdout, measures memory at 5 s, ends it.
async function timeToFirstCommand(exe, env) {
  const t0 = performance.now();
  const child = spawn(exe, [], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = once(child, 'exit');
  let out = '';
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => (out += d).includes('first-command') && resolve());
    exited.then(() => reject(new Error(`${exe} ended before its first command`)));
  });
  const ms = performance.now() - t0;
  await sleep(Math.max(0, t0 + 5000 - performance.now()));
  const mem = memoryKiB(child.pid);
  await stop(child, exited);
  return { ms, ...mem };
}

// The app with a session the stand-in knows, as a signed-in user starts it; made before the clock.
async function runApp(env, service, profile) {
  await service.reset();
  profile.writeSession(await demoSession(service));
  return timeToFirstCommand(APP, env);
}

const runBare = (env) => timeToFirstCommand(BARE, env);

const x = await startXvfb();
const service = await startService();
const profile = makeProfile({ service });
const env = { ...profile.env, DISPLAY: x.display };
const median = (a) => [...a].sort((p, q) => p - q)[Math.floor(a.length / 2)];
try {
  const rows = { app: [], bare: [] };
  const sides = { app: () => runApp(env, service, profile), bare: () => runBare(env) };
  for (const run of Object.values(sides)) await run(); // warm caches; not counted
  for (let i = 0; i < rounds; i++) {
    const order = i % 2 === 0 ? ['app', 'bare'] : ['bare', 'app'];
    for (const side of order) rows[side].push(await sides[side]());
  }
  for (const [name, list] of Object.entries(rows)) {
    const mib = (k) => `median ${(median(list.map((r) => r[k])) / 1024).toFixed(1)} MiB (${list.map((r) => (r[k] / 1024).toFixed(1)).join(', ')})`;
    console.log(`${name.padEnd(5)} first command: median ${median(list.map((r) => r.ms)).toFixed(0)} ms (${list.map((r) => r.ms.toFixed(0)).join(', ')})`);
    console.log(`${''.padEnd(5)} PSS at 5 s: ${mib('pss')}; private: ${mib('own')}`);
  }
  const ratio = (k) => median(rows.app.map((r) => r[k])) / median(rows.bare.map((r) => r[k]));
  console.log(`app / bare: time ${ratio('ms').toFixed(2)}x, PSS ${ratio('pss').toFixed(2)}x, private ${ratio('own').toFixed(2)}x (goal: within 1.15x)`);
} finally {
  profile.remove();
  await service.stop();
  await x.stop();
}
