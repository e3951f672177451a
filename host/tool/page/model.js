// The patch as one model: the parsed JSON object, edited in place so that
// comments ("//" keys), key order and keys the page does not know survive.
// Every edit is a named change recorded as the text before and after it, so
// undo and redo restore exactly what was there.

const INLINE_WIDTH = 100;

function isScalar(value) {
  return value === null || typeof value !== 'object';
}

// Short objects and arrays of plain values stay on one line, as the example patches write them.
export function formatJson(value, indent = '') {
  if (isScalar(value)) return JSON.stringify(value);
  const inner = indent + '  ';
  const isArray = Array.isArray(value);
  const entries = isArray ? value.map((v) => [null, v]) : Object.entries(value);
  if (entries.length === 0) return isArray ? '[]' : '{}';
  const item = ([key, v], ind) => (key === null ? '' : JSON.stringify(key) + ': ') + formatJson(v, ind);
  if (indent !== '' && entries.every(([, v]) => isScalar(v))) {
    const line = entries.map((e) => item(e, inner)).join(', ');
    if (line.length + indent.length <= INLINE_WIDTH) return isArray ? `[ ${line} ]` : `{ ${line} }`;
  }
  const lines = entries.map((e) => inner + item(e, inner)).join(',\n');
  return isArray ? `[\n${lines}\n${indent}]` : `{\n${lines}\n${indent}}`;
}

// The instance-name rule, as the server states it in its session's limits.
let instanceName = null;
export function setInstanceNameRule(pattern) { instanceName = new RegExp(pattern); }
export function isInstanceName(name) { return instanceName !== null && instanceName.test(name); }

export function splitPin(pin) {
  const dot = pin.indexOf('.');
  return dot < 0 ? [pin, ''] : [pin.slice(0, dot), pin.slice(dot + 1)];
}

export class PatchModel {
  constructor() {
    this.name = null;
    this.version = null;
    this.original = '';
    this.doc = null;
    this.parseError = null;
    this.edited = false;
    this.current = '';
    this.undoStack = [];
    this.redoStack = [];
    this.listeners = [];
  }

  onChange(listener) { this.listeners.push(listener); }

  notify(kind) { for (const listener of this.listeners) listener(kind); }

  load(name, text, version) {
    this.name = name;
    this.version = version;
    this.original = text;
    this.edited = false;
    this.undoStack = [];
    this.redoStack = [];
    this.setDocFromText(text);
    this.notify('load');
  }

  // The document as this text gives it; the text is kept as it is, as the current one once edited.
  setDocFromText(text) {
    this.current = text;
    try {
      const doc = JSON.parse(text);
      this.doc = doc && typeof doc === 'object' && !Array.isArray(doc) ? doc : null;
      this.parseError = this.doc ? null : 'the patch is not a JSON object';
    } catch (error) {
      this.doc = null;
      this.parseError = error.message;
    }
  }

  get isOpen() { return this.name !== null; }

  // The file's own text until the first edit, so an unedited patch saves and runs as it is on disk.
  text() {
    return this.edited ? this.current : this.original;
  }

  edit(label, change) {
    if (!this.doc) return false;
    const before = this.text();
    if (change(this.doc) === false) return false;
    const after = formatJson(this.doc) + '\n';
    if (after === before) return false;
    this.current = after;
    this.push({ label, before, after, wasEdited: this.edited });
    return true;
  }

  // The whole text replaced, as typed in the JSON view: one undo step, whether or not it parses.
  replaceText(label, text) {
    const before = this.text();
    if (text === before) return false;
    this.setDocFromText(text);
    this.push({ label, before, after: text, wasEdited: this.edited });
    return true;
  }

  push(step) {
    this.edited = true;
    this.undoStack.push(step);
    this.redoStack = [];
    this.notify('edit');
  }

  undo() {
    const step = this.undoStack.pop();
    if (!step) return;
    this.redoStack.push(step);
    this.edited = step.wasEdited;
    this.setDocFromText(step.before);
    this.notify('edit');
  }

  redo() {
    const step = this.redoStack.pop();
    if (!step) return;
    this.undoStack.push(step);
    this.edited = true;
    this.setDocFromText(step.after);
    this.notify('edit');
  }

  saved(name, version) {
    this.name = name;
    this.version = version;
    this.original = this.text();
    this.edited = false;
    for (const step of [...this.undoStack, ...this.redoStack]) step.wasEdited = true;
    this.notify('saved');
  }

  // Read-only views of the document, empty where a key is absent.
  get modules() { return objectAt(this.doc, 'modules'); }
  get inputs() { return objectAt(this.doc, 'inputs'); }
  get layout() { return objectAt(this.doc, 'layout'); }
  get wires() { return arrayAt(this.doc, 'wires'); }
  get record() { return arrayAt(this.doc, 'record'); }
}

function objectAt(doc, key) {
  const value = doc && doc[key];
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

function arrayAt(doc, key) {
  const value = doc && doc[key];
  return Array.isArray(value) ? value : [];
}

// The changes the page makes, each a function over the document.
function ensure(doc, key, empty) {
  if (!doc[key] || typeof doc[key] !== 'object') doc[key] = empty;
  return doc[key];
}

function dropEmpty(doc, key) {
  const value = doc[key];
  if (value && typeof value === 'object' && Object.keys(value).length === 0) delete doc[key];
}

// A name not yet taken in the patch: the base itself, else the base (without
// the number it ends in) followed by the smallest number from 2 that is free.
export function freeName(taken, base) {
  if (!taken.has(base)) return base;
  const stem = base.replace(/\d+$/, '') || base;
  for (let n = 2; ; ++n) if (!taken.has(stem + n)) return stem + n;
}

export function uniqueInstanceName(doc, file) {
  let base = file.replace(/\.sem$/i, '').replace(/[^A-Za-z0-9_]/g, '_');
  if (!isInstanceName(base)) base = 'm_' + base;
  return freeName(new Set(Object.keys(objectAt(doc, 'modules'))), base);
}

const instanceOf = (pin) => (typeof pin === 'string' ? splitPin(pin)[0] : null);

// An object with one key renamed, in its place among the others.
function renameKey(object, from, to) {
  const entries = Object.entries(object).map(([key, value]) => [key === from ? to : key, value]);
  for (const key of Object.keys(object)) delete object[key];
  for (const [key, value] of entries) object[key] = value;
}

// An input fed by nothing: its wires other than keep and its source removed.
function unfeed(doc, pin, keep = null) {
  if (Array.isArray(doc.wires)) doc.wires = doc.wires.filter((w) => w === keep || w[1] !== pin);
  if (doc.inputs) delete doc.inputs[pin];
  dropEmpty(doc, 'inputs');
}

// The part of a patch that holds the named instances: their modules, sources,
// recorded pins, positions and the wires among them.
export function fragmentOf(doc, names) {
  const chosen = new Set(names);
  const ofChosen = (pin) => chosen.has(instanceOf(pin));
  const pick = (key, keep) => Object.fromEntries(Object.entries(objectAt(doc, key)).filter(([k]) => keep(k)));
  return {
    modules: pick('modules', (name) => chosen.has(name)),
    inputs: pick('inputs', ofChosen),
    wires: arrayAt(doc, 'wires').filter((w) => ofChosen(w[0]) && ofChosen(w[1])).map((w) => [...w]),
    record: arrayAt(doc, 'record').filter(ofChosen),
    layout: pick('layout', (name) => chosen.has(name)),
  };
}

export const edits = {
  addInstance: (name, file, x, y) => (doc) => {
    ensure(doc, 'modules', {})[name] = file;
    ensure(doc, 'layout', {})[name] = [Math.round(x), Math.round(y)];
  },
  // positions: Map name -> {x, y}
  place: (positions) => (doc) => {
    const layout = ensure(doc, 'layout', {});
    for (const [name, at] of positions) layout[name] = [Math.round(at.x), Math.round(at.y)];
  },
  // Instances and wires (by index) in one edit; an instance takes its wires, sources, recorded pins and position.
  deleteItems: (names, wireIndexes = []) => (doc) => {
    const gone = new Set(names);
    const ofGone = (pin) => gone.has(instanceOf(pin));
    const wires = new Set(wireIndexes);
    for (const name of gone) delete doc.modules[name];
    if (doc.inputs) for (const pin of Object.keys(doc.inputs)) if (ofGone(pin)) delete doc.inputs[pin];
    if (Array.isArray(doc.wires)) doc.wires = doc.wires.filter((w, i) => !(wires.has(i) || ofGone(w[0]) || ofGone(w[1])));
    if (Array.isArray(doc.record)) doc.record = doc.record.filter((p) => !ofGone(p));
    if (doc.layout) for (const name of gone) delete doc.layout[name];
    dropEmpty(doc, 'inputs');
    dropEmpty(doc, 'layout');
  },
  deleteWire: (index) => edits.deleteItems([], [index]),
  // A wire into an input replaces whatever fed it (a wire or a source), in the replaced wire's place.
  connect: (from, to) => (doc) => {
    const wires = ensure(doc, 'wires', []);
    if (wires.some((w) => w[0] === from && w[1] === to)) return false;
    const at = wires.findIndex((w) => w[1] === to);
    const wire = [from, to];
    if (at >= 0) wires.splice(at, 0, wire);
    else wires.push(wire);
    unfeed(doc, to, wire);
  },
  // One end of a wire moved to another pin, its delay kept; an input it now feeds loses what fed it before.
  moveWireEnd: (index, end, pin) => (doc) => {
    const wire = doc.wires[index];
    wire[end === 'from' ? 0 : 1] = pin;
    unfeed(doc, wire[1], wire);
  },
  // A delay of 0 is a wire without one, written [from, to].
  setDelay: (index, delay) => (doc) => {
    const wire = doc.wires[index];
    doc.wires[index] = delay > 0 ? [wire[0], wire[1], delay] : [wire[0], wire[1]];
  },
  setSource: (pin, text) => (doc) => {
    if (text) ensure(doc, 'inputs', {})[pin] = text;
    else if (doc.inputs) delete doc.inputs[pin];
    dropEmpty(doc, 'inputs');
  },
  setRecorded: (pin, on) => (doc) => {
    const record = ensure(doc, 'record', []);
    const at = record.indexOf(pin);
    if (on && at < 0) record.push(pin);
    if (!on && at >= 0) record.splice(at, 1);
  },
  setSetting: (key, value) => (doc) => {
    if (value === null) delete doc[key];
    else doc[key] = value;
  },
  // Everything that names the instance follows it: wires, sources, recorded pins and its position.
  rename: (from, to) => (doc) => {
    const pin = (p) => (instanceOf(p) === from ? to + p.slice(from.length) : p);
    renameKey(doc.modules, from, to);
    if (doc.inputs) for (const key of Object.keys(doc.inputs)) if (instanceOf(key) === from) renameKey(doc.inputs, key, pin(key));
    if (Array.isArray(doc.wires)) for (const w of doc.wires) if (Array.isArray(w)) { w[0] = pin(w[0]); w[1] = pin(w[1]); }
    if (Array.isArray(doc.record)) doc.record = doc.record.map(pin);
    if (doc.layout && from in doc.layout) renameKey(doc.layout, from, to);
  },
  // A fragment (see fragmentOf) added under free names, moved by (dx, dy); names: old name -> new name.
  paste: (fragment, names, dx, dy) => (doc) => {
    const pin = (p) => { const [instance, rest] = splitPin(p); return `${names.get(instance)}.${rest}`; };
    const modules = ensure(doc, 'modules', {});
    for (const [name, file] of Object.entries(fragment.modules)) modules[names.get(name)] = file;
    for (const [key, text] of Object.entries(fragment.inputs)) ensure(doc, 'inputs', {})[pin(key)] = text;
    for (const wire of fragment.wires) ensure(doc, 'wires', []).push([pin(wire[0]), pin(wire[1]), ...wire.slice(2)]);
    for (const p of fragment.record) ensure(doc, 'record', []).push(pin(p));
    const layout = ensure(doc, 'layout', {});
    for (const [name, at] of Object.entries(fragment.layout)) layout[names.get(name)] = [Math.round(at[0] + dx), Math.round(at[1] + dy)];
  },
};
