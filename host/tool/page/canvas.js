// The patch drawn as an SVG graph: instances as boxes (inputs left, outputs
// right), wires as curves, sources as tags at the inputs they feed. The
// canvas only draws and reports gestures; every change goes back through the
// model by the callbacks it is given. A render changes only the elements whose
// content changed, so that an edit of a large patch costs what it changed.

import { splitPin } from './model.js';
import { BOX_WIDTH, HEADER, ROW, SOURCE_GAP, SOURCE_WIDTH, boxHeight, bounds, fitView, freeSpot, layeredLayout } from './layout.js';
import { Overview } from './overview.js';

const SVG = 'http://www.w3.org/2000/svg';
const MIN_SCALE = 0.05;
const MAX_SCALE = 4;
// Below this scale words are too small to read: boxes and wires are drawn without them.
const FAR_SCALE = 0.35;
// How far outside a box's edge a pin's row reaches; inside, a press on the pin's name starts a wire too.
const PIN_REACH = 14;
// Between two wires joining the same two instances.
const LANE = 26;

const FONTS = { title: 'bold 13px system-ui, sans-serif', small: '11px system-ui, sans-serif' };

function el(name, attrs = {}, parent = null) {
  const node = document.createElementNS(SVG, name);
  for (const [key, value] of Object.entries(attrs)) node.setAttribute(key, value);
  if (parent) parent.append(node);
  return node;
}

function text(parent, x, y, content, attrs = {}) {
  const node = el('text', { x, y, ...attrs }, parent);
  node.textContent = content;
  return node;
}

function tooltip(parent, content) {
  el('title', {}, parent).textContent = content;
}

const measurer = document.createElement('canvas').getContext('2d');
const measured = new Map();
function textWidth(s, font) {
  const key = font + '\n' + s;
  let width = measured.get(key);
  if (width === undefined) {
    measurer.font = font;
    width = measurer.measureText(s).width;
    measured.set(key, width);
  }
  return width;
}

// The text itself when it fits in width, else its longest start that fits with an ellipsis.
function shorten(s, width, font) {
  if (textWidth(s, font) <= width) return s;
  let lo = 0, hi = s.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (textWidth(s.slice(0, mid) + '…', font) <= width) lo = mid; else hi = mid - 1;
  }
  return s.slice(0, lo) + '…';
}

const instanceOf = (pin) => splitPin(String(pin))[0];

function bezierAt(p, t) {
  const u = 1 - t;
  return {
    x: u * u * u * p[0].x + 3 * u * u * t * p[1].x + 3 * u * t * t * p[2].x + t * t * t * p[3].x,
    y: u * u * u * p[0].y + 3 * u * u * t * p[1].y + 3 * u * t * t * p[2].y + t * t * t * p[3].y,
  };
}

function distanceToCurve(points, at) {
  let best = Infinity;
  for (let i = 0; i <= 48; ++i) {
    const q = bezierAt(points, i / 48);
    best = Math.min(best, (q.x - at.x) ** 2 + (q.y - at.y) ** 2);
  }
  return Math.sqrt(best);
}

export class GraphCanvas {
  // callbacks: onMove(Map name -> {x, y}), onConnect(from, to), onMoveWireEnd(index, 'from'|'to', pin),
  // onDeleteWire(index), onSelect(items, 'replace'|'toggle'|'add'), onDropModule(file, x, y),
  // onSetSource(pin, text), and optionally describePin(pin) -> text|null, shown on hover over a pin.
  // An item is {kind: 'instance'|'wire'|'source', id: name|index|pin}.
  constructor(svg, callbacks) {
    this.svg = svg;
    this.container = svg.parentElement;
    this.callbacks = callbacks;
    this.view = { x: 20, y: 20, k: 1 };
    this.root = el('g', { class: 'viewport' }, svg);
    this.wireLayer = el('g', { class: 'wires' }, this.root);
    this.boxLayer = el('g', { class: 'instances' }, this.root);
    this.sourceLayer = el('g', { class: 'sources' }, this.root);
    this.overlay = el('g', { class: 'overlay' }, this.root);
    this.draft = el('path', { class: 'draft', d: '' }, this.overlay);
    this.marquee = el('rect', { class: 'marquee', width: 0, height: 0, visibility: 'hidden' }, this.overlay);
    this.positions = new Map();      // name -> {x, y}: where each instance is drawn
    this.autoPositions = new Map();  // name -> {x, y}: laid out here, not (yet) in the patch's layout
    this.boxes = new Map();          // name -> the box's elements and pins
    this.wires = new Map();          // key -> the wire's elements
    this.wireAt = [];                // index in the patch -> its entry
    this.wiresOf = new Map();        // instance name -> Set of wire entries touching it
    this.sources = new Map();        // input pin -> the source tag's elements
    this.selection = [];
    this.selected = [];              // the elements drawn as selected
    this.selectMode = false;
    this.rect = null;
    this.tip = document.createElement('div');
    this.tip.className = 'canvas-tip';
    this.tip.setAttribute('role', 'tooltip');
    this.tip.hidden = true;
    this.container.append(this.tip);
    this.overview = new Overview(this.container, { onCenter: (x, y) => this.centerOn(x, y) });
    this.applyView();
    this.listen();
  }

  // ---- the view ------------------------------------------------------------

  // The canvas's place on screen, read once a frame: asking for it after a
  // transform change would force a layout of every instance, at every wheel
  // step. Kept no longer, since what sits above the canvas (a hint, a notice,
  // the status line) moves it without resizing it.
  screenRect() {
    if (!this.rect) {
      this.rect = this.svg.getBoundingClientRect();
      requestAnimationFrame(() => { this.rect = null; });
    }
    return this.rect;
  }

  // The view is a CSS transform too, which the browser composites: a pan moves what is drawn, not redraws it.
  applyView() {
    const { x, y, k } = this.view;
    this.root.setAttribute('transform', `translate(${x} ${y}) scale(${k})`);
    this.root.style.transform = `translate(${x}px, ${y}px) scale(${k})`;
    this.svg.classList.toggle('far', k < FAR_SCALE);
    this.tip.hidden = true;
    this.updateOverview();
  }

  // The part of the canvas's coordinates in view.
  visibleRect() {
    const rect = this.screenRect();
    const { x, y, k } = this.view;
    return { x: -x / k, y: -y / k, width: rect.width / k, height: rect.height / k };
  }

  updateOverview() {
    this.overview.update(() => this.boxRects(), this.visibleRect());
  }

  toWorld(clientX, clientY) {
    const rect = this.screenRect();
    return { x: (clientX - rect.left - this.view.x) / this.view.k, y: (clientY - rect.top - this.view.y) / this.view.k };
  }

  panBy(dx, dy) {
    this.view.x += dx;
    this.view.y += dy;
    this.applyView();
  }

  centerOn(x, y) {
    const rect = this.screenRect();
    this.view.x = rect.width / 2 - x * this.view.k;
    this.view.y = rect.height / 2 - y * this.view.k;
    this.applyView();
  }

  zoomAt(clientX, clientY, factor) {
    const rect = this.screenRect();
    const sx = clientX - rect.left, sy = clientY - rect.top;
    const k = Math.min(MAX_SCALE, Math.max(Math.min(MIN_SCALE, this.view.k), this.view.k * factor));
    this.view.x = sx - ((sx - this.view.x) * k) / this.view.k;
    this.view.y = sy - ((sy - this.view.y) * k) / this.view.k;
    this.view.k = k;
    this.applyView();
  }

  // Every instance in view, with the source tags on their left; at most at full size.
  fit() {
    const all = bounds(this.boxRects(true));
    const rect = this.screenRect();
    this.view = all && rect.width > 0 ? fitView(all, rect.width, rect.height) : { x: 20, y: 20, k: 1 };
    this.applyView();
  }

  // name -> rect of each box; withSources: widened by the source tags on its left.
  boxRects(withSources = false) {
    const rects = [];
    const selected = new Set(this.selection.filter((s) => s.kind === 'instance').map((s) => s.id));
    for (const [name, entry] of this.boxes) {
      const at = this.positions.get(name);
      const left = withSources && entry.fed ? SOURCE_WIDTH + SOURCE_GAP : 0;
      rects.push({ x: at.x - left, y: at.y, width: BOX_WIDTH + left, height: entry.height, selected: selected.has(name) });
    }
    return rects;
  }

  // Where a new box of this many pins goes: free space in view, else right of everything (brought into view).
  freePlace(pins, near = null) {
    const size = { width: BOX_WIDTH + SOURCE_WIDTH + SOURCE_GAP, height: boxHeight(pins) };
    const rects = this.boxRects(true);
    const spot = freeSpot(rects, size, this.visibleRect(), near ?? undefined);
    if (spot) return { x: spot.x + SOURCE_WIDTH + SOURCE_GAP, y: spot.y };
    const all = bounds(rects);
    const at = { x: all.x + all.width + 60 + SOURCE_WIDTH + SOURCE_GAP, y: all.y };
    this.centerOn(at.x + BOX_WIDTH / 2, at.y + size.height / 2);
    return at;
  }

  // ---- drawing ---------------------------------------------------------------

  // Forgets the places laid out for the patch before, as when another is opened.
  forgetLayout() {
    this.autoPositions.clear();
  }

  // An instance renamed keeps the place it was laid out at.
  renamed(from, to) {
    if (this.autoPositions.has(from)) this.autoPositions.set(to, this.autoPositions.get(from));
  }

  // The laid-out places of instances the patch's layout does not hold: a move
  // writes them with it, so that the patch keeps the picture the user saw.
  unsavedPositions() {
    return new Map(this.autoPositions);
  }

  // model: {modules, inputs, wires, record, layout}; pinsOf(file) -> {inputs, outputs} or null
  // for a module not listed, which shows the pins the patch itself names.
  render(model, pinsOf) {
    const focused = this.focusedItem();
    const named = pinsNamedBy(model);
    const pinsFor = new Map();
    for (const [name, file] of Object.entries(model.modules))
      pinsFor.set(name, pinsOf(file) || named.get(name) || { inputs: [], outputs: [] });
    const fed = new Set(Object.keys(model.inputs).map(instanceOf));
    this.place(model, pinsFor, fed);
    // What boxes, wires and tags show, apart from where they are: when it is as before, only moves are drawn.
    const structure = JSON.stringify([model.modules, model.record, model.inputs, model.wires, [...pinsFor.values()]]);
    if (structure === this.structure) this.drawMoves();
    else this.drawAll(model, pinsFor, fed);
    this.structure = structure;
    this.restoreSelection();
    this.restoreFocus(focused);
    this.updateOverview();
  }

  drawMoves() {
    const moves = new Map();
    for (const [name, entry] of this.boxes) {
      const at = this.positions.get(name);
      if (entry.at.x !== at.x || entry.at.y !== at.y) moves.set(name, at);
    }
    if (moves.size) this.moveBoxes(moves);
  }

  drawAll(model, pinsFor, fed) {
    const recorded = new Set(model.record.filter((p) => typeof p === 'string'));
    const seen = new Set();
    for (const [name, file] of Object.entries(model.modules)) {
      seen.add(name);
      const pins = pinsFor.get(name);
      const flags = [...pins.inputs, ...pins.outputs].map((p) => (recorded.has(`${name}.${p}`) ? '1' : '0')).join('');
      const sig = `${file}\n${pins.inputs.join(',')}\n${pins.outputs.join(',')}\n${flags}`;
      let entry = this.boxes.get(name);
      if (!entry || entry.sig !== sig) {
        const box = this.drawBox(name, String(file), pins, recorded);
        if (entry) entry.box.replaceWith(box.box); else this.boxLayer.append(box.box);
        entry = { ...box, sig, at: null };
        this.boxes.set(name, entry);
      }
      entry.fed = fed.has(name);
      const at = this.positions.get(name);
      if (!entry.at || entry.at.x !== at.x || entry.at.y !== at.y) {
        entry.box.setAttribute('transform', `translate(${at.x} ${at.y})`);
        entry.at = { ...at };
      }
    }
    for (const [name, entry] of this.boxes) if (!seen.has(name)) { entry.box.remove(); this.boxes.delete(name); }
    this.renderWires(model.wires);
    this.renderSources(model.inputs);
  }

  // The place of every instance: the patch's layout, else where it was laid out before, else a
  // layered layout of those still without a place, below the others.
  place(model, pinsFor, fed) {
    const layout = model.layout;
    this.positions.clear();
    const missing = [];
    for (const name of Object.keys(model.modules)) {
      const placed = layout[name];
      if (Array.isArray(placed) && placed.length === 2 && placed.every(Number.isFinite)) {
        this.positions.set(name, { x: placed[0], y: placed[1] });
        this.autoPositions.delete(name);
      } else if (this.autoPositions.has(name)) {
        this.positions.set(name, this.autoPositions.get(name));
      } else {
        missing.push(name);
      }
    }
    for (const name of this.autoPositions.keys()) if (!(name in model.modules)) this.autoPositions.delete(name);
    if (missing.length === 0) return;
    const nodes = missing.map((name) => ({ name, height: boxHeight(pinsFor.get(name)), sources: fed.has(name) }));
    const links = model.wires.filter((w) => Array.isArray(w)).map((w) => [instanceOf(w[0]), instanceOf(w[1])]);
    const rect = this.screenRect();
    const laid = layeredLayout(nodes, links, rect.width > 0 ? rect : { width: 1200, height: 700 });
    const others = bounds([...this.positions].map(([name, at]) => ({ ...at, width: BOX_WIDTH, height: boxHeight(pinsFor.get(name)) })));
    const dx = others ? others.x : 0, dy = others ? others.y + others.height + 80 : 0;
    for (const [name, at] of laid) {
      const placed = { x: Math.round(at.x + dx), y: Math.round(at.y + dy) };
      this.autoPositions.set(name, placed);
      this.positions.set(name, placed);
    }
  }

  drawBox(name, file, pins, recorded) {
    const height = boxHeight(pins);
    const box = el('g', {
      class: 'instance', 'data-testid': name, 'data-instance': name, tabindex: '0', role: 'group',
      'aria-label': `instance ${name} (${file})`,
    });
    tooltip(box, `${name} (${file})`);
    el('rect', { class: 'body', width: BOX_WIDTH, height, rx: 4 }, box);
    const title = shorten(name, BOX_WIDTH - 16, FONTS.title);
    text(box, 8, 15, title, { class: 'title' });
    const room = BOX_WIDTH - 24 - textWidth(title, FONTS.title);
    if (room > 20) text(box, BOX_WIDTH - 6, 15, shorten(file.replace(/\.sem$/i, ''), room, FONTS.small), { class: 'file', 'text-anchor': 'end' });
    const pinAt = new Map();
    const drawPin = (pin, i, output) => {
      const y = HEADER + i * ROW + ROW / 2;
      const x = output ? BOX_WIDTH : 0;
      const full = `${name}.${pin}`;
      const dot = el('circle', {
        class: `pin ${output ? 'output' : 'input'}${recorded.has(full) ? ' recorded' : ''}`, cx: x, cy: y, r: 6,
        'data-testid': full, 'data-pin': full, 'data-output': output ? '1' : '0', role: 'img',
        'aria-label': `${output ? 'output' : 'input'} ${full}`,
      }, box);
      tooltip(dot, full);
      const label = shorten(pin, BOX_WIDTH / 2 - 14, FONTS.small);
      text(box, output ? x - 10 : x + 10, y + 4, label, { class: 'pin-label', 'text-anchor': output ? 'end' : 'start' });
      pinAt.set(full, { dx: x, dy: y, reach: Math.max(PIN_REACH, 16 + textWidth(label, FONTS.small)) });
    };
    pins.inputs.forEach((pin, i) => drawPin(pin, i, false));
    pins.outputs.forEach((pin, i) => drawPin(pin, i, true));
    const note = text(box, 0, height + 16, '', { class: 'error-text' });
    return { box, pinAt, height, note, inputs: pins.inputs, outputs: pins.outputs, name };
  }

  pinPoint(pin) {
    const instance = instanceOf(pin);
    const box = this.boxes.get(instance);
    const at = this.positions.get(instance);
    if (!box || !at) return null;
    const offset = box.pinAt.get(String(pin));
    if (!offset) return { x: at.x + BOX_WIDTH / 2, y: at.y };
    return { x: at.x + offset.dx, y: at.y + offset.dy };
  }

  // The curve of a wire from a to b; lane and lanes: its place among the wires joining the same
  // two instances, drawn apart. A wire back to the left loops under both boxes.
  wireCurve(a, b, lane, lanes, from, to) {
    let points;
    if (b.x >= a.x + 30) {
      const bend = Math.max(40, (b.x - a.x) / 2);
      const off = (lane - (lanes - 1) / 2) * LANE;
      points = [a, { x: a.x + bend, y: a.y + off }, { x: b.x - bend, y: b.y + off }, b];
    } else {
      const bottom = Math.max(...[from, to].map((name) => (this.positions.get(name)?.y ?? a.y) + (this.boxes.get(name)?.height ?? 0)));
      const low = bottom + 24 + lane * LANE;
      const cy = (8 * low - a.y - b.y) / 6;
      const bend = 70 + lane * 14;
      points = [a, { x: a.x + bend, y: cy }, { x: b.x - bend, y: cy }, b];
    }
    const [p0, p1, p2, p3] = points;
    return { points, d: `M${p0.x} ${p0.y}C${p1.x} ${p1.y} ${p2.x} ${p2.y} ${p3.x} ${p3.y}`, mid: bezierAt(points, 0.5) };
  }

  renderWires(wires) {
    const seen = new Set();
    const counts = new Map();
    const lanes = new Map();
    const keyed = wires.map((wire, index) => {
      const id = `${wire[0]}->${wire[1]}`;
      const n = (counts.get(id) ?? 0) + 1;
      counts.set(id, n);
      const pair = `${instanceOf(wire[0])}\n${instanceOf(wire[1])}`;
      const lane = lanes.get(pair) ?? 0;
      lanes.set(pair, lane + 1);
      return { wire, index, id, key: n > 1 ? `${id}#${n}` : id, pair, lane };
    });
    this.wireAt = [];
    this.wiresOf.clear();
    for (const { wire, index, id, key, pair, lane } of keyed) {
      seen.add(key);
      const delay = wire.length > 2 ? wire[2] : 0;
      let entry = this.wires.get(key);
      if (!entry) {
        entry = this.drawWire(id, key);
        this.wires.set(key, entry);
      }
      if (entry.delay !== delay) {
        entry.delay = delay;
        entry.label.textContent = delay ? String(delay) : '';
        entry.group.setAttribute('aria-label', `wire ${id}${delay ? `, delay ${delay}` : ''}`);
      }
      if (entry.index !== index) {
        entry.index = index;
        entry.group.setAttribute('data-wire', index);
      }
      Object.assign(entry, { wire, lane, lanes: lanes.get(pair), from: instanceOf(wire[0]), to: instanceOf(wire[1]) });
      this.wireAt[index] = entry;
      for (const name of [entry.from, entry.to]) {
        if (!this.wiresOf.has(name)) this.wiresOf.set(name, new Set());
        this.wiresOf.get(name).add(entry);
      }
      this.placeWire(entry);
    }
    for (const [key, entry] of this.wires) if (!seen.has(key)) { entry.group.remove(); this.wires.delete(key); }
  }

  drawWire(id, key) {
    const group = el('g', { class: 'wire', 'data-testid': id, 'data-key': key, tabindex: '0', role: 'button' }, this.wireLayer);
    const hit = el('path', { class: 'hit' }, group);
    const line = el('path', { class: 'line' }, group);
    const label = text(group, 0, 0, '', { class: 'delay', 'text-anchor': 'middle' });
    const note = text(group, 0, 0, '', { class: 'error-text', 'text-anchor': 'middle' });
    return { id, key, group, hit, line, label, note, d: null, delay: null, index: null };
  }

  placeWire(entry) {
    const a = this.pinPoint(entry.wire[0]), b = this.pinPoint(entry.wire[1]);
    if (!a || !b) {
      entry.group.setAttribute('visibility', 'hidden');
      entry.curve = null;
      return;
    }
    const curve = this.wireCurve(a, b, entry.lane, entry.lanes, entry.from, entry.to);
    entry.curve = curve;
    if (curve.d === entry.d) return;
    entry.d = curve.d;
    entry.group.removeAttribute('visibility');
    entry.hit.setAttribute('d', curve.d);
    entry.line.setAttribute('d', curve.d);
    for (const [node, dy] of [[entry.label, -6], [entry.note, 14]]) {
      node.setAttribute('x', curve.mid.x);
      node.setAttribute('y', curve.mid.y + dy);
    }
  }

  renderSources(inputs) {
    const seen = new Set();
    for (const [pin, value] of Object.entries(inputs)) {
      const point = this.pinPoint(pin);
      if (!point || !this.boxes.get(instanceOf(pin))?.pinAt.has(pin)) continue;
      seen.add(pin);
      const content = String(value);
      let entry = this.sources.get(pin);
      if (!entry || entry.content !== content) {
        const drawn = this.drawSource(pin, content);
        if (entry) entry.group.replaceWith(drawn.group); else this.sourceLayer.append(drawn.group);
        entry = drawn;
        this.sources.set(pin, entry);
      }
      const x = point.x - SOURCE_GAP - entry.width, y = point.y - 9;
      if (entry.x !== x || entry.y !== y) {
        entry.x = x;
        entry.y = y;
        entry.group.setAttribute('transform', `translate(${x} ${y})`);
      }
    }
    for (const [pin, entry] of this.sources) if (!seen.has(pin)) { entry.group.remove(); this.sources.delete(pin); }
  }

  drawSource(pin, content) {
    const shown = shorten(content, SOURCE_WIDTH - 14, FONTS.small);
    const width = Math.ceil(textWidth(shown, FONTS.small)) + 14;
    const group = el('g', {
      class: 'source', 'data-testid': `source ${pin}`, 'data-source': pin, tabindex: '0', role: 'button',
      'aria-label': `source of ${pin}: ${content}`,
    });
    tooltip(group, `${pin} = ${content}`);
    el('path', { class: 'lead', d: `M${width} 9H${width + SOURCE_GAP}` }, group);
    el('rect', { class: 'tag', width, height: 18, rx: 9 }, group);
    text(group, 7, 13, shown);
    return { group, content, width, x: null, y: null };
  }

  // Moves instances while they are dragged, and only the wires and tags that follow them.
  moveBoxes(moves) {
    const touched = new Set();
    for (const [name, at] of moves) {
      const entry = this.boxes.get(name);
      if (!entry) continue;
      this.positions.set(name, at);
      if (this.autoPositions.has(name)) this.autoPositions.set(name, at);
      entry.at = { ...at };
      entry.box.setAttribute('transform', `translate(${at.x} ${at.y})`);
      for (const wire of this.wiresOf.get(name) ?? []) touched.add(wire);
    }
    for (const wire of touched) this.placeWire(wire);
    for (const [pin, entry] of this.sources) {
      if (!moves.has(instanceOf(pin))) continue;
      const point = this.pinPoint(pin);
      entry.x = point.x - SOURCE_GAP - entry.width;
      entry.y = point.y - 9;
      entry.group.setAttribute('transform', `translate(${entry.x} ${entry.y})`);
    }
    this.updateOverview();
  }

  // ---- selection, errors and focus -------------------------------------------

  elementOf(item) {
    if (item.kind === 'instance') return this.boxes.get(item.id)?.box;
    if (item.kind === 'wire') return this.wireAt[item.id]?.group;
    if (item.kind === 'source') return this.sources.get(item.id)?.group;
    return null;
  }

  select(items) {
    this.selection = items;
    this.restoreSelection();
    this.updateOverview();
  }

  restoreSelection() {
    for (const node of this.selected) node.classList.remove('selected');
    this.selected = this.selection.map((item) => this.elementOf(item)).filter(Boolean);
    for (const node of this.selected) node.classList.add('selected');
    this.drawWireEnds();
  }

  // A selected wire shows its two ends, each dragged to move it to another pin.
  drawWireEnds() {
    for (const node of this.overlay.querySelectorAll('.wire-end')) node.remove();
    const wires = this.selection.filter((s) => s.kind === 'wire');
    if (wires.length !== 1 || this.selection.length !== 1) return;
    const entry = this.wireAt[wires[0].id];
    if (!entry?.curve) return;
    for (const [end, point] of [['from', entry.curve.points[0]], ['to', entry.curve.points[3]]])
      el('circle', { class: 'wire-end', cx: point.x, cy: point.y, r: 8, 'data-end': end, 'data-wire': entry.index }, this.overlay);
  }

  itemOf(node) {
    const box = node?.closest?.('[data-instance]');
    if (box) return { kind: 'instance', id: box.dataset.instance };
    const wire = node?.closest?.('.wire');
    if (wire) return { kind: 'wire', id: Number(wire.dataset.wire), key: wire.dataset.key };
    const source = node?.closest?.('[data-source]');
    if (source) return { kind: 'source', id: source.dataset.source };
    return null;
  }

  focusedItem() {
    const active = document.activeElement;
    if (!active || !this.svg.contains(active)) return null;
    return this.itemOf(active) ?? { kind: 'canvas' };
  }

  // Focus stays on the item that had it, or on the canvas when that item is gone: never the page's body.
  restoreFocus(item) {
    if (!item) return;
    if (this.svg.contains(document.activeElement)) return;
    const node = item.kind === 'wire' ? this.wires.get(item.key)?.group : item.kind === 'canvas' ? null : this.elementOf(item);
    (node ?? this.svg).focus({ preventScroll: true });
  }

  // Focuses an item, as after a click on it or a key that acts on it.
  focusItem(item) {
    (this.elementOf(item) ?? this.svg).focus({ preventScroll: true });
  }

  // errors: {instances: Map name -> text, wires: Map index -> text, loop: [pins in order]}
  showErrors(errors) {
    for (const { box, note } of this.boxes.values()) {
      box.classList.remove('error', 'loop');
      note.textContent = '';
    }
    for (const entry of this.wires.values()) {
      entry.group.classList.remove('error', 'loop');
      entry.note.textContent = '';
    }
    for (const [name, message] of errors.instances) {
      const entry = this.boxes.get(name);
      if (!entry) continue;
      entry.box.classList.add('error');
      entry.note.textContent = message;
    }
    for (const [index, message] of errors.wires) {
      const entry = this.wireAt[index];
      if (!entry) continue;
      entry.group.classList.add('error');
      entry.note.textContent = message;
    }
    const loop = errors.loop;
    if (loop.length) {
      const steps = new Set(loop.map((pin, i) => `${pin}->${loop[(i + 1) % loop.length]}`));
      for (const entry of this.wires.values()) if (steps.has(entry.id)) entry.group.classList.add('loop');
      for (const pin of loop) this.boxes.get(instanceOf(pin))?.box.classList.add('loop');
    }
  }

  // ---- gestures ----------------------------------------------------------------

  // The pin of the row under a point, on the side wanted (output or input), or null.
  pinInRow(world, output) {
    for (const [name, entry] of this.boxes) {
      const at = this.positions.get(name);
      if (world.x < at.x - PIN_REACH || world.x > at.x + BOX_WIDTH + PIN_REACH) continue;
      if (world.y < at.y + HEADER || world.y >= at.y + entry.height - 6) continue;
      const row = Math.floor((world.y - at.y - HEADER) / ROW);
      const list = output ? entry.outputs : entry.inputs;
      return row < list.length ? `${name}.${list[row]}` : null;
    }
    return null;
  }

  // The pin a press starts a wire from: its dot, or its row from the box's edge to the end of its name.
  pinToDrag(target, world) {
    const dot = target.closest('[data-pin]');
    if (dot) return { pin: dot.dataset.pin, output: dot.dataset.output === '1' };
    const box = target.closest('[data-instance]');
    if (!box) return null;
    const entry = this.boxes.get(box.dataset.instance);
    const at = this.positions.get(box.dataset.instance);
    const output = world.x > at.x + BOX_WIDTH / 2;
    const pin = this.pinInRow(world, output);
    if (!pin || instanceOf(pin) !== box.dataset.instance) return null;
    const inside = output ? at.x + BOX_WIDTH - world.x : world.x - at.x;
    return inside <= entry.pinAt.get(pin).reach ? { pin, output } : null;
  }

  // The wire under a press nearest to it, among all the wires there.
  nearestWire(event, world) {
    let best = null, distance = Infinity;
    for (const node of document.elementsFromPoint(event.clientX, event.clientY)) {
      if (!node.classList?.contains('hit')) continue;
      const entry = this.wires.get(node.parentNode.dataset.key);
      if (!entry?.curve) continue;
      const d = distanceToCurve(entry.curve.points, world);
      if (d < distance) { best = entry; distance = d; }
    }
    return best;
  }

  startWire(fixed, fixedIsOutput, moving) {
    const start = this.pinPoint(fixed);
    this.svg.classList.add(fixedIsOutput ? 'seeking-input' : 'seeking-output');
    if (moving) this.wireAt[moving.index]?.group.classList.add('lifted');
    return { kind: 'wire', fixed, fixedIsOutput, moving, start, target: null };
  }

  drawDraft(g, world) {
    const target = this.pinInRow(world, !g.fixedIsOutput);
    if (target !== g.target) {
      if (g.target) this.pinDot(g.target)?.classList.remove('snap');
      if (target) this.pinDot(target)?.classList.add('snap');
      g.target = target;
    }
    const end = target ? this.pinPoint(target) : world;
    const [a, b] = g.fixedIsOutput ? [g.start, end] : [end, g.start];
    const bend = Math.max(40, Math.abs(b.x - a.x) / 2);
    this.draft.setAttribute('d', `M${a.x} ${a.y}C${a.x + bend} ${a.y} ${b.x - bend} ${b.y} ${b.x} ${b.y}`);
  }

  pinDot(pin) {
    return this.boxes.get(instanceOf(pin))?.box.querySelector(`[data-pin="${CSS.escape(pin)}"]`);
  }

  endWire(g) {
    this.svg.classList.remove('seeking-input', 'seeking-output');
    if (g.target) this.pinDot(g.target)?.classList.remove('snap');
    if (g.moving) this.wireAt[g.moving.index]?.group.classList.remove('lifted');
    this.draft.setAttribute('d', '');
    const target = g.target;
    if (g.moving) {
      const wire = this.wireAt[g.moving.index]?.wire;
      if (!target) this.callbacks.onDeleteWire(g.moving.index);
      else if (wire && wire[g.moving.end === 'from' ? 0 : 1] !== target) this.callbacks.onMoveWireEnd(g.moving.index, g.moving.end, target);
    } else if (target) {
      if (g.fixedIsOutput) this.callbacks.onConnect(g.fixed, target);
      else this.callbacks.onConnect(target, g.fixed);
    }
  }

  selectedInstances() {
    return new Set(this.selection.filter((s) => s.kind === 'instance').map((s) => s.id));
  }

  listen() {
    const forgetRect = () => { this.rect = null; this.updateOverview(); };
    window.addEventListener('scroll', forgetRect, true);
    window.addEventListener('resize', forgetRect);
    new ResizeObserver(forgetRect).observe(this.svg);
    let gesture = null;
    this.svg.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      this.hideTip();
      const target = event.target;
      const world = this.toWorld(event.clientX, event.clientY);
      const additive = event.shiftKey || event.ctrlKey || event.metaKey;
      const end = target.closest('.wire-end');
      const pinned = end ? null : this.pinToDrag(target, world);
      const box = target.closest('[data-instance]');
      const source = target.closest('[data-source]');
      const wire = target.closest('.wire');
      if (end) {
        const index = Number(end.dataset.wire);
        const w = this.wireAt[index].wire;
        const movingEnd = end.dataset.end;
        gesture = this.startWire(String(movingEnd === 'to' ? w[0] : w[1]), movingEnd === 'to', { index, end: movingEnd });
      } else if (pinned) {
        const feeding = pinned.output ? null : this.wireAt.find((entry) => entry && entry.wire[1] === pinned.pin);
        gesture = feeding
          ? this.startWire(String(feeding.wire[0]), true, { index: feeding.index, end: 'to' })
          : this.startWire(pinned.pin, pinned.output, null);
      } else if (box) {
        const name = box.dataset.instance;
        const selected = this.selectedInstances();
        gesture = { kind: 'move', name, from: world, moved: false, additive, wasSelected: selected.has(name) };
        if (!selected.has(name)) {
          this.callbacks.onSelect([{ kind: 'instance', id: name }], additive ? 'add' : 'replace');
        }
        const names = this.selectedInstances();
        gesture.starts = new Map([...(names.has(name) ? names : [name])].map((n) => [n, { ...this.positions.get(n) }]));
      } else if (source) {
        gesture = { kind: 'click', item: { kind: 'source', id: source.dataset.source }, additive };
      } else if (wire) {
        const nearest = this.nearestWire(event, world);
        gesture = { kind: 'click', item: { kind: 'wire', id: nearest ? nearest.index : Number(wire.dataset.wire) }, additive };
      } else if (additive || this.selectMode) {
        gesture = { kind: 'marquee', from: world, additive };
      } else {
        gesture = { kind: 'pan', x: event.clientX, y: event.clientY, moved: false };
      }
      // A pointer already gone (or an event made by a script) cannot be captured; the gesture goes on without.
      try { this.svg.setPointerCapture(event.pointerId); } catch { /* no such pointer */ }
      event.preventDefault();
      const focus = box ?? source ?? wire;
      (focus ?? this.svg).focus({ preventScroll: true });
      this.pressed = focus ? this.itemOf(focus) : null;
    });
    this.svg.addEventListener('pointermove', (event) => {
      if (!gesture) return this.hoverPin(event);
      const world = this.toWorld(event.clientX, event.clientY);
      const g = gesture;
      if (g.kind === 'wire') {
        this.drawDraft(g, world);
      } else if (g.kind === 'move') {
        const dx = world.x - g.from.x, dy = world.y - g.from.y;
        if (!g.moved && Math.hypot(dx, dy) * this.view.k < 3) return;
        g.moved = true;
        this.moveBoxes(new Map([...g.starts].map(([n, at]) => [n, { x: Math.round(at.x + dx), y: Math.round(at.y + dy) }])));
      } else if (g.kind === 'marquee') {
        const x = Math.min(g.from.x, world.x), y = Math.min(g.from.y, world.y);
        g.rect = { x, y, width: Math.abs(world.x - g.from.x), height: Math.abs(world.y - g.from.y) };
        for (const [key, value] of Object.entries(g.rect)) this.marquee.setAttribute(key, value);
        this.marquee.removeAttribute('visibility');
      } else if (g.kind === 'pan') {
        g.moved = true;
        this.panBy(event.clientX - g.x, event.clientY - g.y);
        g.x = event.clientX;
        g.y = event.clientY;
      }
    });
    const finish = (event) => {
      const g = gesture;
      gesture = null;
      if (!g) return;
      if (this.svg.hasPointerCapture(event.pointerId)) this.svg.releasePointerCapture(event.pointerId);
      const cancelled = event.type === 'pointercancel';
      if (g.kind === 'wire') {
        if (cancelled) g.target = null, g.moving = null;
        this.endWire(g);
      } else if (g.kind === 'move') {
        if (g.moved && !cancelled) this.callbacks.onMove(new Map([...g.starts.keys()].map((n) => [n, this.positions.get(n)])));
        else if (!g.moved && g.additive && g.wasSelected) this.callbacks.onSelect([{ kind: 'instance', id: g.name }], 'toggle');
        else if (!g.moved && !g.additive && g.wasSelected) this.callbacks.onSelect([{ kind: 'instance', id: g.name }], 'replace');
      } else if (g.kind === 'click') {
        if (!cancelled) this.callbacks.onSelect([g.item], g.additive ? 'toggle' : 'replace');
      } else if (g.kind === 'marquee') {
        this.marquee.setAttribute('visibility', 'hidden');
        if (g.rect && !cancelled) {
          const r = g.rect;
          const inside = [...this.boxes].filter(([name, entry]) => {
            const at = this.positions.get(name);
            return at.x < r.x + r.width && r.x < at.x + BOX_WIDTH && at.y < r.y + r.height && r.y < at.y + entry.height;
          }).map(([name]) => ({ kind: 'instance', id: name }));
          this.callbacks.onSelect(inside, g.additive ? 'add' : 'replace');
        }
      } else if (g.kind === 'pan' && !g.moved && !cancelled) {
        this.callbacks.onSelect([], 'replace');
      }
    };
    this.svg.addEventListener('pointerup', finish);
    this.svg.addEventListener('pointercancel', finish);
    this.svg.addEventListener('pointerleave', () => this.hideTip());
    this.svg.addEventListener('wheel', (event) => {
      event.preventDefault();
      this.zoomAt(event.clientX, event.clientY, Math.exp(-event.deltaY * 0.0015));
    }, { passive: false });
    this.svg.addEventListener('keydown', (event) => {
      const item = this.itemOf(event.target);
      if (!item || (event.key !== 'Enter' && event.key !== ' ')) return;
      event.preventDefault();
      if (item.kind === 'source' && event.key === 'Enter') this.editSource(item.id);
      else this.callbacks.onSelect([item], event.shiftKey || event.ctrlKey ? 'toggle' : 'replace');
    });
    // The pointer is captured while pressed, so a double click is aimed at the canvas: the item is the one pressed.
    this.svg.addEventListener('dblclick', () => {
      if (this.pressed?.kind === 'source') this.editSource(this.pressed.id);
    });
    this.svg.addEventListener('dragover', (event) => event.preventDefault());
    this.svg.addEventListener('drop', (event) => {
      event.preventDefault();
      const file = event.dataTransfer.getData('text/plain');
      const world = this.toWorld(event.clientX, event.clientY);
      if (file) this.callbacks.onDropModule(file, world.x, world.y);
    });
  }

  // ---- a pin's value on hover, a source edited where it is ---------------------

  hoverPin(event) {
    const dot = event.target.closest?.('[data-pin]');
    const pin = dot?.dataset.pin ?? null;
    if (pin === this.tipPin) return this.moveTip(event);
    this.tipPin = pin;
    const content = pin && this.callbacks.describePin ? this.callbacks.describePin(pin) : null;
    if (!content) return this.hideTip();
    this.tip.textContent = content;
    this.tip.hidden = false;
    this.moveTip(event);
  }

  moveTip(event) {
    if (this.tip.hidden) return;
    const rect = this.container.getBoundingClientRect();
    this.tip.style.left = `${event.clientX - rect.left + 14}px`;
    this.tip.style.top = `${event.clientY - rect.top + 14}px`;
  }

  hideTip() {
    this.tipPin = null;
    this.tip.hidden = true;
  }

  // A text field over the source's tag: Enter or leaving it applies, Escape keeps the source as it was.
  editSource(pin) {
    const entry = this.sources.get(pin);
    if (!entry) return;
    const tag = entry.group.getBoundingClientRect();
    const rect = this.container.getBoundingClientRect();
    const input = document.createElement('input');
    input.className = 'source-edit';
    input.value = entry.content;
    input.setAttribute('aria-label', `Source of ${pin}`);
    input.dataset.testid = 'source-edit';
    input.style.left = `${tag.left - rect.left}px`;
    input.style.top = `${tag.top - rect.top - 2}px`;
    let done = false;
    const close = (apply) => {
      if (done) return;
      done = true;
      const value = input.value.trim();
      input.remove();
      this.focusItem({ kind: 'source', id: pin });
      if (apply && value !== entry.content) this.callbacks.onSetSource(pin, value);
    };
    input.addEventListener('keydown', (event) => {
      event.stopPropagation();
      if (event.key === 'Enter') close(true);
      else if (event.key === 'Escape') close(false);
    });
    input.addEventListener('blur', () => close(true));
    this.container.append(input);
    input.focus();
    input.select();
  }
}

// The pins a patch names for each instance, for modules the server does not list.
function pinsNamedBy(model) {
  const named = new Map();
  const add = (pin, output) => {
    if (typeof pin !== 'string') return;
    const [instance, name] = splitPin(pin);
    if (!named.has(instance)) named.set(instance, { inputs: [], outputs: [] });
    const list = named.get(instance)[output ? 'outputs' : 'inputs'];
    if (name && !list.includes(name)) list.push(name);
  };
  for (const pin of Object.keys(model.inputs)) add(pin, false);
  for (const wire of model.wires) if (Array.isArray(wire)) { add(wire[0], true); add(wire[1], false); }
  return named;
}
