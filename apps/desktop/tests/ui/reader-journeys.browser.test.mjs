// Journeys of the meeting reader that cross the other surfaces, in headless
// chromium through the loopback page bridge to the real dispatcher and the
// real start-up: a recording that becomes a transcript and opens by itself,
// the automatic selection at launch and after a dismissed capture, and a view
// that went stale and recovers through "Refresh this meeting". Meetings are
// recorded with the scripted capture helper ($MURLO_TAPWELL_SCRIPTED) or
// written by murlo-library-seed ($MURLO_LIBRARY_SEED). Only the machine's
// audio access (`first_run_permissions`) is answered by the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, watch, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { WAIT, homeShown, violations, recordCommands, returningUserDir, seedMeeting, fulfill, missing, scratch, pageSuite, suiteBridge, suiteContext } from './harness.mjs';

pageSuite('pages-reader-journeys-', { scriptedCapture: true });

const dataDir = (name) => returningUserDir(scratch, name);

const seed = seedMeeting;

async function startOn(t, dir) {
  return suiteBridge(t, dir, { env: { TAPWELL_SCRIPT_MIC: 'stream=640', TAPWELL_SCRIPT_SYSTEM: 'stream=640' } });
}

const AUTHORIZED = { microphone: 'authorized', systemAudio: 'authorized', probeUnavailable: false, prompted: false };

// A context whose audio access is granted, and which records every view and
// capture state the page showed, in order.
async function newContext(t, bridge) {
  const context = await suiteContext(t, { viewport: { width: 1200, height: 800 } });
  await context.route('**/invoke/first_run_permissions', (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    return fulfill(route, bridge, { ok: true, value: AUTHORIZED });
  });
  await context.addInitScript(() => {
    // Counts the finished runs of the page's 900 ms timer, so that a test can
    // let the automatic selection run and show that it opened nothing.
    globalThis.__ticks = 0;
    const every = globalThis.setInterval;
    globalThis.setInterval = (fn, ms, ...rest) => every(ms === 900 ? async () => {
      try { await fn(); } finally { globalThis.__ticks += 1; }
    } : fn, ms, ...rest);
    globalThis.__shown = [];
    const note = () => {
      const shell = document.querySelector('#app > [data-view]');
      if (!shell) return;
      const reader = document.querySelector('.meeting-reader[data-meeting-id]');
      const seen = `${shell.dataset.view}/${shell.dataset.capture || ''}${reader ? `/${reader.dataset.meetingId}` : ''}`;
      if (globalThis.__shown[globalThis.__shown.length - 1] !== seen) globalThis.__shown.push(seen);
    };
    new MutationObserver(note).observe(document, { subtree: true, childList: true, attributes: true });
  });
  return context;
}

// The commands the page sent, in order.

const readerFor = (meetingId) => document.querySelector(`.meeting-reader[data-meeting-id="${meetingId}"]`) !== null;
const viewIs = (view) => document.querySelector(`#app > [data-view="${view}"]`) !== null;
const captureIs = (capture) => document.querySelector(`#app > [data-capture="${capture}"]`) !== null;
const now = () => Math.floor(Date.now() / 1000);

// Resolves once the meeting's record names `lifecycle`, checked on every
// change of its folder (the record is replaced whole).
function lifecycleReached(meetingDir, lifecycle, timeout) {
  return new Promise((resolve, reject) => {
    let last = null;
    const check = () => {
      try {
        last = JSON.parse(readFileSync(join(meetingDir, 'meeting.json'), 'utf8')).lifecycle;
      } catch (_) {
        return;
      }
      if (last === lifecycle) finish(null);
    };
    const watcher = watch(meetingDir, check);
    const timer = setTimeout(() => finish(new Error(`the meeting stayed ${last}, never ${lifecycle}`)), timeout);
    function finish(error) {
      clearTimeout(timer);
      watcher.close();
      if (error) reject(error); else resolve();
    }
    check();
  });
}

async function startRecording(tab) {
  await tab.waitForFunction(() => document.querySelector('.toolbar [data-action="open-start"]')?.disabled === false, null, WAIT);
  await tab.keyboard.press('Control+r');
  for (const box of await tab.locator('input[data-field="attestation"]').all()) await box.check();
  await tab.click('[data-action="start-recording"]');
  await tab.waitForFunction(captureIs, 'recording', WAIT);
}

// While `hidden` names a meeting, the real `library_snapshot` replies leave
// its row out, as a library that has not indexed it yet would.
async function hideFromLibrary(context) {
  const gate = { hidden: null, answered: 0, waiters: [] };
  // Resolves once a reply without the row has reached the page.
  gate.answer = () => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no library reply reached the page')), WAIT.timeout);
    gate.waiters.push(() => { clearTimeout(timer); resolve(); });
  });
  await context.route('**/invoke/library_snapshot', async (route) => {
    if (route.request().method() !== 'POST' || !gate.hidden) return route.continue();
    // The test's own request goes to the loopback address the page's name
    // stands for (node does not resolve *.localhost).
    const url = new URL(route.request().url());
    const headers = { ...route.request().headers(), host: url.host };
    url.hostname = '127.0.0.1';
    const response = await route.fetch({ url: url.href, headers });
    const json = await response.json();
    if (json.ok && Array.isArray(json.value.rows)) {
      json.value.rows = json.value.rows.filter((r) => r.meetingId !== gate.hidden);
      json.value.total = json.value.rows.length;
    }
    gate.answered += 1;
    await route.fulfill({ response, json });
    for (const resolve of gate.waiters.splice(0)) resolve();
    return undefined;
  });
  return gate;
}

test('a recording is transcribed in the background; at transcript-ready it opens in the reader by itself, after a relaunch too, and never after Back to Meetings', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('recorded');
  const first = await startOn(t, dir);
  const context = await newContext(t, first);
  const tab = await context.newPage();
  const sent = recordCommands(tab);
  await tab.goto(first.info.windows.main);
  await homeShown(tab);
  await startRecording(tab);
  const [meetingId] = readdirSync(join(dir, 'meetings')).filter((name) => !name.startsWith('.'));
  const row = `.library-row[data-meeting-id="${meetingId}"]`;
  // Let the legs carry a few seconds of audio, then stop.
  await tab.waitForFunction(() => /^0:0[2-9]$/.test(document.querySelector('.record-badge')?.textContent ?? ''), null, WAIT);
  await tab.click('[data-action="stop-recording"]');

  // The capture hands the recording to background transcription and goes
  // back to idle; the worker writes the transcript while the page stays
  // where the user is (the launch selection ran at launch).
  await lifecycleReached(join(dir, 'meetings', meetingId), 'transcript-ready', 240_000);
  await tab.waitForSelector(row, WAIT);
  assert.ok(await tab.evaluate(viewIs, 'home'));
  const order = sent.map((s) => s.command);
  assert.ok(order.lastIndexOf('library_snapshot') > order.indexOf('stop_meeting'), order.join(' '));
  const shown = await tab.evaluate(() => globalThis.__shown);
  assert.ok(!shown.some((s) => s.startsWith('meeting/')), shown.join(' | '));
  await context.close();
  assert.equal(await first.stop(), 0);

  // The next launch restores the recording as the finished capture
  // ("transcript-ready"), and the reader opens it as an ordinary meeting.
  const second = await startOn(t, dir);
  const next = await newContext(t, second);
  const library = await hideFromLibrary(next);
  const page = await next.newPage();
  await page.goto(second.info.windows.main);
  await page.waitForFunction(readerFor, meetingId, WAIT);
  assert.equal(await page.getAttribute('.app-shell', 'data-capture'), 'transcript-ready');
  assert.match(await page.textContent('.reader-caption'), / · Transcript$/);
  assert.equal(await page.getAttribute(row, 'aria-current'), 'true');

  // A reload whose library does not list the meeting yet lands on the
  // capture pane; Back to Meetings dismisses the capture, the library lists
  // the meeting, and nothing opens it afterwards.
  library.hidden = meetingId;
  const unlisted = library.answer();
  await page.reload();
  await unlisted;
  await page.waitForFunction(captureIs, 'transcript-ready', WAIT);
  await page.waitForFunction(viewIs, 'capture', WAIT);
  const shownAt = await page.evaluate(() => globalThis.__ticks);
  await page.waitForFunction((n) => globalThis.__ticks >= n + 2, shownAt, WAIT);
  assert.ok(await page.evaluate(viewIs, 'capture'), 'a meeting opened that the library does not list');
  assert.deepEqual(await page.$$eval('.terminal-actions button', (list) => list.map((b) => b.textContent)),
    ['Back to Meetings', 'Record another meeting']);
  library.hidden = null;
  const dismissed = page.waitForResponse((r) => r.url().endsWith('/invoke/dismiss_meeting'));
  await page.click('[data-action="dismiss-current"]');
  assert.equal((await (await dismissed).json()).value.capture, 'idle');
  await homeShown(page);
  await page.waitForSelector(row, WAIT);
  // Two more runs of the page's timer, each with its automatic selection: still home.
  const ticks = await page.evaluate(() => globalThis.__ticks);
  await page.waitForFunction((n) => globalThis.__ticks >= n + 2, ticks, WAIT);
  assert.ok(await page.evaluate(viewIs, 'home'), (await page.evaluate(() => globalThis.__shown)).join(' | '));

  // With the capture idle, a new page life opens the newest meeting once;
  // going to Trash afterwards is never undone.
  await page.reload();
  await page.waitForFunction(readerFor, meetingId, WAIT);
  assert.equal(await page.getAttribute('.app-shell', 'data-capture'), 'idle');
  await page.click('[data-action="open-trash"]');
  await page.waitForFunction((id) => document.querySelector(`.meeting-reader[data-meeting-id="${id}"]`) === null, meetingId, WAIT);
  const inTrash = await page.evaluate(() => globalThis.__ticks);
  await page.waitForFunction((n) => globalThis.__ticks >= n + 2, inTrash, WAIT);
  assert.equal(await page.locator('.meeting-reader').count(), 0, (await page.evaluate(() => globalThis.__shown)).join(' | '));
  assert.equal(await page.getAttribute('.trash-row', 'aria-current'), 'true');
  assert.deepEqual(await violations(page), []);
});

test('a stale view recovers through "Refresh this meeting": the note is reopened and the words typed into the stale view are saved', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('stale');
  const meetingId = '6f1d8c2a-0b41-4c1e-9a37-5d2e8f0a1c01';
  seed(dir, meetingId, now() - 3_600, ['Stale views are refused.']);
  const bridge = await startOn(t, dir);
  const context = await newContext(t, bridge);
  const tab = await context.newPage();
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, meetingId, WAIT);
  const editor = '[data-field="library-operator-note"]';
  assert.equal(await tab.isDisabled(editor), false);

  // Looking for another meeting: the sidebar filter asks the library for a
  // fresh list, which voids every handle of the open view, the note's save
  // handle among them. The open meeting stays open, hidden from the list.
  const listed = tab.waitForResponse((r) => r.url().endsWith('/invoke/library_snapshot'));
  await tab.fill('#library-search', 'budget');
  await listed;
  await tab.waitForSelector('.library-row', { state: 'detached', ...WAIT });
  assert.ok(await tab.evaluate(readerFor, meetingId), 'the filter closed the meeting');

  // The page reads the open meeting again after its own lists, and sends a
  // save refused for a voided handle once more with a fresh one; a view that
  // still cannot save is what the library answers here twice, as it does
  // when another window keeps listing in between. The toast offers the way back.
  let refusals = 0;
  await context.route('**/invoke/library_save_operator_note', (route) => {
    if (route.request().method() !== 'POST' || refusals >= 2) return route.continue();
    refusals += 1;
    return fulfill(route, bridge, { ok: false, error: { code: 'meeting-changed-unavailable', message: 'This meeting changed or is no longer available. Reopen it and try again.' } });
  });
  const refused = tab.waitForResponse((r) => r.url().endsWith('/invoke/library_save_operator_note'));
  await tab.fill(editor, 'Written into a stale view');
  const refusal = await (await refused).json();
  assert.equal(refusal.ok, false, JSON.stringify(refusal));
  await tab.waitForSelector('#toast-error', WAIT);
  assert.equal(await tab.textContent('#toast-error p'), 'This meeting changed or is no longer available. Reopen it and try again.');
  assert.equal(await tab.getAttribute('#toast-error', 'role'), 'alert');
  assert.equal(await tab.textContent('#toast-error [data-action="refresh-selected-meeting"]'), 'Refresh this meeting');
  assert.equal(await tab.textContent('#library-note-save-state'), 'Stored on this Mac');

  // Refresh this meeting: a fresh list, the same meeting opened again, and
  // the words that never reached the disk saved with the fresh handle.
  const spent = sent.filter((s) => s.command === 'library_save_operator_note').at(-1).args.handle;
  const before = sent.length;
  await tab.click('#toast-error [data-action="refresh-selected-meeting"]');
  await tab.waitForFunction(() => document.getElementById('toast-error') === null, null, WAIT);
  await tab.waitForFunction(() => document.getElementById('library-note-save-state')?.textContent === 'Saved on this Mac', null, WAIT).catch(async (e) => {
    throw new Error(`${e.message} ${await tab.evaluate(() => document.body.innerText.slice(0, 600))} ${JSON.stringify(sent.slice(before))}`);
  });
  const again = sent.slice(before);
  const order = again.map((s) => s.command);
  const listAt = order.indexOf('library_snapshot');
  const noteAt = order.indexOf('library_open_note');
  const saveAt = order.indexOf('library_save_operator_note');
  assert.ok(listAt >= 0 && noteAt > listAt && saveAt > noteAt, order.join(' '));
  assert.notEqual(again[saveAt].args.handle, spent);
  assert.equal(again[saveAt].args.text, 'Written into a stale view');
  assert.ok(await tab.evaluate(readerFor, meetingId));
  assert.equal(await tab.inputValue(editor), 'Written into a stale view');
  assert.equal(await tab.inputValue('#library-search'), 'budget');
  assert.equal(await tab.locator('.library-row').count(), 0, 'the filtered list was replaced');
  assert.deepEqual(JSON.parse(readFileSync(join(dir, 'meetings', meetingId, 'operator-note.json'), 'utf8')),
    { schema: 'operator-note/1', text: 'Written into a stale view' });
  assert.deepEqual(await violations(tab), []);
});

test('a row opened while a list voids its handle opens anyway: the list is read again and the meeting opened once more', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('voided-open');
  const first = '6f1d8c2a-0b41-4c1e-9a37-5d2e8f0a1c11';
  const second = '6f1d8c2a-0b41-4c1e-9a37-5d2e8f0a1c12';
  seed(dir, first, now() - 3_600, ['The newest meeting.']);
  seed(dir, second, now() - 7_200, ['The older meeting.']);
  const bridge = await startOn(t, dir);
  const context = await newContext(t, bridge);
  const tab = await context.newPage();
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, first, WAIT);

  // The first reading of the older meeting is refused as a list made in
  // between (the state poll's quiet reload) would have it refused.
  let refusals = 0;
  await context.route('**/invoke/library_open_note', (route) => {
    if (route.request().method() !== 'POST' || refusals >= 1) return route.continue();
    refusals += 1;
    return fulfill(route, bridge, { ok: false, error: { code: 'meeting-changed-unavailable', message: 'This meeting changed or is no longer available. Reopen it and try again.' } });
  });
  const before = sent.length;
  await tab.click(`.library-row[data-meeting-id="${second}"]`);
  await tab.waitForFunction(readerFor, second, WAIT);
  assert.equal(refusals, 1);
  const order = sent.slice(before).map((s) => s.command);
  const opens = order.filter((c) => c === 'library_open_note').length;
  assert.equal(opens, 2, order.join(' '));
  assert.equal(await tab.locator('#toast-error').count(), 0);
  assert.deepEqual(await violations(tab), []);
});
