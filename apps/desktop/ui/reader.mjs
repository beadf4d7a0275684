// The meeting reader: opening a meeting from a row, a search hit or the
// automatic selection, keeping its handles live, its "Your notes" editor, and
// the reader pane's rendering.
import { AUTOSAVE_MS } from './page-state.mjs';
import {
  claimAnchorAttributes, claimItemClass, openFullTranscriptFromInspector, renderReaderWithEvidence,
} from './evidence.mjs';
import {
  escapeHtml, dateLabel, audioReleasedFact, capturePauseCaption, claimEvidenceNote, claimHasSource, emptyNoteCopy,
  meetingBlockingRecovery, meetingContextPresentation, meetingLockPresentation, meetingNotePresentation,
  meetingRecoveryPresentation, meetingStateCaption, meetingTitle,
} from './view-model.mjs';

// page: the page context (main.js).
export function createReader(page) {
  const { state, invoke, render, button, takeOpenEpoch, epochIsStale, runBusy, reportError } = page;
  const attr = escapeHtml;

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
    const row = page.heldRow(handle) || (meetingId ? { meetingId } : null);
    if (!row) return;
    const openEpoch = epoch === undefined ? takeOpenEpoch() : epoch;
    await flushRawSelectedNoteSave();
    if (epochIsStale(openEpoch)) return;
    // The finished capture's own meeting is what the automatic selection opens;
    // any other one leaves the capture behind.
    if (row.meetingId !== page.liveMeetingId() && !(await page.dismissLingeringCapture(openEpoch))) return;
    state.trashOpen = false;
    await runBusy('meeting', async () => {
      await page.refreshLibraryQuietly();
      if (epochIsStale(openEpoch)) return;
      let fresh = page.freshRow(row.meetingId);
      if (!fresh) return;
      let token = null;
      if (fresh.locked === true) {
        const confirmed = await confirmLockedAction(fresh.handle, 'open');
        if (epochIsStale(openEpoch)) return;
        token = confirmed.token;
        // The confirmation may have spent the row's handle.
        await page.refreshLibraryQuietly();
        if (epochIsStale(openEpoch)) return;
        fresh = page.freshRow(row.meetingId);
        if (!fresh) return;
      }
      try {
        await loadSelectedMeeting(fresh, token, match, openEpoch);
      } catch (error) {
        // A list made meanwhile (the state poll's quiet reload and the reading
        // again of the open meeting after it) voids the row's handle: the list
        // is read again and the meeting opened once more.
        if (!(error && VOIDED_HANDLE_CODES.has(error.code)) || epochIsStale(openEpoch)) throw error;
        await page.refreshLibraryQuietly();
        if (epochIsStale(openEpoch)) return;
        fresh = page.freshRow(row.meetingId);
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
    const transcriptRetry = await page.reviewSheets.loadPendingTranscriptRetry({ row, note, transcript });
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
    await page.libraryTurn(async () => {
      if (selected.handlesVoided) await renewSelectedHandles(selected);
    }).catch(() => {});
  }

  // Reads the selected meeting again after a change, keeping a confirmed
  // reading of a locked meeting open.
  async function reopenSelectedMeeting(meetingId) {
    await flushRawSelectedNoteSave();
    const selected = state.selected;
    const token = selected && selected.meetingId === meetingId && selected.note ? selected.note.lockToken || null : null;
    await page.refreshLibraryQuietly();
    let row = page.freshRow(meetingId);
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
      await page.refreshLibraryQuietly();
      let row = page.freshRow(selected.meetingId);
      if (!row || state.selected !== selected) return;
      const confirmed = await confirmLockedAction(row.handle, 'open');
      if (!confirmed.proceed || state.selected !== selected) return;
      await page.refreshLibraryQuietly();
      row = page.freshRow(selected.meetingId);
      if (!row || state.selected !== selected) return;
      await loadSelectedMeeting(row, confirmed.token);
    });
  }

  // The "Your notes" editor of the open meeting.
  let selectedNoteTimer = null;

  function selectedSaveWords(selected) {
    if (selected.operatorNoteSaveState === 'unreadable') return 'Not editable';
    return page.saveStateWords(selected.operatorNoteSaveState);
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
    return page.libraryTurn(() => saveSelectedNote(selected));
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

  // After the open meeting moved to the Trash. When it was the finished
  // capture, that capture is left first: its pane would otherwise take the
  // window, naming a meeting the list no longer holds.
  async function leaveSelectedMeeting() {
    const epoch = takeOpenEpoch();
    const selected = state.selected;
    if (selected && selected.meetingId && selected.meetingId === page.liveMeetingId()) await page.dismissLingeringCapture(epoch);
    if (state.selected !== selected) return;
    state.selected = null;
    state.meetingManagementOpen = false;
    state.activeView = 'home';
    state.trashOpen = false;
  }

  // The full transcript of the open meeting; nothing happens without one.
  function openFullTranscript() {
    openFullTranscriptFromInspector();
  }

  // --- Rendering ---

  // Every text that comes from a reply goes through escapeHtml; line breaks in
  // it are kept by the stylesheet, never by markup.

  function renderMeetingPane() {
    const selected = state.selected;
    const { note, transcript, row } = selected;
    const lock = meetingLockPresentation(note);
    if (lock && (lock.state === 'locked' || lock.state === 'unreadable')) {
      const busy = state.busyAction === 'unlock-meeting-open';
      return page.renderNeedsAttentionPane(lock.heading, lock.detail,
        { action: lock.action.action, label: lock.action.label, disabled: busy });
    }
    const blocking = meetingBlockingRecovery(note, transcript);
    if (blocking) {
      const trash = note && note.meetingDeletionHandle
        ? { action: 'delete-meeting', label: 'Move to Trash…', destructive: true } : null;
      return page.renderNeedsAttentionPane(blocking.title, blocking.detail, blocking.action || trash, blocking.action ? trash : null);
    }
    const recovery = meetingRecoveryPresentation(note, transcript);
    const title = meetingTitle(row);
    const parts = [];
    parts.push(`<header class="reader-heading">
<div><h1 class="reader-title">${escapeHtml(title)}</h1>
<p class="caption reader-caption">${escapeHtml(`${dateLabel(row.createdAtEpochSeconds)} · ${meetingStateCaption(note && note.state)}`)}</p></div>
${page.meetingActions.renderHeadingActions(selected)}
</header>`);
    if (lock && lock.state === 'open') parts.push(`<p class="caption reader-lock-caption">${escapeHtml(lock.detail)}</p>`);
    parts.push(page.meetingActions.renderManageMenu(selected));
    const pauses = capturePauseCaption(note);
    if (pauses) parts.push(`<p class="caption reader-pauses">${escapeHtml(pauses)}</p>`);
    const released = audioReleasedFact(note);
    if (released) parts.push(`<p class="caption reader-released">${escapeHtml(released)}</p>`);
    if (recovery && recovery.state === 'recovered-interrupted') {
      // An interrupted recording whose audio can still be played: a caption,
      // not a barrier.
      parts.push(`<div class="reader-recovery" data-recovery="recovered-interrupted"><p class="reader-recovery-title">${escapeHtml(recovery.title)}</p><p class="caption">${escapeHtml(recovery.detail)}</p></div>`);
      parts.push(page.meetingActions.renderRetainedAudio(selected, recovery));
    }
    parts.push(renderMeetingNote(note, recovery));
    parts.push(page.reviewSheets.renderRetryAction(selected, recovery));
    // The player: a withheld saved draft concerns the note only.
    if (!recovery || recovery.state !== 'recovered-interrupted') {
      parts.push(page.meetingActions.renderRetainedAudio(selected, recovery && recovery.state === 'saved-note-unreadable' ? null : recovery));
    }
    parts.push(renderMeetingContext(note));
    parts.push(renderSelectedNotes(selected));
    parts.push(page.transcriptView.renderDisclosure(recovery));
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

  return {
    confirmLockedAction, openMeeting, leaveSelection, leaveSelectedMeeting, renewSelectedHandles,
    reopenSelectedMeeting, refreshSelectedMeetingFromRecovery, confirmOpenLockedMeeting, onSelectedNoteInput,
    flushRawSelectedNoteSave, flushSelectedNoteSave, renderMeetingPane, openFullTranscript,
  };
}
