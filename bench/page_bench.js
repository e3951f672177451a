// Times the page of `plughost serve` in headless Chromium, by the browser's own
// clocks: load to first drawing, each example opened and run, a 1,000-instance
// patch opened, drawn and panned, and a 10,000,000-frame run zoomed from whole to
// single samples. Run: node bench/page_bench.js (after a linux32 build and
// scripts/setup.sh); PLUGHOST names another plughost.

const fs = require('node:fs');
const path = require('node:path');
const h = require('../tests/tool/page/harness');

const ms = (x) => `${x.toFixed(1)} ms`;

// Instances in a chain of 1,000, each output into the next one's set, on a grid.
function bigPatch(count) {
  const modules = {}, layout = {}, wires = [];
  for (let i = 0; i < count; ++i) {
    modules[`n${i}`] = 'KestrineN.sem';
    layout[`n${i}`] = [(i % 40) * 230, Math.floor(i / 40) * 140];
    if (i > 0) wires.push([`n${i - 1}.OUT`, `n${i}.upSET`]);
  }
  return { frames: 4800, modules, inputs: { 'n0.upSET': 'pulse:period=2400,width=10' }, wires, layout };
}

// Script time of each synthetic wheel or drag step, dispatched synchronously
// one frame apart, as a hand's steps come; the views asked for on the way arrive between them.
function stepTimes(page, selector, kind, steps) {
  return page.evaluate(async ({ selector, kind, steps }) => {
    const target = document.querySelector(selector);
    const box = target.getBoundingClientRect();
    const x = box.left + box.width / 2, y = box.top + box.height / 2;
    const times = [];
    if (kind === 'drag') target.dispatchEvent(new PointerEvent('pointerdown', { clientX: x, clientY: y, button: 0, pointerId: 1, bubbles: true }));
    for (let i = 0; i < steps; ++i) {
      const t = performance.now();
      if (kind === 'drag')
        target.dispatchEvent(new PointerEvent('pointermove', { clientX: x + (i % 2 ? 20 : -20), clientY: y, pointerId: 1, bubbles: true }));
      else target.dispatchEvent(new WheelEvent('wheel', { clientX: x, clientY: y, deltaY: kind === 'zoom-in' ? -400 : 400, bubbles: true, cancelable: true }));
      times.push(performance.now() - t);
      await new Promise(requestAnimationFrame);
    }
    if (kind === 'drag') target.dispatchEvent(new PointerEvent('pointerup', { clientX: x, clientY: y, pointerId: 1, bubbles: true }));
    return { max: Math.max(...times), mean: times.reduce((a, b) => a + b, 0) / times.length };
  }, { selector, kind, steps });
}

async function markAfter(page, name, since) {
  await page.waitForFunction(({ name, since }) => performance.getEntriesByName(name).some((m) => m.startTime > since), { name, since }, { timeout: 300000 });
  return page.evaluate(({ name, since }) => performance.getEntriesByName(name).find((m) => m.startTime > since).startTime - since, { name, since });
}

async function openAndRun(page, name) {
  const t0 = await page.evaluate(() => performance.now());
  await page.selectOption('#patch-list', name);
  await page.getByRole('button', { name: 'Open', exact: true }).click();
  const opened = await markAfter(page, 'patch drawn', t0);
  const t1 = await page.evaluate(() => performance.now());
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  const ran = await markAfter(page, 'lanes drawn', t1);
  return { opened, ran };
}

(async () => {
  const folder = h.exampleFolder();
  fs.writeFileSync(path.join(folder, 'big.json'), JSON.stringify(bigPatch(1000), null, 1));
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
    for (const name of fs.readdirSync(folder).filter((n) => /^[a-z-]+\.json$/.test(n) && !['big.json', 'long.json'].includes(n)).sort()) {
      const { opened, ran } = await openAndRun(page, name);
      console.log(`${name}: opened and drawn ${ms(opened)}, run and lanes drawn ${ms(ran)}`);
    }
    const t0 = await page.evaluate(() => performance.now());
    await page.selectOption('#patch-list', 'big.json');
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    console.log(`big.json (1,000 instances): opened and drawn ${ms(await markAfter(page, 'patch drawn', t0))}`);
    const pan = await stepTimes(page, '#canvas', 'drag', 60);
    const zoom = await stepTimes(page, '#canvas', 'zoom-out', 20);
    console.log(`  canvas pan step: mean ${ms(pan.mean)}, max ${ms(pan.max)}; zoom step: mean ${ms(zoom.mean)}, max ${ms(zoom.max)}`);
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
