// User journeys of the main and Settings windows in headless chromium,
// through the loopback page bridge to the real dispatcher and the real
// start-up against the generated resource directory ($MURLO_TEST_RESOURCE_DIR).
// Where a command the pages call is not built yet, a test that needs its
// answer stands in for that one command only and says so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { existsSync, lstatSync, mkdirSync, readFileSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { WAIT, homeShown, startBridge, violations, fulfill, standIn, browser, missing, scratch, xdgData, pageSuite, suiteContext } from './harness.mjs';
import { pillLabel } from '../../ui/view-model.mjs';

const RESOURCES = process.env.MURLO_TEST_RESOURCE_DIR;

pageSuite('pages-journeys-');

// A bridge running the real start-up on a fresh data directory.
async function startupBridge(t, name, resources = RESOURCES, xdg = xdgData, { returning = false, args = [] } = {}) {
  const data = join(scratch, name);
  if (returning) {
    // A returning user: the first-run sheet was dismissed on an earlier launch.
    mkdirSync(data, { recursive: true, mode: 0o700 });
    writeFileSync(join(data, 'first-run-seen.flag'), '', { mode: 0o600 });
  }
  const bridge = await startBridge(['--data-dir', data, '--resource-dir', resources, ...args], { ...process.env, XDG_DATA_HOME: xdg });
  t.after(() => bridge.stop());
  return { bridge, data };
}

// A page context that records every view (and start-up state) the main
// window showed, in order, and every policy violation.
async function newContext(t) {
  const context = await suiteContext(t);
  await context.addInitScript(() => {
    globalThis.__views = [];
    const note = () => {
      const shell = document.querySelector('#app > [data-view]');
      if (!shell) return;
      const line = document.getElementById('startup-message');
      const seen = `${shell.dataset.view}${line && line.dataset.startup ? `:${line.dataset.startup}` : ''}`;
      if (globalThis.__views[globalThis.__views.length - 1] !== seen) globalThis.__views.push(seen);
    };
    new MutationObserver(note).observe(document, { subtree: true, childList: true, attributes: true });
  });
  return context;
}

const viewIs = (view) => document.querySelector(`#app > [data-view="${view}"]`) !== null;

// The start-up states the page's polls were answered with, in order.
function pollAnswers(tab) {
  const answered = [];
  tab.on('response', async (response) => {
    if (!response.url().endsWith('/invoke/app_snapshot') || response.request().method() !== 'POST') return;
    try { answered.push((await response.json()).value.startup); } catch (_) { /* page gone */ }
  });
  return answered;
}

test('first launch, real commands only: checking card, then the home pane with the first-run sheet', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge } = await startupBridge(t, 'first-launch-real');
  const context = await newContext(t);
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await homeShown(tab);
  const views = await tab.evaluate(() => globalThis.__views);
  assert.equal(views[0], 'startup-checking', views.join(' '));
  assert.equal(views[views.length - 1], 'home');
  // The real library reply on a fresh data directory: the first-run sheet, no error.
  await tab.waitForSelector('.first-run-sheet', WAIT);
  assert.equal(await tab.locator('#toast-error').count(), 0);
  assert.deepEqual(await violations(tab), []);

  // Appearance follows the system without a reload; more contrast changes
  // only separators and secondary labels.
  const tokens = ['--window', '--content', '--separator', '--separator-strong', '--label', '--label-2', '--label-3', '--accent', '--record', '--attention'];
  const read = () => tab.evaluate((names) => {
    const style = getComputedStyle(document.documentElement);
    return { theme: document.documentElement.dataset.theme, ...Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()])) };
  }, tokens);
  await tab.emulateMedia({ colorScheme: 'light', contrast: 'no-preference' });
  const light = await read();
  assert.deepEqual([light.theme, light['--window']], ['light', '#e4e0e7']);
  await tab.emulateMedia({ colorScheme: 'dark' });
  await tab.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  const dark = await read();
  assert.deepEqual([dark.theme, dark['--window']], ['dark', '#26242e']);
  await tab.emulateMedia({ colorScheme: 'light', contrast: 'more' });
  await tab.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  const contrast = await read();
  const changed = tokens.filter((n) => contrast[n] !== light[n]);
  assert.deepEqual(changed, ['--separator', '--separator-strong', '--label-2', '--label-3']);

  // Reduced motion cuts the toast's entrance.
  await tab.emulateMedia({ reducedMotion: 'reduce', contrast: 'no-preference' });
  await tab.evaluate(() => {
    const toast = document.createElement('div');
    toast.className = 'toast';
    toast.id = 'probe-toast';
    document.body.append(toast);
  });
  const duration = await tab.evaluate(() => getComputedStyle(document.getElementById('probe-toast')).animationDuration);
  assert.ok(parseFloat(duration) <= 0.00001, duration);
});

test('first launch, empty library: the first-run sheet, Continue, the marker, and a reload keeps it hidden', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge, data } = await startupBridge(t, 'first-launch');
  const marker = join(data, 'first-run-seen.flag');
  const context = await newContext(t);
  // The library reader is not built yet: the test answers `library_snapshot`
  // for an empty library, reading the real marker as that command will.
  const library = await standIn(context, bridge, 'library_snapshot', () => ({
    ok: true,
    value: { rows: [], total: 0, state: 'ready', message: null, searchProbeEnabled: false, firstRunSheetSeen: existsSync(marker) },
  }));
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForSelector('.first-run-sheet', WAIT);
  assert.equal((await tab.evaluate(() => globalThis.__views))[0], 'startup-checking');
  assert.ok(await tab.evaluate(() => document.querySelector('#app > [data-view]').dataset.view === 'home'));
  assert.equal(await tab.textContent('.first-run-sheet h2'), 'Murlo records meetings on this Mac.');
  assert.equal(await tab.textContent('.first-run-sheet p'),
    'Nothing leaves it. Next, allow system audio so Murlo can hear the call. Record then asks for consent and headphones before it starts. Your notes and transcript remain available afterward.');
  assert.equal(await tab.locator('.toolbar').count(), 1, 'the toolbar stays above the sheet');
  assert.equal(await tab.evaluate(() => getComputedStyle(document.querySelector('.start-sheet')).animationName), 'rise-in');
  assert.equal(existsSync(marker), false);

  const dismissed = tab.waitForResponse((r) => r.url().endsWith('/invoke/dismiss_first_run_sheet'));
  await tab.click('[data-action="dismiss-first-run"]');
  assert.equal(await tab.locator('.first-run-sheet').count(), 0, 'Continue hides the sheet at once');
  await dismissed;
  const stat = lstatSync(marker);
  assert.ok(stat.isFile() && !stat.isSymbolicLink());
  assert.equal(stat.size, 0);
  assert.equal(stat.mode & 0o777, 0o600, 'the marker is private');

  const before = library.length;
  await tab.reload();
  await homeShown(tab);
  assert.ok(library.length > before, 'the reloaded page asked for the library');
  assert.equal(await tab.locator('.first-run-sheet').count(), 0);
  assert.deepEqual(await violations(tab), []);
});

test('a page without the bridge shows only the browser notice, with no calls and no timers', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge } = await startupBridge(t, 'no-bridge');
  const context = await newContext(t);
  await context.route('**/__shell__/**', (route) => route.abort());
  await context.route('**/shell/bridge.js', (route) => route.abort());
  await context.addInitScript(() => {
    globalThis.__timers = 0;
    const count = (original) => function counted(...args) { globalThis.__timers += 1; return original.apply(this, args); };
    globalThis.setTimeout = count(globalThis.setTimeout);
    globalThis.setInterval = count(globalThis.setInterval);
  });
  const calls = [];
  const tab = await context.newPage();
  tab.on('request', (request) => { if (request.url().startsWith(bridge.info.ipcOrigin)) calls.push(request.url()); });
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(viewIs, 'browser-notice', WAIT);
  assert.equal(await tab.evaluate(() => typeof globalThis.__SHELL__), 'undefined');
  assert.equal(await tab.textContent('.startup-card h1'), 'Open Murlo from Applications.');
  assert.equal(await tab.textContent('.startup-card p'),
    'This page has no access to your microphone, local meetings, or note storage in a browser. Run the desktop app to use Murlo.');
  assert.equal(await tab.evaluate(() => document.getElementById('app').children.length), 1);
  assert.equal(await tab.locator('.toolbar, .toast, .modal-backdrop').count(), 0);
  // Focus return does nothing either.
  await tab.evaluate(() => window.dispatchEvent(new Event('focus')));
  await tab.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  assert.deepEqual(calls, []);
  assert.equal(await tab.evaluate(() => globalThis.__timers), 0);

  // The Settings page outside the application: static sections and the notice.
  await tab.goto(bridge.info.windows.settings);
  await tab.waitForFunction(() => document.getElementById('model-message').textContent !== '');
  assert.equal(await tab.textContent('#permission-status'), 'Open Settings from the Murlo desktop app.');
  assert.equal(await tab.textContent('#model-message'), 'Open Settings from the Murlo desktop app.');
  assert.equal(await tab.textContent('#storage-title'), 'What happens with your meeting');
  assert.deepEqual(calls, []);
});

test('start-up failure, then Check again: retrying, the checking card, ready; a late poll reply never undoes a newer one', async (t) => {
  if (missing) return t.skip(missing);
  // An empty resource directory: no packaged runtime.
  const resources = join(scratch, 'later-resources');
  mkdirSync(resources);
  const { bridge } = await startupBridge(t, 'retry', resources);
  const context = await newContext(t);
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(() => document.getElementById('startup-message')?.dataset.startup === 'runtime-missing', null, WAIT);
  assert.equal(await tab.textContent('.startup-card h1'), 'Murlo cannot record yet.');
  const snapshot = await tab.evaluate(() => globalThis.__SHELL__.core.invoke('app_snapshot'));
  assert.ok(snapshot.error, JSON.stringify(snapshot));
  assert.equal(await tab.textContent('#startup-message'), snapshot.error);
  assert.equal(await tab.textContent('[data-action="retry-startup"]'), 'Check again');

  // The runtime arrives (hard links of the generated directory).
  execFileSync('/bin/cp', ['-al', `${RESOURCES}/.`, resources]);

  // Hold the next poll reply (sent before Check again) until the retry's
  // own snapshot is stored, then let it arrive late.
  let releaseHeld;
  let heldSeen;
  const held = new Promise((resolve) => { heldSeen = resolve; });
  // The late reply carries what the dispatcher said before the retry.
  const stale = await tab.evaluate(() => globalThis.__SHELL__.core.invoke('app_snapshot'));
  assert.equal(stale.startup, 'runtime-missing');
  let holding = true;
  await context.route('**/invoke/app_snapshot', async (route) => {
    if (route.request().method() !== 'POST' || !holding) return route.continue();
    holding = false;
    heldSeen();
    await new Promise((resolve) => { releaseHeld = resolve; });
    return fulfill(route, bridge, { ok: true, value: stale });
  });
  await held;
  // What the polls answered from here on (the rerun may pass "checking"
  // between two polls).
  const answered = pollAnswers(tab);
  const retried = tab.waitForResponse((r) => r.url().endsWith('/invoke/retry_startup'));
  await tab.click('[data-action="retry-startup"]');
  assert.equal((await (await retried).json()).value.startup, 'retrying');
  await tab.waitForFunction(() => globalThis.__views.some((v) => v.endsWith(':retrying')));
  releaseHeld();
  await homeShown(tab);

  const views = await tab.evaluate(() => globalThis.__views);
  // The rerun is checking, not failing: the checking card from the retry on,
  // never the attention card again.
  const retrying = views.findIndex((v) => v === 'startup-checking:retrying');
  assert.ok(retrying > 0, views.join(' '));
  const afterRetry = views.slice(retrying);
  assert.ok(!afterRetry.some((v) => v.startsWith('startup-attention')), views.join(' '));
  assert.ok(!afterRetry.some((v) => v.endsWith(':runtime-missing')), `a stale snapshot was stored: ${views.join(' ')}`);
  if (answered.includes('checking')) assert.ok(afterRetry.some((v) => v.startsWith('startup-checking')), `${answered} / ${views.join(' ')}`);
  assert.equal(afterRetry[afterRetry.length - 1], 'home');
  assert.deepEqual(await violations(tab), []);
});

test('a worker that does not report ready within its bound: the timeout is retryable, not a reinstall', async (t) => {
  if (missing) return t.skip(missing);
  // The other page tests give workers a busy machine's bound; this one a
  // bound no worker meets, as 10 s is to a worker that gets no processor.
  const { bridge } = await startupBridge(t, 'worker-late', RESOURCES, xdgData, { args: ['--worker-ready-ms', '1'] });
  const context = await newContext(t);
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(() => document.getElementById('startup-message')?.dataset.startup === 'service-timeout', null, WAIT);
  const snapshot = await tab.evaluate(() => globalThis.__SHELL__.core.invoke('app_snapshot'));
  assert.equal(snapshot.startup, 'service-timeout', JSON.stringify(snapshot));
  assert.equal(await tab.textContent('#startup-message'), snapshot.error);
  assert.equal(await tab.textContent('[data-action="retry-startup"]'), 'Check again');
  assert.deepEqual(await violations(tab), []);
});

test('Settings: permission rows, model rows and the speaker row from the real commands', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge } = await startupBridge(t, 'settings-real');
  const context = await newContext(t);
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.settings);
  // The real permission report, whatever this machine says, drawn as pills or Allow buttons.
  await tab.waitForFunction(() => document.querySelectorAll('#permission-rows .row').length === 2, null, WAIT);
  const report = await tab.evaluate(() => globalThis.__SHELL__.core.invoke('first_run_permissions'));
  const micRow = await tab.textContent('#permission-rows .row:nth-child(1) .row-trailing');
  assert.equal(micRow, report.microphone === 'not-determined' ? 'Allow microphone' : pillLabel(report.microphone));
  // The speech model rows from the real settings: the catalog's one model,
  // not stored on this machine, offered for download.
  const catalog = JSON.parse(readFileSync(join(RESOURCES, 'model-catalog.json'), 'utf8'));
  await tab.waitForSelector('#model-rows [data-action="use-model"]', WAIT);
  assert.equal(await tab.textContent('#model-rows .row strong'), catalog.models[0].title);
  assert.equal(await tab.textContent('#model-rows [data-action="use-model"]'), 'Download and use');
  // The speaker row from the real settings: the packaged runtime checks out and no model is stored.
  await tab.waitForFunction(() => document.getElementById('speaker-message').textContent !== '', null, WAIT);
  assert.equal(await tab.textContent('#speaker-message'), 'Download this model before analyzing speakers.');
  // The engine row from the real engine settings after start-up.
  await tab.waitForFunction(() => document.querySelector('#engine-row strong')?.textContent === 'Apple speech', null, WAIT);
  assert.deepEqual(await violations(tab), []);
});

test('Settings: rows from stand-in answers, escaped outside text, a declined removal calls nothing, a built-in model stops polling', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge } = await startupBridge(t, 'settings-stand-in');
  const context = await newContext(t);
  // Start-up finished first, so that the engine allows changes.
  const main = await context.newPage();
  await main.goto(bridge.info.windows.main);
  await homeShown(main);
  await main.close();
  await standIn(context, bridge, 'first_run_permissions', () => ({
    ok: true, value: { microphone: 'authorized', systemAudio: 'unmeasured', probeUnavailable: false, prompted: false },
  }));
  const hostile = '<img src=x onerror="globalThis.__owned=1">Tiny';
  await standIn(context, bridge, 'transcript_model_settings', () => ({
    ok: true,
    value: {
      state: 'ready', activeModelId: 'base', selectedModelId: 'base', downloadedBytes: 0, totalBytes: 0, error: null,
      changeActive: false, canChange: true, unavailableReason: null,
      options: [
        { id: 'base', title: 'Base', detail: 'Balanced.', downloadBytes: 1500000000, installedBytes: 1500000000, stored: true, active: true },
        { id: 'tiny', title: hostile, detail: '<b>detail</b>', downloadBytes: 75300000, installedBytes: 75300000, stored: true, active: false },
        { id: 'large', title: 'Large', detail: 'Slow.', downloadBytes: 1500000000, installedBytes: 1500000000, stored: false, active: false },
      ],
    },
  }));
  const removals = await standIn(context, bridge, 'remove_transcript_model', () => ({ ok: false, error: 'unexpected' }));
  const tab = await context.newPage();
  const dialogs = [];
  tab.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  await tab.goto(bridge.info.windows.settings);
  await tab.waitForSelector('[data-action="system-audio"]', WAIT);
  assert.equal(await tab.textContent('[data-action="system-audio"]'), 'Allow system audio');
  assert.equal(await tab.textContent('#permission-rows .row:nth-child(1) .pill'), 'Authorized');
  assert.ok((await tab.getAttribute('#permission-rows .row:nth-child(1) .pill', 'class')).includes('ready'));

  await tab.waitForSelector('[data-action="remove-model"]', WAIT);
  const modelRows = () => tab.$$eval('#model-rows .row', (list) => list.map((r) => [r.querySelector('strong').textContent, r.querySelector('.pill').textContent]));
  // Whisper is not the selected engine (start-up picks Apple speech, whose
  // assets are prepared), so the active download reads Stored and offers Use
  // this model. The page may list the models before the engine's answer
  // arrives (until then it takes Whisper for the engine in use): the rows are
  // read once it shows that answer.
  assert.notEqual(await tab.evaluate(() => globalThis.__SHELL__.core.invoke('get_transcription_engine_settings').then((e) => e.selected)), 'whisper');
  await tab.waitForFunction(() => document.querySelector('#model-rows .row:nth-child(1) .pill')?.textContent === 'Stored', null, WAIT)
    .catch(async () => assert.fail(`the active model never read Stored: ${JSON.stringify(await modelRows())}`));
  const rows = await modelRows();
  assert.deepEqual(rows, [['Base', 'Stored'], [hostile, 'On this Mac'], ['Large', '1.50 GB']]);
  assert.equal(await tab.textContent('#model-rows .row:nth-child(1) [data-action="use-model"]'), 'Use this model');
  assert.equal(await tab.textContent('#model-rows .row:nth-child(3) [data-action="use-model"]'), 'Download and use');
  assert.equal(await tab.locator('#model-rows img, #model-rows b').count(), 0, 'outside text became markup');
  assert.equal(await tab.textContent('#model-message'), 'Inactive downloads can be removed to free space.');
  await tab.click('[data-action="remove-model"]');
  assert.deepEqual(dialogs, [`Remove ${hostile} from this Mac? You can download it again later.`]);
  assert.equal(removals.length, 0);
  assert.equal(await tab.evaluate(() => globalThis.__owned), undefined);

  // A build without downloadable models: the build line, and no further calls.
  await context.unroute('**/invoke/transcript_model_settings');
  const builtIn = await standIn(context, bridge, 'transcript_model_settings', () => ({ ok: false, error: 'this build does not use downloadable speech models' }));
  const second = await context.newPage();
  await second.clock.install();
  await second.goto(bridge.info.windows.settings);
  await second.waitForFunction(() => document.getElementById('model-rows').textContent.includes('This build ships its speech model.'), null, WAIT);
  assert.equal(await second.textContent('#model-rows .row-text p'), 'This build ships its speech model. There is nothing to choose here.');
  const asked = builtIn.length;
  await second.clock.runFor(5000);
  await second.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  assert.equal(builtIn.length, asked);
  assert.deepEqual(await violations(tab), []);
  assert.deepEqual(await violations(second), []);
});

test('permissions on the home pane: the summary and its action, and one system-audio auto-probe per page life', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge } = await startupBridge(t, 'auto-probe', RESOURCES, xdgData, { returning: true });
  const context = await newContext(t);
  // The permission program's answers are the machine's; the test stands in
  // for them to hold microphone "authorized" and system audio "unmeasured".
  const status = await standIn(context, bridge, 'first_run_permissions', () => ({
    ok: true, value: { microphone: 'authorized', systemAudio: 'unmeasured', probeUnavailable: false, prompted: false },
  }));
  const probes = await standIn(context, bridge, 'first_run_request_system_audio', () => ({
    ok: true, value: { microphone: 'unmeasured', systemAudio: 'unmeasured', probeUnavailable: false, prompted: true },
  }));
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await homeShown(tab);
  await tab.waitForFunction(() => document.querySelector('.needs-attention h1')?.textContent === 'Allow system audio', null, WAIT);
  assert.equal(await tab.textContent('.needs-attention .detail'), 'Microphone access is ready. Allow system audio before recording.');
  assert.equal(await tab.textContent('.needs-attention [data-action]'), 'Allow system audio');
  await tab.waitForFunction(() => !document.querySelector('.needs-attention [data-action]').disabled);
  assert.equal(probes.length, 1, 'the page probed system audio once after its first load');
  // Returning to the window refreshes the report (one shared refresh) but
  // never probes again: a probe after the refresh would reach the route
  // before the user's own request that follows it.
  const refreshed = tab.waitForResponse((r) => r.url().endsWith('/invoke/first_run_permissions'));
  await tab.evaluate(() => {
    for (let i = 0; i < 3; ++i) window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await refreshed;
  await tab.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  assert.ok(status.length >= 2, String(status.length));
  const asked = tab.waitForResponse((r) => r.url().endsWith('/invoke/first_run_request_system_audio'));
  await tab.click('.needs-attention [data-action="request-system-audio"]');
  await asked;
  assert.equal(probes.length, 2, 'one automatic probe and the user\'s own request');
  assert.deepEqual(await violations(tab), []);
});

test('model setup without speech assets: the recommended model, a refused download waits for the shell, Apple speech gets ready', async (t) => {
  if (missing) return t.skip(missing);
  // No prepared speech assets and no model: start-up asks for a speech model.
  const xdg = join(scratch, 'xdg-empty');
  mkdirSync(xdg);
  const { bridge } = await startupBridge(t, 'model-setup', RESOURCES, xdg);
  const context = await newContext(t);
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(viewIs, 'model-setup', WAIT);
  const snapshot = await tab.evaluate(() => globalThis.__SHELL__.core.invoke('app_snapshot'));
  assert.equal(snapshot.transcriptionEngine.apple.state, 'assets-required');
  const option = snapshot.model_setup.options[0];
  assert.equal(await tab.textContent('.model-setup h1'), 'Get Murlo ready to record.');
  assert.equal(await tab.textContent('.model-setup .lead'),
    'Download Apple’s language files to get started. Apple manages this download in macOS. You can also choose the smaller model below.');
  const options = await tab.$$eval('.setup-option', (list) => list.map((o) => [o.querySelector('h2').textContent, o.querySelector('button').textContent, o.querySelector('button').className]));
  assert.deepEqual(options, [
    ['Apple speech', 'Download Apple speech', 'button primary'],
    [option.title, 'Download smaller model', 'button secondary'],
  ]);
  assert.equal(await tab.textContent('.model-setup .privacy'), 'Meeting audio and transcripts stay on this Mac.');

  // The build's catalog names no reachable model host: the download starts,
  // fails, and the model setup says so and offers both choices again.
  const started = tab.waitForResponse((r) => r.url().endsWith('/invoke/install_transcript_model'));
  await tab.click('[data-action="install-model"]');
  assert.equal((await (await started).json()).ok, true);
  await tab.waitForSelector('.model-setup .alert-line', WAIT);
  assert.equal(await tab.textContent('.model-setup .alert-line'),
    'The speech model could not be downloaded and verified. Choose it again to retry.');
  assert.equal(await tab.locator('#toast-error').count(), 0);

  // Apple speech: prepared by the speech helper, then start-up reruns to
  // ready. The rerun is no failure: whenever a poll saw it, the window showed
  // the checking card, never "Murlo cannot record yet.".
  const answered = pollAnswers(tab);
  await tab.click('[data-action="prepare-voxlet"]');
  await homeShown(tab);
  assert.equal(await tab.locator('#toast-error').count(), 0);
  const views = await tab.evaluate(() => globalThis.__views);
  assert.ok(views.indexOf('model-setup') < views.lastIndexOf('home'), views.join(' '));
  const afterSetup = views.slice(views.lastIndexOf('model-setup'));
  assert.ok(!afterSetup.some((v) => v.startsWith('startup-attention')), `${answered.join(' ')} / ${views.join(' ')}`);
  if (answered.includes('retrying')) assert.ok(afterSetup.includes('startup-checking:retrying'), `${answered.join(' ')} / ${views.join(' ')}`);
  assert.deepEqual(await violations(tab), []);
});

// The loopback HTTPS server of the download tests, serving the build's model
// files under an authority only this test trusts. Stopped after the test.
async function modelServer(t) {
  const dir = join(scratch, `server-${Date.now()}`);
  mkdirSync(dir);
  const server = spawn('/usr/bin/python3', [process.env.MURLO_HTTPS_LOOPBACK_SERVER, '--dir', dir, '--files', process.env.MURLO_TEST_MODEL_FILES_DIR],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => server.kill('SIGKILL'));
  const [line] = await once(createInterface({ input: server.stdout }), 'line');
  const port = Number(/^port (\d+)$/.exec(line)[1]);
  return { dir, ca: join(dir, 'ca.pem'), url: (path) => `https://127.0.0.1:${port}/${path}` };
}

test('model setup with progress: the model downloads from the loopback server, is checked, and start-up reaches ready', async (t) => {
  if (missing) return t.skip(missing);
  const server = await modelServer(t);
  // The generated resources with their catalog pointed at the server, whose
  // /hold/ address sends half of a file and the rest once released.
  const resources = join(scratch, 'resources-download');
  mkdirSync(resources);
  execFileSync('/bin/cp', ['-al', `${RESOURCES}/.`, resources]);
  const catalogPath = join(resources, 'model-catalog.json');
  const catalog = JSON.parse(readFileSync(catalogPath, 'utf8'));
  const model = catalog.models[0];
  for (const file of model.files) file.url = server.url(`hold/${model.id}/${model.revision}/${file.name}`);
  const catalogBytes = JSON.stringify(catalog, null, 2);
  unlinkSync(catalogPath);
  writeFileSync(catalogPath, catalogBytes);
  const manifestPath = join(resources, 'app-runtime.json');
  const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
  manifest.model_catalog.sha256 = createHash('sha256').update(catalogBytes).digest('hex');
  unlinkSync(manifestPath);
  writeFileSync(manifestPath, JSON.stringify(manifest, null, 2));

  const xdg = join(scratch, 'xdg-download');
  mkdirSync(xdg);
  const data = join(scratch, 'model-download');
  const bridge = await startBridge(['--data-dir', data, '--resource-dir', resources, '--model-download-ca', server.ca],
    { ...process.env, XDG_DATA_HOME: xdg });
  t.after(() => bridge.stop());
  const context = await newContext(t);
  await context.addInitScript(() => {
    globalThis.__setupLines = [];
    new MutationObserver(() => {
      const line = document.querySelector('.setup-status .setup-line')?.textContent;
      if (line && globalThis.__setupLines[globalThis.__setupLines.length - 1] !== line) globalThis.__setupLines.push(line);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(viewIs, 'model-setup', WAIT);
  await tab.click('[data-action="install-model"]');
  // Half of the first file has arrived: the bar and the line show it.
  await tab.waitForFunction(() => {
    const bar = document.querySelector('.setup-status progress');
    return bar && Number(bar.value) > 0 && Number(bar.value) < Number(bar.max);
  }, null, WAIT);
  assert.equal(await tab.getAttribute('.setup-status progress', 'max'), String(model.files.reduce((sum, f) => sum + f.bytes, 0)));
  assert.match(await tab.textContent('.setup-status .setup-line'), /^\d+ KB of 1 KB downloaded$/);
  assert.equal(await tab.textContent('.setup-status .caption'), 'Keep Murlo open. Recording stays off until setup finishes.');
  writeFileSync(join(server.dir, 'release'), '');
  await tab.waitForFunction(viewIs, 'home', { timeout: 120_000 });
  // The download thread marks the model "verifying" in the same step that
  // moves start-up to retrying, so the page goes from the progress straight
  // to start-up's own cards; the verifying line itself is in the view tables.
  const lines = await tab.evaluate(() => globalThis.__setupLines);
  assert.ok(lines.length >= 1 && lines.every((line) => /^\d+ KB of 1 KB downloaded$/.test(line)), lines.join(' | '));
  const views = await tab.evaluate(() => globalThis.__views);
  assert.ok(views.indexOf('model-setup') >= 0 && views.indexOf('model-setup') < views.lastIndexOf('home'), views.join(' '));
  // Start-up rerunning after the download is no failure.
  assert.ok(!views.slice(views.indexOf('model-setup')).some((v) => v.startsWith('startup-attention')), views.join(' '));
  // The installed model: its folder and receipt under the data directory.
  const installed = join(data, 'models', model.id, model.revision);
  assert.ok(existsSync(installed), `no ${installed}`);
  const snapshot = await tab.evaluate(() => globalThis.__SHELL__.core.invoke('app_snapshot'));
  assert.equal(snapshot.startup, 'ready');
  assert.equal(snapshot.transcriptionEngine.selected, 'whisper');
  assert.deepEqual(await violations(tab), []);
});

test('polling: every 900 ms while start-up is not ready, none once it is ready and nothing records', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge } = await startupBridge(t, 'polling');
  const context = await newContext(t);
  const tab = await context.newPage();
  const polls = [];
  tab.on('request', (r) => { if (r.url().endsWith('/invoke/app_snapshot') && r.method() === 'POST') polls.push(r); });
  // The page's timers run on a clock the test advances.
  await tab.clock.install();
  await tab.goto(bridge.info.windows.main);
  // The first drawn snapshot: the page's start-up has also set its timer.
  await tab.waitForFunction(() => document.querySelector('#app > [data-view="home"]') !== null
    || Boolean(document.getElementById('startup-message')?.dataset.startup), null, WAIT);
  const isPoll = (r) => r.url().endsWith('/invoke/app_snapshot') && r.method() === 'POST';
  for (let i = 0; !(await tab.evaluate(viewIs, 'home')); ++i) {
    assert.ok(i < 600, 'start-up did not finish');
    // While start-up is not ready every tick asks. The answer of the previous
    // tick may have said ready without the page having drawn it yet, and then
    // this tick rightly stays silent: wait for whichever comes first.
    let done = false;
    const asked = tab.waitForResponse((r) => isPoll(r.request()), WAIT)
      .then(() => { done = true; }, (error) => { if (!done) throw error; });
    await tab.clock.runFor(900);
    const drawnReady = (async () => {
      while (!done && !(await tab.evaluate(viewIs, 'home'))) await new Promise((resolve) => setTimeout(resolve, 50));
      done = true;
    })();
    await Promise.race([asked, drawnReady]);
    done = true;
    await drawnReady;
  }
  const settled = polls.length;
  await tab.clock.runFor(5000);
  await tab.evaluate(() => 0);
  assert.equal(polls.length, settled, 'the page polled while nothing could change');
});

test('Escape dismisses the first-run sheet and stores the marker', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge, data } = await startupBridge(t, 'first-run-escape');
  const marker = join(data, 'first-run-seen.flag');
  const context = await newContext(t);
  // The library reader is not built yet (see the first-launch journey).
  await standIn(context, bridge, 'library_snapshot', () => ({
    ok: true,
    value: { rows: [], total: 0, state: 'ready', message: null, searchProbeEnabled: false, firstRunSheetSeen: existsSync(marker) },
  }));
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForSelector('.first-run-sheet', WAIT);
  const dismissed = tab.waitForResponse((r) => r.url().endsWith('/invoke/dismiss_first_run_sheet'));
  await tab.keyboard.press('Escape');
  assert.equal(await tab.locator('.first-run-sheet').count(), 0);
  await dismissed;
  assert.equal(lstatSync(marker).size, 0);
});
