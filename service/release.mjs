// The offered update: a signed archive (given, or a small default one), the manifest that
// names it and the download pages. Tests make it misbehave through the control API.
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { bytes, empty, escapeHtml, html, json, page } from './answers.mjs';
import { releaseComment, sign } from './minisign.mjs';
import { defaultArchive } from './tar.mjs';

// The key that signs: the build's own, or a new one when a test wants a foreign signature.
function signingKeyFor(cfg, signingKey) {
  if (cfg.key !== 'other' && cfg.key !== 'other-same-id') return signingKey;
  const { privateKey } = generateKeyPairSync('ed25519');
  return {
    keyId: cfg.key === 'other' ? randomBytes(8).toString('hex') : signingKey.keyId,
    pem: privateKey.export({ format: 'pem', type: 'pkcs8' }),
  };
}

function archiveFor(cfg, givenArchive, version) {
  let archive = givenArchive ?? null;
  if (cfg.archive) archive = readFileSync(cfg.archive);
  if (cfg.archiveBase64) archive = Buffer.from(cfg.archiveBase64, 'base64');
  return archive ?? defaultArchive(version.replace(/^v+/, ''));
}

function signatureFor(cfg, archive, key, fileName, version) {
  const signedVersion = cfg.signedVersion === undefined ? version : cfg.signedVersion;
  const trustedComment = cfg.trustedComment ?? releaseComment(fileName, signedVersion);
  const signature = sign(archive, { ...key, trustedComment, prehash: cfg.legacy !== true });
  if (cfg.tamper !== 'comment') return signature;
  return signature.replace(/^trusted comment: (.*)$/m, (_, c) => `trusted comment: ${c}x`);
}

function servedArchive(cfg, archive) {
  if (cfg.tamper !== 'archive') return archive;
  const served = Buffer.from(archive);
  served[served.length >> 1] ^= 0x01;
  return served;
}

// `keys`: {signingKey, givenArchive} of the service.
export function makeRelease(cfg, keys) {
  const version = cfg.version ?? '0.2.8';
  const archive = archiveFor(cfg, keys.givenArchive, version);
  const fileName = cfg.fileName ?? `tolven-studio-${version.replace(/^v+/, '')}-linux-x86_64.tar.gz`;
  const signature = signatureFor(cfg, archive, signingKeyFor(cfg, keys.signingKey), fileName, version);
  return {
    version,
    fileName,
    archive: servedArchive(cfg, archive),
    signature: Buffer.from(signature).toString('base64'),
    noUpdate: cfg.noUpdate === true,
    flat: cfg.flat === true,
    platformKeys: cfg.platformKeys ?? ['linux-x86_64'],
    notes: cfg.notes ?? `TOLVEN Studio ${version.replace(/^v+/, '')}: fixes and improvements.`,
    pubDate: cfg.pubDate ?? '2026-12-01T09:00:00Z',
    manifest: cfg.manifest,
    archiveStatus: cfg.archiveStatus,
  };
}

function manifest(r, site) {
  if (r.noUpdate) return empty(204);
  if (r.manifest !== undefined) return json(200, r.manifest);
  const entry = { url: `${site}/downloads/tolven/${r.fileName}`, signature: r.signature };
  const m = { version: r.version, notes: r.notes, pub_date: r.pubDate };
  if (r.flat) Object.assign(m, entry);
  else m.platforms = Object.fromEntries(r.platformKeys.map((k) => [k, entry]));
  return json(200, m);
}

function downloadPage(r) {
  return html(
    200,
    page(
      'Download TOLVEN Studio',
      '<h1>Download TOLVEN Studio</h1>' +
        `<p><a href="/downloads/tolven/${escapeHtml(r.fileName)}">TOLVEN Studio ${escapeHtml(r.version)} for Linux</a></p>`,
    ),
  );
}

// The update endpoint, the archive and the download page; undefined for other paths.
export function downloadRoute(svc, method, path) {
  const r = svc.state.release;
  if (method !== 'GET') return undefined;
  if (path === '/downloads/tolven/update.json') return manifest(r, svc.site);
  if (path === `/downloads/tolven/${r.fileName}`) {
    return r.archiveStatus ? empty(r.archiveStatus) : bytes(200, r.archive, 'application/gzip');
  }
  if (path === '/downloads/tolven' || path === '/downloads/tolven/') return downloadPage(r);
  return undefined;
}
