// Demo content of the stand-in: the shop catalog, one account's own designs, and the model
// files behind them (small but valid glTF binaries and ASCII STL boxes).

// A box of the given size as a glTF 2.0 binary (positions and indices only).
export function glbBox(w, h, d) {
  const [x, y, z] = [w / 2, h / 2, d / 2];
  const pos = new Float32Array([
    -x, -y, -z, x, -y, -z, x, y, -z, -x, y, -z,
    -x, -y, z, x, -y, z, x, y, z, -x, y, z,
  ]);
  const idx = new Uint16Array([
    0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
    3, 6, 2, 3, 7, 6, 1, 2, 6, 1, 6, 5, 0, 4, 7, 0, 7, 3,
  ]);
  const bin = Buffer.concat([Buffer.from(pos.buffer), Buffer.from(idx.buffer)]);
  const json = {
    asset: { version: '2.0', generator: 'corvane stand-in' },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes: [{ mesh: 0 }],
    meshes: [{ primitives: [{ attributes: { POSITION: 0 }, indices: 1 }] }],
    accessors: [
      { bufferView: 0, componentType: 5126, count: 8, type: 'VEC3', min: [-x, -y, -z], max: [x, y, z] },
      { bufferView: 1, componentType: 5123, count: idx.length, type: 'SCALAR' },
    ],
    bufferViews: [
      { buffer: 0, byteOffset: 0, byteLength: pos.byteLength, target: 34962 },
      { buffer: 0, byteOffset: pos.byteLength, byteLength: idx.byteLength, target: 34963 },
    ],
    buffers: [{ byteLength: bin.length }],
  };
  const pad = (b, fill) => Buffer.concat([b, Buffer.alloc((4 - (b.length % 4)) % 4, fill)]);
  const jsonChunk = pad(Buffer.from(JSON.stringify(json)), 0x20);
  const binChunk = pad(bin, 0);
  const head = Buffer.alloc(12);
  head.writeUInt32LE(0x46546c67, 0);
  head.writeUInt32LE(2, 4);
  head.writeUInt32LE(12 + 8 + jsonChunk.length + 8 + binChunk.length, 8);
  const chunk = (type, body) => {
    const h = Buffer.alloc(8);
    h.writeUInt32LE(body.length, 0);
    h.writeUInt32LE(type, 4);
    return Buffer.concat([h, body]);
  };
  return Buffer.concat([head, chunk(0x4e4f534a, jsonChunk), chunk(0x004e4942, binChunk)]);
}

export function stlBox(w, h, d, name = 'box') {
  const v = (i) => [(i & 1 ? w : 0), (i & 2 ? h : 0), (i & 4 ? d : 0)];
  const faces = [
    [0, 2, 1], [1, 2, 3], [4, 5, 6], [5, 7, 6], [0, 1, 4], [1, 5, 4],
    [2, 6, 3], [3, 6, 7], [0, 4, 2], [2, 4, 6], [1, 3, 5], [3, 7, 5],
  ];
  let out = `solid ${name}\n`;
  for (const f of faces) {
    out += '  facet normal 0 0 0\n    outer loop\n';
    for (const i of f) out += `      vertex ${v(i).join(' ')}\n`;
    out += '    endloop\n  endfacet\n';
  }
  return Buffer.from(out + `endsolid ${name}\n`);
}

// Shop preview files, by the name under /api/platform/shop/previews/.
export const previews = {
  'dorvel-ledge-s.glb': glbBox(0.6, 0.04, 0.2),
  'dorvel-ledge-l.glb': glbBox(1.2, 0.04, 0.2),
  'dorvel-panel-kit.stl': stlBox(600, 600, 40, 'panel'),
  'visket-cone.glb': glbBox(0.3, 0.5, 0.3),
  'brannow-pot.glb': glbBox(0.35, 0.4, 0.35),
  'ostrel-frame': glbBox(0.5, 0.7, 0.03),
};

// Print files of own designs, by design id.
export const designFiles = {
  'd-1001': glbBox(0.8, 0.05, 0.25),
  'd-1002': stlBox(120, 300, 120, 'lamp'),
  'd-1005': glbBox(0.2, 0.2, 0.2),
};

export function catalog(site) {
  const file = (name) => `${site}/files/${name}`;
  return {
    collections: [
      {
        title: 'Dorvel Wall Shelves',
        app: 'dorvel',
        status: 'active',
        products: [
          {
            slug: 'dorvel-ledge',
            title: 'Ledge Shelf',
            app: '',
            status: 'active',
            photos: [{ thumb: '/media/dorvel-ledge.svg' }],
            design: { color: { hex: '#b07a4f' } },
            options: [
              { key: 'size', values: [{ value: 's', label: 'Small' }, { value: 'l', label: 'Large' }] },
              { key: 'finish', values: [{ value: 'oak', label: 'Oak' }] },
            ],
            variants: [
              { sku: 'DL-S', status: 'active', previewUrl: file('dorvel-ledge-s.glb'), options: { size: 's', finish: 'oak' } },
              { sku: 'DL-L', status: 'active', previewUrl: file('dorvel-ledge-l.glb'), options: { size: 'l', finish: 'oak' } },
              { sku: 'DL-X', status: 'archived', previewUrl: file('dorvel-ledge-l.glb'), options: { size: 'xl' } },
              { sku: 'DL-N', status: 'active', previewUrl: '', options: { size: 's' } },
            ],
          },
          {
            slug: 'dorvel-panel',
            title: 'Acoustic Panel',
            app: '',
            status: 'active',
            photos: [],
            options: [{ key: 'kind', values: [{ value: 'wall-kit', label: 'Wall kit' }] }],
            variants: [
              { sku: 'DP-KIT', status: 'active', previewUrl: file('dorvel-panel-kit.stl'), options: { kind: 'wall-kit' } },
            ],
          },
          {
            slug: 'dorvel-retired',
            title: 'Retired Hook',
            app: '',
            status: 'archived',
            photos: [],
            options: [],
            variants: [{ sku: 'DR-1', status: 'active', previewUrl: file('dorvel-ledge-s.glb'), options: {} }],
          },
          {
            slug: 'dorvel-unmodelled',
            title: 'Sketch Rail',
            app: '',
            status: 'active',
            photos: [],
            options: [],
            variants: [{ sku: 'DU-1', status: 'active', previewUrl: '', options: {} }],
          },
        ],
      },
      {
        title: 'Visket Lamps',
        app: 'visket',
        status: 'active',
        products: [
          {
            slug: 'visket-cone',
            title: 'Cone Lamp',
            app: 'visket',
            status: 'active',
            photos: [{ thumb: `${site}/media/visket-cone.svg` }],
            design: { color: { hex: '#e8d9b5' } },
            options: [],
            variants: [{ sku: 'VC-1', status: 'active', previewUrl: file('visket-cone.glb'), options: {} }],
          },
        ],
      },
      {
        title: 'Mixed Picks',
        app: 'ostrel',
        status: 'active',
        products: [
          {
            slug: 'brannow-pot',
            title: 'Round Planter',
            app: 'brannow',
            status: 'active',
            photos: [{ thumb: '/media/brannow-pot.svg' }],
            options: [{ key: 'colour', values: [{ value: 'sand', label: 'Sand' }] }],
            variants: [{ sku: 'BP-1', status: 'active', previewUrl: file('brannow-pot.glb'), options: { colour: 'sand' } }],
          },
          {
            slug: 'ostrel-frame',
            title: 'Picture Frame',
            app: '',
            status: 'active',
            photos: [{ thumb: '/media/ostrel-frame.svg' }],
            options: [],
            variants: [{ sku: 'OF-1', status: 'active', previewUrl: file('ostrel-frame'), options: {} }],
          },
        ],
      },
      {
        title: 'Murrick Archive',
        app: 'murrick',
        status: 'archived',
        products: [
          {
            slug: 'murrick-peg',
            title: 'Peg Board',
            app: '',
            status: 'active',
            photos: [],
            options: [],
            variants: [{ sku: 'MP-1', status: 'active', previewUrl: file('dorvel-ledge-s.glb'), options: {} }],
          },
        ],
      },
    ],
  };
}

export function ownDesigns() {
  return [
    { id: 'd-1001', name: 'Hallway Shelf', app: 'dorvel', thumbnail: '/media/d-1001.svg', fileName: 'hallway-shelf.glb', status: 'active' },
    { id: 'd-1002', name: 'Desk Lamp', app: 'visket', thumbnail: null, fileName: 'desk-lamp.stl', status: 'active' },
    { id: 'd-1003', name: 'Unfinished Idea', app: 'dorvel', thumbnail: null, fileName: '', status: 'active' },
    { id: 'd-1004', name: 'Old Bracket', app: 'dorvel', thumbnail: null, fileName: 'old-bracket.glb', status: 'archived' },
    { id: 'd-1005', name: 'Mystery Cube', app: 'zorbex', thumbnail: null, fileName: 'mystery-cube.glb', status: 'active' },
  ];
}

export function thumbnailSvg(label) {
  const text = label.replace(/[^A-Za-z0-9 -]/g, '');
  return Buffer.from(
    '<svg xmlns="http://www.w3.org/2000/svg" width="320" height="240" viewBox="0 0 320 240">' +
      '<rect width="320" height="240" fill="#d9d4cc"/>' +
      `<text x="160" y="128" font-family="sans-serif" font-size="20" text-anchor="middle" fill="#3b3631">${text}</text>` +
      '</svg>',
  );
}
