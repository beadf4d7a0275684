// The reader's review sheets: the transcript retry comparison, the speaker
// name sheet and the vocabulary ledger. The first half is pure (decisions and
// copy, tested in node); `createReviewSheets` binds the flows to the page's
// state, bridge and render loop, which main.js hands it.
import { capturePausePresentation, escapeHtml, timeLabel, transcriptSpeakerLabel } from './view-model.mjs';

const HEX64 = /^[0-9a-fA-F]{64}$/;
const nonEmpty = (value) => typeof value === 'string' && value.trim() !== '';
const trimmed = (value) => (typeof value === 'string' ? value.trim() : '');

// --- Transcript retry: decisions and copy --------------------------------------------

export const RETRY_COPY = Object.freeze({
  actionHeading: 'Transcript retry',
  actionResume: 'A retry is ready to review. Keep the retained transcript or explicitly use the retry.',
  actionStart: 'Run a local retry, then compare it with the retained transcript before deciding.',
  preparing: 'Preparing retry…',
  heading: 'Compare before changing the source.',
  lead: 'Nothing changes until you choose. The retained transcript stays as it is unless you explicitly use this retry.',
  noTurns: 'No transcript turns are available for this comparison.',
  withheld: 'This turn was withheld by the voice check.',
  genericWarning: 'Murlo reported a warning for this transcript.',
  noteWarningHeading: 'Using this retry clears the current generated note.',
  noteWarningText: 'Automatic note generation is no longer available. Your notes and the selected transcript remain available.',
  saving: 'Saving decision…',
  decideFailed: 'Murlo could not save that transcript decision.',
  usedRetry: 'The retry is now the selected transcript. Automatic note generation is no longer available.',
  keptCurrent: 'The retained transcript remains selected.',
});

// Whether a pending candidate belongs to exactly this meeting and transcript.
export function pendingRetryResumes(pending, meetingId, digest) {
  return Boolean(pending && typeof pending === 'object'
    && pending.meetingId === meetingId
    && pending.sourceTranscriptSha256 === digest
    && nonEmpty(pending.operationId)
    && typeof pending.candidateTranscriptSha256 === 'string' && HEX64.test(pending.candidateTranscriptSha256));
}

// The retry action of the selected meeting, or null when it has none.
export function transcriptRetryPresentation({
  meetingId = '', transcriptMeetingId = '', sourceDigest = '', audioRetentionState = '', capture = '',
  recovery = null, pending = null,
} = {}) {
  const digest = trimmed(sourceDigest);
  if (!nonEmpty(meetingId) || transcriptMeetingId !== meetingId || !HEX64.test(digest)
      || audioRetentionState !== 'retained' || capture !== 'idle' || recovery) {
    return null;
  }
  const resumes = pendingRetryResumes(pending, meetingId, digest);
  return {
    action: 'start-transcript-retry',
    label: resumes ? 'Review retry' : 'Retry transcript',
    meetingId,
    sourceTranscriptSha256: digest,
    pending: resumes ? pending : null,
  };
}

// The presentation's inputs as the reader holds them.
export function retryInputsOf(selected, snapshot, recovery, pending = null) {
  const note = selected ? selected.note : null;
  const transcript = selected ? selected.transcript : null;
  let meetingId = '';
  if (note && nonEmpty(note.meetingId)) meetingId = note.meetingId;
  else if (selected && selected.row && nonEmpty(selected.row.meetingId)) meetingId = selected.row.meetingId;
  return {
    meetingId,
    transcriptMeetingId: transcript && typeof transcript.meetingId === 'string' ? transcript.meetingId : '',
    sourceDigest: transcript && typeof transcript.currentTranscriptSha256 === 'string' ? transcript.currentTranscriptSha256 : '',
    audioRetentionState: note && note.audioRetention && typeof note.audioRetention.state === 'string' ? note.audioRetention.state : '',
    capture: snapshot && typeof snapshot.capture === 'string' ? snapshot.capture : '',
    recovery,
    pending,
  };
}

const QUALITY_KIND_LABELS = Object.freeze({
  silence: 'Silence',
  clipping: 'Clipping',
  'low-input': 'Low input',
  'background-noise': 'Background noise',
});

export function transcriptRetryQualityKindLabel(kind) {
  return Object.hasOwn(QUALITY_KIND_LABELS, kind) ? QUALITY_KIND_LABELS[kind] : 'Observation';
}

function observationDetail(value) {
  if (value && typeof value === 'object') {
    for (const key of ['message', 'detail', 'status']) {
      if (nonEmpty(value[key])) return value[key];
    }
    return 'Observed';
  }
  return nonEmpty(value) ? value : 'Observed';
}

export function transcriptRetryQualityPresentation(quality) {
  const q = quality && typeof quality === 'object' ? quality : {};
  const observations = [];
  if (Array.isArray(q.observations)) {
    for (const item of q.observations) {
      const kind = item && typeof item === 'object' ? item.kind : undefined;
      const detail = item && typeof item === 'object' ? observationDetail(item) : 'Observed';
      observations.push({ label: transcriptRetryQualityKindLabel(kind), detail });
    }
  } else if (q.observations && typeof q.observations === 'object') {
    // An older reply keyed the observations by their kind.
    for (const [kind, value] of Object.entries(q.observations)) {
      observations.push({ label: transcriptRetryQualityKindLabel(kind), detail: observationDetail(value) });
    }
  }
  return {
    state: nonEmpty(q.state) ? q.state : 'unavailable',
    message: nonEmpty(q.message) ? q.message : 'Capture-quality details are unavailable for this retry.',
    observations,
  };
}

export function recordingDevicePresentation(device) {
  const d = device && typeof device === 'object' ? device : {};
  if (d.state === 'identified') {
    return {
      state: 'identified',
      title: 'Recording device recorded',
      detail: 'Murlo verified that a microphone identity was recorded for this meeting. This does not confirm it was the audio input you intended to use.',
      action: null,
    };
  }
  return {
    state: 'unknown',
    title: 'Recording device not verified',
    detail: 'Murlo could not verify which microphone identity was recorded for this meeting.',
    action: d.nextAction === 'check-audio-input' ? { action: 'open-settings', label: 'Check audio input' } : null,
  };
}

// A diff that did not run is never read as "no differences".
export function transcriptRetryDiffPresentation(diff) {
  const d = diff && typeof diff === 'object' ? diff : {};
  if (d.state !== 'computed') {
    return { computed: false, legend: 'These transcripts are too long to highlight word differences.' };
  }
  const entries = [...(Array.isArray(d.current) ? d.current : []), ...(Array.isArray(d.candidate) ? d.candidate : [])];
  const differs = entries.some((entry) => entry && Array.isArray(entry.spans) && entry.spans.length > 0);
  return {
    computed: true,
    legend: differs ? 'Highlights show where the transcripts differ.' : 'No word-level differences found.',
  };
}

// Words are the runs outside Unicode White_Space, the set the library counts
// words with, so both sides number the same words.
const RUNS = /(\p{White_Space}+)|([^\p{White_Space}]+)/gu;

// The turn text as alternating word and separator runs, a word marked when
// the library counted the same number of words and a span covers it.
export function retryTurnDiffSegments(text, entry) {
  if (typeof text !== 'string' || text === '') return [];
  const runs = [];
  let words = 0;
  for (const match of text.matchAll(RUNS)) {
    if (match[1] !== undefined) runs.push({ text: match[1], word: false, index: -1 });
    else runs.push({ text: match[2], word: true, index: words++ });
  }
  const spans = entry && Array.isArray(entry.spans) ? entry.spans : [];
  const countMatches = entry && Number.isInteger(entry.wordCount) && entry.wordCount === words;
  return runs.map((run) => ({
    text: run.text,
    word: run.word,
    marked: Boolean(countMatches && run.word && spans.some((span) => span
      && Number.isInteger(span.startWord) && Number.isInteger(span.endWord)
      && span.startWord <= run.index && run.index < span.endWord)),
  }));
}

export function retryWarningText(warning) {
  if (typeof warning === 'string') return warning;
  if (warning && typeof warning === 'object' && nonEmpty(warning.message)) return warning.message;
  return RETRY_COPY.genericWarning;
}

// The generated-note warning shows unless the note is known to be
// transcript-only: a note still loading may have something to lose.
export function retryClearsNote(note) {
  return !(note && note.state === 'transcript-only');
}

// --- Speaker correction: decisions and copy --------------------------------------------

const speakerOrNull = (value) => (typeof value === 'string' && value !== '' ? value : null);

export function transcriptTurnsForSourceSpeaker(turns, sourceSpeaker) {
  const list = Array.isArray(turns) ? turns : [];
  return list.filter((turn) => turn && turn.withheld !== true && speakerOrNull(turn.sourceSpeaker) === sourceSpeaker);
}

export function isSystemAudioChannel(sourceSpeaker) {
  return typeof sourceSpeaker === 'string' && sourceSpeaker.trim().toLowerCase() === 'them';
}

export const SPEAKER_NAME_MAX = 80;

export function speakerCorrectionPresentation(correction, turns) {
  const channel = isSystemAudioChannel(correction.sourceSpeaker);
  const n = transcriptTurnsForSourceSpeaker(turns, correction.sourceSpeaker).length;
  return {
    heading: channel ? 'Label system audio.' : 'Name this speaker.',
    lead: `This changes the review label for ${n} matching transcript ${n === 1 ? 'turn' : 'turns'}. The retained transcript file stays unchanged.`,
    channelNote: channel
      ? 'System audio can contain several people. Changing this label names the whole channel, not individual voices.' : '',
    fieldLabel: channel ? 'Review label' : 'Speaker name',
    submit: channel ? 'Save label' : 'Save speaker name',
    count: n,
  };
}

// The correction state and first draft for the turn with that source index,
// or null when the sheet cannot open on it.
export function speakerCorrectionTarget(transcript, sourceTurnIndex) {
  if (!transcript || !nonEmpty(transcript.currentTranscriptSha256)) return null;
  const turns = Array.isArray(transcript.turns) ? transcript.turns : [];
  const turn = turns.find((t) => t && t.sourceTurnIndex === sourceTurnIndex);
  if (!turn || turn.withheld === true) return null;
  const sourceSpeaker = speakerOrNull(turn.sourceSpeaker);
  const shown = transcriptSpeakerLabel(turn);
  return {
    correction: {
      meetingId: transcript.meetingId,
      sourceTranscriptSha256: transcript.currentTranscriptSha256,
      sourceSpeaker,
      sourceLabel: sourceSpeaker === null ? 'Unattributed' : sourceSpeaker,
    },
    draft: shown === 'Unattributed' ? '' : shown,
  };
}

// --- Vocabulary: decisions and copy ----------------------------------------------------

export function localVocabularyPresentation({ selectedMeetingId = '', transcript = null, capture = '' } = {}) {
  const digest = transcript && typeof transcript.currentTranscriptSha256 === 'string'
    ? transcript.currentTranscriptSha256.trim() : '';
  if (!nonEmpty(selectedMeetingId) || !transcript || transcript.meetingId !== selectedMeetingId
      || !HEX64.test(digest) || capture !== 'idle') {
    return null;
  }
  return { action: 'open-vocabulary', label: 'Vocabulary', meetingId: selectedMeetingId, sourceTranscriptSha256: digest };
}

export function vocabularyUsesLabel(count) {
  const n = typeof count === 'number' && Number.isFinite(count) ? count : 0;
  return `${n} ${n === 1 ? 'use' : 'uses'} in this meeting`;
}

export const VOCABULARY_PHRASE_MAX = 256;

// --- The page half -------------------------------------------------------------------

const MODALS = new Set(['speaker-correction', 'transcript-retry', 'vocabulary']);
const FORMS = new Set(['speaker-correction', 'vocabulary']);

// ctx: state, invoke, render, runBusy, reportError, reopenSelectedMeeting,
// flushSelectedNoteSave, meetingRecoveryPresentation.
export function createReviewSheets(ctx) {
  const { state, invoke, render, runBusy, reportError } = ctx;
  const attr = escapeHtml;
  // Focus is placed after the render that shows its target.
  const focusAfterRender = (selector) => {
    const element = document.querySelector(selector);
    if (element && !element.disabled) element.focus({ preventScroll: true });
  };

  // --- Retry ---

  function retryPresentationFor(selected, pending) {
    if (!selected) return null;
    const recovery = ctx.meetingRecoveryPresentation(selected.note, selected.transcript);
    return transcriptRetryPresentation(retryInputsOf(selected, state.snapshot, recovery, pending));
  }

  // Step 4 of every meeting load: a pending candidate bound to this exact
  // transcript, or null. A failed check is never reported.
  async function loadPendingTranscriptRetry(selectedLike) {
    const presentation = retryPresentationFor(selectedLike, null);
    if (!presentation) return null;
    try {
      const reply = await invoke('transcript_retry_pending', {
        meetingId: presentation.meetingId, sourceTranscriptSha256: presentation.sourceTranscriptSha256,
      });
      return pendingRetryResumes(reply, presentation.meetingId, presentation.sourceTranscriptSha256) ? reply : null;
    } catch (_) {
      return null;
    }
  }

  function openRetrySheet(comparison) {
    state.transcriptRetry = { ...comparison, phase: 'ready' };
    state.modal = 'transcript-retry';
    render();
    focusAfterRender('.retry-sheet [data-action="decide-retry-later"]');
  }

  async function openTranscriptRetry() {
    const selected = state.selected;
    const presentation = retryPresentationFor(selected, selected ? selected.transcriptRetry : null);
    if (!presentation) return;
    if (presentation.pending) {
      openRetrySheet(presentation.pending);
      return;
    }
    if (state.transcriptRetry && state.transcriptRetry.phase === 'starting'
        && state.transcriptRetry.meetingId === presentation.meetingId) return;
    const mark = { phase: 'starting', meetingId: presentation.meetingId };
    state.transcriptRetry = mark;
    render();
    try {
      const comparison = await invoke('transcript_retry_start', {
        meetingId: presentation.meetingId, sourceTranscriptSha256: presentation.sourceTranscriptSha256,
      });
      if (state.selected !== selected) {
        // Another meeting (or a reload) took the reader meanwhile: the result
        // is dropped, and so is the mark, which would otherwise keep this
        // meeting's retry button disabled for the rest of the page's life.
        if (state.transcriptRetry === mark) state.transcriptRetry = null;
        render();
        return;
      }
      selected.transcriptRetry = comparison && typeof comparison === 'object' ? comparison : null;
      openRetrySheet(selected.transcriptRetry || {});
    } catch (error) {
      if (state.transcriptRetry === mark) state.transcriptRetry = null;
      reportError(error);
    }
  }

  function decideTranscriptRetry(decision) {
    const selected = state.selected;
    const comparison = state.transcriptRetry;
    if (!selected || !comparison || !nonEmpty(comparison.operationId)
        || (decision !== 'keep-current' && decision !== 'use-retry')) {
      return undefined;
    }
    return runBusy('decide-transcript-retry', async () => {
      await ctx.flushSelectedNoteSave();
      const reply = await invoke('transcript_retry_decide', {
        meetingId: comparison.meetingId,
        operationId: comparison.operationId,
        sourceTranscriptSha256: comparison.sourceTranscriptSha256,
        candidateTranscriptSha256: comparison.candidateTranscriptSha256,
        decision,
      });
      if (!reply || !nonEmpty(reply.outcome)) {
        const error = new Error(reply && nonEmpty(reply.message) ? reply.message : RETRY_COPY.decideFailed);
        if (reply && typeof reply.code === 'string') error.code = reply.code;
        throw error;
      }
      if (state.selected !== selected) return;
      state.modal = '';
      state.transcriptRetry = null;
      selected.transcriptRetry = null;
      state.notice = nonEmpty(reply.message) ? reply.message
        : (decision === 'use-retry' ? RETRY_COPY.usedRetry : RETRY_COPY.keptCurrent);
      await ctx.reopenSelectedMeeting(selected.meetingId);
    });
  }

  function renderRetryAction(selected, recovery) {
    const presentation = transcriptRetryPresentation(
      retryInputsOf(selected, state.snapshot, recovery, selected.transcriptRetry));
    if (!presentation) return '';
    const starting = Boolean(state.transcriptRetry && state.transcriptRetry.phase === 'starting'
      && state.transcriptRetry.meetingId === presentation.meetingId);
    return `<section class="reader-section retry-action"><h2>${escapeHtml(RETRY_COPY.actionHeading)}</h2>
<p class="caption">${escapeHtml(presentation.pending ? RETRY_COPY.actionResume : RETRY_COPY.actionStart)}</p>
<button type="button" class="button secondary" data-action="start-transcript-retry"${starting ? ' disabled' : ''}>${escapeHtml(starting ? RETRY_COPY.preparing : presentation.label)}</button></section>`;
  }

  function renderTurnBody(turn, entry) {
    if (turn.withheld === true) return `<span class="turn-text withheld">${escapeHtml(RETRY_COPY.withheld)}</span>`;
    const body = retryTurnDiffSegments(typeof turn.text === 'string' ? turn.text : '', entry)
      .map((segment) => (segment.marked ? `<mark class="retry-diff">${escapeHtml(segment.text)}</mark>` : escapeHtml(segment.text)))
      .join('');
    return `<span class="turn-text">${body}</span>`;
  }

  function renderRetryColumn(side, title, warningsHeading, turnsLabel, diffEntries) {
    const turns = side && Array.isArray(side.turns) ? side.turns : [];
    const warnings = side && Array.isArray(side.warnings) ? side.warnings : [];
    const parts = [`<h3>${escapeHtml(title)}</h3>`];
    if (warnings.length > 0) {
      parts.push(`<section class="retry-warnings"><h4>${escapeHtml(warningsHeading)}</h4><ul>${warnings
        .map((w) => `<li>${escapeHtml(retryWarningText(w))}</li>`).join('')}</ul></section>`);
    }
    let body;
    if (turns.length === 0) {
      body = `<p class="caption">${escapeHtml(RETRY_COPY.noTurns)}</p>`;
    } else {
      body = `<ol class="turn-list">${turns.map((turn, position) => {
        const t = turn && typeof turn === 'object' ? turn : {};
        const entry = diffEntries ? diffEntries.find((e) => e && e.turnIndex === position) || null : null;
        const speaker = transcriptSpeakerLabel(t);
        return `<li class="turn${t.withheld === true ? ' withheld' : ''}"><span class="turn-meta"><span class="turn-time">${escapeHtml(timeLabel(t.start))}</span>${speaker ? `<span class="turn-speaker">${escapeHtml(speaker)}</span>` : ''}</span>${renderTurnBody(t, entry)}</li>`;
      }).join('')}</ol>`;
    }
    parts.push(`<div class="retry-turns" tabindex="0" role="region" aria-label="${attr(turnsLabel)}">${body}</div>`);
    return `<section class="retry-column">${parts.join('')}</section>`;
  }

  function renderRetrySheet() {
    const comparison = state.transcriptRetry;
    if (!comparison || !nonEmpty(comparison.operationId)) return '';
    const quality = transcriptRetryQualityPresentation(comparison.quality);
    const pauses = capturePausePresentation(comparison.pauses);
    const device = recordingDevicePresentation(comparison.recordingDevice);
    const diff = transcriptRetryDiffPresentation(comparison.diff);
    const entries = (key) => (diff.computed && Array.isArray(comparison.diff[key]) ? comparison.diff[key] : null);
    const saving = state.busyAction === 'decide-transcript-retry';
    const note = state.selected ? state.selected.note : null;
    const observations = quality.observations.length > 0
      ? `<dl class="retry-observations">${quality.observations.map((o) => `<dt>${escapeHtml(o.label)}</dt><dd>${escapeHtml(o.detail)}</dd>`).join('')}</dl>` : '';
    return `<div class="modal-backdrop">
<section class="start-sheet retry-sheet" role="dialog" aria-modal="true" aria-labelledby="retry-sheet-title">
<button type="button" class="sheet-close" aria-label="Decide later" data-action="decide-retry-later">×</button>
<h2 id="retry-sheet-title">${escapeHtml(RETRY_COPY.heading)}</h2>
<p>${escapeHtml(RETRY_COPY.lead)}</p>
<section class="retry-quality" data-quality-state="${attr(quality.state)}"><h3>Capture quality</h3><p>${escapeHtml(quality.message)}</p>${observations}</section>
<section class="retry-pauses" data-pause-state="${attr(pauses.state)}"><h3>${escapeHtml(pauses.title)}</h3><p>${escapeHtml(pauses.detail)}</p></section>
<section class="retry-device" data-device-state="${attr(device.state)}"><h3>${escapeHtml(device.title)}</h3><p>${escapeHtml(device.detail)}</p>${device.action
    ? `<button type="button" class="button quiet small" data-action="${attr(device.action.action)}">${escapeHtml(device.action.label)}</button>` : ''}</section>
<p class="retry-legend" data-diff="${diff.computed ? 'computed' : 'skipped'}">${escapeHtml(diff.legend)}</p>
<div class="retry-columns">
${renderRetryColumn(comparison.current, 'Current', 'Current transcript warnings', 'Current transcript turns', entries('current'))}
${renderRetryColumn(comparison.candidate, 'Retry candidate', 'Retry candidate warnings', 'Retry candidate transcript turns', entries('candidate'))}
</div>
${retryClearsNote(note) ? `<section class="retry-note-warning" role="note"><h3>${escapeHtml(RETRY_COPY.noteWarningHeading)}</h3><p>${escapeHtml(RETRY_COPY.noteWarningText)}</p></section>` : ''}
<div class="setup-actions sheet-actions">
<button type="button" class="button quiet" data-action="decide-retry-later"${saving ? ' disabled' : ''}>Decide later</button>
<button type="button" class="button secondary" data-action="keep-current-transcript"${saving ? ' disabled' : ''}>${saving ? RETRY_COPY.saving : 'Keep current'}</button>
<button type="button" class="button danger" data-action="use-retry-transcript"${saving ? ' disabled' : ''}>${saving ? RETRY_COPY.saving : 'Use retry'}</button>
</div>
</section></div>`;
  }

  // --- Closing ---

  // Every sheet closes the same way; after the retry sheet the focus goes
  // back to the reader's retry action.
  function closeModal() {
    const wasRetry = state.modal === 'transcript-retry';
    state.modal = '';
    state.speakerCorrection = null;
    state.speakerCorrectionDraft = '';
    if (!(state.transcriptRetry && state.transcriptRetry.phase === 'starting')) state.transcriptRetry = null;
    state.vocabulary = null;
    state.startSheetGuided = false;
    render();
    if (wasRetry) focusAfterRender('[data-action="start-transcript-retry"]');
  }

  // --- Speaker correction ---

  function openSpeakerCorrection(sourceTurnIndex) {
    const selected = state.selected;
    if (!selected || !Number.isInteger(sourceTurnIndex)) return;
    const target = speakerCorrectionTarget(selected.transcript, sourceTurnIndex);
    if (!target) return;
    state.speakerCorrection = target.correction;
    state.speakerCorrectionDraft = target.draft;
    state.modal = 'speaker-correction';
    render();
    focusAfterRender('[data-field="speaker-name"]');
  }

  function useSourceSpeaker() {
    if (!state.speakerCorrection) return;
    state.speakerCorrectionDraft = state.speakerCorrection.sourceLabel;
    render();
    focusAfterRender('[data-field="speaker-name"]');
  }

  function saveSpeakerCorrection() {
    const correction = state.speakerCorrection;
    const selected = state.selected;
    const replacement = trimmed(state.speakerCorrectionDraft);
    if (!correction || !selected || !replacement || state.busyAction === 'speaker-correction') return undefined;
    return runBusy('speaker-correction', async () => {
      await ctx.flushSelectedNoteSave();
      const reply = await invoke('correct_speaker_name', {
        meetingId: correction.meetingId,
        sourceTranscriptSha256: correction.sourceTranscriptSha256,
        sourceSpeaker: correction.sourceSpeaker,
        replacement,
      });
      if (state.selected !== selected) return;
      state.modal = '';
      state.speakerCorrection = null;
      state.speakerCorrectionDraft = '';
      state.notice = reply && nonEmpty(reply.message) ? reply.message : 'Speaker name saved on this Mac.';
      await ctx.reopenSelectedMeeting(selected.meetingId);
    });
  }

  function renderSpeakerSheet() {
    const correction = state.speakerCorrection;
    if (!correction) return '';
    const turns = state.selected && state.selected.transcript && Array.isArray(state.selected.transcript.turns)
      ? state.selected.transcript.turns : [];
    const shown = speakerCorrectionPresentation(correction, turns);
    const busy = state.busyAction === 'speaker-correction';
    const disabled = busy || trimmed(state.speakerCorrectionDraft) === '';
    return `<div class="modal-backdrop">
<section class="start-sheet speaker-sheet" role="dialog" aria-modal="true" aria-labelledby="speaker-sheet-title">
<button type="button" class="sheet-close" aria-label="Close" data-action="close-modal">×</button>
<h2 id="speaker-sheet-title">${escapeHtml(shown.heading)}</h2>
<p class="speaker-lead">${escapeHtml(shown.lead)}</p>
${shown.channelNote ? `<p class="speaker-channel-note">${escapeHtml(shown.channelNote)}</p>` : ''}
<div class="speaker-source"><span class="caption">Source label</span> <strong>${escapeHtml(correction.sourceLabel)}</strong></div>
<form data-form="speaker-correction" novalidate>
<label for="speaker-name-field">${escapeHtml(shown.fieldLabel)}</label>
<input type="text" id="speaker-name-field" data-field="speaker-name" data-meeting-id="${attr(correction.meetingId)}" maxlength="${SPEAKER_NAME_MAX}" placeholder="e.g. Alex" autocomplete="off" value="${attr(state.speakerCorrectionDraft)}">
<p class="caption">Every turn tied to this source label will use the same name in this meeting.</p>
<section class="speaker-provenance"><h3>What stays preserved</h3><p>Murlo keeps the original label and records this as a separate local correction. Reopen this control and use the source label to undo it.</p></section>
<div class="setup-actions sheet-actions">
<button type="button" class="button quiet" data-action="use-source-speaker">Use source label</button>
<button type="button" class="button secondary" data-action="close-modal">Cancel</button>
<button type="submit" class="button primary" data-submit="speaker-correction"${disabled ? ' disabled' : ''}>${escapeHtml(busy ? 'Saving…' : shown.submit)}</button>
</div></form>
</section></div>`;
  }

  // The submit button follows the draft without a whole render, so typing
  // never waits on one.
  function refreshSpeakerSubmit() {
    const submit = document.querySelector('[data-submit="speaker-correction"]');
    if (submit) submit.disabled = state.busyAction === 'speaker-correction' || trimmed(state.speakerCorrectionDraft) === '';
  }

  // --- Vocabulary ---

  const vocabularyIsOpenFor = (meetingId, digest) => Boolean(state.modal === 'vocabulary' && state.vocabulary
    && state.vocabulary.meetingId === meetingId && state.vocabulary.sourceTranscriptSha256 === digest);

  function resetVocabularyDraft() {
    if (!state.vocabulary) return;
    Object.assign(state.vocabulary, { editingId: '', pendingDeleteId: '', sourcePhrase: '', preferredReplacement: '' });
  }

  function openVocabulary() {
    const selected = state.selected;
    const presentation = localVocabularyPresentation({
      selectedMeetingId: selected ? selected.meetingId : '',
      transcript: selected ? selected.transcript : null,
      capture: state.snapshot ? state.snapshot.capture : '',
    });
    if (!presentation) return undefined;
    state.vocabulary = {
      ...presentation, entries: [], editingId: '', pendingDeleteId: '', sourcePhrase: '', preferredReplacement: '', loading: true,
    };
    state.modal = 'vocabulary';
    render();
    focusAfterRender('[data-field="vocabulary-before"]');
    return refreshVocabulary();
  }

  async function refreshVocabulary() {
    const vocabulary = state.vocabulary;
    if (state.modal !== 'vocabulary' || !vocabulary) return;
    const { meetingId, sourceTranscriptSha256 } = vocabulary;
    vocabulary.loading = true;
    render();
    try {
      const reply = await invoke('local_vocabulary_list', { meetingId, sourceTranscriptSha256 });
      if (!vocabularyIsOpenFor(meetingId, sourceTranscriptSha256)) return;
      state.vocabulary.entries = reply && Array.isArray(reply.entries) ? reply.entries : [];
      state.vocabulary.loading = false;
      render();
    } catch (error) {
      if (vocabularyIsOpenFor(meetingId, sourceTranscriptSha256)) state.vocabulary.loading = false;
      reportError(error);
    }
  }

  // One vocabulary change under the shared busy label; its reply applies only
  // while the sheet is open for the same meeting and transcript.
  function vocabularyChange(command, args, after) {
    const vocabulary = state.vocabulary;
    if (state.modal !== 'vocabulary' || !vocabulary || state.busyAction === 'vocabulary-save') return undefined;
    const { meetingId, sourceTranscriptSha256 } = vocabulary;
    return runBusy('vocabulary-save', async () => {
      const reply = await invoke(command, { meetingId, sourceTranscriptSha256, ...args });
      if (!vocabularyIsOpenFor(meetingId, sourceTranscriptSha256)) return;
      state.vocabulary.entries = reply && Array.isArray(reply.entries) ? reply.entries : [];
      state.vocabulary.loading = false;
      after(state.vocabulary);
    });
  }

  const entryById = (id) => (state.vocabulary && Array.isArray(state.vocabulary.entries)
    ? state.vocabulary.entries.find((e) => e && String(e.id) === String(id)) || null : null);

  function saveVocabulary() {
    const vocabulary = state.vocabulary;
    if (!vocabulary) return undefined;
    const sourcePhrase = trimmed(vocabulary.sourcePhrase);
    const preferredReplacement = trimmed(vocabulary.preferredReplacement);
    if (!sourcePhrase || !preferredReplacement) return undefined;
    const editing = vocabulary.editingId ? entryById(vocabulary.editingId) : null;
    const done = () => {
      resetVocabularyDraft();
    };
    if (editing) return vocabularyChange('local_vocabulary_edit', { id: editing.id, sourcePhrase, preferredReplacement }, done);
    return vocabularyChange('local_vocabulary_add', { sourcePhrase, preferredReplacement }, done);
  }

  function editVocabulary(id) {
    const entry = entryById(id);
    if (!entry) return;
    Object.assign(state.vocabulary, {
      editingId: String(entry.id),
      pendingDeleteId: '',
      sourcePhrase: typeof entry.sourcePhrase === 'string' ? entry.sourcePhrase : '',
      preferredReplacement: typeof entry.preferredReplacement === 'string' ? entry.preferredReplacement : '',
    });
    render();
    focusAfterRender('[data-field="vocabulary-before"]');
  }

  function cancelVocabularyEdit() {
    if (!state.vocabulary) return;
    resetVocabularyDraft();
    render();
    focusAfterRender('[data-field="vocabulary-before"]');
  }

  function setVocabularyEnabled(id) {
    const entry = entryById(id);
    if (!entry) return undefined;
    return vocabularyChange('local_vocabulary_set_enabled', { id: entry.id, enabled: entry.enabled !== true }, () => {});
  }

  function requestVocabularyDelete(id) {
    const entry = entryById(id);
    if (!entry) return;
    state.vocabulary.pendingDeleteId = String(entry.id);
    render();
  }

  function cancelVocabularyDelete() {
    if (!state.vocabulary) return;
    state.vocabulary.pendingDeleteId = '';
    render();
  }

  function deleteVocabulary(id) {
    const entry = entryById(id);
    if (!entry) return undefined;
    const key = String(entry.id);
    return vocabularyChange('local_vocabulary_delete', { id: entry.id }, (vocabulary) => {
      vocabulary.pendingDeleteId = '';
      if (vocabulary.editingId === key) resetVocabularyDraft();
    });
  }

  function renderVocabularyRow(entry, busy) {
    const id = String(entry.id);
    const enabled = entry.enabled === true;
    const data = `data-id="${attr(id)}"`;
    const off = busy ? ' disabled' : '';
    const actions = state.vocabulary.pendingDeleteId === id
      ? `<span class="vocabulary-confirm" role="status">Delete this replacement?</span>
<button type="button" class="button quiet small" data-action="cancel-vocabulary-delete">Cancel</button>
<button type="button" class="button danger small" data-action="confirm-vocabulary-delete" ${data}${off}>Delete</button>`
      : `<button type="button" class="button quiet small" data-action="edit-vocabulary" ${data}${off}>Edit</button>
<button type="button" class="button quiet small" data-action="toggle-vocabulary" ${data}${off}>${enabled ? 'Disable' : 'Enable'}</button>
<button type="button" class="button quiet small" data-action="request-vocabulary-delete" ${data}${off}>Delete</button>`;
    return `<li class="vocabulary-entry ${enabled ? 'enabled' : 'disabled'}" ${data}>
<span class="vocabulary-pair"><span class="vocabulary-source">${escapeHtml(entry.sourcePhrase)}</span> <span aria-hidden="true">→</span> <strong class="vocabulary-replacement">${escapeHtml(entry.preferredReplacement)}</strong></span>
<span class="caption vocabulary-state">${enabled ? 'Enabled' : 'Disabled'}</span>
<span class="caption vocabulary-uses">${escapeHtml(vocabularyUsesLabel(entry.appliedTurnCount))}</span>
<span class="vocabulary-actions">${actions}</span></li>`;
  }

  function renderVocabularySheet() {
    const vocabulary = state.vocabulary;
    if (!vocabulary) return '';
    const entries = Array.isArray(vocabulary.entries) ? vocabulary.entries.filter((e) => e && typeof e === 'object') : [];
    const busy = state.busyAction === 'vocabulary-save';
    const editing = Boolean(vocabulary.editingId);
    let list;
    if (entries.length > 0) {
      list = `<ul class="vocabulary-list">${entries.map((entry) => renderVocabularyRow(entry, busy)).join('\n')}</ul>`;
    } else {
      list = `<p class="caption vocabulary-empty">${vocabulary.loading ? 'Checking saved replacements…'
        : 'No local replacements yet. Add an exact Before → After correction below.'}</p>`;
    }
    const field = (name, label, value, placeholder) => `<label class="vocabulary-field"><span>${label}</span><input type="text" data-field="${name}" data-meeting-id="${attr(vocabulary.meetingId)}" maxlength="${VOCABULARY_PHRASE_MAX}" placeholder="${placeholder}" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false" value="${attr(value)}"></label>`;
    const disabled = busy || !trimmed(vocabulary.sourcePhrase) || !trimmed(vocabulary.preferredReplacement);
    return `<div class="modal-backdrop">
<section class="start-sheet vocabulary-sheet" role="dialog" aria-modal="true" aria-labelledby="vocabulary-sheet-title">
<button type="button" class="sheet-close" aria-label="Close vocabulary" data-action="close-modal">×</button>
<h2 id="vocabulary-sheet-title">Keep exact words consistent.</h2>
<p>These local Before → After replacements are kept with this meeting. They do not rewrite this transcript or change the words shown here.</p>
<section class="vocabulary-ledger"><div class="section-heading"><h3>Correction ledger</h3><span class="caption vocabulary-count">${entries.length} saved</span></div>
${list}</section>
<form data-form="vocabulary" novalidate>
<div class="section-heading"><h3 class="vocabulary-form-heading">${editing ? 'Edit replacement' : 'Add replacement'}</h3>${editing
    ? '<button type="button" class="button quiet small" data-action="cancel-vocabulary-edit">Cancel edit</button>' : ''}</div>
<div class="vocabulary-fields">${field('vocabulary-before', 'Before', vocabulary.sourcePhrase, 'Exact transcript spelling')}<span aria-hidden="true">→</span>${field('vocabulary-after', 'After', vocabulary.preferredReplacement, 'Preferred spelling')}</div>
<p class="caption">Exact, case-sensitive matches only. Each phrase can be up to 256 characters.</p>
<div class="setup-actions sheet-actions">
<button type="button" class="button secondary" data-action="close-modal">Close</button>
<button type="submit" class="button primary" data-submit="vocabulary"${disabled ? ' disabled' : ''}>${busy ? 'Saving…' : (editing ? 'Save replacement' : 'Add replacement')}</button>
</div></form>
</section></div>`;
  }

  function refreshVocabularySubmit() {
    const submit = document.querySelector('[data-submit="vocabulary"]');
    const v = state.vocabulary;
    if (submit && v) submit.disabled = state.busyAction === 'vocabulary-save' || !trimmed(v.sourcePhrase) || !trimmed(v.preferredReplacement);
  }

  // --- What main.js calls ---

  const idOf = (target) => target.dataset.id;
  const turnIndexOf = (target) => {
    const raw = target.dataset.sourceTurnIndex !== undefined ? target.dataset.sourceTurnIndex : target.dataset.turnIndex;
    return raw !== undefined && /^\d+$/.test(raw) ? Number(raw) : null;
  };

  const actions = {
    'start-transcript-retry': () => openTranscriptRetry(),
    'decide-retry-later': () => closeModal(),
    'keep-current-transcript': () => decideTranscriptRetry('keep-current'),
    'use-retry-transcript': () => decideTranscriptRetry('use-retry'),
    'open-speaker-correction': (target) => openSpeakerCorrection(turnIndexOf(target)),
    'use-source-speaker': () => useSourceSpeaker(),
    'open-vocabulary': () => openVocabulary(),
    'edit-vocabulary': (target) => editVocabulary(idOf(target)),
    'cancel-vocabulary-edit': () => cancelVocabularyEdit(),
    'request-vocabulary-delete': (target) => requestVocabularyDelete(idOf(target)),
    'cancel-vocabulary-delete': () => cancelVocabularyDelete(),
    'toggle-vocabulary': (target) => setVocabularyEnabled(idOf(target)),
    'confirm-vocabulary-delete': (target) => deleteVocabulary(idOf(target)),
  };

  // The open sheet of this module in its slot, or nothing.
  function renderSheet(slot) {
    if (state.modal !== slot) return '';
    if (slot === 'speaker-correction') return renderSpeakerSheet();
    if (slot === 'transcript-retry') return renderRetrySheet();
    if (slot === 'vocabulary') return renderVocabularySheet();
    return '';
  }

  // Input on one of these sheets' fields; true when it was one.
  function onInput(field, value) {
    if (field === 'speaker-name') {
      state.speakerCorrectionDraft = value;
      refreshSpeakerSubmit();
      return true;
    }
    if ((field === 'vocabulary-before' || field === 'vocabulary-after') && state.vocabulary) {
      state.vocabulary[field === 'vocabulary-before' ? 'sourcePhrase' : 'preferredReplacement'] = value;
      refreshVocabularySubmit();
      return true;
    }
    return false;
  }

  function onSubmit(form) {
    if (!FORMS.has(form)) return false;
    if (form === 'speaker-correction') saveSpeakerCorrection();
    else saveVocabulary();
    return true;
  }

  // Escape over one of these sheets closes it; true when it did.
  function onEscape() {
    if (!MODALS.has(state.modal)) return false;
    closeModal();
    return true;
  }

  return {
    actions, closeModal, loadPendingTranscriptRetry, onEscape, onInput, onSubmit, renderRetryAction, renderSheet,
    ownsModal: (modal) => MODALS.has(modal),
  };
}
