// Timing lanes of a run's recorded pins on one time axis. Drawn from the
// server's per-column summaries (exact samples once few enough frames are in
// view); a zoom or pan redraws at once from the data already here and asks for
// the new range afterwards, so a step costs a redraw, never a wait.

const LANE_HEIGHT = 56;
const PAD = 6;
const MIN_SPAN = 4;
export const INPUT_COLOUR = '#1f63b5';
export const OUTPUT_COLOUR = '#c2410c';

function sampleValue(s) {
  return typeof s === 'number' ? s : s === 'inf' ? Infinity : s === '-inf' ? -Infinity : NaN;
}

export class Lanes {
  // fetchView(from, to, columns) -> the /view answer; findChange(laneIndex, from, dir) -> frame|null
  constructor(container, readout, markersOut, { fetchView, findChange }) {
    this.container = container;
    this.readout = readout;
    this.markersOut = markersOut;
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
    new ResizeObserver(() => { this.laneWidth = 0; if (this.run) this.draw(); }).observe(container);
  }

  // run: {frames, rate, traces: [{name, output}]}
  show(run) {
    this.run = run;
    this.container.replaceChildren();
    this.rows = run.traces.map((trace, index) => this.makeRow(trace, index));
    this.laneWidth = 0;
    this.axis = document.createElement('canvas');
    this.axis.className = 'axis';
    this.axis.height = 22;
    this.axis.setAttribute('aria-hidden', 'true');
    this.container.append(this.axis);
    this.markers = { a: null, b: null };
    this.cursor = null;
    this.data = null;
    this.range = null;
    this.fit();
  }

  makeRow(trace, index) {
    const row = document.createElement('div');
    row.className = `lane ${trace.output ? 'output' : 'input'}`;
    row.dataset.testid = `lane ${trace.name}`;
    const label = document.createElement('span');
    label.className = 'lane-name';
    label.textContent = trace.name;
    const prev = document.createElement('button');
    prev.textContent = '◀';
    prev.setAttribute('aria-label', `Previous change on ${trace.name}`);
    prev.addEventListener('click', () => this.jump(index, 'prev'));
    const next = document.createElement('button');
    next.textContent = '▶';
    next.setAttribute('aria-label', `Next change on ${trace.name}`);
    next.addEventListener('click', () => this.jump(index, 'next'));
    const canvas = document.createElement('canvas');
    canvas.height = LANE_HEIGHT;
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', `lane ${trace.name}`);
    row.append(label, prev, next, canvas);
    this.container.append(row);
    this.listen(canvas);
    return { trace, canvas };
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
    let span = Math.min(frames, Math.max(Math.min(MIN_SPAN, frames), to - from));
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
    let data;
    try {
      data = await this.fetchView(Math.floor(from), Math.ceil(to), columns);
    } catch (error) {
      // A newer run replaces the one drawn here; its own lanes follow.
      this.readout.textContent = error.message;
      return;
    }
    if (ticket !== this.request) return;
    this.data = data;
    if (!this.range) this.range = data.lanes.map((lane) => rangeOf(lane));
    this.draw();
    this.container.dataset.exact = String(data.exact);
    performance.mark('lanes drawn');
  }

  frameAt(x) {
    const { from, to } = this.view;
    return Math.floor(from + (x / this.width()) * (to - from));
  }

  xOf(frame) {
    const { from, to } = this.view;
    return ((frame - from) / (to - from)) * this.width();
  }

  draw() {
    const width = this.width();
    this.rows.forEach((row, index) => {
      const { canvas } = row;
      if (canvas.width !== width) canvas.width = width;
      const g = canvas.getContext('2d');
      g.clearRect(0, 0, width, LANE_HEIGHT);
      g.fillStyle = row.trace.output ? '#fdf4ef' : '#f1f5fb';
      g.fillRect(0, 0, width, LANE_HEIGHT);
      if (this.data) this.drawLane(g, row.trace, this.data.lanes[index], this.range[index]);
      this.drawMarks(g);
    });
    this.drawAxis(width);
    this.showMarkers();
  }

  drawLane(g, trace, lane, [lo, hi]) {
    const colour = trace.output ? OUTPUT_COLOUR : INPUT_COLOUR;
    const y = (v) => LANE_HEIGHT - PAD - ((v - lo) / (hi - lo || 1)) * (LANE_HEIGHT - 2 * PAD);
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
    line(this.markers.a, '#157a3c');
    line(this.markers.b, '#7b1fa2');
    line(this.cursor, '#888');
  }

  drawAxis(width) {
    const canvas = this.axis;
    if (canvas.width !== width) canvas.width = width;
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, width, canvas.height);
    g.fillStyle = '#444';
    g.font = '11px sans-serif';
    const { from, to } = this.view;
    const step = niceStep((to - from) / 8);
    for (let f = Math.ceil(from / step) * step; f <= to; f += step) {
      const x = this.xOf(f);
      g.fillRect(Math.round(x), 0, 1, 5);
      g.fillText(String(f), Math.min(x + 2, width - 40), 16);
    }
  }

  valueAt(index, frame) {
    const data = this.data;
    if (!data || frame < data.from || frame >= data.to) return '';
    const lane = data.lanes[index];
    if (data.exact) return String(lane.samples[frame - data.from]);
    const k = Math.floor(((frame - data.from) * data.columns) / (data.to - data.from));
    return lane.lo[k] === lane.hi[k] ? String(lane.lo[k]) : `${lane.lo[k]} .. ${lane.hi[k]}`;
  }

  ms(frames) {
    return `${Number(((frames / this.run.rate) * 1000).toPrecision(6))} ms`;
  }

  showReadout(index, frame) {
    const name = this.rows[index].trace.name;
    this.readout.textContent = `frame ${frame}, ${this.ms(frame)}, ${name} = ${this.valueAt(index, frame)}`;
  }

  showMarkers() {
    const { a, b } = this.markers;
    const parts = [];
    if (a !== null) parts.push(`A at ${a}`);
    if (b !== null) parts.push(`B at ${b}`);
    if (a !== null && b !== null) parts.push(`B - A: ${b - a} frames, ${this.ms(b - a)}`);
    this.markersOut.textContent = parts.join('; ');
  }

  async jump(index, dir) {
    const at = this.markers.a ?? (dir === 'next' ? Math.floor(this.view.from) - 1 : Math.ceil(this.view.to));
    let frame;
    try {
      frame = await this.findChange(index, Math.max(0, at), dir);
    } catch (error) {
      this.readout.textContent = error.message;
      return;
    }
    if (frame === null) return;
    this.markers.a = frame;
    const { from, to } = this.view;
    if (frame < from || frame >= to) this.setView(frame - (to - from) / 2, frame + (to - from) / 2);
    else this.draw();
    this.showReadout(index, frame);
  }

  zoom(factor, centreFrame) {
    const { from, to } = this.view;
    const span = (to - from) * factor;
    const t = (centreFrame - from) / (to - from);
    this.setView(Math.round(centreFrame - t * span), Math.round(centreFrame - t * span + span));
  }

  listen(canvas) {
    let drag = null;
    const index = () => this.rows.findIndex((r) => r.canvas === canvas);
    canvas.addEventListener('wheel', (event) => {
      event.preventDefault();
      this.zoom(Math.exp(event.deltaY * 0.002), this.frameAt(event.offsetX));
    }, { passive: false });
    canvas.addEventListener('pointerdown', (event) => {
      drag = { x: event.offsetX, from: this.view.from, to: this.view.to, moved: false };
      canvas.setPointerCapture(event.pointerId);
    });
    canvas.addEventListener('pointermove', (event) => {
      const frame = this.frameAt(event.offsetX);
      if (drag && Math.abs(event.offsetX - drag.x) > 3) {
        drag.moved = true;
        const shift = ((drag.x - event.offsetX) / this.width()) * (drag.to - drag.from);
        this.setView(Math.round(drag.from + shift), Math.round(drag.to + shift));
        return;
      }
      this.cursor = frame;
      this.showReadout(index(), frame);
      this.draw();
    });
    canvas.addEventListener('pointerup', (event) => {
      if (drag && !drag.moved) {
        this.markers[event.shiftKey ? 'b' : 'a'] = this.frameAt(event.offsetX);
        this.draw();
      }
      drag = null;
    });
  }
}

function rangeOf(lane) {
  let lo = Infinity, hi = -Infinity;
  const values = lane.samples ? lane.samples.map(sampleValue) : [...lane.lo, ...lane.hi];
  for (const v of values) if (typeof v === 'number' && Number.isFinite(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (lo > hi) return [0, 1];
  lo = Math.min(lo, 0);
  hi = Math.max(hi, lo + 0.5);
  return [lo, hi];
}

function niceStep(raw) {
  const power = 10 ** Math.floor(Math.log10(Math.max(1, raw)));
  for (const m of [1, 2, 5, 10]) if (m * power >= raw) return Math.max(1, m * power);
  return Math.max(1, 10 * power);
}
