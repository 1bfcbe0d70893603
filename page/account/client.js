// The page's client of Corvane's API and catalog. Every request goes through the native bridge,
// which adds the session; the page never holds a token.
import { failureText } from './failure.js';

export const apiOrigin = __TOLVEN_API_ORIGIN__;
export const previewOrigin = __TOLVEN_PREVIEW_ORIGIN__;

const SHOP_CATALOG_PATH = '/api/platform/admin/shop/catalog';
const OWN_DESIGNS_PATH = '/api/platform/portal/products';
const PREVIEWS_PATH = '/api/platform/shop/previews/';
const OPTION_SEPARATOR = ' \u00b7 ';
const UNREACHABLE = 'Could not reach Corvane. Check your connection.';

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

const READING_MESSAGES = {
  401: () => 'Sign in to Corvane to read the catalog.',
  other: (status) => `The catalog did not answer (${status}).`,
  0: () => UNREACHABLE,
};

const SENDING_MESSAGES = {
  401: () => 'Sign in to Corvane again.',
  other: (status) => `Corvane answered ${status}.`,
  0: () => UNREACHABLE,
};

// The native proxy answers a refused call with the bare HTTP status; every other text is a
// sentence about an unreachable service or a refused request.
export function nativeStatus(failure) {
  const text = failureText(failure);
  return /^\s*\d+\s*$/.test(text) ? Number(text) : 0;
}

function apiError(status, messages) {
  const pick = messages[status] ?? messages.other;
  return new ApiError(pick(status), status);
}

export const designApps = Object.freeze({
  dorvel: 'Dorvel',
  visket: 'Visket',
  brannow: 'Brannow',
  ketterin: 'Ketterin',
  murrick: 'Murrick',
  ostrel: 'Ostrel',
  quindle: 'Quindle',
  jabbet: 'Jabbet',
});

export function isStandApp(app) {
  return app === 'visket' || app === 'brannow';
}

export function nativeBridge() {
  return globalThis.tolvenNative || null;
}

export function isDesktop() {
  return typeof nativeBridge()?.corvane === 'function';
}

export function nativeAccount() {
  return nativeBridge()?.account || null;
}

export function openLink(url) {
  globalThis.open(url, '_blank');
}

export function absoluteThumb(thumb) {
  return typeof thumb === 'string' && thumb.startsWith('/') ? apiOrigin + thumb : thumb;
}

export async function nativeFetch(url) {
  try {
    return await nativeBridge().corvane(url);
  } catch (failure) {
    throw apiError(nativeStatus(failure), READING_MESSAGES);
  }
}

function decodeText(bytes) {
  return new TextDecoder().decode(bytes);
}

export async function apiGetJson(path) {
  return JSON.parse(decodeText(await nativeFetch(apiOrigin + path)));
}

export async function apiGetBlob(path) {
  return new Blob([await nativeFetch(apiOrigin + path)]);
}

async function sendBody({ json, form }) {
  if (form != null) {
    // The web view's own multipart encoder, boundary included in its content type.
    const encoded = new Response(form);
    return { contentType: encoded.headers.get('content-type'), body: await encoded.arrayBuffer() };
  }
  if (json !== undefined) {
    return { contentType: 'application/json', body: new TextEncoder().encode(JSON.stringify(json)) };
  }
  return null;
}

export async function apiSend(path, options = {}) {
  const { method } = options;
  const payload = await sendBody(options);
  let bytes;
  try {
    bytes = await nativeBridge().corvaneSend(apiOrigin + path, payload ? { method, ...payload } : { method });
  } catch (failure) {
    throw apiError(nativeStatus(failure), SENDING_MESSAGES);
  }
  const text = decodeText(bytes);
  if (text === '') return {};
  try {
    return JSON.parse(text);
  } catch {
    throw apiError(0, SENDING_MESSAGES);
  }
}

class CatalogShapeError extends Error {
  constructor() {
    super('Corvane sent a catalog that could not be read.');
    this.name = 'CatalogShapeError';
  }
}

// A list the catalog must carry; a missing or mistyped one fails the whole load.
function listOf(value) {
  if (!Array.isArray(value)) throw new CatalogShapeError();
  return value.map((entry) => {
    if (entry === null || typeof entry !== 'object') throw new CatalogShapeError();
    return entry;
  });
}

function nonEmptyText(value) {
  return typeof value === 'string' && value !== '';
}

// The variant's chosen options, in their order; anything but an object means none.
function chosenOptions(variant) {
  const { options } = variant;
  return options !== null && typeof options === 'object' ? Object.entries(options) : [];
}

function variantLabel(variant, productOptions) {
  const text = chosenOptions(variant)
    .map(([key, value]) => {
      const option = productOptions.find((entry) => entry.key === key);
      const match = option?.values.find((entry) => entry.value === value);
      return match && match.label != null ? match.label : value;
    })
    .join(OPTION_SEPARATOR);
  return (text === '' ? variant.sku : text).split(OPTION_SEPARATOR)[0];
}

function shopVariant(variant, productOptions) {
  // The SKU names the variant and its file; without it the variant cannot be offered.
  if (typeof variant.sku !== 'string') throw new CatalogShapeError();
  const file = variant.previewUrl.slice(variant.previewUrl.lastIndexOf('/') + 1);
  return {
    id: variant.sku,
    label: variantLabel(variant, productOptions),
    modelUrl: previewOrigin + PREVIEWS_PATH + file,
    fileName: `${variant.sku}.${file.slice(file.lastIndexOf('.') + 1)}`,
    cover: chosenOptions(variant).some(([, value]) => value === 'wall-kit'),
  };
}

// The product's options with their value lists; a product or option without its list is not
// a catalog this client can read.
function productOptionsOf(product) {
  const options = listOf(product.options);
  for (const option of options) listOf(option.values);
  return options;
}

function shopItem(product, collection) {
  const app = nonEmptyText(product.app) ? product.app : collection.app;
  const photo = listOf(product.photos)[0];
  const productOptions = productOptionsOf(product);
  const variants = listOf(product.variants)
    .filter((variant) => nonEmptyText(variant.previewUrl) && variant.status !== 'archived')
    .map((variant) => shopVariant(variant, productOptions));
  const stand = isStandApp(app);
  return {
    id: product.slug,
    title: product.title,
    group: collection.title,
    app,
    thumb: photo ? (absoluteThumb(photo.thumb) ?? null) : null,
    color: product.design?.color?.hex ?? null,
    mount: stand ? 'stand' : 'wall',
    up: stand ? 'y' : 'z',
    private: false,
    variants,
  };
}

export async function loadShopCatalog() {
  const answer = await apiGetJson(SHOP_CATALOG_PATH);
  const items = [];
  for (const collection of listOf(answer?.collections)) {
    if (collection.status === 'archived') continue;
    for (const product of listOf(collection.products)) {
      if (product.status === 'archived') continue;
      items.push(shopItem(product, collection));
    }
  }
  return items.filter((item) => item.variants.length > 0);
}

function designGroup(app) {
  return `Your designs \u00b7 ${Object.hasOwn(designApps, app) ? designApps[app] : app}`;
}

export async function loadOwnDesigns() {
  const answer = await apiGetJson(OWN_DESIGNS_PATH);
  return listOf(answer?.items)
    .filter((design) => nonEmptyText(design.fileName) && design.status !== 'archived')
    .map((design) => ({
      id: design.id,
      title: design.name,
      group: designGroup(design.app),
      app: design.app,
      thumb: absoluteThumb(design.thumbnail) ?? null,
      color: null,
      mount: isStandApp(design.app) ? 'stand' : 'wall',
      up: 'z',
      private: true,
      variants: [
        {
          id: design.id,
          label: 'Print file',
          // The id is a value, not a path: encoded so it always names one design's model (a lone
          // surrogate, which JSON may carry, would make the encoder throw).
          modelUrl: `${apiOrigin}${OWN_DESIGNS_PATH}/${encodeURIComponent(String(design.id).toWellFormed())}/model`,
          fileName: design.fileName,
        },
      ],
    }));
}

export async function downloadModel(item, variant) {
  try {
    return await nativeFetch(variant.modelUrl);
  } catch (failure) {
    throw new Error(`Could not download ${variant.fileName}. ${failure.message}`);
  }
}
