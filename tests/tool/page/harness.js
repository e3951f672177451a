// Starts `plughost serve` on a copy of the example patches and headless Chromium
// on its page, watching every request the page makes and every console error.

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const assert = require('node:assert/strict');
const { before, after, afterEach } = require('node:test');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '../../..');
const PLUGHOST = process.env.PLUGHOST || path.join(ROOT, 'dist/linux32/plughost');
const FIXTURES = process.env.FIXTURE_DIR || path.join(ROOT, 'build/linux32/tests/fixtures');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

// A fresh folder holding the example patches, and whatever else a test puts there: a
// temporary one, or `patches` in `parent`, named as a user's own would be.
function exampleFolder(parent = null) {
  const folder = parent ? path.join(parent, 'patches') : fs.mkdtempSync(path.join(os.tmpdir(), 'page-test-'));
  if (parent) fs.mkdirSync(folder);
  for (const name of fs.readdirSync(path.join(ROOT, 'examples')))
    if (name.endsWith('.json')) fs.copyFileSync(path.join(ROOT, 'examples', name), path.join(folder, name));
  return folder;
}

// A folder laid out as the package unpacks: plughost, the five modules beside it, and the
// Guide.html it makes of them and the examples. Returns the copied plughost.
function packageFolder(parent) {
  const folder = path.join(parent, 'flipflops-1.0.0-linux32');
  fs.mkdirSync(folder);
  const built = path.dirname(PLUGHOST);
  for (const name of fs.readdirSync(built))
    if (name.endsWith('.sem')) fs.copyFileSync(path.join(built, name), path.join(folder, name));
  const plughost = path.join(folder, 'plughost');
  fs.copyFileSync(PLUGHOST, plughost);
  fs.chmodSync(plughost, 0o755);
  const examples = fs.readdirSync(path.join(ROOT, 'examples')).filter((n) => n.endsWith('.json')).sort()
    .map((n) => path.join(ROOT, 'examples', n));
  execFileSync(plughost, ['guide', folder, ...examples, '--out', path.join(folder, 'Guide.html')]);
  return plughost;
}

// Resolves with {url, origin, token, child, stateHome} once the server printed its address. Unsaved
// edits go to a state folder of the test's own (`stateHome`, made fresh unless given), never the user's.
function startServer(target, { command = [PLUGHOST, 'serve'], port = 0, stateHome = null } = {}) {
  const state = stateHome || fs.mkdtempSync(path.join(os.tmpdir(), 'page-state-'));
  const child = spawn(command[0], [...command.slice(1), target, '--port', String(port)], {
    stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, XDG_STATE_HOME: state },
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const url = new URL(line.trim());
      resolve({ url: url.href, origin: url.origin, token: new URLSearchParams(url.hash.slice(1)).get('token'), child,
        stateHome: state, ownState: !stateHome });
    });
    child.once('exit', (code) => reject(new Error(`plughost serve ended (${code}) before printing its address: ${stderr}`)));
  });
}

async function stopServer(server) {
  if (server.child.exitCode === null) {
    const ended = new Promise((resolve) => server.child.once('exit', resolve));
    server.child.kill('SIGTERM');
    await ended;
  }
  if (server.ownState) fs.rmSync(server.stateHome, { recursive: true, force: true });
}

// Playwright gives every launch a fresh profile folder of its own (it refuses --user-data-dir).
async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required'],
  });
}

// A page on the server, recording console errors and any request that leaves it.
async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1500, height: 1100 }, ...options });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => { if (message.type() === 'error') problems.push(`console: ${message.text()}`); });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('request', (request) => {
    const url = request.url();
    if (!url.startsWith(server.origin + '/') && !url.startsWith('blob:' + server.origin + '/')) problems.push(`request left the server: ${url}`);
  });
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  return { page, context, problems };
}

// Closes a test's page: nothing may have left the server or gone to its console.
async function closeSession(session) {
  await session.context.close();
  assert.deepEqual(session.problems, []);
}

// Opens a patch as a user does: picks it in the list (which opens it), or presses Open when the
// list shows it already; answers the page's question over unsaved edits with Don't save; and
// resolves once it is drawn (the page marks each patch drawn), with the page's time just before
// the pick or the press.
async function openPatch(page, name) {
  const shown = (await page.locator('#patch-list').inputValue()) === name;
  const since = await page.evaluate(() => performance.now());
  if (shown) await page.getByRole('button', { name: 'Open', exact: true }).click();
  else await page.selectOption('#patch-list', name);
  await page.waitForFunction((t) => document.getElementById('ask').open ||
    performance.getEntriesByName('patch drawn').some((mark) => mark.startTime > t), since);
  if (await page.getByRole('dialog').isVisible()) await page.getByRole('dialog').getByRole('button', { name: "Don't save" }).click();
  await page.waitForFunction((t) => performance.getEntriesByName('patch drawn').some((mark) => mark.startTime > t), since);
  return since;
}

// One server on a fresh example folder (fill(folder) adds to it) and one browser for a test
// file. suite.open() gives a page on it; each page is closed after its test, or by
// suite.closePage(), and nothing may have left the server or gone to its console.
function sharedServer(fill = () => {}) {
  const suite = { folder: null, server: null, browser: null, session: null };
  suite.open = async (options) => {
    await suite.closePage();
    suite.session = await openPage(suite.browser, suite.server, options);
    return suite.session.page;
  };
  suite.closePage = async () => {
    const session = suite.session;
    suite.session = null;
    if (session) await closeSession(session);
  };
  before(async () => {
    suite.folder = exampleFolder();
    await fill(suite.folder);
    suite.server = await startServer(suite.folder);
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    if (suite.server) await stopServer(suite.server);
    fs.rmSync(suite.folder, { recursive: true, force: true });
  });
  afterEach(() => suite.closePage());
  return suite;
}

module.exports = {
  ROOT, PLUGHOST, FIXTURES, exampleFolder, packageFolder, startServer, stopServer, launchBrowser, openPage, closeSession, openPatch,
  sharedServer,
};
