// The actions that change or expose one saved meeting: rename, deleting its
// recording or transcript, moving it to Trash, the lock and its removal,
// playing a retained leg, and the export. The first half is pure (copy tables
// and decisions over plain values); `createMeetingActions` binds the flows,
// the sheets and the reader's controls to the page's state and bridge, which
// main.js hands in.
import { escapeHtml, meetingLockPresentation, meetingTitle } from './view-model.mjs';

// --- Copy and decisions -----------------------------------------------------------

const LOCK_SHEET_COPY = Object.freeze({
  lock: {
    heading: 'Lock this meeting?',
    detail: 'Its note, transcript, and audio will require Touch ID to open on this Mac. This is a local barrier, not encryption — the files on disk are unchanged.',
    button: 'Lock meeting',
  },
  lockBlocked: {
    heading: 'Lock this meeting?',
    detail: 'This Mac cannot confirm it\'s you (no Touch ID or password available), so a locked meeting could not be reopened here.',
    button: null,
  },
  unlock: {
    heading: 'Remove the lock?',
    detail: 'This meeting will open without Touch ID again. Removing the lock changes nothing on disk — it was never encrypted.',
    button: 'Remove lock',
  },
});

// The sheet of "lock" or "unlock" for this note. Only a Mac that says it
// cannot confirm blocks locking (a missing answer counts as able); removing a
// lock is never blocked, the command runs the check itself.
export function meetingLockSheetCopy(kind, note) {
  if (kind === 'unlock') return LOCK_SHEET_COPY.unlock;
  return note && note.canConfirmOperator === false ? LOCK_SHEET_COPY.lockBlocked : LOCK_SHEET_COPY.lock;
}

const DENIAL = /\b(?:not|never|no|isn't|is not|does not|doesn't|without)\s+(?:been\s+)?(?:encryption|encrypted|encrypt|secure|secured|protected)\b/g;
const OVERCLAIMS = ['encrypt', 'secure', 'protected', 'safe from'];

// A lock sentence may deny protection but never claim it: the lock is a
// local barrier and nothing on disk changes.
export function meetingLockCopyIsHonest(text) {
  const rest = String(text === null || text === undefined ? '' : text).toLowerCase().replace(DENIAL, ' ');
  return !OVERCLAIMS.some((word) => rest.includes(word));
}

const LOCK_OK_STATES = new Set(['authorized', 'locked', 'unlocked']);

// What a lock-related reply means for the page; a missing reply is never a
// success, and "declined", "unavailable" and "stale" stay apart.
export function lockedActionOutcome(reply) {
  let state = reply && typeof reply.state === 'string' ? reply.state : '';
  const message = reply && typeof reply.message === 'string' ? reply.message.trim() : '';
  const ok = LOCK_OK_STATES.has(state);
  if (!ok && !state) state = 'unavailable';
  return { ok, state, message };
}

const DELETION_COPY = Object.freeze({
  'delete-recording': {
    heading: 'Delete this recording?',
    detail: 'This permanently removes the saved microphone and system audio from this Mac. The transcript and your personal notes stay.',
    button: 'Delete recording',
  },
  'delete-transcript': {
    heading: 'Delete this transcript?',
    detail: 'This permanently removes the transcript and generated points from this Mac. Any recording and your personal notes stay.',
    button: 'Delete transcript',
  },
  'delete-meeting': {
    heading: 'Delete this meeting?',
    detail: 'This meeting moves to Trash. You can restore it from there for 30 days. After that, Murlo removes it permanently — there is no server copy, so it cannot be recovered.',
    button: 'Delete meeting',
  },
});

export function meetingDeletionConfirmationCopy(kind) {
  return DELETION_COPY[kind] || DELETION_COPY['delete-meeting'];
}

// The three deletion flows: the note's handle they spend, the command, the
// replies that count as done, and their sentences. None carries a lock token.
export const DELETION_FLOWS = Object.freeze({
  'delete-recording': {
    handleKey: 'audioDeletionHandle',
    command: 'preview_delete_meeting_audio',
    done: ['released', 'already-released'],
    missing: 'Reopen this meeting before deleting its recording.',
    failed: 'Murlo could not delete this recording.',
    succeeded: 'The recording was permanently deleted from this Mac.',
  },
  'delete-transcript': {
    handleKey: 'transcriptDeletionHandle',
    command: 'preview_delete_meeting_transcript',
    done: ['removed', 'already-removed'],
    missing: 'Reopen this meeting before deleting its transcript.',
    failed: 'Murlo could not delete this transcript.',
    succeeded: 'The transcript and generated notes were permanently deleted from this Mac.',
  },
  'delete-meeting': {
    handleKey: 'meetingDeletionHandle',
    command: 'preview_delete_meeting',
    done: ['trashed', 'already-trashed'],
    missing: 'Reopen this meeting before deleting it.',
    failed: 'Murlo could not delete this meeting.',
    succeeded: 'The meeting moved to Trash. It stays recoverable there for 30 days, then Murlo removes it permanently.',
  },
});

// The arguments of a deletion command: recording deletion takes the handle
// alone, the other two confirm explicitly.
export function deletionArguments(kind, handle) {
  return kind === 'delete-recording' ? { handle } : { handle, confirmed: true };
}

// The Manage entries of an open meeting, in their fixed order, each only
// when it can work.
export function manageMenuEntries(note) {
  if (!note) return [];
  const entries = [];
  const lock = meetingLockPresentation(note);
  if (lock && lock.state === 'unlocked') entries.push({ action: 'lock-meeting', label: 'Lock meeting…' });
  if (note.lock && note.lock.locked === true) entries.push({ action: 'unlock-meeting', label: 'Remove lock…' });
  if (note.audioDeletionHandle) entries.push({ action: 'delete-recording', label: 'Delete recording' });
  if (note.transcriptDeletionHandle) entries.push({ action: 'delete-transcript', label: 'Delete transcript' });
  if (note.meetingDeletionHandle) entries.push({ action: 'delete-meeting', label: 'Move to Trash…' });
  return entries;
}

// Rename edits only a name the user gave; a derived title is not offered.
export function renameDraftFor(row) {
  return row && row.labelSource === 'operator' && typeof row.label === 'string' ? row.label : '';
}

// The title a save sends: the trimmed draft, or null to go back to the
// derived title.
export function titleForSave(draft) {
  const text = typeof draft === 'string' ? draft.trim() : '';
  return text || null;
}

export function renameOffered(library) {
  return Boolean(library) && Number.isInteger(library.metadataRevision);
}

export function exportStatusSentence(withheld) {
  const count = Array.isArray(withheld) ? withheld.length : 0;
  if (count === 0) return 'Exported. Opened the export folder on this Mac.';
  return `Exported. Not included: ${count} ${count === 1 ? 'item' : 'items'} (see README.txt).`;
}

// The notice after Stop: a stopped player is simply "Playback stopped."; a
// reply that says something else went wrong keeps its own sentence.
export function stopNotice(reply) {
  const message = reply && typeof reply.message === 'string' ? reply.message.trim() : '';
  if (!reply || reply.state === 'idle' || !message) return 'Playback stopped.';
  return message;
}

const PLAYABLE_NOTE_STATES = new Set(['note', 'summary-failed', 'transcript-only', 'saved-note-unreadable', 'recovered-interrupted']);
const PLAYBACK_SOURCES = Object.freeze([
  { source: 'microphone', handleKey: 'microphonePlaybackHandle', label: 'Play microphone', playing: 'Playing microphone recording' },
  { source: 'system', handleKey: 'systemPlaybackHandle', label: 'Play system audio', playing: 'Playing system audio recording' },
]);

export function playbackHandleKey(source) {
  const found = PLAYBACK_SOURCES.find((s) => s.source === source);
  return found ? found.handleKey : null;
}

// "Listen to saved audio", or null when it is not shown. `recovery` is the
// reader's recovery presentation with "saved-note-unreadable" already passed
// as none; an interrupted recording whose audio was kept keeps its player.
export function retainedAudioPlaybackPresentation(note, recovery, playback) {
  if (!note) return null;
  if (recovery && recovery.state !== 'recovered-interrupted') return null;
  if (!note.audioRetention || note.audioRetention.state !== 'retained') return null;
  if (!PLAYABLE_NOTE_STATES.has(note.state)) return null;
  const sources = PLAYBACK_SOURCES.filter((s) => Boolean(note[s.handleKey]));
  if (sources.length === 0) return null;
  const status = playback && typeof playback.state === 'string' ? playback.state : 'idle';
  const playing = status === 'playing';
  let line = 'No recording is playing';
  if (playing) {
    const shown = PLAYBACK_SOURCES.find((s) => s.source === playback.source);
    if (shown) line = shown.playing;
  } else if (status === 'completed') {
    line = 'Recording finished';
  }
  return {
    controls: status === 'idle' ? sources.map(({ source, label }) => ({ source, label })) : [],
    stop: playing,
    line,
  };
}

// --- Flows, sheets and controls ------------------------------------------------------

const SHEETS = new Set(['rename-meeting', 'delete-recording', 'delete-transcript', 'delete-meeting', 'lock-meeting', 'unlock-meeting']);
const UNAVAILABLE_AUDIO = 'Retained audio is unavailable. Reopen Library and try again.';

// `page` carries what main.js owns: state, invoke, render, runBusy,
// reportError, throwRecoverableResponse, button, flushSelectedNoteSave,
// reopenSelectedMeeting, refreshLibrary, refreshLibraryQuietly, freshRow,
// confirmLockedAction, leaveSelectedMeeting and closeModal.
export function createMeetingActions(page) {
  const { state } = page;
  let audioPlaybackPollActive = false;

  // One closing for every sheet of the page: the page's own keeps a retry
  // that is still starting.
  const closeModal = () => page.closeModal();

  function openSheet(kind) {
    state.meetingManagementOpen = false;
    state.modal = kind;
    page.render();
  }

  function toggleManagement() {
    state.meetingManagementOpen = !state.meetingManagementOpen;
    page.render();
  }

  function openMeetingRename() {
    const selected = state.selected;
    if (!selected) return;
    state.renameDraft = renameDraftFor(selected.row);
    openSheet('rename-meeting');
    const field = document.querySelector('[data-field="meeting-title"]');
    if (field) field.focus();
  }

  function saveMeetingTitle() {
    const selected = state.selected;
    const revision = state.library ? state.library.metadataRevision : undefined;
    if (!selected || !Number.isInteger(revision)) {
      page.reportError(new Error('Reopen Meetings before changing this name.'));
      return undefined;
    }
    const title = titleForSave(state.renameDraft);
    return page.runBusy('rename-meeting', async () => {
      await page.flushSelectedNoteSave();
      const reply = await page.invoke('library_set_meeting_title', { expectedRevision: revision, meetingId: selected.meetingId, title });
      if (!reply || reply.state !== 'ok') page.throwRecoverableResponse(reply, 'Murlo could not change this meeting name.');
      if (state.selected !== selected) return;
      closeModal();
      state.notice = title === null ? 'Meeting name reset to its opening line.' : 'Meeting name saved on this Mac.';
      await page.reopenSelectedMeeting(selected.meetingId);
    });
  }

  function openMeetingDeletion(kind) {
    const flow = DELETION_FLOWS[kind];
    const note = state.selected ? state.selected.note : null;
    if (!flow || !note || !note[flow.handleKey]) return;
    openSheet(kind);
  }

  function confirmDeletion(kind) {
    const flow = DELETION_FLOWS[kind];
    const selected = state.selected;
    const handle = selected && selected.note ? selected.note[flow.handleKey] : null;
    if (!handle || (kind !== 'delete-meeting' && !selected.meetingId)) {
      page.reportError(new Error(flow.missing));
      return undefined;
    }
    return page.runBusy(`confirm-${kind}`, async () => {
      await page.flushSelectedNoteSave();
      // Waiting for the notes may have read the meeting again: the handle is taken now.
      const live = selected.note ? selected.note[flow.handleKey] : null;
      if (!live) throw new Error(flow.missing);
      const reply = await page.invoke(flow.command, deletionArguments(kind, live));
      if (!reply || !flow.done.includes(reply.state)) page.throwRecoverableResponse(reply, flow.failed);
      if (state.selected !== selected) return;
      const message = typeof reply.message === 'string' && reply.message.trim() ? reply.message.trim() : flow.succeeded;
      if (kind === 'delete-meeting') {
        const leaving = page.leaveSelectedMeeting();
        closeModal();
        state.notice = message;
        await leaving;
        await page.refreshLibrary();
        return;
      }
      closeModal();
      state.notice = message;
      await page.reopenSelectedMeeting(selected.meetingId);
    });
  }

  // A row handle the lock commands can use: the ones the page held were
  // spent by opening the meeting. Null when the selection moved meanwhile.
  async function freshSelectedRow(selected) {
    await page.refreshLibraryQuietly();
    if (state.selected !== selected) return null;
    return page.freshRow(selected.meetingId);
  }

  function lockSelectedMeeting() {
    const selected = state.selected;
    if (!selected) return undefined;
    return page.runBusy('confirm-lock-meeting', async () => {
      await page.flushSelectedNoteSave();
      const row = await freshSelectedRow(selected);
      if (!row) return;
      const outcome = lockedActionOutcome(await page.invoke('lock_meeting', { handle: row.handle }));
      if (state.selected !== selected) return;
      closeModal();
      if (outcome.message) state.notice = outcome.message;
      await page.reopenSelectedMeeting(selected.meetingId);
    });
  }

  function unlockSelectedMeeting() {
    const selected = state.selected;
    if (!selected) return undefined;
    return page.runBusy('confirm-unlock-meeting', async () => {
      await page.flushSelectedNoteSave();
      const row = await freshSelectedRow(selected);
      if (!row) return;
      const outcome = lockedActionOutcome(await page.invoke('unlock_meeting', { handle: row.handle }));
      if (state.selected !== selected) return;
      closeModal();
      if (outcome.message) state.notice = outcome.message;
      // The fresh list spent every handle the reader held, so the meeting is
      // read again whatever the answer; a declined check keeps its lock.
      await page.reopenSelectedMeeting(selected.meetingId);
    });
  }

  // For a locked meeting: the owner's confirmation of `action`, then the
  // meeting read again (asking voided the handles the page held). The token
  // and the new selection when it may proceed, else null.
  async function confirmAndReopen(selected, action) {
    const row = await freshSelectedRow(selected);
    if (!row) return null;
    const confirmed = await page.confirmLockedAction(row.handle, action);
    if (state.selected !== selected) return null;
    await page.reopenSelectedMeeting(selected.meetingId);
    if (!confirmed.proceed || !state.selected || state.selected.meetingId !== selected.meetingId) return null;
    return { token: confirmed.token, selected: state.selected };
  }

  const isLocked = (selected) => Boolean(selected.note && selected.note.lock && selected.note.lock.locked === true);

  function playRetainedAudio(source) {
    const selected = state.selected;
    const key = playbackHandleKey(source);
    if (!selected || !key || !selected.note || !selected.note[key]) return undefined;
    return page.runBusy(`play-${source}`, async () => {
      // A list since the meeting opened voided its playback handles: they are read again first.
      await page.flushSelectedNoteSave();
      if (state.selected !== selected) return;
      let current = selected;
      let token = null;
      if (isLocked(selected)) {
        const confirmed = await confirmAndReopen(selected, 'playback');
        if (!confirmed) return;
        ({ token, selected: current } = confirmed);
      }
      const handle = current.note ? current.note[key] : null;
      if (!handle) return;
      const reply = await page.invoke('library_play_retained_audio', { handle, lockToken: token });
      state.audioPlayback = reply && typeof reply === 'object' ? reply : { state: 'unavailable', source: null, message: UNAVAILABLE_AUDIO };
      if (!reply || reply.state !== 'playing') page.throwRecoverableResponse(reply, UNAVAILABLE_AUDIO);
    });
  }

  function stopRetainedAudio() {
    return page.runBusy('stop-retained-audio', async () => {
      const reply = await page.invoke('library_stop_retained_audio');
      state.notice = stopNotice(reply);
      const meetingId = state.selected ? state.selected.meetingId : null;
      if (meetingId) await page.reopenSelectedMeeting(meetingId);
      else state.audioPlayback = reply;
    });
  }

  // On every poll tick; asks only while something plays, one request at a time.
  async function refreshRetainedAudioPlayback() {
    if (!state.selected || !state.audioPlayback || state.audioPlayback.state !== 'playing' || audioPlaybackPollActive) return;
    audioPlaybackPollActive = true;
    try {
      const reply = await page.invoke('library_retained_audio_playback_status');
      if (reply && reply.state === 'completed') {
        const message = typeof reply.message === 'string' && reply.message.trim() ? reply.message.trim() : 'The recording finished.';
        state.notice = message;
        const meetingId = state.selected ? state.selected.meetingId : null;
        // The reopen flushes the notes editor first, so words typed while
        // the recording played are saved before the note is read again.
        if (meetingId) await page.reopenSelectedMeeting(meetingId);
        else state.audioPlayback = reply;
      } else {
        state.audioPlayback = reply;
      }
      page.render();
    } catch (error) {
      state.audioPlayback = { state: 'unavailable', source: null, message: UNAVAILABLE_AUDIO };
      page.reportError(error);
    } finally {
      audioPlaybackPollActive = false;
    }
  }

  // Leaving for the library home stops a playing recording first; a failed
  // stop is reported and the library still loads.
  async function stopPlaybackWhenLeaving() {
    if (!state.audioPlayback || state.audioPlayback.state !== 'playing') return;
    try {
      state.audioPlayback = await page.invoke('library_stop_retained_audio');
    } catch (error) {
      state.audioPlayback = { state: 'unavailable', source: null, message: UNAVAILABLE_AUDIO };
      page.reportError(error);
    }
  }

  function exportSelectedMeeting() {
    const selected = state.selected;
    if (!selected) return undefined;
    return page.runBusy('export-meeting', async () => {
      await page.flushSelectedNoteSave();
      const fileHandle = (s) => (s.transcript && s.transcript.transcriptFileHandle) || null;
      if (!fileHandle(selected)) throw new Error('Reopen this meeting before exporting it.');
      let current = selected;
      let token = null;
      if (isLocked(selected)) {
        const confirmed = await confirmAndReopen(selected, 'export');
        if (!confirmed) return;
        ({ token, selected: current } = confirmed);
        if (!fileHandle(current)) throw new Error('Reopen this meeting before exporting it.');
      }
      const reply = await page.invoke('library_export_meeting', { handle: fileHandle(current), lockToken: token });
      if (state.selected !== current || !current.transcript) return;
      current.transcript = { ...current.transcript, transcriptFileHandle: (reply && reply.transcriptFileHandle) || null };
      state.transcriptActionStatus.set('library', exportStatusSentence(reply && reply.withheld));
    });
  }

  // Backspace on a focused sidebar row asks to move the open meeting to
  // Trash; anywhere else it is ordinary editing. True when it was taken.
  function onBackspace(event) {
    const focused = document.activeElement;
    if (!state.selected || !focused || typeof focused.closest !== 'function' || !focused.closest('.library-row')) return false;
    event.preventDefault();
    openMeetingDeletion('delete-meeting');
    return true;
  }

  function onSubmit(event) {
    const form = event.target instanceof Element ? event.target.closest('form[data-form]') : null;
    if (!form || form.dataset.form !== 'rename-meeting') return false;
    event.preventDefault();
    if (state.busyAction !== 'rename-meeting') saveMeetingTitle();
    return true;
  }

  function onInput(target) {
    if (target.dataset.field !== 'meeting-title') return false;
    state.renameDraft = target.value;
    return true;
  }

  const clickActions = {
    'toggle-meeting-management': () => toggleManagement(),
    'rename-meeting': () => openMeetingRename(),
    'lock-meeting': () => openSheet('lock-meeting'),
    'unlock-meeting': () => openSheet('unlock-meeting'),
    'delete-recording': () => openMeetingDeletion('delete-recording'),
    'delete-transcript': () => openMeetingDeletion('delete-transcript'),
    'delete-meeting': () => openMeetingDeletion('delete-meeting'),
    'confirm-delete-recording': () => confirmDeletion('delete-recording'),
    'confirm-delete-transcript': () => confirmDeletion('delete-transcript'),
    'confirm-delete-meeting': () => confirmDeletion('delete-meeting'),
    'confirm-lock-meeting': () => lockSelectedMeeting(),
    'confirm-unlock-meeting': () => unlockSelectedMeeting(),
    'play-retained-audio': (target) => playRetainedAudio(target.dataset.source),
    'stop-retained-audio': () => stopRetainedAudio(),
    'export-meeting': () => exportSelectedMeeting(),
  };

  // --- Rendering ---------------------------------------------------------------------

  const busy = (name) => state.busyAction === name;

  // "Rename" and "Manage" at the right of the reader's heading.
  function renderHeadingActions(selected) {
    const parts = [];
    if (renameOffered(state.library)) parts.push(page.button('Rename', 'rename-meeting', { tone: 'quiet small' }));
    if (manageMenuEntries(selected.note).length > 0) {
      const open = state.meetingManagementOpen;
      parts.push(`<button type="button" class="button quiet small" data-action="toggle-meeting-management" aria-expanded="${open ? 'true' : 'false'}" aria-controls="meeting-management">Manage</button>`);
    }
    return parts.length ? `<div class="reader-heading-actions">${parts.join('')}</div>` : '';
  }

  function renderManageMenu(selected) {
    const entries = manageMenuEntries(selected.note);
    if (!state.meetingManagementOpen || entries.length === 0) return '';
    const buttons = entries.map((entry) => page.button(entry.label, entry.action, { tone: 'quiet small' })).join('');
    return `<div class="meeting-management" id="meeting-management" role="group" aria-label="Manage">
<p class="caption">These actions affect only this meeting on this Mac.</p><div class="meeting-management-actions">${buttons}</div></div>`;
  }

  function renderRetainedAudio(selected, recovery) {
    const shown = retainedAudioPlaybackPresentation(selected.note, recovery, state.audioPlayback);
    if (!shown) return '';
    const controls = shown.controls.map(({ source, label }) => page.button(label, 'play-retained-audio',
      { disabled: busy(`play-${source}`), data: { source } })).join('');
    const stop = shown.stop ? page.button('Stop', 'stop-retained-audio', { disabled: busy('stop-retained-audio') }) : '';
    return `<section class="reader-section retained-audio" aria-labelledby="retained-audio-title">
<h2 id="retained-audio-title">Listen to saved audio</h2>
<p class="caption">Microphone and system audio are separate recordings.</p>
${controls || stop ? `<div class="setup-actions retained-audio-controls">${controls}${stop}</div>` : ''}
<p class="caption playback-status" role="status" aria-live="polite">${escapeHtml(shown.line)}</p></section>`;
  }

  function sheet(name, heading, body) {
    return `<div class="modal-backdrop">
<section class="start-sheet meeting-sheet" role="dialog" aria-modal="true" aria-labelledby="${name}-title" data-sheet="${name}">
<button type="button" class="sheet-close" aria-label="Close" data-action="close-modal">×</button>
<h2 id="${name}-title">${escapeHtml(heading)}</h2>
${body}
</section>
</div>`;
  }

  function renderRenameSheet(selected) {
    const saving = busy('rename-meeting');
    return sheet('rename-meeting', 'Give this meeting a useful name.', `<p>Only this local meeting’s label changes. The recording, transcript, and notes stay as they are.</p>
<form data-form="rename-meeting">
<label class="field-label" for="meeting-title">Meeting name</label>
<input type="text" id="meeting-title" class="meeting-title-field" data-field="meeting-title" data-meeting-id="${escapeHtml(selected.meetingId)}" maxlength="120" placeholder="e.g. Q3 pricing review" autocomplete="off" spellcheck="false" value="${escapeHtml(state.renameDraft)}">
<p class="caption">Leave this empty to use the opening line from the transcript again.</p>
<div class="setup-actions sheet-actions">${page.button('Cancel', 'close-modal')}<button type="submit" class="button primary"${saving ? ' disabled' : ''}>${saving ? 'Saving…' : 'Save name'}</button></div>
</form>`);
  }

  const targetLine = (selected) => `<p class="sheet-target"><strong>${escapeHtml(meetingTitle(selected.row))}</strong></p>`;

  function renderDeletionSheet(selected, kind) {
    const copy = meetingDeletionConfirmationCopy(kind);
    const confirming = busy(`confirm-${kind}`);
    return sheet(kind, copy.heading, `<p>${escapeHtml(copy.detail)}</p>
${targetLine(selected)}
<div class="setup-actions sheet-actions">${page.button('Cancel', 'close-modal')}${page.button(confirming ? 'Deleting…' : copy.button, `confirm-${kind}`, { tone: 'danger', disabled: confirming })}</div>`);
  }

  function renderLockSheet(selected, kind) {
    const copy = meetingLockSheetCopy(kind === 'unlock-meeting' ? 'unlock' : 'lock', selected.note);
    const action = `confirm-${kind}`;
    const confirming = busy(action);
    const confirm = copy.button ? page.button(confirming ? 'Confirming…' : copy.button, action, { tone: 'primary', disabled: confirming }) : '';
    return sheet(kind, copy.heading, `<p>${escapeHtml(copy.detail)}</p>
${targetLine(selected)}
<div class="setup-actions sheet-actions">${page.button('Cancel', 'close-modal')}${confirm}</div>`);
  }

  // The open sheet of these six kinds, if any.
  function renderSheet() {
    const selected = state.selected;
    if (!SHEETS.has(state.modal) || !selected) return '';
    if (state.modal === 'rename-meeting') return renderRenameSheet(selected);
    if (state.modal === 'lock-meeting' || state.modal === 'unlock-meeting') return renderLockSheet(selected, state.modal);
    return renderDeletionSheet(selected, state.modal);
  }

  return {
    clickActions,
    onBackspace,
    onInput,
    onSubmit,
    refreshRetainedAudioPlayback,
    stopPlaybackWhenLeaving,
    renderHeadingActions,
    renderManageMenu,
    renderRetainedAudio,
    renderSheet,
  };
}
