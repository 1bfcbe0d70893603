#!/usr/bin/env node
// Starts the stand-in maker service on loopback and prints its two origins as one JSON line.
import { rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from './service.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const opts = { pki: join(repo, 'build', 'pki'), offerUpdate: false };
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
  else if (a === '--state') opts.stateFile = resolve(v);
  else if (a === '--control-secret-file') opts.controlSecretFile = resolve(v);
  else fail(`unknown option ${a}`);
  i++;
}

function port(v) {
  const n = Number(v);
  if (!Number.isInteger(n) || n < 0 || n > 65535) fail(`not a port: ${v}`);
  return n;
}

function fail(msg) {
  process.stderr.write(`server.mjs: ${msg}\nusage: server.mjs [--pki DIR] [--site-port N] [--preview-port N] [--archive FILE.tar.gz] [--offer-update on|off] [--state FILE] [--control-secret-file FILE]\n`);
  process.exit(2);
}

// A taken port is the usual reason not to start; name it, so the starter can say what to do.
function failToListen(e) {
  if (e.code === 'EADDRINUSE') {
    process.stderr.write(`server.mjs: port ${e.port} is already in use\n`);
    process.exit(3);
  }
  fail(e.message);
}

const service = await startService(opts).catch(failToListen);
if (opts.controlSecretFile) {
  // A new file, so that it is readable by this user alone whatever the old one allowed.
  rmSync(opts.controlSecretFile, { force: true });
  writeFileSync(opts.controlSecretFile, `${service.controlSecret}\n`, { mode: 0o600, flag: 'wx' });
}
process.stdout.write(`${JSON.stringify({ site: service.site, preview: service.preview, controlSecret: service.controlSecret })}\n`);
const stop = () => service.close().then(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
