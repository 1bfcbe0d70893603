import https from 'node:https';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startService } from '../service.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

export async function startTestService(options = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'stand-in-'));
  execFileSync('bash', [join(repo, 'scripts/gen-pki.sh'), join(dir, 'pki')]);
  const service = await startService({ pki: join(dir, 'pki'), sitePort: 0, previewPort: 0, ...options });
  const ca = readFileSync(join(dir, 'pki/ca.pem'));
  return {
    ...service,
    dir,
    ca,
    pki: join(dir, 'pki'),
    request: (url, opts = {}) => request(url, { ca, ...opts }),
    // A control request with the secret the service handed its starter.
    control: (path, opts = {}) =>
      request(`${service.site}${path}`, { ca, ...opts, headers: { 'x-control-secret': service.controlSecret, ...opts.headers } }),
    async close() {
      await service.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Resolves {status, headers, body}; rejects when the answer breaks off.
export function request(url, { method = 'GET', headers = {}, body, ca } = {}) {
  return new Promise((resolvePromise, reject) => {
    const req = https.request(url, { method, headers, ca, agent: false }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolvePromise({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
      res.on('aborted', () => reject(new Error('aborted')));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

export const jsonBody = (r) => JSON.parse(r.body.toString('utf8'));
