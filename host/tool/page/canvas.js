// The patch drawn as an SVG graph: instances as boxes (inputs left, outputs
// right), wires as curves. The canvas only draws and reports gestures; every
// change goes back through the model by the callbacks it is given.

import { splitPin } from './model.js';

const SVG = 'http://www.w3.org/2000/svg';
const BOX_WIDTH = 170;
const HEADER = 22;
const ROW = 18;
const GRID = { x: 230, y: 170, perRow: 8 };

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

export class GraphCanvas {
  constructor(svg, callbacks) {
    this.svg = svg;
    this.callbacks = callbacks;
    this.view = { x: 20, y: 20, k: 1 };
    this.root = el('g', { class: 'viewport' }, svg);
    this.wireLayer = el('g', { class: 'wires' }, this.root);
    this.boxLayer = el('g', { class: 'instances' }, this.root);
    this.draft = el('path', { class: 'draft', d: '' }, this.root);
    this.positions = new Map();
    this.boxes = new Map();
    this.wireEls = [];
    this.selection = null;
    this.rect = null;
    this.applyView();
    this.listen();
  }

  // The canvas's place on screen, kept between layouts: asking for it after a
  // transform change would force a layout of every instance, at every wheel step.
  screenRect() {
    if (!this.rect) this.rect = this.svg.getBoundingClientRect();
    return this.rect;
  }

  applyView() {
    const { x, y, k } = this.view;
    this.root.setAttribute('transform', `translate(${x} ${y}) scale(${k})`);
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

  zoomAt(clientX, clientY, factor) {
    const rect = this.screenRect();
    const sx = clientX - rect.left, sy = clientY - rect.top;
    const k = Math.min(4, Math.max(0.05, this.view.k * factor));
    this.view.x = sx - ((sx - this.view.x) * k) / this.view.k;
    this.view.y = sy - ((sy - this.view.y) * k) / this.view.k;
    this.view.k = k;
    this.applyView();
  }

  // pins: file -> {inputs: [...], outputs: [...]} from the module list; a module
  // not listed shows the pins the patch itself names.
  render(model, pinsOf) {
    this.boxLayer.replaceChildren();
    this.wireLayer.replaceChildren();
    this.positions.clear();
    this.boxes.clear();
    this.wireEls = [];
    const named = pinsNamedBy(model);
    const layout = model.layout;
    let index = 0;
    for (const [name, file] of Object.entries(model.modules)) {
      const known = pinsOf(file);
      const pins = known || named.get(name) || { inputs: [], outputs: [] };
      const placed = layout[name];
      const at = Array.isArray(placed) && placed.length === 2 && placed.every(Number.isFinite)
        ? { x: placed[0], y: placed[1] }
        : { x: (index % GRID.perRow) * GRID.x, y: Math.floor(index / GRID.perRow) * GRID.y };
      ++index;
      this.drawBox(name, String(file), pins, at, model.record);
    }
    model.wires.forEach((wire, i) => this.drawWire(wire, i));
    this.restoreSelection();
  }

  drawBox(name, file, pins, at, record) {
    const rows = Math.max(pins.inputs.length, pins.outputs.length, 1);
    const height = HEADER + rows * ROW + 6;
    const box = el('g', {
      class: 'instance', 'data-testid': name, 'data-instance': name, tabindex: '0', role: 'group',
      'aria-label': `instance ${name} (${file})`, transform: `translate(${at.x} ${at.y})`,
    }, this.boxLayer);
    el('rect', { class: 'body', width: BOX_WIDTH, height, rx: 4 }, box);
    text(box, 8, 15, name, { class: 'title' });
    text(box, BOX_WIDTH - 6, 15, file.replace(/\.sem$/i, ''), { class: 'file', 'text-anchor': 'end' });
    const pinAt = new Map();
    const drawPin = (pin, i, output) => {
      const y = HEADER + i * ROW + ROW / 2;
      const x = output ? BOX_WIDTH : 0;
      const full = `${name}.${pin}`;
      const recorded = record.includes(full) ? ' recorded' : '';
      const dot = el('circle', {
        class: `pin ${output ? 'output' : 'input'}${recorded}`, cx: x, cy: y, r: 6, 'data-testid': full, 'data-pin': full,
        'data-output': output ? '1' : '0', role: 'img', 'aria-label': `${output ? 'output' : 'input'} ${full}`,
      }, box);
      el('title', {}, dot).textContent = full;
      text(box, output ? x - 10 : x + 10, y + 4, pin, { class: 'pin-label', 'text-anchor': output ? 'end' : 'start' });
      pinAt.set(full, { dx: x, dy: y });
    };
    pins.inputs.forEach((pin, i) => drawPin(pin, i, false));
    pins.outputs.forEach((pin, i) => drawPin(pin, i, true));
    const note = text(box, 0, height + 16, '', { class: 'error-text' });
    this.positions.set(name, { ...at });
    this.boxes.set(name, { box, pinAt, height, note });
  }

  pinPoint(pin) {
    const [instance] = splitPin(pin);
    const box = this.boxes.get(instance);
    const at = this.positions.get(instance);
    const offset = box && box.pinAt.get(pin);
    if (!offset) return at ? { x: at.x + BOX_WIDTH / 2, y: at.y } : null;
    return { x: at.x + offset.dx, y: at.y + offset.dy };
  }

  wirePath(wire) {
    const a = this.pinPoint(String(wire[0])), b = this.pinPoint(String(wire[1]));
    if (!a || !b) return null;
    const bend = Math.max(40, Math.abs(b.x - a.x) / 2);
    // A wire back to the left (a feedback wire) loops under its boxes rather than through them.
    const drop = b.x < a.x + 40 ? 90 : 0;
    return {
      d: `M${a.x} ${a.y}C${a.x + bend} ${a.y + drop} ${b.x - bend} ${b.y + drop} ${b.x} ${b.y}`,
      mid: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 + drop * 0.75 },
    };
  }

  drawWire(wire, index) {
    const id = `${wire[0]}->${wire[1]}`;
    const delay = wire.length > 2 ? wire[2] : 0;
    const group = el('g', {
      class: 'wire', 'data-testid': id, 'data-wire': index, tabindex: '0', role: 'button',
      'aria-label': `wire ${id}${delay ? `, delay ${delay}` : ''}`,
    }, this.wireLayer);
    const hit = el('path', { class: 'hit' }, group);
    const line = el('path', { class: 'line' }, group);
    const label = text(group, 0, 0, delay ? String(delay) : '', { class: 'delay', 'text-anchor': 'middle' });
    const note = text(group, 0, 0, '', { class: 'error-text', 'text-anchor': 'middle' });
    const entry = { wire, group, hit, line, label, note };
    this.wireEls.push(entry);
    this.placeWire(entry);
  }

  placeWire(entry) {
    const path = this.wirePath(entry.wire);
    if (!path) return;
    entry.hit.setAttribute('d', path.d);
    entry.line.setAttribute('d', path.d);
    for (const [node, dy] of [[entry.label, -6], [entry.note, 14]]) {
      node.setAttribute('x', path.mid.x);
      node.setAttribute('y', path.mid.y + dy);
    }
  }

  moveBox(name, x, y) {
    this.positions.set(name, { x, y });
    this.boxes.get(name).box.setAttribute('transform', `translate(${x} ${y})`);
    for (const entry of this.wireEls)
      if (splitPin(String(entry.wire[0]))[0] === name || splitPin(String(entry.wire[1]))[0] === name) this.placeWire(entry);
  }

  select(selection) {
    this.selection = selection;
    this.restoreSelection();
  }

  restoreSelection() {
    for (const node of this.svg.querySelectorAll('.selected')) node.classList.remove('selected');
    const s = this.selection;
    if (!s) return;
    const node = s.kind === 'instance' ? this.boxes.get(s.id)?.box : this.wireEls[s.id]?.group;
    if (node) node.classList.add('selected');
    else this.selection = null;
  }

  // errors: {instances: Map name -> text, wires: Map index -> text, loop: [pins in order]}
  showErrors(errors) {
    for (const { box, note } of this.boxes.values()) {
      box.classList.remove('error', 'loop');
      note.textContent = '';
    }
    for (const entry of this.wireEls) {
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
      const entry = this.wireEls[index];
      if (!entry) continue;
      entry.group.classList.add('error');
      entry.note.textContent = message;
    }
    const loop = errors.loop;
    if (loop.length) {
      const steps = new Set(loop.map((pin, i) => `${pin}->${loop[(i + 1) % loop.length]}`));
      for (const entry of this.wireEls)
        if (steps.has(`${entry.wire[0]}->${entry.wire[1]}`)) entry.group.classList.add('loop');
      for (const pin of loop) this.boxes.get(splitPin(pin)[0])?.box.classList.add('loop');
    }
  }

  listen() {
    const forgetRect = () => { this.rect = null; };
    window.addEventListener('scroll', forgetRect, true);
    window.addEventListener('resize', forgetRect);
    new ResizeObserver(forgetRect).observe(this.svg);
    let gesture = null;
    this.svg.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      const target = event.target;
      const pin = target.closest('[data-pin]');
      const box = target.closest('[data-instance]');
      const wire = target.closest('[data-wire]');
      if (pin && pin.dataset.output === '1') {
        gesture = { kind: 'wire', from: pin.dataset.pin, start: this.pinPoint(pin.dataset.pin) };
      } else if (box && !pin) {
        const name = box.dataset.instance;
        const world = this.toWorld(event.clientX, event.clientY);
        const at = this.positions.get(name);
        gesture = { kind: 'move', name, dx: world.x - at.x, dy: world.y - at.y, moved: false };
      } else if (wire) {
        gesture = { kind: 'wire-select', index: Number(wire.dataset.wire) };
      } else if (!box) {
        gesture = { kind: 'pan', x: event.clientX, y: event.clientY, moved: false };
      }
      if (gesture) {
        this.svg.setPointerCapture(event.pointerId);
        event.preventDefault();
      }
    });
    this.svg.addEventListener('pointermove', (event) => {
      if (!gesture) return;
      const world = this.toWorld(event.clientX, event.clientY);
      if (gesture.kind === 'wire') {
        const a = gesture.start;
        this.draft.setAttribute('d', `M${a.x} ${a.y}L${world.x} ${world.y}`);
      } else if (gesture.kind === 'move') {
        gesture.moved = true;
        this.moveBox(gesture.name, world.x - gesture.dx, world.y - gesture.dy);
      } else if (gesture.kind === 'pan') {
        gesture.moved = true;
        this.panBy(event.clientX - gesture.x, event.clientY - gesture.y);
        gesture.x = event.clientX;
        gesture.y = event.clientY;
      }
    });
    const finish = (event) => {
      const g = gesture;
      gesture = null;
      if (!g) return;
      if (this.svg.hasPointerCapture(event.pointerId)) this.svg.releasePointerCapture(event.pointerId);
      this.draft.setAttribute('d', '');
      if (event.type === 'pointercancel') return;
      if (g.kind === 'wire') {
        const under = document.elementFromPoint(event.clientX, event.clientY)?.closest('[data-pin]');
        if (under && under.dataset.output === '0') this.callbacks.onWire(g.from, under.dataset.pin);
      } else if (g.kind === 'move') {
        if (g.moved) {
          const at = this.positions.get(g.name);
          this.callbacks.onMove(g.name, at.x, at.y);
        } else {
          this.callbacks.onSelect({ kind: 'instance', id: g.name });
        }
      } else if (g.kind === 'wire-select') {
        this.callbacks.onSelect({ kind: 'wire', id: g.index });
      } else if (g.kind === 'pan' && !g.moved) {
        this.callbacks.onSelect(null);
      }
    };
    this.svg.addEventListener('pointerup', finish);
    this.svg.addEventListener('pointercancel', finish);
    this.svg.addEventListener('wheel', (event) => {
      event.preventDefault();
      this.zoomAt(event.clientX, event.clientY, Math.exp(-event.deltaY * 0.0015));
    }, { passive: false });
    this.svg.addEventListener('keydown', (event) => {
      const box = event.target.closest?.('[data-instance]');
      const wire = event.target.closest?.('[data-wire]');
      if (event.key !== 'Enter' && event.key !== ' ') return;
      if (box) this.callbacks.onSelect({ kind: 'instance', id: box.dataset.instance });
      else if (wire) this.callbacks.onSelect({ kind: 'wire', id: Number(wire.dataset.wire) });
      else return;
      event.preventDefault();
    });
    this.svg.addEventListener('dragover', (event) => event.preventDefault());
    this.svg.addEventListener('drop', (event) => {
      event.preventDefault();
      const file = event.dataTransfer.getData('text/plain');
      const world = this.toWorld(event.clientX, event.clientY);
      if (file) this.callbacks.onDropModule(file, world.x, world.y);
    });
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
  for (const wire of model.wires) { add(wire[0], true); add(wire[1], false); }
  return named;
}
