#!/usr/bin/env node
// Starts the stand-in maker service on loopback and prints its two origins as one JSON line.
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from './service.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const opts = { pki: join(repo, 'build', 'pki'), sitePort: 47801, previewPort: 47802, offerUpdate: false };
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  const a = args[i];
  const v = args[i + 1];
  if (v === undefined) fail(`${a} needs a value`);
  if (a === '--pki') opts.pki = resolve(v);
  else if (a === '--site-port') opts.sitePort = port(v);
  else if (a === '--preview-port') opts.previewPort = port(v);
  else if (a === '--archive') (opts.archive = resolve(v)), (opts.offerUpdate = true);
  else if (a === '--offer-update') opts.offerUpdate = v === 'on';
  else fail(`unknown option ${a}`);
  i++;
}

function port(v) {
  const n = Number(v);
  if (!Number.isInteger(n) || n < 0 || n > 65535) fail(`not a port: ${v}`);
  return n;
}

function fail(msg) {
  process.stderr.write(`server.mjs: ${msg}\nusage: server.mjs [--pki DIR] [--site-port N] [--preview-port N] [--archive FILE.tar.gz] [--offer-update on|off]\n`);
  process.exit(2);
}

const service = await startService(opts).catch((e) => fail(e.message));
process.stdout.write(`${JSON.stringify({ site: service.site, preview: service.preview })}\n`);
const stop = () => service.close().then(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
