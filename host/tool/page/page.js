// The page of `plughost serve`: loads the session, draws the patch from the
// one model, and sends checks, runs and saves to the server.

import { ApiError, download, getBytes, getJson, postJson, readLines } from './api.js';
import { PatchModel, edits, splitPin, uniqueInstanceName } from './model.js';
import { GraphCanvas } from './canvas.js';
import { Lanes } from './lanes.js';
import { SOURCE_KINDS, formatSource, kindOf, parseSource } from './sources.js';
import { play, playableSignal, readFloatWav, stop } from './audio.js';
import { sampleValue, volts } from './units.js';

const $ = (id) => document.getElementById(id);
const model = new PatchModel();
const state = { session: null, modules: new Map(), selection: null, running: false, run: null, wav: null, fromInspector: false };

const canvas = new GraphCanvas($('canvas'), {
  onMove: (name, x, y) => model.edit(`move ${name}`, edits.moveInstance(name, x, y)),
  onWire: (from, to) => model.edit(`wire ${from}->${to}`, edits.addWire(from, to)),
  onSelect: (selection) => select(selection),
  onDropModule: (file, x, y) => placeModule(file, x, y),
});

const lanes = new Lanes($('lanes'), {
  readout: $('readout'), markers: $('markers'), fit: $('fit'), markerA: $('marker-a'), markerB: $('marker-b'),
  placeB: $('place-b'), hint: $('lanes-hint'),
}, {
  fetchView: (from, to, columns) => getJson(`/api/run/${state.run.run}/view?from=${from}&to=${to}&columns=${columns}`),
  findChange: async (index, from, dir) =>
    (await getJson(`/api/run/${state.run.run}/change?lane=${index}&from=${from}&dir=${dir}`)).frame,
  viewColumns: () => state.session?.limits?.viewColumns ?? 1,
});

function setStatus(text, isError = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', isError);
}

function pinsOf(file) {
  const entry = state.modules.get(file);
  if (!entry || !entry.info) return null;
  const pins = { inputs: [], outputs: [] };
  for (const pin of entry.info.pins) (pin.directionName === 'output' ? pins.outputs : pins.inputs).push(pin.name);
  return pins;
}

// ---- modules --------------------------------------------------------------

function renderModules(list) {
  const ul = $('modules');
  ul.replaceChildren();
  for (const entry of list) {
    state.modules.set(entry.file, entry);
    const li = document.createElement('li');
    li.dataset.testid = entry.file;
    const title = document.createElement('strong');
    title.textContent = entry.file;
    li.append(title);
    if (entry.error) {
      li.className = 'failed';
      li.setAttribute('aria-label', `${entry.file}: ${entry.error}`);
      const reason = document.createElement('div');
      reason.textContent = entry.error;
      li.append(reason);
    } else {
      const info = entry.info;
      li.draggable = true;
      li.setAttribute('aria-label', `${entry.file}, ${info.name}`);
      li.addEventListener('dragstart', (event) => event.dataTransfer.setData('text/plain', entry.file));
      const add = document.createElement('button');
      add.type = 'button';
      add.textContent = 'Add';
      add.setAttribute('aria-label', `Add ${entry.file}`);
      add.addEventListener('click', () => placeModule(entry.file, null, null));
      const line = (className, content) => {
        const div = document.createElement('div');
        div.className = className;
        div.textContent = content;
        return div;
      };
      const pins = pinsOf(entry.file);
      const about = document.createElement('details');
      const summary = document.createElement('summary');
      summary.textContent = 'about';
      const aboutText = document.createElement('pre');
      aboutText.textContent = info.about;
      about.append(summary, aboutText);
      li.append(' ', add, line('name', info.name), line('id', `ID: ${info.id}`),
        line('pins', `in: ${pins.inputs.join(', ')}; out: ${pins.outputs.join(', ')}`), about);
    }
    ul.append(li);
  }
}

function placeModule(file, x, y) {
  if (!model.doc) return;
  const name = uniqueInstanceName(model.doc, file);
  const rect = $('canvas').getBoundingClientRect();
  const at = x === null ? canvas.toWorld(rect.left + 40, rect.top + 40) : { x, y };
  if (model.edit(`add ${name}`, edits.addInstance(name, file, at.x, at.y))) select({ kind: 'instance', id: name });
}

// ---- files ----------------------------------------------------------------

async function refreshPatches(selected) {
  const { patches } = await getJson('/api/patches');
  const list = $('patch-list');
  list.replaceChildren(...patches.map((p) => new Option(p.name, p.name)));
  if (selected) list.value = selected;
}

async function openPatch(name) {
  try {
    const patch = await getJson(`/api/patch?name=${encodeURIComponent(name)}`);
    state.selection = null;
    model.load(patch.name, patch.text, patch.version);
    performance.mark('patch drawn');
    $('save-name').value = patch.name;
    $('patch-list').value = patch.name;
    setStatus(model.doc ? `opened ${patch.name}` : `${patch.name}: ${model.parseError}`, !model.doc);
  } catch (error) {
    setStatus(error.message, true);
  }
}

function newPatch() {
  state.selection = null;
  model.load('untitled.json', '{\n  "modules": {}\n}\n', null);
  $('save-name').value = 'untitled.json';
  setStatus('a new patch: save it under a name of your choice');
}

// Asked before sending, so that the usual case makes no refused request; the
// server's 409 still catches a file changed between this look and the save.
async function conflictOf(name) {
  const { patches } = await getJson('/api/patches');
  if (!patches.some((p) => p.name === name)) return null;
  if (name !== model.name || model.version === null) return `${name} already exists`;
  const onDisk = await getJson(`/api/patch?name=${encodeURIComponent(name)}`);
  return onDisk.version === model.version ? null : `${name} changed on disk since it was opened`;
}

function askOverwrite(name, reason) {
  $('conflict-text').textContent = `${reason}. Overwrite it?`;
  $('conflict').hidden = false;
  $('conflict').dataset.name = name;
  $('overwrite').focus();
}

async function save(name, overwrite = false) {
  try {
    const conflict = overwrite ? null : await conflictOf(name);
    if (conflict) return askOverwrite(name, conflict);
    const answer = await (await postJson('/api/save', {
      name, text: model.text(), version: name === model.name ? model.version : null, overwrite,
    })).json();
    $('conflict').hidden = true;
    model.saved(answer.name, answer.version);
    $('save-name').value = answer.name;
    await refreshPatches(answer.name);
    setStatus(`saved ${answer.name}`);
  } catch (error) {
    if (error instanceof ApiError && error.body && error.body.conflict) askOverwrite(name, error.message);
    else setStatus(error.message, true);
  }
}

// ---- checking and errors --------------------------------------------------

let checkTimer = null;
function scheduleCheck() {
  clearTimeout(checkTimer);
  if (!model.doc) return;
  checkTimer = setTimeout(async () => {
    const text = model.text();
    try {
      const answer = await (await postJson('/api/check', { name: model.name, text })).json();
      if (text === model.text()) showProblem(answer.ok ? null : answer.message);
    } catch (error) {
      showProblem(error.message);
    }
  }, 250);
}

// Where a one-line message points: "NAME.json: PATH: text", the path as the tool writes it.
function locate(message, name, record) {
  const place = { instances: new Map(), wires: new Map(), loop: [], settings: null };
  if (!message) return place;
  const rest = name && message.startsWith(`${name}: `) ? message.slice(name.length + 2) : message;
  const colon = rest.indexOf(': ');
  const path = colon < 0 ? '' : rest.slice(0, colon);
  const text = colon < 0 ? rest : rest.slice(colon + 2);
  let match;
  if ((match = /^wires\[(\d+)\]/.exec(path))) place.wires.set(Number(match[1]), text);
  else if ((match = /^(?:modules|layout)\.(\w+)$/.exec(path))) place.instances.set(match[1], text);
  else if ((match = /^inputs\.(\w+)\./.exec(path))) place.instances.set(match[1], text);
  else if ((match = /^record\[(\d+)\]$/.exec(path)) && typeof record[Number(match[1])] === 'string') {
    place.instances.set(splitPin(record[Number(match[1])])[0], text);
  } else if (/^(rate|frames|block)$/.test(path)) place.settings = `${path}: ${text}`;
  if ((match = /^instance (\w+)/.exec(rest))) place.instances.set(match[1], rest);
  if ((match = /(\w+\.\w+(?: -> \w+\.\w+)+)/.exec(text))) place.loop = match[1].split(' -> ');
  return place;
}

function showProblem(message, instance = null) {
  const place = locate(message, model.name, model.record);
  if (instance && !place.instances.has(instance)) place.instances.set(instance, message);
  canvas.showErrors(place);
  $('settings-error').textContent = place.settings || '';
  for (const id of ['rate', 'frames', 'block']) $(id).setAttribute('aria-invalid', String(!!place.settings?.startsWith(id)));
  if (message) setStatus(message, true);
  else if ($('status').classList.contains('error')) setStatus('the patch checks out');
}

// ---- drawing the model ----------------------------------------------------

function renderModel(kind) {
  const open = model.isOpen && !!model.doc;
  if (open) canvas.render(model, pinsOf);
  else canvas.render(new PatchModel(), pinsOf);
  $('json').textContent = model.isOpen ? model.text() : '';
  for (const key of ['rate', 'frames', 'block']) {
    const value = model.doc && model.doc[key];
    if (document.activeElement !== $(key)) $(key).value = value === undefined || value === null ? '' : String(value);
  }
  $('save').disabled = !model.isOpen;
  $('save-as').disabled = !model.isOpen;
  $('undo').disabled = model.undoStack.length === 0;
  $('redo').disabled = model.redoStack.length === 0;
  updateRunButtons();
  renderWireChoices();
  if (!state.fromInspector) renderInspector();
  if (kind !== 'saved') scheduleCheck();
}

function updateRunButtons() {
  const ready = model.isOpen && !!model.doc && !state.running;
  $('run').disabled = !ready;
  $('verify').disabled = !ready;
  $('cancel').disabled = !state.running;
  $('play').disabled = !state.run;
  for (const link of document.querySelectorAll('a[data-kind]')) link.setAttribute('aria-disabled', String(!state.run));
}

function allPins() {
  const pins = { inputs: [], outputs: [] };
  for (const [name, file] of Object.entries(model.modules)) {
    const known = pinsOf(file);
    if (!known) continue;
    for (const pin of known.inputs) pins.inputs.push(`${name}.${pin}`);
    for (const pin of known.outputs) pins.outputs.push(`${name}.${pin}`);
  }
  return pins;
}

function renderWireChoices() {
  const pins = allPins();
  for (const [id, list] of [['wire-from', pins.outputs], ['wire-to', pins.inputs]]) {
    const select = $(id);
    const keep = select.value;
    select.replaceChildren(...list.map((pin) => new Option(pin, pin)));
    if (list.includes(keep)) select.value = keep;
  }
}

function select(selection) {
  state.selection = selection;
  canvas.select(selection);
  renderInspector();
}

function field(labelText, input) {
  const label = document.createElement('label');
  label.append(labelText + ' ', input);
  return label;
}

function button(text, onClick, label = null) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = text;
  if (label) b.setAttribute('aria-label', label);
  b.addEventListener('click', onClick);
  return b;
}

function renderInspector() {
  const box = $('inspector');
  box.replaceChildren();
  const s = state.selection;
  if (!s || !model.doc) {
    box.textContent = 'Select an instance or a wire to edit it.';
    return;
  }
  if (s.kind === 'wire') {
    const wire = model.wires[s.id];
    if (!wire) { state.selection = null; return renderInspector(); }
    const id = `${wire[0]}->${wire[1]}`;
    const heading = document.createElement('h2');
    heading.textContent = `Wire ${id}`;
    const delay = document.createElement('input');
    delay.type = 'number';
    delay.min = '0';
    delay.value = String(wire.length > 2 ? wire[2] : 0);
    delay.addEventListener('change', () => {
      const value = Number(delay.value);
      if (Number.isInteger(value) && value >= 0) editFromInspector(`delay ${id}`, edits.setDelay(s.id, value));
      else setStatus(`delay of ${id}: a whole number of frames from 0 (got '${delay.value}')`, true);
    });
    box.append(heading, field(`Delay of ${id} (frames)`, delay),
      button('Delete wire', () => deleteSelection(), `Delete wire ${id}`));
    return;
  }
  const name = s.id;
  const file = model.modules[name];
  if (file === undefined) { state.selection = null; return renderInspector(); }
  const heading = document.createElement('h2');
  heading.textContent = `${name} (${file})`;
  box.append(heading, button('Delete instance', () => deleteSelection(), `Delete instance ${name}`));
  const pins = pinsOf(file) || { inputs: [], outputs: [] };
  for (const [pin, output] of [...pins.inputs.map((p) => [p, false]), ...pins.outputs.map((p) => [p, true])]) {
    const full = `${name}.${pin}`;
    const set = document.createElement('fieldset');
    const legend = document.createElement('legend');
    legend.textContent = `${full} (${output ? 'output' : 'input'})`;
    const record = document.createElement('input');
    record.type = 'checkbox';
    record.checked = model.record.includes(full);
    record.addEventListener('change', () => editFromInspector(`record ${full}`, edits.setRecorded(full, record.checked)));
    set.append(legend, field(`Record ${full}`, record));
    if (!output) set.append(sourceEditor(full));
    box.append(set);
  }
}

function sourceEditor(pin) {
  const wrap = document.createElement('div');
  const current = parseSource(model.inputs[pin]);
  const kind = document.createElement('select');
  kind.append(new Option('none', ''), ...SOURCE_KINDS.map((k) => new Option(k.label, k.kind)));
  kind.value = current ? current.kind : '';
  const params = document.createElement('div');
  const inputs = {};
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
  function apply() {
    const chosen = kindOf(kind.value);
    const values = {};
    if (chosen) for (const param of chosen.params) values[param] = inputs[param]?.value.trim() ?? '';
    const text = chosen ? formatSource(chosen.kind, values) : '';
    if (chosen && !text) return;  // a kind picked, its fields still to fill
    editFromInspector(`source ${pin}`, edits.setSource(pin, text || null));
  }
  kind.addEventListener('change', () => { drawParams(); apply(); });
  drawParams();
  wrap.append(field(`Source of ${pin}`, kind), params);
  return wrap;
}

// An edit made in the inspector keeps it as it is, so the field being typed in keeps its focus.
function editFromInspector(label, change) {
  state.fromInspector = true;
  try { model.edit(label, change); } finally { state.fromInspector = false; }
}

function deleteSelection() {
  const s = state.selection;
  if (!s) return;
  state.selection = null;
  if (s.kind === 'wire') model.edit('delete wire', edits.deleteWire(s.id));
  else model.edit(`delete ${s.id}`, edits.deleteInstance(s.id));
}

function settingChanged(key) {
  const raw = $(key).value.trim();
  const value = raw === '' ? null : Number(raw);
  if (raw !== '' && !Number.isFinite(value)) {
    $('settings-error').textContent = `${key}: a number (got '${raw}')`;
    return;
  }
  model.edit(`${key}`, edits.setSetting(key, value));
}

// ---- running --------------------------------------------------------------

let runAbort = null;
async function run(verify) {
  state.running = true;
  updateRunButtons();
  $('progress').value = 0;
  $('verdict').textContent = '';
  setStatus(verify ? 'verifying...' : 'running...');
  runAbort = new AbortController();
  let final = null;
  try {
    const response = await postJson('/api/run', {
      name: model.name, text: model.text(), frames: null, rate: null, block: null, sleep: true, verify,
    }, runAbort.signal);
    await readLines(response, (line) => {
      if (line.done) final = line;
      else if (line.progress !== undefined) $('progress').value = line.progress;
    });
  } catch (error) {
    if (error.name !== 'AbortError') showProblem(error.message);
  } finally {
    state.running = false;
    runAbort = null;
    updateRunButtons();
  }
  if (!final) {
    if (!$('status').classList.contains('error')) setStatus('the run ended without its last line', true);
    return;
  }
  if (final.cancelled) setStatus('run cancelled');
  else if (!final.ok) {
    showProblem(final.message, final.instance);
    if (verify) $('verdict').textContent = final.message;
  } else {
    $('progress').value = 1;
    showProblem(null);
    setStatus(`ran ${final.frames} frames at ${final.rate} Hz`);
    if (verify) $('verdict').textContent = final.verify;
    showRun(final);
  }
}

async function cancelRun() {
  try { await postJson('/api/cancel', {}); } catch (error) { setStatus(error.message, true); }
}

// One line per recorded pin, worded as the guide words them.
function pinLine(recorded, output) {
  const start = sampleValue(recorded.start);
  let line = `${recorded.pin} (${output ? 'output' : 'input'}): from ${volts(start)}`;
  if (recorded.changes === 0) return line + ', no change';
  line += `, ${recorded.changes} ${recorded.changes === 1 ? 'change' : 'changes'}: `;
  let before = start;
  line += recorded.list.map((change) => {
    const value = sampleValue(change.value);
    const way = value > before ? 'up' : value < before ? 'down' : 'to';
    before = value;
    const level = !Number.isFinite(value) || (value !== 0 && value !== 0.5) ? ` (${volts(value)})` : '';
    return `${way} at ${change.sample}${level}`;
  }).join(', ');
  return line + (recorded.changes > recorded.list.length ? ', ...' : '');
}

function showRun(final) {
  state.run = final;
  state.wav = null;
  const outputs = new Map(final.traces.map((t) => [t.name, t.output]));
  $('pin-lines').replaceChildren(...final.summary.recorded.map((r) => {
    const li = document.createElement('li');
    li.textContent = pinLine(r, outputs.get(r.pin));
    return li;
  }));
  $('summary').tBodies[0].replaceChildren(...final.summary.instances.map((i) => {
    const tr = document.createElement('tr');
    tr.dataset.testid = `summary ${i.name}`;
    for (const value of [i.name, i.library.split(/[\\/]/).pop(), i.calls, i.framesProcessed, i.framesSlept, i.reports,
      i.events, i.seconds.toPrecision(3)]) {
      const td = document.createElement('td');
      td.textContent = String(value);
      tr.append(td);
    }
    return tr;
  }));
  $('play-pin').replaceChildren(new Option('mix', '-1'), ...final.traces.map((t, i) => new Option(t.name, String(i))));
  lanes.show(final);
  updateRunButtons();
}

async function playPin() {
  const run = state.run;
  try {
    state.wav = state.wav || readFloatWav(await getBytes(`/api/run/${run.run}/file/wav`));
    const channel = Number($('play-pin').value);
    const buffer = await play(playableSignal(state.wav, channel), run.rate);
    const what = channel >= 0 ? run.traces[channel].name : 'the mix';
    const resampled = buffer.sampleRate === run.rate ? '' : `, resampled from ${run.rate} Hz`;
    $('play-status').textContent = `playing ${what}: ${buffer.length} frames at ${buffer.sampleRate} Hz${resampled}`;
  } catch (error) {
    $('play-status').textContent = `cannot play: ${error.message}`;
  }
}

// ---- wiring up ------------------------------------------------------------

const ARROWS = { ArrowLeft: [-10, 0], ArrowRight: [10, 0], ArrowUp: [0, -10], ArrowDown: [0, 10] };

function listen() {
  model.onChange(renderModel);
  $('open').addEventListener('click', () => $('patch-list').value && openPatch($('patch-list').value));
  $('save').addEventListener('click', () => save(model.name));
  $('save-as').addEventListener('click', () => {
    const name = $('save-name').value.trim();
    if (!/^[^/\\]+\.json$/.test(name)) setStatus(`save as: a plain file name ending in .json (got '${name}')`, true);
    else save(name);
  });
  $('overwrite').addEventListener('click', () => save($('conflict').dataset.name, true));
  $('keep').addEventListener('click', () => { $('conflict').hidden = true; setStatus('not saved'); });
  $('undo').addEventListener('click', () => model.undo());
  $('redo').addEventListener('click', () => model.redo());
  $('run').addEventListener('click', () => run(false));
  $('verify').addEventListener('click', () => run(true));
  $('cancel').addEventListener('click', cancelRun);
  $('play').addEventListener('click', playPin);
  $('stop').addEventListener('click', stop);
  $('add-wire-button').addEventListener('click', () => {
    const from = $('wire-from').value, to = $('wire-to').value;
    if (from && to) model.edit(`wire ${from}->${to}`, edits.addWire(from, to));
  });
  for (const key of ['rate', 'frames', 'block']) $(key).addEventListener('change', () => settingChanged(key));
  for (const link of document.querySelectorAll('a[data-kind]')) {
    link.addEventListener('click', async (event) => {
      event.preventDefault();
      if (!state.run) return;
      const kind = link.dataset.kind;
      try {
        await download(`/api/run/${state.run.run}/file/${kind}`, `${model.name.replace(/\.json$/i, '')}.${kind}`);
      } catch (error) {
        setStatus(error.message, true);
      }
    });
  }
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
    } else if ((key === 'delete' || key === 'backspace') && state.selection) {
      event.preventDefault();
      deleteSelection();
    } else if (ARROWS[event.key] && state.selection?.kind === 'instance') {
      // The keyboard's way to move an instance, as a drag is the mouse's.
      event.preventDefault();
      const name = state.selection.id;
      const at = canvas.positions.get(name);
      const [dx, dy] = ARROWS[event.key];
      model.edit(`move ${name}`, edits.moveInstance(name, at.x + dx, at.y + dy));
    }
  });
}

async function start() {
  listen();
  renderModel('load');
  const newButton = button('New', newPatch);
  $('open').after(newButton);
  try {
    const [session, modules] = await Promise.all([getJson('/api/session'), getJson('/api/modules')]);
    state.session = session;
    $('session').textContent = `${session.folder} (plughost ${session.version}, ${session.target})`;
    $('caps').textContent = `a run: at most ${session.frameCap} frames and ${session.sampleCap} recorded samples`;
    renderModules(modules.modules);
    await refreshPatches(session.open);
    if (session.open) await openPatch(session.open);
    document.body.dataset.ready = 'true';
  } catch (error) {
    setStatus(error.message, true);
  }
}

start();
