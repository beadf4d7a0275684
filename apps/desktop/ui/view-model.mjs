// Pure decisions and copy for the pages: plain values in (the snapshot, the
// library reply, permission reports), decisions and sentences out. Nothing
// here touches the document or the bridge.

export const COPY = Object.freeze({
  browserNoticeTitle: 'Open Murlo from Applications.',
  browserNoticeText:
    'This page has no access to your microphone, local meetings, or note storage in a browser. Run the desktop app to use Murlo.',
  workspaceFailed: 'Murlo could not open its local workspace.',
  actionFailed: 'Murlo could not complete that action.',
  checkingTitle: 'Getting Murlo ready.',
  checkingDefault: 'Murlo is checking its private workspace.',
  checkingSuffix: ' Recording stays off until that finishes.',
  attentionTitle: 'Murlo cannot record yet.',
  attentionDefault: 'Murlo could not complete its local startup check.',
  checkAgain: 'Check again',
  setupTitle: 'Get Murlo ready to record.',
  firstRunTitle: 'Murlo records meetings on this Mac.',
  firstRunText:
    'Nothing leaves it. Next, allow system audio so Murlo can hear the call. Record then asks for consent and headphones before it starts. Your notes and transcript remain available afterward.',
  firstRunContinue: 'Continue',
});

// --- Labels -------------------------------------------------------------------

export function escapeHtml(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export function dateLabel(epochSeconds) {
  if (!Number.isFinite(epochSeconds)) return 'Saved locally';
  return new Date(epochSeconds * 1000).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
}

export function timeLabel(seconds) {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.trunc(seconds) : 0;
  const minutes = Math.trunc(whole / 60);
  return `${minutes}:${String(whole % 60).padStart(2, '0')}`;
}

export function elapsedAgoLabel(seconds) {
  if (!(seconds >= 5)) return 'just now';
  return `${timeLabel(seconds)} ago`;
}

export function byteSizeLabel(bytes) {
  const value = Number(bytes) || 0;
  if (value < 1048576) return `${Math.round(value / 1024)} KB`;
  if (value < 1073741824) return `${Math.round(value / 1048576)} MB`;
  return `${(value / 1073741824).toFixed(1)} GB`;
}

// The Settings window writes sizes in decimal units.
export function decimalByteSizeLabel(bytes) {
  const value = Number(bytes) || 0;
  if (value >= 1e9) return `${(value / 1e9).toFixed(2)} GB`;
  if (value >= 1e6) return `${Math.round(value / 1e6)} MB`;
  return `${Math.round(value / 1e3)} KB`;
}

// --- Top-level view and polling -----------------------------------------------

const CAPTURE_IN_PROGRESS = new Set(['arming', 'recording', 'paused', 'stopping', 'captured', 'transcribing']);

export function captureInProgress(capture) {
  return CAPTURE_IN_PROGRESS.has(capture);
}

export function contentView({ hasBridge, snapshot, hasSelectedMeeting = false, trashOpen = false }) {
  if (!hasBridge) return 'browser-notice';
  if (!snapshot || snapshot.startup === 'checking') return 'startup-checking';
  // A rerun of the start-up checks (Check again, a speech model or engine
  // change) is not a failure: without an error it reads as checking.
  if (snapshot.startup === 'retrying' && !snapshot.error) return 'startup-checking';
  if (snapshot.startup === 'model-required') return 'model-setup';
  if (snapshot.startup !== 'ready') return 'startup-attention';
  if (captureInProgress(snapshot.capture)) return 'capture';
  if (hasSelectedMeeting) return 'meeting';
  if (snapshot.capture !== 'idle' && snapshot.capture !== 'summarizing') return 'capture';
  if (trashOpen) return 'trash';
  return 'home';
}

export function shouldPollSnapshot(snapshot) {
  if (!snapshot || snapshot.startup !== 'ready') return true;
  return captureInProgress(snapshot.capture)
    || snapshot.capture === 'transcript-ready'
    || snapshot.background_transcription_active === true
    || (Number(snapshot.background_transcription_queued_count) || 0) > 0;
}

// --- Permissions --------------------------------------------------------------

const present = (value) => value !== null && value !== undefined;

export function mergePermissions(previous, received) {
  const merged = { ...(previous || {}), ...(received || {}) };
  for (const key of ['microphone', 'systemAudio']) {
    if (received && received[key] === 'unmeasured' && previous && present(previous[key])) merged[key] = previous[key];
  }
  return merged;
}

export function permissionSummary(report) {
  if (!report) {
    return { state: 'checking', title: 'Checking audio access', detail: 'Murlo checks access on this Mac before the first recording.' };
  }
  const mic = report.microphone;
  const sys = report.systemAudio;
  if (report.probeUnavailable) {
    return { state: 'attention', title: 'Audio access could not be checked', detail: 'Open Settings to check microphone and system-audio access.' };
  }
  if (mic === 'authorized' && sys === 'authorized') {
    return { state: 'ready', title: 'Audio access is ready', detail: 'Microphone and system audio are available to Murlo.' };
  }
  if (mic === 'denied' || mic === 'restricted') {
    return { state: 'attention', title: 'Microphone access is needed', detail: 'Allow Murlo to use the microphone before recording.' };
  }
  if (mic === 'not-determined') {
    return { state: 'setup', title: 'Allow microphone', detail: 'System audio may need separate access after this.' };
  }
  if (mic === 'authorized' && sys === 'unmeasured') {
    return { state: 'setup', title: 'Allow system audio', detail: 'Microphone access is ready. Allow system audio before recording.' };
  }
  if (sys === 'unavailable' || sys === 'unsupported' || sys === 'unknown') {
    return { state: 'attention', title: 'System audio needs attention', detail: 'Open Settings to check system-audio access before recording.' };
  }
  return { state: 'setup', title: 'Set up audio access', detail: 'Allow microphone and system audio before recording.' };
}

export function permissionAction(report) {
  const openSettings = { action: 'open-settings', label: 'Open Settings' };
  if (!report || report.probeUnavailable) return openSettings;
  if (report.microphone === 'not-determined') return { action: 'request-microphone', label: 'Allow microphone' };
  if (report.microphone !== 'authorized') return openSettings;
  if (report.systemAudio === 'unmeasured') return { action: 'request-system-audio', label: 'Allow system audio' };
  return openSettings;
}

export function canStartMeeting(snapshot) {
  if (!snapshot || snapshot.startup !== 'ready') return false;
  if (snapshot.capture !== 'idle' && snapshot.capture !== 'transcript-ready') return false;
  return (Number(snapshot.background_transcription_queued_count) || 0) < 2;
}

export function canOpenStart(snapshot, permissions) {
  return canStartMeeting(snapshot) && permissionSummary(permissions).state === 'ready';
}

// The permission action offered beside a disabled Record while a meeting is
// open in the reader (the home pane carries its own): null when none shows.
export function recordPermissionRecovery({ snapshot, permissions, view, hasSelectedMeeting, requesting = false }) {
  if (view !== 'meeting' || !hasSelectedMeeting) return null;
  if (!canStartMeeting(snapshot) || canOpenStart(snapshot, permissions)) return null;
  if (permissionSummary(permissions).state === 'checking') return null;
  const action = permissionAction(permissions);
  return { action: action.action, label: requesting ? 'Checking…' : action.label, disabled: Boolean(requesting) };
}

export function autoProbeConditionHolds({ hasBridge, snapshot, permissions }) {
  return Boolean(hasBridge && permissions && !permissions.probeUnavailable
    && permissions.microphone === 'authorized' && permissions.systemAudio === 'unmeasured'
    && canStartMeeting(snapshot));
}

// --- Engine and model setup ---------------------------------------------------

export function transcriptionEnginePresentation(engine) {
  if (!engine) return { state: 'legacy', detail: null };
  const apple = engine.apple || {};
  const whisper = engine.whisper || {};
  const reasoned = (fallback, reason) => (reason ? String(reason) : fallback);
  if (engine.selected === 'apple-native' && apple.state === 'ready') {
    return { state: 'native-ready', detail: 'Apple speech is ready on this Mac.' };
  }
  if (apple.state === 'installing') return { state: 'apple-installing', detail: reasoned('Preparing Apple speech on this Mac…', apple.reason) };
  if (apple.state === 'assets-required') {
    return { state: 'apple-assets-required', detail: reasoned('Apple needs to prepare speech assets on this Mac.', apple.reason) };
  }
  if (apple.state === 'failed' || apple.state === 'unavailable') {
    return { state: 'apple-unavailable', detail: reasoned('Apple speech is unavailable on this Mac.', apple.reason) };
  }
  if (whisper.state === 'downloading') return { state: 'whisper-downloading', detail: reasoned('Downloading the local speech model…', whisper.reason) };
  if (whisper.state === 'failed' || whisper.state === 'unavailable') {
    return { state: 'whisper-unavailable', detail: reasoned('The local speech fallback is unavailable.', whisper.reason) };
  }
  return { state: 'whisper-required', detail: reasoned('Choose the smallest local speech model to continue.', whisper.reason) };
}

const finite = (value) => typeof value === 'number' && Number.isFinite(value);

export function modelSetupOptionsPresentation(options) {
  const list = Array.isArray(options) ? options : [];
  let recommended = -1;
  list.forEach((option, i) => {
    if (finite(option.downloadBytes) && (recommended < 0 || option.downloadBytes < list[recommended].downloadBytes)) recommended = i;
  });
  if (recommended < 0 && list.length) recommended = 0;
  return list.map((option, i) => ({
    id: option.id,
    title: option.title,
    detail: option.detail,
    primary: i === recommended,
    sizeNote: finite(option.downloadBytes) && finite(option.installedBytes) && option.downloadBytes !== option.installedBytes
      ? `${byteSizeLabel(option.downloadBytes)} to download · ${byteSizeLabel(option.installedBytes)} on disk`
      : null,
  }));
}

export function modelSetupLead(engineState) {
  switch (engineState.state) {
    case 'native-ready':
      return 'Apple speech is ready on this Mac. You can continue without a Murlo speech-model download.';
    case 'apple-assets-required':
      return 'Download Apple’s language files to get started. Apple manages this download in macOS. You can also choose the smaller model below.';
    case 'apple-unavailable':
      return `${engineState.detail} Download the smaller speech model below.`;
    case 'legacy':
    case 'whisper-required':
      return 'Choose the smallest local speech model to continue. It runs on this Mac.';
    default:
      return null;
  }
}

// The status block of model setup while work runs, or null.
export function modelSetupProgress(setup, engineState) {
  const applePreparing = engineState.state === 'apple-installing';
  const state = setup && setup.state;
  if (!applePreparing && state !== 'downloading' && state !== 'verifying') return null;
  if (applePreparing) {
    return {
      title: 'Apple speech',
      indeterminate: true,
      label: 'Preparing Apple speech',
      line: engineState.detail,
      note: 'Apple manages this preparation. Recording stays off until it finishes.',
    };
  }
  const options = Array.isArray(setup.options) ? setup.options : [];
  const selected = options.find((option) => option.id === setup.selectedModelId);
  const total = Math.max(1, Number(setup.totalBytes) || 0);
  const done = Math.min(total, Math.max(0, Number(setup.downloadedBytes) || 0));
  return {
    title: selected ? selected.title : 'Speech model',
    indeterminate: false,
    value: done,
    max: total,
    line: state === 'verifying'
      ? 'Checking every downloaded file before Murlo uses it.'
      : `${byteSizeLabel(done)} of ${byteSizeLabel(total)} downloaded`,
    note: 'Keep Murlo open. Recording stays off until setup finishes.',
  };
}

// --- First run ----------------------------------------------------------------

export function firstRunSheetVisible(library) {
  return Boolean(library) && typeof library.total === 'number' && library.total === 0 && library.firstRunSheetSeen !== true;
}

// --- Error recovery -----------------------------------------------------------

const STALE_SENTENCE = 'That view is no longer current. Reopen it and try again.';
const LIBRARY_CODES = new Set(['library-unavailable', 'meeting-library-unavailable']);
const LIBRARY_SENTENCES = new Set([
  'The local library is unavailable. Reopen the app and try again.',
  'The local Preview library is unavailable. Reopen the app and try again.',
  'The local meeting library is unavailable. Reopen the app and try again.',
]);
const MEETING_CODES = new Set([
  'transcript-unavailable', 'transcript-changed', 'vocabulary-check-unsafe', 'vocabulary-read-failed',
  'vocabulary-unavailable', 'meeting-action-in-use', 'transcript-changed-retry', 'speaker-correction-unavailable',
  'speaker-group-unavailable', 'retry-quality-evidence-changed', 'retry-device-evidence-changed',
  'retry-pause-evidence-changed', 'retry-candidate-changed', 'retained-audio-unavailable',
  'recording-deletion-unavailable', 'meeting-changed-unavailable', 'meeting-action-in-progress',
  'recording-deletion-failed', 'transcript-deletion-unavailable', 'transcript-deletion-failed',
  'meeting-deletion-unavailable',
]);
const MEETING_SENTENCES = new Set([
  'The local transcript is unavailable. Reopen the meeting and try again.',
  'That transcript changed. Reopen the meeting and try again.',
  'Murlo could not safely check this transcript against local vocabulary. Nothing changed. Reopen the meeting and try again.',
  'Your saved vocabulary could not be read. Nothing changed. Reopen the meeting and try again.',
  'Vocabulary is unavailable. Reopen the meeting and try again.',
  'Another action is using this meeting. Reopen it and try again.',
  'The transcript changed. Reopen the meeting and try again.',
  'Speaker correction is unavailable. Reopen the meeting and try again.',
  'That speaker group is no longer available. Reopen the meeting and try again.',
  'Recording-quality evidence changed while opening this retry. Reopen the meeting and try again.',
  'Recording-device evidence changed while opening this retry. Reopen the meeting and try again.',
  'Pause evidence changed while opening this retry. Reopen the meeting and try again.',
  'The retry candidate changed. Reopen the meeting and try again.',
  'Retained audio is unavailable. Reopen Library and try again.',
  'Recording deletion is unavailable. Reopen Library and try again.',
  'Audio retention details are unavailable. Reopen Library and try again.',
  'This meeting changed or is no longer available. Reopen it and try again.',
  'Another action for this meeting is in progress. Reopen Library and try again.',
  'Recording deletion could not complete. Reopen Library and try again.',
  'Transcript deletion is unavailable. Reopen Library and try again.',
  'Transcript deletion could not complete. Reopen Library and try again.',
  'Meeting deletion is unavailable. Reopen Library and try again.',
  'That transcript is no longer available. Reopen Library and try again.',
]);

export function errorRecoveryPresentation(error, options = {}) {
  const hasSelectedMeeting = Boolean(options.hasSelectedMeeting);
  let raw = error;
  if (error instanceof Error) raw = error.message;
  else if (error && typeof error === 'object' && typeof error.message === 'string') raw = error.message;
  let message = String(raw === null || raw === undefined ? '' : raw).replace(/^Error:\s*/, '').trim();
  if (!message) message = COPY.actionFailed;
  const code = error && typeof error === 'object' && typeof error.code === 'string' ? error.code : null;
  const checkAgain = { action: 'refresh-library', label: 'Check again' };
  const refreshMeeting = { action: 'refresh-selected-meeting', label: 'Refresh this meeting' };
  let action = null;
  if (code === 'view-stale' || message === STALE_SENTENCE) {
    action = hasSelectedMeeting ? refreshMeeting : checkAgain;
  } else if ((code && LIBRARY_CODES.has(code)) || LIBRARY_SENTENCES.has(message)) {
    action = checkAgain;
  } else if (hasSelectedMeeting && ((code && MEETING_CODES.has(code)) || MEETING_SENTENCES.has(message))) {
    action = refreshMeeting;
  }
  return { message, action };
}

// --- Settings window ----------------------------------------------------------

export function pillLabel(value) {
  const text = String(value === null || value === undefined ? '' : value).replace(/[-_]/g, ' ').trim();
  if (!text) return 'Unknown';
  return text.split(/\s+/).map((word) => word.charAt(0).toUpperCase() + word.slice(1)).join(' ');
}

const READY_PILLS = new Set(['authorized', 'Selected', 'Ready']);
const ATTENTION_PILLS = new Set(['denied', 'restricted', 'unavailable', 'unsupported', 'unknown']);

export function pillTone(value) {
  if (READY_PILLS.has(value)) return 'ready';
  if (ATTENTION_PILLS.has(value)) return 'attention';
  return 'neutral';
}

// --- Capture surface ----------------------------------------------------------

const CAPTURE_COPY = Object.freeze({
  idle: { detail: 'Nothing is recording.', tone: 'ready' },
  arming: { detail: 'Murlo is not recording until both audio sources are ready.', tone: 'working' },
  recording: { detail: 'Add a short note whenever something matters.', tone: 'recording' },
  paused: { detail: 'The meeting is still open. Your notes are still saved. Resume when you are ready.', tone: 'attention' },
  stopping: { detail: 'Keep this window open while Murlo closes the audio safely.', tone: 'working' },
  captured: { detail: 'Recording stopped. Audio saved on this Mac. Murlo is checking it before transcription.', tone: 'working' },
  transcribing: {
    detail: 'Recording stopped. Audio saved on this Mac. Your notes remain available while Murlo makes the transcript.',
    tone: 'working',
  },
  summarizing: {
    detail: 'Automatic note generation is no longer available. Your notes and transcript remain available.',
    tone: 'complete',
  },
  'transcript-ready': {
    detail: 'Your transcript is already saved on this Mac. Go back to Meetings or record another meeting.',
    tone: 'complete',
  },
  'transcription-failed': {
    detail: 'Murlo will tell you what remains available instead of calling this meeting complete.',
    tone: 'attention',
  },
  'summary-failed': {
    detail: 'The transcript remains available. Murlo will not call a note complete when it was not created.',
    tone: 'attention',
  },
  'recovered-interrupted': { detail: 'Review what survived before you start another recording.', tone: 'attention' },
});
const CAPTURE_UNKNOWN = Object.freeze({ detail: 'The current recording state could not be read.', tone: 'attention' });

const CAPTURE_ACTIVITY_COPY = Object.freeze({
  arming: { label: 'Preparing capture', detail: 'Checking that both audio sources are ready. Nothing is recording yet.', tone: 'working' },
  recording: { label: 'Recording locally', detail: 'Both audio sources are being captured on this Mac.', tone: 'recording' },
  paused: { label: 'Paused', detail: 'Both audio sources are released. Nothing is reaching this Mac while this lasts.', tone: 'attention' },
  stopping: { label: 'Stopping recording', detail: 'Closing both audio streams safely before transcription starts.', tone: 'working' },
  captured: { label: 'Checking captured audio', detail: 'Verifying the finalized audio before Murlo makes the transcript.', tone: 'working' },
  transcribing: { label: 'Transcribing on this Mac', detail: 'The captured audio is saved. Murlo is making the transcript on this Mac.', tone: 'working' },
});

const own = (table, key) => (typeof key === 'string' && Object.hasOwn(table, key) ? table[key] : null);

export function captureCopy(capture) {
  return own(CAPTURE_COPY, capture) || CAPTURE_UNKNOWN;
}

export function captureActivity(capture) {
  return own(CAPTURE_ACTIVITY_COPY, capture);
}

const QUEUE_FULL = 'Murlo will accept the next recording after one finishes processing. Nothing has been discarded.';

export function backgroundTranscriptionPresentation(snapshot) {
  const queued = Math.max(0, Number(snapshot && snapshot.background_transcription_queued_count) || 0);
  const active = Boolean(snapshot) && snapshot.background_transcription_active === true;
  if (!active && queued === 0) return null;
  if (queued >= 2) return { state: 'full', detail: QUEUE_FULL, startAllowed: false };
  return { state: 'active', detail: 'You can start the next meeting when the recorder is ready.', startAllowed: true };
}

export function retentionLabel(days) {
  return `${days} ${Number(days) === 1 ? 'day' : 'days'}`;
}

export const RETENTION_CHOICES = Object.freeze([1, 7, 30]);

export const ATTESTATIONS = Object.freeze([
  { key: 'participantsConsented', text: 'Everyone in this meeting has agreed to be recorded.' },
  { key: 'headphones', text: 'I am using headphones for this recording.' },
  { key: 'operatorAlone', text: 'I am the only person near this microphone.' },
]);

export function allAttested(consent) {
  return ATTESTATIONS.every(({ key }) => Boolean(consent && consent[key] === true));
}

// Elapsed seconds since an epoch-seconds start, whole and never negative;
// null when the start is unknown.
export function elapsedSeconds(startEpochSeconds, nowEpochMs) {
  if (!Number.isFinite(startEpochSeconds) || startEpochSeconds <= 0) return null;
  return Math.max(0, Math.floor(nowEpochMs / 1000 - startEpochSeconds));
}

export function heartbeatLabel(heartbeatEpochSeconds, nowEpochMs) {
  const age = elapsedSeconds(heartbeatEpochSeconds, nowEpochMs);
  if (age === null) return 'Waiting for transcription status';
  return `Transcription last confirmed ${age < 5 ? 'just now' : `${timeLabel(age)} ago`}`;
}

// The pause control reads the snapshot, never the request in flight: the
// capture state moves only once the capture program confirmed the change.
export function pauseControlPresentation(snapshot, busyAction) {
  const paused = Boolean(snapshot) && snapshot.capture === 'paused';
  const pending = Boolean(snapshot) && snapshot.capture_pause_change_pending === true;
  const inFlight = busyAction === 'pause' || busyAction === 'resume' || busyAction === 'stop';
  if (pending) return { label: paused ? 'Resuming…' : 'Pausing…', action: paused ? 'resume-recording' : 'pause-recording', disabled: true };
  return { label: paused ? 'Resume' : 'Pause', action: paused ? 'resume-recording' : 'pause-recording', disabled: inFlight };
}

export function toolbarTitlePresentation({ snapshot, openMeetingTitle = null }) {
  const capture = snapshot ? snapshot.capture : null;
  if (capture === 'recording' || capture === 'paused') return 'New Recording';
  const activity = captureInProgress(capture) ? captureActivity(capture) : null;
  if (activity) return activity.label;
  if (openMeetingTitle) return openMeetingTitle;
  return 'Murlo';
}

export function recordUnavailableReason(snapshot, permissions) {
  const capture = snapshot ? snapshot.capture : null;
  if (captureInProgress(capture) || canOpenStart(snapshot, permissions)) return '';
  if (snapshot && snapshot.startup === 'ready' && capture !== 'idle' && capture !== 'transcript-ready') {
    if (capture === 'transcription-failed') {
      return 'Your last meeting\'s transcript needs attention before Murlo can record again.';
    }
    return captureCopy(capture).detail;
  }
  if (snapshot && snapshot.startup === 'ready' && (Number(snapshot.background_transcription_queued_count) || 0) >= 2) {
    return QUEUE_FULL;
  }
  return permissionSummary(permissions).detail;
}

// Start-latency marks: the wall clock is read once, at the start intent;
// later marks add the monotonic delta, so they stay ordered whatever the
// wall clock does meanwhile.
export function beginJourney(nowEpochMs, nowPerf) {
  return { t0EpochMs: Math.round(nowEpochMs), t0Perf: nowPerf, t1EpochMs: null };
}

export function journeyMark(journey, nowPerf) {
  return journey.t0EpochMs + Math.max(0, Math.round(nowPerf - journey.t0Perf));
}

export function journeyTiming(journey, nowEpochMs, nowPerf) {
  if (!journey) {
    const t0 = Math.round(nowEpochMs);
    return { t0EpochMs: t0, t1EpochMs: t0, t2EpochMs: t0 };
  }
  const t1 = journey.t1EpochMs === null ? journey.t0EpochMs : journey.t1EpochMs;
  return { t0EpochMs: journey.t0EpochMs, t1EpochMs: t1, t2EpochMs: Math.max(t1, journeyMark(journey, nowPerf)) };
}

// --- Keyboard -----------------------------------------------------------------

// Linux has no Command key: the primary modifier is Ctrl with Super not held.
export function primaryModifier(event) {
  return Boolean(event && event.ctrlKey && !event.metaKey);
}

// The innermost transient surface Escape closes first.
export function nextEscapeTarget({ popoverOpen = false, modal = '', inspectorOpen = false } = {}) {
  if (popoverOpen) return 'popover';
  if (modal) return 'sheet';
  if (inspectorOpen) return 'inspector';
  return null;
}

// The page's shortcut for a key press, or null when the key is left alone.
// `ctx`: capture (the snapshot's), recordEnabled, firstRunSheetShowing.
export function shortcutFor(event, ctx = {}) {
  if (!primaryModifier(event)) return null;
  const key = String(event.key || '').toLowerCase();
  const shift = Boolean(event.shiftKey);
  const capture = ctx.capture;
  // Ctrl+Alt+T opens a terminal on most Linux desktops, so the full
  // transcript is Ctrl+Shift+T here; every Ctrl-Alt combination is left alone.
  if (event.altKey) return null;
  if (key === 't' && shift) return 'open-transcript';
  if (key === 'r' && !shift) {
    if (!ctx.recordEnabled) return null;
    return ctx.firstRunSheetShowing ? 'dismiss-first-run' : 'open-start';
  }
  if (key === '.' && !shift && (capture === 'recording' || capture === 'paused')) return 'stop-recording';
  if (key === 'p' && shift) {
    if (capture === 'recording') return 'pause-recording';
    if (capture === 'paused') return 'resume-recording';
    return 'swallow';
  }
  if (key === 's' && shift) return 'toggle-sidebar';
  if (key === 'f' && !shift && capture === 'idle') return 'find-meetings';
  if (key === ',' && !shift) return 'open-settings';
  return null;
}

// --- Sidebar library ------------------------------------------------------------

const createdAt = (row) => {
  const value = row ? Number(row.createdAtEpochSeconds) : 0;
  return Number.isFinite(value) && value > 0 ? value : 0;
};

// Newest first; a missing or zero time sorts last; ties keep the reply's order.
export function sortLibraryRows(rows) {
  return (Array.isArray(rows) ? rows : [])
    .map((row, index) => ({ row, index }))
    .sort((a, b) => (createdAt(b.row) - createdAt(a.row)) || (a.index - b.index))
    .map(({ row }) => row);
}

export function sidebarRowTitle(row) {
  const label = row && typeof row.label === 'string' ? row.label.trim() : '';
  return label || `Meeting · ${dateLabel(row ? row.createdAtEpochSeconds : undefined)}`;
}

const FIXED_GROUPS = ['Today', 'Yesterday', 'Previous 7 days', 'Previous 30 days'];

// Whole local calendar days between today and the row's day; a
// daylight-saving day still counts as one.
export function sidebarGroupLabel(epochSeconds, now = new Date()) {
  if (!Number.isFinite(epochSeconds)) return 'Previous 30 days';
  const then = new Date(epochSeconds * 1000);
  const midnight = (date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
  const days = Math.round((midnight(now) - midnight(then)) / 86_400_000);
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days <= 7) return 'Previous 7 days';
  if (days <= 30) return 'Previous 30 days';
  return then.toLocaleDateString(undefined, { month: 'long', year: 'numeric' });
}

export function sidebarGroups(rows, now = new Date()) {
  const groups = new Map();
  for (const row of sortLibraryRows(rows)) {
    const value = row ? Number(row.createdAtEpochSeconds) : NaN;
    const label = sidebarGroupLabel(Number.isFinite(value) ? value : NaN, now);
    if (!groups.has(label)) groups.set(label, []);
    groups.get(label).push(row);
  }
  const fixed = FIXED_GROUPS.filter((label) => groups.has(label)).map((label) => ({ label, rows: groups.get(label) }));
  const months = [...groups.entries()].filter(([label]) => !FIXED_GROUPS.includes(label)).map(([label, list]) => ({ label, rows: list }));
  return [...fixed, ...months];
}

export function durationLabel(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
  const whole = Math.max(0, Math.trunc(seconds));
  const h = Math.trunc(whole / 3600);
  const m = Math.trunc((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export function rowTimeLabel(epochSeconds) {
  if (!Number.isFinite(epochSeconds)) return '';
  return new Date(epochSeconds * 1000).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

// What a sidebar row shows. A locked row names only its title, time and "Locked".
export function sidebarRowPresentation(row) {
  const locked = Boolean(row && row.locked);
  const time = rowTimeLabel(row ? Number(row.createdAtEpochSeconds) : NaN);
  let word;
  if (locked) word = 'Locked';
  else if (row.recovery === 'recovered-interrupted') word = 'interrupted';
  else if (row.transcriptAvailable) word = 'transcript available';
  else word = 'note only';
  const duration = locked ? '' : durationLabel(row.durationSeconds);
  const excerpt = !locked && typeof row.notePreview === 'string' ? row.notePreview.trim() : '';
  return {
    title: sidebarRowTitle(row),
    caption: [time, duration, word].filter(Boolean).join(' · '),
    excerpt,
    attention: !locked && (row.recovery === 'recovered-interrupted' || row.recovery === 'needs-attention'),
    locked,
  };
}

export const LIBRARY_COPY = Object.freeze({
  loading: 'Loading meetings saved on this Mac…',
  stalled: 'Still loading meetings. This is taking longer than usual.',
  unavailable: 'Murlo could not load your saved meetings.',
  noMatch: 'No meeting matches that title.',
  teaching: 'Press Record to start a private meeting. Murlo saves your notes and the transcript on this Mac as it finishes. It all appears right here.',
  invitation: 'Try it: record a 30-second note to yourself.',
  trashCaption: 'Deleted meetings stay here for 30 days, then Murlo removes them permanently. There is no server copy, so a meeting cannot be recovered after that.',
});

// Which of the sidebar's states shows below the capture row.
export function librarySidebarState(library, { stalled = false, captureInProgress: recording = false } = {}) {
  if (!library) return { kind: stalled ? 'stalled' : 'loading' };
  const message = typeof library.message === 'string' ? library.message.trim() : '';
  if (library.state === 'unavailable' || library.state === 'stale') {
    return { kind: 'recovery', message: message || LIBRARY_COPY.unavailable };
  }
  const rows = Array.isArray(library.rows) ? library.rows : [];
  if (rows.length === 0) {
    if (recording) return { kind: 'nothing' };
    if (library.total === 0) return { kind: 'teaching' };
    return { kind: 'no-match', message: message || LIBRARY_COPY.noMatch };
  }
  return { kind: 'list' };
}

export function trashEntryTitle(entry) {
  const label = entry && typeof entry.label === 'string' ? entry.label.trim() : '';
  return label || `Meeting · ${String((entry && entry.meetingId) || '').slice(0, 8)}`;
}

// --- Meeting reader -------------------------------------------------------------

const nonEmptyText = (value) => (typeof value === 'string' && value.trim() ? value.trim() : '');

// The heading of an open meeting: the library row's own label, else the date.
export function meetingTitle(row) {
  const label = row ? nonEmptyText(row.label) : '';
  return label || `Meeting · ${dateLabel(row ? row.createdAtEpochSeconds : null)}`;
}

const STATE_CAPTIONS = Object.freeze({
  note: 'Saved AI draft',
  'transcript-only': 'Transcript',
  'summary-failed': 'AI draft not created',
  'saved-note-unreadable': 'Transcript',
  'recovered-interrupted': 'Interrupted',
  locked: 'Locked',
  'metadata-only': 'Details only',
});

export function meetingStateCaption(noteState) {
  if (typeof noteState !== 'string' || !noteState) return 'Loading note';
  if (Object.hasOwn(STATE_CAPTIONS, noteState)) return STATE_CAPTIONS[noteState];
  return noteState.split(/[-_]+/).filter(Boolean).map((word) => word[0].toUpperCase() + word.slice(1)).join(' ');
}

const hasClaims = (note) => Boolean(note) && Array.isArray(note.claims) && note.claims.length > 0;

export function audioReleasedFact(note) {
  if (!note || !note.audioRetention || note.audioRetention.state !== 'released') return '';
  return hasClaims(note)
    ? 'The audio was already deleted. The transcript and note remain available, but this meeting cannot be retranscribed.'
    : 'The audio was already deleted. The transcript remains available, but this meeting cannot be retranscribed.';
}

const BACK_TO_MEETINGS = Object.freeze({ action: 'meetings', label: 'Back to meetings' });
const hasPlayback = (note) => Boolean(note && (note.microphonePlaybackHandle || note.systemPlaybackHandle));
const transcriptTurns = (transcript) => (transcript && Array.isArray(transcript.turns) ? transcript.turns : []);

// At most one presentation of what cannot be read in a meeting; the first
// condition that holds wins.
export function meetingRecoveryPresentation(note, transcript) {
  const noteState = note ? note.state : null;
  const transcriptState = transcript ? transcript.state : null;
  if (transcriptState === 'stale' || transcriptState === 'unavailable') {
    return {
      state: 'transcript-unavailable', tone: 'attention', title: 'The transcript is unavailable.',
      detail: nonEmptyText(transcript.message) || 'Murlo could not load this meeting’s transcript. Go back to meetings and open it again.',
      action: BACK_TO_MEETINGS,
    };
  }
  if (noteState === 'saved-note-unreadable') {
    const retained = note.audioRetention && note.audioRetention.state === 'retained';
    return {
      state: 'saved-note-unreadable', tone: 'neutral',
      title: retained ? 'Your transcript, audio, and notes are here.' : 'Your transcript and notes are here.',
      detail: 'Murlo no longer includes AI notes, so it can’t show this meeting’s saved AI draft. The draft is still saved on this Mac, and nothing is needed from you.',
      action: null,
    };
  }
  if (noteState === 'summary-failed') {
    return {
      state: 'summary-failed', tone: 'neutral',
      title: hasClaims(note) ? 'An earlier AI draft remains available.' : 'No AI draft was created.',
      detail: 'Automatic note generation is no longer available. Your notes and transcript remain available.',
      action: null,
    };
  }
  if (noteState === 'recovered-interrupted') {
    const nothingKept = !hasPlayback(note) && transcriptTurns(transcript).length === 0;
    return {
      state: nothingKept ? 'recovered-interrupted-nothing-kept' : 'recovered-interrupted', tone: 'attention',
      title: 'This recording did not finish.',
      detail: nonEmptyText(note.message) || (nothingKept
        ? 'The recording was interrupted before it could be transcribed, and its audio has since been deleted. Nothing else was kept.'
        : 'The recording was interrupted before it could be transcribed. The audio it kept can still be played.'),
      action: null,
    };
  }
  const released = audioReleasedFact(note);
  if (released) {
    return { state: 'audio-released', tone: 'attention', title: 'The recording is no longer available.', detail: released, action: null };
  }
  if (noteState === 'stale' || noteState === 'unavailable') {
    return {
      state: 'meeting-unavailable', tone: 'attention', title: 'This meeting is unavailable.',
      detail: 'Murlo could not read this meeting. Nothing already saved here was replaced. Go back to meetings to try it again.',
      action: BACK_TO_MEETINGS,
    };
  }
  return null;
}

// The presentation that replaces the whole pane: only when nothing of the
// meeting can be read.
export function meetingBlockingRecovery(note, transcript) {
  const presentation = meetingRecoveryPresentation(note, transcript);
  if (!presentation || presentation.state === 'audio-released') return null;
  if (presentation.state === 'recovered-interrupted-nothing-kept') return presentation;
  const readable = transcriptTurns(transcript).length > 0 || hasPlayback(note)
    || Boolean(note && note.operatorNote && nonEmptyText(note.operatorNote.text))
    || Boolean(note && note.meetingDeletionHandle) || Boolean(note && note.operatorNoteHandle);
  return readable ? null : presentation;
}

// The toolbar names the open meeting unless no meeting stands behind the pane.
export function readerToolbarTitle(selected) {
  if (!selected) return null;
  const noteState = selected.note ? selected.note.state : null;
  if (noteState === 'stale' || noteState === 'unavailable') return null;
  return meetingTitle(selected.row);
}

export function capturePausePresentation(pauses) {
  const pauseState = pauses ? pauses.state : null;
  if (pauseState === 'not-paused') {
    return { state: 'not-paused', title: 'Recording was not paused', detail: 'The retained audio for this meeting runs without a gap.' };
  }
  if (pauseState === 'paused') {
    return {
      state: 'paused', title: 'Recording was paused',
      detail: nonEmptyText(pauses.message) ? pauses.message : 'This recording was paused, so its audio has a gap.',
    };
  }
  return { state: 'unavailable', title: 'Pauses could not be checked', detail: 'Murlo could not verify whether this recording was paused.' };
}

// The caption under the heading: none until the note says anything about
// pauses, none for a recording that was never paused.
export function capturePauseCaption(note) {
  if (!note || note.capturePauses === undefined || note.capturePauses === null) return '';
  const shown = capturePausePresentation(note.capturePauses);
  return shown.state === 'not-paused' ? '' : shown.detail;
}

export const NOTE_GROUPS = Object.freeze([
  Object.freeze({ type: 'decision', label: 'Decisions' }),
  Object.freeze({ type: 'action', label: 'Follow-ups' }),
  Object.freeze({ type: 'proposal', label: 'Ideas discussed' }),
  Object.freeze({ type: 'question', label: 'Open questions' }),
]);

export function meetingNotePresentation(note) {
  const claims = note && Array.isArray(note.claims) ? note.claims.filter((c) => c && typeof c === 'object') : [];
  let summary = claims.filter((c) => c.claimType === 'summary');
  if (summary.length === 0 && note) {
    const older = Array.isArray(note.summary) ? note.summary : [note.summary];
    summary = older.map(nonEmptyText).filter(Boolean).map((claim) => ({ claim, claimType: 'summary' }));
  }
  const groups = NOTE_GROUPS.map(({ type, label }) => ({ type, label, claims: claims.filter((c) => c.claimType === type) }))
    .filter((group) => group.claims.length > 0);
  const highlights = claims.filter((c) => c.claimType === 'point');
  let presentation = 'empty';
  if (summary.length > 0 || groups.length > 0) presentation = 'note';
  else if (highlights.length > 0) presentation = 'extracts-only';
  return { state: presentation, summary, groups, highlights };
}

// Whether a claim's text leads to its cited passage.
export function claimHasSource(claim) {
  return Boolean(claim) && Number(claim.locatorCount) !== 0 && Number.isFinite(Number(claim.locatorCount))
    && Array.isArray(claim.spans) && claim.spans.length > 0;
}

// The line under a claim, or an empty text when the claim text itself is the
// way to its source. `evidence` is a fetched evidence reply, if any.
export function claimEvidenceNote(claim, evidence = null) {
  if (evidence && evidence.state === 'evidence' && nonEmptyText(evidence.text)) {
    return { kind: 'source', label: `Transcript source · ${timeLabel(evidence.start)}`, text: evidence.text };
  }
  const count = claim ? claim.locatorCount : undefined;
  if (count === 0 || count === undefined || count === null) {
    return { kind: 'none', text: 'No source passage is available for this point.' };
  }
  if (!Array.isArray(claim.spans) || claim.spans.length === 0) {
    return { kind: 'unverified', text: 'This point’s exact wording could not be verified against the transcript.' };
  }
  return null;
}

export function meetingContextPresentation(context) {
  if (context && context.unreadable === true) return 'unreadable';
  return context && nonEmptyText(context.text) ? 'present' : 'empty';
}

// The note area's copy for a note without summary, groups or highlights.
export function emptyNoteCopy(note, recovery) {
  if (recovery && (recovery.state === 'summary-failed' || recovery.state === 'saved-note-unreadable')) {
    return { lead: recovery.title, caption: recovery.detail };
  }
  if (note && note.state === 'transcript-only') {
    return { lead: '', caption: 'Automatic note generation is no longer available. Your notes and transcript remain available.' };
  }
  return null;
}

// Which meeting the automatic selection opens, if any: the finished capture
// once the library lists it, else (once per page life, with nothing
// capturing) the newest row. `rows` are in the sidebar's order.
export function autoSelectionTarget({ snapshot, rows, launchSelectionAttempted }) {
  const list = Array.isArray(rows) ? rows : [];
  const capture = snapshot ? snapshot.capture : null;
  if (snapshot && snapshot.meeting_id && capture !== 'idle' && !CAPTURE_IN_PROGRESS.has(capture)) {
    const row = list.find((r) => r && r.meetingId === snapshot.meeting_id);
    return row ? { kind: 'finished-capture', row } : { kind: 'wait' };
  }
  if (launchSelectionAttempted || !snapshot || capture !== 'idle') return { kind: 'none' };
  return { kind: 'launch', row: list.length > 0 ? list[0] : null };
}

// What the lock of an open note means for the reader; null without a note.
export function meetingLockPresentation(note) {
  if (!note) return null;
  const lock = note.lock && typeof note.lock === 'object' ? note.lock : {};
  const confirm = { action: 'unlock-meeting-open', label: 'Confirm to open' };
  if (note.state === 'locked') {
    return lock.unreadable === true
      ? { state: 'unreadable', heading: 'This meeting is locked', detail: 'Murlo could not read this meeting\'s lock, so it stays locked. Confirm to open it for reading, or remove the lock from Manage.', action: confirm }
      : { state: 'locked', heading: 'This meeting is locked', detail: 'Its note, transcript, and audio stay closed until Touch ID confirms it\'s you on this Mac. This is a local barrier, not encryption — the files on disk are unchanged.', action: confirm };
  }
  if (lock.locked === true) {
    return { state: 'open', heading: '', detail: 'This meeting stays locked. Exporting it or playing its audio asks for Touch ID again.', action: null };
  }
  return { state: 'unlocked', heading: '', detail: '', action: null };
}

// The name shown beside a turn; none for a withheld turn.
export function transcriptSpeakerLabel(turn) {
  if (!turn || turn.withheld === true) return '';
  return nonEmptyText(turn.speaker) || 'Unattributed';
}
