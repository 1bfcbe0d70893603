import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';
import { challengeOf } from '../service.mjs';
import { jsonBody, request } from './helpers.mjs';

const server = resolve(dirname(fileURLToPath(import.meta.url)), '../server.mjs');
const repo = resolve(dirname(server), '..');
let dir;
let pki;
let ca;
before(() => {
  dir = mkdtempSync(join(tmpdir(), 'stand-in-server-'));
  pki = join(dir, 'pki');
  execFileSync('bash', [join(repo, 'scripts/gen-pki.sh'), pki]);
  ca = readFileSync(join(pki, 'ca.pem'));
});
after(() => rmSync(dir, { recursive: true, force: true }));

// Starts server.mjs; resolves {ready, stop} once it printed its line, or {code, stderr} when it ended first.
async function start(...args) {
  const child = spawn(process.execPath, [server, '--pki', pki, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const ended = once(child, 'exit');
  const line = new Promise((res) => child.stdout.on('data', (d) => (out += d).includes('\n') && res(out)));
  const first = await Promise.race([line, ended.then(([code]) => ({ code }))]);
  if (typeof first !== 'string') return { code: first.code, stderr: err };
  return {
    ready: JSON.parse(first),
    async stop() {
      child.kill('SIGTERM');
      await ended;
    },
  };
}

const free = ['--site-port', '0', '--preview-port', '0'];

async function signIn(site) {
  const verifier = 'v'.repeat(43);
  const st = 's'.repeat(22);
  const form = new URLSearchParams({
    desktop_state: st, desktop_challenge: challengeOf(verifier), desktop_app: 'tolven', email: 'demo@corvane.test', password: 'demo',
  });
  const login = await request(`${site}/login/`, {
    method: 'POST', ca, headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: form.toString(),
  });
  const code = new URL(login.headers.location).searchParams.get('code');
  const r = await request(`${site}/api/platform/auth/desktop/exchange`, {
    method: 'POST', ca, body: JSON.stringify({ code, os: 'linux', state: st, verifier }),
  });
  return jsonBody(r).token;
}

const me = (site, token) => request(`${site}/api/platform/auth/me`, { ca, headers: { authorization: `Bearer ${token}` } });

test('the control secret goes to the starter alone: the ready line and a file only its user reads', async () => {
  const file = join(dir, 'control-secret');
  writeFileSync(file, 'old\n', { mode: 0o644 });
  const s = await start(...free, '--control-secret-file', file);
  try {
    assert.match(s.ready.controlSecret, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(readFileSync(file, 'utf8'), `${s.ready.controlSecret}\n`);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    const log = (headers) => request(`${s.ready.site}/__control/log`, { ca, headers });
    assert.equal((await log({})).status, 403);
    assert.equal((await log({ 'x-control-secret': s.ready.controlSecret })).status, 200);
  } finally {
    await s.stop();
  }
  const again = await start(...free);
  await again.stop();
  assert.notEqual(again.ready.controlSecret, readFileSync(file, 'utf8').trim(), 'each start makes a new secret');
});

test('with a state file a restart keeps accounts, tokens and designs; without one it starts clean', async () => {
  const stateFile = join(dir, 'state', 'stand-in.json');
  let s = await start(...free, '--state', stateFile);
  const token = await signIn(s.ready.site);
  const design = await request(`${s.ready.site}/api/platform/portal/products`, {
    method: 'POST', ca, headers: { authorization: `Bearer ${token}` }, body: JSON.stringify({ name: 'Kept shelf' }),
  });
  assert.equal(design.status, 201);
  await s.stop();
  assert.equal(statSync(stateFile).mode & 0o777, 0o600);

  s = await start(...free, '--state', stateFile);
  try {
    assert.deepEqual(jsonBody(await me(s.ready.site, token)), { email: 'demo@corvane.test', name: 'Demo Maker' });
    const items = jsonBody(await request(`${s.ready.site}/api/platform/portal/products`, { ca, headers: { authorization: `Bearer ${token}` } })).items;
    assert.ok(items.some((d) => d.name === 'Kept shelf'));
    // A reset empties the kept state too.
    await request(`${s.ready.site}/__control/reset`, { method: 'POST', ca, headers: { 'x-control-secret': s.ready.controlSecret } });
  } finally {
    await s.stop();
  }
  s = await start(...free, '--state', stateFile);
  try {
    assert.equal((await me(s.ready.site, token)).status, 401, 'reset forgot the token');
  } finally {
    await s.stop();
  }

  const clean = await start(...free);
  try {
    assert.equal((await me(clean.ready.site, token)).status, 401);
  } finally {
    await clean.stop();
  }
});

test('a taken port ends the start with its number named', async () => {
  const holder = net.createServer();
  await new Promise((r) => holder.listen(0, '127.0.0.1', r));
  const { port } = holder.address();
  try {
    for (const args of [['--site-port', String(port), '--preview-port', '0'], ['--site-port', '0', '--preview-port', String(port)]]) {
      const r = await start(...args);
      assert.equal(r.code, 3, args.join(' '));
      assert.match(r.stderr, new RegExp(`port ${port} is already in use`));
    }
  } finally {
    holder.close();
  }
});
