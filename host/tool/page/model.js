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

export const INSTANCE_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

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

  setDocFromText(text) {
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
    return this.edited ? formatJson(this.doc) + '\n' : this.original;
  }

  edit(label, change) {
    if (!this.doc) return false;
    const before = this.text();
    const wasEdited = this.edited;
    if (change(this.doc) === false) return false;
    this.edited = true;
    const after = this.text();
    if (after === before) { this.edited = wasEdited; return false; }
    this.undoStack.push({ label, before, after, wasEdited });
    this.redoStack = [];
    this.notify('edit');
    return true;
  }

  // The whole text replaced as one undo step, as when unsaved edits are restored over the file's text.
  replaceText(label, text) {
    const before = this.text();
    if (text === before) return false;
    const wasEdited = this.edited;
    this.edited = true;
    this.setDocFromText(text);
    this.undoStack.push({ label, before, after: text, wasEdited });
    this.redoStack = [];
    this.notify('edit');
    return true;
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

export function uniqueInstanceName(doc, file) {
  let base = file.replace(/\.sem$/i, '').replace(/[^A-Za-z0-9_]/g, '_');
  if (!INSTANCE_NAME.test(base)) base = 'm_' + base;
  const taken = objectAt(doc, 'modules');
  if (!(base in taken)) return base;
  for (let n = 2; ; ++n) if (!(base + n in taken)) return base + n;
}

export const edits = {
  addInstance: (name, file, x, y) => (doc) => {
    ensure(doc, 'modules', {})[name] = file;
    ensure(doc, 'layout', {})[name] = [Math.round(x), Math.round(y)];
  },
  moveInstance: (name, x, y) => (doc) => {
    ensure(doc, 'layout', {})[name] = [Math.round(x), Math.round(y)];
  },
  deleteInstance: (name) => (doc) => {
    const ofIt = (pin) => typeof pin === 'string' && splitPin(pin)[0] === name;
    delete doc.modules[name];
    if (doc.inputs) for (const pin of Object.keys(doc.inputs)) if (ofIt(pin)) delete doc.inputs[pin];
    if (Array.isArray(doc.wires)) doc.wires = doc.wires.filter((w) => !(ofIt(w[0]) || ofIt(w[1])));
    if (Array.isArray(doc.record)) doc.record = doc.record.filter((p) => !ofIt(p));
    if (doc.layout) delete doc.layout[name];
    dropEmpty(doc, 'inputs');
    dropEmpty(doc, 'layout');
  },
  addWire: (from, to) => (doc) => {
    ensure(doc, 'wires', []).push([from, to]);
  },
  // A delay of 0 is a wire without one, written [from, to].
  setDelay: (index, delay) => (doc) => {
    const wire = doc.wires[index];
    doc.wires[index] = delay > 0 ? [wire[0], wire[1], delay] : [wire[0], wire[1]];
  },
  deleteWire: (index) => (doc) => {
    doc.wires.splice(index, 1);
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
};
