// The open patch as a file of FOLDER: picked from the list, opened, started
// new, saved (asking before overwriting a file changed on disk), and never
// lost. An edited patch looks edited (a mark in the title and beside its
// name; Save enabled only then); leaving it for another, a new one or
// another page asks first (save, don't save, cancel) and Cancel leaves it as
// it was, undo history and all; its unsaved text is kept (unsaved.js) and
// offered back, named with its patch and time, to the next page.

import { ApiError, getJson, postJson } from './api.js';
import { $, button } from './dom.js';
import { UnsavedEdits } from './unsaved.js';

export const NEW_PATCH = '{\n  "modules": {}\n}\n';

export class PatchFiles {
  // editor: the Editor; setStatus(text, isError)
  constructor(model, editor, setStatus) {
    this.model = model;
    this.editor = editor;
    this.setStatus = setStatus;
    this.unsaved = null;
    this.serving = true;
    this.names = [];  // the patches in FOLDER
    this.opening = 0;  // counts what was asked to open: an open whose ticket is not the last was overtaken
    this.listen();
  }

  // The session is here: edits are kept for its folder from now on.
  start(session) {
    this.unsaved = new UnsavedEdits(session.folder, (message) => this.setStatus(`unsaved edits are not kept: ${message}`, true));
  }

  // The server stopped or came back: what needs it waits.
  setServing(serving) {
    this.serving = serving;
    this.render();
  }

  // After every change of the model: the marks, the buttons, and the text kept.
  changed(kind) {
    const model = this.model;
    if (kind === 'edit' && this.unsaved) {
      if (model.edited) this.unsaved.note(model.name, model.text(), model.version);
      else this.unsaved.forget(model.name);  // undone back to the file's own text
    }
    this.render();
  }

  render() {
    const model = this.model;
    const edited = model.isOpen && model.edited;
    document.title = model.isOpen ? `${edited ? '● ' : ''}${model.name} - plughost` : 'plughost';
    $('patch-name').textContent = model.isOpen ? model.name : 'no patch open';
    $('edited-mark').hidden = !edited;
    $('save').disabled = !(edited && this.serving);
    $('save-as').disabled = !(model.isOpen && this.serving);
    for (const id of ['open', 'new', 'patch-list']) $(id).disabled = !this.serving;
  }

  async refreshPatches(selected) {
    const { patches } = await getJson('/api/patches');
    this.names = patches.map((p) => p.name);
    const list = $('patch-list');
    list.replaceChildren(new Option('(choose a patch)', ''), ...patches.map((p) => new Option(p.name, p.name)));
    list.value = selected && this.names.includes(selected) ? selected : '';
  }

  // Asks before the open patch's unsaved edits would be left for `what`; true to go on.
  async askFirst(what) {
    const model = this.model;
    if (!model.isOpen || !model.edited) return true;
    const choice = await ask(`${model.name} has unsaved edits. Save them before ${what}?`);
    if (choice === 'save') return this.save(model.name);
    if (choice === 'discard') {
      this.unsaved?.forget(model.name);
      return true;
    }
    return false;
  }

  async open(name) {
    const list = $('patch-list');
    if (!name) return;
    if (!(await this.askFirst(`opening ${name}`))) {
      list.value = this.names.includes(this.model.name) ? this.model.name : '';
      return;
    }
    // Only the patch asked for last opens: an answer to an earlier Open, New or Restore comes too late.
    const ticket = ++this.opening;
    try {
      const patch = await getJson(`/api/patch?name=${encodeURIComponent(name)}`);
      if (ticket !== this.opening) return;
      this.load(patch.name, patch.text, patch.version);
      this.setStatus(this.model.doc ? `opened ${patch.name}` : `${patch.name}: ${this.model.parseError}`, !this.model.doc);
    } catch (error) {
      if (ticket === this.opening) this.setStatus(error.message, true);
    }
  }

  load(name, text, version) {
    this.editor.deselect();
    this.model.load(name, text, version);
    performance.mark('patch drawn');
    $('save-name').value = name;
    $('patch-list').value = this.names.includes(name) ? name : '';
  }

  // A name no patch in FOLDER has yet.
  freeName() {
    for (let n = 1; ; ++n) {
      const name = n === 1 ? 'untitled.json' : `untitled-${n}.json`;
      if (!this.names.includes(name)) return name;
    }
  }

  async newPatch() {
    if (!(await this.askFirst('starting a new patch'))) return false;
    ++this.opening;
    this.load(this.freeName(), NEW_PATCH, null);
    this.setStatus('a new patch: add modules, then save it under a name of your choice');
    return true;
  }

  // Asked before sending, so that the usual case makes no refused request; the
  // server's 409 still catches a file changed between this look and the save.
  async conflictOf(name) {
    const { patches } = await getJson('/api/patches');
    if (!patches.some((p) => p.name === name)) return null;
    if (name !== this.model.name || this.model.version === null) return `${name} already exists`;
    const onDisk = await getJson(`/api/patch?name=${encodeURIComponent(name)}`);
    return onDisk.version === this.model.version ? null : `${name} changed on disk since it was opened`;
  }

  askOverwrite(name, reason) {
    $('conflict-text').textContent = `${reason}. Overwrite it?`;
    $('conflict').hidden = false;
    $('conflict').dataset.name = name;
    $('overwrite').focus();
  }

  // True once saved.
  async save(name, overwrite = false) {
    const model = this.model;
    const before = model.name;
    try {
      const conflict = overwrite ? null : await this.conflictOf(name);
      if (conflict) {
        this.askOverwrite(name, conflict);
        return false;
      }
      await this.unsaved?.send();  // no kept text of it may arrive after the save
      const answer = await (await postJson('/api/save', {
        name, text: model.text(), version: name === model.name ? model.version : null, overwrite,
      })).json();
      $('conflict').hidden = true;
      model.saved(answer.name, answer.version);
      this.unsaved?.forget(answer.name, { saved: true });
      if (before !== answer.name) this.unsaved?.forget(before);  // saved under another name
      $('save-name').value = answer.name;
      await this.refreshPatches(answer.name);
      this.setStatus(`saved ${answer.name}`);
      return true;
    } catch (error) {
      if (error instanceof ApiError && error.body && error.body.conflict) this.askOverwrite(name, error.message);
      else this.setStatus(error.message, true);
      return false;
    }
  }

  // The edits kept of earlier pages, each offered with its patch and time until restored or discarded.
  async offerRecovered() {
    const offers = await this.unsaved.offers();
    const list = $('recovered-list');
    list.replaceChildren(...offers.map((entry) => {
      const li = document.createElement('li');
      const when = new Date(entry.time).toLocaleString([], { dateStyle: 'medium', timeStyle: 'medium' });
      li.dataset.testid = `recovered ${entry.name}`;
      li.append(`Unsaved edits of ${entry.name} from ${when} `,
        button('Restore', () => this.restore(entry, li), `Restore the unsaved edits of ${entry.name}`), ' ',
        button('Discard', () => this.discard(entry, li), `Discard the unsaved edits of ${entry.name}`));
      return li;
    }));
    $('recovered').hidden = offers.length === 0;
  }

  settle(li) {
    li.remove();
    $('recovered').hidden = $('recovered-list').children.length === 0;
  }

  async discard(entry, li) {
    await this.unsaved.forget(entry.name);
    this.settle(li);
    this.setStatus(`discarded the unsaved edits of ${entry.name}`);
  }

  // Opens the patch the edits were made to as it is on disk, and the edits
  // on it as one step that undo takes back; saving asks first if the file
  // changed since the edits began.
  async restore(entry, li) {
    if (!(await this.askFirst(`restoring the edits of ${entry.name}`))) return;
    const ticket = ++this.opening;
    let base = NEW_PATCH;
    try {
      base = (await getJson(`/api/patch?name=${encodeURIComponent(entry.name)}`)).text;
    } catch (error) {
      if (!(error instanceof ApiError && error.status === 404)) return this.setStatus(error.message, true);
    }
    if (ticket !== this.opening) return;
    this.load(entry.name, base, entry.version);
    this.model.replaceText('restore unsaved edits', entry.text);
    this.settle(li);
    this.setStatus(`restored the unsaved edits of ${entry.name} from ${new Date(entry.time).toLocaleString()}`);
  }

  listen() {
    $('patch-list').addEventListener('change', () => this.open($('patch-list').value));
    $('open').addEventListener('click', () => this.open($('patch-list').value));
    $('new').addEventListener('click', () => this.newPatch());
    $('save').addEventListener('click', () => this.save(this.model.name));
    $('save-as').addEventListener('click', () => {
      const name = $('save-name').value.trim();
      if (!/^[^/\\]+\.json$/.test(name)) this.setStatus(`save as: a plain file name ending in .json (got '${name}')`, true);
      else this.save(name);
    });
    $('overwrite').addEventListener('click', () => this.save($('conflict').dataset.name, true));
    $('keep').addEventListener('click', () => { $('conflict').hidden = true; this.setStatus('not saved'); });
    window.addEventListener('beforeunload', (event) => {
      if (this.model.isOpen && this.model.edited) event.preventDefault();
    });
    window.addEventListener('pagehide', () => this.unsaved?.leave());
  }
}

// The page's own question (save, don't save, cancel); Escape is Cancel.
function ask(question) {
  const dialog = $('ask');
  $('ask-text').textContent = question;
  return new Promise((resolve) => {
    const answer = (choice) => () => {
      dialog.onclose = null;
      dialog.close();
      resolve(choice);
    };
    $('ask-save').onclick = answer('save');
    $('ask-discard').onclick = answer('discard');
    $('ask-cancel').onclick = answer('cancel');
    dialog.onclose = () => resolve('cancel');
    dialog.showModal();
    $('ask-save').focus();
  });
}
