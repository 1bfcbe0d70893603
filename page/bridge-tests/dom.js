// Documents for the shell's page-side scripts: each test gets its own window at the address
// it needs, with a hand-driven clock and the script text evaluated inside it.
import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM, requestInterceptor } from 'jsdom';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const BRIDGE = readFileSync(resolve(root, 'src/app/bridge.js'), 'utf8');
export const CARRIAGE = readFileSync(resolve(root, 'src/shell/ipc.js'), 'utf8');

export const APP_URL = 'tolvenapp://localhost/index.html';

// setTimeout/clearTimeout of one window, advanced by hand.
function installClock(win) {
  let now = 0;
  let next = 0;
  const timers = new Map();
  win.setTimeout = (fn, ms) => {
    timers.set(++next, { fn, at: now + (ms || 0) });
    return next;
  };
  win.clearTimeout = (id) => {
    timers.delete(id);
  };
  return {
    advance(ms) {
      now += ms;
      for (const [id, t] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
        if (t.at > now) continue;
        timers.delete(id);
        t.fn();
      }
    },
  };
}

export function makeWindow({ url = APP_URL, html = '<!doctype html><html><head></head><body></body></html>', userAgent, frameHtml } = {}) {
  const options = { url, runScripts: 'outside-only' };
  if (userAgent || frameHtml) {
    options.resources = {
      userAgent,
      interceptors: [
        requestInterceptor(() => new Response(frameHtml || '', { headers: { 'content-type': 'text/html' } })),
      ],
    };
  }
  const dom = new JSDOM(html, options);
  const win = dom.window;
  return { dom, win, doc: win.document, clock: installClock(win) };
}

// A fake of the shell's command call: records every call and answers from `answers`
// (a function of the payload and options; a thrown value becomes the rejection).
export function installCarriage(win) {
  const calls = [];
  const answers = {};
  Object.defineProperty(win, '__TOLVEN_INTERNALS__', {
    value: {
      invoke(cmd, payload, options) {
        calls.push({ cmd, payload, options });
        const answer = answers[cmd];
        return Promise.resolve().then(() => (answer ? answer(payload, options) : null));
      },
    },
  });
  return { calls, answers };
}

// Lets every pending promise chain run to its end.
export async function settle() {
  for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r));
}

export const tag = (v) => Object.prototype.toString.call(v);

export function bytesOf(v) {
  if (tag(v) === '[object ArrayBuffer]') return Array.from(new Uint8Array(v));
  return Array.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
}
