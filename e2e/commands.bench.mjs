// Throughput of page-to-native commands in the real app (a benchmark: it prints, asserts nothing).
// Run: node e2e/commands.bench.mjs  (TOLVEN_APP picks the build).
import test from 'node:test';
import { launch, waitFor } from './harness.mjs';

const MB = 1e6;

test('command throughput', async (t) => {
  const w = await launch(t);
  await w.run(async ({ app, profile, service }) => {
    await app.driver.manage().setTimeouts({ script: 600000 });
    await app.page('return await tolvenNative.account.signIn();');
    await waitFor(() => profile.readSession(), { what: 'the sign-in' });
    const rows = [];
    const measure = async (what, body) => {
      const r = await app.page(body);
      if (!r.ok) throw new Error(`${what}: ${r.error}`);
      rows.push({ what, ...r.value });
    };

    // Small round trips: a command against a small asset of the page's own origin.
    await measure('16-byte command round trip', `
      const inv = window.__TOLVEN_INTERNALS__.invoke, b = new Uint8Array(16);
      for (let i = 0; i < 20; i++) await inv('save_file', b).catch(() => 0);
      const t0 = performance.now();
      for (let i = 0; i < 200; i++) await inv('save_file', b).catch(() => 0);
      return { ms: (performance.now() - t0) / 200 };`);
    await measure('small asset fetch', `
      for (let i = 0; i < 20; i++) await (await fetch('./favicon.svg')).arrayBuffer();
      const t0 = performance.now();
      for (let i = 0; i < 200; i++) await (await fetch('./favicon.svg')).arrayBuffer();
      return { ms: (performance.now() - t0) / 200 };`);

    // 100 MB page to native: save_file reads the whole body before it finds no file name.
    await measure('100 MB page to native', `
      const b = new Uint8Array(${100 * MB});
      const t0 = performance.now();
      await window.__TOLVEN_INTERNALS__.invoke('save_file', b).catch(() => 0);
      const ms = performance.now() - t0;
      return { ms, mbps: ${100 * MB} / 1e3 / ms };`);
    await measure('100 MB Blob to ArrayBuffer (page alone)', `
      const blob = new Blob([new Uint8Array(${100 * MB})]);
      const t0 = performance.now();
      await blob.arrayBuffer();
      const ms = performance.now() - t0;
      return { ms, mbps: ${100 * MB} / 1e3 / ms };`);

    // Native to page, through the proxy from the stand-in on loopback.
    for (const n of [16 * MB, 100 * MB, 400 * 1024 * 1024]) {
      await measure(`${n} bytes native to page`, `
        const t0 = performance.now();
        const r = await window.__TOLVEN_INTERNALS__.invoke('corvane_get', { url: ${JSON.stringify(`${service.site}/api/platform/bytes?n=`)} + ${n} });
        const ms = performance.now() - t0;
        if (r.byteLength !== ${n}) throw new Error('short answer: ' + r.byteLength);
        return { ms, mbps: ${n} / 1e3 / ms };`);
    }
    for (const r of rows) {
      console.log(`${r.what.padEnd(42)} ${r.ms.toFixed(2).padStart(10)} ms${r.mbps ? `  ${r.mbps.toFixed(1)} MB/s` : ''}`);
    }
  });
});
