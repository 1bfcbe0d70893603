// What a signed-in maker reads and changes: the shop catalog and the maker's own designs with
// their print files; plus the pictures and preview models both hosts serve without sign-in.
import { catalog, designFiles, previews, thumbnailSvg } from './data.mjs';
import { bytes, empty, json, modelType, notFound, parseJson } from './answers.mjs';
import { saveState } from './state.mjs';

const PREVIEW_PREFIX = '/api/platform/shop/previews/';

function addDesign(svc, body) {
  const d = parseJson(body);
  if (!d || typeof d.name !== 'string' || !d.name) return json(400, { error: 'A design needs a name.' });
  const item = {
    id: `d-${svc.state.nextDesign++}`,
    name: d.name,
    app: typeof d.app === 'string' ? d.app : 'dorvel',
    thumbnail: null,
    fileName: typeof d.fileName === 'string' ? d.fileName : '',
    status: 'active',
  };
  svc.state.designs.push(item);
  saveState(svc);
  return json(201, item);
}

// One design's print file (GET .../model) or its removal (DELETE).
function designRoute(svc, method, path) {
  const design = /^\/api\/platform\/portal\/products\/([^/]+)(\/model)?$/.exec(path);
  if (!design) return undefined;
  const i = svc.state.designs.findIndex((d) => d.id === design[1]);
  if (i < 0) return json(404, { error: 'No such design.' });
  if (design[2] && method === 'GET') {
    const f = designFiles[design[1]];
    return f ? bytes(200, f, modelType(svc.state.designs[i].fileName)) : json(404, { error: 'No print file.' });
  }
  if (!design[2] && method === 'DELETE') {
    svc.state.designs.splice(i, 1);
    saveState(svc);
    return empty(204);
  }
  return undefined;
}

// The catalog and the designs, for a signed-in maker; undefined for other paths.
export function catalogRoute(svc, req, path, body) {
  const m = req.method;
  if (path === '/api/platform/admin/shop/catalog' && m === 'GET') return json(200, catalog(svc.site));
  if (path === '/api/platform/portal/products' && m === 'GET') return json(200, { items: svc.state.designs });
  if (path === '/api/platform/portal/products' && m === 'POST') return addDesign(svc, body);
  return designRoute(svc, m, path);
}

// Thumbnails and preview models on the site; undefined for other paths.
export function mediaRoute(method, path) {
  if (method !== 'GET') return undefined;
  if (path.startsWith('/media/')) return bytes(200, thumbnailSvg(path.slice(7).replace(/\.svg$/, '')), 'image/svg+xml');
  if (path.startsWith('/files/')) {
    const f = previews[path.slice(7)];
    return f ? bytes(200, f, modelType(path)) : notFound();
  }
  return undefined;
}

// The shop-preview host serves the preview models and nothing else.
export function previewRoute(req, url) {
  if (req.method === 'GET' && url.pathname.startsWith(PREVIEW_PREFIX)) {
    const f = previews[url.pathname.slice(PREVIEW_PREFIX.length)];
    if (f) return bytes(200, f, modelType(url.pathname));
  }
  return notFound();
}
