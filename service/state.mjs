// The service's state: accounts, sign-in codes, tokens, designs, misbehaviour rules, the request
// log and the offered release. Accounts, tokens and designs outlive a restart when a state file
// is given.
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { ownDesigns } from './data.mjs';

export const DEMO = { email: 'demo@corvane.test', password: 'demo', name: 'Demo Maker' };

// Back to a fresh start; answers held open on purpose are dropped.
export function resetState(svc) {
  const { state, options } = svc;
  state.accounts = new Map([[DEMO.email, { password: DEMO.password, name: DEMO.name }]]);
  state.codes = new Map();
  state.tokens = new Map();
  state.designs = ownDesigns();
  state.nextDesign = 2001;
  state.rules = [];
  state.nextRule = 1;
  state.log = [];
  state.seq = 0;
  state.codeTtlMs = options.codeTtlMs ?? 10 * 60 * 1000;
  // Off unless asked for: a newer signed release would be installed over the running build.
  state.release = svc.makeRelease({ noUpdate: options.offerUpdate === false });
  for (const res of svc.held) res.destroy();
  svc.held.clear();
  svc.hung.clear();
}

export function saveState(svc) {
  const { state, stateFile } = svc;
  if (!stateFile) return;
  const kept = {
    accounts: [...state.accounts],
    tokens: [...state.tokens],
    designs: state.designs,
    nextDesign: state.nextDesign,
  };
  mkdirSync(dirname(stateFile), { recursive: true });
  const part = `${stateFile}.part`;
  writeFileSync(part, `${JSON.stringify(kept)}\n`, { mode: 0o600 });
  renameSync(part, stateFile);
}

export function loadState(svc) {
  const { state, stateFile } = svc;
  let kept;
  try {
    kept = JSON.parse(readFileSync(stateFile, 'utf8'));
  } catch (e) {
    if (e.code !== 'ENOENT') process.stderr.write(`stand-in: ${stateFile} is unreadable, starting afresh (${e.message})\n`);
    return false;
  }
  state.accounts = new Map(kept.accounts);
  state.tokens = new Map(kept.tokens);
  state.designs = kept.designs;
  state.nextDesign = kept.nextDesign;
  return true;
}

// Answers every hanging request now, as its rule or the service would have; gives how many.
export function unhang(svc) {
  const waiting = [...svc.hung.values()];
  svc.hung.clear();
  for (const answer of waiting) answer();
  return waiting.length;
}
