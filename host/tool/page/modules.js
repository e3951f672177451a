// The list of modules the server found: each with its name, pins and about
// text, an Add button and a drag onto the canvas; a library that failed to
// load is listed with its reason. A search field keeps the modules whose file,
// name, ID or pins hold what is typed; Enter there adds the first of them.

import { button } from './dom.js';

function line(className, content) {
  const div = document.createElement('div');
  div.className = className;
  div.textContent = content;
  return div;
}

export class ModuleList {
  // onAdd(file): the user asked for an instance of file
  constructor(ul, search, { onAdd }) {
    this.ul = ul;
    this.search = search;
    this.onAdd = onAdd;
    this.entries = new Map();
    search.addEventListener('input', () => this.filter());
    search.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      const first = [...this.ul.children].find((li) => !li.hidden && !li.classList.contains('failed'));
      if (first) this.onAdd(first.dataset.testid);
    });
  }

  filter() {
    const words = this.search.value.toLowerCase().split(/\s+/).filter(Boolean);
    for (const li of this.ul.children) li.hidden = !words.every((w) => li.dataset.search.includes(w));
  }

  // The pins of a listed module as {inputs, outputs}, or null for a module not listed or not loaded.
  pinsOf(file) {
    const entry = this.entries.get(file);
    if (!entry || !entry.info) return null;
    const pins = { inputs: [], outputs: [] };
    for (const pin of entry.info.pins) (pin.directionName === 'output' ? pins.outputs : pins.inputs).push(pin.name);
    return pins;
  }

  // list: the modules of GET /api/modules
  show(list) {
    this.entries = new Map(list.map((entry) => [entry.file, entry]));
    this.ul.replaceChildren(...list.map((entry) => this.item(entry)));
    this.filter();
  }

  item(entry) {
    const li = document.createElement('li');
    li.dataset.testid = entry.file;
    const info = entry.info;
    li.dataset.search = [entry.file, info?.name, info?.id, ...(info?.pins ?? []).map((p) => p.name)].join('\n').toLowerCase();
    const title = document.createElement('strong');
    title.textContent = entry.file;
    li.append(title);
    if (entry.error) {
      li.className = 'failed';
      li.setAttribute('aria-label', `${entry.file}: ${entry.error}`);
      li.append(line('', entry.error));
      return li;
    }
    li.draggable = true;
    li.setAttribute('aria-label', `${entry.file}, ${info.name}`);
    li.addEventListener('dragstart', (event) => event.dataTransfer.setData('text/plain', entry.file));
    const pins = this.pinsOf(entry.file);
    const about = document.createElement('details');
    const summary = document.createElement('summary');
    summary.textContent = 'about';
    const aboutText = document.createElement('pre');
    aboutText.textContent = info.about;
    about.append(summary, aboutText);
    li.append(' ', button('Add', () => this.onAdd(entry.file), `Add ${entry.file}`), line('name', info.name),
      line('id', `ID: ${info.id}`), line('pins', `in: ${pins.inputs.join(', ')}; out: ${pins.outputs.join(', ')}`), about);
    return li;
  }
}
