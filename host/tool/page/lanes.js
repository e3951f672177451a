// Timing lanes of a run's recorded pins on one time axis (seconds above,
// frames below), each with its value scale in volts. Drawn from the server's
// per-column summaries (exact samples once few enough frames are in view); a
// zoom or pan redraws at once from the data already here and asks for the new
// range afterwards, so a step costs a redraw, never a wait.
//
// Two markers, A and B: a click places the one chosen (Shift+click the
// other), keys place either at the cursor, and each is a number field too;
// from the chosen marker, a lane's buttons (or Ctrl+arrows on the lane) jump
// to its next or previous change. The readout says a lane's value at the
// cursor, exact once the server has answered for that frame.

import { axisSeconds, milliseconds, niceStep, sampleValue, volts } from './units.js';

const LANE_HEIGHT = 56;
const AXIS_HEIGHT = 34;
const PAD = 6;
const MIN_SPAN = 4;

// Colours come from the style sheet, so that the lanes follow the page's theme.
function colours(element) {
  const style = getComputedStyle(element);
  const read = (name) => style.getPropertyValue(name).trim();
  return {
    input: read('--input-colour'), output: read('--output-colour'), inputBack: read('--input-lane'),
    outputBack: read('--output-lane'), text: read('--text-colour'), zero: read('--zero-line'),
    a: read('--marker-a'), b: read('--marker-b'), cursor: read('--cursor-colour'),
  };
}

export class Lanes {
  // controls: {readout, markers, fit, markerA, markerB, placeB, hint} elements of the page;
  // fetchView(from, to, columns) -> the /view answer; findChange(laneIndex, from, dir) -> frame|null;
  constructor(container, controls, { fetchView, findChange }) {
    this.container = container;
    this.controls = controls;
    this.fetchView = fetchView;
    this.findChange = findChange;
    this.run = null;
    this.rows = [];
    this.data = null;
    this.view = { from: 0, to: 1 };
    this.cursor = null;
    this.markers = { a: null, b: null };
    this.request = 0;
    this.timer = null;
    this.axis = null;
    this.laneWidth = 0;
    this.exact = null;  // {frame, samples} of the last frame asked for exactly
    this.exactTimer = null;
    this.palette = colours(container);
    new ResizeObserver(() => { this.laneWidth = 0; if (this.run) this.draw(); }).observe(container);
    matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
      this.palette = colours(container);
      if (this.run) this.draw();
    });
    controls.fit.addEventListener('click', () => this.fit());
    for (const which of ['a', 'b']) {
      const field = which === 'a' ? controls.markerA : controls.markerB;
      field.addEventListener('change', () => {
        const frame = Number(field.value);
        if (field.value.trim() === '' || !Number.isInteger(frame)) this.placeMarker(which, null);
        else this.placeMarker(which, frame, { reveal: true });
      });
    }
    this.enable(false);
  }

  // The marker a click places and a jump moves.
  chosen() { return this.controls.placeB.checked ? 'b' : 'a'; }
  other() { return this.chosen() === 'a' ? 'b' : 'a'; }

  enable(on) {
    const { fit, markerA, markerB, placeB } = this.controls;
    for (const control of [fit, markerA, markerB, ...document.getElementsByName(placeB.name)]) control.disabled = !on;
  }

  // run: {frames, rate, traces: [{name, output}]}
  show(run) {
    this.run = run;
    this.container.replaceChildren();
    this.rows = run.traces.map((trace, index) => this.makeRow(trace, index));
    this.laneWidth = 0;
    const corner = document.createElement('span');
    corner.className = 'axis-corner';
    corner.textContent = `${run.rate} Hz`;
    this.axis = document.createElement('canvas');
    this.axis.className = 'axis';
    this.axis.height = AXIS_HEIGHT;
    this.axis.setAttribute('role', 'img');
    this.container.append(corner, this.axis);
    this.markers = { a: null, b: null };
    this.cursor = null;
    this.data = null;
    this.range = null;
    this.exact = null;
    this.enable(true);
    this.fit();
  }

  clear() {
    this.run = null;
    this.rows = [];
    this.data = null;
    this.container.replaceChildren();
    delete this.container.dataset.exact;
    this.controls.readout.textContent = '';
    this.controls.markers.textContent = '';
    this.controls.markerA.value = '';
    this.controls.markerB.value = '';
    this.enable(false);
  }

  makeRow(trace, index) {
    const row = document.createElement('div');
    row.className = `lane ${trace.output ? 'output' : 'input'}`;
    row.dataset.testid = `lane ${trace.name}`;
    const label = document.createElement('span');
    label.className = 'lane-name';
    label.textContent = trace.name;
    const scale = document.createElement('span');
    scale.className = 'scale';
    scale.dataset.testid = `scale ${trace.name}`;
    const top = document.createElement('span');
    const bottom = document.createElement('span');
    scale.append(top, bottom);
    const button = (text, dir, name) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = text;
      b.setAttribute('aria-label', `${name} change on ${trace.name}`);
      b.addEventListener('click', () => this.jump(index, dir));
      return b;
    };
    const canvas = document.createElement('canvas');
    canvas.height = LANE_HEIGHT;
    canvas.tabIndex = 0;
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', `lane ${trace.name}`);
    canvas.setAttribute('aria-describedby', this.controls.hint.id);
    canvas.setAttribute('aria-keyshortcuts', 'ArrowLeft ArrowRight Home End Control+ArrowLeft Control+ArrowRight A B + - 0');
    row.append(label, scale, button('◀', 'prev', 'Previous'), button('▶', 'next', 'Next'), canvas);
    this.container.append(row);
    this.listen(canvas, index);
    return { trace, canvas, scale: { element: scale, top, bottom } };
  }

  // Kept between layouts, so that a zoom or pan step forces none.
  width() {
    if (!this.laneWidth) this.laneWidth = Math.max(50, Math.floor(this.rows[0]?.canvas.clientWidth || 800));
    return this.laneWidth;
  }

  fit() {
    if (!this.run) return;
    this.setView(0, this.run.frames);
  }

  setView(from, to) {
    const frames = this.run.frames;
    const span = Math.min(frames, Math.max(Math.min(MIN_SPAN, frames), to - from));
    from = Math.max(0, Math.min(frames - span, from));
    this.view = { from, to: from + span };
    this.draw();
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.load(), 40);
  }

  async load() {
    const { from, to } = this.view;
    const columns = this.width();  // the page's fetchView keeps it within the server's caps
    const ticket = ++this.request;
    const run = this.run;
    let data;
    try {
      data = await this.fetchView(Math.floor(from), Math.ceil(to), columns);
    } catch (error) {
      // A newer run replaces the one drawn here; its own lanes follow.
      this.controls.readout.textContent = error.message;
      return;
    }
    if (ticket !== this.request || run !== this.run) return;
    this.data = data;
    if (!this.range) {
      this.range = data.lanes.map((lane) => rangeOf(lane));
      this.rows.forEach((row, index) => this.showScale(row, this.range[index]));
    }
    this.draw();
    this.container.dataset.exact = String(data.exact);
    performance.mark('lanes drawn');
  }

  showScale(row, [lo, hi]) {
    row.scale.top.textContent = volts(hi);
    row.scale.bottom.textContent = volts(lo);
    row.scale.element.setAttribute('aria-label', `scale of ${row.trace.name}: ${volts(lo)} to ${volts(hi)}`);
  }

  frameAt(x) {
    const { from, to } = this.view;
    return Math.max(0, Math.min(this.run.frames - 1, Math.floor(from + (x / this.width()) * (to - from))));
  }

  xOf(frame) {
    const { from, to } = this.view;
    return ((frame - from) / (to - from)) * this.width();
  }

  draw() {
    const width = this.width();
    const p = this.palette;
    this.rows.forEach((row, index) => {
      const { canvas } = row;
      if (canvas.width !== width) canvas.width = width;
      const g = canvas.getContext('2d');
      g.fillStyle = row.trace.output ? p.outputBack : p.inputBack;
      g.fillRect(0, 0, width, LANE_HEIGHT);
      if (this.data && this.range) this.drawLane(g, row.trace, this.data.lanes[index], this.range[index]);
      this.drawMarks(g);
    });
    this.drawAxis(width);
    this.showMarkers();
  }

  drawLane(g, trace, lane, [lo, hi]) {
    const p = this.palette;
    const colour = trace.output ? p.output : p.input;
    const y = (v) => LANE_HEIGHT - PAD - ((v - lo) / (hi - lo || 1)) * (LANE_HEIGHT - 2 * PAD);
    if (lo < 0) {
      g.fillStyle = p.zero;
      g.fillRect(0, Math.round(y(0)), this.width(), 1);
    }
    const data = this.data;
    g.strokeStyle = colour;
    g.fillStyle = colour;
    g.lineWidth = 1.5;
    g.beginPath();
    const changes = [];
    let last = null;
    const column = (f0, f1, first, low, high, end) => {
      const x0 = this.xOf(f0), x1 = Math.max(this.xOf(f1), x0 + 1);
      if (x1 < -2 || x0 > this.width() + 2 || low === null) { last = end; return; }
      if (last !== null && Number.isFinite(last) && Number.isFinite(first)) {
        g.lineTo(x0, y(first));
        if (last !== first) changes.push([x0, y(first)]);
      } else if (Number.isFinite(first)) g.moveTo(x0, y(first));
      if (low !== high) {
        const xs = Math.floor(x0) + 0.5;  // on a pixel's centre, so that a short pulse is a full-colour line
        g.moveTo(xs, y(low)); g.lineTo(xs, y(high)); g.moveTo(x0, y(end)); changes.push([x0, y(high)]);
      }
      if (Number.isFinite(end)) g.lineTo(x1, y(end));
      last = end;
    };
    if (data.exact) {
      lane.samples.forEach((s, i) => {
        const v = sampleValue(s);
        const ok = Number.isFinite(v);
        column(data.from + i, data.from + i + 1, v, ok ? v : null, ok ? v : null, v);
      });
    } else {
      const span = data.to - data.from;
      for (let k = 0; k < data.columns; ++k) {
        const f0 = data.from + Math.floor((k * span) / data.columns);
        const f1 = data.from + Math.floor(((k + 1) * span) / data.columns);
        column(f0, f1, sampleValue(lane.first[k]), lane.lo[k], lane.hi[k], sampleValue(lane.last[k]));
      }
    }
    g.stroke();
    if (trace.output) for (const [x, cy] of changes) { g.beginPath(); g.arc(x, cy, 3, 0, 2 * Math.PI); g.fill(); }
  }

  drawMarks(g) {
    const line = (frame, colour) => {
      if (frame === null) return;
      const x = Math.round(this.xOf(frame)) + 0.5;
      g.strokeStyle = colour;
      g.lineWidth = 1;
      g.beginPath();
      g.moveTo(x, 0);
      g.lineTo(x, LANE_HEIGHT);
      g.stroke();
    };
    line(this.markers.a, this.palette.a);
    line(this.markers.b, this.palette.b);
    line(this.cursor, this.palette.cursor);
  }

  // Seconds on the upper row, frames on the lower, each at steps of 1, 2 or 5
  // times a power of ten about a tenth of the view apart.
  drawAxis(width) {
    const canvas = this.axis;
    if (canvas.width !== width) canvas.width = width;
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, width, AXIS_HEIGHT);
    g.fillStyle = this.palette.text;
    g.font = '11px sans-serif';
    const { from, to } = this.view;
    const rate = this.run.rate;
    const ticks = Math.max(2, Math.floor(width / 110));
    const span = (to - from) / rate;
    const secondStep = niceStep(span / ticks);
    for (let k = Math.ceil(from / rate / secondStep); k * secondStep * rate <= to; ++k) {
      const x = this.xOf(k * secondStep * rate);
      g.fillRect(Math.round(x), 0, 1, 5);
      g.fillText(axisSeconds(k * secondStep, secondStep, span), Math.min(x + 2, width - 60), 13);
    }
    const frameStep = Math.max(1, niceStep((to - from) / ticks));
    for (let f = Math.ceil(from / frameStep) * frameStep; f <= to; f += frameStep) {
      const x = this.xOf(f);
      g.fillRect(Math.round(x), AXIS_HEIGHT - 14, 1, 4);
      g.fillText(String(f), Math.min(x + 2, width - 60), AXIS_HEIGHT - 2);
    }
    const seconds = (frame) => axisSeconds(frame / rate, secondStep / 100, span);
    canvas.setAttribute('aria-label',
      `time axis: ${seconds(from)} to ${seconds(to)}, frames ${Math.floor(from)} to ${Math.ceil(to)}`);
  }

  // A lane's value at a frame, in volts: from the exact sample once known,
  // else from the view in hand (a column's least and greatest value).
  valueAt(index, frame) {
    if (this.exact && this.exact.frame === frame) return volts(this.exact.samples[index]);
    const data = this.data;
    if (!data || frame < data.from || frame >= data.to) return '';
    const lane = data.lanes[index];
    if (data.exact) return volts(lane.samples[frame - data.from]);
    const k = Math.floor(((frame - data.from) * data.columns) / (data.to - data.from));
    if (lane.lo[k] === null) return volts(lane.first[k]);
    return lane.lo[k] === lane.hi[k] ? volts(lane.lo[k]) : `${volts(lane.lo[k])} .. ${volts(lane.hi[k])}`;
  }

  // Every lane's sample at `frame`, asked once the pointer or the keys rest
  // there; calls `then` when it is here.
  askExact(frame, then) {
    clearTimeout(this.exactTimer);
    if (this.exact?.frame === frame) return;
    const run = this.run;
    this.exactTimer = setTimeout(() => this.fetchView(frame, frame + 1, 1).then((answer) => {
      if (run !== this.run) return;
      this.exact = { frame, samples: answer.lanes.map((lane) => lane.samples[0]) };
      then();
    }, () => {}), 60);
  }

  // The value of a recorded pin at the cursor (else marker A), for a canvas
  // that shows it beside the pin: null when the pin is not recorded or no time is picked.
  valueOfPin(name) {
    const index = this.rows.findIndex((row) => row.trace.name === name);
    const frame = this.cursor ?? this.markers.a;
    if (index < 0 || frame === null) return null;
    return { frame, time: milliseconds(frame, this.run.rate), value: this.valueAt(index, frame) };
  }

  showReadout(index, frame) {
    const text = () => {
      const name = this.rows[index].trace.name;
      this.controls.readout.textContent =
        `frame ${frame}, ${milliseconds(frame, this.run.rate)}, ${name} = ${this.valueAt(index, frame)}`;
    };
    text();
    if (!this.data?.exact) this.askExact(frame, () => { if (this.cursor === frame || this.markers[this.chosen()] === frame) text(); });
  }

  showMarkers() {
    const { a, b } = this.markers;
    const parts = [];
    if (a !== null) parts.push(`A at ${a}`);
    if (b !== null) parts.push(`B at ${b}`);
    if (a !== null && b !== null) parts.push(`B - A: ${b - a} frames, ${milliseconds(b - a, this.run.rate)}`);
    this.controls.markers.textContent = parts.join('; ');
    for (const [which, field] of [['a', this.controls.markerA], ['b', this.controls.markerB]])
      if (document.activeElement !== field) field.value = this.markers[which] === null ? '' : String(this.markers[which]);
  }

  // Places a marker (null removes it); `reveal` brings it into view.
  placeMarker(which, frame, { reveal = false } = {}) {
    if (!this.run) return;
    this.markers[which] = frame === null ? null : Math.max(0, Math.min(this.run.frames - 1, frame));
    if (reveal && frame !== null) this.reveal(this.markers[which]);
    else this.draw();
  }

  reveal(frame) {
    const { from, to } = this.view;
    if (frame < from || frame >= to) this.setView(frame - (to - from) / 2, frame + (to - from) / 2);
    else this.draw();
  }

  async jump(index, dir) {
    const which = this.chosen();
    const from = this.markers[which] ?? this.cursor;
    const at = from ?? (dir === 'next' ? Math.floor(this.view.from) - 1 : Math.ceil(this.view.to));
    let frame;
    try {
      frame = await this.findChange(index, Math.max(0, at), dir);
    } catch (error) {
      this.controls.readout.textContent = error.message;
      return;
    }
    if (frame === null) {
      this.controls.readout.textContent = `no ${dir === 'next' ? 'later' : 'earlier'} change on ${this.rows[index].trace.name}`;
      return;
    }
    this.markers[which] = frame;
    this.cursor = frame;
    this.reveal(frame);
    this.showReadout(index, frame);
  }

  zoom(factor, centreFrame) {
    const { from, to } = this.view;
    const span = (to - from) * factor;
    const t = (centreFrame - from) / (to - from);
    this.setView(Math.round(centreFrame - t * span), Math.round(centreFrame - t * span + span));
  }

  // The keys of a focused lane: the cursor moves by a column (Shift: ten),
  // Ctrl jumps to the lane's changes, A and B place markers, + - 0 zoom.
  onKey(event, index) {
    const { from, to } = this.view;
    const column = Math.max(1, Math.round((to - from) / this.width()));
    const cursor = this.cursor ?? this.markers[this.chosen()] ?? Math.floor(from);
    const move = (frame) => {
      this.cursor = Math.max(0, Math.min(this.run.frames - 1, frame));
      this.reveal(this.cursor);
      this.showReadout(index, this.cursor);
    };
    const key = event.key;
    const ctrl = event.ctrlKey || event.metaKey;
    if (ctrl && (key === 'ArrowLeft' || key === 'ArrowRight')) this.jump(index, key === 'ArrowLeft' ? 'prev' : 'next');
    else if (key === 'ArrowLeft' || key === 'ArrowRight') move(cursor + (key === 'ArrowLeft' ? -1 : 1) * column * (event.shiftKey ? 10 : 1));
    else if (key === 'Home') move(0);
    else if (key === 'End') move(this.run.frames - 1);
    else if ((key === 'a' || key === 'b' || key === 'A' || key === 'B') && !ctrl) {
      this.cursor = cursor;
      this.placeMarker(key.toLowerCase(), cursor);
    } else if (key === '+' || key === '=') this.zoom(0.5, cursor);
    else if (key === '-') this.zoom(2, cursor);
    else if (key === '0') this.fit();
    else return;
    // The lane's own keys: nothing behind it (the canvas's shortcuts) acts on them too.
    event.preventDefault();
    event.stopPropagation();
  }

  listen(canvas, index) {
    let drag = null;
    canvas.addEventListener('keydown', (event) => this.onKey(event, index));
    canvas.addEventListener('wheel', (event) => {
      event.preventDefault();
      this.zoom(Math.exp(event.deltaY * 0.002), this.frameAt(event.offsetX));
    }, { passive: false });
    canvas.addEventListener('pointerdown', (event) => {
      drag = { x: event.offsetX, from: this.view.from, to: this.view.to, moved: false };
      canvas.setPointerCapture(event.pointerId);
    });
    canvas.addEventListener('pointermove', (event) => {
      if (drag && Math.abs(event.offsetX - drag.x) > 3) {
        drag.moved = true;
        const shift = ((drag.x - event.offsetX) / this.width()) * (drag.to - drag.from);
        this.setView(Math.round(drag.from + shift), Math.round(drag.to + shift));
        return;
      }
      const frame = this.frameAt(event.offsetX);
      this.cursor = frame;
      this.showReadout(index, frame);
      this.draw();
    });
    canvas.addEventListener('pointerup', (event) => {
      if (drag && !drag.moved) {
        const frame = this.frameAt(event.offsetX);
        this.cursor = frame;
        this.placeMarker(event.shiftKey ? this.other() : this.chosen(), frame);
        this.showReadout(index, frame);
      }
      drag = null;
    });
  }
}

// A lane's scale: from its least to its greatest finite value, 0 V and at
// least 5 V of height included, so that gates read the same in every lane.
function rangeOf(lane) {
  let lo = Infinity, hi = -Infinity;
  const values = lane.samples ? lane.samples.map(sampleValue) : [...lane.lo, ...lane.hi];
  for (const v of values) if (typeof v === 'number' && Number.isFinite(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (lo > hi) return [0, 0.5];
  lo = Math.min(lo, 0);
  hi = Math.max(hi, lo + 0.5);
  return [lo, hi];
}
