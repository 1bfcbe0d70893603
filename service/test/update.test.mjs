import test, { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, createPublicKey, verify } from 'node:crypto';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sign } from '../minisign.mjs';
import { makeTarGz } from '../tar.mjs';
import { jsonBody, startTestService } from './helpers.mjs';

let svc;
let pub; // {keyId: Buffer, key: KeyObject}
before(async () => {
  svc = await startTestService();
  const line = readFileSync(join(svc.pki, 'update.pub'), 'utf8').split('\n')[1];
  const raw = Buffer.from(line, 'base64');
  assert.equal(raw.subarray(0, 2).toString(), 'Ed');
  const der = Buffer.concat([Buffer.from('302a300506032b6570032100', 'hex'), raw.subarray(10, 42)]);
  pub = { keyId: raw.subarray(2, 10), key: createPublicKey({ key: der, format: 'der', type: 'spki' }) };
});
after(() => svc.close());

// Checks a minisign signature file against the public key, independently of the signer.
function minisignVerify(data, text) {
  const lines = text.split('\n');
  assert.match(lines[0], /^untrusted comment: /);
  assert.match(lines[2], /^trusted comment: /);
  assert.equal(lines[4], '');
  const sig = Buffer.from(lines[1], 'base64');
  const alg = sig.subarray(0, 2).toString('latin1');
  if (!sig.subarray(2, 10).equals(pub.keyId)) return { ok: false, why: 'key id' };
  const message = alg === 'ED' ? createHash('blake2b512').update(data).digest() : data;
  if (alg !== 'ED' && alg !== 'Ed') return { ok: false, why: 'algorithm' };
  if (!verify(null, message, pub.key, sig.subarray(10, 74))) return { ok: false, why: 'signature' };
  const comment = lines[2].slice('trusted comment: '.length);
  const global = Buffer.from(lines[3], 'base64');
  if (!verify(null, Buffer.concat([sig.subarray(10, 74), Buffer.from(comment)]), pub.key, global)) {
    return { ok: false, why: 'global' };
  }
  return { ok: true, alg, comment };
}

async function release(cfg) {
  const r = await svc.control('/__control/release', { method: 'POST', body: JSON.stringify(cfg) });
  assert.equal(r.status, 200);
  const m = await svc.request(`${svc.site}/downloads/tolven/update.json`);
  if (m.status !== 200) return { status: m.status };
  const manifest = jsonBody(m);
  const entry = manifest.platforms ? manifest.platforms['linux-x86_64'] : manifest;
  const archive = await svc.request(entry.url, { headers: { accept: 'application/octet-stream' } });
  return { manifest, archive: archive.body, signature: Buffer.from(entry.signature, 'base64').toString() };
}

test('the default release is newer than 0.2.7, signed for its version, and a tar.gz', async () => {
  const { manifest, archive, signature } = await release({});
  assert.equal(manifest.version, '0.2.8');
  assert.match(manifest.pub_date, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  const v = minisignVerify(archive, signature);
  assert.deepEqual([v.ok, v.alg], [true, 'ED']);
  assert.ok(v.comment.split('\t').includes('version:0.2.8'));
  const listing = execFileSync('tar', ['-tzf', '-'], { input: archive }).toString().trim().split('\n');
  assert.ok(listing.every((n) => n.startsWith('tolven-studio/')));
  assert.ok(listing.includes('tolven-studio/VERSION'));
});

test('release variants', async (t) => {
  const cases = [
    ['legacy algorithm', { legacy: true }, (v) => assert.deepEqual([v.ok, v.alg], [true, 'Ed'])],
    ['no version field', { signedVersion: null }, (v) => assert.ok(v.ok && !v.comment.includes('version:'))],
    ['other signed version', { signedVersion: '0.2.9' }, (v) => assert.ok(v.ok && v.comment.endsWith('version:0.2.9'))],
    ['tampered archive', { tamper: 'archive' }, (v) => assert.deepEqual(v, { ok: false, why: 'signature' })],
    ['edited trusted comment', { tamper: 'comment' }, (v) => assert.deepEqual(v, { ok: false, why: 'global' })],
    ['another key', { key: 'other' }, (v) => assert.deepEqual(v, { ok: false, why: 'key id' })],
    ['another key, same id', { key: 'other-same-id' }, (v) => assert.deepEqual(v, { ok: false, why: 'signature' })],
  ];
  for (const [name, cfg, check] of cases) {
    await t.test(name, async () => {
      const { archive, signature } = await release(cfg);
      check(minisignVerify(archive, signature));
    });
  }
  await t.test('given archive, flat form', async () => {
    const mine = makeTarGz([{ name: 'x/README', data: 'hello' }]);
    const { manifest, archive, signature } = await release({ archiveBase64: mine.toString('base64'), flat: true, version: 'v0.3.0' });
    assert.equal(manifest.version, 'v0.3.0');
    assert.equal(manifest.platforms, undefined);
    assert.ok(archive.equals(mine));
    assert.ok(minisignVerify(archive, signature).ok);
  });
  await t.test('no update', async () => {
    assert.deepEqual(await release({ noUpdate: true }), { status: 204 });
  });
  await release({});
});

test('signatures verify with the minisign tool', { skip: spawnSync('minisign', ['-v']).error && 'minisign not installed' }, () => {
  const key = JSON.parse(readFileSync(join(svc.pki, 'update.key.json'), 'utf8'));
  const data = Buffer.from('archive bytes');
  const file = join(svc.dir, 'data.bin');
  writeFileSync(file, data);
  for (const prehash of [true, false]) {
    writeFileSync(`${file}.minisig`, sign(data, { ...key, prehash, trustedComment: 'timestamp:1\tversion:1.0.0' }));
    const out = execFileSync('minisign', ['-Vm', file, '-p', join(svc.pki, 'update.pub')]).toString();
    assert.match(out, /Trusted comment: timestamp:1\tversion:1\.0\.0/);
  }
});
