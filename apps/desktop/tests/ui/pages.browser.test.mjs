// The embedded pages in Debian's headless chromium, through the loopback page
// bridge (tessaly-page-bridge, path in $MURLO_PAGE_BRIDGE). Under CI=true a
// missing browser or driver fails the run; elsewhere the tests are skipped.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, startBridge } from './harness.mjs';

const SNAPSHOT_KEYS = ['startup', 'admission', 'retention_operational', 'startup_message', 'model_setup',
  'transcriptionEngine', 'capture', 'meeting_id', 'started_at_epoch_seconds',
  'capture_state_started_at_epoch_seconds', 'transcription_last_worker_heartbeat_at_epoch_seconds',
  'background_transcription_active', 'background_transcription_queued_count', 'degraded',
  'capture_pause_change_pending', 'mic_state', 'system_state', 'turns', 'current_transcript_sha256', 'warnings',
  'error'];

let missing = null;
let bridge = null;
let info = null;
let stdoutLines = null;
let browser = null;

before(async () => {
  ({ browser, missing } = await launchBrowser());
  if (missing) return;
  ({ child: bridge, info, lines: stdoutLines } = await startBridge());
});

after(async () => {
  if (browser) await browser.close();
  if (bridge) {
    bridge.stdin.end();
    await new Promise((resolve) => bridge.once('exit', resolve));
  }
});

// Opens `window`'s page and waits until its own script has drawn.
async function open(t, window, page, ready) {
  if (missing) {
    t.skip(missing);
    return null;
  }
  const context = await browser.newContext();
  const tab = await context.newPage();
  const violations = [];
  tab.on('console', (message) => { if (message.type() === 'error') violations.push(message.text()); });
  const base = info.windows[window].replace(/[^/]*$/, '');
  await tab.goto(base + page);
  await tab.waitForFunction(ready);
  t.after(() => context.close());
  return { tab, violations };
}

async function invoke(tab, name, args) {
  return tab.evaluate(async ([n, a]) => {
    try {
      return { ok: true, value: await globalThis.__SHELL__.core.invoke(n, a) };
    } catch (error) {
      return { ok: false, error };
    }
  }, [name, args]);
}

// Without start-up the first snapshot says "shell-rendered": the attention card.
const mainReady = () => {
  const shell = document.querySelector('#app > [data-view]');
  return Boolean(shell) && shell.dataset.view === 'startup-attention';
};
const settingsReady = () => document.getElementById('engine-row').textContent.includes('Murlo could not check the speech engine.')
  || document.getElementById('engine-row').textContent.includes('Apple speech');

test('app_snapshot resolves in window main with its keys in order', async (t) => {
  const opened = await open(t, 'main', 'index.html', mainReady);
  if (!opened) return;
  const { tab } = opened;
  assert.equal(await tab.textContent('.startup-card h1'), 'Murlo cannot record yet.');
  assert.equal(await tab.textContent('#startup-message'), 'Murlo could not complete its local startup check.');
  const answer = await invoke(tab, 'app_snapshot');
  assert.equal(answer.ok, true, JSON.stringify(answer));
  assert.deepEqual(Object.keys(answer.value), SNAPSHOT_KEYS);
  assert.equal(answer.value.startup, 'shell-rendered');
  assert.equal(answer.value.capture, 'idle');
  assert.equal(answer.value.admission, 'internal-alpha');
  assert.deepEqual(answer.value.turns, []);
});

test('the same call from window settings is refused by the permission tables', async (t) => {
  const opened = await open(t, 'settings', 'settings.html', settingsReady);
  if (!opened) return;
  const { tab } = opened;
  assert.deepEqual(await invoke(tab, 'app_snapshot'),
    { ok: false, error: 'Command app_snapshot not allowed by ACL' });
  assert.deepEqual(await invoke(tab, 'note_model_settings'),
    { ok: false, error: 'Automatic note generation is no longer available.' });
  // The page drew the answer of a command its window is granted (whatever it was).
  const engineState = await tab.textContent('#engine-row');
  assert.ok(engineState.length > 0 && !engineState.includes('not allowed by ACL'), engineState);
});

test('a window under another label can call nothing', async (t) => {
  // Its page never gets a snapshot, so it keeps the checking card.
  const opened = await open(t, 'scratch', 'index.html',
    () => document.querySelector('#app > [data-view="startup-checking"]') !== null);
  if (!opened) return;
  assert.deepEqual(await invoke(opened.tab, 'app_snapshot'), { ok: false, error: 'Command app_snapshot not allowed by ACL' });
  assert.equal(await opened.tab.textContent('.startup-card h1'), 'Getting Murlo ready.');
});

test('a missing argument is refused with its exact text', async (t) => {
  const opened = await open(t, 'main', 'index.html', mainReady);
  if (!opened) return;
  assert.deepEqual(await invoke(opened.tab, 'start_meeting', {}), {
    ok: false,
    error: 'invalid args `retentionDays` for command `start_meeting`: command start_meeting missing required key retentionDays',
  });
  assert.deepEqual(await invoke(opened.tab, 'start_meeting', { retentionDays: 7, attestation: [true, true] }), {
    ok: false,
    error: 'invalid args `attestation` for command `start_meeting`: invalid length 2, expected struct StartAttestation with 3 elements',
  });
});

test('the content security policy blocks inline scripts and other origins', async (t) => {
  const opened = await open(t, 'main', 'index.html', mainReady);
  if (!opened) return;
  const { tab } = opened;
  const outcome = await tab.evaluate(() => new Promise((resolve) => {
    const seen = [];
    document.addEventListener('securitypolicyviolation', (event) => seen.push(event.effectiveDirective));
    const script = document.createElement('script');
    script.textContent = 'globalThis.__inlineRan = true;';
    document.head.appendChild(script);
    setTimeout(() => resolve({ ran: globalThis.__inlineRan === true, seen }), 200);
  }));
  assert.equal(outcome.ran, false, 'the inline script ran');
  assert.ok(outcome.seen.some((d) => d.startsWith('script-src')), JSON.stringify(outcome.seen));

  const fetched = await tab.evaluate(async (port) => {
    try {
      await fetch(`http://127.0.0.1:${port}/`);
      return 'fetched';
    } catch (error) {
      return 'blocked';
    }
  }, info.port);
  assert.equal(fetched, 'blocked');
});

test('pages cannot extend Object.prototype or replace the bridge', async (t) => {
  const opened = await open(t, 'main', 'index.html', mainReady);
  if (!opened) return;
  const outcome = await opened.tab.evaluate(() => {
    Object.prototype.polluted = 1;
    const replaced = (() => { try { globalThis.__SHELL__ = null; } catch (_) { /* strict callers throw */ } return globalThis.__SHELL__ !== null; })();
    return { polluted: ({}).polluted, frozen: Object.isFrozen(Object.prototype), kept: replaced };
  });
  assert.deepEqual(outcome, { polluted: undefined, frozen: true, kept: true });
});

test('window main hears shell events it listens to; settings may not listen', async (t) => {
  const main = await open(t, 'main', 'index.html', mainReady);
  if (!main) return;
  await main.tab.evaluate(async () => {
    globalThis.__heard = [];
    await globalThis.__SHELL__.event.listen('menu:new-recording', (event) => globalThis.__heard.push(event));
  });
  bridge.stdin.write('emit menu:stop null\n');
  bridge.stdin.write('emit menu:new-recording {"from":"test"}\n');
  for (let i = 0; i < 2; ++i) await stdoutLines.next();
  await main.tab.waitForFunction(() => globalThis.__heard.length > 0);
  const heard = await main.tab.evaluate(() => globalThis.__heard);
  assert.equal(heard.length, 1);
  assert.equal(heard[0].event, 'menu:new-recording');
  assert.deepEqual(heard[0].payload, { from: 'test' });

  const settings = await open(t, 'settings', 'settings.html', settingsReady);
  const refused = await settings.tab.evaluate(async () => {
    try {
      await globalThis.__SHELL__.event.listen('menu:stop', () => {});
      return 'listening';
    } catch (error) {
      return error;
    }
  });
  assert.equal(refused, 'Command plugin:event|listen not allowed by ACL');
});
