import test from 'node:test';
import assert from 'node:assert/strict';
import { launch, waitFor } from './harness.mjs';

// Calls the shell's command call in the page; {ok, value} or {ok: false, error} with the text.
const call = (app, name, payloadJs = 'undefined', optionsJs = 'undefined') =>
  app.page(`return await window.__TOLVEN_INTERNALS__.invoke(${JSON.stringify(name)}, ${payloadJs}, ${optionsJs});`);

const refused = (name) => ({ ok: false, error: `Command ${name} not allowed by ACL` });

test('every call passes the access test before any command runs', async (t) => {
  const w = await launch(t, { browserMode: 'record' });
  await w.run(async ({ app, profile }) => {
    // Letter case, blanks and the shell's other commands are refused with the name as sent.
    for (const name of ['Save_file', 'save_file ', ' bench_report', 'SAVE_FILE', 'account-status', 'plugin:window|close',
      'plugin:window|set_title', 'plugin:dialog|open', 'plugin:event|listen', 'plugin:path|resolve_directory']) {
      assert.deepEqual(await call(app, name, '{"line": "x"}'), refused(name));
    }
    assert.equal(await app.driver.getTitle(), 'TOLVEN Studio', 'the window is still there');

    // A frame of another origin has the carriage too, and is refused.
    const fromFrame = await app.page(`
      return await new Promise((resolve) => {
        addEventListener('message', (e) => resolve(e.data), { once: true });
        const f = document.createElement('iframe');
        f.src = 'data:text/html,' + encodeURIComponent(
          '<script>window.__TOLVEN_INTERNALS__.invoke("bench_report", {line: "x"})' +
          '.then((v) => parent.postMessage("answered " + v, "*"), (e) => parent.postMessage(String(e), "*"))<\\/script>');
        document.body.appendChild(f);
      });`);
    assert.deepEqual(fromFrame, { ok: true, value: 'Command bench_report not allowed by ACL' });

    // A no-cors request carries no Origin: refused, so no sign-in starts. The outside link
    // after it marks the point by which a started sign-in would have reached the browser.
    const opaque = await app.page(`
      const r = await fetch('tolvenipc://localhost/account_sign_in', { method: 'POST', mode: 'no-cors' });
      return r.type;`);
    assert.deepEqual(opaque, { ok: true, value: 'opaque' });
    assert.deepEqual(await call(app, 'open_external', '{"url": "https://example.com/marker"}'), { ok: true, value: null });
    const log = await waitFor(() => {
      const l = profile.browserLog();
      return l.some((e) => e.url === 'https://example.com/marker') && l;
    }, { what: 'the marker link' });
    assert.deepEqual(log.map((e) => e.url), ['https://example.com/marker']);
  });
});

test('the eight commands reach the dispatcher with the shell texts for their arguments', async (t) => {
  const w = await launch(t, { browserMode: 'record' });
  await w.run(async ({ app, profile }) => {
    const invalid = (c, k, reason) => `invalid args \`${k}\` for command \`${c}\`: ${reason}`;
    const cases = [
      ['bench_report', '{"line": "fps 60"}', { ok: false, error: 'Not available' }],
      ['bench_report', '{}', { ok: false, error: invalid('bench_report', 'line', 'command bench_report missing required key line') }],
      ['open_external', '{}', { ok: false, error: invalid('open_external', 'url', 'command open_external missing required key url') }],
      ['account_sign_in', 'new Uint8Array([1])', {
        ok: false,
        error: invalid('account_sign_in', 'mode', 'command account_sign_in expected a value for key mode but the IPC call used a bytes payload'),
      }],
      ['corvane_get', '{}', { ok: false, error: invalid('corvane_get', 'url', 'command corvane_get missing required key url') }],
      ['account_status', undefined, { ok: true, value: { signedIn: false } }],
      ['account_sign_out', undefined, { ok: true, value: null }],
    ];
    for (const [name, payload, expected] of cases) {
      assert.deepEqual(await call(app, name, payload), expected, name);
    }
    // The two commands with a raw request judge their own inputs: their texts, not the shell's.
    for (const [name, payload] of [['save_file', 'new Uint8Array([1, 2])'], ['corvane_send', 'new Uint8Array([1])']]) {
      const r = await call(app, name, payload);
      assert.equal(r.ok, false, name);
      assert.doesNotMatch(r.error, /not allowed by ACL|not found|invalid args/, name);
    }
    assert.deepEqual(profile.browserLog(), [], 'no argument error opened anything');

    // Two tasks in flight answer each on its own.
    const both = await app.page(`
      const inv = window.__TOLVEN_INTERNALS__.invoke;
      const settled = await Promise.allSettled([inv('corvane_get', {}), inv('corvane_get', new Uint8Array(0))]);
      return settled.map((s) => s.reason);`);
    assert.deepEqual(both, {
      ok: true,
      value: [
        invalid('corvane_get', 'url', 'command corvane_get missing required key url'),
        invalid('corvane_get', 'url', 'command corvane_get expected a value for key url but the IPC call used a bytes payload'),
      ],
    });
  });
});

test('raw bytes travel both ways, and no bytes come back as an empty ArrayBuffer', async (t) => {
  const w = await launch(t);
  await w.run(async ({ app, profile, service }) => {
    assert.deepEqual(await app.page('return await tolvenNative.account.signIn();'), { ok: true, value: null });
    await waitFor(() => profile.readSession(), { what: 'the sign-in' });

    const echoed = await app.page(`
      const sent = new Uint8Array(256).map((_, i) => 255 - i);
      const back = await tolvenNative.corvaneSend(${JSON.stringify(`${service.site}/api/platform/echo`)},
        { body: sent, contentType: 'application/octet-stream' });
      return [Object.prototype.toString.call(back), Array.from(new Uint8Array(back)).join(',')];`);
    const all = Array.from({ length: 256 }, (_, i) => 255 - i).join(',');
    assert.deepEqual(echoed, { ok: true, value: ['[object ArrayBuffer]', all] });
    const [logged] = await service.log({ path: '/api/platform/echo' });
    assert.equal(logged.headers['content-type'], 'application/octet-stream');

    for (const n of [0, 1 << 20]) {
      const got = await app.page(`
        const r = await window.__TOLVEN_INTERNALS__.invoke('corvane_get', { url: ${JSON.stringify(`${service.site}/api/platform/bytes?n=${n}`)} });
        return [Object.prototype.toString.call(r), r.byteLength];`);
      assert.deepEqual(got, { ok: true, value: ['[object ArrayBuffer]', n] });
    }
  });
});
