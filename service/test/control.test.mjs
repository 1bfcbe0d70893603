import test, { after, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { patternBytes } from '../service.mjs';
import { execFile } from 'node:child_process';
import { jsonBody, startTestService } from './helpers.mjs';

let svc;
before(async () => {
  svc = await startTestService();
});
after(() => svc.close());
beforeEach(() => svc.control('/__control/reset', { method: 'POST' }));

const control = (spec) => svc.control('/__control', { method: 'POST', body: JSON.stringify(spec) });

test('a rule answers in place of the service, once', async () => {
  await control({ route: 'GET /api/platform/auth/me', status: 500, json: { error: 'down' }, once: true });
  const first = await svc.request(`${svc.site}/api/platform/auth/me`);
  assert.deepEqual([first.status, jsonBody(first)], [500, { error: 'down' }]);
  assert.equal((await svc.request(`${svc.site}/api/platform/auth/me`)).status, 401);
});

test('routes match method, host and prefix', async () => {
  await control({ route: '/api/platform/shop/previews/*', host: 'preview', status: 302, headers: { Location: 'https://example.test/' } });
  const r = await svc.request(`${svc.preview}/api/platform/shop/previews/visket-cone.glb`);
  assert.deepEqual([r.status, r.headers.location], [302, 'https://example.test/']);
  assert.equal((await svc.request(`${svc.site}/files/visket-cone.glb`)).status, 200, 'the site is not the preview host');
  await control({ route: 'POST /api/platform/echo', status: 418 });
  assert.equal((await svc.request(`${svc.site}/api/platform/echo`)).status, 401, 'GET is not matched');
});

test('broken answers', async (t) => {
  await t.test('cut after some bytes of the real answer', async () => {
    await control({ route: 'GET /files/visket-cone.glb', cutAfterBytes: 10 });
    await assert.rejects(svc.request(`${svc.site}/files/visket-cone.glb`));
    const [, code] = await rawHead(`${svc.site}/files/visket-cone.glb`);
    assert.equal(code, 18, 'curl reports a partial transfer');
  });
  await t.test('declared length larger than the body', async () => {
    await control({ route: '/api/platform/shop/previews/*', host: 'preview', bodyBytes: 1000, contentLength: 419430401 });
    await assert.rejects(svc.request(`${svc.preview}/api/platform/shop/previews/x.glb`));
    const [head] = await rawHead(`${svc.preview}/api/platform/shop/previews/x.glb`);
    assert.match(head, /content-length: 419430401/i);
  });
  await t.test('generated body without a declared length', async () => {
    await control({ route: 'GET /api/platform/echo', bodyBytes: 300000, chunked: true });
    const r = await svc.request(`${svc.site}/api/platform/echo`);
    assert.equal(r.headers['content-length'], undefined);
    assert.ok(r.body.equals(patternBytes(300000)));
  });
});

test('hanging requests wait until released, then each gets its answer once', async () => {
  await control({ route: 'GET /api/platform/bytes', hang: true, status: 200, body: 'released' });
  await control({ route: 'GET /files/*', hang: true });
  let settled = 0;
  const waiting = [
    ...Array.from({ length: 5 }, () => svc.request(`${svc.site}/api/platform/bytes?n=3`)),
    svc.request(`${svc.site}/files/visket-cone.glb`),
  ].map((p) => p.finally(() => settled++));
  const log = async () => jsonBody(await svc.control('/__control/log'));
  while ((await log()).length < waiting.length) await new Promise((r) => setTimeout(r, 20));
  assert.equal(settled, 0, 'nothing answered before the release');
  const released = await svc.control('/__control/unhang', { method: 'POST' });
  assert.deepEqual(jsonBody(released), { answered: 6 });
  const answers = await Promise.all(waiting);
  assert.deepEqual(answers.slice(0, 5).map((r) => [r.status, r.body.toString()]), Array(5).fill([200, 'released']));
  assert.equal(answers[5].status, 200, 'without an answer of its own, the real one');
  assert.ok(answers[5].body.length > 0);
  assert.deepEqual(jsonBody(await svc.control('/__control/unhang', { method: 'POST' })), { answered: 0 });
});

test('the log records what the app sent', async () => {
  await svc.request(`${svc.preview}/api/platform/shop/previews/visket-cone.glb`, { headers: { authorization: 'Bearer leak' } });
  await svc.request(`${svc.site}/api/platform/echo`, { method: 'POST', body: 'hello', headers: { 'content-type': 'text/plain' } });
  const log = jsonBody(await svc.control('/__control/log'));
  assert.deepEqual(
    log.map((e) => [e.host, e.method, e.path, e.headers.authorization ?? null, e.body]),
    [
      ['preview', 'GET', '/api/platform/shop/previews/visket-cone.glb', 'Bearer leak', ''],
      ['site', 'POST', '/api/platform/echo', null, 'hello'],
    ],
  );
  const filtered = jsonBody(await svc.control('/__control/log?host=preview'));
  assert.equal(filtered.length, 1);
});

test('bad control requests are refused', async () => {
  assert.equal((await control({ status: 500 })).status, 400);
  assert.equal((await control({ route: 'nonsense' })).status, 400);
  assert.equal((await svc.control('/__control/nothing', { method: 'POST' })).status, 404);
});

test('control requests without the secret, or from a web page, are refused and change nothing', async () => {
  const rule = JSON.stringify({ route: 'GET /downloads/tolven/update.json', status: 200, json: { version: '9.9.9' } });
  const cases = [
    ['no secret', {}],
    ['a wrong secret', { 'x-control-secret': 'x'.repeat(svc.controlSecret.length) }],
    ['the secret as a bearer token', { authorization: `Bearer ${svc.controlSecret}` }],
    // What a page on another site can send without asking first: a text/plain POST.
    ['a cross-site text/plain POST', { origin: 'https://evil.example', 'content-type': 'text/plain' }],
    ['a cross-site POST, even with the secret', { origin: 'https://evil.example', 'x-control-secret': svc.controlSecret }],
    ['a fetch marked cross-site', { 'sec-fetch-site': 'cross-site', 'x-control-secret': svc.controlSecret }],
  ];
  for (const [name, headers] of cases) {
    for (const path of ['/__control', '/__control/release', '/__control/reset']) {
      const r = await svc.request(`${svc.site}${path}`, { method: 'POST', headers, body: rule });
      assert.equal(r.status, 403, `${name}: ${path}`);
    }
    assert.equal((await svc.request(`${svc.site}/__control/log`, { headers })).status, 403, `${name}: log`);
  }
  const offered = await svc.request(`${svc.site}/downloads/tolven/update.json`);
  assert.notEqual(jsonBody(offered).version, '9.9.9', 'no rule was added');
  assert.equal((await control({ route: 'GET /x', status: 500 })).status, 200, 'the secret alone is enough');
});

// curl as a peer (run asynchronously: the service answers from this process).
function rawHead(url) {
  return new Promise((resolve) => {
    execFile('curl', ['-sS', '--max-time', '20', '--cacert', `${svc.pki}/ca.pem`, '-D', '-', '-o', '/dev/null', url], (err, stdout) => {
      resolve([stdout, err ? err.code : 0]);
    });
  });
}
