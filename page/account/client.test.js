// @vitest-environment node
import { describe, test, expect, vi } from 'vitest';
import {
  ApiError,
  absoluteThumb,
  apiGetBlob,
  apiGetJson,
  apiOrigin,
  apiSend,
  designApps,
  downloadModel,
  isDesktop,
  isStandApp,
  loadOwnDesigns,
  loadShopCatalog,
  nativeAccount,
  nativeBridge,
  nativeFetch,
  openLink,
  previewOrigin,
} from './client.js';
import { installBridge, bytesOf, jsonBytes, nativeFailure } from '../test/fake-bridge.js';
import { readServiceOrigins } from '../tools/service-origins.js';
import { fileURLToPath } from 'node:url';

const UNREACHABLE = 'Could not reach Corvane. Check your connection.';

test('the origins are the maker hosts of the shared settings file', () => {
  const settings = readServiceOrigins(fileURLToPath(new URL('../../config/service.json', import.meta.url)));
  expect(apiOrigin).toBe(settings.apiOrigin);
  expect(previewOrigin).toBe(settings.previewOrigin);
  expect(apiOrigin).toMatch(/^https:\/\/[^/]+$/);
});

describe('native failures become ApiErrors', () => {
  // [what the bridge rejects with, status, reading message, sending message]
  const cases = [
    [new Error('401'), 401, 'Sign in to Corvane to read the catalog.', 'Sign in to Corvane again.'],
    [new Error('404'), 404, 'The catalog did not answer (404).', 'Corvane answered 404.'],
    [new Error('413'), 413, 'The catalog did not answer (413).', 'Corvane answered 413.'],
    [new Error('500'), 500, 'The catalog did not answer (500).', 'Corvane answered 500.'],
    [new Error(' 502\n'), 502, 'The catalog did not answer (502).', 'Corvane answered 502.'],
    ['401', 401, 'Sign in to Corvane to read the catalog.', 'Sign in to Corvane again.'],
    [new Error('Could not reach Corvane: connection refused'), 0, UNREACHABLE, UNREACHABLE],
    [new Error('401 Unauthorized'), 0, UNREACHABLE, UNREACHABLE],
    [new Error('-401'), 0, UNREACHABLE, UNREACHABLE],
    [new Error('4.5'), 0, UNREACHABLE, UNREACHABLE],
    [new Error(''), 0, UNREACHABLE, UNREACHABLE],
    [new Error('0'), 0, UNREACHABLE, UNREACHABLE],
    [undefined, 0, UNREACHABLE, UNREACHABLE],
  ];

  test.each(cases)('reading, rejected with %s', async (failure, status, reading) => {
    installBridge({ corvane: () => Promise.reject(failure) });
    const error = await nativeFetch(`${apiOrigin}/api/x`).catch((e) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toBeInstanceOf(Error);
    expect([error.status, error.message]).toEqual([status, reading]);
  });

  test.each(cases)('sending, rejected with %s', async (failure, status, _reading, sending) => {
    installBridge({ corvaneSend: () => Promise.reject(failure) });
    const error = await apiSend('/api/x', { method: 'POST' }).catch((e) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect([error.status, error.message]).toEqual([status, sending]);
  });

  test('a bridge that throws while preparing the call also becomes an ApiError', async () => {
    installBridge({
      corvane: () => {
        throw new Error('401');
      },
    });
    await expect(apiGetJson('/api/x')).rejects.toMatchObject({ status: 401 });
  });

  test('without a bridge the service counts as unreachable', async () => {
    await expect(nativeFetch(`${apiOrigin}/a`)).rejects.toMatchObject({ status: 0, message: UNREACHABLE });
    await expect(apiSend('/a', { method: 'POST' })).rejects.toMatchObject({ status: 0, message: UNREACHABLE });
  });
});

describe('reading', () => {
  test('apiGetJson asks the bridge for apiOrigin + path and decodes UTF-8 JSON', async () => {
    const bridge = installBridge({ corvane: async () => jsonBytes({ name: 'Blüte · 2' }) });
    await expect(apiGetJson('/api/platform/me')).resolves.toEqual({ name: 'Blüte · 2' });
    expect(bridge.corvane).toHaveBeenCalledWith(`${apiOrigin}/api/platform/me`);
  });

  test('apiGetJson fails with the parse error, not an ApiError, on an answer that is not JSON', async () => {
    installBridge({ corvane: async () => bytesOf('<html>') });
    const error = await apiGetJson('/api/x').catch((e) => e);
    expect(error).toBeInstanceOf(SyntaxError);
    expect(error).not.toBeInstanceOf(ApiError);
  });

  test('apiGetBlob gives the bytes as a blob without a media type', async () => {
    installBridge({ corvane: async () => new Uint8Array([1, 2, 255]).buffer });
    const blob = await apiGetBlob('/api/file');
    expect(blob.type).toBe('');
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([1, 2, 255]);
  });

  test('nativeFetch hands back the answer buffer as it came', async () => {
    const buffer = new ArrayBuffer(8);
    installBridge({ corvane: async () => buffer });
    expect(await nativeFetch('https://example.test/a')).toBe(buffer);
  });
});

describe('apiSend', () => {
  async function sent(options, answer = bytesOf('')) {
    const bridge = installBridge({ corvaneSend: async () => answer });
    const result = await apiSend('/api/platform/posts', options);
    const [url, init] = bridge.corvaneSend.mock.calls[0];
    expect(url).toBe(`${apiOrigin}/api/platform/posts`);
    const body = init.body === undefined ? undefined : new TextDecoder().decode(init.body);
    return { result, init, body };
  }

  test('neither json nor form: no body and no content type', async () => {
    const { init } = await sent({ method: 'DELETE' });
    expect(init).toEqual({ method: 'DELETE' });
  });

  test.each([
    ['null', null, 'null'],
    ['an object', { caption: 'Grüße', tags: ['a'] }, '{"caption":"Grüße","tags":["a"]}'],
    ['false', false, 'false'],
    ['an empty text', '', '""'],
  ])('json %s is sent as its JSON text under application/json', async (_name, json, text) => {
    const { init, body } = await sent({ method: 'POST', json });
    expect(init.method).toBe('POST');
    expect(init.contentType).toBe('application/json');
    expect(body).toBe(text);
  });

  test('form wins over json and goes as multipart with its own boundary', async () => {
    const form = new FormData();
    form.append('title', 'Ripple');
    form.append('file', new File(['solid x'], 'x.stl', { type: 'model/stl' }));
    const { init, body } = await sent({ method: 'POST', json: { ignored: true }, form });
    const boundary = /^multipart\/form-data; boundary=(.+)$/.exec(init.contentType)?.[1];
    expect(boundary).toBeTruthy();
    expect(body).toContain(`--${boundary}`);
    expect(body).toContain('name="title"\r\n\r\nRipple');
    expect(body).toContain('filename="x.stl"');
    expect(body).toContain('solid x');
    expect(body).not.toContain('ignored');
  });

  test.each([
    ['an empty answer', '', {}],
    ['a JSON answer', '{"id":"p1"}', { id: 'p1' }],
    ['a JSON null', 'null', null],
  ])('%s', async (_name, answer, expected) => {
    const { result } = await sent({ method: 'POST' }, bytesOf(answer));
    expect(result).toEqual(expected);
  });

  test('an answer that is not JSON is status 0', async () => {
    installBridge({ corvaneSend: async () => bytesOf('<html>oops') });
    await expect(apiSend('/a', { method: 'POST' })).rejects.toMatchObject({
      name: 'ApiError',
      status: 0,
      message: UNREACHABLE,
    });
  });
});

test.each([
  ['/media/x.jpg', `${apiOrigin}/media/x.jpg`],
  ['https://cdn.example.test/x.jpg', 'https://cdn.example.test/x.jpg'],
  ['media/x.jpg', 'media/x.jpg'],
  ['', ''],
  [null, null],
  [undefined, undefined],
])('absoluteThumb(%j)', (thumb, expected) => {
  expect(absoluteThumb(thumb)).toBe(expected);
});

describe('bridge lookup', () => {
  test('without the bridge object there is nothing', () => {
    expect(nativeBridge()).toBeNull();
    expect(nativeAccount()).toBeNull();
    expect(isDesktop()).toBe(false);
  });

  test('the bridge is looked up at every call', () => {
    const account = { status: vi.fn(), signIn: vi.fn(), signOut: vi.fn() };
    const bridge = installBridge({ account });
    expect(nativeBridge()).toBe(bridge);
    expect(nativeAccount()).toBe(account);
    expect(isDesktop()).toBe(true);
    globalThis.tolvenNative = { account };
    expect(isDesktop()).toBe(false);
  });

  test('openLink opens the address in a new window', () => {
    const open = vi.fn(() => null);
    vi.stubGlobal('open', open);
    expect(openLink('https://corvane.example/connect')).toBeUndefined();
    expect(open).toHaveBeenCalledWith('https://corvane.example/connect', '_blank');
    vi.unstubAllGlobals();
  });
});

test('the maker studios', () => {
  expect(Object.keys(designApps)).toEqual([
    'dorvel', 'visket', 'brannow', 'ketterin', 'murrick', 'ostrel', 'quindle', 'jabbet',
  ]);
  expect(designApps.quindle).toBe('Quindle');
  expect(Object.keys(designApps).filter(isStandApp)).toEqual(['visket', 'brannow']);
  expect(isStandApp('constructor')).toBe(false);
});
