// An installed copy (`cmake --install`) takes the browser's sign-in callback: the install
// registers its desktop entry for tolven: links, and xdg-open hands the link to it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { APP, launch, runCommand, waitFor } from './harness.mjs';

const run = async (cmd, args, env) => {
  const r = await runCommand(cmd, args, { env, timeout: 300000 });
  return { code: r.code, output: r.stdout + r.stderr };
};

test('an installed copy signs in through a tolven: link opened with xdg-open', async (t) => {
  const w = await launch(t, { browserMode: 'link', startApp: false });
  await w.run(async ({ profile }) => {
    // A desktop where nothing takes tolven: links yet: only the recording browser is set up.
    rmSync(join(profile.dirs.data, 'applications', 'tolven-studio.desktop'));
    const mimeapps = join(profile.dirs.config, 'mimeapps.list');
    writeFileSync(mimeapps, readFileSync(mimeapps, 'utf8').replace(/^x-scheme-handler\/tolven=.*\n/m, ''));

    const prefix = join(profile.dirs.root, 'prefix');
    const installed = await run('cmake', ['--install', dirname(dirname(APP)), '--prefix', prefix], profile.env);
    assert.equal(installed.code, 0, installed.output);
    assert.match(readFileSync(join(prefix, 'share/applications/tolven-studio.desktop'), 'utf8'),
      new RegExp(`^Exec=${join(prefix, 'bin/tolven-studio')} --open-url %u$`, 'm'));

    const app = await w.start({ app: join(prefix, 'bin/tolven-studio') });
    const events = () => app.driver.executeScript('return window.__accountEvents');
    await app.driver.executeScript(
      "window.__accountEvents = 0; window.addEventListener('tolven-account', () => { window.__accountEvents += 1; });");
    assert.deepEqual(await app.page('return await window.tolvenNative.account.signIn();'), { ok: true, value: null });
    const opened = await waitFor(() => profile.browserLog().find((e) => e.action === 'link'), {
      timeout: 60000, what: 'the login page in the browser',
    });
    assert.match(opened.link, /^tolven:\/\/auth\?/);

    // The desktop's way of opening the callback, in the app's session.
    const delivered = await run('xdg-open', [opened.link], app.env);
    assert.equal(delivered.code, 0, delivered.output);
    await waitFor(async () => (await events()) > 0, { timeout: 60000, what: 'the tolven-account event' });
    assert.deepEqual(await app.page('return await window.tolvenNative.account.status();'), {
      ok: true, value: { signedIn: true, email: 'demo@corvane.test' },
    });
    assert.equal(profile.readSession()?.json?.email, 'demo@corvane.test');
  });
});
