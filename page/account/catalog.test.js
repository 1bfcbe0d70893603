// @vitest-environment node
import { describe, test, expect } from 'vitest';
import {
  ApiError,
  apiOrigin,
  downloadModel,
  loadOwnDesigns,
  loadShopCatalog,
  previewOrigin,
} from './client.js';
import { installBridge, jsonBytes, nativeFailure } from '../test/fake-bridge.js';

const PREVIEWS = `${previewOrigin}/api/platform/shop/previews/`;

function serveCatalog(answer) {
  return installBridge({
    corvane: async (url) => {
      if (url === `${apiOrigin}/api/platform/admin/shop/catalog`) return jsonBytes(answer);
      if (url === `${apiOrigin}/api/platform/portal/products`) return jsonBytes(answer);
      throw new Error('404');
    },
  });
}

const shopFixture = {
  collections: [
    {
      title: 'Retired',
      app: 'dorvel',
      status: 'archived',
      products: [
        { slug: 'old', title: 'Old', status: 'active', photos: [], options: [], variants: [{ sku: 'O-1', previewUrl: '/f/o.glb' }] },
      ],
    },
    {
      title: 'Wall art',
      app: 'dorvel',
      status: 'active',
      products: [
        {
          slug: 'ripple',
          title: 'Ripple',
          app: '',
          status: 'active',
          photos: [{ thumb: '/media/ripple.jpg' }, { thumb: '/media/second.jpg' }],
          design: { color: { hex: '#d6f26b' } },
          options: [
            { key: 'size', values: [{ value: 's', label: 'Small' }, { value: 'm', label: 'Medium' }] },
            { key: 'color', values: [{ value: 'red', label: 'Red' }] },
          ],
          variants: [
            { sku: 'A-1', status: 'active', previewUrl: 'https://files.example.test/files/abc.glb', options: { size: 's', color: 'red' } },
            { sku: 'A-2', status: 'archived', previewUrl: '/files/a2.glb', options: { size: 'm' } },
            { sku: 'A-3', status: 'active', previewUrl: '', options: { size: 'm' } },
            { sku: 'A-4', status: 'active', options: { size: 'm' } },
            { sku: 'A-5', status: 'active', previewUrl: '/files/noext', options: {} },
            { sku: 'A-6', previewUrl: '/files/kit.v2.3mf', options: { size: 'xl', layout: 'wall-kit' } },
          ],
        },
        { slug: 'gone', title: 'Gone', status: 'archived', photos: [], variants: [{ sku: 'G-1', previewUrl: '/g.glb' }] },
        {
          slug: 'unprintable',
          title: 'Unprintable',
          status: 'active',
          photos: [],
          options: [],
          variants: [
            { sku: 'U-1', status: 'archived', previewUrl: '/u.glb' },
            { sku: 'U-2', previewUrl: '' },
          ],
        },
        {
          slug: 'lamp',
          title: 'Lamp',
          app: 'visket',
          status: 'active',
          photos: [{ thumb: 'https://cdn.example.test/lamp.jpg' }],
          options: [],
          variants: [{ sku: 'L-1', previewUrl: '/p/lamp.stl', options: {} }],
        },
      ],
    },
    {
      title: 'Planters',
      app: 'brannow',
      products: [{ slug: 'pot', title: 'Pot', photos: [], options: [], variants: [{ sku: 'P-1', previewUrl: '/p/pot.stl' }] }],
    },
  ],
};

describe('loadShopCatalog', () => {
  test('builds items by every rule of the catalog', async () => {
    const bridge = serveCatalog(shopFixture);
    const items = await loadShopCatalog();
    expect(bridge.corvane).toHaveBeenCalledWith(`${apiOrigin}/api/platform/admin/shop/catalog`);
    expect(items).toEqual([
      {
        id: 'ripple',
        title: 'Ripple',
        group: 'Wall art',
        app: 'dorvel',
        thumb: `${apiOrigin}/media/ripple.jpg`,
        color: '#d6f26b',
        mount: 'wall',
        up: 'z',
        private: false,
        variants: [
          { id: 'A-1', label: 'Small', modelUrl: `${PREVIEWS}abc.glb`, fileName: 'A-1.glb', cover: false },
          { id: 'A-5', label: 'A-5', modelUrl: `${PREVIEWS}noext`, fileName: 'A-5.noext', cover: false },
          { id: 'A-6', label: 'xl', modelUrl: `${PREVIEWS}kit.v2.3mf`, fileName: 'A-6.3mf', cover: true },
        ],
      },
      {
        id: 'lamp',
        title: 'Lamp',
        group: 'Wall art',
        app: 'visket',
        thumb: 'https://cdn.example.test/lamp.jpg',
        color: null,
        mount: 'stand',
        up: 'y',
        private: false,
        variants: [{ id: 'L-1', label: 'L-1', modelUrl: `${PREVIEWS}lamp.stl`, fileName: 'L-1.stl', cover: false }],
      },
      {
        id: 'pot',
        title: 'Pot',
        group: 'Planters',
        app: 'brannow',
        thumb: null,
        color: null,
        mount: 'stand',
        up: 'y',
        private: false,
        variants: [{ id: 'P-1', label: 'P-1', modelUrl: `${PREVIEWS}pot.stl`, fileName: 'P-1.stl', cover: false }],
      },
    ]);
    expect(Object.keys(items[0])).toEqual(['id', 'title', 'group', 'app', 'thumb', 'color', 'mount', 'up', 'private', 'variants']);
    expect(Object.keys(items[0].variants[0])).toEqual(['id', 'label', 'modelUrl', 'fileName', 'cover']);
  });

  const sizes = { key: 'size', values: [{ value: 's', label: 'Small' }, { value: 'b', label: 'Big · Bold' }] };
  const colours = { key: 'color', values: [{ value: 'red', label: 'Red' }] };
  test.each([
    ['no options', undefined, 'SKU-9'],
    ['an empty options object', {}, 'SKU-9'],
    ['size s then colour red', { size: 's', color: 'red' }, 'Small'],
    ['colour first', { color: 'red', size: 's' }, 'Red'],
    ['a value the product does not label', { size: 'xl', color: 'red' }, 'xl'],
    ['a value labelled only under another key', { color: 's' }, 's'],
    ['a first label holding the separator', { size: 'b' }, 'Big'],
    ['one empty value', { size: '' }, 'SKU-9'],
  ])('label for %s', async (_name, options, label) => {
    serveCatalog({
      collections: [
        {
          title: 'C',
          app: 'dorvel',
          products: [
            { slug: 'p', title: 'P', photos: [], options: [sizes, colours], variants: [{ sku: 'SKU-9', previewUrl: '/f/x.glb', options }] },
          ],
        },
      ],
    });
    const [item] = await loadShopCatalog();
    expect(item.variants[0].label).toBe(label);
  });

  test('a refused read is passed on unchanged', async () => {
    installBridge({ corvane: nativeFailure('401') });
    const error = await loadShopCatalog().catch((e) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect([error.status, error.message]).toEqual([401, 'Sign in to Corvane to read the catalog.']);
  });

  const withProduct = (fields) => ({
    collections: [{ title: 'C', app: 'dorvel', products: [{ slug: 'p', photos: [], options: [], variants: [], ...fields }] }],
  });
  test.each([
    ['no collections list', {}],
    ['a null answer', null],
    ['a collection without products', { collections: [{ title: 'C', app: 'dorvel' }] }],
    ['a product without variants', withProduct({ variants: undefined })],
    ['a collection that is not an object', { collections: [null] }],
    ['a product without photos', withProduct({ photos: undefined })],
    ['a product whose photos are not a list', withProduct({ photos: { thumb: '/m.jpg' } })],
    ['a product without options', withProduct({ options: undefined })],
    ['a product whose options are null', withProduct({ options: null })],
    ['an option without values', withProduct({ options: [{ key: 'size' }] })],
    ['an option whose values are not a list', withProduct({ options: [{ key: 'size', values: 's' }] })],
    ['a variant without a SKU', { collections: [{ title: 'C', products: [{ slug: 'p', variants: [{ previewUrl: '/f/a.glb' }] }] }] }],
    ['a variant whose SKU is not text', { collections: [{ title: 'C', products: [{ slug: 'p', variants: [{ sku: 7, previewUrl: '/f/a.glb' }] }] }] }],
  ])('an answer with %s fails the load', async (_name, answer) => {
    serveCatalog(answer);
    await expect(loadShopCatalog()).rejects.toThrow('Corvane sent a catalog that could not be read.');
  });
});

describe('loadOwnDesigns', () => {
  test('lists the printable designs', async () => {
    const bridge = serveCatalog({
      items: [
        { id: 'd1', name: 'Ripple', app: 'dorvel', thumbnail: '/media/d1.png', fileName: 'ripple.3mf', status: 'ready' },
        { id: 'd2', name: 'Lamp', app: 'visket', thumbnail: 'https://cdn.example.test/d2.png', fileName: 'lamp.stl' },
        { id: 'd3', name: 'Empty file name', app: 'dorvel', fileName: '' },
        { id: 'd4', name: 'No file', app: 'dorvel' },
        { id: 'd5', name: 'Old', app: 'dorvel', fileName: 'old.stl', status: 'archived' },
        { id: 'd6', name: 'Mystery', app: 'zentrum', thumbnail: null, fileName: 'm.glb' },
        { id: 'd7', name: 'Proto', app: 'constructor', fileName: 'p.obj' },
      ],
    });
    const items = await loadOwnDesigns();
    expect(bridge.corvane).toHaveBeenCalledWith(`${apiOrigin}/api/platform/portal/products`);
    const own = (id, fileName) => [{ id, label: 'Print file', modelUrl: `${apiOrigin}/api/platform/portal/products/${id}/model`, fileName }];
    expect(items).toEqual([
      { id: 'd1', title: 'Ripple', group: 'Your designs · Dorvel', app: 'dorvel', thumb: `${apiOrigin}/media/d1.png`, color: null, mount: 'wall', up: 'z', private: true, variants: own('d1', 'ripple.3mf') },
      { id: 'd2', title: 'Lamp', group: 'Your designs · Visket', app: 'visket', thumb: 'https://cdn.example.test/d2.png', color: null, mount: 'stand', up: 'z', private: true, variants: own('d2', 'lamp.stl') },
      { id: 'd6', title: 'Mystery', group: 'Your designs · zentrum', app: 'zentrum', thumb: null, color: null, mount: 'wall', up: 'z', private: true, variants: own('d6', 'm.glb') },
      { id: 'd7', title: 'Proto', group: 'Your designs · constructor', app: 'constructor', thumb: null, color: null, mount: 'wall', up: 'z', private: true, variants: own('d7', 'p.obj') },
    ]);
    expect('cover' in items[0].variants[0]).toBe(false);
  });

  test('a design id cannot step out of its own model path', async () => {
    serveCatalog({ items: [{ id: '../../admin/x?y', name: 'Odd', app: 'dorvel', fileName: 'o.stl' }] });
    const [item] = await loadOwnDesigns();
    expect(item.variants[0].modelUrl).toBe(`${apiOrigin}/api/platform/portal/products/..%2F..%2Fadmin%2Fx%3Fy/model`);
  });

  test('a design id that is not well-formed text still names one design', async () => {
    // JSON may carry a lone surrogate, which the URI encoder refuses.
    serveCatalog({ items: [{ id: 'a\ud800/b', name: 'Odd', app: 'dorvel', fileName: 'o.stl' }] });
    const [item] = await loadOwnDesigns();
    expect(item.variants[0].modelUrl).toBe(`${apiOrigin}/api/platform/portal/products/a%EF%BF%BD%2Fb/model`);
  });

  test('a refused read is passed on unchanged, and a missing list fails', async () => {
    installBridge({ corvane: nativeFailure('500') });
    await expect(loadOwnDesigns()).rejects.toMatchObject({ name: 'ApiError', status: 500 });
    serveCatalog({ products: [] });
    await expect(loadOwnDesigns()).rejects.toThrow('Corvane sent a catalog that could not be read.');
  });
});

describe('downloadModel', () => {
  const item = { id: 'ripple', variants: [] };
  const variant = { id: 'A-1', label: 'Small', modelUrl: `${PREVIEWS}abc.glb`, fileName: 'A-1.glb', cover: false };

  test('returns the model bytes as they came, fetched by the variant address', async () => {
    const bytes = new Uint8Array([103, 108, 84, 70]).buffer;
    const bridge = installBridge({ corvane: async () => bytes });
    expect(await downloadModel(item, variant)).toBe(bytes);
    expect(bridge.corvane).toHaveBeenCalledWith(`${PREVIEWS}abc.glb`);
  });

  test.each([
    ['404', 'Could not download A-1.glb. The catalog did not answer (404).'],
    ['401', 'Could not download A-1.glb. Sign in to Corvane to read the catalog.'],
    ['The transfer was broken off.', 'Could not download A-1.glb. Could not reach Corvane. Check your connection.'],
  ])('a failure %j is a plain error without status', async (native, message) => {
    installBridge({ corvane: nativeFailure(native) });
    const error = await downloadModel(item, variant).catch((e) => e);
    expect(error).toBeInstanceOf(Error);
    expect(error).not.toBeInstanceOf(ApiError);
    expect(error.message).toBe(message);
    expect('status' in error).toBe(false);
  });
});
