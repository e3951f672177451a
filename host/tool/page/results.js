// The results of the last run, and where they came from: the patch and the
// version of it that made them (name, saved or with unsaved edits, frames,
// rate, when), marked as from an earlier version once the patch changes and
// as another patch's once another is open, until the next run. Below the
// lanes: one line per recorded pin (long ones shortened), Play, the
// downloads (named after the patch that ran, holding its bytes) and the
// instances' table.

import { download, getBytes } from './api.js';
import { $, button } from './dom.js';
import { play, playableSignal, readFloatWav, stop } from './audio.js';
import { sampleValue, volts } from './units.js';

const CHANGES_SHOWN = 8;

// The changes of one recorded pin, worded as the guide words them.
function changeWords(recorded) {
  let before = sampleValue(recorded.start);
  return recorded.list.map((change) => {
    const value = sampleValue(change.value);
    const way = value > before ? 'up' : value < before ? 'down' : 'to';
    before = value;
    const level = !Number.isFinite(value) || (value !== 0 && value !== 0.5) ? ` (${volts(value)})` : '';
    return `${way} at ${change.sample}${level}`;
  });
}

// One line per recorded pin: its first changes, and the rest behind "Show all".
function pinLine(recorded, output) {
  const li = document.createElement('li');
  const head = `${recorded.pin} (${output ? 'output' : 'input'}): from ${volts(recorded.start)}`;
  if (recorded.changes === 0) {
    li.textContent = `${head}, no change`;
    return li;
  }
  const words = changeWords(recorded);
  const text = document.createElement('span');
  const more = recorded.changes - Math.min(CHANGES_SHOWN, words.length);
  const show = (all) => {
    const shown = all ? words : words.slice(0, CHANGES_SHOWN);
    const rest = recorded.changes - shown.length;
    text.textContent = `${head}, ${recorded.changes} ${recorded.changes === 1 ? 'change' : 'changes'}: ${shown.join(', ')}` +
      (rest > 0 ? `, and ${rest} more` : '');
  };
  show(false);
  li.append(text);
  if (more > 0) {
    let all = false;
    const toggle = button('Show all', () => {
      all = !all;
      show(all);
      toggle.textContent = all ? 'Show fewer' : 'Show all';
      toggle.setAttribute('aria-expanded', String(all));
    }, `Show all changes of ${recorded.pin}`);
    toggle.setAttribute('aria-expanded', 'false');
    toggle.className = 'inline';
    li.append(' ', toggle);
    if (words.length < recorded.changes) {
      const note = document.createElement('span');
      note.className = 'hint';
      note.textContent = ` (the first ${words.length} are listed here; every sample is in the CSV)`;
      li.append(note);
    }
  }
  return li;
}

function clock(date) {
  return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

export class Results {
  // lanes: the Lanes; setStatus(text, isError)
  constructor(lanes, setStatus) {
    this.lanes = lanes;
    this.setStatus = setStatus;
    this.run = null;     // the run's last line
    this.origin = null;  // {name, text, edited, at}: the patch as it was run
    this.wav = null;
    this.playing = false;
    $('play').addEventListener('click', () => this.play());
    $('stop').addEventListener('click', () => this.stopPlaying());
    for (const link of document.querySelectorAll('a[data-kind]')) {
      link.addEventListener('click', async (event) => {
        event.preventDefault();
        if (!this.run) return;
        const kind = link.dataset.kind;
        try {
          await download(`/api/run/${this.run.run}/file/${kind}`, `${this.origin.name.replace(/\.json$/i, '')}.${kind}`);
        } catch (error) {
          this.setStatus(error.message, true);
        }
      });
    }
    this.enable();
  }

  // run: the run's last line; origin: {name, text, edited}, the patch as it was sent.
  show(run, origin) {
    this.stopPlaying();
    this.run = run;
    this.origin = { ...origin, at: new Date() };
    this.wav = null;
    const outputs = new Map(run.traces.map((t) => [t.name, t.output]));
    $('pin-lines').replaceChildren(...run.summary.recorded.map((r) => pinLine(r, outputs.get(r.pin))));
    $('summary').tBodies[0].replaceChildren(...run.summary.instances.map((i) => {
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
    $('play-pin').replaceChildren(new Option('mix', '-1'), ...run.traces.map((t, i) => new Option(t.name, String(i))));
    $('play-status').textContent = '';
    const { name, edited, at } = this.origin;
    $('run-label').textContent = `Results of ${name} (${edited ? 'with unsaved edits' : 'as saved'}): ` +
      `${run.frames} frames at ${run.rate} Hz, run at ${clock(at)}`;
    $('results').classList.add('has-run');
    this.lanes.show(run);
    this.enable();
  }

  // Says whether the results are of the patch open as it is now (name and text).
  track(name, text) {
    if (!this.run) return;
    const origin = this.origin;
    const state = name !== origin.name ? `These results are of ${origin.name}, not of the patch open (${name ?? 'none'}).`
      : text !== origin.text ? `These results are from an earlier version of ${origin.name}: run it again to bring them up to date.`
        : '';
    $('run-state').textContent = state;
    $('run-state').hidden = !state;
    $('results').classList.toggle('stale', !!state);
  }

  // What hovering a pin of the open patch shows: its value at the lanes' cursor, when it was recorded.
  describePin(pin, name) {
    if (!this.run || name !== this.origin.name) return null;
    const at = this.lanes.valueOfPin(pin);
    if (!at || !at.value) return null;
    const earlier = $('results').classList.contains('stale') ? ' (an earlier version)' : '';
    return `${pin} = ${at.value} at frame ${at.frame}, ${at.time}${earlier}`;
  }

  // Controls with nothing to act on are disabled and out of the tab order.
  enable() {
    const ran = !!this.run;
    $('play').disabled = !ran || this.playing;
    $('stop').disabled = !this.playing;
    $('play-pin').disabled = !ran;
    for (const link of document.querySelectorAll('a[data-kind]')) {
      link.setAttribute('aria-disabled', String(!ran));
      if (ran) link.removeAttribute('tabindex');
      else link.tabIndex = -1;
    }
  }

  async play() {
    const run = this.run;
    try {
      this.wav = this.wav || readFloatWav(await getBytes(`/api/run/${run.run}/file/wav`));
      const channel = Number($('play-pin').value);
      const what = channel >= 0 ? run.traces[channel].name : 'the mix';
      const buffer = await play(playableSignal(this.wav, channel), run.rate, () => {
        this.playing = false;
        $('play-status').textContent = $('play-status').textContent.replace(/^playing /, 'played ');
        const hadFocus = document.activeElement === $('stop');
        this.enable();
        if (hadFocus) $('play').focus();
      });
      const resampled = buffer.sampleRate === run.rate ? '' : `, resampled from ${run.rate} Hz`;
      $('play-status').textContent = `playing ${what}: ${buffer.length} frames at ${buffer.sampleRate} Hz${resampled}`;
      this.playing = true;
      this.enable();
      $('stop').focus();
    } catch (error) {
      $('play-status').textContent = `cannot play: ${error.message}`;
    }
  }

  stopPlaying() {
    if (this.playing) stop();
  }
}
