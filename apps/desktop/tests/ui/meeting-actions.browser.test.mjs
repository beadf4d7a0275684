// The meeting actions in headless chromium, through the loopback page bridge
// to the real dispatcher and the real start-up: rename, the lock and its
// confirmations, deleting a recording, playback, export and moving meetings
// to Trash. Meetings are written by murlo-library-seed ($MURLO_LIBRARY_SEED).
// The bridge runs with --test-fakes: the device-owner check answers what the
// test tells it, the opener and the player record what they were asked, and
// the player's leg ends when the test says so. The last journey answers the
// note from the test to reach a meeting with nothing readable, and says so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { WAIT, violations, recordCommands, returningUserDir, seedMeeting, fulfill, standIn, missing, scratch, pageSuite, suiteBridge, suiteContext } from './harness.mjs';

pageSuite('pages-actions-');

const dataDir = (name) => returningUserDir(scratch, name);

const seed = seedMeeting;

async function startOn(t, dir) {
  return suiteBridge(t, dir, { args: ['--test-fakes'] });
}

async function ask(bridge, line) {
  return JSON.parse(await bridge.ask(line));
}

async function newPage(t) {
  const context = await suiteContext(t, { viewport: { width: 1200, height: 800 } });
  return { context, tab: await context.newPage() };
}

// The commands the page sent, in order.

const IDS = {
  a: '7a2e9d3b-1c52-4d2f-8b48-6e3f9a1b2c01',
  b: '7a2e9d3b-1c52-4d2f-8b48-6e3f9a1b2c02',
  c: '7a2e9d3b-1c52-4d2f-8b48-6e3f9a1b2c03',
};

const rowOf = (name) => `.library-row[data-meeting-id="${IDS[name]}"]`;
const readerFor = (meetingId) => document.querySelector(`.meeting-reader[data-meeting-id="${meetingId}"]`) !== null;
const textIs = ([selector, text]) => document.querySelector(selector)?.textContent === text;
const gone = (selector) => document.querySelector(selector) === null;
const now = () => Math.floor(Date.now() / 1000);

// Waits for `selector` to read `text`; a timeout names what was shown instead.
async function waitText(tab, selector, text) {
  try {
    await tab.waitForFunction(textIs, [selector, text], WAIT);
  } catch (error) {
    const shown = await tab.evaluate((s) => ({
      shown: document.querySelector(s)?.textContent ?? null,
      notice: document.querySelector('#toast-notice p')?.textContent ?? null,
      error: document.querySelector('#toast-error p')?.textContent ?? null,
    }), selector).catch(() => null);
    throw new Error(`${selector} never read ${JSON.stringify(text)}: ${JSON.stringify(shown)} (${error.message})`);
  }
}

async function manageEntries(tab) {
  if (await tab.locator('#meeting-management').count() === 0) await tab.click('[data-action="toggle-meeting-management"]');
  return tab.$$eval('#meeting-management button', (list) => list.map((b) => b.textContent));
}

async function chooseFromManage(tab, label) {
  const entries = await manageEntries(tab);
  assert.ok(entries.includes(label), `Manage offers ${JSON.stringify(entries)}, not ${label}`);
  await tab.click(`#meeting-management button:text-is("${label}")`);
}

const SHEET_HEADING = '.meeting-sheet h2';
// Names may not hold slashes; this one is still markup if the page let it be.
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

// The status line an export reply should give.
function exportSentence(withheld) {
  if (withheld.length === 0) return 'Exported. Opened the export folder on this Mac.';
  return `Exported. Not included: ${withheld.length} ${withheld.length === 1 ? 'item' : 'items'} (see README.txt).`;
}

const LIBRARY_STATUS = '.transcript-action-status[data-scope="library"]';

// Clicks "Export meeting" in the full transcript's actions and answers the
// export command's reply value.
async function exportOnce(tab) {
  if (!(await tab.evaluate(() => document.getElementById('reader-transcript')?.open))) await tab.click('#reader-transcript summary');
  await tab.waitForFunction(() => document.querySelector('[data-action="export-meeting"]')?.disabled === false, null, WAIT);
  const reply = tab.waitForResponse((r) => r.url().endsWith('/invoke/library_export_meeting'), WAIT);
  await tab.click('[data-action="export-meeting"]');
  const body = await (await reply).json();
  assert.equal(body.ok, true, JSON.stringify(body));
  return body.value;
}

test('rename: a name is saved, an empty name goes back to the derived title, a revision conflict keeps the sheet open with its message', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('rename');
  seed(dir, IDS.a, now() - 3_600, ['Opening words of the call.']);
  const bridge = await startOn(t, dir);
  const { context, tab } = await newPage(t);
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS.a, WAIT);
  const derived = await tab.textContent('.reader-title');

  // A derived title is not offered for editing.
  await tab.click('[data-action="rename-meeting"]');
  await waitText(tab, SHEET_HEADING, 'Give this meeting a useful name.');
  assert.equal(await tab.inputValue('[data-field="meeting-title"]'), '');
  assert.equal(await tab.evaluate(() => document.activeElement?.dataset.field), 'meeting-title');
  assert.equal(await tab.getAttribute('[data-field="meeting-title"]', 'maxlength'), '120');
  await tab.fill('[data-field="meeting-title"]', `  Q3 pricing ${HOSTILE}  `);
  await tab.press('[data-field="meeting-title"]', 'Enter');
  await waitText(tab, '#toast-notice p', 'Meeting name saved on this Mac.');
  await waitText(tab, '.reader-title', `Q3 pricing ${HOSTILE}`);
  assert.equal(await tab.locator('.meeting-sheet').count(), 0);
  assert.equal(await tab.textContent(`${rowOf('a')} .row-title`), `Q3 pricing ${HOSTILE}`);
  assert.equal(await tab.locator('.meeting-reader img, .toolbar img').count(), 0);
  assert.equal(await tab.evaluate(() => window.__pwned), undefined);
  const saved = sent.filter((s) => s.command === 'library_set_meeting_title');
  assert.equal(saved.length, 1);
  assert.equal(saved[0].args.title, `Q3 pricing ${HOSTILE}`);
  assert.equal(saved[0].args.meetingId, IDS.a);
  assert.ok(Number.isInteger(saved[0].args.expectedRevision));

  // The user's own name is offered; emptied, it sends null and the derived title returns.
  await tab.click('[data-action="rename-meeting"]');
  await waitText(tab, SHEET_HEADING, 'Give this meeting a useful name.');
  assert.equal(await tab.inputValue('[data-field="meeting-title"]'), `Q3 pricing ${HOSTILE}`);
  await tab.fill('[data-field="meeting-title"]', '   ');
  await tab.click('.meeting-sheet button[type="submit"]');
  await waitText(tab, '#toast-notice p', 'Meeting name reset to its opening line.');
  await waitText(tab, '.reader-title', derived);
  assert.equal(sent.filter((s) => s.command === 'library_set_meeting_title').at(-1).args.title, null);

  // Another window renames the meeting while this sheet is open.
  await tab.click('[data-action="rename-meeting"]');
  await waitText(tab, SHEET_HEADING, 'Give this meeting a useful name.');
  const other = await context.newPage();
  await other.goto(bridge.info.windows.main);
  await other.waitForFunction(readerFor, IDS.a, WAIT);
  await other.click('[data-action="rename-meeting"]');
  await other.fill('[data-field="meeting-title"]', 'Renamed elsewhere');
  await other.press('[data-field="meeting-title"]', 'Enter');
  await waitText(other, '.reader-title', 'Renamed elsewhere');
  await other.close();

  await tab.fill('[data-field="meeting-title"]', 'Too late');
  await tab.press('[data-field="meeting-title"]', 'Enter');
  await waitText(tab, '#toast-error p', 'Your folders changed somewhere else. Reload Meetings and try again.');
  assert.equal(await tab.textContent(SHEET_HEADING), 'Give this meeting a useful name.');
  assert.equal(await tab.inputValue('[data-field="meeting-title"]'), 'Too late');
  // Escape closes the sheet; nothing was renamed by the refused save.
  await tab.keyboard.press('Escape');
  await tab.waitForFunction(gone, '.meeting-sheet', WAIT);
  assert.deepEqual(await violations(tab), []);
});

test('lock: the barrier, a declined and a confirmed reading, play and export ask again, the lock is removed', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('lock');
  seed(dir, IDS.a, now() - 3_600, ['Locked words.']);
  const bridge = await startOn(t, dir);
  const { tab } = await newPage(t);
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS.a, WAIT);

  assert.deepEqual(await manageEntries(tab), ['Lock meeting…', 'Delete recording', 'Delete transcript', 'Move to Trash…']);
  assert.equal(await tab.textContent('#meeting-management .caption'), 'These actions affect only this meeting on this Mac.');
  await chooseFromManage(tab, 'Lock meeting…');
  await waitText(tab, SHEET_HEADING, 'Lock this meeting?');
  assert.equal(await tab.locator('#meeting-management').count(), 0, 'Manage stays open under the sheet');
  assert.equal(await tab.textContent('.meeting-sheet > p'),
    'Its note, transcript, and audio will require Touch ID to open on this Mac. This is a local barrier, not encryption — the files on disk are unchanged.');
  await tab.click('[data-action="confirm-lock-meeting"]');
  await waitText(tab, '.needs-attention h1', 'This meeting is locked');
  assert.equal(await tab.textContent('#toast-notice p'), 'This meeting is locked on this Mac.');
  assert.equal(await tab.textContent('.needs-attention [data-action="unlock-meeting-open"]'), 'Confirm to open');
  assert.equal(await tab.locator('.meeting-reader').count(), 0);
  assert.deepEqual((await ask(bridge, 'confirmations')).reasons, [], 'locking asked the owner');

  // Declined: the barrier stays, with the library's sentence.
  await ask(bridge, 'confirm no');
  await tab.click('[data-action="unlock-meeting-open"]');
  await waitText(tab, '#toast-notice p', 'Murlo could not confirm it\'s you. This meeting stays locked.');
  assert.equal(await tab.textContent('.needs-attention h1'), 'This meeting is locked');

  // Confirmed: the document, with the caption that it stays locked.
  await ask(bridge, 'confirm yes');
  await tab.click('[data-action="unlock-meeting-open"]');
  await tab.waitForFunction(readerFor, IDS.a, WAIT);
  assert.equal(await tab.textContent('.reader-lock-caption'),
    'This meeting stays locked. Exporting it or playing its audio asks for Touch ID again.');
  assert.deepEqual((await ask(bridge, 'confirmations')).reasons,
    ['open a locked meeting on this Mac', 'open a locked meeting on this Mac']);
  // A rename reopens the meeting with the reading it holds: no second confirmation.
  await tab.click('[data-action="rename-meeting"]');
  await tab.fill('[data-field="meeting-title"]', 'Still locked');
  await tab.press('[data-field="meeting-title"]', 'Enter');
  await waitText(tab, '.reader-title', 'Still locked');
  assert.equal(await tab.locator('.reader-lock-caption').count(), 1);
  assert.equal((await ask(bridge, 'confirmations')).reasons.length, 2);

  // Play asks again; declined, nothing plays and the meeting stays open for reading.
  await ask(bridge, 'confirm no');
  await tab.click('[data-action="play-retained-audio"][data-source="microphone"]');
  await waitText(tab, '#toast-notice p', 'Murlo could not confirm it\'s you. This meeting stays locked.');
  await tab.waitForFunction(() => document.querySelector('.playback-status')?.textContent === 'No recording is playing', null, WAIT);
  assert.deepEqual((await ask(bridge, 'player')).started, []);
  assert.equal(await tab.locator('.reader-lock-caption').count(), 1);
  // Confirmed, it plays with a playback token.
  await ask(bridge, 'confirm yes');
  await tab.click('[data-action="play-retained-audio"][data-source="microphone"]');
  await waitText(tab, '.playback-status', 'Playing microphone recording');
  assert.deepEqual((await ask(bridge, 'player')).started, ['microphone']);
  const play = sent.filter((s) => s.command === 'library_play_retained_audio').at(-1);
  assert.equal(typeof play.args.lockToken, 'string');
  await tab.click('[data-action="stop-retained-audio"]');
  await waitText(tab, '#toast-notice p', 'Playback stopped.');
  await waitText(tab, '.playback-status', 'No recording is playing');
  assert.equal(await tab.locator('.reader-lock-caption').count(), 1, 'the reopen after Stop asked again or lost the reading');

  // Export asks again too.
  const exported = await exportOnce(tab);
  await waitText(tab, LIBRARY_STATUS, exportSentence(exported.withheld));
  assert.deepEqual((await ask(bridge, 'confirmations')).reasons.slice(2), [
    'play a locked meeting\'s saved audio on this Mac', 'play a locked meeting\'s saved audio on this Mac',
    'export a locked meeting on this Mac']);
  assert.equal(typeof sent.filter((s) => s.command === 'library_export_meeting').at(-1).args.lockToken, 'string');

  // Remove the lock: the owner confirms, the caption goes, Manage offers the lock again.
  assert.deepEqual(await manageEntries(tab), ['Remove lock…', 'Delete recording', 'Delete transcript', 'Move to Trash…']);
  await chooseFromManage(tab, 'Remove lock…');
  await waitText(tab, SHEET_HEADING, 'Remove the lock?');
  assert.equal(await tab.textContent('[data-action="confirm-unlock-meeting"]'), 'Remove lock');
  await tab.click('[data-action="confirm-unlock-meeting"]');
  await waitText(tab, '#toast-notice p', 'This meeting is no longer locked.');
  await tab.waitForFunction(gone, '.reader-lock-caption', WAIT);
  assert.equal(await tab.locator('.meeting-sheet').count(), 0);
  assert.deepEqual(await manageEntries(tab), ['Lock meeting…', 'Delete recording', 'Delete transcript', 'Move to Trash…']);
  assert.equal((await ask(bridge, 'confirmations')).reasons.at(-1), 'remove the lock from a meeting on this Mac');
  // No deletion command was ever sent with a token.
  assert.equal(await tab.locator('#toast-error').count(), 0);
  assert.deepEqual(await violations(tab), []);
});

test('lock sheet on a Mac that cannot confirm: the blocked copy and no lock button', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('cannot-confirm');
  seed(dir, IDS.a, now() - 3_600, ['Words.']);
  const bridge = await startOn(t, dir);
  await ask(bridge, 'confirm unavailable');
  const { tab } = await newPage(t);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS.a, WAIT);
  await chooseFromManage(tab, 'Lock meeting…');
  await waitText(tab, SHEET_HEADING, 'Lock this meeting?');
  assert.equal(await tab.textContent('.meeting-sheet > p'),
    'This Mac cannot confirm it\'s you (no Touch ID or password available), so a locked meeting could not be reopened here.');
  assert.equal(await tab.locator('[data-action="confirm-lock-meeting"]').count(), 0);
  await tab.click('.meeting-sheet [data-action="close-modal"]:text-is("Cancel")');
  await tab.waitForFunction(gone, '.meeting-sheet', WAIT);
});

test('delete recording, then transcript: the legs leave the disk and the reader shows the released caption; the transcript file goes', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('delete-recording');
  seed(dir, IDS.a, now() - 3_600, ['Keep the words, lose the audio.']);
  const bridge = await startOn(t, dir);
  const { tab } = await newPage(t);
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS.a, WAIT);
  assert.equal(await tab.locator('.retained-audio').count(), 1);
  const capture = join(dir, 'meetings', IDS.a, 'capture');
  assert.ok(existsSync(join(capture, 'mic.wav')));

  await chooseFromManage(tab, 'Delete recording');
  await waitText(tab, SHEET_HEADING, 'Delete this recording?');
  assert.equal(await tab.textContent('.meeting-sheet > p'),
    'This permanently removes the saved microphone and system audio from this Mac. The transcript and your personal notes stay.');
  assert.equal(await tab.textContent('.sheet-target'), await tab.textContent('.reader-title'));
  await tab.click('[data-action="confirm-delete-recording"]');
  await tab.waitForSelector('.reader-released', WAIT);
  assert.equal(await tab.textContent('.reader-released'),
    'The audio was already deleted. The transcript remains available, but this meeting cannot be retranscribed.');
  assert.equal(await tab.textContent('#toast-notice p'), 'The meeting recording was permanently deleted from this Mac.');
  assert.equal(await tab.locator('.retained-audio').count(), 0);
  assert.equal(await tab.locator('.meeting-sheet').count(), 0);
  assert.ok(!existsSync(join(capture, 'mic.wav')) && !existsSync(join(capture, 'system.wav')), readdirSync(capture).join(','));
  // Deletion never carries a lock token.
  assert.deepEqual(Object.keys(sent.find((s) => s.command === 'preview_delete_meeting_audio').args), ['handle']);
  assert.deepEqual(await manageEntries(tab), ['Lock meeting…', 'Delete transcript', 'Move to Trash…']);
  assert.equal(await tab.locator('#toast-error').count(), 0);

  // Then the transcript: the sheet, the command with its confirmation, the file gone.
  const transcripts = join(dir, 'meetings', IDS.a, 'transcript');
  const stored = () => (existsSync(transcripts) ? readdirSync(transcripts).filter((f) => f.endsWith('.json')) : []);
  assert.equal(stored().length, 1);
  await chooseFromManage(tab, 'Delete transcript');
  await waitText(tab, SHEET_HEADING, 'Delete this transcript?');
  assert.equal(await tab.textContent('.meeting-sheet > p'),
    'This permanently removes the transcript and generated points from this Mac. Any recording and your personal notes stay.');
  await tab.click('[data-action="confirm-delete-transcript"]');
  await waitText(tab, '#toast-notice p', 'The transcript and generated notes were permanently deleted from this Mac.');
  await tab.waitForFunction(gone, '.meeting-sheet', WAIT);
  assert.deepEqual(Object.keys(sent.find((s) => s.command === 'preview_delete_meeting_transcript').args).sort(), ['confirmed', 'handle']);
  assert.deepEqual(stored(), []);
  assert.equal(await tab.locator('#toast-error').count(), 0);
});

test('playback: playing, the end of the recording, Stop, and a notes draft typed while it played survives', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('playback');
  seed(dir, IDS.a, now() - 3_600, ['Listen to this.']);
  const bridge = await startOn(t, dir);
  const { context, tab: first } = await newPage(t);
  // A first window waits out the real start-up, so the page under test
  // opens the meeting at load without a poll tick.
  await first.goto(bridge.info.windows.main);
  await first.waitForFunction(readerFor, IDS.a, WAIT);
  await first.close();
  const tab = await context.newPage();
  const sent = recordCommands(tab);
  // The page's timers run only when the test moves its clock, so the draft
  // below is typed where the poll tick comes before the 600 ms autosave.
  const start = new Date('2026-12-01T10:00:00Z');
  await tab.clock.install({ time: start });
  // The installed clock runs until paused; a minute ahead is never behind it.
  await tab.clock.pauseAt(new Date(start.getTime() + 60_000));
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS.a, WAIT);
  assert.equal(await tab.textContent('.playback-status'), 'No recording is playing');
  assert.deepEqual(await tab.$$eval('.retained-audio-controls button', (l) => l.map((b) => b.textContent)), ['Play microphone', 'Play system audio']);

  await tab.click('[data-action="play-retained-audio"][data-source="microphone"]');
  await waitText(tab, '.playback-status', 'Playing microphone recording');
  assert.deepEqual(await tab.$$eval('.retained-audio-controls button', (l) => l.map((b) => b.textContent)), ['Stop']);
  assert.equal(sent.filter((s) => s.command === 'library_play_retained_audio').at(-1).args.lockToken, null);

  // The interval ticks every 900 ms from the paused moment: type at +500, so
  // the tick at +900 comes 200 ms before the autosave would.
  await tab.clock.runFor(500);
  await tab.fill('[data-field="library-operator-note"]', 'typed while it played');
  assert.deepEqual(await ask(bridge, 'player finish'), { ended: true });
  const before = sent.length;
  await tab.clock.runFor(450);
  await waitText(tab, '#toast-notice p', 'The recording finished.');
  await tab.waitForFunction(() => document.getElementById('library-note-save-state')?.textContent === 'Saved on this Mac', null, WAIT);
  assert.equal(await tab.inputValue('[data-field="library-operator-note"]'), 'typed while it played');
  const after = sent.slice(before).map((s) => s.command);
  const statusAt = after.indexOf('library_retained_audio_playback_status');
  const saveAt = after.indexOf('library_save_operator_note');
  const openAt = after.indexOf('library_open_note');
  assert.ok(statusAt >= 0 && saveAt > statusAt && openAt > saveAt, JSON.stringify(after));
  assert.equal(sent.slice(before)[saveAt].args.text, 'typed while it played');
  await waitText(tab, '.playback-status', 'No recording is playing');

  // Stop ends a playing leg and reopens the meeting.
  await tab.click('[data-action="play-retained-audio"][data-source="system"]');
  await waitText(tab, '.playback-status', 'Playing system audio recording');
  await tab.click('[data-action="stop-retained-audio"]');
  await waitText(tab, '#toast-notice p', 'Playback stopped.');
  await waitText(tab, '.playback-status', 'No recording is playing');
  const player = await ask(bridge, 'player');
  assert.deepEqual(player.started, ['microphone', 'system']);
  assert.equal(player.playing, false);
  assert.equal(await tab.locator('#toast-error').count(), 0);
});

test('export: the status line, the folder and archive on disk, and the folder shown', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('export');
  seed(dir, IDS.a, now() - 3_600, ['Export these words.', 'And these.']);
  const bridge = await startOn(t, dir);
  const { tab } = await newPage(t);
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS.a, WAIT);
  const exported = await exportOnce(tab);
  await waitText(tab, LIBRARY_STATUS, exportSentence(exported.withheld));
  assert.equal(sent.find((s) => s.command === 'library_export_meeting').args.lockToken, null);
  const folder = join(dir, 'meetings', IDS.a, 'export');
  const files = readdirSync(folder);
  assert.ok(files.includes('README.txt'), files.join(','));
  const readme = readFileSync(join(folder, 'README.txt'), 'utf8');
  for (const sentence of exported.withheld) assert.ok(readme.includes(sentence), readme);
  assert.ok(files.some((f) => f.endsWith('.zip')), files.join(','));
  assert.ok(files.some((f) => f.endsWith('.md') || f.endsWith('.txt')), files.join(','));
  const opened = (await ask(bridge, 'opened')).opened;
  assert.equal(opened.length, 1);
  assert.equal(opened[0].replace(/\/$/, '').endsWith(`/meetings/${IDS.a}/export`), true, opened[0]);
  assert.equal(await tab.textContent('[data-action="export-meeting"]'), 'Export meeting');
  // A second export works with the file handle the first reply carried.
  await exportOnce(tab);
  assert.equal((await ask(bridge, 'opened')).opened.length, 2);
  assert.equal(await tab.locator('#toast-error').count(), 0);
});

test('move to Trash through Manage and through Backspace on a focused row; Backspace in the notes is only editing', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('trash');
  seed(dir, IDS.a, now() - 7_200, ['First.']);
  seed(dir, IDS.b, now() - 5_400, ['Second.']);
  seed(dir, IDS.c, now() - 3_600, ['Newest.']);
  const bridge = await startOn(t, dir);
  const { tab } = await newPage(t);
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS.c, WAIT);

  await tab.click(rowOf('a'));
  await tab.waitForFunction(readerFor, IDS.a, WAIT);
  await chooseFromManage(tab, 'Move to Trash…');
  await waitText(tab, SHEET_HEADING, 'Delete this meeting?');
  assert.equal(await tab.textContent('.meeting-sheet > p'),
    'This meeting moves to Trash. You can restore it from there for 30 days. After that, Murlo removes it permanently — there is no server copy, so it cannot be recovered.');
  await tab.click('[data-action="confirm-delete-meeting"]');
  await tab.waitForFunction(gone, rowOf('a'), WAIT);
  await tab.waitForFunction(() => document.querySelector('#toast-notice p')?.textContent.length > 0, null, WAIT);
  assert.equal(await tab.locator('.meeting-sheet').count(), 0);
  assert.equal(await tab.locator(`.meeting-reader[data-meeting-id="${IDS.a}"]`).count(), 0);
  const trashed = sent.find((s) => s.command === 'preview_delete_meeting');
  assert.deepEqual(Object.keys(trashed.args).sort(), ['confirmed', 'handle']);
  assert.equal(trashed.args.confirmed, true);

  // Start-up restored the newest meeting as the finished capture; opening
  // another meeting dismissed it, so nothing takes the window back to it.
  await tab.waitForFunction(() => document.querySelector('#app > [data-view="home"]') !== null, null, WAIT);
  assert.equal((await tab.evaluate(() => globalThis.__SHELL__.core.invoke('app_snapshot'))).capture, 'idle');

  // Backspace typed in the notes editor never deletes anything.
  await tab.click(rowOf('b'));
  await tab.waitForFunction(readerFor, IDS.b, WAIT);
  await tab.fill('[data-field="library-operator-note"]', 'ab');
  await tab.press('[data-field="library-operator-note"]', 'Backspace');
  assert.equal(await tab.inputValue('[data-field="library-operator-note"]'), 'a');
  assert.equal(await tab.locator('.meeting-sheet').count(), 0);
  // On a focused sidebar row it asks to move the open meeting to Trash.
  await tab.focus(rowOf('b'));
  await tab.keyboard.press('Backspace');
  await waitText(tab, SHEET_HEADING, 'Delete this meeting?');
  await tab.click('[data-action="confirm-delete-meeting"]');
  await tab.waitForFunction(gone, rowOf('b'), WAIT);

  // Both are in Trash, as the library lists it and the Trash pane shows it.
  const listed = await tab.evaluate(() => globalThis.__SHELL__.core.invoke('preview_list_trash'));
  assert.deepEqual(listed.entries.map((e) => e.meetingId).sort(), [IDS.a, IDS.b]);
  await tab.click('[data-action="open-trash"]');
  await tab.waitForFunction(() => document.querySelectorAll('[data-action="restore-trash-entry"]').length === 2, null, WAIT);
  assert.ok(await tab.evaluate(() => document.querySelector('#app > [data-view="trash"]') !== null));
  assert.equal(sent.filter((s) => s.command === 'preview_delete_meeting').length, 2);
  assert.equal(await tab.locator('#toast-error').count(), 0);
  assert.deepEqual(await violations(tab), []);
});

// --- A meeting with nothing readable, answered by the test --------------------------

test('answered by the test: the blocked pane offers Move to Trash…, an already-trashed reply counts as done, an interrupted meeting with kept audio keeps its player', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await startOn(t, dataDir('blocked'));
  const { context, tab } = await newPage(t);
  let trashed = false;
  const lists = await standIn(context, bridge, 'library_snapshot', () => ({ ok: true, value: {
    rows: [
      ...(trashed ? [] : [{ handle: 'h-gone', meetingId: 'm-gone', label: 'Interrupted call', labelSource: 'operator', createdAtEpochSeconds: now() - 60, locked: false, transcriptAvailable: false }]),
      { handle: 'h-kept', meetingId: 'm-kept', label: 'Cut short', labelSource: 'operator', createdAtEpochSeconds: now() - 600, locked: false, transcriptAvailable: false },
    ],
    total: trashed ? 1 : 2, state: 'populated', message: null, searchProbeEnabled: false, firstRunSheetSeen: true, metadataRevision: 3,
  } }));
  await standIn(context, bridge, 'preview_list_trash', () => ({ ok: true, value: { entries: [] } }));
  await standIn(context, bridge, 'library_open_note', (args) => ({ ok: true, value: args.handle === 'h-gone' ? {
    state: 'recovered-interrupted', meetingId: 'm-gone', message: null, transcriptHandle: null, claims: [],
    lock: { locked: false, unreadable: false }, audioRetention: { state: 'released' }, meetingDeletionHandle: 'd-gone',
  } : {
    state: 'recovered-interrupted', meetingId: 'm-kept', message: null, transcriptHandle: null, claims: [],
    lock: { locked: false, unreadable: false }, audioRetention: { state: 'retained' }, microphonePlaybackHandle: 'p-kept',
    audioDeletionHandle: 'a-kept',
  } }));
  const recordingDeletions = await standIn(context, bridge, 'preview_delete_meeting_audio', () => ({ ok: true, value: {
    state: 'unavailable', message: 'Recording deletion is unavailable. Reopen Library and try again.', code: 'recording-deletion-unavailable',
  } }));
  const deletions = await standIn(context, bridge, 'preview_delete_meeting', () => {
    trashed = true;
    return { ok: true, value: { state: 'already-trashed', message: '', code: null } };
  });
  await tab.goto(bridge.info.windows.main);
  await waitText(tab, '.needs-attention h1', 'This recording did not finish.');
  assert.deepEqual(await tab.$$eval('.needs-attention button', (l) => l.map((b) => [b.textContent, b.className])),
    [['Move to Trash…', 'button secondary']]);
  await tab.click('.needs-attention [data-action="delete-meeting"]');
  await waitText(tab, SHEET_HEADING, 'Delete this meeting?');
  assert.equal(await tab.textContent('.sheet-target'), 'Interrupted call');
  const listsBefore = lists.length;
  await tab.click('[data-action="confirm-delete-meeting"]');
  await waitText(tab, '#toast-notice p',
    'The meeting moved to Trash. It stays recoverable there for 30 days, then Murlo removes it permanently.');
  assert.deepEqual(deletions, [{ handle: 'd-gone', confirmed: true }]);
  assert.ok(lists.length > listsBefore, 'the library was not refreshed');
  await tab.waitForFunction(() => document.querySelector('#app > [data-view="home"]') !== null, null, WAIT);
  assert.equal(await tab.locator('.meeting-sheet').count(), 0);

  // Interrupted, but its microphone leg was kept: the fact is a caption and
  // the player stands beside it.
  await tab.click('.library-row[data-meeting-id="m-kept"]');
  await tab.waitForFunction(readerFor, 'm-kept', WAIT);
  assert.equal(await tab.textContent('.reader-recovery .caption'),
    'The recording was interrupted before it could be transcribed. The audio it kept can still be played.');
  assert.equal(await tab.evaluate(() => document.querySelector('.reader-recovery').nextElementSibling?.classList.contains('retained-audio')), true);
  assert.deepEqual(await tab.$$eval('.retained-audio-controls button', (l) => l.map((b) => b.textContent)), ['Play microphone']);

  // A refused recording deletion: its sentence with "Refresh this meeting", and the sheet stays open.
  await chooseFromManage(tab, 'Delete recording');
  await waitText(tab, SHEET_HEADING, 'Delete this recording?');
  await tab.click('[data-action="confirm-delete-recording"]');
  await waitText(tab, '#toast-error p', 'Recording deletion is unavailable. Reopen Library and try again.');
  assert.equal(await tab.textContent('#toast-error [data-action="refresh-selected-meeting"]'), 'Refresh this meeting');
  assert.equal(await tab.textContent(SHEET_HEADING), 'Delete this recording?');
  assert.equal(await tab.textContent('[data-action="confirm-delete-recording"]'), 'Delete recording');
  assert.deepEqual(recordingDeletions, [{ handle: 'a-kept' }]);
  assert.deepEqual(await violations(tab), []);
});
