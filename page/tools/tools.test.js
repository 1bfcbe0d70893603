// @vitest-environment node
import { afterAll, describe, test, expect } from 'vitest';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { buildRecord, gitState, readAppVersion, sourceTime } from './build-record.js';
import { readServiceOrigins, readServicePorts } from './service-origins.js';

const scratch = mkdtempSync(join(tmpdir(), 'tolven-page-tools-'));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

describe('build record', () => {
  const git = (dir, ...args) =>
    execFileSync('git', ['-c', 'user.name=T', '-c', 'user.email=t@example.test', ...args], { cwd: dir, encoding: 'utf8' }).trim();

  test('outside a git work tree', () => {
    const dir = mkdtempSync(join(scratch, 'plain-'));
    expect(gitState(dir)).toEqual({ commit: '0'.repeat(40), fromTree: false, dirty: false });
  });

  test('in a work tree: the revision, and dirty only for changed tracked files', () => {
    const dir = mkdtempSync(join(scratch, 'repo-'));
    git(dir, 'init', '-q');
    writeFileSync(join(dir, 'a.txt'), 'one\n');
    git(dir, 'add', 'a.txt');
    git(dir, 'commit', '-q', '-m', 'first');
    const head = git(dir, 'rev-parse', 'HEAD');
    expect(gitState(dir)).toEqual({ commit: head, fromTree: true, dirty: false });
    writeFileSync(join(dir, 'new.txt'), 'untracked\n');
    expect(gitState(dir).dirty).toBe(false);
    writeFileSync(join(dir, 'a.txt'), 'two\n');
    expect(gitState(dir)).toEqual({ commit: head, fromTree: true, dirty: true });
  });

  test('takes its time from the sources, never the clock', () => {
    const dir = mkdtempSync(join(scratch, 'timed-'));
    git(dir, 'init', '-q');
    writeFileSync(join(dir, 'a.txt'), 'one\n');
    git(dir, 'add', 'a.txt');
    execFileSync('git', ['-c', 'user.name=T', '-c', 'user.email=t@example.test', 'commit', '-q', '-m', 'first'], {
      cwd: dir,
      env: { ...process.env, GIT_COMMITTER_DATE: '2026-03-04T05:06:07Z', GIT_AUTHOR_DATE: '2026-01-01T00:00:00Z' },
    });
    const cases = [
      [dir, {}, '2026-03-04T05:06:07.000Z'],
      [dir, { SOURCE_DATE_EPOCH: '1700000000' }, '2023-11-14T22:13:20.000Z'],
      [dir, { SOURCE_DATE_EPOCH: 'soon' }, '2026-03-04T05:06:07.000Z'],
      [mkdtempSync(join(scratch, 'plain-')), {}, '1970-01-01T00:00:00.000Z'],
    ];
    for (const [where, env, want] of cases) expect(sourceTime(where, env).toISOString()).toBe(want);
    expect(JSON.stringify(buildRecord(dir))).toBe(JSON.stringify(buildRecord(dir)));
  });

  test('carries both versions and the build time in UTC with milliseconds', () => {
    const configured = JSON.parse(readFileSync(new URL('../../config/tolven.conf.json', import.meta.url), 'utf8'));
    const record = buildRecord(scratch, new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)));
    expect(Object.keys(record)).toEqual(['app', 'tolven', 'commit', 'fromTree', 'dirty', 'builtAt']);
    expect(configured.version).toMatch(/^\d+\.\d+\.\d+/);
    expect(record).toMatchObject({ app: configured.version, tolven: '0.18.0', builtAt: '2026-01-02T03:04:05.006Z' });
  });
});

describe('app version', () => {
  test.each([
    ['a missing version', { productName: 'TOLVEN Studio' }],
    ['a number', { version: 2 }],
    ['no patch', { version: '0.2' }],
  ])('%s is refused with the file named', (_, conf) => {
    const file = join(mkdtempSync(join(scratch, 'conf-')), 'tolven.conf.json');
    writeFileSync(file, JSON.stringify(conf));
    expect(() => readAppVersion(file)).toThrow(file);
  });
});

describe('service origins', () => {
  const settingsFile = (settings) => {
    const file = join(mkdtempSync(join(scratch, 'cfg-')), 'service.json');
    writeFileSync(file, JSON.stringify(settings));
    return file;
  };

  test('reads both maker hosts', () => {
    const file = settingsFile({ siteOrigin: 'https://corvane.example', previewOrigin: 'https://127.0.0.1:47802', other: 1 });
    expect(readServiceOrigins(file)).toEqual({ apiOrigin: 'https://corvane.example', previewOrigin: 'https://127.0.0.1:47802' });
  });

  test.each([
    ['ports given', 'https://localhost:48801', 'https://127.0.0.1:48802', { sitePort: 48801, previewPort: 48802 }],
    ['the https default', 'https://corvane.example', 'https://previews.corvane.example', { sitePort: 443, previewPort: 443 }],
  ])('the stand-in ports: %s', (_name, siteOrigin, previewOrigin, ports) => {
    expect(readServicePorts(settingsFile({ siteOrigin, previewOrigin }))).toEqual(ports);
  });

  test.each([
    ['a missing site origin', { previewOrigin: 'https://p.example' }, /siteOrigin/],
    ['plain http', { siteOrigin: 'http://corvane.example', previewOrigin: 'https://p.example' }, /siteOrigin/],
    ['a trailing slash', { siteOrigin: 'https://corvane.example/', previewOrigin: 'https://p.example' }, /siteOrigin/],
    ['a path', { siteOrigin: 'https://corvane.example', previewOrigin: 'https://p.example/previews' }, /previewOrigin/],
    ['no address', { siteOrigin: 'corvane', previewOrigin: 'https://p.example' }, /siteOrigin/],
  ])('refuses %s', (_name, settings, key) => {
    expect(() => readServiceOrigins(settingsFile(settings))).toThrow(key);
  });
});
