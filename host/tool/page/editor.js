// Editing the patch: the canvas's gestures, the inspector, the wire form, the
// settings fields, undo and redo, and the keys that edit. Every change goes
// through the one model as a named edit; this module draws the editing views
// from it whenever it changes.

import { $, button, field } from './dom.js';
import { PatchModel, edits, uniqueInstanceName } from './model.js';
import { GraphCanvas } from './canvas.js';
import { SOURCE_KINDS, formatSource, kindOf, parseSource } from './sources.js';

const ARROWS = { ArrowLeft: [-10, 0], ArrowRight: [10, 0], ArrowUp: [0, -10], ArrowDown: [0, 10] };
const SETTINGS = ['rate', 'frames', 'block'];
const NOTHING_OPEN = new PatchModel();

export class Editor {
  // pinsOf(file) -> {inputs, outputs} of a listed module, or null; setStatus(text, isError)
  constructor(model, { pinsOf, setStatus }) {
    this.model = model;
    this.pinsOf = pinsOf;
    this.setStatus = setStatus;
    this.selection = null;
    this.fromInspector = false;
    this.canvas = new GraphCanvas($('canvas'), {
      onMove: (name, x, y) => model.edit(`move ${name}`, edits.moveInstance(name, x, y)),
      onWire: (from, to) => model.edit(`wire ${from}->${to}`, edits.addWire(from, to)),
      onSelect: (selection) => this.select(selection),
      onDropModule: (file, x, y) => this.placeModule(file, x, y),
    });
    this.listen();
  }

  // Draws the editing views from the model, after any change of it.
  render() {
    const model = this.model;
    this.canvas.render(model.isOpen && model.doc ? model : NOTHING_OPEN, this.pinsOf);
    $('json').textContent = model.isOpen ? model.text() : '';
    for (const key of SETTINGS) {
      const value = model.doc && model.doc[key];
      if (document.activeElement !== $(key)) $(key).value = value === undefined || value === null ? '' : String(value);
    }
    $('undo').disabled = model.undoStack.length === 0;
    $('redo').disabled = model.redoStack.length === 0;
    this.renderWireChoices();
    if (!this.fromInspector) this.renderInspector();
  }

  // Forgets the selection, as when another patch is opened.
  deselect() {
    this.selection = null;
    this.canvas.select(null);
  }

  select(selection) {
    this.selection = selection;
    this.canvas.select(selection);
    this.renderInspector();
  }

  placeModule(file, x, y) {
    const model = this.model;
    if (!model.doc) return;
    const name = uniqueInstanceName(model.doc, file);
    const rect = $('canvas').getBoundingClientRect();
    const at = x === null ? this.canvas.toWorld(rect.left + 40, rect.top + 40) : { x, y };
    if (model.edit(`add ${name}`, edits.addInstance(name, file, at.x, at.y))) this.select({ kind: 'instance', id: name });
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

  renderWireChoices() {
    const pins = this.allPins();
    for (const [id, list] of [['wire-from', pins.outputs], ['wire-to', pins.inputs]]) {
      const select = $(id);
      const keep = select.value;
      select.replaceChildren(...list.map((pin) => new Option(pin, pin)));
      if (list.includes(keep)) select.value = keep;
    }
  }

  renderInspector() {
    const model = this.model;
    const box = $('inspector');
    box.replaceChildren();
    const s = this.selection;
    if (!s || !model.doc) {
      box.textContent = 'Select an instance or a wire to edit it.';
      return;
    }
    if (s.kind === 'wire') {
      const wire = model.wires[s.id];
      if (!wire) { this.selection = null; return this.renderInspector(); }
      const id = `${wire[0]}->${wire[1]}`;
      const heading = document.createElement('h2');
      heading.textContent = `Wire ${id}`;
      const delay = document.createElement('input');
      delay.type = 'number';
      delay.min = '0';
      delay.value = String(wire.length > 2 ? wire[2] : 0);
      delay.addEventListener('change', () => {
        const value = Number(delay.value);
        if (Number.isInteger(value) && value >= 0) this.editFromInspector(`delay ${id}`, edits.setDelay(s.id, value));
        else this.setStatus(`delay of ${id}: a whole number of frames from 0 (got '${delay.value}')`, true);
      });
      box.append(heading, field(`Delay of ${id} (frames)`, delay),
        button('Delete wire', () => this.deleteSelection(), `Delete wire ${id}`));
      return;
    }
    const name = s.id;
    const file = model.modules[name];
    if (file === undefined) { this.selection = null; return this.renderInspector(); }
    const heading = document.createElement('h2');
    heading.textContent = `${name} (${file})`;
    box.append(heading, button('Delete instance', () => this.deleteSelection(), `Delete instance ${name}`));
    const pins = this.pinsOf(file) || { inputs: [], outputs: [] };
    for (const [pin, output] of [...pins.inputs.map((p) => [p, false]), ...pins.outputs.map((p) => [p, true])]) {
      const full = `${name}.${pin}`;
      const set = document.createElement('fieldset');
      const legend = document.createElement('legend');
      legend.textContent = `${full} (${output ? 'output' : 'input'})`;
      const record = document.createElement('input');
      record.type = 'checkbox';
      record.checked = model.record.includes(full);
      record.addEventListener('change', () => this.editFromInspector(`record ${full}`, edits.setRecorded(full, record.checked)));
      set.append(legend, field(`Record ${full}`, record));
      if (!output) set.append(this.sourceEditor(full));
      box.append(set);
    }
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
        const input = document.createElement('input');
        input.size = 10;
        input.value = current && current.kind === chosen.kind ? current.values[param] ?? '' : '';
        input.addEventListener('change', apply);
        inputs[param] = input;
        params.append(field(`${pin} ${param}`, input));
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

  deleteSelection() {
    const s = this.selection;
    if (!s) return;
    this.selection = null;
    if (s.kind === 'wire') this.model.edit('delete wire', edits.deleteWire(s.id));
    else this.model.edit(`delete ${s.id}`, edits.deleteInstance(s.id));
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

  listen() {
    const model = this.model;
    $('undo').addEventListener('click', () => model.undo());
    $('redo').addEventListener('click', () => model.redo());
    $('add-wire-button').addEventListener('click', () => {
      const from = $('wire-from').value, to = $('wire-to').value;
      if (from && to) model.edit(`wire ${from}->${to}`, edits.addWire(from, to));
    });
    for (const key of SETTINGS) $(key).addEventListener('change', () => this.settingChanged(key));
    document.addEventListener('keydown', (event) => {
      // Text fields keep their own undo; a checkbox or a list does not have one.
      if (event.target.matches?.('textarea, input:not([type=checkbox])')) return;
      const key = event.key.toLowerCase();
      if ((event.ctrlKey || event.metaKey) && key === 'z') {
        event.preventDefault();
        if (event.shiftKey) model.redo(); else model.undo();
      } else if ((event.ctrlKey || event.metaKey) && key === 'y') {
        event.preventDefault();
        model.redo();
      } else if ((key === 'delete' || key === 'backspace') && this.selection) {
        event.preventDefault();
        this.deleteSelection();
      } else if (ARROWS[event.key] && this.selection?.kind === 'instance') {
        // The keyboard's way to move an instance, as a drag is the mouse's.
        event.preventDefault();
        const name = this.selection.id;
        const at = this.canvas.positions.get(name);
        const [dx, dy] = ARROWS[event.key];
        model.edit(`move ${name}`, edits.moveInstance(name, at.x + dx, at.y + dy));
      }
    });
  }
}
