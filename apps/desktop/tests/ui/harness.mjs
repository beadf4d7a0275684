// Shared pieces of the page tests: Debian's headless chromium driven by the
// pinned playwright-core, and the loopback page bridge (tessaly-page-bridge,
// path in $MURLO_PAGE_BRIDGE). Under CI=true a missing browser or driver fails
// the run; elsewhere the tests are skipped and the suite reports a skip to
// ctest (skips.mjs).
import assert from 'node:assert/strict';
import { after, before } from 'node:test';
import { createHash } from 'node:crypto';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { noteMissing } from './skips.mjs';

export const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export const WAIT = { timeout: 60_000 };

export const UI_DIR = fileURLToPath(new URL('../../ui/', import.meta.url));

export function uiSource(name) {
  return readFileSync(UI_DIR + name, 'utf8');
}

// The browser, or the reason it cannot run (a skip outside CI).
export async function launchBrowser() {
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch (error) {
    const missing = `playwright-core is not installed (${error.message}); run scripts/test`;
    noteMissing(missing);
    return { missing };
  }
  if (!existsSync(CHROMIUM)) {
    const missing = `${CHROMIUM} is not installed; run scripts/test`;
    noteMissing(missing);
    return { missing };
  }
  return { browser: await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS }) };
}

// How long a start-up worker may take to report ready in the page tests that
// are not about that bound. The application allows 10 s; a worker needs well
// under a second of processor time, and on a busy machine more than 10 s can
// pass before it gets that. With this bound only a worker that never answers
// fails.
export const WORKER_READY_MS = 25000;

// A started bridge: its first line (ports, page addresses, tokens), its
// further stdout lines, and a way to end it. A bridge that runs the start-up
// (--data-dir) gets WORKER_READY_MS unless `args` names a bound.
export async function startBridge(args = [], env = process.env) {
  const path = process.env.MURLO_PAGE_BRIDGE;
  assert.ok(path && existsSync(path), `MURLO_PAGE_BRIDGE must name the built bridge (got ${path})`);
  if (args.includes('--data-dir') && !args.includes('--worker-ready-ms')) {
    args = [...args, '--worker-ready-ms', String(WORKER_READY_MS)];
  }
  const child = spawn(path, args, { stdio: ['pipe', 'pipe', 'inherit'], env });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = await lines.next();
  assert.ok(!first.done, 'the bridge printed nothing');
  const info = JSON.parse(first.value);
  return {
    child,
    info,
    lines,
    // Sends one instruction and resolves with the bridge's answer line.
    async ask(line) {
      child.stdin.write(`${line}\n`);
      const answer = await lines.next();
      assert.ok(!answer.done, `the bridge ended before answering ${line}`);
      return answer.value;
    },
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await new Promise((resolve) => child.once('exit', resolve));
      return child.exitCode;
    },
    base(window) {
      return info.windows[window].replace(/[^/]*$/, '');
    },
  };
}

// Collects content security policy violations from the start of every page
// of a context (an init script, which the policy does not block).
export async function watchViolations(context) {
  await context.addInitScript(() => {
    globalThis.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (event) => {
      globalThis.__cspViolations.push(`${event.effectiveDirective} ${event.blockedURI}`);
    });
  });
}

export async function violations(tab) {
  return tab.evaluate(() => globalThis.__cspViolations || []);
}

// Kept as an artefact under the build directory when $MURLO_SCREENSHOT_DIR
// asks for it.
export async function keepScreenshot(tab, name) {
  const dir = process.env.MURLO_SCREENSHOT_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  const png = await tab.screenshot({ path: join(dir, name) });
  assert.ok(png.length > 10_000, `${name} is ${png.length} bytes`);
}

// What a suite that runs the real start-up needs: the browser, and a scratch
// folder beside the generated resources ($MURLO_TEST_RESOURCE_DIR; beside them
// so that a variant can be made of hard links) holding the speech helper's
// assets under `xdgData`, prepared once the way the application prepares them.
// `missing` says why the browser cannot run (a skip outside CI).
export async function openPageSuite(prefix) {
  const { browser, missing } = await launchBrowser();
  if (missing) return { browser: null, missing, scratch: null, xdgData: null };
  const resources = process.env.MURLO_TEST_RESOURCE_DIR;
  assert.ok(resources && existsSync(join(resources, 'app-runtime.json')),
    `MURLO_TEST_RESOURCE_DIR must name the generated resources (got ${resources})`);
  const scratch = mkdtempSync(join(dirname(resources), prefix));
  const xdgData = join(scratch, 'xdg');
  mkdirSync(xdgData);
  execFileSync(join(resources, 'bin', 'voxlet'),
    ['--install-assets', '--locale', 'en-US', '--out', join(scratch, 'install.json')],
    { env: { ...process.env, XDG_DATA_HOME: xdgData }, stdio: 'ignore' });
  return { browser, missing: null, scratch, xdgData };
}

export async function closePageSuite({ browser, scratch }) {
  if (browser) await browser.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
}

// The running page suite, once pageSuite's set-up ran: its browser (null when
// it cannot run), why it cannot run, its scratch folder, the speech helper's
// assets (XDG_DATA_HOME) and the resources its bridges start from.
export let browser = null;
export let missing = null;
export let scratch = null;
export let xdgData = null;
export let resources = process.env.MURLO_TEST_RESOURCE_DIR;

// Opens the page suite before its first test and closes it after its last:
// the set-up every suite that runs the real start-up begins with. With
// scriptedCapture its bridges start from a copy of the resources whose
// capture helper is the scripted one.
export function pageSuite(prefix, { scriptedCapture = false } = {}) {
  before(async () => {
    ({ browser, missing, scratch, xdgData } = await openPageSuite(prefix));
    if (missing) return;
    if (scriptedCapture) resources = scriptedCaptureResources(scratch);
  });
  after(() => closePageSuite({ browser, scratch }));
}

// A bridge on data directory `dir`, started from the suite's resources with
// its speech assets, ended after test `t`; `args` follow the directories and
// `env` is added to the environment.
export async function suiteBridge(t, dir, { args = [], env = {} } = {}) {
  const bridge = await startBridge(['--data-dir', dir, '--resource-dir', resources, ...args],
    { ...process.env, XDG_DATA_HOME: xdgData, ...env });
  t.after(() => bridge.stop());
  return bridge;
}

// A browser context (`options` as for newContext) that collects policy
// violations, closed after test `t`.
export async function suiteContext(t, options = {}) {
  const context = await browser.newContext(options);
  t.after(() => context.close());
  await watchViolations(context);
  return context;
}

// A copy of the generated resources (hard links, under `scratch`) whose
// capture helper is the scripted one ($MURLO_TAPWELL_SCRIPTED): both legs
// stream without a sound server. The changed files are replaced, never
// written through their links.
export function scriptedCaptureResources(scratch) {
  const scripted = process.env.MURLO_TAPWELL_SCRIPTED;
  assert.ok(scripted && existsSync(scripted), `MURLO_TAPWELL_SCRIPTED must name the scripted capture helper (got ${scripted})`);
  const resources = join(scratch, 'resources');
  mkdirSync(resources);
  execFileSync('/bin/cp', ['-al', `${process.env.MURLO_TEST_RESOURCE_DIR}/.`, resources]);
  const helper = join(resources, 'bin', 'tapwell');
  unlinkSync(helper);
  copyFileSync(scripted, helper);
  chmodSync(helper, 0o755);
  const manifestPath = join(resources, 'app-runtime.json');
  const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
  manifest.tap.sha256 = createHash('sha256').update(readFileSync(helper)).digest('hex');
  unlinkSync(manifestPath);
  writeFileSync(manifestPath, JSON.stringify(manifest, null, 2));
  return resources;
}

// Records the commands the page sends, in order, as { command, args }. The
// page's own state poll (app_snapshot) is left out: its timing belongs to the
// clock, not to what a test does, so it may fall anywhere in a sequence.
export function recordCommands(tab) {
  const sent = [];
  tab.on('request', (request) => {
    const match = /\/invoke\/([a-z_]+)$/.exec(request.url());
    if (!match || request.method() !== 'POST' || match[1] === 'app_snapshot') return;
    sent.push({ command: match[1], args: JSON.parse(request.postData() || '{}') });
  });
  return sent;
}

// A data directory for a returning user: the first-run sheet was dismissed on
// an earlier launch. With searchProbe, transcript search is switched on.
export function returningUserDir(scratch, name, { searchProbe = false } = {}) {
  const dir = join(scratch, name);
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, 'first-run-seen.flag'), '', { mode: 0o600 });
  if (searchProbe) writeFileSync(join(dir, 'search-probe.flag'), '');
  return dir;
}

// Writes a verified transcript-ready meeting with the seeding tool. Turns are
// texts, or [speaker, text] pairs for a transcript split by channel ("Me",
// "Them", and "Me!" for a microphone turn the voice check withheld); options
// go to the tool before its arguments.
export function seedMeeting(dir, meetingId, createdAtEpochSeconds, turns, options = []) {
  const tool = process.env.MURLO_LIBRARY_SEED;
  assert.ok(tool, 'MURLO_LIBRARY_SEED must name the seeding tool');
  const speakers = turns.filter(Array.isArray).map(([speaker]) => speaker);
  const texts = turns.map((turn) => (Array.isArray(turn) ? turn[1] : turn));
  const channel = speakers.length > 0 ? ['--speakers', JSON.stringify(speakers)] : [];
  execFileSync(tool, [...options, ...channel, dir, meetingId, String(createdAtEpochSeconds), ...texts], { stdio: 'inherit' });
}

// Waits for the main window's home view. A start-up that came to rest
// elsewhere (a worker that missed its ready bound on a busy machine, say)
// fails with the view, start-up state, sentence and error the application
// showed, not with a bare time-out.
export async function homeShown(tab, wait = WAIT) {
  try {
    await tab.waitForFunction(() => document.querySelector('#app > [data-view="home"]') !== null, null, wait);
  } catch (error) {
    const view = await tab.evaluate(() => document.querySelector('#app > [data-view]')?.dataset.view ?? null)
      .catch(() => null);
    const snapshot = await tab.evaluate(() => globalThis.__SHELL__.core.invoke('app_snapshot'))
      .catch((reason) => ({ unreadable: String(reason) }));
    const shown = { view, startup: snapshot.startup, message: snapshot.startup_message, error: snapshot.error,
      unreadable: snapshot.unreadable };
    throw new Error(`home view not shown within ${wait.timeout} ms: ${JSON.stringify(shown)} (${error.message})`);
  }
}

// Answers a command the page sent with `json`, with the headers the bridge's
// own reply carries for the page's origin.
export function fulfill(route, bridge, json) {
  return route.fulfill({ headers: { 'Access-Control-Allow-Origin': bridge.info.pageOrigin, Vary: 'Origin' }, json });
}

// Answers one command from the test instead of the dispatcher; `answer` gets
// the request's arguments. Answers the arguments of every call so far.
export async function standIn(context, bridge, command, answer) {
  const calls = [];
  await context.route(`**/invoke/${command}`, async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    const args = JSON.parse(route.request().postData() || '{}');
    calls.push(args);
    return fulfill(route, bridge, await answer(args));
  });
  return calls;
}
