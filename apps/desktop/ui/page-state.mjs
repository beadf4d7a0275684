// The page's state: the one state object every render reads, the numbered
// snapshot store, the epoch of what the page opens, and the busy-action and
// error plumbing every flow runs through.
import { errorRecoveryPresentation } from './view-model.mjs';

// How long an editor waits after the last keystroke before it saves.
export const AUTOSAVE_MS = 600;

export function createPageState() {
  return {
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
    // Whether the last render showed the first-run sheet (Escape and the
    // shortcuts act on it).
    firstRunSheetShowing: false,
  };
}

// page: { state, invoke, render }.
export function createPageCore(page) {
  const { state, invoke } = page;
  const render = () => page.render();
  // Snapshot requests are numbered when sent; a reply older than the newest
  // stored snapshot is dropped, so a late poll cannot undo a newer command reply.
  let snapshotRequests = 0;
  let storedSnapshotRequest = 0;
  // Commands answering with the snapshot whose reply has not come yet, by
  // request number. A poll sent or answered while one of them is on its way
  // can hold the state from before that command took effect (a busy machine),
  // and its answer can come before or after the command's; stored, it would
  // make the user's Stop or Resume look undone until the next poll. It is
  // dropped: the command's own reply is at least as new.
  const commandsInFlight = new Set();
  // Raised whenever what the page opens changes; an open in flight that sees
  // another value when it returns is dropped.
  let meetingOpenEpoch = 0;

  // Calls a command that answers with the application snapshot and stores the
  // reply unless a newer one was stored meanwhile, or (a poll) a command was
  // on its way when it was sent or answered. Resolves with whether it was.
  async function snapshotCommand(name, args) {
    const request = ++snapshotRequests;
    const poll = name === 'app_snapshot';
    const overlapped = poll && commandsInFlight.size > 0;
    if (!poll) commandsInFlight.add(request);
    let reply;
    try {
      reply = await invoke(name, args);
    } finally {
      commandsInFlight.delete(request);
    }
    if (request < storedSnapshotRequest) return false;
    if (poll && (overlapped || commandsInFlight.size > 0)) return false;
    storedSnapshotRequest = request;
    state.snapshot = reply;
    return true;
  }

  const takeOpenEpoch = () => ++meetingOpenEpoch;
  const openEpoch = () => meetingOpenEpoch;
  const epochIsStale = (epoch) => epoch !== undefined && epoch !== null && epoch !== meetingOpenEpoch;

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

  return { snapshotCommand, takeOpenEpoch, openEpoch, epochIsStale, runBusy, reportError, throwRecoverableResponse };
}
