// The main window: the one state object, the render loop, every handler and
// every call over the bridge. Decisions and copy live in view-model.mjs; the
// in-place patcher in dom-patch.mjs.
import { patchInto } from './dom-patch.mjs';
import {
  COPY, autoProbeConditionHolds, canOpenStart, contentView, errorRecoveryPresentation, escapeHtml,
  firstRunSheetVisible, mergePermissions, modelSetupLead, modelSetupOptionsPresentation, modelSetupProgress,
  permissionAction, permissionSummary, shouldPollSnapshot, transcriptionEnginePresentation,
} from './view-model.mjs';

const POLL_MS = 900;

// --- Bridge -------------------------------------------------------------------

const SHELL = globalThis.__SHELL__;
const invoke = SHELL && SHELL.core && typeof SHELL.core.invoke === 'function' ? SHELL.core.invoke : null;
const listen = SHELL && SHELL.event && typeof SHELL.event.listen === 'function' ? SHELL.event.listen : null;
const hasBridge = Boolean(invoke && listen);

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
  const oldMeeting = state.snapshot ? state.snapshot.meeting_id : null;
  if (!(await snapshotCommand('app_snapshot'))) return;
  const snapshot = state.snapshot;
  if (!snapshot.meeting_id && oldMeeting) {
    state.noteDraft = '';
    state.noteLoadedFor = '';
    state.contextDraft = '';
    state.contextLoadedFor = '';
  }
  if (snapshot.capture === 'idle' && state.activeView === 'capture') state.activeView = 'home';
  if (shouldRender) render();
}

async function refreshLibrary({ rebuild = false } = {}) {
  state.library = await invoke('library_snapshot', { filter: null, rebuild });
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

// Opening a meeting belongs to the reader; until it is present the automatic
// selection only keeps its one-shot bookkeeping.
async function maybeAutoSelectMeeting() {
  if (!hasBridge || state.autoSelecting || state.selected || state.modal || !state.library) return;
  const snapshot = state.snapshot;
  if (snapshot && snapshot.meeting_id && snapshot.capture !== 'idle'
      && !['arming', 'recording', 'paused', 'stopping', 'captured', 'transcribing'].includes(snapshot.capture)) {
    return;
  }
  if (state.launchSelectionAttempted || !snapshot || snapshot.capture !== 'idle') return;
  state.launchSelectionAttempted = true;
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

function throwRecoverableResponse(response, fallbackMessage) {
  const error = new Error((response && response.message) || fallbackMessage);
  if (response && typeof response.code === 'string') error.code = response.code;
  throw error;
}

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
      { action: action.action, label: busy ? 'Checking…' : action.label, disabled: busy });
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
  // The capture pane, the meeting reader and the Trash pane come with their own surfaces.
  if (view === 'home') return renderEmptyPane();
  return `<section class="pane-placeholder" data-slot="${attr(view)}"></section>`;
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
  patchInto(root, `<div class="app-shell${state.sidebarCollapsed ? ' sidebar-collapsed' : ''}" data-capture="${attr(capture)}" data-view="${attr(view)}">
<header class="toolbar">
<div class="toolbar-group" data-slot="toolbar-leading"></div>
<div class="toolbar-title">Murlo</div>
<div class="toolbar-group" data-slot="toolbar-trailing"></div>
</header>
<div class="app-body">
<nav class="sidebar" aria-label="Meetings"><div class="sidebar-list" data-slot="library"></div><div class="sidebar-trash" data-slot="trash"></div></nav>
<main class="content-pane">${renderContentPane(view)}</main>
</div>
${firstRunSheetShowing ? renderFirstRunSheet() : ''}
${renderToasts()}
</div>`);
  restoreFocus(focus);
}

// --- Event wiring ---------------------------------------------------------------

const CLICK_ACTIONS = {
  'clear-error': () => { state.error = ''; render(); },
  'clear-notice': () => { state.notice = ''; render(); },
  'open-settings': () => openSettings(),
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
};

document.addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target.closest('[data-action]') : null;
  if (!target || target.disabled) return;
  const handler = CLICK_ACTIONS[target.dataset.action];
  if (handler) handler(target);
});

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape' && firstRunSheetShowing) {
    event.preventDefault();
    closeFirstRunSheet();
    return;
  }
  // Linux has no Command key: the shortcuts take Ctrl without Meta.
  if (!event.ctrlKey || event.metaKey || event.altKey || !hasBridge) return;
  const key = event.key.toLowerCase();
  if (key === 'r' && !event.shiftKey && canOpenStart(state.snapshot, state.permissions) && firstRunSheetShowing) {
    event.preventDefault();
    closeFirstRunSheet();
  } else if (key === ',' && !event.shiftKey) {
    event.preventDefault();
    openSettings();
  }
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
  if (autoProbeCondition()) {
    try {
      await maybeAutoProbeSystemAudio();
      render();
    } catch (error) {
      reportError(error);
    }
  }
}

// The surfaces that answer the menu items and the note shortcut (start sheet,
// stop, sidebar, full transcript, live note) subscribe their handlers here.
const SHELL_EVENTS = {
  'note-capture-hotkey': () => { state.noteCaptureFocusPending = true; },
  'menu:new-recording': () => {},
  'menu:stop': () => {},
  'menu:toggle-sidebar': () => { state.sidebarCollapsed = !state.sidebarCollapsed; render(); },
  'menu:open-transcript': () => {},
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
