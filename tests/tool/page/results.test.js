// The page of `plughost serve` as a user reads results and keeps work: tables
// of a user's actions and what they must then see. One server and one browser
// for the file; each test its own page.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness');

// As a user has it: the package unpacked (plughost, the five modules, Guide.html) and a folder of patches.
let top, plughost, server, browser, folder, session;

before(async () => {
  top = fs.mkdtempSync(path.join(os.tmpdir(), 'page-results-'));
  plughost = h.packageFolder(top);
  folder = h.exampleFolder(top);
  const patch = (name, doc) => fs.writeFileSync(path.join(folder, name), JSON.stringify(doc, null, 2) + '\n');
  // A pin that changes 4,800 times under a name longer than any column.
  patch('dense.json', { rate: 48000, frames: 48000, modules: { a_latch_with_a_name_longer_than_any_column_would_hold: 'Kestrine.sem' },
    inputs: { 'a_latch_with_a_name_longer_than_any_column_would_hold.upSET': 'pulse:period=20,width=10' },
    record: ['a_latch_with_a_name_longer_than_any_column_would_hold.upSET'] });
  // A tenth of a second: it plays out at once.
  patch('short.json', { rate: 8000, frames: 800, modules: { shot: 'Kestrine.sem' },
    inputs: { 'shot.upSET': 'pulse:period=200,width=10' }, record: ['shot.OUT'] });
  server = await h.startServer(folder, { command: [plughost, 'serve'] });
  browser = await h.launchBrowser();
});

after(async () => {
  await browser?.close();
  if (server) await h.stopServer(server);
  fs.rmSync(top, { recursive: true, force: true });
});

// The files the server keeps unsaved edits in, by patch name.
function kept(stateHome) {
  const root = path.join(stateHome, 'plughost', 'recovery');
  const files = {};
  if (!fs.existsSync(root)) return files;
  for (const key of fs.readdirSync(root))
    for (const name of fs.readdirSync(path.join(root, key)))
      files[name.replace(/\.recovery$/, '')] = JSON.parse(fs.readFileSync(path.join(root, key, name), 'utf8'));
  return files;
}

// Waits until `check()` is true: what the server writes a moment after an edit.
async function until(check, what) {
  for (const end = Date.now() + 10000; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) if (check()) return;
  assert.fail(`never: ${what}`);
}

// Every test's page: nothing left the server and nothing went to the console.
afterEach(async () => {
  const ended = session;
  session = null;
  if (ended) await h.closeSession(ended);
});

async function open(name, options = {}) {
  session = await h.openPage(browser, server, options);
  const { page } = session;
  if (name) await h.openPatch(page, name);
  return page;
}

// Runs the patch open and waits for its lanes: drawn after the press, since an earlier run's stay on screen.
async function run(page) {
  const since = await page.evaluate(() => performance.now());
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await page.waitForFunction((t) => performance.getEntriesByName('lanes drawn').some((mark) => mark.startTime > t), since);
}

// Waits until what `where` says is `text` (a string: the whole of it, trimmed; a RegExp: a match).
// `where` is a locator (its text) or a function of the page that reads something else.
async function see(page, where, text, what = '') {
  // A locator's text as it reads, its white space as the page shows it.
  const read = typeof where === 'function' ? () => where(page) : async () => (await where.first().textContent()).replace(/\s+/g, ' ');
  let got = null;
  for (const end = Date.now() + 10000; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    got = String(await read()).trim();
    if (typeof text === 'string' ? got === text : text.test(got)) return;
  }
  assert.fail(`${what}: '${got}', not ${text}`);
}

// Runs a table of steps on one page: each row an action and what must then be seen, by a
// CSS selector, a locator, or a reader of the page (title, visibility, a button's state).
async function steps(page, rows) {
  for (const { action, see: expected } of rows) {
    await action(page);
    for (const [where, text] of expected) {
      const place = typeof where === 'string' ? page.locator(where) : where;
      await see(page, place, text, `after ${action.toString().slice(0, 100)}`);
    }
  }
}

const title = (p) => p.title();
const marked = async (p) => ((await p.getByTestId('edited-mark').isVisible()) ? 'edited' : 'clean');
const enabled = (name) => async (p) => `${name} ${(await p.getByRole('button', { name, exact: true }).isEnabled()) ? 'enabled' : 'disabled'}`;
const json = (p) => p.getByTestId('json').textContent();
const status = (p) => p.evaluate(() => `${document.getElementById('status').className || 'plain'}: ${document.getElementById('status').textContent}`);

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
  // The README's and the guide's picture, made again on demand so that a test run leaves the tree as it was.
  if (process.env.UPDATE_SCREENSHOT) {
    await page.waitForFunction(() => document.getElementById('lanes').dataset.exact === 'false');
    await page.screenshot({ path: path.join(h.ROOT, 'docs/serve.png'), fullPage: true });
  }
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

test('never lose an edit: marked, asked about before it is left, kept outside FOLDER and offered back until saved or discarded', async () => {
  const onDisk = fs.readFileSync(path.join(folder, 'one-shot.json'), 'utf8');
  let page = await open('one-shot.json');
  const frames = (value) => async (p) => { await p.getByLabel('Frames', { exact: true }).fill(value); await p.getByLabel('Frames', { exact: true }).press('Enter'); };
  const click = (name) => (p) => p.getByRole('button', { name, exact: true }).click();
  const answer = (name) => (p) => p.getByRole('dialog').getByRole('button', { name, exact: true }).click();
  const keptText = (name) => () => kept(server.stateHome)[name]?.text ?? 'nothing kept';
  const question = (p) => p.getByRole('dialog').textContent();
  await steps(page, [
    { action: async () => {}, see: [[title, 'one-shot.json - plughost'], [marked, 'clean'], [enabled('Save'), 'Save disabled']] },
    { action: frames('24000'),
      see: [[title, '● one-shot.json - plughost'], [marked, 'edited'], [enabled('Save'), 'Save enabled'],
        [keptText('one-shot.json'), /"frames": 24000/]] },
    // Another patch picked: asked first; Cancel leaves the patch, its list entry and its undo history as they were.
    { action: (p) => p.selectOption('#patch-list', 'oscillator.json'),
      see: [[question, /^one-shot\.json has unsaved edits\. Save them before opening oscillator\.json\?/]] },
    { action: answer('Cancel'),
      see: [['#patch-name', 'one-shot.json'], [(p) => p.inputValue('#patch-list'), 'one-shot.json'], [json, /"frames": 24000/]] },
    { action: click('Undo'), see: [[marked, 'clean'], [json, onDisk.trim()], [keptText('one-shot.json'), 'nothing kept']] },
    { action: click('Redo'), see: [[marked, 'edited'], [keptText('one-shot.json'), /"frames": 24000/]] },
    // New: asked first; Don't save drops the edits, and the new patch starts without an error.
    { action: click('New'), see: [[question, /Save them before starting a new patch\?/]] },
    { action: answer("Don't save"),
      see: [['#patch-name', 'untitled.json'], [marked, 'clean'], [status, 'plain: a new patch: add modules, then save it under a name of your choice'],
        [keptText('one-shot.json'), 'nothing kept']] },
    { action: (p) => p.selectOption('#patch-list', 'one-shot.json'), see: [['#patch-name', 'one-shot.json'], [marked, 'clean']] },
    { action: frames('12000'), see: [[keptText('one-shot.json'), /"frames": 12000/]] },
  ]);
  // Leaving the page asks first.
  let asked = null;
  page.once('dialog', (dialog) => { asked = dialog.type(); dialog.accept(); });
  await page.close({ runBeforeUnload: true });
  await until(() => page.isClosed(), 'the page closed');
  assert.equal(asked, 'beforeunload');
  await session.context.close();
  session = null;

  // The next page offers the edits back, by patch and time; Restore opens them as one step that undo takes back.
  page = await open();
  const offer = page.getByTestId('recovered one-shot.json');
  await steps(page, [
    { action: async () => {}, see: [[offer, /^Unsaved edits of one-shot\.json from .*\d.* Restore Discard$/]] },
    { action: (p) => p.getByRole('button', { name: 'Restore the unsaved edits of one-shot.json' }).click(),
      see: [['#patch-name', 'one-shot.json'], [marked, 'edited'], [json, /"frames": 12000/], [(p) => offer.count(), '0']] },
    { action: click('Undo'), see: [[json, onDisk.trim()], [marked, 'clean']] },
    { action: click('Redo'), see: [[json, /"frames": 12000/]] },
    { action: click('Save'), see: [[status, 'plain: saved one-shot.json'], [marked, 'clean'], [keptText('one-shot.json'), 'nothing kept']] },
  ]);
  assert.match(fs.readFileSync(path.join(folder, 'one-shot.json'), 'utf8'), /"frames": 12000/);
  fs.writeFileSync(path.join(folder, 'one-shot.json'), onDisk);

  // Discard, offered on the next page, removes them.
  await steps(page, [
    { action: (p) => p.selectOption('#patch-list', 'oscillator.json'), see: [['#patch-name', 'oscillator.json']] },
    { action: frames('100'), see: [[keptText('oscillator.json'), /"frames": 100/]] },
  ]);
  await session.context.close();
  session = null;
  page = await open();
  await steps(page, [
    { action: (p) => p.getByRole('button', { name: 'Discard the unsaved edits of oscillator.json' }).click(),
      see: [[keptText('oscillator.json'), 'nothing kept'], [(p) => p.getByRole('region', { name: 'Unsaved edits kept' }).isVisible(), 'false']] },
  ]);
});

// Closes the page of a server that was stopped: its own requests that found no server are the
// only console errors allowed.
async function closeAfterServerStopped() {
  const { context, problems } = session;
  session = null;
  await context.close();
  assert.deepEqual(problems.filter((p) => !/net::ERR_(CONNECTION_REFUSED|INCOMPLETE_CHUNKED_ENCODING)/.test(p)), []);
}

test('a stopped server is said at once, Run and Save wait, the edits stay; a server started again offers them', async () => {
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'page-state-'));
  const first = await h.startServer(folder, { command: [plughost, 'serve'], stateHome: state });
  let second = null;
  try {
    session = await h.openPage(browser, { ...first });
    let page = session.page;
    await steps(page, [
      { action: (p) => p.selectOption('#patch-list', 'one-shot.json'), see: [['#patch-name', 'one-shot.json']] },
      { action: async (p) => { await p.getByLabel('Rate (Hz)').fill('44100'); await p.getByLabel('Rate (Hz)').press('Enter'); },
        see: [[() => kept(state)['one-shot.json']?.text ?? '', /"rate": 44100/]] },
    ]);
    await h.stopServer(first);
    await steps(page, [
      { action: async () => {}, see: [
        [page.getByTestId('server-state'), /^The server has stopped or cannot be reached: Run and Save wait for it, and your edits stay here\./],
        [enabled('Run'), 'Run disabled'], [enabled('Save'), 'Save disabled'], [marked, 'edited'], [json, /"rate": 44100/]] },
    ]);
    await closeAfterServerStopped();

    second = await h.startServer(folder, { command: [plughost, 'serve'], stateHome: state });
    session = await h.openPage(browser, second);
    page = session.page;
    await steps(page, [
      { action: (p) => p.getByRole('button', { name: 'Restore the unsaved edits of one-shot.json' }).click(),
        see: [['#patch-name', 'one-shot.json'], [marked, 'edited'], [json, /"rate": 44100/]] },
    ]);
    await h.stopServer(second);
    await closeAfterServerStopped();
  } finally {
    // A step that failed must not leave either server running: the file would never end.
    await h.stopServer(first);
    if (second) await h.stopServer(second);
    fs.rmSync(state, { recursive: true, force: true });
  }
});

test('results say which patch and version made them, are marked once the patch changes, and downloads are that run\'s', async () => {
  const page = await open('one-shot.json');
  await run(page);
  const label = /^Results of one-shot\.json \(as saved\): 48000 frames at 48000 Hz, run at \d\d:\d\d:\d\d( [AP]M)?$/;
  const state = (p) => p.evaluate(() => { const s = document.getElementById('run-state'); return s.hidden ? 'current' : s.textContent; });
  await steps(page, [
    { action: async () => {}, see: [['#run-label', label], [state, 'current']] },
    { action: async (p) => { await p.getByLabel('Frames', { exact: true }).fill('24000'); await p.getByLabel('Frames', { exact: true }).press('Enter'); },
      see: [[state, 'These results are from an earlier version of one-shot.json: run it again to bring them up to date.']] },
    { action: (p) => p.getByRole('button', { name: 'Undo', exact: true }).click(), see: [[state, 'current']] },
    { action: (p) => p.selectOption('#patch-list', 'oscillator.json'),
      see: [['#run-label', label], [state, 'These results are of one-shot.json, not of the patch open (oscillator.json).']] },
  ]);
  // With another patch open, a download is still the run's: named after one-shot.json, holding its bytes.
  const download = page.waitForEvent('download');
  await page.getByRole('link', { name: 'CSV', exact: true }).click();
  const saved = await download;
  assert.equal(saved.suggestedFilename(), 'one-shot.csv');
  execFileSync(plughost, ['patch', 'one-shot.json', '--csv', path.join(top, 'expected.csv')], { cwd: folder });
  assert.ok(fs.readFileSync(await saved.path()).equals(fs.readFileSync(path.join(top, 'expected.csv'))));
  await run(page);
  await steps(page, [{ action: async () => {}, see: [['#run-label', /^Results of oscillator\.json \(as saved\): /], [state, 'current']] }]);
});

test('long results read whole: change lists shortened with Show all, names never cut, Play comes back, idle controls out of reach', async () => {
  const page = await open('short.json');
  // Before a run: nothing to play or download, and none of it in the tab order.
  for (const name of ['CSV', 'WAV', 'SVG', 'DOT', 'JSON']) {
    const link = page.getByRole('link', { name, exact: true });
    assert.deepEqual([await link.getAttribute('aria-disabled'), await link.getAttribute('tabindex')], ['true', '-1'], name);
  }
  for (const control of [page.getByLabel('Hear'), page.getByRole('button', { name: 'Play', exact: true }),
    page.getByRole('button', { name: 'Stop', exact: true })]) assert.equal(await control.isDisabled(), true);
  await run(page);
  await page.getByLabel('Hear').selectOption({ label: 'shot.OUT' });
  await page.getByRole('button', { name: 'Play', exact: true }).click();
  // A tenth of a second later it has played out: Play is back, Stop idle, and the page says what was played.
  await steps(page, [{ action: async () => {}, see: [
    ['#play-status', 'played shot.OUT: 800 frames at 8000 Hz'], [enabled('Play'), 'Play enabled'], [enabled('Stop'), 'Stop disabled']] }]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'play');

  await h.openPatch(page, 'dense.json');
  await run(page);
  const pin = 'a_latch_with_a_name_longer_than_any_column_would_hold.upSET';
  const line = page.locator('#pin-lines li').first();
  await steps(page, [
    { action: async () => {}, see: [[line, `${pin} (input): from 5 V, 4799 changes: down at 10, up at 20, down at 30, ` +
      'up at 40, down at 50, up at 60, down at 70, up at 80, and 4791 more Show all ' +
      '(the first 1000 are listed here; every sample is in the CSV)']] },
    { action: (p) => p.getByRole('button', { name: `Show all changes of ${pin}` }).click(),
      see: [[line, /, down at 9990, up at 10000, and 3799 more Show fewer \(the first 1000/]] },
  ]);
  const name = page.getByTestId(`lane ${pin}`).locator('.lane-name');
  assert.equal(await name.textContent(), pin);
  assert.equal(await name.evaluate((e) => e.scrollWidth <= e.clientWidth && e.scrollHeight <= e.clientHeight), true, 'not cut');
});

// Checks the page sends from now: counted in the page, read after any check it would send has been sent
// (its timers run in order, so one set later for longer runs after).
async function countChecks(page) {
  await page.evaluate(() => {
    const fetch = window.fetch;
    window.checks = 0;
    window.fetch = (url, ...rest) => { if (String(url).startsWith('/api/check')) window.checks += 1; return fetch(url, ...rest); };
  });
}
const checksSent = async (p) => `${await p.evaluate(() => new Promise((r) => setTimeout(() => r(window.checks), 1000)))} checks sent`;

test('first contact: an empty page says what to do and links to the guide; the list opens a patch; Add starts one', async () => {
  const page = await open();
  const hint = page.getByTestId('empty-hint');
  await steps(page, [
    { action: async () => {}, see: [
      [hint, /^No patch open yet\. Pick an example in the Patch list above to open it, or Add a module .* The guide shows what each module does/],
      ['#session', 'patches (plughost 1.0.0, linux32)'], [title, 'plughost'], [enabled('Run'), 'Run disabled']] },
    // Add with nothing open starts a new patch, without an error.
    { action: (p) => p.getByRole('button', { name: 'Add KestrineN.sem' }).click(),
      see: [['#patch-name', 'untitled.json'], [(p) => p.getByTestId('KestrineN').count(), '1'], [(p) => hint.isVisible(), 'false'],
        [status, /^plain: /]] },
    // Picking a patch in the list opens it, asking first over the new patch's edits.
    { action: (p) => p.selectOption('#patch-list', 'one-shot.json'), see: [[(p) => p.getByRole('dialog').isVisible(), 'true']] },
    { action: (p) => p.getByRole('dialog').getByRole('button', { name: "Don't save" }).click(),
      see: [['#patch-name', 'one-shot.json'], [json, /^\{\n  "\/\/": "A one-shot/], [enabled('Run'), 'Run enabled']] },
    // New starts without an error: a patch of no instance yet is not even checked.
    { action: async (p) => { await countChecks(p); await p.getByRole('button', { name: 'New', exact: true }).click(); },
      see: [['#patch-name', 'untitled.json'], [checksSent, '0 checks sent'], [status, /^plain: a new patch/]] },
  ]);
  assert.equal(await page.locator('#session').getAttribute('title'), fs.realpathSync(folder));
  // The guide the server serves: Guide.html beside plughost.
  const [guide] = await Promise.all([session.context.waitForEvent('page'), page.getByRole('link', { name: 'Guide', exact: true }).click()]);
  await guide.waitForLoadState();
  assert.equal(await guide.title(), 'Module guide');
  const text = await guide.locator('body').textContent();
  for (const module of ['Ombrel Latch.sem', 'KestrineN.sem', 'pSKestrineN.sem', 'Ombrel_Latch2.sem', 'Kestrine.sem'])
    assert.ok(text.includes(module), `the guide describes ${module}`);
  await guide.close();
});

test('layout: from 800 px to 4K and at 200 % zoom nothing scrolls sideways; a dark theme follows the system; focus is seen, apart from selection', async () => {
  const page = await open('dense.json', { viewport: { width: 1500, height: 1000 } });
  await run(page);
  // Sizes of the window in CSS pixels: 200 % zoom of a 1500 px window is a 750 px one.
  for (const [width, height] of [[800, 900], [750, 550], [1280, 800], [3840, 2160]]) {
    await page.setViewportSize({ width, height });
    const sideways = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(sideways, 0, `${width} px: ${sideways} px to scroll sideways`);
    for (const panel of ['#modules-panel', '#canvas', '#json-panel', '#lanes']) {
      const box = await page.locator(panel).boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= width + 0.5, `${width} px: ${panel} within the window`);
    }
  }
  await page.setViewportSize({ width: 1500, height: 1000 });

  const look = () => page.evaluate(() => {
    const lane = document.querySelector('#lanes .lane canvas');
    const [r, g, b] = lane.getContext('2d').getImageData(lane.width - 1, 1, 1, 1).data;
    return { page: getComputedStyle(document.body).backgroundColor, lane: `rgb(${r}, ${g}, ${b})` };
  });
  assert.deepEqual(await look(), { page: 'rgb(250, 250, 250)', lane: 'rgb(241, 245, 251)' });
  await page.emulateMedia({ colorScheme: 'dark' });
  await see(page, async () => JSON.stringify(await look()), JSON.stringify({ page: 'rgb(22, 24, 28)', lane: 'rgb(27, 35, 48)' }), 'dark');
  await page.emulateMedia({ colorScheme: 'light' });

  // Tab reaches every control that can act, each with the focus ring; a selected instance looks otherwise.
  const reached = new Set();
  await page.locator('body').focus();
  for (let i = 0; i < 120; ++i) {
    await page.keyboard.press('Tab');
    const seen = await page.evaluate(() => {
      const e = document.activeElement;
      if (e === document.body) return { name: '' };
      const style = getComputedStyle(e);
      return { name: e.getAttribute('aria-label') || e.id || e.textContent.trim().slice(0, 40), ring: `${style.outlineStyle} ${style.outlineColor}` };
    });
    if (seen.name === '' || reached.has(seen.name)) continue;
    reached.add(seen.name);
    if (seen.name !== 'canvas') assert.equal(seen.ring, 'solid rgb(124, 58, 237)', `${seen.name} shows focus`);
  }
  const pin = 'a_latch_with_a_name_longer_than_any_column_would_hold';
  for (const name of ['patch-list', 'run', 'fit', 'marker-a', `lane ${pin}.upSET`, `Next change on ${pin}.upSET`,
    `Show all changes of ${pin}.upSET`, 'play', 'dl-csv', 'dl-json', `instance ${pin} (Kestrine.sem)`])
    assert.ok(reached.has(name), `Tab reaches ${name}`);
});
