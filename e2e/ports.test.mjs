// config/service.json is the one place that says where the maker's service is. The fixture build
// (scripts/test.sh) reads a copy whose origins are on other ports; run against the stand-in
// there, every address of the maker follows: sign-in and the API on the site, models on the
// preview host, the update check, and the download page the build compiled in.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { builtServiceFile, launch, waitFor } from './harness.mjs';
import { readServicePorts } from '../page/tools/service-origins.js';

const FIXTURE_APP = process.env.TOLVEN_FIXTURE_APP;

test('with other ports in the settings file, the app finds every address of the maker there', async (t) => {
  if (!FIXTURE_APP) {
    t.skip('TOLVEN_FIXTURE_APP is not set: scripts/test.sh builds the app with moved ports');
    return;
  }
  const moved = readServicePorts(builtServiceFile(FIXTURE_APP));
  assert.notDeepEqual(moved, readServicePorts(), 'the fixture build uses other ports than config/service.json');
  const w = await launch(t, { service: moved, startApp: false });
  await w.run(async ({ service, profile }) => {
    assert.equal(new URL(service.site).port, String(moved.sitePort));
    const built = JSON.parse(readFileSync(builtServiceFile(FIXTURE_APP), 'utf8'));
    assert.equal(built.downloadPage, `${service.site}/downloads/tolven`);

    const app = await w.start({ app: FIXTURE_APP });
    // The background check at the start asks the site for the release manifest.
    await waitFor(async () => (await service.log({ path: '/downloads/tolven/update.json' })).length > 0, {
      timeout: 60000, what: 'the update check on the moved site',
    });

    // Sign-in through the browser and the deep link, on the moved site.
    const signIn = await app.page(`
      const done = new Promise((r) => window.addEventListener('tolven-account', r, { once: true }));
      await window.tolvenNative.account.signIn();
      await done;
      return await window.tolvenNative.account.status();`);
    assert.deepEqual(signIn, { ok: true, value: { signedIn: true, email: 'demo@corvane.test' } });
    assert.equal(profile.browserLog().at(-1).action, 'signed-in');

    // The page's catalog on the site, a model from the preview host.
    const model = await app.page(`
      const items = await window.tolvenAutomation.loadShopCatalog();
      const variant = items[0].variants[0];
      const bytes = await window.tolvenAutomation.downloadModel(items[0], variant);
      return { url: variant.modelUrl, size: bytes.byteLength };`);
    assert.equal(model.ok, true, model.error);
    assert.equal(new URL(model.value.url).origin, service.preview);
    assert.ok(model.value.size > 0);
    assert.equal((await service.log({ path: '/api/platform/shop/previews/', host: 'preview' })).length, 1);
    assert.doesNotMatch(app.output(), /update check failed/);
  });
});
