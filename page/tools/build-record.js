// Writes BUILD.json: which versions and which revision the page was built from.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// The app's version has one source, its configuration, which the native build reads too.
export function readAppVersion(file) {
  const { version } = JSON.parse(readFileSync(file, 'utf8'));
  if (typeof version !== 'string' || !/^\d+\.\d+\.\d+/.test(version)) {
    throw new Error(`${file}: "version" must be a semantic version, not ${JSON.stringify(version)}`);
  }
  return version;
}

export const APP_VERSION = readAppVersion(fileURLToPath(new URL('../../config/tolven.conf.json', import.meta.url)));
export const PAGE_VERSION = '0.18.0';
const NO_COMMIT = '0'.repeat(40);

function git(dir, args) {
  return execFileSync('git', args, { cwd: dir, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

export function gitState(dir) {
  let fromTree = false;
  try {
    fromTree = git(dir, ['rev-parse', '--is-inside-work-tree']) === 'true';
  } catch {
    fromTree = false;
  }
  if (!fromTree) return { commit: NO_COMMIT, fromTree: false, dirty: false };
  let commit = NO_COMMIT;
  try {
    const head = git(dir, ['rev-parse', '--verify', 'HEAD']);
    if (/^[0-9a-f]{40}$/.test(head)) commit = head;
  } catch {
    // a work tree without a first commit yet
  }
  // Like `git describe --dirty`: changes to tracked files count, untracked files do not.
  const dirty = git(dir, ['status', '--porcelain', '--untracked-files=no']) !== '';
  return { commit, fromTree: true, dirty };
}

// The build time comes from the inputs, not the clock, so that building the same sources again
// gives the same bytes and nothing downstream rebuilds: SOURCE_DATE_EPOCH when the builder sets
// it, else the time of the commit, else the epoch.
export function sourceTime(dir, env = process.env) {
  const given = env.SOURCE_DATE_EPOCH;
  if (given !== undefined && /^\d+$/.test(given)) return new Date(Number(given) * 1000);
  try {
    const seconds = git(dir, ['log', '-1', '--format=%ct']);
    if (/^\d+$/.test(seconds)) return new Date(Number(seconds) * 1000);
  } catch {
    // not a work tree, or no commit yet
  }
  return new Date(0);
}

export function buildRecord(dir, time = sourceTime(dir)) {
  return { app: APP_VERSION, tolven: PAGE_VERSION, ...gitState(dir), builtAt: time.toISOString() };
}

export function buildRecordPlugin(dir) {
  return {
    name: 'tolven-build-record',
    apply: 'build',
    generateBundle() {
      this.emitFile({
        type: 'asset',
        fileName: 'BUILD.json',
        source: `${JSON.stringify(buildRecord(dir), null, 2)}\n`,
      });
    },
  };
}
