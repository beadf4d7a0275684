// Recording from the main window in headless chromium, through the loopback
// page bridge to the real dispatcher, the real start-up and the real capture
// task. The capture helper is the scripted one (both legs stream without a
// sound server), installed in a copy of the generated resources the way the
// recording road tests install it. Its permission preflight cannot run
// without a sound server, so the test answers `first_run_permissions` (the
// machine's audio access) and nothing else.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { missingSoundTools, startPulseDaemon } from '../pulse-daemon.mjs';
import { WAIT, homeShown, keepScreenshot, startBridge, violations, fulfill, missing, scratch, xdgData, pageSuite, suiteBridge, suiteContext } from './harness.mjs';
import { skipMissing } from './skips.mjs';

const RESOURCES = process.env.MURLO_TEST_RESOURCE_DIR;

pageSuite('pages-recording-', { scriptedCapture: true });

async function recordingBridge(t, name, mic = 'stream=640') {
  const data = join(scratch, name);
  // A returning user: the first-run sheet was dismissed on an earlier launch.
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, 'first-run-seen.flag'), '', { mode: 0o600 });
  const bridge = await suiteBridge(t, data, { env: { TAPWELL_SCRIPT_MIC: mic, TAPWELL_SCRIPT_SYSTEM: 'stream=640' } });
  return { bridge, data };
}

// The audio access the page is told about; the test changes it at will.
async function permissionStandIn(context, bridge, initial) {
  const access = { report: initial };
  await context.route('**/invoke/first_run_permissions', (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    return fulfill(route, bridge, { ok: true, value: access.report });
  });
  return access;
}

const AUTHORIZED = { microphone: 'authorized', systemAudio: 'authorized', probeUnavailable: false, prompted: false };
const NOT_DETERMINED = { microphone: 'not-determined', systemAudio: 'unmeasured', probeUnavailable: false, prompted: false };

// Records every text the toolbar's record control and title showed, in order,
// and every command the page sent.
async function newContext(t) {
  const context = await suiteContext(t);
  await context.addInitScript(() => {
    globalThis.__control = [];
    globalThis.__titles = [];
    const push = (list, text) => { if (text && list[list.length - 1] !== text) list.push(text); };
    const note = () => {
      const control = document.querySelector('.toolbar [data-action="pause-recording"], .toolbar [data-action="resume-recording"]');
      if (control) push(globalThis.__control, `${control.textContent}${control.disabled ? ' (disabled)' : ''}`);
      const title = document.getElementById('toolbar-title');
      if (title) push(globalThis.__titles, title.textContent);
    };
    new MutationObserver(note).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  return context;
}

function commandLog(tab) {
  const sent = [];
  tab.on('request', (request) => {
    const match = /\/invoke\/([a-z_]+)$/.exec(request.url());
    if (match && request.method() === 'POST') sent.push(match[1]);
  });
  return sent;
}

const captureIs = (capture) => document.querySelector(`#app > [data-capture="${capture}"]`) !== null;
// The capture has ended and the page left the recording surfaces.
const recordingLeft = () => {
  const shell = document.querySelector('#app > [data-capture]');
  return shell && !['arming', 'recording', 'paused', 'stopping'].includes(shell.dataset.capture);
};

// Record from the toolbar once it is enabled: Ctrl+R, every attestation, Start.
async function recordFromTheStartSheet(tab) {
  await tab.waitForFunction(() => document.querySelector('.toolbar [data-action="open-start"]')?.disabled === false, null, WAIT);
  await tab.keyboard.press('Control+r');
  for (const box of await tab.locator('input[data-field="attestation"]').all()) await box.check();
  await tab.click('[data-action="start-recording"]');
  await tab.waitForFunction(captureIs, 'recording', WAIT);
}

const viewIs = (view) => document.querySelector(`#app > [data-view="${view}"]`) !== null;

test('record a meeting: Record gated by audio access, Ctrl+R, the start sheet, pause, resume and stop through the real capture task', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge, data } = await recordingBridge(t, 'record');
  const context = await newContext(t);
  const access = await permissionStandIn(context, bridge, NOT_DETERMINED);
  const tab = await context.newPage();
  const sent = commandLog(tab);
  await tab.goto(bridge.info.windows.main);
  await homeShown(tab);

  // Microphone not decided yet: Record is disabled and says why, as its
  // tooltip and as a caption the button names as its description.
  await tab.waitForSelector('#record-unavailable-reason', WAIT);
  const reason = 'System audio may need separate access after this.';
  assert.equal(await tab.textContent('#record-unavailable-reason'), reason);
  const record = tab.locator('.toolbar [data-action="open-start"]');
  assert.equal(await record.isDisabled(), true);
  assert.equal(await record.getAttribute('title'), reason);
  assert.equal(await record.getAttribute('aria-describedby'), 'record-unavailable-reason');
  assert.equal(await tab.getAttribute('#record-unavailable-reason', 'aria-live'), 'polite');
  await tab.keyboard.press('Control+r');
  assert.equal(await tab.locator('.start-sheet').count(), 0, 'Ctrl+R opened the sheet while Record was disabled');

  // Access granted; returning to the window reads it again.
  access.report = AUTHORIZED;
  await tab.evaluate(() => window.dispatchEvent(new Event('focus')));
  await tab.waitForFunction(() => document.querySelector('.toolbar [data-action="open-start"]')?.disabled === false, null, WAIT);
  assert.equal(await record.getAttribute('title'), 'Record (Ctrl+R)');
  assert.equal(await tab.locator('#record-unavailable-reason').count(), 0);
  assert.equal(await tab.textContent('#toolbar-title'), 'Murlo');
  assert.equal(await tab.getAttribute('[data-action="toggle-sidebar"]', 'title'), 'Toggle Sidebar (Ctrl+Shift+S)');

  // Stop from the menu while nothing records calls nothing.
  const before = sent.length;
  await bridge.ask('emit menu:stop null');
  await tab.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
  assert.ok(!sent.slice(before).includes('stop_meeting'), sent.slice(before).join(' '));

  // Ctrl+R opens the start sheet; Escape closes it; the menu item opens it again.
  await tab.keyboard.press('Control+r');
  await tab.waitForSelector('.start-sheet', WAIT);
  assert.equal(await tab.textContent('.start-sheet h2'), 'Make the start explicit.');
  await tab.keyboard.press('Escape');
  assert.equal(await tab.locator('.start-sheet').count(), 0);
  await bridge.ask('emit menu:new-recording null');
  await tab.waitForSelector('.start-sheet', WAIT);

  const start = tab.locator('[data-action="start-recording"]');
  assert.deepEqual(await tab.$$eval('#retention-days option', (list) => list.map((o) => o.textContent)), ['1 day', '7 days', '30 days']);
  assert.deepEqual(await tab.$$eval('.attestation', (list) => list.map((l) => l.textContent.trim())), [
    'Everyone in this meeting has agreed to be recorded.',
    'I am using headphones for this recording.',
    'I am the only person near this microphone.',
  ]);
  await tab.selectOption('#retention-days', '30');
  const boxes = tab.locator('input[data-field="attestation"]');
  for (let i = 0; i < 3; ++i) {
    assert.equal(await start.isDisabled(), true, `Start was enabled with ${i} of 3 boxes ticked`);
    await boxes.nth(i).check();
  }
  assert.equal(await start.isDisabled(), false);
  assert.equal(await tab.inputValue('#retention-days'), '30');

  const request = tab.waitForRequest((r) => r.url().endsWith('/invoke/start_meeting'));
  await start.click();
  const body = JSON.parse((await request).postData());
  assert.equal(body.retentionDays, 30);
  assert.deepEqual(body.attestation, { participantsConsented: true, headphones: true, operatorAlone: true });
  const { t0EpochMs, t1EpochMs, t2EpochMs } = body.journeyTiming;
  assert.ok([t0EpochMs, t1EpochMs, t2EpochMs].every(Number.isInteger), JSON.stringify(body.journeyTiming));
  assert.ok(t0EpochMs <= t1EpochMs && t1EpochMs <= t2EpochMs, JSON.stringify(body.journeyTiming));
  assert.ok(Math.abs(t0EpochMs - Date.now()) < 120_000);

  // The capture pane while arming, then recording.
  await tab.waitForFunction(viewIs, 'capture', WAIT);
  assert.equal(await tab.locator('.start-sheet').count(), 0);
  await tab.waitForFunction(captureIs, 'recording', WAIT);
  assert.equal(await tab.textContent('#toolbar-title'), 'New Recording');
  assert.equal(await tab.textContent('.capture-detail'), 'Add a short note whenever something matters.');
  assert.equal(await tab.textContent('.capture-row .row-title'), 'Recording now');
  assert.match(await tab.textContent('.record-badge'), /^\d+:\d\d$/);
  assert.equal(await tab.getAttribute('[data-action="stop-recording"]', 'title'), 'Stop (Ctrl+.)');
  // The stored note is read first; only then does the editor take input.
  const editor = tab.locator('textarea[data-field="operator-note"]');
  assert.equal(await editor.getAttribute('placeholder'), 'Write down the detail you will want to verify later.');
  await tab.waitForFunction(() => document.querySelector('textarea[data-field="operator-note"]')?.disabled === false,
    null, WAIT);
  assert.equal(await tab.textContent('#note-save-state'), 'Stored on this Mac');
  const titles = await tab.evaluate(() => globalThis.__titles);
  assert.ok(titles.includes('Preparing capture') || titles.includes('New Recording'), titles.join(' | '));

  // Typing puts the text in the meeting's private note file once the typing
  // has paused for 600 ms. A busy machine can pause the typing itself for that
  // long, which saves what was typed so far: the save of the whole text is the
  // one that must wait for the last key. The last key's time is taken in the
  // page, as the page saw it: the typing call returns to the test later than
  // that on a busy machine.
  await tab.evaluate(() => document.addEventListener('input', (event) => {
    if (event.target.dataset?.field === 'operator-note') globalThis.__lastNoteKeyAt = Date.now();
  }));
  let savedAt;
  const saveSent = tab.waitForRequest((r) => {
    if (!r.url().endsWith('/invoke/save_operator_note') || !(r.postData() ?? '').includes('Budget owner: Dana')) return false;
    savedAt = Date.now();
    return true;
  });
  await editor.pressSequentially('Budget owner: Dana', { delay: 15 });
  await saveSent;
  const quietFor = savedAt - await tab.evaluate(() => globalThis.__lastNoteKeyAt);
  assert.ok(quietFor >= 590, `saved ${quietFor} ms after the last key`);
  await tab.waitForFunction(() => document.getElementById('note-save-state')?.textContent === 'Saved on this Mac', null, WAIT);
  const [meetingId] = readdirSync(join(data, 'meetings')).filter((name) => !name.startsWith('.'));
  assert.deepEqual(JSON.parse(readFileSync(join(data, 'meetings', meetingId, 'operator-note.json'), 'utf8')),
    { schema: 'operator-note/1', text: 'Budget owner: Dana' });

  await keepScreenshot(tab, 'capture-recording-chromium.png');
  // Ctrl+F during a recording does nothing: no library load, focus stays.
  const beforeFind = sent.length;
  await tab.keyboard.press('Control+f');
  await tab.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
  assert.ok(!sent.slice(beforeFind).includes('library_snapshot'), sent.slice(beforeFind).join(' '));
  assert.notEqual(await tab.evaluate(() => document.activeElement?.id), 'library-search');
  assert.ok(await tab.evaluate(viewIs, 'capture'));

  // Pause: "Pausing…" until the capture confirms, then "Resume".
  await tab.click('[data-action="pause-recording"]');
  await tab.waitForFunction(captureIs, 'paused', WAIT);
  await tab.waitForFunction(() => document.querySelector('[data-action="resume-recording"]')?.disabled === false, null, WAIT);
  assert.equal(await tab.textContent('[data-action="resume-recording"]'), 'Resume');
  assert.match(await tab.textContent('.record-badge'), /^Paused \d+:\d\d$/);
  assert.equal(await tab.textContent('.capture-detail'), 'The meeting is still open. Your notes are still saved. Resume when you are ready.');
  assert.equal(await tab.locator('[data-action="stop-recording"]').count(), 1, 'Stop is offered from a pause');
  let seen = await tab.evaluate(() => globalThis.__control);
  assert.ok(seen.indexOf('Pausing… (disabled)') >= 0 && seen.indexOf('Pausing… (disabled)') < seen.lastIndexOf('Resume'), seen.join(' | '));

  // Resume: "Resuming…", then "Pause" again.
  await tab.click('[data-action="resume-recording"]');
  await tab.waitForFunction(captureIs, 'recording', WAIT);
  await tab.waitForFunction(() => document.querySelector('[data-action="pause-recording"]')?.disabled === false, null, WAIT);
  seen = await tab.evaluate(() => globalThis.__control);
  assert.ok(seen.lastIndexOf('Resuming… (disabled)') > seen.lastIndexOf('Resume'), seen.join(' | '));
  assert.equal(seen[seen.length - 1], 'Pause');

  // Stop: "Stopping recording" names the state while the audio is closed.
  const stopped = tab.waitForResponse((r) => r.url().endsWith('/invoke/stop_meeting'));
  await tab.click('[data-action="stop-recording"]');
  const reply = await (await stopped).json();
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.value.capture, 'stopping');
  await tab.waitForFunction(() => {
    const titles = globalThis.__titles;
    return titles.includes('Stopping recording');
  }, null, WAIT);
  // The capture ends and the page leaves the recording surfaces.
  await tab.waitForFunction(recordingLeft, null, WAIT);
  assert.equal(await tab.locator('.record-badge, [data-action="stop-recording"]').count(), 0);
  assert.deepEqual(await violations(tab), []);
});

test('a refused start keeps the start sheet open, and the next confirmation sends three equal marks', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge } = await recordingBridge(t, 'refused');
  const context = await newContext(t);
  await permissionStandIn(context, bridge, AUTHORIZED);
  // The first start is refused as the command refuses a full queue.
  let starts = 0;
  await context.route('**/invoke/start_meeting', (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    starts += 1;
    if (starts === 1) return fulfill(route, bridge, { ok: false, error: 'Murlo will accept the next recording after one finishes processing. Nothing has been discarded.' });
    return route.abort();
  });
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(() => document.querySelector('.toolbar [data-action="open-start"]')?.disabled === false, null, WAIT);
  await tab.click('.toolbar [data-action="open-start"]');
  for (const box of await tab.locator('input[data-field="attestation"]').all()) await box.check();
  await tab.click('[data-action="start-recording"]');
  // (The library refusal of this build may already be the toast; the start's refusal replaces it.)
  await tab.waitForFunction(() => document.querySelector('#toast-error p')?.textContent
    === 'Murlo will accept the next recording after one finishes processing. Nothing has been discarded.', null, WAIT);
  assert.equal(await tab.locator('.start-sheet').count(), 1, 'the refused start closed the sheet');
  await tab.waitForFunction(() => document.querySelector('[data-action="start-recording"]')?.textContent === 'Start recording', null, WAIT);
  // The attestations kept their ticks; confirming again sends equal marks.
  const again = tab.waitForRequest((r) => r.url().endsWith('/invoke/start_meeting'));
  await tab.click('[data-action="start-recording"]');
  const marks = JSON.parse((await again).postData()).journeyTiming;
  assert.equal(marks.t1EpochMs, marks.t0EpochMs);
  assert.equal(marks.t2EpochMs, marks.t0EpochMs);
  assert.deepEqual(await violations(tab), []);
});

test('record with the real capture helper on a private sound server: the operator speaks, the note is saved, Stop, and the speech becomes the meeting\'s "Me" turns', async (t) => {
  if (missing) return t.skip(missing);
  const soundMissing = missingSoundTools();
  if (soundMissing) return skipMissing(t, soundMissing);
  const pulse = await startPulseDaemon(t);
  const data = join(scratch, 'real-capture');
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, 'first-run-seen.flag'), '', { mode: 0o600 });
  // The generated resources with the real capture helper and the real
  // permission probe, both reaching the private daemon.
  const bridge = await startBridge(['--data-dir', data, '--resource-dir', RESOURCES],
    { ...process.env, XDG_DATA_HOME: xdgData, ...pulse.env });
  t.after(() => bridge.stop());
  const context = await newContext(t);
  const tab = await context.newPage();
  const sent = commandLog(tab);
  await tab.goto(bridge.info.windows.main);
  await recordFromTheStartSheet(tab);

  const speech = pulse.speech('me', 'hello world this is a test of the meeting recorder');
  const editor = tab.locator('textarea[data-field="operator-note"]');
  await tab.waitForFunction(() => document.querySelector('textarea[data-field="operator-note"]')?.disabled === false, null, WAIT);
  const spoken = pulse.play('microphone', speech);
  await editor.pressSequentially('Spoke about the recorder', { delay: 15 });
  await spoken;
  // A null sink renders in blocks of up to two seconds: leave them time to
  // reach the capture helper before stopping.
  await new Promise((resolve) => setTimeout(resolve, 2500));
  const stopped = tab.waitForResponse((r) => r.url().endsWith('/invoke/stop_meeting'));
  await tab.click('[data-action="stop-recording"]');
  const reply = await (await stopped).json();
  assert.equal(reply.ok, true, JSON.stringify(reply));
  const lastSave = sent.lastIndexOf('save_operator_note');
  assert.ok(lastSave >= 0 && lastSave < sent.indexOf('stop_meeting'), sent.join(' '));

  // The background transcription makes the meeting ready to read: its record
  // names the transcript the worker wrote from the recorded speech.
  const [meetingId] = readdirSync(join(data, 'meetings')).filter((name) => !name.startsWith('.'));
  const meetingDir = join(data, 'meetings', meetingId);
  let record;
  for (const began = Date.now(); ;) {
    record = JSON.parse(readFileSync(join(meetingDir, 'meeting.json'), 'utf8'));
    if (record.lifecycle === 'transcript-ready') break;
    assert.ok(Date.now() - began < 180_000, `no transcript: ${JSON.stringify(record)}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  const transcript = JSON.parse(readFileSync(join(meetingDir, record.artifacts.current_transcript.relative_path), 'utf8'));
  const words = (speaker) => transcript.turns.filter((turn) => turn.speaker === speaker).map((turn) => turn.text).join(' ').toLowerCase();
  for (const word of ['hello', 'world', 'test', 'meeting']) assert.ok(words('Me').includes(word), `${word} in Me: ${words('Me')}`);
  assert.equal(words('Them'), '', 'nothing played on the other side');
  assert.deepEqual(JSON.parse(readFileSync(join(meetingDir, 'operator-note.json'), 'utf8')),
    { schema: 'operator-note/1', text: 'Spoke about the recorder' });
  assert.deepEqual(await violations(tab), []);
});

test('a capture that fails while recording: after Check again its sentence on the capture pane, Record says why, Back to Meetings dismisses it', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge, data } = await recordingBridge(t, 'interrupted', 'blocks=640*10,fault=microphone_audio_stalled');
  const context = await newContext(t);
  await permissionStandIn(context, bridge, AUTHORIZED);
  const tab = await context.newPage();
  const sent = commandLog(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(() => document.querySelector('.toolbar [data-action="open-start"]')?.disabled === false, null, WAIT);
  await tab.keyboard.press('Control+r');
  for (const box of await tab.locator('input[data-field="attestation"]').all()) await box.check();
  await tab.click('[data-action="start-recording"]');
  // The failure wrote a diagnostic: start-up asks for a check first, then
  // the capture pane shows what became of the meeting.
  await tab.waitForFunction(() => document.getElementById('startup-message')?.dataset.startup === 'diagnostic-written', null, WAIT);
  await tab.click('[data-action="retry-startup"]');
  await tab.waitForFunction(captureIs, 'recovered-interrupted', WAIT);
  await tab.waitForFunction(viewIs, 'capture', WAIT);
  assert.equal(await tab.textContent('.capture-detail'), 'Review what survived before you start another recording.');
  assert.equal(await tab.textContent('#capture-context-line'),
    'Recording stopped because the microphone stopped sending audio. Check your microphone connection. Nothing was marked complete.');
  assert.ok((await tab.getAttribute('#capture-context-line', 'class')).includes('tone-attention'));
  assert.equal(await tab.textContent('#record-unavailable-reason'), 'Review what survived before you start another recording.');
  assert.deepEqual(await tab.$$eval('.terminal-actions button', (list) => list.map((b) => [b.textContent, b.className])),
    [['Back to Meetings', 'button primary']]);

  // Typing, then leaving within 600 ms: the note is saved before the dismissal.
  await tab.waitForFunction(() => document.querySelector('textarea[data-field="operator-note"]')?.disabled === false, null, WAIT);
  await tab.fill('textarea[data-field="operator-note"]', 'what survived');
  const dismissed = tab.waitForResponse((r) => r.url().endsWith('/invoke/dismiss_meeting'));
  await tab.click('[data-action="dismiss-current"]');
  const reply = await (await dismissed).json();
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.value.capture, 'idle');
  await homeShown(tab);
  // Leaving reloads the library.
  assert.ok(sent.lastIndexOf('library_snapshot') > sent.lastIndexOf('dismiss_meeting'), sent.join(' '));
  // The real note command wrote the meeting's note file before the dismissal.
  assert.ok(sent.indexOf('save_operator_note') < sent.indexOf('dismiss_meeting'), sent.join(' '));
  const meetings = readdirSync(join(data, 'meetings')).filter((name) => !name.startsWith('.'));
  assert.equal(meetings.length, 1, meetings.join(' '));
  const notePath = join(data, 'meetings', meetings[0], 'operator-note.json');
  assert.deepEqual(JSON.parse(readFileSync(notePath, 'utf8')), { schema: 'operator-note/1', text: 'what survived' });
  assert.equal(statSync(notePath).mode & 0o777, 0o600);
  await tab.waitForFunction(() => document.querySelector('.toolbar [data-action="open-start"]')?.disabled === false, null, WAIT);
  assert.deepEqual(await violations(tab), []);
});

// The stored note and context kept in memory and answered by the test, so
// that what the page loads, when its editors take input and when it saves
// can be followed and held (the journey above uses the real commands).
async function noteStandIn(context, bridge) {
  const store = { note: '', context: '', saves: [], hold: null };
  const answer = (kind) => async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    if (store.hold) await store.hold;
    return fulfill(route, bridge, { ok: true, value: { text: store[kind], unreadable: false } });
  };
  const save = (kind) => (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    const { text } = JSON.parse(route.request().postData());
    store[kind] = text;
    store.saves.push([kind, text, Date.now()]);
    return fulfill(route, bridge, { ok: true, value: { unreadable: false } });
  };
  await context.route('**/invoke/operator_note', answer('note'));
  await context.route('**/invoke/meeting_context', answer('context'));
  await context.route('**/invoke/save_operator_note', save('note'));
  await context.route('**/invoke/save_meeting_context', save('context'));
  return store;
}

test('the live note: loaded before it takes input, autosaved after 600 ms, kept across a reload during a pause, flushed ahead of Stop', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge } = await recordingBridge(t, 'live-note');
  const context = await newContext(t);
  await permissionStandIn(context, bridge, AUTHORIZED);
  const store = await noteStandIn(context, bridge);
  store.note = 'stored before';
  const tab = await context.newPage();
  const sent = commandLog(tab);
  await tab.goto(bridge.info.windows.main);
  await recordFromTheStartSheet(tab);
  const editor = tab.locator('textarea[data-field="operator-note"]');
  await tab.waitForFunction(() => document.querySelector('textarea[data-field="operator-note"]')?.disabled === false, null, WAIT);
  assert.equal(await editor.inputValue(), 'stored before');
  assert.equal(await tab.textContent('#note-save-state'), 'Saved on this Mac');

  // Typing: "Stored on this Mac" at every key; a save only once the typing
  // has paused for 600 ms, with the text as of the key before the pause; the
  // last save holds the whole text. (Typed without a pause, that is one save;
  // a busy machine can itself hold the typing up for 600 ms and so save a part
  // first, which is right too.)
  await editor.press('End');
  await tab.evaluate(() => {
    globalThis.__typed = [];
    // On the document, so it runs after the page's own handling of the key.
    document.addEventListener('input', (event) => {
      if (event.target.dataset?.field !== 'operator-note') return;
      globalThis.__typed.push([Date.now(), event.target.value, document.getElementById('note-save-state')?.textContent]);
    });
  });
  await editor.pressSequentially(' and after', { delay: 20 });
  await tab.waitForFunction(() => document.getElementById('note-save-state')?.textContent === 'Saved on this Mac', null, WAIT);
  const typed = await tab.evaluate(() => globalThis.__typed);
  const shown = JSON.stringify({ typed, saves: store.saves });
  assert.equal(typed.length, ' and after'.length, shown);
  assert.ok(typed.every(([, , state]) => state === 'Stored on this Mac'), shown);
  assert.deepEqual(store.saves.at(-1)?.slice(0, 2), ['note', 'stored before and after'], shown);
  for (const [kind, text, at] of store.saves) {
    assert.equal(kind, 'note', shown);
    const key = typed.findLastIndex(([, value]) => value === text);
    assert.ok(key >= 0 && at - typed[key][0] >= 590, `a save not after a pause: ${shown}`);
    assert.ok(key === typed.length - 1 || typed[key + 1][0] - typed[key][0] >= 590, `a save during typing: ${shown}`);
  }
  const saves = store.saves.length;

  // A reload during a pause reads the stored note before the editor takes input.
  await tab.click('[data-action="pause-recording"]');
  await tab.waitForFunction(() => document.querySelector('[data-action="resume-recording"]')?.disabled === false, null, WAIT);
  let release;
  store.hold = new Promise((resolve) => { release = resolve; });
  await tab.reload();
  await tab.waitForFunction(captureIs, 'paused', WAIT);
  await tab.waitForSelector('textarea[data-field="operator-note"]', WAIT);
  assert.equal(await editor.isDisabled(), true, 'the editor took input before the stored note was read');
  store.hold = null;
  release();
  await tab.waitForFunction(() => document.querySelector('textarea[data-field="operator-note"]')?.disabled === false, null, WAIT);
  assert.equal(await editor.inputValue(), 'stored before and after');
  assert.equal(store.saves.length, saves, 'the reload wrote the note');

  // Backspace in the note edits text; it never opens a sheet.
  await editor.press('End');
  await editor.pressSequentially('x');
  await editor.press('Backspace');
  assert.equal(await editor.inputValue(), 'stored before and after');
  assert.equal(await tab.locator('.modal-backdrop').count(), 0);

  // The global note shortcut focuses the note, caret at the end.
  await tab.evaluate(() => document.activeElement.blur());
  await bridge.ask('emit note-capture-hotkey null');
  await tab.waitForFunction(() => document.activeElement?.dataset?.field === 'operator-note', null, WAIT);
  assert.deepEqual(await tab.evaluate(() => {
    const e = document.activeElement;
    return [e.selectionStart, e.selectionEnd, e.selectionDirection];
  }), [23, 23, 'forward']);

  // Text typed right before Stop is saved ahead of it.
  await editor.press('End');
  await editor.pressSequentially('!');
  await tab.click('[data-action="stop-recording"]');
  await tab.waitForFunction(() => globalThis.__titles.includes('Stopping recording'), null, WAIT);
  await tab.waitForFunction(() => document.querySelector('[data-action="stop-recording"]') === null, null, WAIT);
  assert.equal(store.note, 'stored before and after!');
  const lastSave = sent.lastIndexOf('save_operator_note');
  assert.ok(lastSave >= 0 && lastSave < sent.indexOf('stop_meeting'), sent.join(' '));
  assert.deepEqual(await violations(tab), []);
});

// Holds each call of `command` until a state poll sent after it has been
// answered, as a busy machine can: the poll reads the state from before the
// command took effect, and its answer reaches the page first. Counts the
// calls held.
async function answerAPollFirst(context, command) {
  const held = { count: 0 };
  let wanted = null;
  await context.route('**/invoke/app_snapshot', (route) => {
    if (route.request().method() === 'POST' && wanted) {
      const take = wanted;
      wanted = null;
      take(route.request());
    }
    return route.fallback();
  });
  await context.route(`**/invoke/${command}`, async (route) => {
    if (route.request().method() === 'POST') {
      const poll = await new Promise((resolve) => { wanted = resolve; });
      await poll.response();
      held.count += 1;
    }
    return route.fallback();
  });
  return held;
}

// Lets `command` through only once a state poll sent after it has been
// answered by the application, and delivers that poll's answer to the page
// only after the command's own: the poll is numbered after the command but
// holds the state from before it. Counts the calls held.
// Sends a routed request on to the bridge by its loopback address (node does
// not resolve the page's *.localhost name).
function fetchFromBridge(route) {
  const url = new URL(route.request().url());
  const headers = { ...route.request().headers(), host: url.host };
  url.hostname = '127.0.0.1';
  return route.fetch({ url: url.href, headers });
}

async function answerAPollAfter(context, command) {
  const held = { count: 0 };
  let wanted = null;
  await context.route('**/invoke/app_snapshot', async (route) => {
    if (route.request().method() !== 'POST' || !wanted) return route.fallback();
    const take = wanted;
    wanted = null;
    const response = await fetchFromBridge(route);
    take.fetched();
    await take.answered;
    return route.fulfill({ response });
  });
  await context.route(`**/invoke/${command}`, async (route) => {
    if (route.request().method() !== 'POST') return route.fallback();
    const take = {};
    const fetched = new Promise((resolve) => { take.fetched = resolve; });
    let answered;
    take.answered = new Promise((resolve) => { answered = resolve; });
    wanted = take;
    await fetched;
    const response = await fetchFromBridge(route);
    await route.fulfill({ response });
    held.count += 1;
    answered();
  });
  return held;
}

test('a state poll answered ahead of Resume or Stop undoes neither: "Resuming…", then "Stopping recording"', async (t) => {
  if (missing) return t.skip(missing);
  const { bridge } = await recordingBridge(t, 'poll-ahead');
  const context = await newContext(t);
  await permissionStandIn(context, bridge, AUTHORIZED);
  const resumes = await answerAPollFirst(context, 'resume_meeting');
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await recordFromTheStartSheet(tab);
  await tab.click('[data-action="pause-recording"]');
  await tab.waitForFunction(() => document.querySelector('[data-action="resume-recording"]')?.disabled === false, null, WAIT);

  // Once clicked, Resume is never offered again: "Resuming…" until the capture confirms.
  const before = (await tab.evaluate(() => globalThis.__control)).length;
  await tab.click('[data-action="resume-recording"]');
  await tab.waitForFunction(() => document.querySelector('[data-action="pause-recording"]')?.disabled === false, null, WAIT);
  const seen = (await tab.evaluate(() => globalThis.__control)).slice(before);
  assert.ok(seen.includes('Resuming… (disabled)') && !seen.includes('Resume'), seen.join(' | '));
  assert.equal(resumes.count, 1);

  // The same with the poll's answer arriving after Resume's own.
  await context.unroute('**/invoke/resume_meeting');
  const late = await answerAPollAfter(context, 'resume_meeting');
  const stops = await answerAPollFirst(context, 'stop_meeting');
  await tab.click('[data-action="pause-recording"]');
  await tab.waitForFunction(() => document.querySelector('[data-action="resume-recording"]')?.disabled === false, null, WAIT);
  const beforeAgain = (await tab.evaluate(() => globalThis.__control)).length;
  await tab.click('[data-action="resume-recording"]');
  await tab.waitForFunction(() => document.querySelector('[data-action="pause-recording"]')?.disabled === false, null, WAIT);
  const seenAgain = (await tab.evaluate(() => globalThis.__control)).slice(beforeAgain);
  assert.ok(seenAgain.includes('Resuming… (disabled)') && !seenAgain.includes('Resume'), seenAgain.join(' | '));
  assert.equal(late.count, 1);

  // Once clicked, Stop is never offered again, and its own answer names the
  // state while the audio is closed.
  await tab.evaluate(() => {
    globalThis.__stop = [];
    const note = () => {
      const stop = document.querySelector('[data-action="stop-recording"]');
      const now = stop ? (stop.disabled ? 'disabled' : 'enabled') : 'gone';
      if (globalThis.__stop.at(-1) !== now) globalThis.__stop.push(now);
    };
    note();
    new MutationObserver(note).observe(document, { subtree: true, childList: true, attributes: true });
  });
  await tab.click('[data-action="stop-recording"]');
  await tab.waitForFunction(recordingLeft, null, WAIT);
  const stop = await tab.evaluate(() => globalThis.__stop);
  assert.equal(stop.lastIndexOf('enabled'), 0, stop.join(' | '));
  assert.ok(await tab.evaluate(() => globalThis.__titles.includes('Stopping recording')));
  assert.equal(stops.count, 1);
  assert.equal(await tab.locator('#toast-error').count(), 0);
});
