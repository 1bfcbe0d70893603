// A small ustar writer, enough for update archives and for the malformed ones tests need
// (entries outside the top folder, links, device nodes). Deterministic: fixed owner and time.
import { gzipSync } from 'node:zlib';

const TYPES = { file: '0', link: '1', symlink: '2', char: '3', block: '4', dir: '5', fifo: '6' };

function field(buf, offset, length, text) {
  const bytes = Buffer.from(text, 'utf8');
  if (bytes.length > length) throw new Error(`tar field too long: ${text}`);
  bytes.copy(buf, offset);
}

function octal(buf, offset, length, value) {
  field(buf, offset, length, value.toString(8).padStart(length - 1, '0') + '\0');
}

function header(entry, size) {
  const h = Buffer.alloc(512);
  let name = entry.name;
  let prefix = '';
  if (Buffer.byteLength(name) > 100) {
    const cut = name.lastIndexOf('/', name.length - 1 - (name.endsWith('/') ? 1 : 0));
    if (cut <= 0) throw new Error(`tar name too long: ${name}`);
    prefix = name.slice(0, cut);
    name = name.slice(cut + 1);
  }
  const type = TYPES[entry.type ?? 'file'];
  if (!type) throw new Error(`unknown tar entry type: ${entry.type}`);
  field(h, 0, 100, name);
  octal(h, 100, 8, entry.mode ?? (type === '5' ? 0o755 : 0o644));
  octal(h, 108, 8, 0);
  octal(h, 116, 8, 0);
  octal(h, 124, 12, size);
  octal(h, 136, 12, entry.mtime ?? 1700000000);
  h.fill(0x20, 148, 156);
  h.write(type, 156, 'latin1');
  field(h, 157, 100, entry.linkname ?? '');
  h.write('ustar\0', 257, 'latin1');
  h.write('00', 263, 'latin1');
  field(h, 265, 32, 'root');
  field(h, 297, 32, 'root');
  octal(h, 329, 8, entry.devmajor ?? 0);
  octal(h, 337, 8, entry.devminor ?? 0);
  field(h, 345, 155, prefix);
  let sum = 0;
  for (const b of h) sum += b;
  field(h, 148, 8, sum.toString(8).padStart(6, '0') + '\0 ');
  return h;
}

// entries: [{name, type?: file|dir|symlink|link|char|block|fifo, mode?, data?: Buffer|string, linkname?}]
export function makeTar(entries) {
  const parts = [];
  for (const entry of entries) {
    const data = entry.type && entry.type !== 'file' ? Buffer.alloc(0) : Buffer.from(entry.data ?? '');
    parts.push(header(entry, data.length), data);
    const pad = (512 - (data.length % 512)) % 512;
    if (pad) parts.push(Buffer.alloc(pad));
  }
  parts.push(Buffer.alloc(1024));
  return Buffer.concat(parts);
}

export function makeTarGz(entries) {
  return gzipSync(makeTar(entries), { level: 9 });
}

// The archive served when none is given: a tiny installation folder of the given version.
export function defaultArchive(version) {
  return makeTarGz([
    { name: 'tolven-studio/', type: 'dir' },
    { name: 'tolven-studio/bin/', type: 'dir' },
    { name: 'tolven-studio/VERSION', data: `${version}\n` },
    // The marker of an installation folder, which the updater looks for.
    { name: 'tolven-studio/tolven-studio.installation', data: 'com.corvane.tolven-studio\n' },
    {
      name: 'tolven-studio/bin/tolven-studio',
      mode: 0o755,
      data: `#!/bin/sh\necho "TOLVEN Studio ${version} (stand-in release)"\n`,
    },
    // The web process extension that the program loads from beside itself.
    { name: 'tolven-studio/bin/tolven-studio-extensions/', type: 'dir' },
    { name: 'tolven-studio/bin/tolven-studio-extensions/libtolven-carriage.so', data: 'stand-in extension\n' },
  ]);
}
