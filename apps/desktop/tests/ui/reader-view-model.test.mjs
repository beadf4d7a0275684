// The meeting reader's pure decisions, case by case.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  audioReleasedFact, autoSelectionTarget, capturePauseCaption, claimEvidenceNote, claimHasSource, emptyNoteCopy,
  meetingBlockingRecovery, meetingContextPresentation, meetingLockPresentation, meetingNotePresentation,
  meetingRecoveryPresentation, meetingStateCaption, meetingTitle, readerToolbarTitle, transcriptSpeakerLabel,
} from '../../ui/view-model.mjs';

const turns = [{ sourceTurnIndex: 0, text: 'hello' }];

test('state caption: the fixed table, then a readable form of anything else', () => {
  const cases = [
    ['note', 'Saved AI draft'], ['transcript-only', 'Transcript'], ['summary-failed', 'AI draft not created'],
    ['saved-note-unreadable', 'Transcript'], ['recovered-interrupted', 'Interrupted'], ['locked', 'Locked'],
    ['metadata-only', 'Details only'], [undefined, 'Loading note'], ['', 'Loading note'],
    ['needs_more--review', 'Needs More Review'], ['stale', 'Stale'], ['toString', 'ToString'],
  ];
  for (const [value, expected] of cases) assert.equal(meetingStateCaption(value), expected, String(value));
});

test('title: the trimmed label, else the date', () => {
  assert.equal(meetingTitle({ label: '  Budget  ', createdAtEpochSeconds: 0 }), 'Budget');
  assert.match(meetingTitle({ label: '   ', createdAtEpochSeconds: 1_700_000_000 }), /^Meeting · .*2023/);
  assert.equal(meetingTitle({ label: null, createdAtEpochSeconds: 'soon' }), 'Meeting · Saved locally');
});

test('recovery presentation: the first rule that holds wins', () => {
  const stale = { state: 'stale', message: '  That transcript is no longer available.  ', turns: [] };
  const cases = [
    // [note, transcript, state, title, detail (or null to skip), action]
    [{ state: 'transcript-only' }, stale, 'transcript-unavailable', 'The transcript is unavailable.', 'That transcript is no longer available.', 'meetings'],
    [{ state: 'note' }, { state: 'unavailable', message: ' ' }, 'transcript-unavailable', 'The transcript is unavailable.',
      'Murlo could not load this meeting’s transcript. Go back to meetings and open it again.', 'meetings'],
    [{ state: 'saved-note-unreadable', audioRetention: { state: 'retained' } }, null, 'saved-note-unreadable', 'Your transcript, audio, and notes are here.', null, null],
    [{ state: 'saved-note-unreadable', audioRetention: { state: 'released' } }, null, 'saved-note-unreadable', 'Your transcript and notes are here.', null, null],
    [{ state: 'summary-failed', claims: [] }, null, 'summary-failed', 'No AI draft was created.',
      'Automatic note generation is no longer available. Your notes and transcript remain available.', null],
    [{ state: 'summary-failed', claims: [{ claimType: 'summary' }] }, null, 'summary-failed', 'An earlier AI draft remains available.', null, null],
    [{ state: 'recovered-interrupted', message: '' }, { state: 'transcript', turns: [] }, 'recovered-interrupted-nothing-kept', 'This recording did not finish.',
      'The recording was interrupted before it could be transcribed, and its audio has since been deleted. Nothing else was kept.', null],
    [{ state: 'recovered-interrupted', microphonePlaybackHandle: 'p' }, null, 'recovered-interrupted', 'This recording did not finish.',
      'The recording was interrupted before it could be transcribed. The audio it kept can still be played.', null],
    [{ state: 'recovered-interrupted', message: ' Cut at 12 minutes. ' }, { state: 'transcript', turns }, 'recovered-interrupted', 'This recording did not finish.', 'Cut at 12 minutes.', null],
    [{ state: 'note', claims: [{}], audioRetention: { state: 'released' } }, null, 'audio-released', 'The recording is no longer available.',
      'The audio was already deleted. The transcript and note remain available, but this meeting cannot be retranscribed.', null],
    [{ state: 'unavailable' }, null, 'meeting-unavailable', 'This meeting is unavailable.',
      'Murlo could not read this meeting. Nothing already saved here was replaced. Go back to meetings to try it again.', 'meetings'],
  ];
  for (const [note, transcript, state, title, detail, action] of cases) {
    const shown = meetingRecoveryPresentation(note, transcript);
    const label = JSON.stringify([note, transcript]);
    assert.equal(shown.state, state, label);
    assert.equal(shown.title, title, label);
    if (detail !== null) assert.equal(shown.detail, detail, label);
    assert.equal(shown.action ? shown.action.action : null, action, label);
    if (action) assert.equal(shown.action.label, 'Back to meetings');
    // No presentation offers to make, remake or retry a note.
    assert.doesNotMatch(`${shown.title} ${shown.detail}`, /regenerat|retry|try again later/i, label);
  }
  assert.equal(meetingRecoveryPresentation({ state: 'note' }, { state: 'transcript', turns }), null);
  assert.equal(meetingRecoveryPresentation(null, null), null);
});

test('blocking: only when nothing of the meeting is readable; interrupted with nothing kept always blocks', () => {
  const unavailable = { state: 'unavailable' };
  const cases = [
    [unavailable, null, true],
    [{ ...unavailable, meetingDeletionHandle: 'd' }, null, false],
    [{ ...unavailable, operatorNoteHandle: 'o' }, null, false],
    [{ ...unavailable, operatorNote: { text: ' kept ' } }, null, false],
    [{ ...unavailable, operatorNote: { text: '   ' } }, null, true],
    [{ ...unavailable, systemPlaybackHandle: 's' }, null, false],
    [{ state: 'transcript-only' }, { state: 'stale', turns: [] }, true],
    [{ state: 'transcript-only' }, { state: 'stale', turns }, false],
    [{ state: 'recovered-interrupted', meetingDeletionHandle: 'd' }, null, true],
    [{ state: 'note', audioRetention: { state: 'released' } }, null, false],
    [{ state: 'saved-note-unreadable', audioRetention: { state: 'retained' }, microphonePlaybackHandle: 'p', meetingDeletionHandle: 'd' }, null, false],
    [{ state: 'note' }, { state: 'transcript', turns }, false],
  ];
  for (const [note, transcript, blocks] of cases) {
    assert.equal(meetingBlockingRecovery(note, transcript) !== null, blocks, JSON.stringify([note, transcript]));
  }
});

test('released audio fact, pause caption, context, toolbar title', () => {
  assert.equal(audioReleasedFact({ audioRetention: { state: 'retained' } }), '');
  assert.equal(audioReleasedFact({ audioRetention: { state: 'released' }, claims: [] }),
    'The audio was already deleted. The transcript remains available, but this meeting cannot be retranscribed.');
  const pauses = [
    [undefined, ''], [null, ''], [{ state: 'not-paused' }, ''],
    [{ state: 'paused', message: 'Paused for 2 minutes.' }, 'Paused for 2 minutes.'],
    [{ state: 'paused', message: '  ' }, 'This recording was paused, so its audio has a gap.'],
    [{ state: 'weird', message: 'Trust me' }, 'Murlo could not verify whether this recording was paused.'],
  ];
  for (const [value, expected] of pauses) assert.equal(capturePauseCaption({ capturePauses: value }), expected, JSON.stringify(value));
  assert.equal(meetingContextPresentation({ unreadable: true, text: 'x' }), 'unreadable');
  assert.equal(meetingContextPresentation({ text: ' x ' }), 'present');
  assert.equal(meetingContextPresentation({ text: '  ' }), 'empty');
  assert.equal(meetingContextPresentation(undefined), 'empty');
  const row = { label: 'Budget' };
  assert.equal(readerToolbarTitle({ row, note: { state: 'note' } }), 'Budget');
  assert.equal(readerToolbarTitle({ row, note: { state: 'recovered-interrupted' } }), 'Budget');
  assert.equal(readerToolbarTitle({ row, note: { state: 'stale' } }), null);
  assert.equal(readerToolbarTitle(null), null);
});

test('note presentation: overview, groups in fixed order, highlights, older summaries', () => {
  const c = (claimType, claim) => ({ claimType, claim, locatorCount: 0, spans: [] });
  const full = meetingNotePresentation({ claims: [c('question', 'Q'), c('point', 'P'), c('decision', 'D'), c('summary', 'S'), c('action', 'A')], summary: ['ignored'] });
  assert.equal(full.state, 'note');
  assert.deepEqual(full.summary.map((x) => x.claim), ['S']);
  assert.deepEqual(full.groups.map((g) => g.label), ['Decisions', 'Follow-ups', 'Open questions']);
  assert.deepEqual(full.highlights.map((x) => x.claim), ['P']);
  const points = meetingNotePresentation({ claims: [c('point', 'P1'), c('point', 'P2')] });
  assert.equal(points.state, 'extracts-only');
  assert.deepEqual(points.summary, []);
  const older = meetingNotePresentation({ claims: 'not a list', summary: ['  One  ', ' ', 'Two'] });
  assert.equal(older.state, 'note');
  assert.deepEqual(older.summary.map((x) => x.claim), ['One', 'Two']);
  assert.deepEqual(meetingNotePresentation({ summary: ' Single ' }).summary.map((x) => x.claim), ['Single']);
  assert.equal(meetingNotePresentation({ claims: [] }).state, 'empty');
  assert.equal(meetingNotePresentation(null).state, 'empty');
});

test('claim source and the line under a claim', () => {
  const span = { sourceTurnIndex: 0, start: 0, end: 3, text: 'abc' };
  assert.equal(claimHasSource({ locatorCount: 1, spans: [span] }), true);
  assert.equal(claimHasSource({ locatorCount: 2, spans: [] }), false);
  assert.equal(claimHasSource({ locatorCount: 0, spans: [span] }), false);
  assert.equal(claimEvidenceNote({ locatorCount: 0 }).text, 'No source passage is available for this point.');
  assert.equal(claimEvidenceNote({}).text, 'No source passage is available for this point.');
  assert.equal(claimEvidenceNote({ locatorCount: 2, spans: [] }).text,
    'This point’s exact wording could not be verified against the transcript.');
  assert.equal(claimEvidenceNote({ locatorCount: 1, spans: [span] }), null);
  assert.deepEqual(claimEvidenceNote({ locatorCount: 1, spans: [span] }, { state: 'evidence', text: 'the words', start: 75.9 }),
    { kind: 'source', label: 'Transcript source · 1:15', text: 'the words' });
  assert.equal(claimEvidenceNote({ locatorCount: 1, spans: [span] }, { state: 'evidence', text: '  ' }), null);
});

test('empty note copy and speaker labels', () => {
  const failed = meetingRecoveryPresentation({ state: 'summary-failed' }, null);
  assert.deepEqual(emptyNoteCopy({ state: 'summary-failed' }, failed), { lead: failed.title, caption: failed.detail });
  assert.equal(emptyNoteCopy({ state: 'transcript-only' }, null).caption,
    'Automatic note generation is no longer available. Your notes and transcript remain available.');
  assert.equal(emptyNoteCopy({ state: 'note' }, null), null);
  assert.equal(transcriptSpeakerLabel({ speaker: ' Me ' }), 'Me');
  assert.equal(transcriptSpeakerLabel({ speaker: ' ' }), 'Unattributed');
  assert.equal(transcriptSpeakerLabel({ speaker: 'Me', withheld: true }), '');
});

test('lock presentation: barrier, unreadable lock, open for reading, unlocked', () => {
  assert.equal(meetingLockPresentation(null), null);
  const locked = meetingLockPresentation({ state: 'locked', lock: { locked: true } });
  assert.equal(locked.state, 'locked');
  assert.equal(locked.action.label, 'Confirm to open');
  assert.equal(meetingLockPresentation({ state: 'locked', lock: { unreadable: true } }).state, 'unreadable');
  assert.deepEqual(meetingLockPresentation({ state: 'note', lock: { locked: true } }).detail,
    'This meeting stays locked. Exporting it or playing its audio asks for Touch ID again.');
  assert.equal(meetingLockPresentation({ state: 'note' }).state, 'unlocked');
});

test('automatic selection: the finished capture once listed, else the newest row once', () => {
  const rows = [{ meetingId: 'new', handle: 'h1' }, { meetingId: 'old', handle: 'h2' }];
  const cases = [
    [{ capture: 'transcript-ready', meeting_id: 'old' }, rows, true, 'finished-capture', 'old'],
    [{ capture: 'transcription-failed', meeting_id: 'gone' }, rows, false, 'wait', null],
    [{ capture: 'recording', meeting_id: 'old' }, rows, false, 'none', null],
    [{ capture: 'idle', meeting_id: null }, rows, false, 'launch', 'new'],
    [{ capture: 'idle' }, [], false, 'launch', null],
    [{ capture: 'idle' }, rows, true, 'none', null],
    [null, rows, false, 'none', null],
  ];
  for (const [snapshot, list, attempted, kind, meetingId] of cases) {
    const target = autoSelectionTarget({ snapshot, rows: list, launchSelectionAttempted: attempted });
    const label = JSON.stringify([snapshot, attempted]);
    assert.equal(target.kind, kind, label);
    assert.equal(target.row ? target.row.meetingId : null, meetingId, label);
  }
});
