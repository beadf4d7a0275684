// The pages' pure tables, case by case.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  byteSizeLabel, canOpenStart, canStartMeeting, contentView, decimalByteSizeLabel, elapsedAgoLabel,
  errorRecoveryPresentation, escapeHtml, firstRunSheetVisible, mergePermissions, modelSetupLead,
  modelSetupOptionsPresentation, modelSetupProgress, permissionAction, permissionSummary, pillLabel, pillTone,
  shouldPollSnapshot, timeLabel, transcriptionEnginePresentation, autoProbeConditionHolds, recordPermissionRecovery,
} from '../../ui/view-model.mjs';

test('permission merge keeps a measured value against a later unmeasured one', () => {
  const cases = [
    [null, { microphone: 'authorized', systemAudio: 'unmeasured' }, { microphone: 'authorized', systemAudio: 'unmeasured' }],
    [{ microphone: 'authorized', systemAudio: 'authorized' }, { systemAudio: 'unmeasured' }, { microphone: 'authorized', systemAudio: 'authorized' }],
    [{ microphone: 'authorized', systemAudio: 'authorized' }, { microphone: 'unmeasured', systemAudio: 'denied', prompted: true },
      { microphone: 'authorized', systemAudio: 'denied', prompted: true }],
    [{ microphone: null }, { microphone: 'unmeasured' }, { microphone: 'unmeasured' }],
    [{ systemAudio: 'authorized', probeUnavailable: true }, { systemAudio: 'unavailable', probeUnavailable: false },
      { systemAudio: 'unavailable', probeUnavailable: false }],
  ];
  for (const [previous, received, expected] of cases) {
    assert.deepEqual(mergePermissions(previous, received), expected, JSON.stringify([previous, received]));
  }
  const merged = mergePermissions(mergePermissions(null, { microphone: 'authorized', systemAudio: 'authorized' }), { systemAudio: 'unmeasured' });
  assert.equal(permissionSummary(merged).title, 'Audio access is ready');
});

test('permission summary and action, first row that applies', () => {
  const cases = [
    [null, 'checking', 'Checking audio access', 'open-settings'],
    [{ microphone: 'authorized', systemAudio: 'authorized', probeUnavailable: true }, 'attention', 'Audio access could not be checked', 'open-settings'],
    [{ microphone: 'authorized', systemAudio: 'authorized' }, 'ready', 'Audio access is ready', 'open-settings'],
    [{ microphone: 'denied', systemAudio: 'unmeasured' }, 'attention', 'Microphone access is needed', 'open-settings'],
    [{ microphone: 'restricted', systemAudio: 'authorized' }, 'attention', 'Microphone access is needed', 'open-settings'],
    [{ microphone: 'not-determined', systemAudio: 'unmeasured' }, 'setup', 'Allow microphone', 'request-microphone'],
    [{ microphone: 'authorized', systemAudio: 'unmeasured' }, 'setup', 'Allow system audio', 'request-system-audio'],
    [{ microphone: 'authorized', systemAudio: 'unsupported' }, 'attention', 'System audio needs attention', 'open-settings'],
    [{ microphone: 'unknown', systemAudio: 'unknown' }, 'attention', 'System audio needs attention', 'open-settings'],
    [{ microphone: 'unknown', systemAudio: 'unmeasured' }, 'setup', 'Set up audio access', 'open-settings'],
  ];
  for (const [report, state, title, action] of cases) {
    const summary = permissionSummary(report);
    assert.deepEqual([summary.state, summary.title, permissionAction(report).action], [state, title, action], JSON.stringify(report));
  }
  assert.equal(permissionAction({ microphone: 'not-determined' }).label, 'Allow microphone');
  assert.equal(permissionSummary(null).detail, 'Murlo checks access on this Mac before the first recording.');
});

test('recording gate and the auto-probe condition', () => {
  const ready = { startup: 'ready', capture: 'idle', background_transcription_queued_count: 0 };
  const authorized = { microphone: 'authorized', systemAudio: 'authorized' };
  const cases = [
    [ready, true],
    [{ ...ready, capture: 'transcript-ready', background_transcription_queued_count: 1 }, true],
    [{ ...ready, background_transcription_queued_count: 2 }, false],
    [{ startup: 'ready', capture: 'idle' }, true],
    [{ ...ready, capture: 'recording' }, false],
    [{ ...ready, startup: 'checking' }, false],
    [null, false],
  ];
  for (const [snapshot, expected] of cases) {
    assert.equal(canStartMeeting(snapshot), expected, JSON.stringify(snapshot));
    assert.equal(canOpenStart(snapshot, authorized), expected);
  }
  assert.equal(canOpenStart(ready, { microphone: 'authorized', systemAudio: 'unmeasured' }), false);
  const unmeasured = { microphone: 'authorized', systemAudio: 'unmeasured' };
  assert.equal(autoProbeConditionHolds({ hasBridge: true, snapshot: ready, permissions: unmeasured }), true);
  assert.equal(autoProbeConditionHolds({ hasBridge: false, snapshot: ready, permissions: unmeasured }), false);
  assert.equal(autoProbeConditionHolds({ hasBridge: true, snapshot: ready, permissions: { ...unmeasured, probeUnavailable: true } }), false);
  assert.equal(autoProbeConditionHolds({ hasBridge: true, snapshot: { ...ready, capture: 'recording' }, permissions: unmeasured }), false);
});

test('the permission action beside a disabled Record: only in the reader, only when the capture and queue allow a start', () => {
  const ready = { startup: 'ready', capture: 'idle', background_transcription_queued_count: 0 };
  const mic = { microphone: 'not-determined', systemAudio: 'unmeasured' };
  const reader = { view: 'meeting', hasSelectedMeeting: true };
  const cases = [
    ['microphone not asked', { snapshot: ready, permissions: mic, ...reader }, { action: 'request-microphone', label: 'Allow microphone', disabled: false }],
    ['system audio unmeasured', { snapshot: ready, permissions: { microphone: 'authorized', systemAudio: 'unmeasured' }, ...reader },
      { action: 'request-system-audio', label: 'Allow system audio', disabled: false }],
    ['microphone denied', { snapshot: ready, permissions: { microphone: 'denied', systemAudio: 'authorized' }, ...reader },
      { action: 'open-settings', label: 'Open Settings', disabled: false }],
    ['probe unavailable', { snapshot: ready, permissions: { probeUnavailable: true }, ...reader }, { action: 'open-settings', label: 'Open Settings', disabled: false }],
    ['a request running', { snapshot: ready, permissions: mic, ...reader, requesting: true }, { action: 'request-microphone', label: 'Checking…', disabled: true }],
    ['after a finished capture', { snapshot: { ...ready, capture: 'transcript-ready' }, permissions: mic, ...reader },
      { action: 'request-microphone', label: 'Allow microphone', disabled: false }],
    ['access ready: Record is enabled', { snapshot: ready, permissions: { microphone: 'authorized', systemAudio: 'authorized' }, ...reader }, null],
    ['still checking', { snapshot: ready, permissions: null, ...reader }, null],
    ['the home pane', { snapshot: ready, permissions: mic, view: 'home', hasSelectedMeeting: false }, null],
    ['Trash', { snapshot: ready, permissions: mic, view: 'trash', hasSelectedMeeting: false }, null],
    ['two transcriptions queued', { snapshot: { ...ready, background_transcription_queued_count: 2 }, permissions: mic, ...reader }, null],
    ['a capture that failed', { snapshot: { ...ready, capture: 'transcription-failed' }, permissions: mic, ...reader }, null],
    ['start-up not ready', { snapshot: { ...ready, startup: 'checking' }, permissions: mic, ...reader }, null],
  ];
  for (const [name, input, expected] of cases) assert.deepEqual(recordPermissionRecovery(input), expected, name);
});

test('engine presentation', () => {
  const engine = (selected, apple, whisper = 'download-required', reasons = {}) => ({
    selected, apple: { state: apple, reason: reasons.apple ?? null }, whisper: { state: whisper, reason: reasons.whisper ?? null },
  });
  const cases = [
    [null, 'legacy', null],
    [engine('apple-native', 'ready', 'ready', { apple: 'ignored' }), 'native-ready', 'Apple speech is ready on this Mac.'],
    [engine('whisper', 'installing'), 'apple-installing', 'Preparing Apple speech on this Mac…'],
    [engine('whisper', 'assets-required'), 'apple-assets-required', 'Apple needs to prepare speech assets on this Mac.'],
    [engine('whisper', 'failed', 'ready', { apple: 'The speech helper stopped.' }), 'apple-unavailable', 'The speech helper stopped.'],
    [engine('whisper', 'unavailable'), 'apple-unavailable', 'Apple speech is unavailable on this Mac.'],
    [engine('whisper', 'ready', 'downloading'), 'whisper-downloading', 'Downloading the local speech model…'],
    [engine('whisper', 'ready', 'failed'), 'whisper-unavailable', 'The local speech fallback is unavailable.'],
    [engine('whisper', 'ready', 'download-required'), 'whisper-required', 'Choose the smallest local speech model to continue.'],
  ];
  for (const [input, state, detail] of cases) {
    assert.deepEqual(transcriptionEnginePresentation(input), { state, detail }, JSON.stringify(input));
  }
  assert.equal(modelSetupLead({ state: 'apple-unavailable', detail: 'Apple speech is unavailable on this Mac.' }),
    'Apple speech is unavailable on this Mac. Download the smaller speech model below.');
  assert.equal(modelSetupLead({ state: 'whisper-downloading' }), null);
});

test('model options: the smallest finite download is the one primary option', () => {
  const mb = 1048576;
  const options = [
    { id: 'a', title: 'A', detail: 'a', downloadBytes: 140 * mb, installedBytes: 150 * mb },
    { id: 'b', title: 'B', detail: 'b', downloadBytes: 80 * mb, installedBytes: 80 * mb },
    { id: 'c', title: 'C', detail: 'c', downloadBytes: 80 * mb, installedBytes: 90 * mb },
  ];
  const shown = modelSetupOptionsPresentation(options);
  assert.deepEqual(shown.map((o) => o.primary), [false, true, false]);
  assert.deepEqual(shown.map((o) => o.sizeNote), ['140 MB to download · 150 MB on disk', null, '80 MB to download · 90 MB on disk']);
  const unsized = modelSetupOptionsPresentation([{ id: 'x', title: 'X' }, { id: 'y', title: 'Y', downloadBytes: Infinity }]);
  assert.deepEqual(unsized.map((o) => o.primary), [true, false]);
  assert.deepEqual(modelSetupOptionsPresentation(undefined), []);
});

test('model setup progress: clamped bytes, verifying line, Apple preparation', () => {
  const engine = { state: 'whisper-downloading', detail: 'Downloading the local speech model…' };
  const setup = { state: 'downloading', selectedModelId: 'b', options: [{ id: 'b', title: 'Base' }], downloadedBytes: 5 * 1048576, totalBytes: 10 * 1048576 };
  assert.deepEqual(modelSetupProgress(setup, engine), {
    title: 'Base', indeterminate: false, value: 5 * 1048576, max: 10 * 1048576,
    line: '5 MB of 10 MB downloaded', note: 'Keep Murlo open. Recording stays off until setup finishes.',
  });
  const over = modelSetupProgress({ ...setup, selectedModelId: 'z', downloadedBytes: 50, totalBytes: 0 }, engine);
  assert.deepEqual([over.title, over.value, over.max], ['Speech model', 1, 1]);
  assert.equal(modelSetupProgress({ ...setup, state: 'verifying' }, engine).line, 'Checking every downloaded file before Murlo uses it.');
  assert.equal(modelSetupProgress({ state: 'choose' }, engine), null);
  const apple = modelSetupProgress({ state: 'choose' }, { state: 'apple-installing', detail: 'Preparing Apple speech on this Mac…' });
  assert.deepEqual([apple.title, apple.indeterminate, apple.label, apple.line],
    ['Apple speech', true, 'Preparing Apple speech', 'Preparing Apple speech on this Mac…']);
});

test('labels and byte sizes', () => {
  assert.equal(escapeHtml(`<a href="x" title='y'>&amp;</a>`), '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;');
  assert.equal(escapeHtml(null), '');
  assert.equal(escapeHtml(undefined), '');
  assert.equal(escapeHtml(0), '0');
  const times = [[5, '0:05'], [4500, '75:00'], [3725.9, '62:05'], [-3, '0:00'], ['x', '0:00'], [NaN, '0:00']];
  for (const [seconds, label] of times) assert.equal(timeLabel(seconds), label, String(seconds));
  assert.equal(elapsedAgoLabel(4.9), 'just now');
  assert.equal(elapsedAgoLabel(75), '1:15 ago');
  const sizes = [[0, '0 KB'], [1048575, '1024 KB'], [1048576, '1 MB'], [80 * 1048576, '80 MB'], [1073741824, '1.0 GB'], [1610612736, '1.5 GB']];
  for (const [bytes, label] of sizes) assert.equal(byteSizeLabel(bytes), label, String(bytes));
  const decimal = [[1500000000, '1.50 GB'], [75300000, '75 MB'], [107012128, '107 MB'], [999999, '1000 KB']];
  for (const [bytes, label] of decimal) assert.equal(decimalByteSizeLabel(bytes), label, String(bytes));
  const pills = [['not-determined', 'Not Determined', 'neutral'], ['authorized', 'Authorized', 'ready'], ['', 'Unknown', 'neutral'],
    ['denied', 'Denied', 'attention'], ['unknown', 'Unknown', 'attention'], ['Selected', 'Selected', 'ready'], ['download_required', 'Download Required', 'neutral']];
  for (const [value, label, tone] of pills) assert.deepEqual([pillLabel(value), pillTone(value)], [label, tone], value);
});

test('top-level view and polling', () => {
  const ready = { startup: 'ready', capture: 'idle', background_transcription_active: false, background_transcription_queued_count: 0 };
  const views = [
    [{ hasBridge: false, snapshot: ready }, 'browser-notice'],
    [{ hasBridge: true, snapshot: null }, 'startup-checking'],
    [{ hasBridge: true, snapshot: { ...ready, startup: 'checking' } }, 'startup-checking'],
    [{ hasBridge: true, snapshot: { ...ready, startup: 'model-required' } }, 'model-setup'],
    [{ hasBridge: true, snapshot: { ...ready, startup: 'retrying' } }, 'startup-checking'],
    [{ hasBridge: true, snapshot: { ...ready, startup: 'retrying', error: null } }, 'startup-checking'],
    [{ hasBridge: true, snapshot: { ...ready, startup: 'retrying', error: 'The installation retry could not start.' } }, 'startup-attention'],
    [{ hasBridge: true, snapshot: { ...ready, startup: 'shell-rendered' } }, 'startup-attention'],
    [{ hasBridge: true, snapshot: { ...ready, capture: 'recording' }, hasSelectedMeeting: true }, 'capture'],
    [{ hasBridge: true, snapshot: ready, hasSelectedMeeting: true, trashOpen: true }, 'meeting'],
    [{ hasBridge: true, snapshot: { ...ready, capture: 'transcript-ready' }, trashOpen: true }, 'capture'],
    [{ hasBridge: true, snapshot: { ...ready, capture: 'summarizing' } }, 'home'],
    [{ hasBridge: true, snapshot: ready, trashOpen: true }, 'trash'],
    [{ hasBridge: true, snapshot: ready }, 'home'],
  ];
  for (const [input, view] of views) assert.equal(contentView(input), view, JSON.stringify(input));
  const polls = [
    [null, true], [{ ...ready, startup: 'checking' }, true], [ready, false], [{ ...ready, capture: 'paused' }, true],
    [{ ...ready, capture: 'transcript-ready' }, true], [{ ...ready, capture: 'ready' }, false],
    [{ ...ready, background_transcription_active: true }, true], [{ ...ready, background_transcription_queued_count: 1 }, true],
  ];
  for (const [snapshot, expected] of polls) assert.equal(shouldPollSnapshot(snapshot), expected, JSON.stringify(snapshot));
});

test('first-run sheet visibility', () => {
  const cases = [
    [null, false], [{ total: 0 }, true], [{ total: 0, firstRunSheetSeen: false }, true], [{ total: 0, firstRunSheetSeen: true }, false],
    [{ total: 2, firstRunSheetSeen: false }, false], [{ total: '0', firstRunSheetSeen: false }, false], [{ state: 'unavailable' }, false],
  ];
  for (const [library, expected] of cases) assert.equal(firstRunSheetVisible(library), expected, JSON.stringify(library));
});

test('error recovery presentation', () => {
  const stale = 'That view is no longer current. Reopen it and try again.';
  const cases = [
    [stale, false, stale, 'refresh-library'],
    [stale, true, stale, 'refresh-selected-meeting'],
    [{ code: 'view-stale', message: 'Gone.' }, false, 'Gone.', 'refresh-library'],
    [{ code: 'retry-candidate-changed', message: 'Anything' }, true, 'Anything', 'refresh-selected-meeting'],
    [{ code: 'retry-candidate-changed', message: 'Anything' }, false, 'Anything', null],
    ['The transcript changed. Reopen the meeting and try again.', true, 'The transcript changed. Reopen the meeting and try again.', 'refresh-selected-meeting'],
    ['The transcript changed. Reopen the meeting and try again.', false, 'The transcript changed. Reopen the meeting and try again.', null],
    [{ code: 'meeting-library-unavailable', message: 'x' }, true, 'x', 'refresh-library'],
    ['The local Preview library is unavailable. Reopen the app and try again.', false, 'The local Preview library is unavailable. Reopen the app and try again.', 'refresh-library'],
    ['Refresh the library and try again.', true, 'Refresh the library and try again.', null],
    ['Error: x', false, 'x', null],
    [new Error('Error:   boom '), false, 'boom', null],
    ['', false, 'Murlo could not complete that action.', null],
    [undefined, false, 'Murlo could not complete that action.', null],
    [{ code: 7, message: '' }, true, 'Murlo could not complete that action.', null],
  ];
  for (const [error, selected, message, action] of cases) {
    const shown = errorRecoveryPresentation(error, { hasSelectedMeeting: selected });
    assert.deepEqual([shown.message, shown.action && shown.action.action], [message, action], JSON.stringify(error));
  }
  assert.deepEqual(errorRecoveryPresentation(stale).action, { action: 'refresh-library', label: 'Check again' });
});
