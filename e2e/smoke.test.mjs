import test from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './harness.mjs';

test('the app opens its page in the main window', async (t) => {
  const w = await launch(t);
  await w.run(async ({ app }) => {
    const { driver } = app;
    assert.equal(await driver.getTitle(), 'TOLVEN Studio');
    assert.equal(await driver.getCurrentUrl(), 'tolvenapp://localhost/index.html');
    const build = await driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      fetch('./BUILD.json').then(
        async (r) => done({ status: r.status, type: r.headers.get('content-type'), body: await r.text() }),
        (e) => done({ error: String(e) }));
    `);
    assert.equal(build.status, 200);
    assert.match(build.type ?? '', /^application\/json\b/);
    JSON.parse(build.body);
  });
});
