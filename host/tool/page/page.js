// The page of `plughost serve`: loads the session, draws the patch from the
// one model, and sends checks, runs and saves to the server.

import { ApiError, download, getBytes, getJson, postJson, readLines } from './api.js';
import { $, button } from './dom.js';
import { PatchModel, splitPin } from './model.js';
import { Editor } from './editor.js';
import { ModuleList } from './modules.js';
import { Lanes } from './lanes.js';
import { play, playableSignal, readFloatWav, stop } from './audio.js';
import { sampleValue, volts } from './units.js';

const model = new PatchModel();
const state = { session: null, running: false, run: null, wav: null };
const palette = new ModuleList($('modules'), { onAdd: (file) => editor.placeModule(file, null, null) });
const editor = new Editor(model, { pinsOf: (file) => palette.pinsOf(file), setStatus });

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
    editor.deselect();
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
  editor.deselect();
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
  editor.canvas.showErrors(place);
  $('settings-error').textContent = place.settings || '';
  for (const id of ['rate', 'frames', 'block']) $(id).setAttribute('aria-invalid', String(!!place.settings?.startsWith(id)));
  if (message) setStatus(message, true);
  else if ($('status').classList.contains('error')) setStatus('the patch checks out');
}

// ---- drawing the model ----------------------------------------------------

function renderModel(kind) {
  editor.render();
  $('save').disabled = !model.isOpen;
  $('save-as').disabled = !model.isOpen;
  updateRunButtons();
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
  $('run').addEventListener('click', () => run(false));
  $('verify').addEventListener('click', () => run(true));
  $('cancel').addEventListener('click', cancelRun);
  $('play').addEventListener('click', playPin);
  $('stop').addEventListener('click', stop);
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
    palette.show(modules.modules);
    await refreshPatches(session.open);
    if (session.open) await openPatch(session.open);
    document.body.dataset.ready = 'true';
  } catch (error) {
    setStatus(error.message, true);
  }
}

start();
