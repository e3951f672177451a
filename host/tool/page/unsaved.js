// Unsaved edits kept where a reload, a closed tab, a crashed browser or a
// stopped server cannot take them: the server's recovery file for this
// folder (written a moment after each edit, one request at a time so that
// the last one sent is the last one kept; see the server's README), and this
// origin's storage (written at once, for edits made while the server cannot
// be reached, offered again by a server started on the same port).

import { ApiError, getJson, postJson } from './api.js';

const WRITE_AFTER_MS = 300;

export class UnsavedEdits {
  // folder: the session's FOLDER, which keys this origin's copies; onProblem(message): a write refused
  constructor(folder, onProblem) {
    this.folder = folder;
    this.onProblem = onProblem;
    this.pending = new Map();  // name -> {text, version} to keep, or null to discard
    this.timer = null;
    this.chain = Promise.resolve();
  }

  key(name) { return `plughost unsaved\n${this.folder}\n${name}`; }

  // An edit of NAME: kept here at once, on the server shortly.
  note(name, text, version) {
    const entry = { text, version, time: new Date().toISOString() };
    try { localStorage.setItem(this.key(name), JSON.stringify(entry)); } catch { /* storage full or off: the server keeps it */ }
    this.pending.set(name, entry);
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.send(), WRITE_AFTER_MS);
  }

  // NAME's edits are no longer unsaved: saved (the server has dropped its copy) or discarded.
  forget(name, { saved = false } = {}) {
    localStorage.removeItem(this.key(name));
    if (saved) this.pending.delete(name);
    else this.pending.set(name, null);
    return this.send();
  }

  // Sends what is pending, after whatever is being sent; resolves when all of it is answered.
  send() {
    clearTimeout(this.timer);
    const batch = [...this.pending];
    this.pending.clear();
    this.chain = this.chain.then(async () => {
      for (const [name, entry] of batch) {
        try {
          await postJson('/api/recovery', { name, text: entry ? entry.text : null, version: entry ? entry.version : null });
        } catch (error) {
          // Unreachable: this origin's copy stays for the next page; refused: say why once.
          if (error instanceof ApiError && error.status !== 0) this.onProblem(error.message);
        }
      }
    });
    return this.chain;
  }

  // The page is being left: what is pending goes in a request that outlives it.
  leave() {
    clearTimeout(this.timer);
    for (const [name, entry] of this.pending)
      postJson('/api/recovery', { name, text: entry ? entry.text : null, version: entry ? entry.version : null }, undefined, true)
        .catch(() => {});
    this.pending.clear();
  }

  // Every patch's kept edits, [{name, text, version, time}], the newest first: the server's, or this
  // origin's where they are newer (which the server is then given to keep).
  async offers() {
    const byName = new Map();
    for (const entry of (await getJson('/api/recovery')).recovered) byName.set(entry.name, entry);
    const prefix = this.key('');
    for (let i = 0; i < localStorage.length; ++i) {
      const key = localStorage.key(i);
      if (!key.startsWith(prefix)) continue;
      const name = key.slice(prefix.length);
      let local;
      try { local = JSON.parse(localStorage.getItem(key)); } catch { continue; }
      const kept = byName.get(name);
      if (typeof local?.text !== 'string' || (kept && Date.parse(kept.time) >= Date.parse(local.time))) continue;
      byName.set(name, { name, text: local.text, version: local.version ?? null, time: local.time });
      if (kept?.text !== local.text) this.pending.set(name, { text: local.text, version: local.version ?? null });
    }
    this.send();
    return [...byName.values()].sort((a, b) => Date.parse(b.time) - Date.parse(a.time) || a.name.localeCompare(b.name));
  }
}
