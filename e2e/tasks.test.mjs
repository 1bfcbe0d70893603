// Tasks that wait (save dialogs, maker calls to a service that does not answer) never starve
// the page: its own files and account_status are still served, and every call is answered
// once when its dialog or request ends.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { launch, otherWindows, waitFor } from './harness.mjs';

// Well past any fixed pool of threads the app could have had.
const OPEN = 40;
const ORIGIN = 'tolvenapp://localhost';

// Runs a page call that must settle on its own; the bound only stops a starved (hung) page.
const settles = (app, body) =>
  app.page(`
    const bound = new Promise((_, reject) => setTimeout(() => reject(new Error('no answer')), 15000));
    return await Promise.race([(async () => { ${body} })(), bound]);`);

test('40 open save dialogs and 40 hanging maker calls starve nothing, and each call is answered once', async (t) => {
  const w = await launch(t, { browserMode: 'record' });
  await w.run(async ({ app, profile, service }) => {
    await service.control({ route: 'GET /api/platform/bytes', hang: true, status: 200, body: 'released' });
    // Every call keeps a record of each time it settles.
    await app.driver.executeScript(`
      window.__calls = [];
      window.__track = (kind, promise) => {
        const record = { kind, settled: [] };
        window.__calls.push(record);
        promise.then((v) => record.settled.push({ ok: true, value: v instanceof ArrayBuffer ? new TextDecoder().decode(v) : v }),
          (e) => record.settled.push({ ok: false, error: String(e) }));
      };`);

    for (let i = 0; i < OPEN; i++) {
      await app.driver.executeScript(`
        window.__track('save', tolvenNative.saveFile(new Blob([new Uint8Array([1, 2, 3])]), 'shot ${i}.png'));`);
    }
    const dialogs = await waitFor(async () => {
      const open = await otherWindows(app);
      return open.length === OPEN && open;
    }, { what: `${OPEN} save dialogs`, timeout: 120000 });

    const site = service.site;
    await app.driver.executeScript(`
      for (let i = 0; i < ${OPEN}; i++)
        window.__track('maker', window.__TOLVEN_INTERNALS__.invoke('corvane_get', { url: '${site}/api/platform/bytes?n=3&call=' + i }));`);
    await waitFor(async () => (await service.log({ path: '/api/platform/bytes' })).length === OPEN, {
      what: `${OPEN} maker calls at the service`,
    });

    // With all of them waiting, the page's own files and account_status still answer.
    const own = await settles(app, `
      const src = document.querySelector('script[type=module][src]').getAttribute('src');
      const out = [];
      for (const path of ['/index.html', src.slice(1), '/favicon.svg']) {
        const r = await fetch('${ORIGIN}' + path);
        out.push([path.startsWith('/assets/') ? 'script' : path, r.status, (await r.arrayBuffer()).byteLength > 0]);
      }
      return out;`);
    assert.deepEqual(own, { ok: true, value: [['/index.html', 200, true], ['script', 200, true], ['/favicon.svg', 200, true]] });
    const status = await settles(app, "return await window.__TOLVEN_INTERNALS__.invoke('account_status');");
    assert.deepEqual(status, { ok: true, value: { signedIn: false } });
    const pending = await app.driver.executeScript('return window.__calls.filter((c) => c.settled.length === 0).length;');
    assert.equal(pending, 2 * OPEN, 'nothing was answered before its dialog or request ended');

    // The service answers the maker calls; the user saves through two dialogs and cancels the rest.
    assert.equal(await service.unhang(), OPEN);
    const targets = [join(profile.dirs.home, 'first.png'), join(profile.dirs.home, 'second.png')];
    for (const [i, id] of dialogs.entries()) {
      await app.xdotool('windowfocus', '--sync', id);
      if (i < targets.length) {
        await app.xdotool('key', '--window', id, 'ctrl+a');
        await app.xdotool('type', '--delay', '20', targets[i]);
        await app.xdotool('key', 'Return');
      } else {
        await app.xdotool('key', 'Escape');
      }
      // One at a time: keys meant for the next dialog must not reach one still closing.
      await waitFor(async () => (await otherWindows(app)).length === OPEN - i - 1, { what: `dialog ${i} to close` });
    }

    const calls = await waitFor(async () => {
      const c = await app.driver.executeScript('return window.__calls;');
      return c.every((call) => call.settled.length > 0) && c;
    }, { what: 'every call to be answered' });
    const outcome = (kind) => calls.filter((c) => c.kind === kind).map((c) => c.settled);
    assert.deepEqual(outcome('maker'), Array(OPEN).fill([{ ok: true, value: 'released' }]));
    const saves = outcome('save');
    assert.ok(saves.every((s) => s.length === 1), 'each save answered once');
    assert.deepEqual(saves.map(([s]) => JSON.stringify(s)).sort(), [
      ...Array(targets.length).fill(JSON.stringify({ ok: true, value: true })),
      ...Array(OPEN - targets.length).fill(JSON.stringify({ ok: true, value: false })),
    ].sort());
    for (const target of targets) assert.deepEqual([...readFileSync(target)], [1, 2, 3], target);
    assert.doesNotMatch(app.output(), /ended without an answer/);
  });
});
