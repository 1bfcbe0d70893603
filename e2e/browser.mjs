// The recording "system browser": the XDG handler for https and mailto in the tests' profile.
// Logs every URL; for the stand-in's login page it signs in like a user would and hands the
// resulting tolven:// link to the running app with a second launch.
import { execFile } from 'node:child_process';
import { appendFileSync, existsSync, readFileSync } from 'node:fs';
import https from 'node:https';
import { join } from 'node:path';

const dir = process.env.TOLVEN_BROWSER_DIR;
const url = process.argv[2] ?? '';
const log = (entry) => appendFileSync(join(dir, 'log.jsonl'), `${JSON.stringify({ time: Date.now(), url, ...entry })}\n`);
const modeFile = join(dir, 'mode');
const mode = existsSync(modeFile) ? readFileSync(modeFile, 'utf8').trim() : 'signin';
const ca = process.env.TOLVEN_BROWSER_CA ? readFileSync(process.env.TOLVEN_BROWSER_CA) : undefined;

function request(target, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(target, { method, headers, ca, agent: false }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(parts).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

const decode = (s) => s.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');

// Fills the form as served: every input with a name keeps its value.
function formOf(html) {
  const form = /<form[^>]*action="([^"]*)"[^>]*>([\s\S]*?)<\/form>/.exec(html);
  if (!form) throw new Error('no form on the login page');
  const fields = new URLSearchParams();
  for (const m of form[2].matchAll(/<input\b[^>]*>/g)) {
    const name = /\bname="([^"]*)"/.exec(m[0]);
    const value = /\bvalue="([^"]*)"/.exec(m[0]);
    if (name) fields.append(decode(name[1]), value ? decode(value[1]) : '');
  }
  return { action: decode(form[1]), fields };
}

async function signIn() {
  const page = await request(url);
  if (page.status !== 200) throw new Error(`login page answered ${page.status}`);
  const { action, fields } = formOf(page.text);
  const done = await request(new URL(action, url), {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: fields.toString(),
  });
  const link = done.headers.location ?? decode(/id="open-app" href="([^"]*)"/.exec(done.text)?.[1] ?? '');
  if (!link.startsWith('tolven:')) throw new Error(`sign-in gave no app link (${done.status})`);
  return link;
}

const site = process.env.TOLVEN_BROWSER_SITE ?? '';
if (mode !== 'record' && site && url.startsWith(`${site}/login/`)) {
  try {
    const link = await signIn();
    if (mode === 'link') {
      log({ action: 'link', link });
    } else {
      const code = await new Promise((resolve) =>
        execFile(process.env.TOLVEN_APP, ['--open-url', link], { timeout: 30000 }, (err) => resolve(err ? (err.code ?? 1) : 0)));
      log({ action: 'signed-in', link, openStatus: code });
    }
  } catch (e) {
    log({ action: 'failed', error: String(e?.message ?? e) });
  }
} else {
  log({ action: 'recorded' });
}
