// How long scripts/run.sh takes to show the window when nothing changed, against starting the
// built program directly, under one Xvfb, in a plain X session (no bus). Both sides are warmed
// once and the order alternates from round to round; both are watched for their window alike.
//   node run.bench.mjs [rounds=5]        (after a build; run it inside `unshare -n` on a shared machine)
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { APP, builtServiceFile, makeProfile, processTree, repo, startXvfb, waitFor } from './harness.mjs';
import { readServiceOrigins } from '../page/tools/service-origins.js';

const rounds = Number(process.argv[2] ?? 5);
const x = await startXvfb();
const profile = makeProfile({ service: { caFile: join(repo, 'build/pki/ca.pem'), site: readServiceOrigins(builtServiceFile(APP)).apiOrigin } });
const env = { ...profile.env, DISPLAY: x.display };

const hasWindow = () => {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', 'TOLVEN Studio'], { env, encoding: 'utf8' }).trim() !== '';
  } catch {
    return false;
  }
};

const commOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};
const appUnder = (pid) => processTree(pid).slice(1).find((p) => commOf(p) === 'tolven-studio') ?? null;

// Milliseconds from the start of `argv` until the window shows; then ends the app.
async function timeToWindow(argv) {
  const t0 = performance.now();
  const child = spawn(argv[0], argv.slice(1), { cwd: repo, env, stdio: 'ignore', detached: true });
  const exited = once(child, 'exit');
  await waitFor(hasWindow, { interval: 5, timeout: 120000, what: 'the window' });
  const ms = performance.now() - t0;
  const app = argv[0] === APP ? child.pid : appUnder(child.pid);
  process.kill(app, 'SIGTERM');
  await exited;
  await waitFor(() => !hasWindow(), { interval: 20, what: 'the window to close' });
  return ms;
}

const median = (a) => [...a].sort((p, q) => p - q)[Math.floor(a.length / 2)];
try {
  const sides = { run: ['bash', 'scripts/run.sh'], direct: [APP] };
  for (const argv of Object.values(sides)) await timeToWindow(argv); // builds what is missing, warms; not counted
  const times = { run: [], direct: [] };
  for (let i = 0; i < rounds; i++) {
    const order = i % 2 === 0 ? ['run', 'direct'] : ['direct', 'run'];
    for (const side of order) times[side].push(await timeToWindow(sides[side]));
  }
  const { run, direct } = times;
  const r = median(run);
  const d = median(direct);
  console.log(`scripts/run.sh to window: median ${r.toFixed(0)} ms (${run.map((v) => v.toFixed(0)).join(', ')})`);
  console.log(`program alone to window:  median ${d.toFixed(0)} ms (${direct.map((v) => v.toFixed(0)).join(', ')})`);
  console.log(`ratio ${(r / d).toFixed(2)}x (goal: within 1.5x)`);
} finally {
  profile.remove();
  await x.stop();
}
