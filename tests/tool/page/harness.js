// Starts `plughost serve` on a copy of the example patches and headless Chromium
// on its page, watching every request the page makes and every console error.

const { spawn } = require('node:child_process');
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

// A fresh folder holding the example patches, and whatever else a test puts there.
function exampleFolder() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'page-test-'));
  for (const name of fs.readdirSync(path.join(ROOT, 'examples')))
    if (name.endsWith('.json')) fs.copyFileSync(path.join(ROOT, 'examples', name), path.join(folder, name));
  return folder;
}

// Resolves with {url, origin, token, child} once the server printed its address.
function startServer(target, command = [PLUGHOST, 'serve']) {
  const child = spawn(command[0], [...command.slice(1), target, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const url = new URL(line.trim());
      resolve({ url: url.href, origin: url.origin, token: new URLSearchParams(url.hash.slice(1)).get('token'), child });
    });
    child.once('exit', (code) => reject(new Error(`plughost serve ended (${code}) before printing its address: ${stderr}`)));
  });
}

async function stopServer(server) {
  if (server.child.exitCode !== null) return;
  const ended = new Promise((resolve) => server.child.once('exit', resolve));
  server.child.kill('SIGTERM');
  await ended;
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
    if (!session) return;
    suite.session = null;
    await session.context.close();
    assert.deepEqual(session.problems, []);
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

module.exports = { ROOT, PLUGHOST, FIXTURES, exampleFolder, startServer, stopServer, launchBrowser, openPage, sharedServer };
