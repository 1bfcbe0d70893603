#!/usr/bin/env node
// minisign signatures made with node:crypto: Ed25519 over the BLAKE2b-512 digest of the file
// ("ED", pre-hashed) or over the file itself ("Ed", legacy), plus the global signature over
// the signature and the trusted comment.
import { createHash, createPrivateKey, sign as edSign } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { basename } from 'node:path';
import { fileURLToPath } from 'node:url';

// key: {keyId: hex of the 8 key-id bytes as they appear in the signature, pem: Ed25519 PKCS#8}
export function sign(bytes, { keyId, pem, trustedComment, untrustedComment, prehash = true }) {
  const id = Buffer.from(keyId, 'hex');
  if (id.length !== 8) throw new Error('keyId must be 8 bytes of hex');
  const key = createPrivateKey(pem);
  const comment = trustedComment ?? `timestamp:${Math.floor(Date.now() / 1000)}`;
  if (/[\r\n]/.test(comment)) throw new Error('a trusted comment is one line');
  const message = prehash ? createHash('blake2b512').update(bytes).digest() : Buffer.from(bytes);
  const signature = edSign(null, message, key);
  const global = edSign(null, Buffer.concat([signature, Buffer.from(comment, 'utf8')]), key);
  const line = Buffer.concat([Buffer.from(prehash ? 'ED' : 'Ed', 'latin1'), id, signature]);
  return (
    `untrusted comment: ${untrustedComment ?? 'signature from minisign secret key'}\n` +
    `${line.toString('base64')}\n` +
    `trusted comment: ${comment}\n` +
    `${global.toString('base64')}\n`
  );
}

// The trusted comment the release tooling writes: minisign's usual fields plus the version.
export function releaseComment(fileName, version) {
  const fields = [`timestamp:${Math.floor(Date.now() / 1000)}`, `file:${fileName}`, 'hashed'];
  if (version !== null && version !== undefined) fields.push(`version:${version}`);
  return fields.join('\t');
}

function usage() {
  process.stderr.write(
    'usage: minisign.mjs --key update.key.json --file ARCHIVE [--version V | --trusted-comment T]\n' +
      '                    [--legacy] [--out FILE.minisig] [--base64]\n',
  );
  process.exit(2);
}

function main(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--legacy' || a === '--base64') opts[a.slice(2)] = true;
    else if (['--key', '--file', '--version', '--trusted-comment', '--out'].includes(a)) {
      if (i + 1 >= argv.length) usage();
      opts[a.slice(2)] = argv[++i];
    } else usage();
  }
  if (!opts.key || !opts.file) usage();
  const key = JSON.parse(readFileSync(opts.key, 'utf8'));
  const bytes = readFileSync(opts.file);
  const text = sign(bytes, {
    ...key,
    prehash: !opts.legacy,
    trustedComment: opts['trusted-comment'] ?? releaseComment(basename(opts.file), opts.version),
  });
  const out = opts.base64 ? Buffer.from(text).toString('base64') + '\n' : text;
  if (opts.out) writeFileSync(opts.out, out);
  else process.stdout.write(out);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main(process.argv.slice(2));
