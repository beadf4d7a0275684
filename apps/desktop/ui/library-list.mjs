// The library list: the sidebar's meetings, its title filter and stall line,
// the quiet reloads and the turns they take with the open meeting's handles,
// the Trash pane and the way back to Meetings.
import {
  captureActivity, captureInProgress, escapeHtml, LIBRARY_COPY, librarySidebarState, sidebarGroups,
  sidebarRowPresentation, trashEntryTitle, dateLabel, autoSelectionTarget, sortLibraryRows,
} from './view-model.mjs';
import { renderTranscriptSearchArea } from './transcript-view.mjs';

const SIDEBAR_MIN_WIDTH = 900;
const LIBRARY_STALL_MS = 10_000;
const FILTER_DEBOUNCE_MS = 220;

// How many recordings are still on their way into the library: the capture
// in progress, if any, and the background transcriptions.
export function processingCount(snapshot) {
  if (!snapshot) return 0;
  const queued = Number.isInteger(snapshot.background_transcription_queued_count) && snapshot.background_transcription_queued_count > 0
    ? snapshot.background_transcription_queued_count : 0;
  return (snapshot.meeting_id ? 1 : 0) + (snapshot.background_transcription_active === true ? 1 : 0) + queued;
}

// page: the page context (main.js).
export function createLibraryList(page) {
  const { state, invoke, hasBridge, render, button, takeOpenEpoch, epochIsStale, runBusy } = page;
  const attr = escapeHtml;

  // The quiet reload waits while an action of the user runs: the list would
  // void the handles that action is about to use.
  let quietReloadDue = false;

  async function runDueQuietReload() {
    if (!quietReloadDue || state.busyAction) return;
    quietReloadDue = false;
    await reloadLibraryQuietly();
  }

  // Marks the quiet reload due; the next state poll runs it.
  function requestQuietReload() {
    quietReloadDue = true;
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
    await page.flushRawSelectedNoteSave();
    await libraryTurn(async () => {
      state.library = await invoke('library_snapshot', args);
      const selected = state.selected;
      if (selected) await page.renewSelectedHandles(selected, state.library).catch(() => {});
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
    const epoch = takeOpenEpoch();
    await page.flushRawSelectedNoteSave();
    if (epochIsStale(epoch)) return;
    if (!(await page.dismissLingeringCapture(epoch))) return;
    page.leaveSelection();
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

  // Going back to the meeting list. The reader's pending note save goes out
  // and is answered first: the list voids the handle it would be saved with.
  async function openMeetings() {
    const epoch = takeOpenEpoch();
    await page.flushRawSelectedNoteSave();
    if (epochIsStale(epoch)) return undefined;
    if (!(await page.dismissLingeringCapture(epoch))) return undefined;
    page.leaveSelection();
    state.meetingManagementOpen = false;
    state.activeView = 'home';
    state.trashOpen = false;
    if (!hasBridge) {
      render();
      return Promise.resolve();
    }
    return runBusy('library', async () => {
      await page.meetingActions.stopPlaybackWhenLeaving();
      await refreshLibrary();
    });
  }

  function toggleSidebar() {
    state.sidebarCollapsed = !state.sidebarCollapsed;
    render();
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
      await page.openMeeting(target.row.handle);
    } finally {
      state.autoSelecting = false;
    }
  }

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

  // Raised on every filter change: a transcript search in flight (it comes
  // with the reader) compares it when it returns and drops a superseded reply.
  let transcriptSearchEpoch = 0;
  const searchEpoch = () => transcriptSearchEpoch;
  const raiseSearchEpoch = () => ++transcriptSearchEpoch;

  // The title filter: what depends on the old filter is dropped at once, and
  // the list follows once typing pauses.
  function onFilterInput(value) {
    state.search = value;
    page.transcriptView.dropSearchMatch();
    takeOpenEpoch();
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

  // --- Rendering ---

  function sidebarCollapsed() {
    return state.sidebarCollapsed || (Number(window.innerWidth) || 0) < SIDEBAR_MIN_WIDTH;
  }

  function renderSidebar() {
    const snapshot = state.snapshot;
    let captureRow = '';
    if (captureInProgress(snapshot.capture)) {
      const recording = snapshot.capture === 'recording';
      const title = recording ? 'Recording now' : captureActivity(snapshot.capture).label;
      captureRow = `<div class="capture-row${recording ? ' live' : ''}" aria-current="true">
<span class="row-title">${escapeHtml(title)}</span>
<span class="caption" data-clock="elapsed">${escapeHtml(page.elapsedText(snapshot, ''))}</span>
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
        return `<div class="sidebar-state sidebar-empty"><p class="caption">${escapeHtml(LIBRARY_COPY.teaching)}</p>${button(LIBRARY_COPY.invitation, 'open-start-guided', { tone: 'quiet small', disabled: !page.recordEnabled() })}</div>`;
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

  return {
    requestQuietReload, runDueQuietReload, refreshLibrary, refreshLibraryQuietly, libraryTurn, openTrash,
    restoreTrashEntry, openMeetings, toggleSidebar, maybeAutoSelectMeeting, heldRow, freshRow, searchEpoch,
    raiseSearchEpoch, onFilterInput, sidebarCollapsed, renderSidebar, renderTrashPane,
  };
}
