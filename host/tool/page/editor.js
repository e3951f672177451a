// Editing the patch: the canvas's gestures, the selection, the inspector, the
// wire form, the settings fields, the JSON view, undo and redo, the clipboard
// and the keys that edit. Every change goes through the one model as a named
// edit; this module draws the editing views from it whenever it changes.

import { $, button, field } from './dom.js';
import { PatchModel, edits, fragmentOf, freeName, isInstanceName, setInstanceNameRule, splitPin, uniqueInstanceName } from './model.js';
import { GraphCanvas } from './canvas.js';
import { PARAM_UNITS, SOURCE_KINDS, formatSource, kindOf, parseSource } from './sources.js';

const STEP = 10;  // pixels an arrow key moves the selection or the view
const ARROWS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
const SETTINGS = ['rate', 'frames', 'block'];
const NOTHING_OPEN = new PatchModel();
const PASTE_OFFSET = 30;
const MANY_INSTANCES = 200;  // a patch whose wire lists are filled when used
const LARGE_TEXT = 32768;  // characters of the JSON view shown on demand, written after the canvas is drawn

const sameItem = (a, b) => a.kind === b.kind && a.id === b.id;

// A text field a key press in which is the field's own: typing, its caret, its undo.
function isTextField(node) {
  return !!node.matches?.('textarea, select, [contenteditable], input:not([type=checkbox]):not([type=radio]):not([type=button])');
}

function describeFrames(frames, rate) {
  if (!Number.isFinite(frames) || !(rate > 0)) return '';
  const seconds = frames / rate;
  const time = seconds >= 1 ? `${Number(seconds.toPrecision(6))} s` : `${Number((seconds * 1000).toPrecision(6))} ms`;
  return `= ${time} at ${rate} Hz`;
}

function describeSample(text) {
  const volts = /^\s*(-?[\d.]+(?:e[-+]?\d+)?)\s*[vV]\s*$/.exec(text);
  if (volts) return `= ${Number(volts[1])} V`;
  const value = Number(text);
  return text.trim() !== '' && Number.isFinite(value) ? `= ${Number((value * 10).toPrecision(6))} V` : '';
}

// A field with what is said about it beside it, outside its label so that its name stays what the label says.
function row(label, ...notes) {
  const span = document.createElement('span');
  span.className = 'field-row';
  span.append(label);
  for (const note of notes) span.append(' ', note);
  return span;
}

// A number is dragged as well as typed, as in the editors users know: a drag sideways on its label
// changes it by step a pixel (ten steps with Shift) within the field's bounds, applied when released.
function scrubbable(label, input, step) {
  label.classList.add('scrub');
  label.addEventListener('pointerdown', (event) => {
    if (event.target === input || event.button !== 0) return;
    event.preventDefault();
    const start = Number(input.value) || 0, from = event.clientX;
    const move = (e) => {
      let value = start + Math.round(e.clientX - from) * step * (e.shiftKey ? 10 : 1);
      if (input.min !== '') value = Math.max(Number(input.min), value);
      if (input.max !== '') value = Math.min(Number(input.max), value);
      input.value = String(Number(value.toPrecision(12)));
      input.dispatchEvent(new Event('input'));
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      if (Number(input.value) !== start) input.dispatchEvent(new Event('change'));
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up, { once: true });
  });
}

const DRAG_STEPS = { frames: 1, 'whole number': 1, Hz: 1, degrees: 1, fraction: 0.01 };

export class Editor {
  // pinsOf(file) -> {inputs, outputs} of a listed module, or null; setStatus(text, isError);
  // onTextChanged(): the text to check changed (the JSON view's, while it is being typed).
  constructor(model, { pinsOf, setStatus, onTextChanged = () => {}, describePin = null }) {
    this.model = model;
    this.pinsOf = pinsOf;
    this.setStatus = setStatus;
    this.onTextChanged = onTextChanged;
    this.limits = null;
    this.selection = [];
    this.fromInspector = false;
    this.clipboard = null;
    this.jsonPending = false;
    this.canvas = new GraphCanvas($('canvas'), {
      onMove: (moves) => this.edit(`move ${[...moves.keys()].join(', ')}`, edits.place(moves), true),
      onConnect: (from, to) => this.edit(`wire ${from}->${to}`, edits.connect(from, to)),
      onMoveWireEnd: (index, end, pin) => this.edit(`move wire end to ${pin}`, edits.moveWireEnd(index, end, pin)),
      onDeleteWire: (index) => { this.selection = []; this.edit('delete wire', edits.deleteWire(index)); },
      onSelect: (items, mode) => this.selectItems(items, mode),
      onDropModule: (file, x, y) => this.placeModule(file, x, y),
      onSetSource: (pin, text) => this.edit(`source ${pin}`, edits.setSource(pin, text || null)),
      describePin: (pin) => (this.describePin ? this.describePin(pin) : null),
    });
    // describePin(pin) -> text|null: what hovering a pin on the canvas shows, when anything.
    this.describePin = describePin;
    this.listen();
  }

  // The session's limits and rules (GET /api/session's "limits").
  setLimits(limits) {
    this.limits = limits;
    setInstanceNameRule(limits.instanceName);
  }

  // Draws the editing views from the model after a change of the given kind ('load' for a patch just opened).
  render(kind) {
    const model = this.model;
    const open = model.isOpen && !!model.doc;
    if (kind === 'load') {
      this.canvas.forgetLayout();
      this.selection = [];
      this.canvas.select([]);
      this.jsonPending = false;
    }
    this.canvas.render(open ? model : NOTHING_OPEN, this.pinsOf);
    // A patch just opened, or just mended so that it parses, is shown whole.
    if (kind === 'load' || (open && !this.drawnOpen)) this.canvas.fit();
    this.drawnOpen = open;
    this.renderJson();
    for (const key of SETTINGS) {
      const value = model.doc && model.doc[key];
      if (document.activeElement !== $(key)) $(key).value = value === undefined || value === null ? '' : String(value);
    }
    $('undo').disabled = model.undoStack.length === 0;
    $('redo').disabled = model.redoStack.length === 0;
    this.renderWireChoices();
    this.selection = this.selection.filter((item) => this.exists(item));
    this.canvas.select(this.selection);
    if (!this.fromInspector) this.renderInspector();
  }

  exists(item) {
    const model = this.model;
    if (item.kind === 'instance') return item.id in model.modules;
    if (item.kind === 'wire') return Array.isArray(model.wires[item.id]);
    if (item.kind === 'source') return item.id in model.inputs || splitPin(item.id)[0] in model.modules;
    return false;
  }

  // Forgets the selection, as when another patch is opened.
  deselect() {
    this.select([]);
  }

  select(items) {
    this.selection = items;
    this.canvas.select(items);
    this.renderInspector();
  }

  // mode: 'replace' the selection, 'add' the items, or 'toggle' each in or out.
  selectItems(items, mode) {
    let next;
    if (mode === 'replace') next = items;
    else if (mode === 'add') next = [...this.selection, ...items.filter((i) => !this.selection.some((s) => sameItem(s, i)))];
    else {
      next = this.selection.filter((s) => !items.some((i) => sameItem(s, i)));
      for (const item of items) if (!this.selection.some((s) => sameItem(s, item))) next.push(item);
    }
    this.select(next);
  }

  selectedInstances() {
    return this.selection.filter((s) => s.kind === 'instance').map((s) => s.id);
  }

  // An edit; placing: it writes positions, so the places the canvas laid out are written with it
  // and the patch keeps the picture the user saw.
  edit(label, change, placing = false) {
    const fill = placing ? this.canvas.unsavedPositions() : new Map();
    return this.model.edit(label, fill.size ? (doc) => { edits.place(fill)(doc); return change(doc); } : change);
  }

  // A new instance of file at (x, y) on the canvas, or in free space in view when x is null; never on another.
  placeModule(file, x, y) {
    const model = this.model;
    if (!model.doc) return;
    const name = uniqueInstanceName(model.doc, file);
    const pins = this.pinsOf(file) || { inputs: [], outputs: [] };
    const at = this.canvas.freePlace(pins, x === null ? null : { x, y });
    if (this.edit(`add ${name}`, edits.addInstance(name, file, at.x, at.y), true)) this.select([{ kind: 'instance', id: name }]);
  }

  allPins() {
    const pins = { inputs: [], outputs: [] };
    for (const [name, file] of Object.entries(this.model.modules)) {
      const known = this.pinsOf(file);
      if (!known) continue;
      for (const pin of known.inputs) pins.inputs.push(`${name}.${pin}`);
      for (const pin of known.outputs) pins.outputs.push(`${name}.${pin}`);
    }
    return pins;
  }

  // The lists are rebuilt only when the instances or their pins changed, and for a large patch (of
  // thousands of pins) only when they are used.
  renderWireChoices() {
    const modules = this.model.modules;
    const key = JSON.stringify([modules, [...new Set(Object.values(modules))].map((file) => this.pinsOf(String(file)))]);
    if (key === this.wireChoicesKey) return;
    this.wireChoicesKey = key;
    this.wireChoicesFilled = false;
    if (Object.keys(modules).length <= MANY_INSTANCES) this.fillWireChoices();
  }

  fillWireChoices() {
    if (this.wireChoicesFilled) return;
    this.wireChoicesFilled = true;
    const pins = this.allPins();
    for (const [id, list] of [['wire-from', pins.outputs], ['wire-to', pins.inputs]]) {
      const select = $(id);
      const keep = select.value;
      select.replaceChildren(...list.map((pin) => new Option(pin, pin)));
      if (list.includes(keep)) select.value = keep;
    }
  }

  // ---- the JSON view -----------------------------------------------------------

  // The text typed in the JSON view and not yet applied, or null.
  pendingText() {
    return this.jsonPending ? $('json').value : null;
  }

  // The text the checks are about: the JSON view's while it is being typed, else the patch's.
  currentText() {
    return this.pendingText() ?? (this.model.isOpen ? this.model.text() : null);
  }

  // A large text (a patch of hundreds of instances) takes longer to lay out than any edit: it is
  // shown on demand, and written after the frame that shows the edit on the canvas.
  renderJson() {
    const view = $('json');
    const text = this.model.isOpen ? this.model.text() : '';
    this.jsonText = text;
    const large = text.length > LARGE_TEXT;
    const show = $('json-show');
    show.hidden = !large;
    show.textContent = this.jsonShown ? 'Hide the text' : `Show the text (${Math.round(text.length / 1024)} KB)`;
    show.setAttribute('aria-expanded', String(!!this.jsonShown));
    view.hidden = large && !this.jsonShown && !this.jsonPending;
    if (!large) this.writeJson();
    else if (!this.jsonWriting) {
      this.jsonWriting = true;
      requestAnimationFrame(() => setTimeout(() => this.writeJson()));
    }
    view.readOnly = !this.model.isOpen;
    $('json-apply').hidden = !this.jsonPending;
    $('json-revert').hidden = !this.jsonPending;
  }

  // Its text content is kept as its value too, so that what it shows reads the same either way.
  writeJson() {
    this.jsonWriting = false;
    const view = $('json');
    const text = this.jsonText;
    if (this.jsonPending) return;
    if (view.textContent !== text) view.textContent = text;
    if (view.value !== text) view.value = text;
  }

  // The JSON view's text becomes the patch, as one undo step, when it parses; else it stays there to be mended.
  applyJson() {
    if (!this.jsonPending) return true;
    const text = $('json').value;
    try {
      JSON.parse(text);
    } catch {
      this.setStatus('the JSON view does not parse: mend it there, or Revert', true);
      this.onTextChanged();
      return false;
    }
    this.jsonPending = false;
    if (!this.model.replaceText('edit JSON', text)) this.renderJson();
    return true;
  }

  revertJson() {
    this.jsonPending = false;
    this.renderJson();
    this.onTextChanged();
  }

  // ---- the inspector -----------------------------------------------------------

  renderInspector() {
    const model = this.model;
    const box = $('inspector');
    box.replaceChildren();
    const items = this.selection;
    if (items.length === 0 || !model.doc) {
      box.textContent = 'Select an instance or a wire to edit it.';
      return;
    }
    if (items.length > 1) {
      const heading = document.createElement('h2');
      heading.textContent = `${items.length} items selected`;
      box.append(heading, button('Delete', () => this.deleteSelection(), `Delete ${items.length} selected items`),
        button('Duplicate', () => this.duplicate(), `Duplicate ${items.length} selected items`));
      return;
    }
    const [item] = items;
    if (item.kind === 'wire') return this.wireInspector(box, item.id);
    if (item.kind === 'source') {
      const [name, pin] = splitPin(item.id);
      box.append(this.pinFieldset(name, pin, false));
      return;
    }
    const name = item.id;
    const file = model.modules[name];
    const heading = document.createElement('h2');
    heading.textContent = `${name} (${file})`;
    box.append(heading, this.renameField(name), button('Delete instance', () => this.deleteSelection(), `Delete instance ${name}`));
    const pins = this.pinsOf(file) || { inputs: [], outputs: [] };
    for (const pin of pins.inputs) box.append(this.pinFieldset(name, pin, false));
    for (const pin of pins.outputs) box.append(this.pinFieldset(name, pin, true));
  }

  wireInspector(box, index) {
    const wire = this.model.wires[index];
    const id = `${wire[0]}->${wire[1]}`;
    const heading = document.createElement('h2');
    heading.textContent = `Wire ${id}`;
    const delay = this.numberField(`Delay of ${id} (frames)`, wire.length > 2 ? wire[2] : 0, 'frames', (value, report) => {
      const max = this.limits.delay;
      if (!Number.isInteger(value) || value < 0 || value > max) return report(`delay of ${id}: a whole number of frames from 0 to ${max}`);
      this.editFromInspector(`delay ${id}`, edits.setDelay(index, value));
    });
    delay.input.min = '0';
    delay.input.max = String(this.limits.delay);
    box.append(heading, delay.label, button('Delete wire', () => this.deleteSelection(), `Delete wire ${id}`));
  }

  // A number field with its unit and, for frames, the time it makes at the patch's rate beside it;
  // onValue(number, report) applies it or calls report(message) with what is wrong.
  numberField(labelText, value, unit, onValue) {
    const input = document.createElement('input');
    input.type = 'number';
    input.step = unit === 'frames' || unit === 'whole number' ? '1' : 'any';
    input.value = String(value);
    const note = document.createElement('output');
    note.className = 'unit';
    const describe = () => {
      note.textContent = unit === 'frames' ? describeFrames(Number(input.value), this.model.doc?.rate) : '';
    };
    describe();
    input.addEventListener('input', describe);
    const error = this.watchField(input, (refuse) => {
      if (input.value.trim() === '') return refuse(`${labelText}: a number`);
      onValue(Number(input.value), refuse);
    });
    const label = field(labelText, input);
    scrubbable(label, input, DRAG_STEPS[unit]);
    return { label: row(label, note, error), input };
  }

  // Calls onChange(refuse) when the field changes; refuse(message) marks it invalid, the message
  // beside it and in the status line. Returns the element the message goes in.
  watchField(input, onChange) {
    const error = document.createElement('span');
    error.className = 'field-error';
    input.addEventListener('change', () => {
      error.textContent = '';
      input.removeAttribute('aria-invalid');
      onChange((message) => {
        error.textContent = message;
        input.setAttribute('aria-invalid', 'true');
        this.setStatus(message, true);
      });
    });
    return error;
  }

  renameField(name) {
    const input = document.createElement('input');
    input.value = name;
    input.size = 16;
    input.spellcheck = false;
    const error = this.watchField(input, (refuse) => {
      const to = input.value.trim();
      if (to === name) return;
      if (!isInstanceName(to)) return refuse(`'${to}' is not an instance name (it must match ${this.limits.instanceName})`);
      if (to in this.model.modules) return refuse(`'${to}' is already the name of an instance`);
      this.canvas.renamed(name, to);
      if (this.model.edit(`rename ${name} to ${to}`, edits.rename(name, to))) {
        this.select([{ kind: 'instance', id: to }]);
        $('inspector').querySelector('input')?.focus();
      }
    });
    return row(field(`Rename ${name}`, input), error);
  }

  // What feeds an input: a wire, a source, or nothing.
  feederOf(pin) {
    const index = this.model.wires.findIndex((w) => Array.isArray(w) && w[1] === pin);
    if (index >= 0) return { wire: index, from: String(this.model.wires[index][0]), delay: this.model.wires[index][2] ?? 0 };
    if (this.model.inputs[pin] !== undefined) return { source: String(this.model.inputs[pin]) };
    return null;
  }

  pinFieldset(name, pin, output) {
    const model = this.model;
    const full = `${name}.${pin}`;
    const set = document.createElement('fieldset');
    set.dataset.testid = `pin ${full}`;
    const legend = document.createElement('legend');
    legend.textContent = `${full} (${output ? 'output' : 'input'})`;
    const record = document.createElement('input');
    record.type = 'checkbox';
    record.checked = model.record.includes(full);
    record.addEventListener('change', () => this.editFromInspector(`record ${full}`, edits.setRecorded(full, record.checked)));
    set.append(legend, field(`Record ${full}`, record));
    if (output) return set;
    const feeder = this.feederOf(full);
    const fed = document.createElement('p');
    fed.className = 'fed-by';
    fed.dataset.testid = `fed-by ${full}`;
    if (feeder?.wire !== undefined) {
      fed.textContent = `Fed by: a wire from ${feeder.from}${feeder.delay ? `, delayed ${feeder.delay} frames` : ''}`;
      set.append(fed, button('Select the wire', () => this.select([{ kind: 'wire', id: feeder.wire }]), `Select wire ${feeder.from}->${full}`));
    } else {
      fed.textContent = feeder ? `Fed by: the source ${feeder.source}` : 'Fed by: nothing';
      set.append(fed, this.sourceEditor(full));
    }
    return set;
  }

  sourceEditor(pin) {
    const wrap = document.createElement('div');
    const current = parseSource(this.model.inputs[pin]);
    const kind = document.createElement('select');
    kind.append(new Option('none', ''), ...SOURCE_KINDS.map((k) => new Option(k.label, k.kind)));
    kind.value = current ? current.kind : '';
    const params = document.createElement('div');
    const inputs = {};
    const apply = () => {
      const chosen = kindOf(kind.value);
      const values = {};
      if (chosen) for (const param of chosen.params) values[param] = inputs[param]?.value.trim() ?? '';
      const text = chosen ? formatSource(chosen.kind, values) : '';
      if (chosen && !text) return;  // a kind picked, its fields still to fill
      this.editFromInspector(`source ${pin}`, edits.setSource(pin, text || null));
    };
    const drawParams = () => {
      params.replaceChildren();
      const chosen = kindOf(kind.value);
      if (!chosen) return;
      for (const param of chosen.params) {
        const unit = PARAM_UNITS[param];
        const input = document.createElement('input');
        const numeric = unit === 'frames' || unit === 'Hz' || unit === 'fraction' || unit === 'degrees' || unit === 'whole number';
        if (numeric) {
          input.type = 'number';
          input.step = unit === 'frames' || unit === 'whole number' ? '1' : 'any';
          if (unit === 'frames' || unit === 'Hz') input.min = '0';
        } else {
          input.inputMode = unit === 'sample' ? 'decimal' : 'text';
        }
        input.size = 10;
        input.value = current && current.kind === chosen.kind ? current.values[param] ?? '' : '';
        const note = document.createElement('output');
        note.className = 'unit';
        const describe = () => {
          note.textContent = unit === 'frames' ? `frames ${describeFrames(Number(input.value), this.model.doc?.rate)}`
            : unit === 'sample' ? describeSample(input.value) : unit === 'file' ? '' : unit;
        };
        describe();
        input.addEventListener('input', describe);
        input.addEventListener('change', apply);
        inputs[param] = input;
        const label = field(`${pin} ${param}`, input);
        if (numeric) scrubbable(label, input, DRAG_STEPS[unit]);
        params.append(row(label, note));
      }
    };
    kind.addEventListener('change', () => { drawParams(); apply(); });
    drawParams();
    wrap.append(field(`Source of ${pin}`, kind), params);
    return wrap;
  }

  // An edit made in the inspector keeps it as it is, so the field being typed in keeps its focus.
  editFromInspector(label, change) {
    this.fromInspector = true;
    try { this.model.edit(label, change); } finally { this.fromInspector = false; }
  }

  // ---- deleting, moving, copying -----------------------------------------------

  deleteSelection() {
    const items = this.selection;
    if (items.length === 0) return;
    const names = items.filter((s) => s.kind === 'instance').map((s) => s.id);
    const wires = items.filter((s) => s.kind === 'wire').map((s) => s.id);
    const sources = items.filter((s) => s.kind === 'source').map((s) => s.id);
    const inInspector = $('inspector').contains(document.activeElement);
    this.selection = [];
    const label = names.length + wires.length + sources.length === 1 ? `delete ${names[0] ?? sources[0] ?? 'wire'}` : `delete ${items.length} items`;
    this.model.edit(label, (doc) => {
      edits.deleteItems(names, wires)(doc);
      for (const pin of sources) edits.setSource(pin, null)(doc);
    });
    if (inInspector || !$('canvas').contains(document.activeElement)) $('canvas').focus({ preventScroll: true });
  }

  moveSelection(dx, dy) {
    const names = this.selectedInstances();
    const moves = new Map(names.map((name) => {
      const at = this.canvas.positions.get(name);
      return [name, { x: at.x + dx, y: at.y + dy }];
    }));
    this.edit(`move ${names.join(', ')}`, edits.place(moves), true);
  }

  // The selected instances with their sources, recorded pins, positions and the wires among them.
  copy() {
    const names = this.selectedInstances();
    if (names.length === 0) return false;
    const fragment = fragmentOf(this.model.doc, names);
    for (const name of names) {
      const at = this.canvas.positions.get(name);
      fragment.layout[name] = [at.x, at.y];
    }
    this.clipboard = { fragment, pasted: 0 };
    this.setStatus(`copied ${names.length === 1 ? names[0] : `${names.length} instances`}`);
    return true;
  }

  // Each paste of the same copy lands a step further from the originals.
  paste() {
    if (this.clipboard) this.pasteFragment(this.clipboard.fragment, ++this.clipboard.pasted);
  }

  pasteFragment(fragment, times) {
    if (!this.model.doc) return;
    const taken = new Set(Object.keys(this.model.modules));
    const names = new Map();
    for (const name of Object.keys(fragment.modules)) {
      const free = freeName(taken, name);
      taken.add(free);
      names.set(name, free);
    }
    const offset = PASTE_OFFSET * times;
    if (this.edit(`paste ${[...names.values()].join(', ')}`, edits.paste(fragment, names, offset, offset), true))
      this.select([...names.values()].map((id) => ({ kind: 'instance', id })));
  }

  duplicate() {
    const names = this.selectedInstances();
    if (names.length === 0) return;
    const fragment = fragmentOf(this.model.doc, names);
    for (const name of names) {
      const at = this.canvas.positions.get(name);
      fragment.layout[name] = [at.x, at.y];
    }
    this.pasteFragment(fragment, 1);
  }

  // ---- keys ----------------------------------------------------------------

  // Keys that act on the canvas: only while it or one of its items has focus.
  canvasKey(event) {
    const key = event.key;
    const ctrl = event.ctrlKey || event.metaKey;
    const lower = key.toLowerCase();
    if (ctrl && lower === 'c') return this.copy();
    if (ctrl && lower === 'v') return this.clipboard ? (this.paste(), true) : false;
    if (ctrl && lower === 'd') return this.duplicate(), true;
    if (ctrl && lower === 'a') return this.select(Object.keys(this.model.modules).map((id) => ({ kind: 'instance', id }))), true;
    if (ctrl || event.altKey) return false;
    if (key === 'Delete' || key === 'Backspace') return this.deleteSelection(), true;
    if (lower === 'f') return this.canvas.fit(), true;
    if (key === 'Escape') return this.select([]), true;
    if (ARROWS[key]) {
      const [dx, dy] = ARROWS[key].map((d) => d * STEP * (event.shiftKey ? 5 : 1));
      // The keyboard's way to move the selection, as a drag is the mouse's; with nothing selected, the view.
      if (this.selectedInstances().length) this.moveSelection(dx, dy);
      else this.canvas.panBy(-dx, -dy);
      return true;
    }
    return false;
  }

  listen() {
    const model = this.model;
    // Undo and redo from a button that then has nothing left to do leave focus on the canvas, not the page.
    const keepFocus = (b) => { if (b.disabled) $('canvas').focus({ preventScroll: true }); };
    $('undo').addEventListener('click', () => { model.undo(); keepFocus($('undo')); });
    $('redo').addEventListener('click', () => { model.redo(); keepFocus($('redo')); });
    $('fit-canvas').addEventListener('click', () => this.canvas.fit());
    $('select-mode').addEventListener('click', () => {
      this.canvas.selectMode = !this.canvas.selectMode;
      $('select-mode').setAttribute('aria-pressed', String(this.canvas.selectMode));
    });
    for (const id of ['wire-from', 'wire-to']) for (const type of ['focus', 'pointerdown']) $(id).addEventListener(type, () => this.fillWireChoices());
    $('add-wire-button').addEventListener('click', () => {
      this.fillWireChoices();
      const from = $('wire-from').value, to = $('wire-to').value;
      if (from && to) this.edit(`wire ${from}->${to}`, edits.connect(from, to));
    });
    for (const key of SETTINGS) $(key).addEventListener('change', () => this.settingChanged(key));
    const json = $('json');
    json.addEventListener('focus', () => this.writeJson());
    json.addEventListener('input', () => {
      this.jsonPending = true;
      $('json-apply').hidden = false;
      $('json-revert').hidden = false;
      this.onTextChanged();
    });
    json.addEventListener('focusout', () => this.applyJson());
    json.addEventListener('keydown', (event) => {
      if ((event.ctrlKey || event.metaKey) && event.key === 'Enter') {
        event.preventDefault();
        this.applyJson();
      }
    });
    $('json-apply').addEventListener('click', () => this.applyJson());
    $('json-show').addEventListener('click', () => {
      this.jsonShown = !this.jsonShown;
      this.renderJson();
      this.writeJson();
    });
    // Pressing Revert must not take focus from the JSON view first, which would apply its text.
    $('json-revert').addEventListener('pointerdown', (event) => event.preventDefault());
    $('json-revert').addEventListener('click', () => this.revertJson());
    document.addEventListener('keydown', (event) => {
      const target = event.target;
      const ctrl = event.ctrlKey || event.metaKey;
      const lower = event.key.toLowerCase();
      // Undo and redo are the patch's everywhere but in a text field, which keeps its own.
      if (ctrl && (lower === 'z' || lower === 'y') && !isTextField(target)) {
        event.preventDefault();
        if (lower === 'y' || event.shiftKey) model.redo(); else model.undo();
        return;
      }
      if (!$('canvas').contains(target) || !model.doc) return;
      if (this.canvasKey(event)) event.preventDefault();
    });
  }

  settingChanged(key) {
    const raw = $(key).value.trim();
    const value = raw === '' ? null : Number(raw);
    if (raw !== '' && !Number.isFinite(value)) {
      $('settings-error').textContent = `${key}: a number (got '${raw}')`;
      return;
    }
    this.model.edit(`${key}`, edits.setSetting(key, value));
  }
}
