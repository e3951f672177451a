// The page of `plughost serve` as a user reads results and keeps work: tables
// of a user's actions and what they must then see. One server and one browser
// for the file; each test its own page.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let server, browser, folder, session;

before(async () => {
  folder = h.exampleFolder();
  server = await h.startServer(folder);
  browser = await h.launchBrowser();
});

after(async () => {
  await browser?.close();
  if (server) await h.stopServer(server);
  fs.rmSync(folder, { recursive: true, force: true });
});

// Every test's page: nothing left the server and nothing went to the console.
afterEach(async () => {
  if (!session) return;
  const { problems, context } = session;
  session = null;
  await context.close();
  assert.deepEqual(problems, []);
});

async function open(name, options = {}) {
  session = await h.openPage(browser, server, options);
  const { page } = session;
  if (name) {
    await page.selectOption('#patch-list', name);
    await page.getByRole('button', { name: 'Open', exact: true }).click();
    await page.getByTestId('json').filter({ hasText: '"modules"' }).waitFor();
  }
  return page;
}

async function run(page) {
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await page.waitForFunction(() => document.getElementById('lanes').dataset.exact !== undefined);
}

// Waits until a locator's text is `text` (a string: the whole of it, trimmed; a RegExp: a match).
async function see(locator, text, what = '') {
  let got = null;
  for (const end = Date.now() + 10000; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    got = (await locator.first().textContent()).trim();
    if (typeof text === 'string' ? got === text : text.test(got)) return;
  }
  assert.fail(`${what}: '${got}', not ${text}`);
}

// Runs a table of steps on one page: each row an action and what must then be seen.
async function steps(page, rows) {
  for (const { action, see: expected } of rows)
    for (const [where, text] of (await action(page), expected))
      await see(typeof where === 'string' ? page.locator(where) : where(page), text, `after ${action.toString().slice(0, 100)}`);
}

const lane = (name) => (page) => page.getByRole('img', { name: `lane ${name}` });
const laneAt = (name, fraction, modifiers = []) => async (page) => {
  const box = await lane(name)(page).boundingBox();
  await lane(name)(page).click({ position: { x: Math.round(box.width * fraction), y: 20 }, modifiers });
};

test('reading a run: a time axis in seconds and frames, two markers by click, keys and fields, jumps from the chosen one, volts', async () => {
  const page = await open('one-shot.json');
  // Before a run, nothing in the lanes' toolbar can act, and none of it takes focus.
  for (const name of ['Zoom to fit', 'Marker A', 'Marker B']) {
    const control = name.startsWith('Marker') ? page.getByLabel(name, { exact: true }) : page.getByRole('button', { name });
    assert.equal(await control.isDisabled(), true, `${name} is disabled`);
  }
  await run(page);
  const axis = page.locator('#lanes canvas.axis');
  assert.equal(await axis.getAttribute('aria-label'), 'time axis: 0 s to 1 s, frames 0 to 48000');
  await steps(page, [
    { action: laneAt('shot.OUT', 0.05), see: [['#markers', /^A at \d+$/], ['#readout', /^frame \d+, [\d.]+ ms, shot\.OUT = (0|5) V$/]] },
    { action: (p) => p.getByLabel('Marker A', { exact: true }).fill('600').then(() => p.getByLabel('Marker A', { exact: true }).press('Enter')),
      see: [['#markers', 'A at 600']] },
    { action: (p) => p.getByRole('button', { name: 'Next change on shot.OUT' }).click(),
      see: [['#markers', 'A at 5400'], ['#readout', 'frame 5400, 112.5 ms, shot.OUT = 0 V']] },
    { action: (p) => p.getByRole('button', { name: 'Next change on shot.upRESET' }).click(),
      see: [['#markers', 'A at 10200'], ['#readout', 'frame 10200, 212.5 ms, shot.upRESET = 0 V']] },
    // B chosen: a click places B, a jump moves B from where B is.
    { action: (p) => p.getByRole('radio', { name: 'B' }).check(), see: [] },
    { action: (p) => p.getByLabel('Marker B', { exact: true }).fill('6000').then(() => p.getByLabel('Marker B', { exact: true }).press('Tab')),
      see: [['#markers', 'A at 10200; B at 6000; B - A: -4200 frames, -87.5 ms']] },
    { action: (p) => p.getByRole('button', { name: 'Next change on shot.OUT' }).click(),
      see: [['#markers', 'A at 10200; B at 6600; B - A: -3600 frames, -75 ms']] },
    // Keys on a focused lane: the cursor moves, Ctrl+arrows jump, A and B place.
    { action: (p) => lane('shot.OUT')(p).focus().then(() => p.keyboard.press('End')),
      see: [['#readout', 'frame 47999, 999.979 ms, shot.OUT = 0 V']] },
    { action: (p) => p.keyboard.press('a'), see: [['#markers', 'A at 47999; B at 6600; B - A: -41399 frames, -862.479 ms']] },
    { action: (p) => p.keyboard.press('Control+ArrowLeft'), see: [['#markers', /^A at 47999; B at 5400;/]] },
    { action: (p) => p.keyboard.press('Home').then(() => p.keyboard.press('ArrowRight')),
      see: [['#readout', /^frame \d+, [\d.]+ ms, shot\.OUT = 0 V$/]] },
    { action: (p) => p.keyboard.press('b'), see: [['#markers', /^A at 47999; B at \d+; B - A: -\d+ frames/]] },
    // Shift+click places the marker not chosen.
    { action: laneAt('shot.upSET', 0.5, ['Shift']), see: [['#markers', /^A at 2\d{4}; B at \d+;/]] },
  ]);
  // Each lane's scale, in volts.
  for (const name of ['shot.upSET', 'shot.upRESET', 'shot.OUT'])
    assert.equal(await page.getByTestId(`scale ${name}`).getAttribute('aria-label'), `scale of ${name}: 0 V to 5 V`);
  // Zoomed in to single samples, the axis reads in milliseconds.
  await lane('shot.OUT')(page).focus();
  for (let i = 0; i < 7; ++i) await page.keyboard.press('+');
  await page.waitForFunction(() => document.getElementById('lanes').dataset.exact === 'true');
  assert.match(await axis.getAttribute('aria-label'), /^time axis: [\d.]+ ms to [\d.]+ ms, frames \d+ to \d+$/);
  await page.keyboard.press('0');
  await page.waitForFunction(() => document.getElementById('lanes').dataset.exact === 'false');
});
