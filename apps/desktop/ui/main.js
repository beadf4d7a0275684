// The main window: the one state object, the render loop, every handler and
// every call over the bridge. Decisions and copy live in view-model.mjs; the
// in-place patcher in dom-patch.mjs.
import { patchInto } from './dom-patch.mjs';
// Meeting actions: rename, deletion, Trash, lock, playback, export.
import { createMeetingActions } from './meeting-actions.mjs';
import {
  ATTESTATIONS, COPY, RETENTION_CHOICES, allAttested, autoProbeConditionHolds, backgroundTranscriptionPresentation,
  beginJourney, canOpenStart, canStartMeeting, captureActivity, captureCopy, captureInProgress, contentView,
  elapsedSeconds, errorRecoveryPresentation, escapeHtml, firstRunSheetVisible, heartbeatLabel, journeyMark,
  journeyTiming, mergePermissions, modelSetupLead, modelSetupOptionsPresentation, modelSetupProgress,
  nextEscapeTarget, pauseControlPresentation, permissionAction, permissionSummary, recordPermissionRecovery,
  recordUnavailableReason,
  LIBRARY_COPY, librarySidebarState, sidebarGroups, sidebarRowPresentation, trashEntryTitle, dateLabel,
  retentionLabel, shortcutFor, shouldPollSnapshot, timeLabel, toolbarTitlePresentation,
  transcriptionEnginePresentation, audioReleasedFact, autoSelectionTarget, capturePauseCaption, claimEvidenceNote,
  claimHasSource, emptyNoteCopy, meetingBlockingRecovery, meetingContextPresentation, meetingLockPresentation,
  meetingNotePresentation, meetingRecoveryPresentation, meetingStateCaption, meetingTitle, readerToolbarTitle,
  sortLibraryRows,
} from './view-model.mjs';
// Review sheets: retry comparison, speaker name, vocabulary.
import { createReviewSheets } from './review-sheets.mjs';
// The transcript workspace, the live list and the search across meetings.
import { createTranscriptView, renderTranscriptSearchArea } from './transcript-view.mjs';
// Claim evidence: popover, inspector and citations.
import {
  EVIDENCE_ACTIONS, claimAnchorAttributes, claimItemClass, dismissEvidencePopover, dismissEvidencePopoverIfDetached,
  evidenceInspectorOpen, evidencePopoverOpen, closeEvidenceSplit, installEvidence, openFullTranscriptFromInspector,
  renderReaderWithEvidence, renderTranscriptCitationSummary, renderTurnCitations,
} from './evidence.mjs';

const POLL_MS = 900;
const AUTOSAVE_MS = 600;
const ACTIVITY_TICK_MS = 1000;
const SIDEBAR_MIN_WIDTH = 900;
const LIBRARY_STALL_MS = 10_000;
const FILTER_DEBOUNCE_MS = 220;

// --- Bridge -------------------------------------------------------------------

const SHELL = globalThis.__SHELL__;
const bridgeInvoke = SHELL && SHELL.core && typeof SHELL.core.invoke === 'function' ? SHELL.core.invoke : null;
const listen = SHELL && SHELL.event && typeof SHELL.event.listen === 'function' ? SHELL.event.listen : null;
const hasBridge = Boolean(bridgeInvoke && listen);

// The library hands out single-use handles, and these calls void every handle
// it handed out before, the open meeting's included; so does any library
// command it refuses. The open meeting then reads its handles again before
// the next one is used (renewSelectedHandles).
const HANDLE_VOIDING = new Set(['library_snapshot', 'preview_library_search', 'preview_library_open_search_result',
  'library_open_note']);

function voidsHandles(name, failed) {
  return HANDLE_VOIDING.has(name) || (failed && (name.startsWith('library_') || name.startsWith('preview_library_')));
}

const invoke = bridgeInvoke ? async (name, args) => {
  let failed = true;
  try {
    const reply = await bridgeInvoke(name, args);
    failed = false;
    return reply;
  } finally {
    if (voidsHandles(name, failed)) {
      if (state.selected) state.selected.handlesVoided = true;
      // Results shown before this call hold handles it voided: a click on one searches again first.
      const results = state.transcriptSearchResults;
      if (results && name !== 'preview_library_search') results.handlesVoided = true;
    }
  }
} : null;

// --- State --------------------------------------------------------------------

const state = {
  activeView: 'home',
  audioPlayback: { state: 'idle', source: null, message: 'No recording is playing.' },
  busyAction: '',
  consent: { participantsConsented: false, headphones: false, operatorAlone: false },
  contextDraft: '',
  contextLoadedFor: '',
  contextLoading: false,
  contextSaveQueue: Promise.resolve(),
  contextSaveState: 'local',
  contextUnreadable: false,
  error: '',
  library: null,
  libraryStalled: false,
  meetingManagementOpen: false,
  modal: '',
  notice: '',
  noteDraft: '',
  noteLoadedFor: '',
  noteLoading: false,
  noteSaveQueue: Promise.resolve(),
  noteSaveState: 'local',
  noteUnreadable: false,
  permissions: null,
  retentionDays: 7,
  renameDraft: '',
  search: '',
  searchTimer: null,
  selected: null,
  sidebarCollapsed: false,
  launchSelectionAttempted: false,
  autoSelecting: false,
  snapshot: null,
  speakerCorrection: null,
  speakerCorrectionDraft: '',
  startSheetGuided: false,
  transcriptRetry: null,
  vocabulary: null,
  transcriptActionStatus: new Map(),
  transcriptQuery: '',
  noteCaptureFocusPending: false,
  transcriptSearchResults: null,
  transcriptSearchRows: null,
  trash: null,
  trashOpen: false,
};

// Bookkeeping no render reads directly.
let permissionTask = null;
let autoProbeRan = false;
let autoProbeTask = null;
let firstRunSheetShowing = false;
// Snapshot requests are numbered when sent; a reply older than the newest
// stored snapshot is dropped, so a late poll cannot undo a newer command reply.
let snapshotRequests = 0;
let storedSnapshotRequest = 0;
// The start attempt in progress (start-latency marks), if any.
let startJourney = null;
let noteTimer = null;
let contextTimer = null;
let activityInterval = null;
// Raised whenever what the page opens changes; an open in flight that sees
// another value when it returns is dropped.
let meetingOpenEpoch = 0;

const FOCUS_FIELDS = new Set(['operator-note', 'meeting-context', 'library-operator-note', 'transcript-search',
  'vocabulary-before', 'vocabulary-after', 'library-search', 'meeting-title', 'speaker-name']);

// --- Bridge calls -------------------------------------------------------------

// Calls a command that answers with the application snapshot and stores the
// reply unless a newer one was stored meanwhile. Resolves with whether it was.
async function snapshotCommand(name, args) {
  const request = ++snapshotRequests;
  const reply = await invoke(name, args);
  if (request < storedSnapshotRequest) return false;
  storedSnapshotRequest = request;
  state.snapshot = reply;
  return true;
}

async function refreshSnapshot({ shouldRender = true } = {}) {
  const processingBefore = processingCount(state.snapshot);
  if (!(await snapshotCommand('app_snapshot'))) return;
  afterSnapshotStored();
  // A recording handed to background transcription, or a transcription that
  // finished, changes what the library lists; the sidebar would otherwise
  // show the new meeting only after the next load the user starts.
  if (state.library && processingCount(state.snapshot) < processingBefore) quietReloadDue = true;
  await runDueQuietReload();
  if (shouldRender) render();
}

// The quiet reload waits while an action of the user runs: the list would
// void the handles that action is about to use.
let quietReloadDue = false;

async function runDueQuietReload() {
  if (!quietReloadDue || state.busyAction) return;
  quietReloadDue = false;
  await reloadLibraryQuietly();
}

// How many recordings are still on their way into the library: the capture
// in progress, if any, and the background transcriptions.
function processingCount(snapshot) {
  if (!snapshot) return 0;
  const queued = Number.isInteger(snapshot.background_transcription_queued_count) && snapshot.background_transcription_queued_count > 0
    ? snapshot.background_transcription_queued_count : 0;
  return (snapshot.meeting_id ? 1 : 0) + (snapshot.background_transcription_active === true ? 1 : 0) + queued;
}

// What every stored snapshot implies for the live note and context: they
// belong to the snapshot's meeting, are cleared when it names none, and are
// loaded in every state that has a meeting id (a page reloaded during a pause
// must read what was saved before it can write).
function afterSnapshotStored() {
  const snapshot = state.snapshot;
  if (!snapshot) return;
  if (!snapshot.meeting_id) {
    for (const kind of LIVE_KINDS) {
      if (state[`${kind}LoadedFor`] || state[`${kind}Draft`]) clearLiveDocument(kind);
    }
  } else {
    for (const kind of LIVE_KINDS) loadLiveDocument(kind);
  }
  if (snapshot.capture === 'idle' && state.activeView === 'capture') state.activeView = 'home';
}

// The first library load shows a stall line once it has run this long; once
// a reply was stored, later loads (filters, background refreshes) never do.
let libraryStallPhase = 'idle';
let libraryStallTimer = null;

function disarmLibraryStall() {
  clearTimeout(libraryStallTimer);
  libraryStallTimer = null;
  libraryStallPhase = 'idle';
  state.libraryStalled = false;
}

async function refreshLibrary({ rebuild = false } = {}) {
  const title = state.search.trim();
  if (!state.library) {
    clearTimeout(libraryStallTimer);
    libraryStallPhase = 'waiting';
    state.libraryStalled = false;
    libraryStallTimer = setTimeout(() => {
      libraryStallTimer = null;
      if (libraryStallPhase !== 'waiting') return;
      libraryStallPhase = 'stalled';
      state.libraryStalled = true;
      render();
    }, LIBRARY_STALL_MS);
  }
  try {
    await listLibrary({ filter: title ? { title } : null, rebuild });
  } finally {
    disarmLibraryStall();
  }
  await refreshTrash();
}

// The list for a step that opens a meeting right after it (an open, a
// reopen, a lock confirmation): that open brings its own fresh handles.
async function refreshLibraryQuietly() {
  const title = state.search.trim();
  state.library = await invoke('library_snapshot', { filter: title ? { title } : null, rebuild: false });
}

// The quiet reload of the state poll, the title filter's list, Check again:
// the open meeting's words are saved first, and the meeting is read again
// afterwards, before anything else of the library runs, so that its next
// save, deletion, playback or export holds a live handle.
async function reloadLibraryQuietly() {
  const title = state.search.trim();
  await listLibrary({ filter: title ? { title } : null, rebuild: false });
}

async function listLibrary(args) {
  // Without an open meeting there is nothing to save or read again, and a
  // list that hangs must not hold back the user's Try again.
  if (!state.selected) {
    state.library = await invoke('library_snapshot', args);
    return;
  }
  await flushRawSelectedNoteSave();
  await libraryTurn(async () => {
    state.library = await invoke('library_snapshot', args);
    const selected = state.selected;
    if (selected) await renewSelectedHandles(selected, state.library).catch(() => {});
  });
}

// Lists of the library, the renewals after them and the note saves take
// turns: each list voids what the one before handed out, so two of them in
// flight at once would void each other's handles.
let libraryTail = Promise.resolve();

function libraryTurn(operation) {
  const run = libraryTail.then(() => operation());
  libraryTail = run.catch(() => {});
  return run;
}

async function refreshTrash() {
  const reply = await invoke('preview_list_trash');
  state.trash = { ...(reply || {}), entries: Array.isArray(reply && reply.entries) ? reply.entries : [] };
}

async function openTrash() {
  const epoch = ++meetingOpenEpoch;
  await flushRawSelectedNoteSave();
  if (epochIsStale(epoch)) return;
  if (!(await dismissLingeringCapture(epoch))) return;
  leaveSelection();
  state.trashOpen = true;
  state.transcriptSearchResults = null;
  state.transcriptSearchRows = null;
  render();
  runBusy('open-trash', () => refreshTrash());
}

function restoreTrashEntry(meetingId) {
  return runBusy(`restore-${meetingId}`, async () => {
    const reply = await invoke('restore_meeting_from_trash_command', { meetingId });
    if (!reply || (reply.state !== 'restored' && reply.state !== 'not-found')) {
      throw new Error((reply && reply.message) || 'Murlo could not restore this meeting.');
    }
    state.notice = reply.message || 'The meeting was restored from Trash.';
    await refreshTrash();
    await refreshLibraryQuietly();
    if (state.trash.entries.length === 0) state.trashOpen = false;
  });
}

// --- Live note and context ------------------------------------------------------

const LIVE_KINDS = ['note', 'context'];
const LIVE_DOCUMENTS = {
  note: { load: 'operator_note', save: 'save_operator_note', failed: 'Murlo could not save this note.' },
  context: { load: 'meeting_context', save: 'save_meeting_context', failed: 'Murlo could not save this context.' },
};
const liveTimers = { note: null, context: null };

function liveMeetingId() {
  return (state.snapshot && state.snapshot.meeting_id) || '';
}

// An editor takes input only once the stored document of this very meeting
// was read (so a save can never overwrite notes it has not seen), never while
// the capture is still arming (the meeting directory may not exist yet).
function liveEditorEnabled(kind) {
  const meetingId = liveMeetingId();
  return Boolean(meetingId) && !state[`${kind}Unreadable`] && state[`${kind}LoadedFor`] === meetingId
    && state.snapshot.capture !== 'arming';
}

async function loadLiveDocument(kind) {
  const meetingId = liveMeetingId();
  if (!meetingId || state[`${kind}Loading`] || state[`${kind}LoadedFor`] === meetingId || state[`${kind}Draft`]) return;
  state[`${kind}Loading`] = true;
  try {
    const reply = await invoke(LIVE_DOCUMENTS[kind].load);
    if (liveMeetingId() !== meetingId || state[`${kind}Draft`]) return;
    const text = reply && typeof reply.text === 'string' ? reply.text : '';
    const unreadable = Boolean(reply && reply.unreadable === true);
    state[`${kind}Draft`] = text;
    state[`${kind}Unreadable`] = unreadable;
    state[`${kind}SaveState`] = unreadable ? 'unreadable' : (text ? 'saved' : 'local');
    state[`${kind}LoadedFor`] = meetingId;
    render();
  } catch (_) {
    // The meeting directory can be briefly unavailable while the capture
    // arms; the next snapshot tries again and the editor stays disabled.
  } finally {
    state[`${kind}Loading`] = false;
  }
}

function clearLiveDocument(kind) {
  clearTimeout(liveTimers[kind]);
  liveTimers[kind] = null;
  state[`${kind}Draft`] = '';
  state[`${kind}LoadedFor`] = '';
  state[`${kind}SaveState`] = 'local';
  state[`${kind}Unreadable`] = false;
  if (kind === 'note') state.transcriptActionStatus = new Map();
}

function saveStateWords(saveState) {
  if (saveState === 'saving') return 'Saving…';
  if (saveState === 'saved') return 'Saved on this Mac';
  return 'Stored on this Mac';
}

function refreshSaveLine(kind) {
  const line = document.getElementById(`${kind}-save-state`);
  if (line && !state[`${kind}Unreadable`]) line.textContent = saveStateWords(state[`${kind}SaveState`]);
}

function onLiveInput(kind, value) {
  state[`${kind}Draft`] = value;
  state[`${kind}SaveState`] = 'local';
  refreshSaveLine(kind);
  clearTimeout(liveTimers[kind]);
  liveTimers[kind] = setTimeout(() => {
    liveTimers[kind] = null;
    queueLiveSave(kind);
  }, AUTOSAVE_MS);
}

function queueLiveSave(kind) {
  const meetingId = liveMeetingId();
  if (!meetingId || state[`${kind}Unreadable`]) return;
  const queue = `${kind}SaveQueue`;
  state[queue] = state[queue].then(() => runLiveSave(kind, meetingId));
}

async function runLiveSave(kind, meetingId) {
  if (liveMeetingId() !== meetingId) return;
  const text = state[`${kind}Draft`];
  state[`${kind}SaveState`] = 'saving';
  refreshSaveLine(kind);
  try {
    const reply = await invoke(LIVE_DOCUMENTS[kind].save, { text });
    if (liveMeetingId() !== meetingId || state[`${kind}Draft`] !== text) return;
    const unreadable = Boolean(reply && reply.unreadable === true);
    state[`${kind}Unreadable`] = unreadable;
    state[`${kind}SaveState`] = unreadable ? 'unreadable' : 'saved';
    if (unreadable) render();
    else refreshSaveLine(kind);
  } catch (error) {
    state[`${kind}SaveState`] = 'local';
    refreshSaveLine(kind);
    const shown = errorRecoveryPresentation(error, { hasSelectedMeeting: false });
    reportError(shown.message === COPY.actionFailed ? LIVE_DOCUMENTS[kind].failed : error);
  }
}

// Queues a pending save at once and waits for the editor's whole queue.
function flushLiveSave(kind) {
  if (liveTimers[kind]) {
    clearTimeout(liveTimers[kind]);
    liveTimers[kind] = null;
    queueLiveSave(kind);
  }
  return state[`${kind}SaveQueue`];
}

const flushPendingNoteSave = () => flushLiveSave('note');
const flushPendingContextSave = () => flushLiveSave('context');

// --- Recording ------------------------------------------------------------------

function recordEnabled() {
  return canOpenStart(state.snapshot, state.permissions);
}

function openStart(guided = false) {
  if (!hasBridge || !recordEnabled()) return;
  startJourney = beginJourney(Date.now(), performance.now());
  state.modal = 'start';
  state.startSheetGuided = guided;
  render();
  if (startJourney && startJourney.t1EpochMs === null) startJourney.t1EpochMs = journeyMark(startJourney, performance.now());
}

function closeStartSheet() {
  state.modal = '';
  state.startSheetGuided = false;
  render();
}

function startRecording() {
  if (!recordEnabled() || !allAttested(state.consent)) return undefined;
  meetingOpenEpoch += 1;
  const timing = journeyTiming(startJourney, Date.now(), performance.now());
  startJourney = null;
  return runBusy('start', async () => {
    await snapshotCommand('start_meeting', {
      retentionDays: Number(state.retentionDays),
      attestation: { ...state.consent },
      journeyTiming: timing,
    });
    for (const kind of LIVE_KINDS) clearLiveDocument(kind);
    afterSnapshotStored();
    state.activeView = 'capture';
    state.modal = '';
    state.startSheetGuided = false;
    leaveSelection();
  });
}

function pauseRecording() {
  if (!state.snapshot || state.snapshot.capture !== 'recording') return undefined;
  return runBusy('pause', async () => { await snapshotCommand('pause_meeting'); afterSnapshotStored(); });
}

function resumeRecording() {
  if (!state.snapshot || state.snapshot.capture !== 'paused') return undefined;
  return runBusy('resume', async () => { await snapshotCommand('resume_meeting'); afterSnapshotStored(); });
}

function stopRecording() {
  const capture = state.snapshot ? state.snapshot.capture : null;
  if (capture !== 'recording' && capture !== 'paused') return undefined;
  // Text typed in the last moments goes out ahead of the stop, while the
  // meeting is still live.
  for (const kind of LIVE_KINDS) flushLiveSave(kind);
  return runBusy('stop', async () => {
    await snapshotCommand('stop_meeting');
    afterSnapshotStored();
    state.activeView = 'capture';
  });
}

function leaveCurrentCapture(another) {
  meetingOpenEpoch += 1;
  return runBusy(another ? 'record-another' : 'dismiss', async () => {
    await flushPendingNoteSave();
    await flushPendingContextSave();
    await snapshotCommand('dismiss_meeting');
    for (const kind of LIVE_KINDS) clearLiveDocument(kind);
    afterSnapshotStored();
    state.activeView = 'home';
    leaveSelection();
    try {
      await refreshLibrary();
    } catch (error) {
      reportError(error);
    }
    if (another && recordEnabled()) {
      state.busyAction = '';
      openStart(false);
    }
  });
}

// A finished capture that the window shows, or takes back as soon as nothing
// is selected (a transcript restored at launch comes back this way).
function finishedCaptureLingers() {
  const snapshot = state.snapshot;
  if (!snapshot || snapshot.startup !== 'ready') return false;
  const capture = snapshot.capture;
  return capture !== 'idle' && capture !== 'summarizing' && !captureInProgress(capture);
}

// Leaving a finished capture by another route (Trash, Meetings, another
// meeting) dismisses it the way Back to Meetings does, after the live saves;
// otherwise the capture pane and the automatic selection would take the
// window back. True when the route may go on: nothing lingered, or the
// dismissal was accepted while this route was still the latest. A refusal
// shows its sentence and leaves the window where it was.
async function dismissLingeringCapture(epoch) {
  if (!finishedCaptureLingers()) return true;
  let dismissed = false;
  await runBusy('dismiss', async () => {
    await flushPendingNoteSave();
    await flushPendingContextSave();
    await snapshotCommand('dismiss_meeting');
    for (const kind of LIVE_KINDS) clearLiveDocument(kind);
    afterSnapshotStored();
    dismissed = true;
  });
  return dismissed && !epochIsStale(epoch);
}

// Going back to the meeting list. The reader's pending note save goes out
// and is answered first: the list voids the handle it would be saved with.
async function openMeetings() {
  const epoch = ++meetingOpenEpoch;
  await flushRawSelectedNoteSave();
  if (epochIsStale(epoch)) return undefined;
  if (!(await dismissLingeringCapture(epoch))) return undefined;
  leaveSelection();
  state.meetingManagementOpen = false;
  state.activeView = 'home';
  state.trashOpen = false;
  if (!hasBridge) {
    render();
    return Promise.resolve();
  }
  return runBusy('library', async () => {
    await meetingActions.stopPlaybackWhenLeaving();
    await refreshLibrary();
  });
}

function toggleSidebar() {
  state.sidebarCollapsed = !state.sidebarCollapsed;
  render();
}

// The global note shortcut: focus the live note as soon as it can take input.
function tryNoteCaptureFocus() {
  if (!state.noteCaptureFocusPending) return;
  const editor = document.querySelector('textarea[data-field="operator-note"]');
  if (!editor || editor.disabled) return;
  editor.focus({ preventScroll: true });
  const end = editor.value.length;
  editor.setSelectionRange(end, end, 'forward');
  state.noteCaptureFocusPending = false;
}

function refreshPermissions() {
  if (!permissionTask) {
    permissionTask = invoke('first_run_permissions')
      .then((report) => { state.permissions = mergePermissions(state.permissions, report); })
      .finally(() => { permissionTask = null; });
  }
  return permissionTask;
}

function requestPermission(which) {
  const command = which === 'microphone' ? 'first_run_request_microphone' : 'first_run_request_system_audio';
  return runBusy('permission', async () => {
    const report = await invoke(command);
    state.permissions = mergePermissions(state.permissions, report);
  });
}

// Nothing on this platform prompts, and an output device that is missing
// now may be there a minute later: the way to Settings from a permission
// surface first measures both sources again through the probe, so that this
// window and Settings (which reads the same answer) show what it says now.
function recheckAudioAccess() {
  return runBusy('permission', async () => {
    await refreshPermissions();
    if (!state.permissions || !state.permissions.probeUnavailable) {
      const report = await invoke('first_run_request_system_audio');
      state.permissions = mergePermissions(state.permissions, report);
    }
    await openSettings();
  });
}

// A permission action's way to Settings measures again first.
function recheckData(action) {
  return action.action === 'open-settings' ? { recheck: 'audio-access' } : {};
}

function permissionButton(action, label, options = {}) {
  return button(label, action.action, { ...options, data: recheckData(action) });
}

function autoProbeCondition() {
  return autoProbeConditionHolds({ hasBridge, snapshot: state.snapshot, permissions: state.permissions });
}

// At most one probe per page life; a call while one runs waits for it.
async function maybeAutoProbeSystemAudio() {
  if (autoProbeTask) return autoProbeTask;
  if (autoProbeRan) return undefined;
  if (!autoProbeCondition()) return undefined;
  autoProbeRan = true;
  autoProbeTask = requestPermission('system-audio').finally(() => { autoProbeTask = null; });
  return autoProbeTask;
}

// Opens the finished capture once the library lists it, or, once per page
// life, the newest meeting at launch.
async function maybeAutoSelectMeeting() {
  if (!hasBridge || state.autoSelecting || state.selected || state.modal || !state.library) return;
  const target = autoSelectionTarget({
    snapshot: state.snapshot,
    rows: sortLibraryRows(state.library.rows),
    launchSelectionAttempted: state.launchSelectionAttempted,
  });
  // The launch selection belongs to the launch: a page that started on a
  // capture never opens the newest meeting later, when that capture has gone
  // idle, since by then the user chose where to be (Back to Meetings, Trash).
  if (state.snapshot) state.launchSelectionAttempted = true;
  if (!target.row) return;
  state.autoSelecting = true;
  try {
    await openMeeting(target.row.handle);
  } finally {
    state.autoSelecting = false;
  }
}

async function runBusy(action, operation) {
  state.busyAction = action;
  render();
  try {
    await operation();
  } catch (error) {
    reportError(error);
  } finally {
    state.busyAction = '';
    render();
  }
}

function reportError(error) {
  state.error = errorRecoveryPresentation(error, { hasSelectedMeeting: Boolean(state.selected && state.selected.meetingId) });
  render();
}

// Review sheets: bound to this page's state, bridge and render loop.
const reviewSheets = createReviewSheets({
  state,
  invoke,
  render: () => render(),
  runBusy: (action, operation) => runBusy(action, operation),
  reportError: (error) => reportError(error),
  reopenSelectedMeeting: (meetingId) => reopenSelectedMeeting(meetingId),
  flushSelectedNoteSave: () => flushSelectedNoteSave(),
  meetingRecoveryPresentation,
});

function throwRecoverableResponse(response, fallbackMessage) {
  const error = new Error((response && response.message) || fallbackMessage);
  if (response && typeof response.code === 'string') error.code = response.code;
  throw error;
}

// --- Meeting reader -------------------------------------------------------------

const epochIsStale = (epoch) => epoch !== undefined && epoch !== null && epoch !== meetingOpenEpoch;

// The row with this handle among the rows the page holds.
function heldRow(handle) {
  const lists = [state.library && state.library.rows, state.transcriptSearchRows];
  for (const rows of lists) {
    if (!Array.isArray(rows)) continue;
    const row = rows.find((r) => r && r.handle === handle);
    if (row) return row;
  }
  return null;
}

function freshRow(meetingId) {
  const rows = state.library && Array.isArray(state.library.rows) ? state.library.rows : [];
  return rows.find((r) => r && r.meetingId === meetingId) || null;
}

// The device owner's confirmation of one action on a locked meeting: the
// token when it may proceed, null when not (a refusal leaves its notice).
async function confirmLockedAction(handle, action) {
  const reply = await invoke('authorize_locked_action', { handle, action });
  const replyState = reply && typeof reply.state === 'string' ? reply.state : '';
  if (replyState === 'not-locked') return { proceed: true, token: null };
  if (replyState === 'authorized') return { proceed: true, token: reply.token };
  const message = reply && typeof reply.message === 'string' ? reply.message.trim() : '';
  if (message) state.notice = message;
  return { proceed: false, token: null };
}

// The ordinary way into the reader: a row click, an automatic selection, a
// search hit. Row handles are single use, so a fresh list comes first.
async function openMeeting(handle, match = null, epoch = undefined, meetingId = '') {
  // A row clicked while a list was answering carries the list before it:
  // its meeting id still names the meeting, and a fresh list follows anyway.
  const row = heldRow(handle) || (meetingId ? { meetingId } : null);
  if (!row) return;
  const openEpoch = epoch === undefined ? ++meetingOpenEpoch : epoch;
  await flushRawSelectedNoteSave();
  if (epochIsStale(openEpoch)) return;
  // The finished capture's own meeting is what the automatic selection opens;
  // any other one leaves the capture behind.
  if (row.meetingId !== liveMeetingId() && !(await dismissLingeringCapture(openEpoch))) return;
  state.trashOpen = false;
  await runBusy('meeting', async () => {
    await refreshLibraryQuietly();
    if (epochIsStale(openEpoch)) return;
    let fresh = freshRow(row.meetingId);
    if (!fresh) return;
    let token = null;
    if (fresh.locked === true) {
      const confirmed = await confirmLockedAction(fresh.handle, 'open');
      if (epochIsStale(openEpoch)) return;
      token = confirmed.token;
      // The confirmation may have spent the row's handle.
      await refreshLibraryQuietly();
      if (epochIsStale(openEpoch)) return;
      fresh = freshRow(row.meetingId);
      if (!fresh) return;
    }
    try {
      await loadSelectedMeeting(fresh, token, match, openEpoch);
    } catch (error) {
      // A list made meanwhile (the state poll's quiet reload and the reading
      // again of the open meeting after it) voids the row's handle: the list
      // is read again and the meeting opened once more.
      if (!(error && VOIDED_HANDLE_CODES.has(error.code)) || epochIsStale(openEpoch)) throw error;
      await refreshLibraryQuietly();
      if (epochIsStale(openEpoch)) return;
      fresh = freshRow(row.meetingId);
      if (!fresh) return;
      await loadSelectedMeeting(fresh, token, match, openEpoch);
    }
  });
}

function savedNoteText(note) {
  return note && note.operatorNote && typeof note.operatorNote.text === 'string' ? note.operatorNote.text : '';
}

// Reads the meeting behind `row` and replaces the selection whole. A stale
// epoch at any step leaves everything as it was.
async function loadSelectedMeeting(row, lockToken = null, match = null, epoch = undefined) {
  if (epochIsStale(epoch)) return;
  state.transcriptActionStatus.delete('library');
  const note = await invoke('library_open_note', { handle: row.handle, lockToken: lockToken || null });
  if (epochIsStale(epoch)) return;
  const transcript = note && note.transcriptHandle
    ? await invoke('library_open_transcript', { handle: note.transcriptHandle }) : null;
  if (epochIsStale(epoch)) return;
  // The reader opens without a pending retry and never claims one when the check fails.
  const transcriptRetry = await reviewSheets.loadPendingTranscriptRetry({ row, note, transcript });
  if (epochIsStale(epoch)) return;
  let keptMatch = null;
  if (match) {
    const turns = transcript && Array.isArray(transcript.turns) ? transcript.turns : [];
    if (transcript && transcript.currentTranscriptSha256 === match.transcriptSha256
        && turns.some((turn) => turn.sourceTurnIndex === match.sourceTurnIndex)) {
      keptMatch = match;
    } else {
      state.notice = 'Transcript changed; search again.';
    }
  }
  state.meetingManagementOpen = false;
  state.transcriptQuery = '';
  state.transcriptSearchResults = null;
  state.transcriptSearchRows = null;

  const previous = state.selected;
  const stored = note && note.operatorNote ? note.operatorNote : null;
  const unreadable = Boolean(stored && stored.unreadable === true);
  const text = savedNoteText(note);
  const selected = {
    row,
    meetingId: row.meetingId,
    note,
    transcript,
    transcriptRetry,
    transcriptMatch: keptMatch,
    transcriptMatchFocusPending: Boolean(keptMatch),
    claimEvidence: new Map(),
    evidenceSplit: { open: false, ordinal: null, turnIndex: null },
    operatorNoteDraft: text,
    operatorNoteSaveQueue: Promise.resolve(),
    operatorNoteSaveState: unreadable ? 'unreadable' : (text ? 'saved' : 'local'),
  };
  // A reload of the same meeting keeps words that never reached the disk
  // and sends them again with the fresh handle; so does the next open of a
  // meeting that was left with words no save could write.
  if (previous && previous.meetingId !== row.meetingId) keepUnsavedNote(previous);
  const pending = previous && previous.meetingId === row.meetingId && previous.operatorNoteSaveState === 'local'
    ? previous.operatorNoteDraft : unsavedNotes.get(row.meetingId);
  const unsaved = typeof pending === 'string' && pending !== text && !unreadable;
  if (unsaved) {
    selected.operatorNoteDraft = pending;
    selected.operatorNoteSaveState = 'local';
  } else if (pending === text) {
    unsavedNotes.delete(row.meetingId);
  }
  state.selected = selected;
  state.audioPlayback = { state: 'idle', source: null, message: 'No recording is playing.' };
  state.activeView = 'meeting';
  if (unsaved && note && note.operatorNoteHandle) queueSelectedNoteSave(selected);
}

// Words of "Your notes" that no save could write when their meeting was
// left, by meeting id, for the life of the page: the next open of that
// meeting shows them and saves them.
const unsavedNotes = new Map();

function keepUnsavedNote(selected) {
  if (!selected || !selected.meetingId || selected.operatorNoteSaveState === 'unreadable') return;
  if (selected.operatorNoteDraft !== savedNoteText(selected.note)) unsavedNotes.set(selected.meetingId, selected.operatorNoteDraft);
}

// Every way out of the open meeting goes through here.
function leaveSelection() {
  keepUnsavedNote(state.selected);
  state.selected = null;
}

// Reads the open meeting again for live handles after a list or search
// voided them, without closing it: its row, note and transcript are replaced
// in place, so the draft, the open disclosures, the transcript's filter and
// the scroll stay where they were, and a flow that holds the selection sees
// the new handles. `listed` is a library reply just received, if any. Runs
// in a library turn; never waits for a note save.
async function renewSelectedHandles(selected, listed = null) {
  if (state.selected !== selected) return;
  const byId = (reply) => (reply && Array.isArray(reply.rows) ? reply.rows : []).find((r) => r && r.meetingId === selected.meetingId) || null;
  let row = byId(listed);
  // A title filter may hide the open meeting: its row then comes from the whole list.
  if (!row) row = byId(await invoke('library_snapshot', { filter: null, rebuild: false }));
  if (!row || state.selected !== selected) return;
  const token = selected.note ? selected.note.lockToken || null : null;
  const note = await invoke('library_open_note', { handle: row.handle, lockToken: token });
  const transcript = note && note.transcriptHandle
    ? await invoke('library_open_transcript', { handle: note.transcriptHandle }) : null;
  if (state.selected !== selected) return;
  selected.row = row;
  selected.note = note;
  if (transcript || !note || !note.transcriptHandle) selected.transcript = transcript;
  const stored = note && note.operatorNote ? note.operatorNote : null;
  if (stored && stored.unreadable === true) selected.operatorNoteSaveState = 'unreadable';
  selected.handlesVoided = false;
  render();
}

// Before an action takes one of the open meeting's handles: its words are
// saved and its handles are live.
// The library turn is taken even when nothing is known to be voided yet: a
// list already answered may not have reached this page's code, and its turn
// ends only after the meeting was read again.
async function settleSelectedMeeting() {
  await flushRawSelectedNoteSave();
  const selected = state.selected;
  if (!selected) return;
  await libraryTurn(async () => {
    if (selected.handlesVoided) await renewSelectedHandles(selected);
  }).catch(() => {});
}

// Reads the selected meeting again after a change, keeping a confirmed
// reading of a locked meeting open.
async function reopenSelectedMeeting(meetingId) {
  await flushRawSelectedNoteSave();
  const selected = state.selected;
  const token = selected && selected.meetingId === meetingId && selected.note ? selected.note.lockToken || null : null;
  await refreshLibraryQuietly();
  let row = freshRow(meetingId);
  // A title filter that hides the open meeting must not close it on a
  // reopen, which would drop the words of its notes not saved yet: its row
  // comes from a list without the filter, the sidebar keeps the filtered one.
  if (!row && state.search.trim()) {
    const all = await invoke('library_snapshot', { filter: null, rebuild: false });
    row = (all && Array.isArray(all.rows) ? all.rows : []).find((r) => r && r.meetingId === meetingId) || null;
  }
  if (!row) {
    leaveSelection();
    state.activeView = 'home';
    return;
  }
  await loadSelectedMeeting(row, token);
}

function refreshSelectedMeetingFromRecovery() {
  const selected = state.selected;
  if (!selected) return undefined;
  return runBusy('refresh-selected-meeting', async () => {
    await reopenSelectedMeeting(selected.meetingId);
    state.error = '';
  });
}

// "Confirm to open" on the lock barrier: reads the meeting for this once
// without removing its lock.
function confirmOpenLockedMeeting() {
  const selected = state.selected;
  if (!selected) return undefined;
  return runBusy('unlock-meeting-open', async () => {
    await refreshLibraryQuietly();
    let row = freshRow(selected.meetingId);
    if (!row || state.selected !== selected) return;
    const confirmed = await confirmLockedAction(row.handle, 'open');
    if (!confirmed.proceed || state.selected !== selected) return;
    await refreshLibraryQuietly();
    row = freshRow(selected.meetingId);
    if (!row || state.selected !== selected) return;
    await loadSelectedMeeting(row, confirmed.token);
  });
}

// The "Your notes" editor of the open meeting.
let selectedNoteTimer = null;

function selectedSaveWords(selected) {
  if (selected.operatorNoteSaveState === 'unreadable') return 'Not editable';
  return saveStateWords(selected.operatorNoteSaveState);
}

function refreshSelectedSaveLine(selected) {
  if (state.selected !== selected) return;
  const line = document.getElementById('library-note-save-state');
  if (line) line.textContent = selectedSaveWords(selected);
}

function onSelectedNoteInput(value) {
  const selected = state.selected;
  if (!selected || selected.operatorNoteSaveState === 'unreadable') return;
  selected.operatorNoteDraft = value;
  selected.operatorNoteSaveState = 'local';
  refreshSelectedSaveLine(selected);
  clearTimeout(selectedNoteTimer);
  selectedNoteTimer = setTimeout(() => {
    selectedNoteTimer = null;
    queueSelectedNoteSave(selected);
  }, AUTOSAVE_MS);
}

function queueSelectedNoteSave(selected) {
  selected.operatorNoteSaveQueue = selected.operatorNoteSaveQueue.then(() => runSelectedNoteSave(selected));
}

// A refusal that means the handle was voided by a list, not that the note
// cannot be written: the meeting is read again and the save sent once more.
const VOIDED_HANDLE_CODES = new Set(['meeting-changed-unavailable', 'view-stale']);

function runSelectedNoteSave(selected) {
  return libraryTurn(() => saveSelectedNote(selected));
}

async function saveSelectedNote(selected) {
  if (selected.operatorNoteSaveState === 'unreadable') return;
  if (selected.handlesVoided && state.selected === selected) await renewSelectedHandles(selected).catch(() => {});
  const text = selected.operatorNoteDraft;
  selected.operatorNoteSaveState = 'saving';
  refreshSelectedSaveLine(selected);
  try {
    let reply;
    try {
      reply = await sendSelectedNote(selected, text);
    } catch (error) {
      if (!(error && VOIDED_HANDLE_CODES.has(error.code)) || state.selected !== selected) throw error;
      await renewSelectedHandles(selected);
      reply = await sendSelectedNote(selected, text);
    }
    const stored = reply && reply.operatorNote ? reply.operatorNote : null;
    // Each save spends its handle; the reply carries the next one.
    selected.note = { ...selected.note, operatorNote: stored, operatorNoteHandle: (reply && reply.operatorNoteHandle) || null };
    if (stored && stored.unreadable === true) {
      selected.operatorNoteSaveState = 'unreadable';
      if (state.selected === selected) render();
    } else {
      if (selected.operatorNoteDraft === text) {
        selected.operatorNoteSaveState = 'saved';
        if (unsavedNotes.get(selected.meetingId) === text) unsavedNotes.delete(selected.meetingId);
      }
      refreshSelectedSaveLine(selected);
    }
  } catch (error) {
    selected.operatorNoteSaveState = 'local';
    refreshSelectedSaveLine(selected);
    if (state.selected === selected) reportError(error);
    else keepUnsavedNote(selected);
  }
}

function sendSelectedNote(selected, text) {
  const handle = selected.note ? selected.note.operatorNoteHandle : null;
  if (!handle) return Promise.reject(new Error('Reopen this meeting before saving its notes.'));
  return invoke('library_save_operator_note', { handle, text });
}

// Runs a pending save at once and waits for the editor's queue.
function flushRawSelectedNoteSave() {
  const selected = state.selected;
  if (selectedNoteTimer) {
    clearTimeout(selectedNoteTimer);
    selectedNoteTimer = null;
    if (selected) queueSelectedNoteSave(selected);
  }
  return selected ? selected.operatorNoteSaveQueue : Promise.resolve();
}

// What the page's modules wait for before they use the open meeting's
// handles: the words saved, the handles live.
const flushSelectedNoteSave = () => settleSelectedMeeting();

// --- Actions of the start-up surfaces -------------------------------------------

function retryStartup() {
  return runBusy('retry', async () => {
    await snapshotCommand('retry_startup');
    render();
    await refreshPermissions();
  });
}

async function modelAction(operation) {
  try {
    await operation();
  } catch (error) {
    reportError(error);
  }
}

function installModel(modelId) {
  return modelAction(async () => {
    await snapshotCommand('install_transcript_model', { modelId });
    render();
  });
}

function prepareVoxlet() {
  return modelAction(async () => {
    await invoke('install_voxlet_assets');
    await refreshSnapshot();
  });
}

function useVoxlet() {
  return modelAction(async () => {
    await invoke('select_transcription_engine', { engine: 'apple-native' });
    await refreshSnapshot();
  });
}

function closeFirstRunSheet() {
  if (state.library) {
    state.library = { ...state.library, firstRunSheetSeen: true };
    render();
  }
  // A failed marker write only means the sheet may show again on a later start.
  if (hasBridge) invoke('dismiss_first_run_sheet').catch(() => {});
}

async function openSettings() {
  try {
    await invoke('open_settings_window');
  } catch (error) {
    reportError(error);
  }
}

// --- Rendering ----------------------------------------------------------------

const attr = escapeHtml;

function button(label, action, { tone = 'secondary', disabled = false, data = {} } = {}) {
  const extra = Object.entries(data).map(([name, value]) => ` data-${name}="${attr(value)}"`).join('');
  return `<button type="button" class="button ${tone}" data-action="${attr(action)}"${extra}${disabled ? ' disabled' : ''}>${escapeHtml(label)}</button>`;
}

function startupCard({ attention, title, lines, actions = '' }) {
  const startup = state.snapshot ? state.snapshot.startup : '';
  return `<section class="startup-card${attention ? ' attention' : ''}">
<div class="orb" aria-hidden="true"></div>
<h1>${escapeHtml(title)}</h1>
${lines.map((line, i) => `<p${i === 0 ? ` id="startup-message" data-startup="${attr(startup)}"` : ''}>${escapeHtml(line)}</p>`).join('')}
${actions}
</section>`;
}

function renderBrowserNotice() {
  return startupCard({ attention: true, title: COPY.browserNoticeTitle, lines: [COPY.browserNoticeText] });
}

function renderCheckingCard() {
  const message = (state.snapshot && state.snapshot.startup_message) || COPY.checkingDefault;
  return startupCard({ attention: false, title: COPY.checkingTitle, lines: [message + COPY.checkingSuffix] });
}

function renderAttentionCard() {
  const text = (state.snapshot && state.snapshot.error) || COPY.attentionDefault;
  const busy = state.busyAction === 'retry';
  return startupCard({
    attention: true,
    title: COPY.attentionTitle,
    lines: [text],
    actions: `<div class="setup-actions">${button(busy ? 'Checking…' : COPY.checkAgain, 'retry-startup', { tone: 'primary', disabled: busy })}</div>`,
  });
}

function renderModelSetup() {
  const snapshot = state.snapshot;
  const setup = snapshot.model_setup || {};
  const engine = transcriptionEnginePresentation(snapshot.transcriptionEngine);
  const appleState = snapshot.transcriptionEngine && snapshot.transcriptionEngine.apple
    ? snapshot.transcriptionEngine.apple.state : null;
  const lead = modelSetupLead(engine);
  const parts = [`<h1>${escapeHtml(COPY.setupTitle)}</h1>`];
  if (lead) parts.push(`<p class="lead">${escapeHtml(lead)}</p>`);
  const progress = modelSetupProgress(setup, engine);
  if (progress) {
    const bar = progress.indeterminate
      ? `<progress aria-label="${attr(progress.label)}"></progress>`
      : `<progress max="${attr(progress.max)}" value="${attr(progress.value)}"></progress>`;
    parts.push(`<div class="setup-status" role="status" aria-live="polite">
<h2>${escapeHtml(progress.title)}</h2>${bar}
<p class="setup-line">${escapeHtml(progress.line)}</p>
<p class="caption">${escapeHtml(progress.note)}</p>
</div>`);
  } else {
    if (setup.error) parts.push(`<p class="alert-line" role="alert">${escapeHtml(setup.error)}</p>`);
    const appleOffered = engine.state === 'apple-assets-required'
      || (engine.state === 'native-ready' && snapshot.startup === 'model-required');
    if (engine.state === 'native-ready' && snapshot.startup === 'model-required') {
      parts.push(`<div class="setup-option"><h2>Apple speech</h2><p>Ready to use on this Mac.</p>
${button('Continue with Apple speech', 'use-voxlet', { tone: 'primary' })}</div>`);
    }
    if (engine.state === 'apple-assets-required') {
      parts.push(`<div class="setup-option"><h2>Apple speech</h2><p>Use the speech service built into macOS. Apple manages its language files.</p>
${button('Download Apple speech', 'prepare-voxlet', { tone: 'primary' })}</div>`);
    }
    if (appleState === 'failed') parts.push(`<div class="setup-actions">${button('Try Apple speech again', 'prepare-voxlet')}</div>`);
    const options = modelSetupOptionsPresentation(setup.options);
    const recommended = options.find((option) => option.primary);
    if (recommended) {
      parts.push(`<div class="setup-option"><h2>${escapeHtml(recommended.title)}</h2>
<p>${escapeHtml(recommended.detail)}</p>${recommended.sizeNote ? `<p class="caption">${escapeHtml(recommended.sizeNote)}</p>` : ''}
${button('Download smaller model', 'install-model', { tone: appleOffered ? 'secondary' : 'primary', data: { 'model-id': recommended.id } })}</div>`);
    }
    if (options.length > 1) {
      parts.push(`<div class="setup-actions">${button('Choose another speech model in Settings', 'open-settings')}</div>`);
    }
  }
  parts.push('<p class="privacy caption">Meeting audio and transcripts stay on this Mac.</p>');
  return `<section class="model-setup">${parts.join('\n')}</section>`;
}

function renderNeedsAttentionPane(headline, detail, primary = null, secondary = null) {
  const actionButton = (action, first) => {
    if (!action) return '';
    const tone = first && !action.destructive ? 'primary' : 'secondary';
    return button(action.label, action.action, { tone, disabled: Boolean(action.disabled), data: action.data || {} });
  };
  const actions = primary || secondary
    ? `<div class="setup-actions">${actionButton(primary, true)}${actionButton(secondary, false)}</div>` : '';
  return `<section class="needs-attention">
<p class="attention-label">Needs attention</p>
<h1>${escapeHtml(headline)}</h1>
<p class="detail">${escapeHtml(detail)}</p>
${actions}
</section>`;
}

function renderEmptyPane() {
  const summary = permissionSummary(state.permissions);
  if (summary.state !== 'ready' && summary.state !== 'checking') {
    const action = permissionAction(state.permissions);
    const busy = state.busyAction === 'permission';
    return renderNeedsAttentionPane(summary.title, summary.detail,
      { action: action.action, label: busy ? 'Checking…' : action.label, disabled: busy, data: recheckData(action) });
  }
  const snapshot = state.snapshot || {};
  const queued = Number(snapshot.background_transcription_queued_count) || 0;
  let processing = '';
  if (snapshot.background_transcription_active === true || queued > 0) {
    processing = queued >= 2
      ? 'Murlo will accept the next recording after one finishes processing. Nothing has been discarded.'
      : 'You can start the next meeting when the recorder is ready.';
  }
  return `<section class="empty-pane"><p>Select a meeting, or press Record</p>${processing ? `<p class="caption">${escapeHtml(processing)}</p>` : ''}</section>`;
}

function renderContentPane(view) {
  // The meeting reader and the Trash pane come with their own surfaces.
  if (view === 'home') return renderEmptyPane();
  if (view === 'capture') return renderCapturePane();
  if (view === 'trash') return renderTrashPane();
  if (view === 'meeting') return renderMeetingPane();
  return `<section class="pane-placeholder" data-slot="${attr(view)}"></section>`;
}

// --- Meeting reader rendering ----------------------------------------------------
// Every text that comes from a reply goes through escapeHtml; line breaks in
// it are kept by the stylesheet, never by markup.

function renderMeetingPane() {
  const selected = state.selected;
  const { note, transcript, row } = selected;
  const lock = meetingLockPresentation(note);
  if (lock && (lock.state === 'locked' || lock.state === 'unreadable')) {
    const busy = state.busyAction === 'unlock-meeting-open';
    return renderNeedsAttentionPane(lock.heading, lock.detail,
      { action: lock.action.action, label: lock.action.label, disabled: busy });
  }
  const blocking = meetingBlockingRecovery(note, transcript);
  if (blocking) {
    const trash = note && note.meetingDeletionHandle
      ? { action: 'delete-meeting', label: 'Move to Trash…', destructive: true } : null;
    return renderNeedsAttentionPane(blocking.title, blocking.detail, blocking.action || trash, blocking.action ? trash : null);
  }
  const recovery = meetingRecoveryPresentation(note, transcript);
  const title = meetingTitle(row);
  const parts = [];
  parts.push(`<header class="reader-heading">
<div><h1 class="reader-title">${escapeHtml(title)}</h1>
<p class="caption reader-caption">${escapeHtml(`${dateLabel(row.createdAtEpochSeconds)} · ${meetingStateCaption(note && note.state)}`)}</p></div>
${meetingActions.renderHeadingActions(selected)}
</header>`);
  if (lock && lock.state === 'open') parts.push(`<p class="caption reader-lock-caption">${escapeHtml(lock.detail)}</p>`);
  parts.push(meetingActions.renderManageMenu(selected));
  const pauses = capturePauseCaption(note);
  if (pauses) parts.push(`<p class="caption reader-pauses">${escapeHtml(pauses)}</p>`);
  const released = audioReleasedFact(note);
  if (released) parts.push(`<p class="caption reader-released">${escapeHtml(released)}</p>`);
  if (recovery && recovery.state === 'recovered-interrupted') {
    // An interrupted recording whose audio can still be played: a caption,
    // not a barrier.
    parts.push(`<div class="reader-recovery" data-recovery="recovered-interrupted"><p class="reader-recovery-title">${escapeHtml(recovery.title)}</p><p class="caption">${escapeHtml(recovery.detail)}</p></div>`);
    parts.push(meetingActions.renderRetainedAudio(selected, recovery));
  }
  parts.push(renderMeetingNote(note, recovery));
  parts.push(reviewSheets.renderRetryAction(selected, recovery));
  // The player: a withheld saved draft concerns the note only.
  if (!recovery || recovery.state !== 'recovered-interrupted') {
    parts.push(meetingActions.renderRetainedAudio(selected, recovery && recovery.state === 'saved-note-unreadable' ? null : recovery));
  }
  parts.push(renderMeetingContext(note));
  parts.push(renderSelectedNotes(selected));
  parts.push(transcriptView.renderDisclosure(recovery));
  return renderReaderWithEvidence(selected, `<article class="meeting-reader" data-meeting-id="${attr(selected.meetingId)}" data-note-state="${attr(note && note.state)}">${parts.join('\n')}</article>`);
}

function renderClaimItem(claim) {
  const ordinal = Number.isInteger(claim.ordinal) ? claim.ordinal : null;
  const marker = ordinal === null ? '' : ` data-claim-ordinal="${ordinal}"`;
  const landing = ordinal === null ? '' : claimItemClass(ordinal);
  const text = claimHasSource(claim) && ordinal !== null
    ? `<span class="claim-text claim-source" id="claim-source-${ordinal}" role="button" tabindex="0" data-action="open-evidence-split" data-ordinal="${ordinal}"${claimAnchorAttributes(state.selected, ordinal)}>${escapeHtml(claim.claim)}</span>`
    : `<span class="claim-text">${escapeHtml(claim.claim)}</span>`;
  const shown = claim.claimType === 'summary' && !claim.handle
    ? null : claimEvidenceNote(claim, ordinal === null ? null : state.selected.claimEvidence.get(ordinal) || null);
  let evidence = '';
  if (shown && shown.kind === 'source') {
    evidence = `<div class="claim-evidence"><p class="caption">${escapeHtml(shown.label)}</p><p class="claim-evidence-text">${escapeHtml(shown.text)}</p></div>`;
  } else if (shown) {
    evidence = `<p class="caption claim-evidence-note">${escapeHtml(shown.text)}</p>`;
  }
  return `<li class="claim${landing}"${marker}>${text}${evidence}</li>`;
}

function renderHighlights(label, highlights) {
  return `<details class="note-highlights"><summary>${escapeHtml(label)} <span class="count">${highlights.length}</span></summary>
<ul class="claim-list">${highlights.map(renderClaimItem).join('')}</ul></details>`;
}

function renderMeetingNote(note, recovery) {
  const presentation = meetingNotePresentation(note);
  if (presentation.state === 'empty') {
    const copy = emptyNoteCopy(note, recovery);
    if (!copy) return '';
    return `<section class="meeting-note empty-note">${copy.lead ? `<p class="note-lead">${escapeHtml(copy.lead)}</p>` : ''}<p class="caption">${escapeHtml(copy.caption)}</p></section>`;
  }
  if (presentation.state === 'extracts-only') {
    return `<section class="meeting-note extracts-only"><p class="note-lead">A summary wasn’t produced.</p>${renderHighlights('Transcript highlights', presentation.highlights)}</section>`;
  }
  const parts = [];
  if (presentation.summary.length > 0) {
    parts.push(`<h2>Overview</h2><ul class="claim-list note-overview">${presentation.summary.map(renderClaimItem).join('')}</ul>`);
  }
  for (const group of presentation.groups) {
    parts.push(`<h2>${escapeHtml(group.label)}</h2><ul class="claim-list" data-group="${attr(group.type)}">${group.claims.map(renderClaimItem).join('')}</ul>`);
  }
  if (presentation.highlights.length > 0) parts.push(renderHighlights('Additional transcript highlights', presentation.highlights));
  return `<section class="meeting-note" aria-label="Meeting note">${parts.join('\n')}</section>`;
}

function renderMeetingContext(note) {
  const context = note ? note.meetingContext : null;
  const shown = meetingContextPresentation(context);
  if (shown === 'empty') return '';
  if (shown === 'unreadable') {
    return '<section class="reader-section meeting-context-section"><h2>Meeting context</h2><p>Murlo could not read this meeting’s pre-meeting context.</p></section>';
  }
  return `<section class="reader-section meeting-context-section"><h2>Meeting context</h2><p class="preserved-lines">${escapeHtml(context.text)}</p>
<p class="caption">The purpose you saved before recording. Kept separately from the transcript.</p></section>`;
}

function renderSelectedNotes(selected) {
  const heading = `<div class="section-heading"><h2>Your notes</h2><span class="caption save-state" id="library-note-save-state">${escapeHtml(selectedSaveWords(selected))}</span></div>`;
  if (selected.operatorNoteSaveState === 'unreadable') {
    return `<section class="reader-section your-notes">${heading}<p>Murlo could not read this meeting’s personal note, so it was left unchanged.</p></section>`;
  }
  const enabled = Boolean(selected.note && selected.note.operatorNoteHandle);
  return `<section class="reader-section your-notes">${heading}
<label class="visually-hidden" for="library-operator-note">Your meeting notes</label>
<textarea id="library-operator-note" class="live-editor" data-field="library-operator-note" data-meeting-id="${attr(selected.meetingId)}" aria-label="Your meeting notes" placeholder="Write down the detail you will want to verify later."${enabled ? '' : ' disabled'}>${escapeHtml(selected.operatorNoteDraft)}</textarea>
<p class="caption">${enabled ? 'Saved separately from the transcript. These are your notes, not generated claims.' : 'Reopen this meeting to edit its notes.'}</p></section>`;
}

// --- Toolbar, sidebar, capture pane and start sheet -------------------------------

function elapsedText(snapshot, fallback) {
  const seconds = elapsedSeconds(snapshot.capture_state_started_at_epoch_seconds, Date.now());
  return seconds === null ? fallback : timeLabel(seconds);
}

function sidebarCollapsed() {
  return state.sidebarCollapsed || (Number(window.innerWidth) || 0) < SIDEBAR_MIN_WIDTH;
}

function renderRecordControl() {
  const snapshot = state.snapshot;
  const capture = snapshot.capture;
  if (capture === 'recording' || capture === 'paused') {
    const activity = captureActivity(capture);
    const elapsed = elapsedText(snapshot, activity.label);
    const live = capture === 'recording';
    const pause = pauseControlPresentation(snapshot, state.busyAction);
    const stopping = state.busyAction === 'stop';
    return `<span class="record-badge${live ? ' live' : ''}" aria-label="${attr(`${activity.label}, ${elapsed}`)}">${live ? '<span class="live-dot" aria-hidden="true"></span>' : ''}${capture === 'paused' ? 'Paused ' : ''}<span data-clock="elapsed">${escapeHtml(elapsed)}</span></span>
${button(pause.label, pause.action, { disabled: pause.disabled })}
<button type="button" class="button record" data-action="stop-recording" title="Stop (Ctrl+.)"${stopping ? ' disabled' : ''}>${stopping ? 'Stopping…' : 'Stop'}</button>`;
  }
  if (captureInProgress(capture)) {
    return `<span class="caption record-status" role="status">${escapeHtml(captureActivity(capture).label)}</span>`;
  }
  if (recordEnabled()) {
    return '<button type="button" class="button record" data-action="open-start" title="Record (Ctrl+R)">Record</button>';
  }
  const reason = recordUnavailableReason(snapshot, state.permissions);
  const recovery = recordPermissionRecovery({
    snapshot, permissions: state.permissions, view: currentView(), hasSelectedMeeting: Boolean(state.selected),
    requesting: state.busyAction === 'permission',
  });
  const recover = recovery
    ? `\n${permissionButton(recovery, recovery.label, { tone: 'primary record-permission', disabled: recovery.disabled })}` : '';
  return `<span id="record-unavailable-reason" class="caption record-reason" role="status" aria-live="polite">${escapeHtml(reason)}</span>
<button type="button" class="button record" data-action="open-start" title="${attr(reason)}" aria-describedby="record-unavailable-reason" disabled>Record</button>${recover}`;
}

function renderToolbar() {
  const expanded = !sidebarCollapsed();
  const title = toolbarTitlePresentation({ snapshot: state.snapshot, openMeetingTitle: readerToolbarTitle(state.selected) });
  return `<header class="toolbar">
<div class="toolbar-group toolbar-leading">
<button type="button" class="icon-button" data-action="toggle-sidebar" title="Toggle Sidebar (Ctrl+Shift+S)" aria-label="Toggle Sidebar" aria-pressed="${expanded ? 'true' : 'false'}"><span class="sidebar-glyph" aria-hidden="true"></span></button>
</div>
<div class="toolbar-title" id="toolbar-title">${escapeHtml(title)}</div>
<div class="toolbar-group toolbar-trailing">
<input type="search" class="title-filter" id="library-search" data-field="library-search" data-meeting-id="library" placeholder="Search meetings" aria-label="Search meetings" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false" value="${attr(state.search)}">
${renderRecordControl()}
</div>
</header>`;
}

function renderSidebar() {
  const snapshot = state.snapshot;
  let captureRow = '';
  if (captureInProgress(snapshot.capture)) {
    const recording = snapshot.capture === 'recording';
    const title = recording ? 'Recording now' : captureActivity(snapshot.capture).label;
    captureRow = `<div class="capture-row${recording ? ' live' : ''}" aria-current="true">
<span class="row-title">${escapeHtml(title)}</span>
<span class="caption" data-clock="elapsed">${escapeHtml(elapsedText(snapshot, ''))}</span>
</div>`;
  }
  const transcriptSearch = renderTranscriptSearchArea({
    library: state.library, search: state.search, captureInProgress: captureInProgress(snapshot.capture),
    results: state.transcriptSearchResults, rows: state.transcriptSearchRows, busyAction: state.busyAction,
    sidebarKind: librarySidebarState(state.library, { stalled: state.libraryStalled, captureInProgress: captureInProgress(snapshot.capture) }).kind,
  });
  return `<nav class="sidebar" aria-label="Meetings"><div class="sidebar-list">${captureRow}${renderLibraryList()}${transcriptSearch}</div>
<div class="sidebar-trash"><button type="button" class="trash-row${state.trashOpen ? ' selected' : ''}" data-action="open-trash"${state.trashOpen ? ' aria-current="true"' : ''}><span class="bin-glyph" aria-hidden="true"></span>Trash</button></div></nav>`;
}

function renderLibraryList() {
  const snapshot = state.snapshot;
  const shown = librarySidebarState(state.library, {
    stalled: state.libraryStalled,
    captureInProgress: captureInProgress(snapshot.capture),
  });
  const busy = state.busyAction === 'refresh-library';
  switch (shown.kind) {
    case 'loading':
      return `<p class="caption sidebar-state sidebar-loading">${escapeHtml(LIBRARY_COPY.loading)}</p>`;
    case 'stalled':
      return `<div class="sidebar-state sidebar-stalled"><p class="caption">${escapeHtml(LIBRARY_COPY.stalled)}</p>${button('Try again', 'refresh-library', { tone: 'quiet small', disabled: busy })}</div>`;
    case 'recovery':
      return `<div class="sidebar-state sidebar-recovery"><p class="caption">${escapeHtml(shown.message)}</p>${button('Check again', 'refresh-library', { tone: 'quiet small', disabled: busy })}</div>`;
    case 'nothing':
      return '';
    case 'teaching':
      return `<div class="sidebar-state sidebar-empty"><p class="caption">${escapeHtml(LIBRARY_COPY.teaching)}</p>${button(LIBRARY_COPY.invitation, 'open-start-guided', { tone: 'quiet small', disabled: !recordEnabled() })}</div>`;
    case 'no-match':
      return `<p class="caption sidebar-state sidebar-no-match">${escapeHtml(shown.message)}</p>`;
    default:
      break;
  }
  return sidebarGroups(state.library.rows).map((group) => {
    const id = `group-${group.label.replace(/[^A-Za-z0-9]+/g, '-')}`;
    const rows = group.rows.map((row) => {
      const shownRow = sidebarRowPresentation(row);
      const current = Boolean(state.selected && state.selected.meetingId === row.meetingId);
      return `<button type="button" role="listitem" class="library-row${shownRow.locked ? ' locked' : ''}${current ? ' selected' : ''}" data-action="open-meeting" data-handle="${attr(row.handle)}" data-meeting-id="${attr(row.meetingId)}"${current ? ' aria-current="true"' : ''}>
<span class="row-title">${shownRow.attention ? '<span class="attention-dot" aria-hidden="true"></span>' : ''}${escapeHtml(shownRow.title)}</span>
<span class="caption row-caption">${escapeHtml(shownRow.caption)}</span>${shownRow.excerpt ? `<span class="row-excerpt">${escapeHtml(shownRow.excerpt)}</span>` : ''}
</button>`;
    }).join('\n');
    return `<section class="library-group" aria-labelledby="${attr(id)}"><h3 class="group-label" id="${attr(id)}">${escapeHtml(group.label)}</h3><div role="list">${rows}</div></section>`;
  }).join('\n');
}

function renderTrashPane() {
  const parts = ['<h1>Trash</h1>', `<p class="caption">${escapeHtml(LIBRARY_COPY.trashCaption)}</p>`];
  if (!state.trash) {
    parts.push('<p class="trash-state">Loading Trash…</p>');
  } else if (state.trash.entries.length === 0) {
    parts.push('<p class="trash-state">Trash is empty.</p>');
  } else {
    const items = state.trash.entries.map((entry) => {
      const busy = state.busyAction === `restore-${entry.meetingId}`;
      return `<li class="trash-entry" data-meeting-id="${attr(entry.meetingId)}"><div><strong>${escapeHtml(trashEntryTitle(entry))}</strong>
<p class="caption">Deleted ${escapeHtml(dateLabel(entry.deletedAtEpochSeconds))} · removed permanently ${escapeHtml(dateLabel(entry.purgeAfterEpochSeconds))}</p></div>
${button(busy ? 'Restoring…' : 'Restore', 'restore-trash-entry', { disabled: busy, data: { 'meeting-id': entry.meetingId } })}</li>`;
    }).join('\n');
    parts.push(`<ul class="trash-list">${items}</ul>`);
  }
  return `<section class="trash-pane">${parts.join('\n')}</section>`;
}

function renderLiveEditor(kind) {
  const meetingId = liveMeetingId();
  const enabled = liveEditorEnabled(kind);
  const note = kind === 'note';
  const field = note ? 'operator-note' : 'meeting-context';
  const label = note ? 'Your meeting notes' : 'What is this meeting for? Optional.';
  const placeholder = note ? 'Write down the detail you will want to verify later.'
    : 'What is this meeting for? What must get decided?';
  const unreadableText = note ? 'This note could not be read, so Murlo will not overwrite it.'
    : 'This context could not be read, so Murlo will not overwrite it.';
  const line = state[`${kind}Unreadable`] ? unreadableText : saveStateWords(state[`${kind}SaveState`]);
  return `<label class="field-label" for="${field}">${escapeHtml(label)}</label>
<textarea id="${field}" class="live-editor ${field}" data-field="${field}" data-meeting-id="${attr(meetingId)}" placeholder="${attr(placeholder)}"${enabled ? '' : ' disabled'}>${escapeHtml(state[`${kind}Draft`])}</textarea>
<p class="caption save-state" id="${kind}-save-state">${escapeHtml(line)}</p>`;
}

function renderActivityLine(snapshot) {
  const capture = snapshot.capture;
  if (capture === 'recording' || capture === 'paused') return '';
  const activity = captureActivity(capture);
  if (!activity) return '';
  const heartbeat = capture === 'transcribing'
    ? `<span class="heartbeat" role="status" aria-live="polite" data-clock="heartbeat">${escapeHtml(heartbeatLabel(snapshot.transcription_last_worker_heartbeat_at_epoch_seconds, Date.now()))}</span>` : '';
  return `<p class="activity-line tone-${attr(activity.tone)}">${escapeHtml(`${activity.label} · ${activity.detail}`)} <span data-clock="elapsed">${escapeHtml(elapsedText(snapshot, 'Working'))}</span>${heartbeat}</p>`;
}

function renderCapturePane() {
  const snapshot = state.snapshot;
  const copy = captureCopy(snapshot.capture);
  const parts = [`<p class="caption capture-detail">${escapeHtml(copy.detail)}</p>`];
  const context = snapshot.error || (Array.isArray(snapshot.warnings) && snapshot.warnings.length ? snapshot.warnings[0] : '');
  if (context) parts.push(`<p class="context-line tone-${attr(copy.tone)}" id="capture-context-line">${escapeHtml(context)}</p>`);
  if (!captureInProgress(snapshot.capture)) {
    const leaving = state.busyAction === 'dismiss' || state.busyAction === 'record-another';
    if (snapshot.capture === 'transcript-ready') {
      parts.push(`<div class="setup-actions terminal-actions">${button(state.busyAction === 'dismiss' ? 'Opening Meetings…' : 'Back to Meetings', 'dismiss-current', { tone: 'quiet', disabled: leaving })}${button(state.busyAction === 'record-another' ? 'Preparing…' : 'Record another meeting', 'record-another', { tone: 'primary', disabled: leaving })}</div>`);
    } else {
      parts.push(`<div class="setup-actions terminal-actions">${button(state.busyAction === 'dismiss' ? 'Opening Meetings…' : 'Back to Meetings', 'dismiss-current', { tone: 'primary', disabled: leaving })}</div>`);
    }
  }
  parts.push(renderActivityLine(snapshot));
  parts.push(`<div class="live-note">${renderLiveEditor('note')}</div>`);
  parts.push(`<details class="live-context"><summary>What is this meeting for? (optional)</summary>${renderLiveEditor('context')}</details>`);
  parts.push(transcriptView.renderLive());
  return `<section class="capture-pane" data-capture="${attr(snapshot.capture)}">${parts.join('\n')}</section>`;
}

function renderStartSheet() {
  const summary = permissionSummary(state.permissions);
  let attention = '';
  if (summary.state !== 'ready') {
    const action = permissionAction(state.permissions);
    attention = `<div class="sheet-attention"><strong>${escapeHtml(summary.title)}</strong><p>${escapeHtml(summary.detail)}</p>${permissionButton(action, action.label, { tone: 'quiet' })}</div>`;
  }
  const options = RETENTION_CHOICES.map((days) => `<option value="${days}"${Number(state.retentionDays) === days ? ' selected' : ''}>${escapeHtml(retentionLabel(days))}</option>`).join('');
  const boxes = ATTESTATIONS.map(({ key, text }) => `<label class="attestation"><input type="checkbox" data-field="attestation" data-attestation="${attr(key)}"${state.consent[key] ? ' checked' : ''}> ${escapeHtml(text)}</label>`).join('\n');
  const starting = state.busyAction === 'start';
  const startDisabled = starting || summary.state !== 'ready' || !allAttested(state.consent);
  return `<div class="modal-backdrop start-backdrop">
<section class="start-sheet" role="dialog" aria-modal="true" aria-labelledby="start-title">
<button type="button" class="sheet-close" aria-label="Close" data-action="close-start">×</button>
<h2 id="start-title">Make the start explicit.</h2>
<p>Murlo records only after you confirm the meeting is ready to capture.</p>
${attention}
<label class="field-label" for="retention-days">Keep recording audio for</label>
<p class="caption">This choice covers the saved audio.</p>
<select id="retention-days" data-field="retention-days">${options}</select>
${state.startSheetGuided ? '<p class="guided">A short test note to yourself is the fastest way to see what Murlo makes. You can delete it afterward — deleted meetings sit in Trash for 30 days.</p>' : ''}
<fieldset class="attestations">${boxes}</fieldset>
<p class="caption">Recording, transcription, and storage all happen on this Mac — details in Settings.</p>
<div class="setup-actions sheet-actions">${button('Cancel', 'close-start')}${button(starting ? 'Starting…' : 'Start recording', 'start-recording', { tone: 'primary', disabled: startDisabled })}</div>
</section>
</div>`;
}

function renderFirstRunSheet() {
  return `<div class="modal-backdrop first-run-backdrop">
<section class="start-sheet first-run-sheet" role="dialog" aria-modal="true" aria-labelledby="first-run-title">
<h2 id="first-run-title">${escapeHtml(COPY.firstRunTitle)}</h2>
<p>${escapeHtml(COPY.firstRunText)}</p>
<div class="setup-actions">${button(COPY.firstRunContinue, 'dismiss-first-run', { tone: 'primary' })}</div>
</section>
</div>`;
}

function renderToasts() {
  let out = '';
  if (state.notice) {
    out += `<div id="toast-notice" class="toast notice" role="status">
<button type="button" class="toast-dismiss" aria-label="Dismiss" data-action="clear-notice">×</button>
<p>${escapeHtml(state.notice)}</p></div>`;
  }
  if (state.error) {
    const action = state.error.action
      ? button(state.error.action.label, state.error.action.action, { tone: 'quiet small' }) : '';
    out += `<div id="toast-error" class="toast error" role="alert">
<button type="button" class="toast-dismiss" aria-label="Dismiss" data-action="clear-error">×</button>
<p>${escapeHtml(state.error.message)}</p>${action}</div>`;
  }
  return out;
}

function currentView() {
  return contentView({
    hasBridge,
    snapshot: state.snapshot,
    hasSelectedMeeting: Boolean(state.selected),
    trashOpen: state.trashOpen,
  });
}

function rememberFocus() {
  const element = document.activeElement;
  if (!element || !element.dataset) return null;
  const field = element.dataset.field;
  const meetingId = element.dataset.meetingId;
  if (!FOCUS_FIELDS.has(field) || !meetingId) return null;
  const remembered = { field, meetingId, direction: element.selectionDirection || 'none' };
  if (Number.isInteger(element.selectionStart) && Number.isInteger(element.selectionEnd)) {
    remembered.start = element.selectionStart;
    remembered.end = element.selectionEnd;
  }
  return remembered;
}

function restoreFocus(remembered) {
  if (!remembered) return;
  const element = Array.from(document.querySelectorAll('[data-field]'))
    .find((e) => e.dataset.field === remembered.field && e.dataset.meetingId === remembered.meetingId);
  if (!element || element.disabled) return;
  element.focus({ preventScroll: true });
  if (remembered.start !== undefined && typeof element.setSelectionRange === 'function') {
    const length = element.value.length;
    const start = Math.min(remembered.start, length);
    const end = Math.min(Math.max(start, remembered.end), length);
    element.setSelectionRange(start, end, remembered.direction);
  }
}

function render() {
  const focus = rememberFocus();
  const view = currentView();
  const root = document.getElementById('app');
  const preshell = {
    'browser-notice': renderBrowserNotice,
    'startup-checking': renderCheckingCard,
    'model-setup': renderModelSetup,
    'startup-attention': renderAttentionCard,
  }[view];
  if (preshell) {
    firstRunSheetShowing = false;
    patchInto(root, `<div class="app-shell app-shell-preshell" data-view="${attr(view)}">${preshell()}</div>`);
    restoreFocus(focus);
    return;
  }
  firstRunSheetShowing = view === 'home' && !state.modal && firstRunSheetVisible(state.library);
  const capture = state.snapshot ? state.snapshot.capture : 'opening';
  patchInto(root, `<div class="app-shell${sidebarCollapsed() ? ' sidebar-collapsed' : ''}" data-capture="${attr(capture)}" data-view="${attr(view)}">
${renderToolbar()}
<div class="app-body">
${renderSidebar()}
<main class="content-pane">${renderContentPane(view)}</main>
</div>
${state.modal === 'start' ? renderStartSheet() : ''}
${reviewSheets.renderSheet('speaker-correction')}${reviewSheets.renderSheet('transcript-retry')}${reviewSheets.renderSheet('vocabulary')}
${meetingActions.renderSheet()}
${firstRunSheetShowing ? renderFirstRunSheet() : ''}
${renderToasts()}
</div>`);
  restoreFocus(focus);
  transcriptView.focusTranscriptSearchMatch();
  // Claim evidence: a popover whose claim is gone goes with it.
  dismissEvidencePopoverIfDetached();
  tryNoteCaptureFocus();
  runActivityClock();
}

// The elapsed time and the transcription heartbeat move every second without
// a render: only those texts are written.
function updateClocks() {
  const snapshot = state.snapshot;
  if (!snapshot) return;
  const elapsed = elapsedText(snapshot, snapshot.capture === 'recording' || snapshot.capture === 'paused'
    ? (captureActivity(snapshot.capture) || {}).label : 'Working');
  for (const element of document.querySelectorAll('[data-clock="elapsed"]')) {
    const text = element.closest('.capture-row') ? elapsedText(snapshot, '') : elapsed;
    if (element.textContent !== text) element.textContent = text;
  }
  const heartbeat = document.querySelector('[data-clock="heartbeat"]');
  if (heartbeat) {
    const text = heartbeatLabel(snapshot.transcription_last_worker_heartbeat_at_epoch_seconds, Date.now());
    if (heartbeat.textContent !== text) heartbeat.textContent = text;
  }
}

function runActivityClock() {
  const active = Boolean(state.snapshot && captureActivity(state.snapshot.capture));
  if (active) {
    updateClocks();
    if (!activityInterval) activityInterval = setInterval(updateClocks, ACTIVITY_TICK_MS);
  } else if (activityInterval) {
    clearInterval(activityInterval);
    activityInterval = null;
  }
}

// --- Event wiring ---------------------------------------------------------------

// Meeting actions: the flows, sheets and controls, bound to this page.
const meetingActions = createMeetingActions({
  state, invoke, render, runBusy, reportError, throwRecoverableResponse, button, flushSelectedNoteSave,
  reopenSelectedMeeting, refreshLibrary, refreshLibraryQuietly, freshRow, confirmLockedAction,
  closeModal: () => reviewSheets.closeModal(),
  // After the open meeting moved to the Trash. When it was the finished
  // capture, that capture is left first: its pane would otherwise take the
  // window, naming a meeting the list no longer holds.
  leaveSelectedMeeting: async () => {
    const epoch = ++meetingOpenEpoch;
    const selected = state.selected;
    if (selected && selected.meetingId && selected.meetingId === liveMeetingId()) await dismissLingeringCapture(epoch);
    if (state.selected !== selected) return;
    state.selected = null;
    state.meetingManagementOpen = false;
    state.activeView = 'home';
    state.trashOpen = false;
  },
});

// The transcript's flows, bound to this page. A control whose action has no
// handler on this page (export, the review sheets) is not offered.
const transcriptView = createTranscriptView({
  state,
  invoke: (name, args) => invoke(name, args),
  render: () => render(),
  runBusy: (action, operation) => runBusy(action, operation),
  reportError: (error) => reportError(error),
  openMeeting: (handle, match, epoch) => openMeeting(handle, match, epoch),
  reopenSelectedMeeting: (meetingId) => reopenSelectedMeeting(meetingId),
  flushSelectedNoteSave: () => flushSelectedNoteSave(),
  confirmLockedAction: (handle, action) => confirmLockedAction(handle, action),
  takeOpenEpoch: () => ++meetingOpenEpoch,
  openEpoch: () => meetingOpenEpoch,
  searchEpoch: () => transcriptSearchEpoch,
  raiseSearchEpoch: () => ++transcriptSearchEpoch,
  offered: (action) => Object.hasOwn(CLICK_ACTIONS, action),
  citationRow: (turn) => renderTurnCitations(state.selected, turn),
  citationHeader: () => (state.selected ? renderTranscriptCitationSummary(state.selected, state.selected.transcript) : ''),
});

const CLICK_ACTIONS = {
  'clear-error': () => { state.error = ''; render(); },
  'clear-notice': () => { state.notice = ''; render(); },
  'open-settings': (target) => (target.dataset.recheck === 'audio-access' ? recheckAudioAccess() : openSettings()),
  'retry-startup': () => retryStartup(),
  'install-model': (target) => installModel(target.dataset.modelId),
  'prepare-voxlet': () => prepareVoxlet(),
  'use-voxlet': () => useVoxlet(),
  'request-microphone': () => requestPermission('microphone'),
  'request-system-audio': () => requestPermission('system-audio'),
  'dismiss-first-run': () => closeFirstRunSheet(),
  'refresh-library': () => runBusy('refresh-library', async () => {
    await refreshLibrary({ rebuild: true });
    state.error = '';
  }),
  'toggle-sidebar': () => toggleSidebar(),
  'open-start': () => openStart(false),
  'open-start-guided': () => openStart(true),
  'close-start': () => closeStartSheet(),
  'start-recording': () => startRecording(),
  'pause-recording': () => pauseRecording(),
  'resume-recording': () => resumeRecording(),
  'stop-recording': () => stopRecording(),
  'open-trash': () => openTrash(),
  'restore-trash-entry': (target) => restoreTrashEntry(target.dataset.meetingId),
  'meetings': () => openMeetings(),
  'open-meeting': (target) => openMeeting(target.dataset.handle, null, undefined, target.dataset.meetingId),
  'refresh-selected-meeting': () => refreshSelectedMeetingFromRecovery(),
  'unlock-meeting-open': () => confirmOpenLockedMeeting(),
  'dismiss-current': () => leaveCurrentCapture(false),
  'record-another': () => leaveCurrentCapture(true),
  // Meeting actions.
  ...meetingActions.clickActions,
  // Review sheets (retry comparison, speaker name, vocabulary) and the one closing every sheet
  // shares: it also keeps a retry that is still starting.
  ...reviewSheets.actions,
  'close-modal': () => reviewSheets.closeModal(),
  // The transcript workspace, the live list and the search across meetings.
  ...transcriptView.clickActions,
  // Claim evidence: inspector, citations and the per-claim fetch.
  ...EVIDENCE_ACTIONS,
};

// Claim evidence: the popover's hover and focus handlers.
installEvidence({ state, render, invoke, runBusy, flushSelectedNoteSave });

document.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target.closest('[data-action]') : null;
  if (!target || target.disabled) return;
  const handler = CLICK_ACTIONS[target.dataset.action];
  if (handler) handler(target);
});

// Raised on every filter change: a transcript search in flight (it comes
// with the reader) compares it when it returns and drops a superseded reply.
let transcriptSearchEpoch = 0;

document.addEventListener('input', (event) => {
  const target = event.target;
  if (!(target instanceof Element) || !target.dataset) return;
  const field = target.dataset.field;
  if (reviewSheets.onInput(field, target.value)) return;
  if (field === 'operator-note') onLiveInput('note', target.value);
  else if (field === 'meeting-context') onLiveInput('context', target.value);
  else if (field === 'library-operator-note') onSelectedNoteInput(target.value);
  else if (meetingActions.onInput(target)) return;
  else if (field === 'transcript-search') transcriptView.onQueryInput(target.value);
  else if (field === 'library-search') {
    state.search = target.value;
    transcriptView.dropSearchMatch();
    meetingOpenEpoch += 1;
    transcriptSearchEpoch += 1;
    state.transcriptSearchResults = null;
    state.transcriptSearchRows = null;
    clearTimeout(state.searchTimer);
    state.searchTimer = setTimeout(() => {
      state.searchTimer = null;
      // The list saves the open meeting's pending words first and reads it again after.
      if (hasBridge) runBusy('search', () => refreshLibrary());
    }, FILTER_DEBOUNCE_MS);
  }
});

document.addEventListener('change', (event) => {
  const target = event.target;
  if (!(target instanceof Element) || !target.dataset) return;
  const field = target.dataset.field;
  if (field === 'retention-days') {
    state.retentionDays = Number(target.value);
    render();
  } else if (field === 'attestation' && Object.hasOwn(state.consent, target.dataset.attestation)) {
    state.consent[target.dataset.attestation] = target.checked;
    render();
  } else if (field === 'operator-note') {
    flushPendingNoteSave();
  } else if (field === 'meeting-context') {
    flushPendingContextSave();
  } else if (field === 'library-operator-note') {
    flushRawSelectedNoteSave();
  }
});

// Forms: the rename sheet and the review sheets submit through the page, never the browser.
document.addEventListener('submit', (event) => {
  if (meetingActions.onSubmit(event)) return;
  const form = event.target;
  if (!(form instanceof HTMLFormElement) || !form.dataset.form) return;
  event.preventDefault();
  reviewSheets.onSubmit(form.dataset.form);
});

function onEscape(event) {
  if (firstRunSheetShowing) {
    event.preventDefault();
    closeFirstRunSheet();
    return;
  }
  const target = nextEscapeTarget({ popoverOpen: evidencePopoverOpen(), modal: state.modal, inspectorOpen: evidenceInspectorOpen() });
  // Claim evidence: the popover goes before any sheet, the inspector after.
  if (target === 'popover') {
    event.preventDefault();
    dismissEvidencePopover();
  } else if (target === 'sheet') {
    event.preventDefault();
    if (reviewSheets.onEscape()) return;
    if (state.modal === 'start') closeStartSheet();
    else reviewSheets.closeModal();
  } else if (target === 'inspector') {
    event.preventDefault();
    closeEvidenceSplit();
  } else if (state.meetingManagementOpen) {
    event.preventDefault();
    state.meetingManagementOpen = false;
    render();
  }
}

const SHORTCUTS = {
  'dismiss-first-run': () => closeFirstRunSheet(),
  'open-start': () => openStart(false),
  'stop-recording': () => stopRecording(),
  'pause-recording': () => pauseRecording(),
  'resume-recording': () => resumeRecording(),
  swallow: () => {},
  'toggle-sidebar': () => toggleSidebar(),
  'find-meetings': () => {
    openMeetings();
    const field = document.getElementById('library-search');
    if (field) field.focus();
  },
  'open-settings': () => openSettings(),
  'open-transcript': () => openFullTranscript(),
};

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') {
    onEscape(event);
    return;
  }
  if (!hasBridge) return;
  // Backspace on a focused sidebar row: move the open meeting to Trash.
  if (event.key === 'Backspace' && meetingActions.onBackspace(event)) return;
  const shortcut = shortcutFor(event, {
    capture: state.snapshot ? state.snapshot.capture : null,
    recordEnabled: recordEnabled(),
    firstRunSheetShowing,
  });
  if (!shortcut) return;
  event.preventDefault();
  SHORTCUTS[shortcut]();
});

window.addEventListener('resize', () => {
  if (hasBridge && state.snapshot && state.snapshot.startup === 'ready') render();
});

function onReturnToWindow() {
  if (!hasBridge) return;
  refreshPermissions()
    .then(() => maybeAutoProbeSystemAudio())
    .then(() => render())
    .catch(reportError);
}

window.addEventListener('focus', onReturnToWindow);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') onReturnToWindow();
});

function applyTheme() {
  if (typeof window.matchMedia !== 'function') return;
  const query = window.matchMedia('(prefers-color-scheme: dark)');
  const set = () => { document.documentElement.dataset.theme = query.matches ? 'dark' : 'light'; };
  set();
  query.addEventListener('change', set);
}

async function tick() {
  if (shouldPollSnapshot(state.snapshot)) {
    try {
      await refreshSnapshot();
      await maybeAutoSelectMeeting();
    } catch (error) {
      reportError(error);
    }
  } else {
    await maybeAutoSelectMeeting();
  }
  // A quiet reload put off while an action ran.
  try {
    await runDueQuietReload();
  } catch (error) {
    reportError(error);
  }
  // Retained-audio playback check; does nothing unless something plays.
  await meetingActions.refreshRetainedAudioPlayback();
  if (autoProbeCondition()) {
    try {
      await maybeAutoProbeSystemAudio();
      render();
    } catch (error) {
      reportError(error);
    }
  }
}

// The menu items and the note shortcut.
const SHELL_EVENTS = {
  'note-capture-hotkey': () => { state.noteCaptureFocusPending = true; tryNoteCaptureFocus(); },
  // Over a showing first-run sheet the start sheet takes its place while open.
  'menu:new-recording': () => openStart(false),
  'menu:stop': () => stopRecording(),
  'menu:toggle-sidebar': () => toggleSidebar(),
  'menu:open-transcript': () => openFullTranscript(),
};

// The full transcript of the open meeting; nothing happens without one.
function openFullTranscript() {
  openFullTranscriptFromInspector();
}

async function initialize() {
  applyTheme();
  render();
  if (!hasBridge) return;
  for (const [name, handler] of Object.entries(SHELL_EVENTS)) {
    try {
      await listen(name, () => handler());
    } catch (_) {
      // The shortcut or menu item then does nothing in the page.
    }
  }
  const loads = await Promise.allSettled([
    refreshSnapshot({ shouldRender: false }),
    refreshLibrary(),
    refreshPermissions(),
  ]);
  for (const load of loads) {
    if (load.status !== 'rejected') continue;
    const shown = errorRecoveryPresentation(load.reason, { hasSelectedMeeting: false });
    const empty = shown.message === COPY.actionFailed;
    state.error = empty ? { message: COPY.workspaceFailed, action: null } : shown;
  }
  await maybeAutoSelectMeeting();
  render();
  maybeAutoProbeSystemAudio().then(() => render(), reportError);
  setInterval(tick, POLL_MS);
}

initialize();
