import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { makeTarGz } from '../tar.mjs';

test('GNU tar reads every kind of entry the writer makes, hostile names included', () => {
  const long = `app/${'d'.repeat(120)}/file`;
  const archive = makeTarGz([
    { name: 'app/', type: 'dir' },
    { name: 'app/bin/run', mode: 0o755, data: '#!/bin/sh\n' },
    { name: long, data: 'long name' },
    { name: 'app/../escape', data: 'x' },
    { name: '/absolute', data: 'y' },
    { name: 'app/link', type: 'symlink', linkname: '../../etc' },
    { name: 'app/null', type: 'char', devmajor: 1, devminor: 3 },
  ]);
  const lines = execFileSync('tar', ['-tvzf', '-'], { input: archive, stdio: ['pipe', 'pipe', 'ignore'] })
    .toString().trim().split('\n');
  const rows = lines.map((l) => {
    const f = l.split(/\s+/);
    return [f[0], f.slice(5).join(' ')];
  });
  assert.deepEqual(rows, [
    ['drwxr-xr-x', 'app/'],
    ['-rwxr-xr-x', 'app/bin/run'],
    ['-rw-r--r--', long],
    ['-rw-r--r--', 'app/../escape'],
    ['-rw-r--r--', '/absolute'],
    ['lrw-r--r--', 'app/link -> ../../etc'],
    ['crw-r--r--', 'app/null'],
  ]);
  const content = execFileSync('tar', ['-xzOf', '-', long], { input: archive }).toString();
  assert.equal(content, 'long name');
});
