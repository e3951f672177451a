// Where things go on the canvas: an instance's size, the layered layout of
// instances the patch gives no position (by signal flow, left to right, from
// the dagre library), free space for a new instance, and the view that fits
// a set of boxes.

import dagre from './dagre.js';

export const BOX_WIDTH = 170;
export const HEADER = 22;
export const ROW = 18;
// A source's tag sits left of the input it feeds, at most this wide, this far from the pin.
export const SOURCE_WIDTH = 150;
export const SOURCE_GAP = 16;
const GAP = 40;  // between boxes Add and the layout keep
const READABLE_SCALE = 0.5;  // a layout that fits the view at this scale or more is kept whole

export function boxHeight(pins) {
  return HEADER + Math.max(pins.inputs.length, pins.outputs.length, 1) * ROW + 6;
}

// Above this many instances the layout ranks by longest path and keeps
// dagre's first ordering of each layer, rather than balancing ranks and
// searching for fewer crossings, which grow much faster.
const SEARCH_LIMIT = 150;

// nodes: [{name, height, sources}] (sources: it has a source tag on its left);
// links: [[fromName, toName]]; screen: {width, height} of the view in pixels.
// Returns Map name -> {x, y}, the top left of each box, from (0, 0).
export function layeredLayout(nodes, links, screen) {
  const graph = new dagre.graphlib.Graph({ multigraph: true });
  const large = nodes.length > SEARCH_LIMIT;
  graph.setGraph({ rankdir: 'LR', nodesep: 30, ranksep: 70, ranker: large ? 'longest-path' : 'network-simplex' });
  graph.setDefaultEdgeLabel(() => ({}));
  const left = (node) => (node.sources ? SOURCE_WIDTH + SOURCE_GAP : 0);
  for (const node of nodes) graph.setNode(node.name, { width: BOX_WIDTH + left(node), height: node.height });
  links.forEach(([from, to], i) => { if (graph.hasNode(from) && graph.hasNode(to)) graph.setEdge(from, to, {}, String(i)); });
  dagre.layout(graph, { disableOptimalOrderHeuristic: large });
  const placed = new Map(), layerOf = new Map();
  for (const node of nodes) {
    const { x, y, width, height } = graph.node(node.name);
    placed.set(node.name, { x: x - width / 2 + left(node), y: y - height / 2 });
    layerOf.set(node.name, x);
  }
  return wrapRows(placed, layerOf, nodes, screen);
}

// A layout too wide to read when seen whole (a long chain) is cut into bands
// of whole layers stacked top to bottom, each still read left to right, so
// that it is seen whole at a larger size.
// layerOf: name -> the x of its layer's centre, the same for every box of a layer.
function wrapRows(placed, layerOf, nodes, screen) {
  const box = bounds(nodes.map((n) => ({ ...placed.get(n.name), width: BOX_WIDTH, height: n.height })));
  if (!box || fitView(box, screen.width, screen.height).k >= READABLE_SCALE) return placed;
  const bands = Math.floor(Math.sqrt(box.width / (box.height * (screen.width / screen.height))));
  if (bands < 2) return placed;
  const layers = [...new Set(layerOf.values())].sort((a, b) => a - b);
  const bandWidth = box.width / bands;
  const bandOf = new Map();
  let band = 0, start = layers[0];
  for (const x of layers) {
    if (x - start >= bandWidth && band < bands - 1) { ++band; start = x; }
    bandOf.set(x, { band, shift: start - layers[0] });
  }
  const bandHeight = box.height + 2 * GAP;
  const wrapped = new Map();
  for (const [name, at] of placed) {
    const { band: b, shift } = bandOf.get(layerOf.get(name));
    wrapped.set(name, { x: at.x - shift, y: at.y + b * bandHeight });
  }
  return wrapped;
}

// rects: [{x, y, width, height}] -> their bounding rect, or null for none.
export function bounds(rects) {
  if (rects.length === 0) return null;
  let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
  for (const r of rects) {
    x0 = Math.min(x0, r.x); y0 = Math.min(y0, r.y);
    x1 = Math.max(x1, r.x + r.width); y1 = Math.max(y1, r.y + r.height);
  }
  return { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
}

function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// The top left of a free place for a box of size within the view (a rect in
// the canvas's coordinates), nearest its start point, GAP clear of every
// rect; null when the view has no such place.
export function freeSpot(rects, size, view, start = { x: view.x + GAP, y: view.y + GAP }) {
  const step = 20;
  const candidates = [];
  for (let y = view.y + GAP / 2; y + size.height <= view.y + view.height; y += step)
    for (let x = view.x + GAP / 2; x + size.width <= view.x + view.width; x += step)
      candidates.push({ x, y, d: (x - start.x) ** 2 + (y - start.y) ** 2 });
  candidates.sort((a, b) => a.d - b.d);
  const near = rects.filter((r) => overlaps(r, { x: view.x - GAP, y: view.y - GAP, width: view.width + 2 * GAP, height: view.height + 2 * GAP }));
  for (const c of candidates) {
    const box = { x: c.x - GAP / 2, y: c.y - GAP / 2, width: size.width + GAP, height: size.height + GAP };
    if (!near.some((r) => overlaps(r, box))) return { x: c.x, y: c.y };
  }
  return null;
}

// The view {x, y, k} that shows rect whole and centred in a screen area of
// width by height pixels, with a margin, at most at scale maxScale.
export function fitView(rect, width, height, maxScale = 1) {
  const margin = 24;
  const k = Math.min(maxScale, (width - 2 * margin) / Math.max(rect.width, 1), (height - 2 * margin) / Math.max(rect.height, 1));
  return { k, x: width / 2 - (rect.x + rect.width / 2) * k, y: height / 2 - (rect.y + rect.height / 2) * k };
}
