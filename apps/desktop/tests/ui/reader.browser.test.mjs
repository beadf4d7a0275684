// The meeting reader in headless chromium, through the loopback page bridge to
// the real dispatcher and the real start-up. The first journeys open meetings
// written into the data directory by murlo-library-seed (path in
// $MURLO_LIBRARY_SEED) through the real library commands; the last ones answer
// `library_snapshot` and `library_open_note` from the test, to show note
// shapes and recovery states a seeded meeting cannot have, and say so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { WAIT, homeShown, keepScreenshot, violations, recordCommands, returningUserDir, seedMeeting, fulfill, standIn, missing, scratch, pageSuite, suiteBridge, suiteContext } from './harness.mjs';

pageSuite('pages-reader-');

const dataDir = (name) => returningUserDir(scratch, name);

const seed = seedMeeting;

async function startOn(t, dir) {
  return suiteBridge(t, dir);
}

async function newContext(t) {
  return suiteContext(t, { viewport: { width: 1200, height: 800 } });
}

// The commands the page sent, in order.

// Meeting ids are UUIDs; the library refuses anything else.
const IDS = {
  'm-older': '6f1d8c2a-0b41-4c1e-9a37-5d2e8f0a1b01',
  'm-newer': '6f1d8c2a-0b41-4c1e-9a37-5d2e8f0a1b02',
  'm-a': '6f1d8c2a-0b41-4c1e-9a37-5d2e8f0a1b03',
  'm-b': '6f1d8c2a-0b41-4c1e-9a37-5d2e8f0a1b04',
};

const rowOf = (name) => `.library-row[data-meeting-id="${IDS[name]}"]`;
const readerFor = (meetingId) => document.querySelector(`.meeting-reader[data-meeting-id="${meetingId}"]`) !== null;
const now = () => Math.floor(Date.now() / 1000);
const dateOf = (epoch) => new Date(epoch * 1000).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });

test('real meetings: launch opens the newest, a row click opens another with a fresh handle, notes are saved and read back', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('seeded');
  const older = now() - 2 * 86_400;
  const newer = now() - 3_600;
  seed(dir, IDS['m-older'], older, ['Ship the <b>draft</b> on Friday.\nSecond line <img src=x onerror="window.__pwned=1">', 'Agreed.']);
  seed(dir, IDS['m-newer'], newer, ['The newest meeting.']);
  const bridge = await startOn(t, dir);
  const context = await newContext(t);
  const tab = await context.newPage();
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);

  // Launch selection: the newest meeting opens without a click.
  await tab.waitForFunction(readerFor, IDS['m-newer'], WAIT);
  assert.equal(await tab.textContent('.reader-title'), `Meeting · ${dateOf(newer)}`);
  assert.equal(await tab.textContent('.reader-caption'), `${dateOf(newer)} · Transcript`);
  assert.equal(await tab.textContent('#toolbar-title'), `Meeting · ${dateOf(newer)}`);
  assert.equal(await tab.getAttribute(rowOf('m-newer'), 'aria-current'), 'true');
  assert.equal(await tab.textContent('.empty-note .caption'),
    'Automatic note generation is no longer available. Your notes and transcript remain available.');

  // A click on the other row: a fresh list first, then the note with a handle of that list.
  const before = sent.length;
  await tab.click(rowOf('m-older'));
  await tab.waitForFunction(readerFor, IDS['m-older'], WAIT);
  const opened = sent.slice(before).map((s) => s.command);
  const snapshotAt = opened.indexOf('library_snapshot');
  const noteAt = opened.indexOf('library_open_note');
  assert.ok(snapshotAt >= 0 && noteAt > snapshotAt, JSON.stringify(opened));
  assert.ok(opened.includes('library_open_transcript'), JSON.stringify(opened));
  assert.equal(await tab.getAttribute(rowOf('m-older'), 'aria-current'), 'true');
  assert.equal(await tab.getAttribute(rowOf('m-newer'), 'aria-current'), null);

  // The transcript's words are shown as text, never as markup.
  await tab.click('#reader-transcript summary');
  const turns = await tab.$$eval('.turn-list .turn-text', (list) => list.map((e) => e.textContent));
  assert.deepEqual(turns, ['Ship the <b>draft</b> on Friday.\nSecond line <img src=x onerror="window.__pwned=1">', 'Agreed.']);
  assert.equal(await tab.locator('.meeting-reader b, .meeting-reader img').count(), 0);
  assert.equal(await tab.evaluate(() => window.__pwned), undefined);
  assert.equal(await tab.textContent('.turn-list .turn .turn-time'), '0:00');

  // Your notes: saved through the library and read back on the next open.
  const editor = '[data-field="library-operator-note"]';
  assert.equal(await tab.isDisabled(editor), false);
  await tab.fill(editor, 'Check the <script> budget');
  await tab.waitForFunction(() => document.getElementById('library-note-save-state')?.textContent === 'Saved on this Mac', null, WAIT);
  await tab.click(rowOf('m-newer'));
  await tab.waitForFunction(readerFor, IDS['m-newer'], WAIT);
  assert.equal(await tab.inputValue(editor), '');
  await tab.click(rowOf('m-older'));
  await tab.waitForFunction(readerFor, IDS['m-older'], WAIT);
  assert.equal(await tab.inputValue(editor), 'Check the <script> budget');
  assert.equal(await tab.textContent('#library-note-save-state'), 'Saved on this Mac');

  await keepScreenshot(tab, 'reader-transcript-chromium.png');
  // Start-up restored the newest meeting's transcript as the finished capture;
  // opening another meeting left it behind (dismissed), so the reader gives
  // way to Trash and nothing opens that meeting again.
  assert.equal(await tab.getAttribute('.app-shell', 'data-capture'), 'idle');
  assert.equal(sent.filter((s) => s.command === 'dismiss_meeting').length, 1);
  await tab.click('[data-action="open-trash"]');
  await tab.waitForFunction(() => document.querySelector('#app > [data-view="trash"]') !== null, null, WAIT);
  assert.equal(await tab.locator('.meeting-reader').count(), 0);
  assert.equal(await tab.locator('#toast-error').count(), 0);
  assert.deepEqual(await violations(tab), []);
});

test('notes typed just before leaving the meeting are saved before the next one opens', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('flush');
  seed(dir, IDS['m-a'], now() - 7_200, ['First meeting.']);
  seed(dir, IDS['m-b'], now() - 3_600, ['Second meeting.']);
  const bridge = await startOn(t, dir);
  const context = await newContext(t);
  const tab = await context.newPage();
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS['m-b'], WAIT);
  // Typed and left at once, well inside the 600 ms debounce.
  await tab.fill('[data-field="library-operator-note"]', 'last words');
  await tab.click(rowOf('m-a'));
  await tab.waitForFunction(readerFor, IDS['m-a'], WAIT);
  const order = sent.map((s) => s.command);
  const saveAt = order.indexOf('library_save_operator_note');
  assert.ok(saveAt >= 0, JSON.stringify(order));
  assert.deepEqual(sent[saveAt].args.text, 'last words');
  assert.ok(order.lastIndexOf('library_open_note') > saveAt, JSON.stringify(order));
  await tab.click(rowOf('m-b'));
  await tab.waitForFunction(readerFor, IDS['m-b'], WAIT);
  assert.equal(await tab.inputValue('[data-field="library-operator-note"]'), 'last words');
  assert.equal(await tab.locator('#toast-error').count(), 0);
});

// --- Note shapes and recovery states answered by the test -----------------------

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

function cannedRows(created) {
  return [
    { handle: 'h-note', meetingId: 'm-note', label: `Budget ${HOSTILE}`, createdAtEpochSeconds: created, locked: false, transcriptAvailable: false },
    { handle: 'h-gone', meetingId: 'm-gone', label: 'Interrupted call', createdAtEpochSeconds: created - 100, locked: false, transcriptAvailable: false },
    { handle: 'h-stale', meetingId: 'm-stale', label: 'Vanished', createdAtEpochSeconds: created - 200, locked: false, transcriptAvailable: false },
  ];
}

const claim = (ordinal, claimType, text, extra = {}) => ({ handle: `c${ordinal}`, ordinal, claimType, claim: text, locatorCount: 0, spans: [], ...extra });

function cannedNote(handle) {
  const base = { meetingId: handle.replace(/^h-/, 'm-'), message: null, transcriptHandle: null, claims: [], lock: { locked: false, unreadable: false } };
  if (handle === 'h-note') {
    return { ...base, state: 'note', operatorNoteHandle: null, meetingDeletionHandle: 'd1',
      capturePauses: { state: 'paused', message: `Paused once ${HOSTILE}` },
      meetingContext: { text: 'Decide the budget.\nThen the dates.', unreadable: false },
      claims: [
        claim(1, 'summary', `The team chose a plan ${HOSTILE}`, { locatorCount: 1, spans: [{ sourceTurnIndex: 0, start: 0, end: 4, text: 'plan' }] }),
        claim(2, 'decision', 'Ship on Friday.', { locatorCount: 1, spans: [{ sourceTurnIndex: 0, start: 0, end: 4, text: 'Ship' }] }),
        claim(3, 'action', 'Ana books the room.', { locatorCount: 2, spans: [] }),
        claim(4, 'point', 'Coffee was cold.'),
      ] };
  }
  if (handle === 'h-gone') return { ...base, state: 'recovered-interrupted', message: '  ' };
  return { ...base, state: 'stale', message: 'That meeting is no longer available.' };
}

test('answered by the test: the grouped note escapes every claim, recovery panes replace a meeting with nothing readable', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await startOn(t, dataDir('canned'));
  const context = await newContext(t);
  const created = now() - 600;
  const lists = await standIn(context, bridge, 'library_snapshot', () => ({ ok: true, value: {
    rows: cannedRows(created), total: 3, state: 'ready', message: null, searchProbeEnabled: false, firstRunSheetSeen: true, metadataRevision: 1,
  } }));
  await standIn(context, bridge, 'preview_list_trash', () => ({ ok: true, value: { entries: [] } }));
  const notes = await standIn(context, bridge, 'library_open_note', (args) => ({ ok: true, value: cannedNote(args.handle) }));
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);

  await tab.waitForFunction(readerFor, 'm-note', WAIT);
  assert.deepEqual(notes[0], { handle: 'h-note', lockToken: null });
  assert.ok(lists.length >= 2, 'no fresh list before the note was opened');
  assert.equal(await tab.textContent('.reader-title'), `Budget ${HOSTILE}`);
  assert.equal(await tab.textContent('.reader-caption'), `${dateOf(created)} · Saved AI draft`);
  assert.equal(await tab.textContent('.reader-pauses'), `Paused once ${HOSTILE}`);
  const headings = await tab.$$eval('.meeting-note h2', (list) => list.map((h) => h.textContent));
  assert.deepEqual(headings, ['Overview', 'Decisions', 'Follow-ups']);
  assert.equal(await tab.textContent('.note-overview #claim-source-1'), `The team chose a plan ${HOSTILE}`);
  assert.equal(await tab.getAttribute('#claim-source-2', 'role'), 'button');
  assert.equal(await tab.textContent('[data-group="action"] .claim-evidence-note'),
    'This point’s exact wording could not be verified against the transcript.');
  assert.equal(await tab.locator('[data-group="action"] .claim-source').count(), 0);
  assert.equal(await tab.textContent('.note-highlights summary'), 'Additional transcript highlights 1');
  assert.equal(await tab.textContent('.note-highlights .claim-evidence-note'), 'No source passage is available for this point.');
  assert.equal(await tab.textContent('.meeting-context-section .preserved-lines'), 'Decide the budget.\nThen the dates.');
  assert.equal(await tab.isDisabled('[data-field="library-operator-note"]'), true);
  assert.equal(await tab.textContent('.your-notes > .caption'), 'Reopen this meeting to edit its notes.');
  assert.equal(await tab.locator('.meeting-reader img, .toolbar img').count(), 0);
  assert.equal(await tab.evaluate(() => window.__pwned), undefined);

  // Interrupted with nothing kept: the whole pane says so, nothing of the meeting renders.
  await tab.click('.library-row[data-meeting-id="m-gone"]');
  await tab.waitForFunction(() => document.querySelector('.needs-attention h1')?.textContent === 'This recording did not finish.', null, WAIT);
  assert.equal(await tab.textContent('.needs-attention .detail'),
    'The recording was interrupted before it could be transcribed, and its audio has since been deleted. Nothing else was kept.');
  assert.equal(await tab.locator('.needs-attention button').count(), 0);
  assert.equal(await tab.textContent('#toolbar-title'), 'Interrupted call');

  // A meeting the library could not read: no title in the toolbar, the way back to meetings.
  await tab.click('.library-row[data-meeting-id="m-stale"]');
  await tab.waitForFunction(() => document.querySelector('.needs-attention h1')?.textContent === 'This meeting is unavailable.', null, WAIT);
  assert.equal(await tab.textContent('#toolbar-title'), 'Murlo');
  assert.equal(await tab.textContent('.needs-attention [data-action="meetings"]'), 'Back to meetings');
  await tab.click('.needs-attention [data-action="meetings"]');
  await homeShown(tab);
  assert.equal(await tab.locator('#toast-error').count(), 0);
  assert.deepEqual(await violations(tab), []);
});
