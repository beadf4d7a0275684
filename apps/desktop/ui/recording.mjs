// Recording: the toolbar's record control, the start sheet, the capture pane
// with its live note and context, the ways out of a capture, and the clocks
// that move while one runs.
import { AUTOSAVE_MS } from './page-state.mjs';
import {
  ATTESTATIONS, COPY, RETENTION_CHOICES, allAttested, beginJourney, canOpenStart, captureActivity, captureCopy,
  captureInProgress, elapsedSeconds, errorRecoveryPresentation, escapeHtml, heartbeatLabel, journeyMark,
  journeyTiming, pauseControlPresentation, permissionAction, permissionSummary, recordPermissionRecovery,
  recordUnavailableReason, retentionLabel, timeLabel,
} from './view-model.mjs';

const ACTIVITY_TICK_MS = 1000;

// page: the page context (main.js).
export function createRecording(page) {
  const { state, invoke, hasBridge, render, button, snapshotCommand, takeOpenEpoch, epochIsStale, runBusy, reportError } = page;
  const attr = escapeHtml;

  // The start attempt in progress (start-latency marks), if any.
  let startJourney = null;
  let activityInterval = null;

  // --- Live note and context ---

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

  // --- Recording ---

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
    takeOpenEpoch();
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
      page.leaveSelection();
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
    takeOpenEpoch();
    return runBusy(another ? 'record-another' : 'dismiss', async () => {
      await flushPendingNoteSave();
      await flushPendingContextSave();
      await snapshotCommand('dismiss_meeting');
      for (const kind of LIVE_KINDS) clearLiveDocument(kind);
      afterSnapshotStored();
      state.activeView = 'home';
      page.leaveSelection();
      try {
        await page.refreshLibrary();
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

  // --- Rendering ---

  function elapsedText(snapshot, fallback) {
    const seconds = elapsedSeconds(snapshot.capture_state_started_at_epoch_seconds, Date.now());
    return seconds === null ? fallback : timeLabel(seconds);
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
      snapshot, permissions: state.permissions, view: page.currentView(), hasSelectedMeeting: Boolean(state.selected),
      requesting: state.busyAction === 'permission',
    });
    const recover = recovery
      ? `\n${page.permissionButton(recovery, recovery.label, { tone: 'primary record-permission', disabled: recovery.disabled })}` : '';
    return `<span id="record-unavailable-reason" class="caption record-reason" role="status" aria-live="polite">${escapeHtml(reason)}</span>
<button type="button" class="button record" data-action="open-start" title="${attr(reason)}" aria-describedby="record-unavailable-reason" disabled>Record</button>${recover}`;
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
    parts.push(page.transcriptView.renderLive());
    return `<section class="capture-pane" data-capture="${attr(snapshot.capture)}">${parts.join('\n')}</section>`;
  }

  function renderStartSheet() {
    const summary = permissionSummary(state.permissions);
    let attention = '';
    if (summary.state !== 'ready') {
      const action = permissionAction(state.permissions);
      attention = `<div class="sheet-attention"><strong>${escapeHtml(summary.title)}</strong><p>${escapeHtml(summary.detail)}</p>${page.permissionButton(action, action.label, { tone: 'quiet' })}</div>`;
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

  return {
    liveMeetingId, saveStateWords, onLiveInput, flushPendingNoteSave, flushPendingContextSave, afterSnapshotStored,
    recordEnabled, openStart, closeStartSheet, startRecording, pauseRecording, resumeRecording, stopRecording,
    leaveCurrentCapture, dismissLingeringCapture, tryNoteCaptureFocus, elapsedText, renderRecordControl,
    renderCapturePane, renderStartSheet, runActivityClock,
  };
}
