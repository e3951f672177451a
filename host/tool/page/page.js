// The page of `plughost serve`: loads the session, draws the patch from the
// one model, checks and runs it through the server, and shows the results.
// Files (open, new, save, unsaved edits) are files.js's, editing editor.js's,
// the results results.js's and lanes.js's.

import { getJson, postJson, readLines } from './api.js';
import { $ } from './dom.js';
import { PatchModel, splitPin } from './model.js';
import { Editor } from './editor.js';
import { ModuleList } from './modules.js';
import { Lanes } from './lanes.js';
import { PatchFiles } from './files.js';
import { Results } from './results.js';
import { ServerWatch } from './connection.js';

const model = new PatchModel();
const state = { session: null, running: false, serving: 'serving' };
const palette = new ModuleList($('modules'), $('module-search'), { onAdd: (file) => addModule(file) });
const editor = new Editor(model, {
  pinsOf: (file) => palette.pinsOf(file), setStatus, onTextChanged: () => scheduleCheck(),
  describePin: (pin) => results.describePin(pin, model.name),
});
const files = new PatchFiles(model, editor, setStatus);

const lanes = new Lanes($('lanes'), {
  readout: $('readout'), markers: $('markers'), fit: $('fit'), markerA: $('marker-a'), markerB: $('marker-b'),
  placeB: $('place-b'), hint: $('lanes-hint'),
}, {
  fetchView: (from, to, columns) => {
    // Within the server's caps: columns per view, and bytes per answer at four values a lane and column.
    const { viewColumns, viewBytes, viewValueBytes } = state.session.limits;
    const fit = Math.floor(viewBytes / (4 * viewValueBytes * Math.max(1, results.run.traces.length)));
    const asked = Math.max(1, Math.min(columns, viewColumns, fit));
    return getJson(`/api/run/${results.run.run}/view?from=${from}&to=${to}&columns=${asked}`);
  },
  findChange: async (index, from, dir) =>
    (await getJson(`/api/run/${results.run.run}/change?lane=${index}&from=${from}&dir=${dir}`)).frame,
});
const results = new Results(lanes, setStatus);

function setStatus(text, isError = false) {
  $('status').textContent = text;
  $('status').classList.toggle('error', isError);
}

// Add with no patch open starts a new one.
async function addModule(file) {
  if (!model.isOpen && !(await files.newPatch())) return;
  editor.placeModule(file, null, null);
}

// ---- checking and errors --------------------------------------------------

// A check's answer says nothing once a run of the same text has begun: the run's own outcome stands.
let checkTimer = null;
let runsBegun = 0;
function scheduleCheck() {
  clearTimeout(checkTimer);
  const text = editor.currentText();
  if (text === null) return;
  // A patch of no instance yet is a start, not an error: the hint says what to do.
  if (model.doc && text === model.text() && Object.keys(model.modules).length === 0) return showProblem(null);
  const runs = runsBegun;
  checkTimer = setTimeout(async () => {
    try {
      const answer = await (await postJson('/api/check', { name: model.name, text })).json();
      if (text === editor.currentText() && runs === runsBegun) showProblem(answer.ok ? null : answer);
    } catch (error) {
      showProblem({ message: error.message });
    }
  }, 250);
}

// Where a failure points, from its data: the JSON path of the fault in the
// patch text, the instance at fault and the pins of an undelayed loop. Each
// element shows the fault in its own words (problem), the status bar its line.
function placeOf(failure, record) {
  const place = { instances: new Map(), wires: new Map(), loop: [], settings: null };
  if (!failure) return place;
  const note = failure.problem || failure.message;
  const [head, key] = failure.path || [];
  if (head === 'wires' && Number.isInteger(key)) place.wires.set(key, note);
  else if ((head === 'modules' || head === 'layout') && typeof key === 'string') place.instances.set(key, note);
  else if (head === 'inputs' && typeof key === 'string') place.instances.set(splitPin(key)[0], note);
  else if (head === 'record' && Number.isInteger(key) && typeof record[key] === 'string') {
    place.instances.set(splitPin(record[key])[0], note);
  } else if (['rate', 'frames', 'block'].includes(head) && failure.path.length === 1) place.settings = `${head}: ${note}`;
  if (failure.instance && !place.instances.has(failure.instance)) place.instances.set(failure.instance, failure.message);
  if (Array.isArray(failure.loop)) place.loop = failure.loop;
  return place;
}

// failure: null, or {message, problem, path, instance, loop} as the server answers it.
function showProblem(failure) {
  const place = placeOf(failure, model.record);
  editor.canvas.showErrors(place);
  $('settings-error').textContent = place.settings || '';
  for (const id of ['rate', 'frames', 'block']) $(id).setAttribute('aria-invalid', String(!!place.settings?.startsWith(id)));
  if (failure) setStatus(failure.message, true);
  else if ($('status').classList.contains('error')) setStatus('the patch checks out');
}

// ---- drawing the model ----------------------------------------------------

function renderModel(kind) {
  editor.render(kind);
  files.changed(kind);
  results.track(model.isOpen ? model.name : null, model.text());
  $('empty-hint').hidden = model.isOpen && Object.keys(model.modules).length > 0;
  updateRunButtons();
  if (kind !== 'saved') scheduleCheck();
}

function updateRunButtons() {
  const ready = model.isOpen && !!model.doc && Object.keys(model.modules).length > 0 && !state.running &&
    state.serving === 'serving';
  $('run').disabled = !ready;
  $('verify').disabled = !ready;
  $('cancel').disabled = !state.running || state.serving !== 'serving';
}

// Said at once when the server stops or cannot be reached: what needs it waits, the edits stay.
function serverChanged(serving) {
  state.serving = serving;
  files.setServing(serving === 'serving');
  updateRunButtons();
  const port = location.port;
  const folder = state.session?.folder ?? 'FOLDER';
  const box = $('server-state');
  box.hidden = serving === 'serving';
  if (serving === 'lost') {
    $('progress').value = 0;
    box.textContent = `The server has stopped or cannot be reached: Run and Save wait for it, and your edits stay here. ` +
      `Start it again (plughost serve "${folder}" --port ${port}) and open the address it prints: unsaved edits are offered there.`;
  } else if (serving === 'replaced') {
    box.textContent = `Another server answers on port ${port} now: open the address it printed. Unsaved edits are offered there.`;
  } else {
    setStatus('the server is back');
  }
}

// ---- running --------------------------------------------------------------

let runAbort = null;
async function run(verify) {
  ++runsBegun;
  // The button pressed is disabled while the run goes: focus waits on Cancel, then comes back.
  const pressed = document.activeElement;
  const hadFocus = pressed === $('run') || pressed === $('verify');
  state.running = true;
  updateRunButtons();
  if (hadFocus) $('cancel').focus();
  $('progress').value = 0;
  $('verdict').textContent = '';
  setStatus(verify ? 'verifying...' : 'running...');
  runAbort = new AbortController();
  let final = null;
  const origin = { name: model.name, text: model.text(), edited: model.edited };
  try {
    const response = await postJson('/api/run', {
      name: origin.name, text: origin.text, frames: null, rate: null, block: null, sleep: true, verify,
    }, runAbort.signal);
    await readLines(response, (line) => {
      if (line.done) final = line;
      else if (line.progress !== undefined) $('progress').value = line.progress;
    });
  } catch (error) {
    if (error.name !== 'AbortError' && state.serving === 'serving') showProblem({ message: error.message });
  } finally {
    state.running = false;
    runAbort = null;
    updateRunButtons();
    if (hadFocus && (document.activeElement === $('cancel') || document.activeElement === document.body)) pressed.focus();
  }
  if (state.serving !== 'serving') {
    $('progress').value = 0;
    return setStatus('the run stopped with the server', true);
  }
  if (!final) {
    if (!$('status').classList.contains('error')) setStatus('the run ended without its last line', true);
    return;
  }
  if (final.cancelled) setStatus('run cancelled');
  else if (!final.ok) {
    showProblem(final);
    if (verify) $('verdict').textContent = final.verify ? final.verify.message : final.message;
  } else {
    $('progress').value = 1;
    showProblem(null);
    setStatus(`ran ${final.frames} frames at ${final.rate} Hz`);
    if (verify) $('verdict').textContent = final.verify.message;
    results.show(final, origin);
    results.track(model.name, model.text());
  }
}

async function cancelRun() {
  try { await postJson('/api/cancel', {}); } catch (error) { setStatus(error.message, true); }
}

// ---- wiring up ------------------------------------------------------------

function listen() {
  model.onChange(renderModel);
  $('run').addEventListener('click', () => run(false));
  $('verify').addEventListener('click', () => run(true));
  $('cancel').addEventListener('click', cancelRun);
}

async function start() {
  listen();
  renderModel('load');
  try {
    const [session, modules] = await Promise.all([getJson('/api/session'), getJson('/api/modules')]);
    state.session = session;
    editor.setLimits(session.limits);
    new ServerWatch(serverChanged).start();
    const folderName = session.folder.split(/[\\/]/).filter(Boolean).pop() ?? session.folder;
    $('session').textContent = `${folderName} (plughost ${session.version}, ${session.target})`;
    $('session').title = session.folder;
    $('caps').textContent = `a run: at most ${session.limits.frames} frames and ${session.limits.samples} recorded samples`;
    $('guide').hidden = !session.guide;
    $('guide-hint').replaceChildren(...(session.guide
      ? ['The ', Object.assign(document.createElement('a'), { href: '/guide.html', target: '_blank', rel: 'noopener',
        textContent: 'guide' }), ' shows what each module does, with timing diagrams.']
      : ['plughost guide FOLDER --out Guide.html writes a guide of the modules; beside plughost, this page links to it.']));
    palette.show(modules.modules);
    files.start(session);
    await files.refreshPatches(session.open);
    if (session.open) await files.open(session.open);
    await files.offerRecovered();
    document.body.dataset.ready = 'true';
  } catch (error) {
    setStatus(error.message, true);
  }
}

start();
