// The pure half of the meeting actions: sheet copy, the lock honesty rule,
// reply outcomes, the Manage entries, rename and export sentences, and when the
// player shows. Each rule is one table of cases.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  deletionArguments, exportStatusSentence, lockedActionOutcome, manageMenuEntries, meetingDeletionConfirmationCopy,
  meetingLockCopyIsHonest, meetingLockSheetCopy, renameDraftFor, renameOffered, retainedAudioPlaybackPresentation,
  stopNotice, titleForSave,
} from '../../ui/meeting-actions.mjs';
import { meetingLockPresentation } from '../../ui/view-model.mjs';

test('every lock sentence the page shows passes the honesty rule; overclaims do not', () => {
  const shown = [
    ...['lock', 'unlock'].flatMap((kind) => [meetingLockSheetCopy(kind, {}), meetingLockSheetCopy(kind, { canConfirmOperator: false })]),
    ...[{ state: 'locked', lock: {} }, { state: 'locked', lock: { unreadable: true } }, { state: 'note', lock: { locked: true } }]
      .map((note) => meetingLockPresentation(note)),
  ].flatMap((copy) => [copy.heading, copy.detail, copy.button]).filter(Boolean);
  assert.ok(shown.length >= 10);
  for (const sentence of shown) assert.equal(meetingLockCopyIsHonest(sentence), true, sentence);
  const cases = [
    ['This is a local barrier, not encryption.', true],
    ['It was never encrypted.', true],
    ['The lock is not been protected here.', true],
    ['It is not secure and it is encrypted.', false],
    ['Your meeting is now encrypted.', false],
    ['Locked meetings are secure.', false],
    ['Protected by Touch ID.', false],
    ['Safe from prying eyes.', false],
    ['Nothing encrypts this.', false],
    ['', true],
    [null, true],
  ];
  for (const [text, honest] of cases) assert.equal(meetingLockCopyIsHonest(text), honest, String(text));
});

test('lock sheet copy: a Mac that says it cannot confirm blocks locking, never unlocking', () => {
  const cases = [
    ['lock', {}, 'Lock meeting'],
    ['lock', { canConfirmOperator: true }, 'Lock meeting'],
    ['lock', { canConfirmOperator: null }, 'Lock meeting'],
    ['lock', { canConfirmOperator: false }, null],
    ['lock', null, 'Lock meeting'],
    ['unlock', { canConfirmOperator: false }, 'Remove lock'],
  ];
  for (const [kind, note, button] of cases) assert.equal(meetingLockSheetCopy(kind, note).button, button, `${kind} ${JSON.stringify(note)}`);
  assert.equal(meetingLockSheetCopy('lock', { canConfirmOperator: false }).detail,
    'This Mac cannot confirm it\'s you (no Touch ID or password available), so a locked meeting could not be reopened here.');
});

test('lockedActionOutcome: only authorized, locked and unlocked succeed; no reply is unavailable', () => {
  const cases = [
    [undefined, { ok: false, state: 'unavailable', message: '' }],
    [null, { ok: false, state: 'unavailable', message: '' }],
    [{}, { ok: false, state: 'unavailable', message: '' }],
    [{ state: 'declined' }, { ok: false, state: 'declined', message: '' }],
    [{ state: 'stale', message: ' Reopen it. ' }, { ok: false, state: 'stale', message: 'Reopen it.' }],
    [{ state: 'not-locked', message: 'This meeting is not locked.' }, { ok: false, state: 'not-locked', message: 'This meeting is not locked.' }],
    [{ state: 'authorized', message: 'Confirmed on this Mac.' }, { ok: true, state: 'authorized', message: 'Confirmed on this Mac.' }],
    [{ state: 'locked', message: 7 }, { ok: true, state: 'locked', message: '' }],
    [{ state: 'unlocked' }, { ok: true, state: 'unlocked', message: '' }],
  ];
  for (const [reply, outcome] of cases) assert.deepEqual(lockedActionOutcome(reply), outcome, JSON.stringify(reply));
});

test('deletion copy and arguments: recording deletion sends the handle alone, none sends a lock token', () => {
  const cases = [
    ['delete-recording', 'Delete this recording?', 'Delete recording', { handle: 'h' }],
    ['delete-transcript', 'Delete this transcript?', 'Delete transcript', { handle: 'h', confirmed: true }],
    ['delete-meeting', 'Delete this meeting?', 'Delete meeting', { handle: 'h', confirmed: true }],
    ['something-else', 'Delete this meeting?', 'Delete meeting', { handle: 'h', confirmed: true }],
  ];
  for (const [kind, heading, button, args] of cases) {
    const copy = meetingDeletionConfirmationCopy(kind);
    assert.equal(copy.heading, heading);
    assert.equal(copy.button, button);
    assert.deepEqual(deletionArguments(kind, 'h'), args);
  }
});

test('Manage offers each entry only when it can work, in a fixed order', () => {
  const all = { state: 'note', lock: { locked: false }, audioDeletionHandle: 'a', transcriptDeletionHandle: 't', meetingDeletionHandle: 'm' };
  const cases = [
    [null, []],
    [{ state: 'note' }, ['Lock meeting…']],
    [all, ['Lock meeting…', 'Delete recording', 'Delete transcript', 'Move to Trash…']],
    [{ ...all, lock: { locked: true } }, ['Remove lock…', 'Delete recording', 'Delete transcript', 'Move to Trash…']],
    [{ state: 'locked', lock: { locked: true } }, ['Remove lock…']],
    [{ state: 'transcript-only', meetingDeletionHandle: 'm' }, ['Lock meeting…', 'Move to Trash…']],
  ];
  for (const [note, labels] of cases) assert.deepEqual(manageMenuEntries(note).map((e) => e.label), labels, JSON.stringify(note));
});

test('rename: a derived title is not offered, an empty draft restores it, Rename needs an integer revision', () => {
  const drafts = [
    [{ label: 'Pricing', labelSource: 'operator' }, 'Pricing'],
    [{ label: 'Opening words', labelSource: 'derived' }, ''],
    [{ label: null, labelSource: 'operator' }, ''],
    [null, ''],
  ];
  for (const [row, draft] of drafts) assert.equal(renameDraftFor(row), draft, JSON.stringify(row));
  const titles = [['  Q3 review ', 'Q3 review'], ['   ', null], ['', null], [undefined, null]];
  for (const [draft, title] of titles) assert.equal(titleForSave(draft), title, JSON.stringify(draft));
  const revisions = [[{ metadataRevision: 0 }, true], [{ metadataRevision: 4 }, true], [{ metadataRevision: 1.5 }, false],
    [{ metadataRevision: '4' }, false], [{ metadataRevision: null }, false], [{}, false], [null, false]];
  for (const [library, offered] of revisions) assert.equal(renameOffered(library), offered, JSON.stringify(library));
});

test('export and stop sentences', () => {
  const exports = [
    [[], 'Exported. Opened the export folder on this Mac.'],
    [undefined, 'Exported. Opened the export folder on this Mac.'],
    [['The note was not included.'], 'Exported. Not included: 1 item (see README.txt).'],
    [['a', 'b'], 'Exported. Not included: 2 items (see README.txt).'],
  ];
  for (const [withheld, sentence] of exports) assert.equal(exportStatusSentence(withheld), sentence);
  const stops = [
    [{ state: 'idle', message: 'No recording is playing.' }, 'Playback stopped.'],
    [{ state: 'unavailable', message: 'Retained audio is unavailable. Reopen Library and try again.' }, 'Retained audio is unavailable. Reopen Library and try again.'],
    [{ state: 'unavailable', message: '' }, 'Playback stopped.'],
    [null, 'Playback stopped.'],
  ];
  for (const [reply, notice] of stops) assert.equal(stopNotice(reply), notice, JSON.stringify(reply));
});

test('the player shows only for retained audio of a readable meeting, with the leg that plays', () => {
  const note = { state: 'transcript-only', audioRetention: { state: 'retained' }, microphonePlaybackHandle: 'm', systemPlaybackHandle: 's' };
  const idle = { state: 'idle', source: null };
  const interrupted = { state: 'recovered-interrupted' };
  const cases = [
    ['no note', null, null, idle, null],
    ['idle, both legs', note, null, idle, { controls: ['microphone', 'system'], stop: false, line: 'No recording is playing' }],
    ['missing status', note, null, undefined, { controls: ['microphone', 'system'], stop: false, line: 'No recording is playing' }],
    ['system leg only', { ...note, microphonePlaybackHandle: null }, null, idle, { controls: ['system'], stop: false, line: 'No recording is playing' }],
    ['no legs', { ...note, microphonePlaybackHandle: null, systemPlaybackHandle: null }, null, idle, null],
    ['released audio', { ...note, audioRetention: { state: 'released' } }, null, idle, null],
    ['locked barrier', { ...note, state: 'locked' }, null, idle, null],
    ['a recovery hides it', note, { state: 'summary-failed' }, idle, null],
    ['an interrupted recording keeps it', { ...note, state: 'recovered-interrupted' }, interrupted, idle,
      { controls: ['microphone', 'system'], stop: false, line: 'No recording is playing' }],
    ['playing the microphone', note, null, { state: 'playing', source: 'microphone' }, { controls: [], stop: true, line: 'Playing microphone recording' }],
    ['playing system audio', note, null, { state: 'playing', source: 'system' }, { controls: [], stop: true, line: 'Playing system audio recording' }],
    ['completed', note, null, { state: 'completed' }, { controls: [], stop: false, line: 'Recording finished' }],
    ['unavailable', note, null, { state: 'unavailable' }, { controls: [], stop: false, line: 'No recording is playing' }],
  ];
  for (const [name, n, recovery, playback, expected] of cases) {
    const shown = retainedAudioPlaybackPresentation(n, recovery, playback);
    assert.deepEqual(shown && { ...shown, controls: shown.controls.map((c) => c.source) }, expected, name);
  }
});
