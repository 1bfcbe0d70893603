import { vi } from 'vitest';

// A stand-in for the shell's bridge object with the reject shapes of the real one: the proxy
// members reject with Errors holding the native text, the account members with the bare text.
export function installBridge({ corvane, corvaneSend, account } = {}) {
  const bridge = {
    version: 3,
    platform: 'desktop',
    saveFile: vi.fn(async () => true),
    account,
    corvane: vi.fn(corvane ?? (async () => new ArrayBuffer(0))),
    corvaneSend: vi.fn(corvaneSend ?? (async () => new ArrayBuffer(0))),
  };
  globalThis.tolvenNative = bridge;
  return bridge;
}

export function bytesOf(text) {
  return new TextEncoder().encode(text).buffer;
}

export function jsonBytes(value) {
  return bytesOf(JSON.stringify(value));
}

export function nativeFailure(text) {
  return async () => {
    throw new Error(text);
  };
}
