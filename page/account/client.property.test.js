// @vitest-environment node
// Properties of the client's readers over generated answers: whatever Corvane sends, a load
// gives well-formed catalog items or the client's own failure, never a stray exception.
import { describe, expect, test } from 'vitest';
import fc from 'fast-check';
import { apiOrigin, apiSend, loadOwnDesigns, loadShopCatalog, nativeStatus, previewOrigin } from './client.js';
import { installBridge, jsonBytes } from '../test/fake-bridge.js';

const UNREADABLE = 'Corvane sent a catalog that could not be read.';
const UNREACHABLE = 'Could not reach Corvane. Check your connection.';
const PREVIEWS = `${previewOrigin}/api/platform/shop/previews/`;
const DESIGNS = `${apiOrigin}/api/platform/portal/products/`;
const runs = { numRuns: 1000 };

function serve(answer) {
  installBridge({ corvane: async () => jsonBytes(answer) });
}

// Members as Corvane sends them most of the time, and now and then any JSON value at all.
const anyJson = fc.jsonValue({ maxDepth: 2 });
const text = fc.oneof(fc.string({ maxLength: 12 }), fc.string({ unit: 'binary', maxLength: 6 }), fc.constantFrom('archived', 'active', '', '/a/b.glb', 'a.b/c'));
const member = (arb) => fc.oneof({ weight: 4, arbitrary: arb }, { weight: 1, arbitrary: anyJson });
const optionValue = fc.record({ value: member(text), label: member(text) }, { requiredKeys: [] });
const option = fc.record({ key: member(text), values: member(fc.array(member(optionValue), { maxLength: 3 })) }, { requiredKeys: [] });
const variant = fc.record(
  {
    sku: member(text),
    status: member(text),
    previewUrl: member(text),
    options: member(fc.dictionary(text, member(fc.oneof(text, fc.constant('wall-kit'))), { maxKeys: 3 })),
  },
  { requiredKeys: [] },
);
const product = fc.record(
  {
    slug: member(text),
    title: member(text),
    app: member(text),
    status: member(text),
    photos: member(fc.array(member(fc.record({ thumb: member(text) })), { maxLength: 2 })),
    design: member(fc.record({ color: member(fc.record({ hex: member(text) })) })),
    options: member(fc.array(member(option), { maxLength: 3 })),
    variants: member(fc.array(member(variant), { maxLength: 3 })),
  },
  { requiredKeys: [] },
);
const collection = fc.record(
  { title: member(text), app: member(text), status: member(text), products: member(fc.array(member(product), { maxLength: 3 })) },
  { requiredKeys: [] },
);
const shopAnswer = member(fc.record({ collections: member(fc.array(member(collection), { maxLength: 3 })) }, { requiredKeys: [] }));

// Every answer the generator makes: the load fails with the unreadable-catalog text, or each
// item it gives passes `checkItem`.
function itemsOrUnreadable(answers, load, checkItem) {
  return fc.assert(
    fc.asyncProperty(answers, async (answer) => {
      serve(answer);
      let items;
      try {
        items = await load();
      } catch (error) {
        expect(error.message).toBe(UNREADABLE);
        return;
      }
      items.forEach(checkItem);
    }),
    runs,
  );
}

describe('loadShopCatalog', () => {
  test('gives items with preview models named after their SKU, or the unreadable-catalog failure', async () => {
    await itemsOrUnreadable(shopAnswer, loadShopCatalog, (item) => {
      expect(item.variants.length).toBeGreaterThan(0);
      for (const v of item.variants) {
        expect(v.modelUrl.startsWith(PREVIEWS)).toBe(true);
        expect(v.modelUrl.slice(PREVIEWS.length)).not.toContain('/');
        expect(v.fileName.startsWith(`${v.id}.`)).toBe(true);
        expect(typeof v.label).toBe('string');
      }
    });
  });
});

const design = fc.record(
  { id: member(text), name: member(text), app: member(text), thumbnail: member(text), fileName: member(text), status: member(text) },
  { requiredKeys: [] },
);
const designsAnswer = member(fc.record({ items: member(fc.array(member(design), { maxLength: 4 })) }, { requiredKeys: [] }));

describe('loadOwnDesigns', () => {
  test("gives each design's model under exactly one path segment, or the unreadable-catalog failure", async () => {
    await itemsOrUnreadable(designsAnswer, loadOwnDesigns, (item) => {
      const [v] = item.variants;
      expect(v.modelUrl.startsWith(DESIGNS) && v.modelUrl.endsWith('/model')).toBe(true);
      const segment = v.modelUrl.slice(DESIGNS.length, -'/model'.length);
      expect(segment).not.toMatch(/[/?#]/);
      expect(decodeURIComponent(segment)).toBe(String(item.id));
    });
  });
});

describe('nativeStatus', () => {
  test('reads a status in digits, blanks around allowed, from a text or an Error', () => {
    fc.assert(
      fc.property(fc.nat(), fc.stringMatching(/^\s*$/), fc.stringMatching(/^\s*$/), (n, before, after) => {
        const written = `${before}${n}${after}`;
        expect(nativeStatus(written)).toBe(n);
        expect(nativeStatus(new Error(written))).toBe(n);
      }),
    );
  });

  test('any text with something besides digits and blanks gives 0', () => {
    fc.assert(
      fc.property(fc.string().filter((s) => /[^\d\s]/.test(s)), (s) => {
        expect(nativeStatus(s)).toBe(0);
        expect(nativeStatus(new Error(s))).toBe(0);
      }),
    );
  });
});

describe('apiSend', () => {
  test("gives back any JSON answer, {} for none, and status 0 for bytes that are not JSON", async () => {
    const answer = fc.oneof(
      anyJson.map((v) => ({ bytes: jsonBytes(v) })),
      fc.uint8Array({ maxLength: 16 }).map((b) => ({ bytes: b.buffer })),
    );
    await fc.assert(
      fc.asyncProperty(answer, async ({ bytes }) => {
        installBridge({ corvaneSend: async () => bytes });
        const text = new TextDecoder().decode(bytes);
        let expected;
        try {
          expected = text === '' ? {} : JSON.parse(text);
        } catch {
          expected = undefined;
        }
        const sent = apiSend('/api/platform/x', { method: 'POST', json: {} });
        if (expected === undefined) await expect(sent).rejects.toMatchObject({ name: 'ApiError', status: 0, message: UNREACHABLE });
        else await expect(sent).resolves.toEqual(expected);
      }),
      runs,
    );
  });
});

