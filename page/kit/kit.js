// The studio's UI kit, built once per React instance and frozen so no view can patch it.
import './kit.css';

const kits = new WeakMap();

export function buttonClassName({ variant = 'ghost', compact = false, fullWidth = false, className } = {}) {
  return [
    'corvane-ui-button',
    `corvane-ui-button--${variant}`,
    compact ? 'corvane-ui-button--compact' : '',
    fullWidth ? 'cv-full-width' : '',
    className,
  ]
    .filter(Boolean)
    .join(' ');
}

// The word mark: an emblem of stacked print layers in a ring, then the lettering, all strokes in
// currentColor so the surrounding style decides its colour.
const LOGO_STROKES = [
  'M408 502H528M420 462H516M436 422H500', // emblem layers
  'M682 386H778M730 386V552', // T
  'M926 372V538H1008', // L
  'M1031 372L1075 538L1119 372', // V
  'M1238 386H1156V538H1238M1156 462H1226', // E
  'M1271 552V386L1339 538V372', // N
];

function createKit(React) {
  const h = React.createElement;

  function Button({ variant, compact, fullWidth, animated = false, type = 'button', className, children, ...rest }) {
    return h(
      'button',
      {
        ...rest,
        type,
        className: buttonClassName({ variant, compact, fullWidth, className }),
        'data-animated': animated ? '' : undefined,
      },
      children,
    );
  }

  function ProductLogo({ title = 'TOLVEN', ...rest }) {
    return h(
      'svg',
      { ...rest, viewBox: '318 312 1036 300', role: 'img' },
      h('title', null, title),
      h(
        'g',
        { fill: 'none', stroke: 'currentColor', strokeWidth: 28, strokeLinejoin: 'round' },
        h('circle', { cx: 468, cy: 462, r: 136 }),
        h('rect', { x: 811, y: 386, width: 68, height: 152, rx: 34 }), // O
        LOGO_STROKES.map((d) => h('path', { key: d, d })),
      ),
    );
  }

  return Object.freeze({ Button, ProductLogo });
}

export function kitFor(React) {
  let kit = kits.get(React);
  if (!kit) {
    kit = createKit(React);
    kits.set(React, kit);
  }
  return kit;
}
