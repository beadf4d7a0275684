// The pure tables of the recording surfaces and the keyboard, case by case.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  allAttested, backgroundTranscriptionPresentation, beginJourney, captureActivity, captureCopy, heartbeatLabel,
  journeyMark, journeyTiming, nextEscapeTarget, pauseControlPresentation, primaryModifier, recordUnavailableReason,
  retentionLabel, shortcutFor, toolbarTitlePresentation,
} from '../../ui/view-model.mjs';

const READY = { microphone: 'authorized', systemAudio: 'authorized', probeUnavailable: false };
const snap = (extra = {}) => ({ startup: 'ready', capture: 'idle', background_transcription_queued_count: 0, ...extra });

test('Escape closes the innermost transient surface first', () => {
  const cases = [
    [{ popoverOpen: true, modal: 'start', inspectorOpen: true }, 'popover'],
    [{ popoverOpen: false, modal: 'start', inspectorOpen: true }, 'sheet'],
    [{ modal: 'delete-meeting' }, 'sheet'],
    [{ inspectorOpen: true }, 'inspector'],
    [{ modal: '' }, null],
    [{}, null],
    [undefined, null],
  ];
  for (const [surfaces, target] of cases) assert.equal(nextEscapeTarget(surfaces), target, JSON.stringify(surfaces));
  // A popover closing over a sheet leaves the sheet for the next Escape.
  const open = { popoverOpen: true, modal: 'start' };
  assert.equal(nextEscapeTarget(open), 'popover');
  open.popoverOpen = false;
  assert.equal(nextEscapeTarget(open), 'sheet');
});

test('shortcuts: Ctrl without Super, each row under its condition', () => {
  const ctrl = (key, extra = {}) => ({ key, ctrlKey: true, metaKey: false, shiftKey: false, altKey: false, ...extra });
  const cases = [
    // [event, capture, recordEnabled, firstRunSheetShowing, expected]
    [ctrl('r'), 'idle', true, false, 'open-start'],
    [ctrl('R'), 'idle', true, false, 'open-start'],
    [ctrl('r'), 'idle', true, true, 'dismiss-first-run'],
    [ctrl('r'), 'idle', false, true, null],
    [ctrl('r', { shiftKey: true }), 'idle', true, false, null],
    [ctrl('r', { metaKey: true }), 'idle', true, false, null],
    [{ key: 'r', metaKey: true }, 'idle', true, false, null],
    [{ key: 'r' }, 'idle', true, false, null],
    [ctrl('.'), 'recording', false, false, 'stop-recording'],
    [ctrl('.'), 'paused', false, false, 'stop-recording'],
    [ctrl('.'), 'idle', true, false, null],
    [ctrl('.'), 'stopping', false, false, null],
    [ctrl('P', { shiftKey: true }), 'recording', false, false, 'pause-recording'],
    [ctrl('P', { shiftKey: true }), 'paused', false, false, 'resume-recording'],
    [ctrl('P', { shiftKey: true }), 'idle', true, false, 'swallow'],
    [ctrl('S', { shiftKey: true }), 'recording', false, false, 'toggle-sidebar'],
    [ctrl('f'), 'idle', true, false, 'find-meetings'],
    [ctrl('f'), 'recording', false, false, null],
    [ctrl('f'), 'paused', false, false, null],
    [ctrl('f'), 'transcript-ready', true, false, null],
    [ctrl(','), 'recording', false, false, 'open-settings'],
    [ctrl(',', { shiftKey: true }), 'idle', true, false, null],
    [ctrl('t', { altKey: true }), 'idle', true, false, null],
    [ctrl('T', { shiftKey: true }), 'idle', true, false, 'open-transcript'],
    [ctrl('T', { shiftKey: true }), 'recording', false, false, 'open-transcript'],
    [ctrl('t'), 'idle', true, false, null],
    [ctrl('r', { altKey: true }), 'idle', true, false, null],
    [ctrl('x'), 'idle', true, false, null],
  ];
  for (const [event, capture, recordEnabled, firstRunSheetShowing, expected] of cases) {
    assert.equal(shortcutFor(event, { capture, recordEnabled, firstRunSheetShowing }), expected,
      `${JSON.stringify(event)} ${capture} ${recordEnabled} ${firstRunSheetShowing}`);
  }
  assert.equal(primaryModifier({ ctrlKey: true, metaKey: true }), false);
  assert.equal(primaryModifier(null), false);
});

test('why Record is disabled, walking the start gates in order', () => {
  const queueFull = 'Murlo will accept the next recording after one finishes processing. Nothing has been discarded.';
  const cases = [
    [snap(), READY, ''],
    [snap({ capture: 'recording' }), READY, ''],
    [snap({ capture: 'stopping' }), null, ''],
    [snap({ capture: 'transcription-failed' }), READY, 'Your last meeting\'s transcript needs attention before Murlo can record again.'],
    [snap({ capture: 'recovered-interrupted' }), READY, 'Review what survived before you start another recording.'],
    [snap({ capture: 'ready' }), READY, 'The current recording state could not be read.'],
    [snap({ background_transcription_queued_count: 2 }), READY, queueFull],
    [snap({ background_transcription_queued_count: 2 }), null, queueFull],
    [snap({ background_transcription_queued_count: 1 }), READY, ''],
    [snap(), { microphone: 'not-determined', systemAudio: 'unmeasured' }, 'System audio may need separate access after this.'],
    [snap(), null, 'Murlo checks access on this Mac before the first recording.'],
    [snap({ capture: 'transcript-ready' }), { microphone: 'denied' }, 'Allow Murlo to use the microphone before recording.'],
  ];
  for (const [snapshot, permissions, reason] of cases) {
    assert.equal(recordUnavailableReason(snapshot, permissions), reason, JSON.stringify([snapshot, permissions]));
  }
});

test('capture copy, activity copy and the toolbar title', () => {
  assert.equal(captureCopy('paused').tone, 'attention');
  assert.equal(captureCopy('transcript-ready').detail, 'Your transcript is already saved on this Mac. Go back to Meetings or record another meeting.');
  for (const odd of ['ready', '__proto__', 'toString', undefined, null, 7]) {
    assert.deepEqual(captureCopy(odd), { detail: 'The current recording state could not be read.', tone: 'attention' }, String(odd));
    assert.equal(captureActivity(odd), null, String(odd));
  }
  assert.deepEqual(['arming', 'recording', 'paused', 'stopping', 'captured', 'transcribing', 'idle', 'transcript-ready']
    .map((c) => captureActivity(c)?.label ?? null),
  ['Preparing capture', 'Recording locally', 'Paused', 'Stopping recording', 'Checking captured audio', 'Transcribing on this Mac', null, null]);
  const titles = [
    [snap({ capture: 'recording' }), 'Budget', 'New Recording'],
    [snap({ capture: 'paused' }), null, 'New Recording'],
    [snap({ capture: 'stopping' }), 'Budget', 'Stopping recording'],
    [snap({ capture: 'arming' }), null, 'Preparing capture'],
    [snap(), 'Budget', 'Budget'],
    [snap({ capture: 'transcript-ready' }), null, 'Murlo'],
    [null, null, 'Murlo'],
  ];
  for (const [snapshot, openMeetingTitle, title] of titles) {
    assert.equal(toolbarTitlePresentation({ snapshot, openMeetingTitle }), title);
  }
});

test('the pause control follows the snapshot, not the request in flight', () => {
  const cases = [
    [snap({ capture: 'recording' }), '', ['Pause', 'pause-recording', false]],
    [snap({ capture: 'recording' }), 'pause', ['Pause', 'pause-recording', true]],
    [snap({ capture: 'recording' }), 'stop', ['Pause', 'pause-recording', true]],
    [snap({ capture: 'recording', capture_pause_change_pending: true }), '', ['Pausing…', 'pause-recording', true]],
    [snap({ capture: 'paused' }), '', ['Resume', 'resume-recording', false]],
    [snap({ capture: 'paused', capture_pause_change_pending: true }), '', ['Resuming…', 'resume-recording', true]],
  ];
  for (const [snapshot, busy, [label, action, disabled]] of cases) {
    assert.deepEqual(pauseControlPresentation(snapshot, busy), { label, action, disabled }, JSON.stringify([snapshot, busy]));
  }
});

test('start sheet choices, background transcription and the heartbeat line', () => {
  assert.deepEqual([1, 7, 30].map(retentionLabel), ['1 day', '7 days', '30 days']);
  assert.equal(allAttested({ participantsConsented: true, headphones: true, operatorAlone: true }), true);
  assert.equal(allAttested({ participantsConsented: true, headphones: true, operatorAlone: false }), false);
  assert.equal(allAttested({ participantsConsented: true, headphones: 'yes', operatorAlone: true }), false);
  assert.equal(allAttested(null), false);

  assert.equal(backgroundTranscriptionPresentation({}), null);
  assert.equal(backgroundTranscriptionPresentation({ background_transcription_queued_count: -3 }), null);
  assert.equal(backgroundTranscriptionPresentation({ background_transcription_active: true }).state, 'active');
  assert.deepEqual(backgroundTranscriptionPresentation({ background_transcription_queued_count: 1 }),
    { state: 'active', detail: 'You can start the next meeting when the recorder is ready.', startAllowed: true });
  assert.equal(backgroundTranscriptionPresentation({ background_transcription_queued_count: 2 }).startAllowed, false);

  const now = 1_800_000_000_000;
  assert.equal(heartbeatLabel(now / 1000 - 4, now), 'Transcription last confirmed just now');
  assert.equal(heartbeatLabel(now / 1000 - 5, now), 'Transcription last confirmed 0:05 ago');
  assert.equal(heartbeatLabel(now / 1000 + 30, now), 'Transcription last confirmed just now');
  assert.equal(heartbeatLabel(null, now), 'Waiting for transcription status');
});

test('start marks are whole, ordered milliseconds even when the wall clock steps back', () => {
  const journey = beginJourney(1_800_000_000_000.4, 100.2);
  journey.t1EpochMs = journeyMark(journey, 150.8);
  // The wall clock has moved back an hour since; the marks do not care.
  const marks = journeyTiming(journey, 1_799_996_400_000, 1_000.9);
  assert.deepEqual(marks, { t0EpochMs: 1_800_000_000_000, t1EpochMs: 1_800_000_000_051, t2EpochMs: 1_800_000_000_901 });
  // A journey whose sheet never finished rendering falls back on t0.
  assert.deepEqual(journeyTiming(beginJourney(5000, 0), 9000, 3), { t0EpochMs: 5000, t1EpochMs: 5000, t2EpochMs: 5003 });
  // No journey (a second confirmation after a refusal): three equal marks.
  assert.deepEqual(journeyTiming(null, 7000.6, 1), { t0EpochMs: 7001, t1EpochMs: 7001, t2EpochMs: 7001 });
});

test('library rows: order, titles, captions, day groups and the sidebar state', async () => {
  const {
    sortLibraryRows, sidebarRowTitle, sidebarGroupLabel, sidebarGroups, durationLabel, sidebarRowPresentation,
    librarySidebarState, trashEntryTitle,
  } = await import('../../ui/view-model.mjs');
  const rows = [{ id: 'a', createdAtEpochSeconds: 0 }, { id: 'b', createdAtEpochSeconds: 100 }, { id: 'c' },
    { id: 'd', createdAtEpochSeconds: 100 }, { id: 'e', createdAtEpochSeconds: 200 }];
  assert.deepEqual(sortLibraryRows(rows).map((r) => r.id), ['e', 'b', 'd', 'a', 'c']);
  assert.deepEqual(sortLibraryRows(null), []);

  assert.deepEqual([3725, 59, 0, 3600, 61.9, -4, '60', NaN, undefined].map(durationLabel),
    ['1:02:05', '0:59', '0:00', '1:00:00', '1:01', '0:00', '', '', '']);

  const local = (y, m, d, h, min) => new Date(y, m, d, h, min).getTime() / 1000;
  const now = new Date(2026, 2, 30, 0, 5); // just after midnight, the day after a clock change in many zones
  assert.equal(sidebarGroupLabel(local(2026, 2, 29, 23, 30), now), 'Yesterday');
  assert.equal(sidebarGroupLabel(local(2026, 2, 30, 0, 1), now), 'Today');
  assert.equal(sidebarGroupLabel(local(2026, 3, 2, 9, 0), now), 'Today');
  assert.equal(sidebarGroupLabel(local(2026, 2, 23, 12, 0), now), 'Previous 7 days');
  assert.equal(sidebarGroupLabel(local(2026, 2, 22, 12, 0), now), 'Previous 30 days');
  assert.equal(sidebarGroupLabel(local(2026, 1, 28, 12, 0), now), 'Previous 30 days');
  assert.equal(sidebarGroupLabel(local(2026, 1, 27, 12, 0), now),
    new Date(2026, 1, 27).toLocaleDateString(undefined, { month: 'long', year: 'numeric' }));
  assert.equal(sidebarGroupLabel(NaN, now), 'Previous 30 days');
  const groups = sidebarGroups([
    { id: 'jan', createdAtEpochSeconds: local(2026, 0, 10, 9, 0) },
    { id: 'today', createdAtEpochSeconds: local(2026, 2, 30, 0, 2) },
    { id: 'feb', createdAtEpochSeconds: local(2026, 1, 2, 9, 0) },
    { id: 'week', createdAtEpochSeconds: local(2026, 2, 25, 9, 0) },
  ], now);
  assert.deepEqual(groups.map((g) => g.rows.map((r) => r.id)), [['today'], ['week'], ['feb'], ['jan']]);

  assert.equal(sidebarRowTitle({ label: '  Budget  ', createdAtEpochSeconds: 1 }), 'Budget');
  assert.ok(sidebarRowTitle({ label: ' ', createdAtEpochSeconds: 1 }).startsWith('Meeting · '));
  const locked = sidebarRowPresentation({ label: 'X', locked: true, durationSeconds: 60, notePreview: 'n', recovery: 'needs-attention', createdAtEpochSeconds: NaN });
  assert.deepEqual(locked, { title: 'X', caption: 'Locked', excerpt: '', attention: false, locked: true });
  assert.equal(sidebarRowPresentation({ label: 'Y', transcriptAvailable: false, createdAtEpochSeconds: NaN }).caption, 'note only');

  const cases = [
    [null, {}, 'loading'],
    [null, { stalled: true }, 'stalled'],
    [{ state: 'unavailable', message: '  ', rows: [] }, {}, 'recovery', 'Murlo could not load your saved meetings.'],
    [{ state: 'stale', message: ' Reopen. ', rows: [{}] }, {}, 'recovery', 'Reopen.'],
    [{ state: 'ready', rows: [], total: 0 }, {}, 'teaching'],
    [{ state: 'ready', rows: [], total: 0 }, { captureInProgress: true }, 'nothing'],
    [{ state: 'ready', rows: [], total: 3 }, {}, 'no-match', 'No meeting matches that title.'],
    [{ state: 'ready', rows: [] }, {}, 'no-match', 'No meeting matches that title.'],
    [{ state: 'ready', rows: [{}], total: 1 }, {}, 'list'],
  ];
  for (const [library, options, kind, message] of cases) {
    const shown = librarySidebarState(library, options);
    assert.equal(shown.kind, kind, JSON.stringify(library));
    if (message) assert.equal(shown.message, message);
  }
  assert.equal(trashEntryTitle({ label: ' ', meetingId: '9f3c2a71-aaaa' }), 'Meeting · 9f3c2a71');
  assert.equal(trashEntryTitle({ label: 'Kept' }), 'Kept');
});
