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
// A shop answer built with `list` for each of its lists. The adversarial answers put any JSON
// anywhere; the well-formed ones keep every list a list of objects and every SKU a text, so that
// a fair share of runs gives items to check.
function shopAnswerWith({ list, sku, whole }) {
  const keys = (names) => ({ requiredKeys: whole ? names : [] });
  const variantOf = fc.record(
    {
      sku,
      status: member(text),
      previewUrl: member(text),
      options: member(fc.dictionary(text, member(fc.oneof(text, fc.constant('wall-kit'))), { maxKeys: 3 })),
    },
    keys(['sku']),
  );
  const optionOf = fc.record({ key: member(text), values: list(optionValue) }, keys(['values']));
  const productOf = fc.record(
    {
      slug: member(text),
      title: member(text),
      app: member(text),
      status: member(text),
      photos: list(fc.record({ thumb: member(text) })),
      design: member(fc.record({ color: member(fc.record({ hex: member(text) })) })),
      options: list(optionOf),
      variants: list(variantOf),
    },
    keys(['photos', 'options', 'variants']),
  );
  const collectionOf = fc.record(
    { title: member(text), app: member(text), status: member(text), products: list(productOf) },
    keys(['products']),
  );
  return fc.record({ collections: list(collectionOf) }, keys(['collections']));
}
const anyList = (arb) => member(fc.array(member(arb), { maxLength: 3 }));
const objectList = (arb) => fc.array(arb, { minLength: 1, maxLength: 3 });
const shopAnswer = fc.oneof(
  member(shopAnswerWith({ list: anyList, sku: member(text), whole: false })),
  shopAnswerWith({ list: objectList, sku: text, whole: true }),
);

// Every answer the generator makes: the load fails with the unreadable-catalog text, or each
// item it gives passes `checkItem`. Gives the number of runs whose load gave items.
async function itemsOrUnreadable(answers, load, checkItem) {
  let withItems = 0;
  await fc.assert(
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
      if (items.length > 0) withItems += 1;
    }),
    runs,
  );
  return withItems;
}

describe('loadShopCatalog', () => {
  test('gives items with preview models named after their SKU, or the unreadable-catalog failure', async () => {
    const withItems = await itemsOrUnreadable(shopAnswer, loadShopCatalog, (item) => {
      expect(item.variants.length).toBeGreaterThan(0);
      for (const v of item.variants) {
        expect(v.modelUrl.startsWith(PREVIEWS)).toBe(true);
        expect(v.modelUrl.slice(PREVIEWS.length)).not.toContain('/');
        expect(v.fileName.startsWith(`${v.id}.`)).toBe(true);
        expect(typeof v.label).toBe('string');
      }
    });
    expect(withItems).toBeGreaterThanOrEqual(runs.numRuns / 4);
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
  // Each answer is made as one case of the rule, so the expectation comes with it: a JSON text
  // (blanks around it allowed) gives its value, no bytes give {}, and anything else, blanks
  // alone included, is unreadable (status 0).
  const encode = (t) => new TextEncoder().encode(t).buffer;
  const blanks = fc.stringMatching(/^[ \t\r\n]{0,3}$/);
  const answer = fc.oneof(
    // The value a JSON text stands for (-0 is written as 0).
    fc.tuple(blanks, anyJson.map((v) => JSON.stringify(v)), blanks)
      .map(([a, text, b]) => ({ bytes: encode(a + text + b), value: JSON.parse(text) })),
    fc.constant({ bytes: new ArrayBuffer(0), value: {} }),
    blanks.filter((b) => b !== '').map((b) => ({ bytes: encode(b) })),
    // A whole JSON value followed by more than blanks is never JSON.
    fc.tuple(anyJson, fc.constantFrom('}', ']', ',', 'x', '"')).map(([v, tail]) => ({ bytes: encode(JSON.stringify(v) + tail) })),
    fc.uint8Array({ minLength: 1, maxLength: 16 }).map((b) => ({ bytes: new Uint8Array([0x3c, ...b]).buffer })),
  );
  test('gives back any JSON answer, {} for none, and status 0 for bytes that are not JSON', async () => {
    await fc.assert(
      fc.asyncProperty(answer, async ({ bytes, value }) => {
        installBridge({ corvaneSend: async () => bytes });
        const sent = apiSend('/api/platform/x', { method: 'POST', json: {} });
        if (value === undefined) await expect(sent).rejects.toMatchObject({ name: 'ApiError', status: 0, message: UNREACHABLE });
        else await expect(sent).resolves.toEqual(value);
      }),
      runs,
    );
  });
});
