// Times the page of `plughost serve` in headless Chromium, by the browser's own
// clocks: load to first drawing, each example opened and run, a 1,000-instance
// patch opened and drawn (with its layout, and without, laid out by the page),
// panned, an instance dragged, and edits applied (a move, a delay, a delete,
// an undo, a rename, a keystroke in the JSON view), and a 10,000,000-frame run
// zoomed from whole to single samples. Run: node bench/page_bench.js (after a
// linux32 build and scripts/setup.sh); PLUGHOST names another plughost. A step
// the page does not offer is reported as such.

const fs = require('node:fs');
const path = require('node:path');
const h = require('../tests/tool/page/harness');

const ms = (x) => `${x.toFixed(1)} ms`;

// Instances in a chain of count, each output into the next one's set; on a grid when laid out.
function bigPatch(count, laidOut) {
  const modules = {}, layout = {}, wires = [];
  for (let i = 0; i < count; ++i) {
    modules[`n${i}`] = 'KestrineN.sem';
    layout[`n${i}`] = [(i % 40) * 230, Math.floor(i / 40) * 140];
    if (i > 0) wires.push([`n${i - 1}.OUT`, `n${i}.upSET`, 10]);
  }
  return { frames: 4800, modules, inputs: { 'n0.upSET': 'pulse:period=2400,width=10' }, wires, ...(laidOut ? { layout } : {}) };
}

// Script time of each synthetic wheel or drag step, dispatched synchronously
// one frame apart, as a hand's steps come, and the time from one frame to the
// next meanwhile (script, style, layout and paint: what the user sees as the
// frame rate); the views asked for on the way arrive between them.
function stepTimes(page, selector, kind, steps) {
  return page.evaluate(async ({ selector, kind, steps }) => {
    const target = document.querySelector(selector);
    // An instance is taken by its header, the middle of its top: a press elsewhere may start a wire.
    const box = (target.querySelector('rect') ?? target).getBoundingClientRect();
    const x = box.left + box.width / 2, y = box.top + (kind === 'drag' && target !== document.getElementById('canvas') ? box.height / 10 : box.height / 2);
    const times = [], frames = [];
    const frame = () => new Promise(requestAnimationFrame);
    if (kind === 'drag') target.dispatchEvent(new PointerEvent('pointerdown', { clientX: x, clientY: y, button: 0, pointerId: 1, bubbles: true }));
    let last = await frame();
    for (let i = 0; i < steps; ++i) {
      const t = performance.now();
      if (kind === 'drag')
        target.dispatchEvent(new PointerEvent('pointermove', { clientX: x + (i % 2 ? 20 : -20), clientY: y + (i % 2 ? 10 : -10), pointerId: 1, bubbles: true }));
      else target.dispatchEvent(new WheelEvent('wheel', { clientX: x, clientY: y, deltaY: kind === 'zoom-in' ? -400 : 400, bubbles: true, cancelable: true }));
      times.push(performance.now() - t);
      const now = await frame();
      frames.push(now - last);
      last = now;
    }
    if (kind === 'drag') target.dispatchEvent(new PointerEvent('pointerup', { clientX: x, clientY: y, pointerId: 1, bubbles: true }));
    const mean = (list) => list.reduce((a, b) => a + b, 0) / list.length;
    return { max: Math.max(...times), mean: mean(times), frame: mean(frames.slice(1)), fps: 1000 / mean(frames.slice(1)) };
  }, { selector, kind, steps });
}

// An edit's time: from the user's action to the end of the frame that shows it.
// act runs in the page and returns false when the page does not offer it.
async function editTime(page, act, arg) {
  // As a text: the page's policy allows no code made from strings in it, and this runs as the driver's own.
  return page.evaluate(`(async () => {
    const t = performance.now();
    if ((${act})(${JSON.stringify(arg ?? null)}) === false) return null;
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    return performance.now() - t;
  })()`);
}

// The user's actions on the 1,000-instance patch, as DOM events; an instance taken by its header.
const actions = {
  select: (name) => {
    const box = document.querySelector(`[data-instance="${name}"]`);
    const r = box.querySelector('rect').getBoundingClientRect();
    const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 10, button: 0, pointerId: 2, bubbles: true };
    box.dispatchEvent(new PointerEvent('pointerdown', at));
    box.dispatchEvent(new PointerEvent('pointerup', at));
    box.focus();
  },
  move: (name) => {
    const box = document.querySelector(`[data-instance="${name}"]`);
    const r = box.querySelector('rect').getBoundingClientRect();
    const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 10, button: 0, pointerId: 3, bubbles: true };
    box.dispatchEvent(new PointerEvent('pointerdown', at));
    box.dispatchEvent(new PointerEvent('pointermove', { ...at, clientX: at.clientX + 40 }));
    box.dispatchEvent(new PointerEvent('pointerup', { ...at, clientX: at.clientX + 40 }));
  },
  delay: (index) => {
    const wire = document.querySelector(`[data-wire="${index}"]`);
    const hit = wire.querySelector('path');
    const p = hit.getPointAtLength(hit.getTotalLength() / 2);
    const m = hit.getScreenCTM();
    const at = { clientX: p.x * m.a + m.e, clientY: p.y * m.d + m.f, button: 0, pointerId: 4, bubbles: true };
    wire.dispatchEvent(new PointerEvent('pointerdown', at));
    wire.dispatchEvent(new PointerEvent('pointerup', at));
    const input = document.querySelector('#inspector input[type=number]');
    input.value = '1200';
    input.dispatchEvent(new Event('change', { bubbles: true }));
  },
  delete: () => {
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', bubbles: true, cancelable: true }));
  },
  undo: () => document.getElementById('undo').click(),
  rename: (name) => {
    const input = [...document.querySelectorAll('#inspector label')].find((l) => l.textContent.startsWith('Rename'))?.querySelector('input');
    if (!input) return false;
    input.value = `${name}_renamed`;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  },
  type: () => {
    const json = document.getElementById('json');
    if (json.tagName !== 'TEXTAREA') return false;
    json.focus();
    json.setRangeText(' ', 1, 1, 'end');
    json.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: ' ' }));
  },
};

async function markAfter(page, name, since) {
  await page.waitForFunction(({ name, since }) => performance.getEntriesByName(name).some((m) => m.startTime > since), { name, since }, { timeout: 300000 });
  return page.evaluate(({ name, since }) => performance.getEntriesByName(name).find((m) => m.startTime > since).startTime - since, { name, since });
}

async function openAndRun(page, name) {
  const opened = await markAfter(page, 'patch drawn', await h.openPatch(page, name));
  const t1 = await page.evaluate(() => performance.now());
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  const ran = await markAfter(page, 'lanes drawn', t1);
  return { opened, ran };
}

async function openTimed(page, name) {
  return markAfter(page, 'patch drawn', await h.openPatch(page, name));
}

(async () => {
  const folder = h.exampleFolder();
  fs.writeFileSync(path.join(folder, 'big.json'), JSON.stringify(bigPatch(1000, true), null, 1));
  fs.writeFileSync(path.join(folder, 'big-unlaid.json'), JSON.stringify(bigPatch(1000, false), null, 1));
  const long = JSON.parse(fs.readFileSync(path.join(folder, 'one-shot.json'), 'utf8'));
  long.frames = 10000000;
  fs.writeFileSync(path.join(folder, 'long.json'), JSON.stringify(long, null, 1));
  const server = await h.startServer(folder);
  const browser = await h.launchBrowser();
  try {
    const { page } = await h.openPage(browser, server);
    const load = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime
      ?? performance.timing.domContentLoadedEventEnd - performance.timing.navigationStart);
    console.log(`page load to first drawing: ${ms(load)}`);
    for (const name of fs.readdirSync(folder).filter((n) => /^[a-z-]+\.json$/.test(n) && !['big.json', 'big-unlaid.json', 'long.json'].includes(n)).sort()) {
      const { opened, ran } = await openAndRun(page, name);
      console.log(`${name}: opened and drawn ${ms(opened)}, run and lanes drawn ${ms(ran)}`);
    }
    console.log(`big-unlaid.json (1,000 instances, no layout): opened, laid out and drawn ${ms(await openTimed(page, 'big-unlaid.json'))}`);
    console.log(`big.json (1,000 instances): opened and drawn ${ms(await openTimed(page, 'big.json'))}`);
    const pan = await stepTimes(page, '#canvas', 'drag', 60);
    const zoom = await stepTimes(page, '#canvas', 'zoom-out', 20);
    console.log(`  canvas pan step: mean ${ms(pan.mean)}, max ${ms(pan.max)}, a frame ${ms(pan.frame)} (${pan.fps.toFixed(0)} a second); zoom step: mean ${ms(zoom.mean)}, max ${ms(zoom.max)}`);
    await openTimed(page, 'big.json');
    const drag = await stepTimes(page, '[data-instance="n500"]', 'drag', 60);
    console.log(`  an instance dragged: a move ${ms(drag.mean)} (max ${ms(drag.max)}), a frame ${ms(drag.frame)} (${drag.fps.toFixed(0)} a second)`);
    const edits = [
      ['a move (one drag committed)', 'move', 'n400'],
      ['a delay typed', 'delay', 300],
      ['an undo', 'undo'],
      ['a delete (Delete key)', 'delete', 'n600'],
      ['an undo of the delete', 'undo'],
      ['a rename', 'rename', 'n700'],
      ['a keystroke in the JSON view', 'type'],
    ];
    for (const [what, action, arg] of edits) {
      if (action === 'delete' || action === 'rename') await editTime(page, actions.select, arg);
      const time = await editTime(page, actions[action], arg);
      console.log(`  ${what}: ${time === null ? 'not offered by this page' : ms(time)}`);
    }
    const { ran } = await openAndRun(page, 'long.json');
    console.log(`long.json (10,000,000 frames, 3 pins): run and lanes drawn ${ms(ran)}`);
    const lane = '#lanes .lane canvas';
    const zoomIn = await stepTimes(page, lane, 'zoom-in', 40);
    await page.waitForFunction(() => document.getElementById('lanes').dataset.exact === 'true');
    const lanePan = await stepTimes(page, lane, 'drag', 60);
    console.log(`  lanes zoom step (whole to single samples, 40 steps): mean ${ms(zoomIn.mean)}, max ${ms(zoomIn.max)}; pan step: mean ${ms(lanePan.mean)}, max ${ms(lanePan.max)}`);
  } finally {
    await browser.close();
    await h.stopServer(server);
    fs.rmSync(folder, { recursive: true, force: true });
  }
})();
