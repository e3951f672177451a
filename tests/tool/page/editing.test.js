// Editing on the page of `plughost serve`, as a user of node editors does it:
// each table row is what the user does and what they must see. One server
// and one browser for the file; every page is checked for requests that leave
// the server and for console errors.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

// A chain of count instances, each output into the next one's set, without layout.
function chain(count) {
  const modules = {}, wires = [];
  for (let i = 0; i < count; ++i) {
    modules[`n${i}`] = 'KestrineN.sem';
    if (i > 0) wires.push([`n${i - 1}.OUT`, `n${i}.upSET`]);
  }
  return { frames: 4800, modules, inputs: { 'n0.upSET': 'pulse:period=2400,width=10' }, wires };
}

const suite = h.sharedServer((folder) => {
  const write = (name, content) => fs.writeFileSync(path.join(folder, name), typeof content === 'string' ? content : JSON.stringify(content, null, 2));
  write('chain.json', chain(3));
  write('thousand.json', chain(1000));
  write('pair.json', {
    rate: 48000, modules: { a: 'KestrineN.sem', b: 'KestrineN.sem' },
    inputs: { 'a.Threshold': '0.25' }, wires: [['a.OUT', 'b.upSET', 100], ['a.negOUT', 'b.upRESET', 200]], record: ['a.OUT', 'b.OUT'],
    layout: { a: [0, 0], b: [400, 0] },
  });
  write('broken.json', '{\n  "modules": { "shot": "Kestrine.sem" },\n  "wires": [\n}\n');
});

async function open(name) {
  const page = await suite.open();
  if (name) await reopen(page, name);
  return page;
}

const reopen = h.openPatch;

const patchOf = async (page) => JSON.parse(await page.getByTestId('json').textContent());
const focusedId = (page) => page.evaluate(() => document.activeElement.dataset.testid ?? document.activeElement.id ?? document.activeElement.tagName);

// Where an element is on screen, its centre.
async function centre(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

// A drag by the mouse in steps, as a hand makes it; modifiers held throughout.
async function drag(page, from, to, modifiers = []) {
  for (const key of modifiers) await page.keyboard.down(key);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps: 6 });
  await page.mouse.up();
  for (const key of modifiers) await page.keyboard.up(key);
}

// A point on the row of a box's pin, side 'in' or 'out': on its name (inset 20), or further in.
async function rowPoint(page, instance, row, side, inset = 20) {
  const b = await page.getByTestId(instance).locator('rect.body').boundingBox();
  const k = b.width / 170;
  return { x: side === 'in' ? b.x + inset * k : b.x + b.width - inset * k, y: b.y + (22 + row * 18 + 9) * k };
}

// An instance's place on the canvas, as drawn.
async function placed(page, instance) {
  const transform = await page.getByTestId(instance).getAttribute('transform');
  return /translate\(([^ ]+) ([^ )]+)\)/.exec(transform).slice(1).map(Number);
}

async function select(page, instance) {
  await page.getByTestId(instance).locator('.title').click();
}

test('keys act on the focused control: in a form control every key is the control\'s own; on the canvas they edit, focus staying there', async () => {
  const page = await open('one-shot.json');
  const rows = [
    { key: 'ArrowDown', on: '#wire-to', sees: async () => assert.equal(await page.locator('#wire-to').inputValue(), 'shot.upRESET') },
    { key: 'Backspace', on: () => page.getByLabel('Record shot.OUT'), sees: async () => assert.equal(await page.getByLabel('Record shot.OUT').isChecked(), true) },
    { key: 'Delete', on: '#patch-list', sees: async () => assert.equal(await page.locator('#patch-list').inputValue(), 'one-shot.json') },
    { key: 'Control+d', on: '#rate', sees: async () => assert.equal(await page.locator('#rate').inputValue(), '48000') },
    { key: 'f', on: '#module-search', sees: async () => assert.equal(await page.locator('#module-search').inputValue(), 'f') },
    { key: 'ArrowRight', on: () => page.getByRole('button', { name: 'Fit to view' }), sees: async () => {} },
  ];
  for (const { key, on, sees } of rows) {
    await reopen(page, 'one-shot.json');
    await select(page, 'shot');
    const before = await page.getByTestId('json').textContent();
    const view = await page.locator('#canvas > g.viewport').getAttribute('transform');
    const control = typeof on === 'string' ? page.locator(on) : on();
    await control.focus();
    await page.keyboard.press(key);
    assert.equal(await page.getByTestId('json').textContent(), before, `${key} on ${on} left the patch as it was`);
    assert.equal(await page.locator('#canvas > g.viewport').getAttribute('transform'), view, `${key} on ${on} left the view`);
    await sees();
  }

  // On the canvas: a move keeps focus on the instance; a delete and an undo leave it on the canvas, never the body.
  await reopen(page, 'one-shot.json');
  await select(page, 'shot');
  const [x, y] = await placed(page, 'shot');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual((await patchOf(page)).layout.shot, [x + 10, y]);
  assert.deepEqual(await placed(page, 'shot'), [x + 10, y], 'drawn where the patch now places it');
  assert.equal(await focusedId(page), 'shot');
  await page.keyboard.press('Delete');
  await page.getByTestId('shot').waitFor({ state: 'detached' });
  assert.equal(await focusedId(page), 'canvas');
  await page.keyboard.press('Control+z');
  await page.getByTestId('shot').waitFor();
  assert.match(await focusedId(page), /^(canvas|shot)$/);
  // A button that deletes, or an undo button left with nothing to undo, hands focus to the canvas.
  await select(page, 'shot');
  await page.getByRole('button', { name: 'Delete instance shot' }).click();
  assert.equal(await focusedId(page), 'canvas');
  await reopen(page, 'one-shot.json');
  await select(page, 'shot');
  await page.keyboard.press('ArrowDown');
  await page.getByRole('button', { name: 'Undo', exact: true }).click();
  assert.equal(await focusedId(page), 'canvas');
});

// Whether every instance's box lies inside the canvas on screen.
async function allInView(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById('canvas').getBoundingClientRect();
    return [...document.querySelectorAll('#canvas .instance')].every((box) => {
      const b = box.getBoundingClientRect();
      return b.left >= canvas.left && b.right <= canvas.right && b.top >= canvas.top && b.bottom <= canvas.bottom;
    });
  });
}

// One drag across the canvas, from its top left corner (empty at fit) to its bottom right: the
// patch goes out of view. Never from the bottom right, where the overview appears once it does.
async function panAway(page) {
  const c = await page.getByTestId('canvas').boundingBox();
  await drag(page, { x: c.x + 10, y: c.y + 10 }, { x: c.x + c.width - 10, y: c.y + c.height - 10 });
}

test('the canvas shows the patch: opened whole, fitted by button and key, laid out left to right, an overview when larger than the view', async () => {
  const page = await open('one-shot.json');
  const rows = [
    { does: 'opens another patch after panning away', act: () => reopen(page, 'start-stop-gate.json') },
    { does: 'presses Fit to view', act: () => page.getByRole('button', { name: 'Fit to view' }).click() },
    { does: 'presses F on the canvas', act: async () => { await page.getByTestId('canvas').focus(); await page.keyboard.press('f'); } },
  ];
  for (const { does, act } of rows) {
    await reopen(page, 'armed-trigger.json');
    await panAway(page);
    assert.equal(await allInView(page), false, 'panned away');
    await act();
    assert.equal(await allInView(page), true, `every instance in view after the user ${does}`);
  }

  // Without layout: by signal flow, left to right.
  await reopen(page, 'chain.json');
  const xs = await Promise.all(['n0', 'n1', 'n2'].map(async (name) => (await placed(page, name))[0]));
  assert.ok(xs[0] < xs[1] && xs[1] < xs[2], `n0, n1, n2 left to right (${xs})`);
  assert.equal(await page.getByTestId('overview').isVisible(), false, 'no overview while the patch is in view');

  // 1,000 instances without layout: seen whole at fit, the boxes still large enough to see; zoomed in, an overview.
  await reopen(page, 'thousand.json');
  assert.equal(await allInView(page), true);
  const box = await page.getByTestId('n500').locator('rect.body').boundingBox();
  assert.ok(box.width >= 8, `a box at fit is ${box.width} px wide`);
  // Its wire lists, thousands of pins long, are filled when used.
  await page.locator('#wire-from').focus();
  assert.equal(await page.locator('#wire-from option').count(), 2000);
  const c = await centre(page.getByTestId('canvas'));
  await page.mouse.move(c.x, c.y);
  for (let i = 0; i < 6; ++i) await page.mouse.wheel(0, -400);
  await page.getByTestId('overview').waitFor();
  // A click on the overview's far corner brings that part of the patch into view.
  const before = await page.locator('#canvas > g.viewport').getAttribute('transform');
  const overview = await page.getByTestId('overview').boundingBox();
  await page.mouse.click(overview.x + overview.width - 6, overview.y + overview.height - 6);
  assert.notEqual(await page.locator('#canvas > g.viewport').getAttribute('transform'), before);
});

test('sources are drawn at the inputs they feed and edited there; the inspector says what feeds each input', async () => {
  const page = await open('armed-trigger.json');
  const tag = page.getByTestId('source catch.upSET');
  assert.equal(await tag.getAttribute('aria-label'), 'source of catch.upSET: pulse:period=4000,width=400,high=1,delay=1000');
  assert.equal(await tag.locator('title').textContent(), 'catch.upSET = pulse:period=4000,width=400,high=1,delay=1000');
  // Drawn at its pin: its right end just left of the pin's dot, at the same height.
  const t = await tag.locator('rect').boundingBox(), pin = await page.getByTestId('catch.upSET').boundingBox();
  assert.ok(t.x + t.width < pin.x && pin.x - (t.x + t.width) < 30 && Math.abs((t.y + t.height / 2) - (pin.y + pin.height / 2)) < 2);

  await select(page, 'catch');
  const rows = [
    ['catch.upSET', 'Fed by: the source pulse:period=4000,width=400,high=1,delay=1000'],
    ['catch.Threshold', 'Fed by: a wire from arm.OUT'],
  ];
  for (const [pin, says] of rows) assert.equal(await page.getByTestId(`fed-by ${pin}`).textContent(), says);
  await reopen(page, 'one-shot.json');
  await select(page, 'shot');
  assert.equal(await page.getByTestId('fed-by shot.upRESET').textContent(), 'Fed by: a wire from shot.OUT, delayed 4800 frames');
  assert.equal(await page.getByTestId('fed-by shot.Threshold').textContent(), 'Fed by: nothing');
  await page.getByRole('button', { name: 'Select wire shot.OUT->shot.upRESET' }).click();
  assert.equal(await page.locator('#inspector h2').textContent(), 'Wire shot.OUT->shot.upRESET');

  // Edited where it is drawn: a double click, a new text, Enter; Escape keeps the source as it was.
  for (const [keys, expected] of [[['Escape'], 'pulse:period=3000,width=10,delay=600'], [['Enter'], 'pulse:period=2000,width=10']]) {
    await page.getByTestId('source shot.upSET').dblclick();
    await page.getByTestId('source-edit').fill('pulse:period=2000,width=10');
    for (const key of keys) await page.keyboard.press(key);
    assert.equal((await patchOf(page)).inputs['shot.upSET'], expected);
    assert.equal(await focusedId(page), 'source shot.upSET');
  }
});

test('Add places each new instance in free space in view, never on another; a name too long is shortened, whole on hover', async () => {
  const page = await open('one-shot.json');
  for (let i = 0; i < 4; ++i) await page.getByRole('button', { name: 'Add Kestrine.sem' }).click();
  const names = ['shot', 'Kestrine', 'Kestrine2', 'Kestrine3', 'Kestrine4'];
  const boxes = await Promise.all(names.map((n) => page.getByTestId(n).locator('rect.body').boundingBox()));
  for (let i = 0; i < boxes.length; ++i)
    for (let j = i + 1; j < boxes.length; ++j) {
      const [a, b] = [boxes[i], boxes[j]];
      assert.ok(a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y, `${names[i]} and ${names[j]} apart`);
    }
  assert.equal(await allInView(page), true);

  const long = 'a_very_long_instance_name_that_cannot_fit';
  await page.getByLabel('Rename Kestrine4').fill(long);
  await page.getByLabel(`Rename Kestrine4`).press('Enter');
  const title = page.getByTestId(long).locator('text.title');
  assert.match(await title.textContent(), /^a_very_long_inst.*…$/);
  assert.ok((await title.boundingBox()).width < (await page.getByTestId(long).locator('rect.body').boundingBox()).width);
  assert.equal(await page.getByTestId(long).locator(':scope > title').textContent(), `${long} (Kestrine.sem)`);
});

test('wiring as node editors do: from either end, onto a pin\'s row, replacing what fed an input, a wire\'s end moved or dropped', async () => {
  const page = await open('pair.json');
  const rows = [
    { does: 'drags from a\'s OUT row to b\'s Threshold row', from: ['a', 0, 'out'], to: ['b', 2, 'in'],
      wires: [['a.OUT', 'b.upSET', 100], ['a.negOUT', 'b.upRESET', 200], ['a.OUT', 'b.Threshold']] },
    { does: 'drags from b\'s Threshold row back to a\'s negOUT row', from: ['b', 2, 'in'], to: ['a', 1, 'out'],
      wires: [['a.OUT', 'b.upSET', 100], ['a.negOUT', 'b.upRESET', 200], ['a.negOUT', 'b.Threshold']] },
    { does: 'drags from a\'s negOUT onto b\'s upSET, already fed: the new wire replaces the old', from: ['a', 1, 'out'], to: ['b', 0, 'in'],
      wires: [['a.negOUT', 'b.upSET'], ['a.negOUT', 'b.upRESET', 200]] },
    { does: 'picks the wire up at b\'s upSET and drops it on b\'s Threshold: moved, its delay kept', from: ['b', 0, 'in'], to: ['b', 2, 'in'],
      wires: [['a.OUT', 'b.Threshold', 100], ['a.negOUT', 'b.upRESET', 200]] },
    { does: 'picks the wire up at b\'s upSET and drops it on empty canvas: it is gone', from: ['b', 0, 'in'], to: null,
      wires: [['a.negOUT', 'b.upRESET', 200]] },
  ];
  for (const { does, from, to, wires } of rows) {
    await reopen(page, 'pair.json');
    const start = await rowPoint(page, ...from);
    // Dropped anywhere on the row: well inside the box, away from the pin and its name.
    const end = to ? await rowPoint(page, ...to, 70) : { x: start.x, y: start.y + 200 };
    await drag(page, start, end);
    assert.deepEqual((await patchOf(page)).wires, wires, does);
    await page.keyboard.press('Control+z');
    assert.equal((await patchOf(page)).wires.length, 2, `one undo step takes back what the user ${does}`);
  }

  // A selected wire shows its ends: its output end dragged to another output moves it there.
  await reopen(page, 'pair.json');
  await page.getByTestId('a.OUT->b.upSET').focus();
  await page.keyboard.press('Enter');
  await drag(page, await centre(page.locator('.wire-end[data-end="from"]')), await rowPoint(page, 'a', 1, 'out', 70));
  assert.deepEqual((await patchOf(page)).wires, [['a.negOUT', 'b.upSET', 100], ['a.negOUT', 'b.upRESET', 200]]);

  // While a wire is dragged from an output, every input stands out and the one under the pointer is the snap target.
  await reopen(page, 'pair.json');
  const start = await rowPoint(page, 'a', 0, 'out');
  const over = await rowPoint(page, 'b', 2, 'in', 70);
  await page.mouse.move(start.x, start.y);
  await page.mouse.down();
  await page.mouse.move(over.x, over.y, { steps: 4 });
  const radius = (pin) => page.getByTestId(pin).evaluate((dot) => getComputedStyle(dot).r);
  assert.deepEqual([await radius('b.upSET'), await radius('a.upRESET'), await radius('b.Threshold')], ['8px', '8px', '10px']);
  assert.equal(await page.getByTestId('b.OUT').evaluate((dot) => getComputedStyle(dot).opacity), '0.3');
  await page.mouse.up();
  assert.equal(await radius('b.upSET'), '6px');
});

test('two wires between the same instances are drawn apart, each with its delay; a click selects the nearest', async () => {
  for (const [patch, ids] of [['pair.json', ['a.OUT->b.upSET', 'a.negOUT->b.upRESET']], ['oscillator.json', ['osc.negOUT->osc.upSET', 'osc.OUT->osc.upRESET']]]) {
    const page = await open(patch);
    const labels = await Promise.all(ids.map((id) => page.getByTestId(id).locator('text.delay').boundingBox()));
    const apart = Math.hypot(labels[0].x - labels[1].x, labels[0].y - labels[1].y);
    assert.ok(apart > labels[0].height, `${patch}: the delay labels are ${apart} px apart`);
    for (const [i, id] of ids.entries()) {
      // Just beside each label, on its wire's side.
      await page.mouse.click(labels[i].x + labels[i].width / 2, labels[i].y + labels[i].height + 4);
      assert.equal(await page.locator('#inspector h2').textContent(), `Wire ${id}`);
    }
    await suite.closePage();
  }
});

test('rename, select several, delete, copy, paste and duplicate, each one undo step', async () => {
  const page = await open('oscillator.json');
  const json = page.getByTestId('json');
  const rows = [
    { does: 'renames a to clock', patch: 'pair.json', act: async () => {
      await select(page, 'a');
      await page.getByLabel('Rename a').fill('clock');
      await page.getByLabel('Rename a').press('Enter');
    }, sees: (p) => {
      assert.deepEqual(p.modules, { clock: 'KestrineN.sem', b: 'KestrineN.sem' });
      assert.deepEqual(p.wires, [['clock.OUT', 'b.upSET', 100], ['clock.negOUT', 'b.upRESET', 200]]);
      assert.deepEqual(p.record, ['clock.OUT', 'b.OUT']);
      assert.deepEqual(p.inputs, { 'clock.Threshold': '0.25' });
      assert.deepEqual(p.layout, { clock: [0, 0], b: [400, 0] });
    } },
    { does: 'selects a and b with Ctrl+click and drags a: both move', patch: 'pair.json', act: async () => {
      await select(page, 'a');
      await page.getByTestId('b').locator('.title').click({ modifiers: ['Control'] });
      const from = await centre(page.getByTestId('a').locator('.title'));
      await drag(page, from, { x: from.x + 50, y: from.y + 30 });
    }, sees: (p) => {
      const [dx, dy] = [p.layout.a[0], p.layout.a[1]];
      assert.ok(dx > 0 && dy > 0, 'a moved right and down');
      assert.deepEqual(p.layout.b, [400 + dx, dy], 'b moved by as much');
    } },
    { does: 'renames osc, laid out by the page, to clock: it stays where it was drawn', act: async () => {
      await select(page, 'osc');
      const at = await placed(page, 'osc');
      await page.getByLabel('Rename osc').fill('clock');
      await page.getByLabel('Rename osc').press('Enter');
      assert.deepEqual(await placed(page, 'clock'), at);
    }, sees: (p) => assert.deepEqual(Object.keys(p.modules), ['clock']) },
    { does: 'copies osc and pastes it twice', act: async () => {
      await select(page, 'osc');
      await page.keyboard.press('Control+c');
      await page.keyboard.press('Control+v');
      await page.keyboard.press('Control+v');
    }, steps: 2, sees: (p) => {
      assert.deepEqual(Object.keys(p.modules), ['osc', 'osc2', 'osc3']);
      assert.deepEqual(p.wires.slice(2), [['osc2.negOUT', 'osc2.upSET', 1200], ['osc2.OUT', 'osc2.upRESET', 1200],
        ['osc3.negOUT', 'osc3.upSET', 1200], ['osc3.OUT', 'osc3.upRESET', 1200]]);
      assert.equal(p.record.length, 12);
      assert.deepEqual([p.layout.osc2[0] - p.layout.osc[0], p.layout.osc3[1] - p.layout.osc[1]], [30, 60]);
    } },
    { does: 'duplicates osc with Ctrl+D, then selects both with Shift+click and deletes them', act: async () => {
      await select(page, 'osc');
      await page.keyboard.press('Control+d');
      await page.getByTestId('osc').locator('.title').click({ modifiers: ['Shift'] });
      assert.equal(await page.locator('#inspector h2').textContent(), '2 items selected');
      await page.keyboard.press('Delete');
    }, steps: 2, sees: (p) => assert.deepEqual([p.modules, p.wires, p.record], [{}, [], []]) },
    { does: 'selects both of a pair by a Shift+drag on empty canvas and deletes them with the button', patch: 'pair.json', act: async () => {
      const a = await page.getByTestId('a').boundingBox(), b = await page.getByTestId('b').boundingBox();
      await drag(page, { x: a.x - 20, y: a.y - 20 }, { x: b.x + b.width + 20, y: b.y + b.height + 20 }, ['Shift']);
      await page.getByRole('button', { name: 'Delete 2 selected items' }).click();
    }, sees: (p) => assert.deepEqual([p.modules, p.wires], [{}, []]) },
    { does: 'selects b alone by a plain drag in the select mode and deletes it', patch: 'pair.json', act: async () => {
      await page.getByRole('button', { name: 'Select by dragging' }).click();
      const b = await page.getByTestId('b').boundingBox();
      await drag(page, { x: b.x - 20, y: b.y - 20 }, { x: b.x + b.width + 20, y: b.y + b.height + 20 });
      await page.getByRole('button', { name: 'Select by dragging' }).click();
      await page.getByRole('button', { name: 'Delete instance b' }).click();
    }, sees: (p) => assert.deepEqual([Object.keys(p.modules), p.wires], [['a'], []]) },
  ];
  for (const { does, act, sees, patch = 'oscillator.json', steps = 1 } of rows) {
    await reopen(page, patch);
    const before = await json.textContent();
    await act();
    sees(await patchOf(page));
    for (let i = 0; i < steps; ++i) await page.getByRole('button', { name: 'Undo', exact: true }).click();
    assert.equal(await json.textContent(), before, `${steps} undo steps take back what the user ${does}`);
  }

  // A name the instance-name rule refuses, or one taken, is said beside the field and changes nothing.
  await reopen(page, 'oscillator.json');
  await page.getByRole('button', { name: 'Add Kestrine.sem' }).click();
  for (const [name, says] of [['1x', /^'1x' is not an instance name \(it must match \^\[A-Za-z_\]/], ['osc', /^'osc' is already the name of an instance$/]]) {
    await page.getByLabel('Rename Kestrine').fill(name);
    await page.getByLabel('Rename Kestrine').press('Enter');
    assert.match(await page.locator('#inspector .field-error').first().textContent(), says);
    assert.equal(await page.getByLabel('Rename Kestrine').getAttribute('aria-invalid'), 'true');
    assert.deepEqual(Object.keys((await patchOf(page)).modules), ['osc', 'Kestrine']);
  }
});

test('the module list is searched by file, name and pin; Enter adds the first found', async () => {
  const page = await open('one-shot.json');
  const visible = () => page.locator('#modules > li:visible').evaluateAll((lis) => lis.map((li) => li.dataset.testid));
  for (const [typed, shown] of [['negout', ['KestrineN.sem', 'pSKestrineN.sem']], ['ombrel', ['Ombrel Latch.sem', 'Ombrel_Latch2.sem']],
    ['latch2 upreset', ['Ombrel_Latch2.sem']], ['nothing like it', []], ['', ['Kestrine.sem', 'KestrineN.sem', 'Ombrel Latch.sem', 'Ombrel_Latch2.sem', 'pSKestrineN.sem']]]) {
    await page.getByLabel('Search modules').fill(typed);
    assert.deepEqual(await visible(), shown, `'${typed}'`);
  }
  await page.getByLabel('Search modules').fill('negout');
  await page.getByLabel('Search modules').press('Enter');
  assert.deepEqual((await patchOf(page)).modules, { shot: 'Kestrine.sem', KestrineN: 'KestrineN.sem' });
});

// Replaces the JSON view's text as a user would: select all of it and type.
async function typeJson(page, text) {
  const view = page.getByTestId('json');
  await view.click();
  await page.keyboard.press('Control+a');
  await page.keyboard.insertText(text);
}

test('the JSON view is edited: applied as one undo step when it parses, checked with the tool\'s one-line messages, kept to be mended when it does not', async () => {
  const page = await open('one-shot.json');
  const json = page.getByTestId('json');
  const onDisk = fs.readFileSync(path.join(suite.folder, 'one-shot.json'), 'utf8');
  const renamed = onDisk.replace(/shot\./g, 'pulse.').replace('"shot"', '"pulse"');
  const rows = [
    { does: 'types a new name and leaves the view', text: renamed, leave: () => page.getByTestId('canvas').focus(), applied: true },
    { does: 'types a new name and presses Ctrl+Enter', text: renamed, leave: () => page.keyboard.press('Control+Enter'), applied: true },
    { does: 'types a text that does not parse and leaves the view', text: '{ "modules": { "shot": ', leave: () => page.getByTestId('canvas').focus(), applied: false,
      message: /^one-shot\.json: malformed JSON at line 1, column \d+: / },
  ];
  for (const { does, text, leave, applied, message } of rows) {
    await reopen(page, 'one-shot.json');
    await typeJson(page, text);
    if (message) await page.locator('#status').filter({ hasText: message }).waitFor();
    await leave();
    if (applied) {
      await page.getByTestId('pulse').waitFor();
      assert.equal(await json.textContent(), text, does);
      await page.getByRole('button', { name: 'Undo', exact: true }).click();
      assert.equal(await json.textContent(), onDisk, `one undo step takes back what the user ${does}`);
    } else {
      assert.equal(await json.inputValue(), text, `the text stays to be mended after the user ${does}`);
      assert.equal(await page.getByTestId('shot').count(), 1, 'the canvas keeps the patch');
      assert.equal(await page.getByRole('button', { name: 'Undo', exact: true }).isDisabled(), true);
      await page.getByRole('button', { name: 'Revert' }).click();
      assert.equal(await json.inputValue(), onDisk);
    }
  }

  // A file that does not parse opens as its text, said so with the tool's message, and is mended in the view.
  await reopen(page, 'broken.json');
  assert.equal(await json.textContent(), fs.readFileSync(path.join(suite.folder, 'broken.json'), 'utf8'));
  await page.locator('#status').filter({ hasText: /^broken\.json: malformed JSON at line 4, column 1: / }).waitFor();
  await typeJson(page, '{ "modules": { "shot": "Kestrine.sem" }, "wires": [] }');
  await page.getByRole('button', { name: 'Apply' }).click();
  await page.getByTestId('shot').waitFor();
  await page.locator('#status').filter({ hasText: 'the patch checks out' }).waitFor();
});

test('delays and source parameters are typed as numbers with their unit, the time they make at the patch\'s rate beside them; limits from the session', async () => {
  const page = await open('one-shot.json');
  await page.getByTestId('shot.OUT->shot.upRESET').focus();
  await page.keyboard.press('Enter');
  const delay = page.getByLabel('Delay of shot.OUT->shot.upRESET (frames)');
  const note = (field) => page.locator('.field-row', { has: field }).locator('output.unit');
  const limit = await page.evaluate(async () => (await (await fetch('/api/session', { headers: { 'X-Plughost-Token': new URLSearchParams(location.hash.slice(1)).get('token') } })).json()).limits.delay);
  assert.equal(await delay.getAttribute('type'), 'number');
  assert.equal(await delay.getAttribute('max'), String(limit));
  for (const [typed, says] of [['1200', '= 25 ms at 48000 Hz'], ['96000', '= 2 s at 48000 Hz'], ['1', '= 0.0208333 ms at 48000 Hz']]) {
    await delay.fill(typed);
    assert.equal(await note(delay).textContent(), says);
  }
  // Dragged sideways on its label: a frame a pixel, applied when released, one undo step.
  await delay.fill('4800');
  const label = await page.locator('label', { has: delay }).boundingBox();
  await drag(page, { x: label.x + 10, y: label.y + label.height / 2 }, { x: label.x + 110, y: label.y + label.height / 2 });
  assert.deepEqual((await patchOf(page)).wires, [['shot.OUT', 'shot.upRESET', 4900]]);
  assert.equal(await note(delay).textContent(), '= 102.083 ms at 48000 Hz');
  await page.getByRole('button', { name: 'Undo', exact: true }).click();
  assert.deepEqual((await patchOf(page)).wires, [['shot.OUT', 'shot.upRESET', 4800]]);
  await page.getByTestId('shot.OUT->shot.upRESET').focus();
  await page.keyboard.press('Enter');
  await delay.fill(String(limit + 1));
  await delay.press('Enter');
  assert.match(await page.locator('#inspector .field-error').textContent(), new RegExp(`^delay of shot\\.OUT->shot\\.upRESET: a whole number of frames from 0 to ${limit}$`));
  assert.equal(await delay.getAttribute('aria-invalid'), 'true');
  assert.deepEqual((await patchOf(page)).wires, [['shot.OUT', 'shot.upRESET', 4800]]);

  await select(page, 'shot');
  for (const [param, type, says] of [['period', 'number', 'frames = 62.5 ms at 48000 Hz'], ['width', 'number', 'frames = 0.208333 ms at 48000 Hz']]) {
    const input = page.getByLabel(`shot.upSET ${param}`);
    assert.equal(await input.getAttribute('type'), type);
    assert.equal(await note(input).textContent(), says);
  }
  const high = page.getByLabel('shot.upSET high');
  for (const [typed, says] of [['1', '= 10 V'], ['0.333', '= 3.33 V'], ['3.33V', '= 3.33 V']]) {
    await high.fill(typed);
    assert.equal(await note(high).textContent(), says);
  }
  await high.press('Enter');
  assert.equal((await patchOf(page)).inputs['shot.upSET'], 'pulse:period=3000,width=10,high=3.33V,delay=600');
});

test('the canvas calls describePin for a pin under the pointer and shows its text, nothing when it has none', async () => {
  const page = await open();
  const shown = await page.evaluate(async () => {
    const { GraphCanvas } = await import('/canvas.js');
    const wrap = document.createElement('div');
    wrap.style.cssText = 'position: relative; width: 600px; height: 300px';
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.style.cssText = 'width: 600px; height: 300px';
    wrap.append(svg);
    document.body.prepend(wrap);
    const canvas = new GraphCanvas(svg, { describePin: (pin) => (pin === 'x.OUT' ? 'x.OUT = 5 V at frame 1200' : null) });
    canvas.render({ modules: { x: 'X.sem' }, inputs: {}, layout: { x: [100, 50] }, wires: [], record: [] },
      () => ({ inputs: ['IN'], outputs: ['OUT'] }));
    const tip = wrap.querySelector('.canvas-tip');
    const hover = (pin) => {
      const dot = svg.querySelector(`[data-pin="${pin}"]`).getBoundingClientRect();
      dot && svg.querySelector(`[data-pin="${pin}"]`).dispatchEvent(new PointerEvent('pointermove', { clientX: dot.x + 3, clientY: dot.y + 3, bubbles: true }));
      return tip.hidden ? null : tip.textContent;
    };
    const seen = [hover('x.OUT'), hover('x.IN')];
    wrap.remove();
    return seen;
  });
  assert.deepEqual(shown, ['x.OUT = 5 V at frame 1200', null]);
});

test('walkthrough: the oscillator built from an empty page by mouse and keyboard, run, its first rising edge read from the page', async () => {
  const page = await open();
  await page.getByRole('button', { name: 'New', exact: true }).click();
  await page.getByLabel('Search modules').fill('KestrineN');
  await page.getByLabel('Search modules').press('Enter');
  await page.getByTestId('KestrineN').waitFor();
  // Two wires drawn by the mouse, each from an output's name to an input's row.
  await drag(page, await rowPoint(page, 'KestrineN', 1, 'out'), await rowPoint(page, 'KestrineN', 0, 'in', 70));
  await drag(page, await rowPoint(page, 'KestrineN', 0, 'out'), await rowPoint(page, 'KestrineN', 1, 'in', 70));
  // Each delayed by the keyboard: the wire focused by Tab from the canvas, Enter, its delay typed.
  for (const id of ['KestrineN.negOUT->KestrineN.upSET', 'KestrineN.OUT->KestrineN.upRESET']) {
    await page.getByTestId('canvas').focus();
    // A few presses at most: the instance, its pins' wires; never a loop that waits forever for a wire not there.
    for (let presses = 0; presses < 10 && await focusedId(page) !== id; ++presses) await page.keyboard.press('Tab');
    assert.equal(await focusedId(page), id, 'Tab from the canvas reaches the wire');
    await page.keyboard.press('Enter');
    await page.getByLabel(`Delay of ${id} (frames)`).fill('1200');
    await page.keyboard.press('Enter');
  }
  await select(page, 'KestrineN');
  await page.getByLabel('Record KestrineN.OUT').focus();
  await page.keyboard.press('Space');
  assert.deepEqual(await patchOf(page), {
    modules: { KestrineN: 'KestrineN.sem' },
    layout: (await patchOf(page)).layout,
    wires: [['KestrineN.negOUT', 'KestrineN.upSET', 1200], ['KestrineN.OUT', 'KestrineN.upRESET', 1200]],
    record: ['KestrineN.OUT'],
  });
  await page.getByRole('button', { name: 'Run', exact: true }).click();
  await page.getByRole('button', { name: 'Next change on KestrineN.OUT' }).click();
  await page.locator('#markers').filter({ hasText: /^A at \d+/ }).waitFor();
  assert.match(await page.locator('#markers').textContent(), /^A at 1200\b/);
});
