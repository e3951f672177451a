// The page of `plughost serve` in headless Chromium, against the real server
// on a copy of the example patches.

const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let server, browser, folder, session;

before(async () => {
  folder = h.exampleFolder();
  for (const fixture of ['crash_in_process.sem', 'hangs.sem']) fs.copyFileSync(path.join(h.FIXTURES, fixture), path.join(folder, fixture));
  fs.writeFileSync(path.join(folder, 'Broken.sem'), 'not a library');
  fs.writeFileSync(path.join(folder, 'crash.json'), JSON.stringify({
    frames: 4800, modules: { boom: 'crash_in_process.sem' }, record: ['boom.OUT'],
  }));
  for (const [name, rate, frames] of [['slow-rate.json', 4000, 400], ['fast-rate.json', 1000000, 2000],
    ['one-hertz.json', 1, 5000]])
    fs.writeFileSync(path.join(folder, name), JSON.stringify({ rate, frames, modules: { shot: 'Kestrine.sem' }, record: ['shot.OUT'] }));
  fs.writeFileSync(path.join(folder, 'hang.json'), JSON.stringify({ frames: 4800, modules: { stuck: 'hangs.sem' }, record: ['stuck.OUT'] }));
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
  const ended = session;
  session = null;
  if (ended) await h.closeSession(ended);
});

async function open(name) {
  session = await h.openPage(browser, server);
  const { page } = session;
  if (name) await h.openPatch(page, name);
  return page;
}

async function runAndWait(page, button = 'Run') {
  const lines = page.locator('#pin-lines li');
  await page.evaluate(() => { document.getElementById('pin-lines').replaceChildren(); });
  await page.getByRole('button', { name: button, exact: true }).click();
  await page.waitForFunction(() => !document.getElementById('run').disabled);
  return lines;
}

// What `plughost patch NAME.json` writes in the folder, for comparing downloads.
function commandOutputs(name) {
  const base = name.replace(/\.json$/, '');
  const out = execFileSync(h.PLUGHOST, ['patch', name, '--csv', `${base}.csv`, '-o', `${base}.wav`, '--plot', `${base}.svg`,
    '--graph', `${base}.dot`, '--json'], { cwd: folder });
  const files = {};
  for (const kind of ['csv', 'wav', 'svg', 'dot']) files[kind] = fs.readFileSync(path.join(folder, `${base}.${kind}`));
  files.json = out;
  return files;
}

function withoutSeconds(jsonBytes) {
  const summary = JSON.parse(jsonBytes.toString());
  for (const instance of summary.instances) delete instance.seconds;
  return summary;
}

test('the page opens the session patch, runs it and reads its changes as the guide words them', async () => {
  const page = await open('one-shot.json');
  assert.equal(await page.getByRole('button', { name: 'Run', exact: true }).isEnabled(), true);
  await page.getByTestId('shot.OUT->shot.upRESET').waitFor();
  const lines = await runAndWait(page);
  assert.deepEqual((await lines.allTextContents()).map((l) => l.split(':')[0]), ['shot.upSET (input)', 'shot.upRESET (input)', 'shot.OUT (output)']);
  assert.match(await lines.nth(2).textContent(),
    /^shot\.OUT \(output\): from 0 V, 16 changes: up at 600, down at 5400, up at 6600, down at 11400, up at 12600,/);
  const row = page.getByTestId('summary shot').locator('td');
  assert.deepEqual((await row.allTextContents()).slice(0, 7), ['shot', 'Kestrine.sem', '750', '48000', '0', '4', '4']);
  assert.equal(await page.locator('#lanes .lane').count(), 3);
  await page.waitForFunction(() => document.getElementById('lanes').dataset.exact === 'false');
});

test('of patches picked one after another, the last picked is the one open, whatever order the answers come in', async () => {
  const page = await open();
  // one-shot.json's answer held back until oscillator.json, picked after it, is drawn; the page tells when it has read it.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route(/\/api\/patch\?name=one-shot\.json$/, async (route) => { await held; await route.continue(); });
  await page.evaluate(() => {
    const fetch = window.fetch;
    window.fetch = async (url, ...rest) => {
      const response = await fetch(url, ...rest);
      if (String(url).endsWith('name=one-shot.json')) {
        const json = response.json.bind(response);
        response.json = async () => { const body = await json(); window.lateAnswerRead = true; return body; };
      }
      return response;
    };
  });
  await page.selectOption('#patch-list', 'one-shot.json');
  await h.openPatch(page, 'oscillator.json');
  release();
  await page.waitForFunction(() => window.lateAnswerRead);
  assert.deepEqual([await page.locator('#patch-name').textContent(), await page.locator('#patch-list').inputValue()],
    ['oscillator.json', 'oscillator.json']);
  assert.match(await page.getByTestId('json').textContent(), /"osc": "KestrineN\.sem"/);
});

test('modules are listed with their names, pins and about text; a broken library with its reason', async () => {
  const page = await open();
  const kestrine = page.getByTestId('KestrineN.sem');
  assert.match(await kestrine.textContent(), /in: upSET, upRESET, Threshold; out: OUT, negOUT|in: .*; out: .*/);
  const broken = page.getByTestId('Broken.sem');
  assert.match(await broken.textContent(), /Broken\.sem.+/);
  assert.equal(await broken.evaluate((li) => li.classList.contains('failed')), true);
});

test('a patch built by dragging, wired, delayed, undone and redone, saved, runs as plughost patch runs it', async () => {
  const page = await open();
  await page.getByRole('button', { name: 'New', exact: true }).click();
  const canvas = page.getByTestId('canvas');
  await page.getByTestId('Kestrine.sem').dragTo(canvas, { targetPosition: { x: 200, y: 150 } });
  await page.getByTestId('Kestrine').waitFor();

  // A wire from the instance's output back to its reset, drawn by dragging: an undelayed loop, drawn red.
  await page.getByTestId('Kestrine.OUT').dragTo(page.getByTestId('Kestrine.upRESET'));
  const wire = page.getByTestId('Kestrine.OUT->Kestrine.upRESET');
  await wire.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid="Kestrine.OUT->Kestrine.upRESET"]').classList.contains('loop'));
  assert.match(await page.locator('#status').textContent(), /a loop without a delay: Kestrine\.OUT -> Kestrine\.upRESET/);

  await wire.focus();
  await wire.press('Enter');
  await page.getByLabel('Delay of Kestrine.OUT->Kestrine.upRESET (frames)').fill('4800');
  await page.getByLabel('Delay of Kestrine.OUT->Kestrine.upRESET (frames)').press('Enter');
  await page.waitForFunction(() => !document.querySelector('[data-testid="Kestrine.OUT->Kestrine.upRESET"]').classList.contains('loop'));

  await page.getByTestId('Kestrine').click({ position: { x: 60, y: 10 } });
  await page.getByLabel('Source of Kestrine.upSET').selectOption('pulse');
  await page.getByLabel('Kestrine.upSET period').fill('3000');
  await page.getByLabel('Kestrine.upSET width').fill('10');
  await page.getByLabel('Kestrine.upSET delay').fill('600');
  await page.getByLabel('Kestrine.upSET delay').press('Tab');
  await page.getByLabel('Record Kestrine.OUT').check();
  const json = page.getByTestId('json');
  assert.match(await json.textContent(), /"Kestrine\.upSET": "pulse:period=3000,width=10,delay=600"/);
  assert.match(await json.textContent(), /\[ "Kestrine\.OUT", "Kestrine\.upRESET", 4800 \]/);

  // Undo takes back the recorded pin, then the source; redo brings both back.
  await page.keyboard.press('Control+z');
  assert.doesNotMatch(await json.textContent(), /"record"/);
  await page.getByRole('button', { name: 'Undo', exact: true }).click();
  assert.doesNotMatch(await json.textContent(), /delay=600/);
  await page.keyboard.press('Control+Shift+z');
  await page.keyboard.press('Control+y');
  assert.match(await json.textContent(), /delay=600[\s\S]*"record": \[ "Kestrine\.OUT" \]/);

  await page.getByLabel('Name', { exact: true }).fill('built.json');
  await page.getByRole('button', { name: 'Save as', exact: true }).click();
  await page.locator('#status').filter({ hasText: 'saved built.json' }).waitFor();
  const saved = fs.readFileSync(path.join(folder, 'built.json'), 'utf8');
  assert.equal(saved, await json.textContent());
  assert.deepEqual(JSON.parse(saved).layout.Kestrine.length, 2);

  const lines = await runAndWait(page);
  assert.match(await lines.first().textContent(), /^Kestrine\.OUT \(output\): from 0 V, 16 changes: up at 600, down at 5400,/);
  const download = page.waitForEvent('download');
  await page.getByRole('link', { name: 'CSV', exact: true }).click();
  const csv = fs.readFileSync(await (await download).path());
  assert.deepEqual(csv, commandOutputs('built.json').csv);
});

test('wires and instances are deleted by key and by button, instances moved by arrow keys, all undone; the canvas pans and zooms', async () => {
  const page = await open('one-shot.json');
  const json = page.getByTestId('json');
  const wire = page.getByTestId('shot.OUT->shot.upRESET');
  await wire.focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press('Delete');
  await wire.waitFor({ state: 'detached' });
  assert.match(await json.textContent(), /"wires": \[\]/);
  await page.keyboard.press('Control+z');
  await wire.waitFor();

  const placed = async (testid) => (await page.getByTestId(testid).getAttribute('transform')).match(/translate\(([^ ]+) ([^ )]+)/).slice(1).map(Number);
  const [x, y] = await placed('shot');
  await page.getByTestId('shot').focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(JSON.parse(await json.textContent()).layout.shot, [x + 10, y + 10]);
  await page.getByRole('button', { name: 'Delete instance shot' }).click();
  await page.getByTestId('shot').waitFor({ state: 'detached' });
  assert.match(await json.textContent(), /"modules": \{\},\n  "wires": \[\],\n  "record": \[\]/);
  for (let step = 0; step < 3; ++step) await page.getByRole('button', { name: 'Undo', exact: true }).click();
  assert.equal(await json.textContent(), fs.readFileSync(path.join(folder, 'one-shot.json'), 'utf8'));

  const viewport = page.locator('#canvas > g.viewport');
  const before = await viewport.getAttribute('transform');
  const view = async () => (await viewport.getAttribute('transform')).match(/translate\((\S+) (\S+)\) scale\((\S+)\)/).slice(1).map(Number);
  const [vx, vy, k] = await view();
  assert.equal(k, 1, 'one instance is fitted at full size');
  const box = await page.getByTestId('canvas').boundingBox();
  await page.mouse.move(box.x + box.width - 50, box.y + box.height - 50);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width - 150, box.y + box.height - 100, { steps: 4 });
  await page.mouse.up();
  const [px, py] = await view();
  assert.deepEqual([Math.round(px - vx), Math.round(py - vy)], [-100, -50]);
  await page.mouse.wheel(0, -200);
  assert.match(await viewport.getAttribute('transform'), /scale\(1\.3\d*\)/);
  assert.notEqual(before, await viewport.getAttribute('transform'));
});

test('every download is byte for byte what plughost patch writes, the JSON apart from its seconds', async () => {
  const page = await open('one-shot.json');
  await runAndWait(page);
  const expected = commandOutputs('one-shot.json');
  for (const kind of ['CSV', 'WAV', 'SVG', 'DOT', 'JSON']) {
    const download = page.waitForEvent('download');
    await page.getByRole('link', { name: kind, exact: true }).click();
    const saved = await download;
    assert.equal(saved.suggestedFilename(), `one-shot.${kind.toLowerCase()}`);
    const got = fs.readFileSync(await saved.path());
    if (kind === 'JSON') assert.deepEqual(withoutSeconds(got), withoutSeconds(expected.json));
    else assert.ok(got.equals(expected[kind.toLowerCase()]), `${kind} differs`);
  }
});

test('a module that crashes is named by its instance on the canvas, and the server keeps serving', async () => {
  const page = await open('crash.json');
  await runAndWait(page);
  const status = await page.locator('#status').textContent();
  assert.match(status, /^instance boom \(crash_in_process\.sem\): /);
  const note = page.getByTestId('boom').locator('.error-text');
  assert.equal(await note.textContent(), status);
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
});

test('Cancel stops a run that would not end, and the page can run again', async () => {
  const page = await open('hang.json');
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await page.getByRole('button', { name: 'Cancel', exact: true }).click();
  await page.locator('#status').filter({ hasText: 'run cancelled' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Run', exact: true }).isEnabled(), true);
});

test('Verify shows the verdict line; Play makes a buffer of the run\'s length at its rate', async () => {
  const page = await open('one-shot.json');
  await runAndWait(page, 'Verify');
  assert.match(await page.getByTestId('verdict').textContent(), /^verify: \d+ renders, every wire identical$/);
  await page.getByLabel('Hear').selectOption({ label: 'shot.OUT' });
  await page.getByRole('button', { name: 'Play', exact: true }).click();
  await page.getByTestId('play-status').filter({ hasText: /^play(ing|ed) / }).waitFor();
  // "playing", and "played" once it has played out.
  assert.equal(await playStatus(page), 'shot.OUT: 48000 frames at 48000 Hz');
});

// What Play says it plays (or why it cannot), whether still playing or played out.
async function playStatus(page) {
  return (await page.getByTestId('play-status').textContent()).replace(/^play(ing|ed) /, '');
}

test('a run at a rate an AudioBuffer does not take is played resampled to the nearest it takes, edges held, unless too long', async () => {
  const cases = [
    { patch: 'slow-rate.json', status: 'shot.OUT: 800 frames at 8000 Hz, resampled from 4000 Hz' },
    { patch: 'fast-rate.json', status: 'shot.OUT: 1536 frames at 768000 Hz, resampled from 1000000 Hz' },
    { patch: 'one-hertz.json',
      status: 'cannot play: 5000 frames at 1 Hz are 40000000 frames at 8000 Hz, more than the 33554432 played' },
  ];
  for (const { patch, status } of cases) {
    const page = await open(patch);
    await runAndWait(page);
    await page.getByLabel('Hear').selectOption({ label: 'shot.OUT' });
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await page.getByTestId('play-status').filter({ hasText: /^(playing|played|cannot play)/ }).waitFor();
    assert.equal(await playStatus(page), status);
    await session.context.close();
    assert.deepEqual(session.problems, []);
    session = null;
  }
  // The buffers hold samples, not ramps: up twice, a gate's edges stay single steps; down by 3/2 (1152000 Hz to
  // 768000), each frame is the one at or before its time.
  const page = await open();
  const held = await page.evaluate(async () => {
    const { play, stop } = await import('/audio.js');
    const samples = async (signal, rate) => Array.from((await play(Float32Array.from(signal), rate)).getChannelData(0));
    const played = [await samples([0, 1, 1, 0, 0], 4000), await samples([1, 2, 3, 4, 5, 6, 7], 1152000)];
    stop();
    return played;
  });
  assert.deepEqual(held, [[0, 0, 1, 1, 1, 1, 0, 0, 0, 0], [1, 2, 4, 5, 7]]);
});

test('a patch\'s error is shown where it points: a field, an instance', async () => {
  const cases = [
    { edit: async (page) => { await page.getByLabel('Rate (Hz)').fill('0'); await page.getByLabel('Rate (Hz)').press('Enter'); },
      place: '#settings-error', text: /^rate: must be a number of Hz from 1 to 16777216 \(got 0\)$/ },
    { edit: async (page) => {
      await page.getByTestId('shot').focus();
      await page.keyboard.press('Enter');
      await page.getByLabel('shot.upSET period').fill('0');
      await page.getByLabel('shot.upSET period').press('Enter');
    }, place: '[data-testid="shot"] .error-text', text: /^bad source 'pulse:period=0,width=10,delay=600': period must be/ },
  ];
  for (const { edit, place, text } of cases) {
    const page = await open('one-shot.json');
    await edit(page);
    await page.locator(place).filter({ hasText: text }).waitFor();
    assert.match(await page.locator('#status').textContent(), /^one-shot\.json: /);
    await session.context.close();
    assert.deepEqual(session.problems, []);
    session = null;
  }
});

test('lanes zoom down to single samples, step from change to change and measure between markers', async () => {
  const page = await open('one-shot.json');
  await runAndWait(page);
  const lane = page.getByRole('img', { name: 'lane shot.OUT' });
  await page.waitForFunction(() => document.getElementById('lanes').dataset.exact === 'false');
  // Over the whole run a column holds many frames: each 10-frame pulse of shot.upSET still reaches the top of its lane.
  const pulsesDrawn = await page.evaluate(() => {
    const canvas = document.querySelector('#lanes .lane canvas');
    const rgba = canvas.getContext('2d').getImageData(0, 0, canvas.width, 12).data;
    let pulses = 0, inPulse = false;
    for (let x = 0; x < canvas.width; ++x) {
      let high = false;
      for (let y = 0; y < 12; ++y) {
        const i = 4 * (y * canvas.width + x);
        if (rgba[i] < 80 && rgba[i + 2] > 150) high = true;
      }
      if (high && !inPulse) ++pulses;
      inPulse = high;
    }
    return pulses;
  });
  assert.equal(pulsesDrawn, 16);
  await page.getByRole('button', { name: 'Next change on shot.OUT' }).click();
  await page.locator('#markers').filter({ hasText: 'A at 600' }).waitFor();
  const box = await lane.boundingBox();
  for (let i = 0; i < 40; ++i) await page.mouse.wheel(0, -400, { position: undefined }) && await lane.hover();
  await lane.hover({ position: { x: box.width / 2, y: 20 } });
  for (let i = 0; i < 30; ++i) await page.mouse.wheel(0, -400);
  await page.waitForFunction(() => document.getElementById('lanes').dataset.exact === 'true');
  await page.getByRole('button', { name: 'Next change on shot.OUT' }).click();
  await page.locator('#markers').filter({ hasText: 'A at 5400' }).waitFor();
  await lane.click({ position: { x: box.width - 2, y: 20 }, modifiers: ['Shift'] });
  assert.match(await page.locator('#readout').textContent(), /^frame \d+, [\d.]+ ms, shot\.OUT = /);
  const [, a, b, frames, millis] = /^A at (\d+); B at (\d+); B - A: (-?\d+) frames, (-?[\d.]+) ms$/.exec(await page.locator('#markers').textContent());
  assert.ok(Number(frames) > 0, 'B is set right of A');
  assert.equal(Number(frames), Number(b) - Number(a));
  assert.equal(Number(millis), Number(((Number(b) - Number(a)) / 48).toPrecision(6)));
  await page.getByRole('button', { name: 'Zoom to fit' }).click();
  await page.waitForFunction(() => document.getElementById('lanes').dataset.exact === 'false');
});

test('undo gives back the file\'s own text; saving over a file changed on disk asks first, in the page', async () => {
  const page = await open('one-shot.json');
  const onDisk = fs.readFileSync(path.join(folder, 'one-shot.json'), 'utf8');
  const json = page.getByTestId('json');
  assert.equal(await json.textContent(), onDisk);
  await page.getByTestId('shot').locator('.title').dragTo(page.getByTestId('canvas'), { targetPosition: { x: 600, y: 400 } });
  assert.match(await json.textContent(), /"layout": \{\n    "shot": \[ \d+, \d+ \]/);
  await page.getByRole('button', { name: 'Undo', exact: true }).click();
  assert.equal(await json.textContent(), onDisk, 'undoing every edit gives back the file as it is on disk');
  assert.equal(await page.getByRole('button', { name: 'Save', exact: true }).isDisabled(), true, 'nothing to save');
  await page.getByRole('button', { name: 'Redo', exact: true }).click();
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('#status').filter({ hasText: 'saved one-shot.json' }).waitFor();
  fs.appendFileSync(path.join(folder, 'one-shot.json'), '\n');
  await page.getByRole('button', { name: 'Undo', exact: true }).click();
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByRole('button', { name: 'Overwrite' }).waitFor();
  assert.match(await page.locator('#conflict-text').textContent(), /changed on disk/);
  await page.getByRole('button', { name: 'Overwrite' }).click();
  // The status still says the first save: the edited mark going is what says this one is done.
  await page.getByTestId('edited-mark').waitFor({ state: 'hidden' });
  assert.equal(fs.readFileSync(path.join(folder, 'one-shot.json'), 'utf8'), await page.getByTestId('json').textContent());
});
