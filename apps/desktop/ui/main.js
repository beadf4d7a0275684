// The main window: the page context every view module is bound to, the
// render loop, the click table and the start. Each view's flows and markup
// live in its module (library-list, recording, reader, startup-surfaces,
// keyboard; meeting actions, review sheets, transcript and evidence beside
// them); decisions and copy in view-model.mjs; the in-place patcher in
// dom-patch.mjs.
import { createInvoke, hasBridge, listen } from './bridge.mjs';
import { patchInto } from './dom-patch.mjs';
import { installKeyboard } from './keyboard.mjs';
import { createLibraryList, processingCount } from './library-list.mjs';
// Meeting actions: rename, deletion, Trash, lock, playback, export.
import { createMeetingActions } from './meeting-actions.mjs';
import { createPageCore, createPageState } from './page-state.mjs';
import { createReader } from './reader.mjs';
import { createRecording } from './recording.mjs';
import { createStartupSurfaces } from './startup-surfaces.mjs';
import {
  COPY, contentView, errorRecoveryPresentation, escapeHtml, firstRunSheetVisible, meetingRecoveryPresentation,
  readerToolbarTitle, shouldPollSnapshot, toolbarTitlePresentation,
} from './view-model.mjs';
// Review sheets: retry comparison, speaker name, vocabulary.
import { createReviewSheets } from './review-sheets.mjs';
// The transcript workspace, the live list and the search across meetings.
import { createTranscriptView } from './transcript-view.mjs';
// Claim evidence: popover, inspector and citations.
import {
  EVIDENCE_ACTIONS, dismissEvidencePopoverIfDetached, installEvidence, renderTranscriptCitationSummary,
  renderTurnCitations,
} from './evidence.mjs';

const POLL_MS = 900;

const state = createPageState();

// The page context: the state, the bridge and the render loop, then every
// view's flows, which reach each other through it.
const page = {
  state,
  invoke: createInvoke(state),
  hasBridge,
  render,
  button,
  currentView,
  refreshSnapshot,
  meetingRecoveryPresentation,
  closeModal: () => page.reviewSheets.closeModal(),
  // A control whose action has no handler on this page (export, the review
  // sheets) is not offered.
  offered: (action) => Object.hasOwn(CLICK_ACTIONS, action),
  citationRow: (turn) => renderTurnCitations(state.selected, turn),
  citationHeader: () => (state.selected ? renderTranscriptCitationSummary(state.selected, state.selected.transcript) : ''),
};
Object.assign(page, createPageCore(page));
Object.assign(page, createLibraryList(page), createRecording(page), createStartupSurfaces(page), createReader(page));
page.reviewSheets = createReviewSheets(page);
page.meetingActions = createMeetingActions(page);
page.transcriptView = createTranscriptView(page);

const { invoke, runBusy, reportError, reviewSheets, meetingActions, transcriptView } = page;
const {
  afterSnapshotStored, requestQuietReload, runDueQuietReload, refreshLibrary, sidebarCollapsed, renderSidebar,
  renderRecordControl, renderStartSheet, renderFirstRunSheet, renderBrowserNotice, renderCheckingCard,
  renderModelSetup, renderAttentionCard, renderEmptyPane, renderCapturePane, renderTrashPane, renderMeetingPane,
  tryNoteCaptureFocus, runActivityClock, refreshPermissions, maybeAutoProbeSystemAudio, autoProbeCondition,
  maybeAutoSelectMeeting, openStart, stopRecording, toggleSidebar, openFullTranscript, snapshotCommand,
  recheckAudioAccess, openSettings, retryStartup, installModel, prepareVoxlet, useVoxlet, requestPermission,
  closeFirstRunSheet, closeStartSheet, startRecording, pauseRecording, resumeRecording, openTrash, restoreTrashEntry,
  openMeetings, openMeeting, refreshSelectedMeetingFromRecovery, confirmOpenLockedMeeting, leaveCurrentCapture,
  onLiveInput, onSelectedNoteInput, onFilterInput, flushPendingNoteSave, flushPendingContextSave,
  flushRawSelectedNoteSave,
} = page;

const FOCUS_FIELDS = new Set(['operator-note', 'meeting-context', 'library-operator-note', 'transcript-search',
  'vocabulary-before', 'vocabulary-after', 'library-search', 'meeting-title', 'speaker-name']);

// --- The state poll --------------------------------------------------------------

async function refreshSnapshot({ shouldRender = true } = {}) {
  const processingBefore = processingCount(state.snapshot);
  if (!(await snapshotCommand('app_snapshot'))) return;
  afterSnapshotStored();
  // A recording handed to background transcription, or a transcription that
  // finished, changes what the library lists; the sidebar would otherwise
  // show the new meeting only after the next load the user starts.
  if (state.library && processingCount(state.snapshot) < processingBefore) requestQuietReload();
  await runDueQuietReload();
  if (shouldRender) render();
}

// --- Rendering ----------------------------------------------------------------

const attr = escapeHtml;

function button(label, action, { tone = 'secondary', disabled = false, data = {} } = {}) {
  const extra = Object.entries(data).map(([name, value]) => ` data-${name}="${attr(value)}"`).join('');
  return `<button type="button" class="button ${tone}" data-action="${attr(action)}"${extra}${disabled ? ' disabled' : ''}>${escapeHtml(label)}</button>`;
}

function renderContentPane(view) {
  // The meeting reader and the Trash pane come with their own surfaces.
  if (view === 'home') return renderEmptyPane();
  if (view === 'capture') return renderCapturePane();
  if (view === 'trash') return renderTrashPane();
  if (view === 'meeting') return renderMeetingPane();
  return `<section class="pane-placeholder" data-slot="${attr(view)}"></section>`;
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
    state.firstRunSheetShowing = false;
    patchInto(root, `<div class="app-shell app-shell-preshell" data-view="${attr(view)}">${preshell()}</div>`);
    restoreFocus(focus);
    return;
  }
  state.firstRunSheetShowing = view === 'home' && !state.modal && firstRunSheetVisible(state.library);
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
${state.firstRunSheetShowing ? renderFirstRunSheet() : ''}
${renderToasts()}
</div>`);
  restoreFocus(focus);
  transcriptView.focusTranscriptSearchMatch();
  // Claim evidence: a popover whose claim is gone goes with it.
  dismissEvidencePopoverIfDetached();
  tryNoteCaptureFocus();
  runActivityClock();
}

// --- Event wiring ---------------------------------------------------------------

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
installEvidence(page);

document.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target.closest('[data-action]') : null;
  if (!target || target.disabled) return;
  const handler = CLICK_ACTIONS[target.dataset.action];
  if (handler) handler(target);
});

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
  else if (field === 'library-search') onFilterInput(target.value);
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

installKeyboard(page);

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
