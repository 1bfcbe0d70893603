// Misbehaviour rules: set through the control API, each matches a route of one host and answers
// in place of the service, or changes how the answer is sent (delay, hang, stall, cut off).
import { patternChunk } from './answers.mjs';

// The newest rule matching the request; a rule limited to some uses counts this one.
export function findRule(state, host, method, path) {
  for (let i = state.rules.length - 1; i >= 0; i--) {
    const r = state.rules[i];
    if (r.host && r.host !== host) continue;
    if (r.method && r.method !== method) continue;
    if (r.prefix ? !path.startsWith(r.path) : path !== r.path) continue;
    if (r.times !== undefined && --r.times <= 0) state.rules.splice(i, 1);
    return r;
  }
  return null;
}

export function addRule(state, spec) {
  if (!spec || typeof spec.route !== 'string') throw new Error('route is required, e.g. "GET /api/platform/auth/me"');
  const m = /^(?:([A-Z]+)\s+)?(\/\S*)$/.exec(spec.route.trim());
  if (!m) throw new Error(`bad route: ${spec.route}`);
  let path = m[2];
  const prefix = path.endsWith('*');
  if (prefix) path = path.slice(0, -1);
  const rule = { ...spec, id: state.nextRule++, method: m[1], path, prefix };
  if (spec.once) rule.times = 1;
  if (spec.host !== undefined && spec.host !== 'site' && spec.host !== 'preview') throw new Error('host is site or preview');
  state.rules.push(rule);
  return rule.id;
}

// The rule's own answer, or null when it leaves answering to the service.
export function ruleAnswer(rule) {
  const has = (k) => rule[k] !== undefined;
  if (!has('status') && !has('body') && !has('bodyBase64') && !has('bodyBytes') && !has('json')) return null;
  let body = Buffer.alloc(0);
  if (has('json')) body = Buffer.from(JSON.stringify(rule.json));
  if (has('body')) body = Buffer.from(String(rule.body));
  if (has('bodyBase64')) body = Buffer.from(rule.bodyBase64, 'base64');
  if (has('bodyBytes')) body = { generated: rule.bodyBytes };
  const headers = has('json') ? { 'content-type': 'application/json' } : {};
  return { status: rule.status ?? 200, headers, body };
}

// The head as the rule shapes it: its extra headers, and a length stated, false or left out.
function headFor(answer, rule, total) {
  const headers = { ...answer.headers };
  for (const [k, v] of Object.entries(rule?.headers ?? {})) headers[k.toLowerCase()] = v;
  if (rule?.chunked) delete headers['content-length'];
  else headers['content-length'] = String(rule?.contentLength ?? total);
  return headers;
}

// How many bytes of the body go out before the rule cuts or stalls the answer.
function sentLength(rule, total) {
  let limit = total;
  if (rule?.cutAfterBytes !== undefined) limit = Math.min(limit, rule.cutAfterBytes);
  if (rule?.stallAfterBytes !== undefined) limit = Math.min(limit, rule.stallAfterBytes);
  return limit;
}

async function writeBody(res, answer, rule, limit) {
  const generated = !Buffer.isBuffer(answer.body);
  const step = 1 << 16;
  for (let off = 0; off < limit && !res.destroyed; off += step) {
    const n = Math.min(step, limit - off);
    const chunk = generated ? patternChunk(off, n) : answer.body.subarray(off, off + n);
    if (!res.write(chunk)) await drained(res);
    if (rule?.bodyDelayMs) await sleep(rule.bodyDelayMs);
  }
}

// Sends the answer as the rule (if any) says; `held` keeps the answers stalled on purpose.
export async function send(res, answer, rule, held) {
  const total = Buffer.isBuffer(answer.body) ? answer.body.length : answer.body.generated;
  res.writeHead(answer.status, headFor(answer, rule, total));
  const limit = sentLength(rule, total);
  await writeBody(res, answer, rule, limit);
  if (res.destroyed) return;
  if (rule?.cutAfterBytes !== undefined && limit < total) {
    breakOff(res);
  } else if (rule?.stallAfterBytes !== undefined && limit < total) {
    held.add(res);
    res.on('close', () => held.delete(res));
  } else if (!rule?.chunked && rule?.contentLength !== undefined && rule.contentLength > limit) {
    // Declared more than was sent: the client sees the connection break.
    breakOff(res);
  } else {
    res.end();
  }
}

function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}

// Closes the connection after what was written has gone out, so the client reads a short body.
function breakOff(res) {
  const socket = res.socket;
  if (!socket) return;
  socket.end();
  setTimeout(() => socket.destroy(), 2000).unref();
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}
