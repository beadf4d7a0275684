// The transcript as the pages show it: the workspace under the note of the
// meeting reader (find, speaker labels and suggestions, withheld turns, copy,
// open file), the plain live list of the capture pane, and the search across
// meetings whose hits open the reader at the matched turn.
//
// The pure functions and the markup builders at the top take plain values and
// touch neither the document nor the bridge; `createTranscriptView` binds the
// flows to the page's state, bridge and render loop. Every text from a reply
// goes through escapeHtml; line breaks inside it are kept by the stylesheet.
import { dateLabel, escapeHtml, meetingTitle, timeLabel, transcriptSpeakerLabel } from './view-model.mjs';

export const TRANSCRIPT_COPY = Object.freeze({
  withheldTurn: 'This turn was withheld by the voice check.',
  withheldLine: '(withheld — a voice check set this turn aside)',
  nothingToCopy: 'Nothing to copy.',
  copying: 'Copying…',
  copied: 'Copied.',
  copyFailed: 'Copy failed. Select the transcript instead.',
  restoreTurn: 'Restore this turn',
  searchPrompt: 'Find a phrase, decision, or follow-up.',
  noMatches: 'No matching moments.',
  noTurnMatches: 'No retained transcript turn matches that search.',
  noTurns: 'No transcript turns are available.',
  suggestionsReview: 'Anonymous speaker suggestions need review. They do not name anyone.',
  suggestionsUnavailable: 'Speaker suggestions are unavailable.',
  correctedLayer: 'Speaker names corrected here are a local review layer. The retained transcript file is unchanged.',
  analyzeHelp: 'Runs locally on the retained microphone recording. It creates anonymous suggestions and never changes this transcript.',
  reopenBeforeFile: 'Reopen this meeting before opening its transcript file.',
  reopenBeforeAnalysis: 'Reopen this meeting before analyzing speakers.',
  suggestionsReady: 'Anonymous speaker suggestions are ready for review.',
  resultGone: 'That result is no longer available.',
  transcriptChanged: 'Transcript changed; search again.',
  meetingNotReopened: 'That meeting could not be reopened.',
  searchWhileRecording: 'Search across meetings is unavailable while recording.',
});

const SNIPPETS = Object.freeze({
  withheld: 'A voice check withheld this matching turn. It is not shown as transcript text.',
  meeting: "Matched this meeting's title or folder.",
});

const HEX_DIGEST = /^[0-9a-f]{64}$/i;
const CLUSTER_NAME = /^cluster-[1-8]$/;

const isIndex = (value) => Number.isInteger(value) && value >= 0;
const filled = (value) => typeof value === 'string' && value.length > 0;
const finiteOrNull = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const listOf = (value) => (Array.isArray(value) ? value : []);

// The transcript's digest when it is one (64 hex digits, either case), else ''.
export function transcriptDigest(transcript) {
  const value = transcript && typeof transcript.currentTranscriptSha256 === 'string'
    ? transcript.currentTranscriptSha256.trim() : '';
  return HEX_DIGEST.test(value) ? value : '';
}

// "MM:SS" of whole seconds; minutes grow past 99 unpadded.
export function transcriptStamp(start) {
  const whole = typeof start === 'number' && Number.isFinite(start) && start > 0 ? Math.floor(start) : 0;
  return `${String(Math.floor(whole / 60)).padStart(2, '0')}:${String(whole % 60).padStart(2, '0')}`;
}

// One line per turn. A withheld turn keeps its place but never its words; a
// turn with nothing to say is left out.
export function transcriptPlainText(turns) {
  const lines = [];
  for (const turn of listOf(turns)) {
    if (!turn || typeof turn !== 'object') continue;
    const stamp = `[${transcriptStamp(turn.start)}]`;
    if (turn.withheld === true) {
      lines.push(`${stamp} ${TRANSCRIPT_COPY.withheldLine}`);
      continue;
    }
    const text = typeof turn.text === 'string' ? turn.text.trim() : '';
    if (!text) continue;
    const speaker = typeof turn.speaker === 'string' && turn.speaker.trim() ? turn.speaker.trim() : 'Unattributed';
    lines.push(`${stamp} ${speaker}: ${text}`);
  }
  return lines.join('\n');
}

// The turns a query keeps: all of them for an empty query, else the turns
// whose words contain it. A withheld turn's stored words are never searched.
export function transcriptTurnsMatching(turns, query) {
  const list = listOf(turns);
  const needle = String(query ?? '').trim().toLocaleLowerCase();
  if (!needle) return list.slice();
  return list.filter((turn) => turn && turn.withheld !== true && typeof turn.text === 'string'
    && turn.text.toLocaleLowerCase().includes(needle));
}

export function transcriptSearchStatus(query, count) {
  if (!String(query ?? '').trim()) return TRANSCRIPT_COPY.searchPrompt;
  if (!count) return TRANSCRIPT_COPY.noMatches;
  return count === 1 ? '1 matching moment.' : `${count} matching moments.`;
}

// Anonymous cluster names suggested for a microphone turn, or null. One name
// that is not "cluster-1" to "cluster-8" hides the turn's whole suggestion.
export function speakerSuggestionPresentation(turn, suggestions) {
  if (!turn || turn.withheld === true || turn.sourceSpeaker !== 'Me') return null;
  if (!suggestions || suggestions.state !== 'review-required') return null;
  if (!isIndex(turn.sourceTurnIndex)) return null;
  const entries = suggestions.suggestion ? listOf(suggestions.suggestion.turns) : [];
  const entry = entries.find((e) => e && e.sourceTurnIndex === turn.sourceTurnIndex);
  if (!entry || !Array.isArray(entry.clusters) || entry.clusters.length === 0) return null;
  if (!entry.clusters.every((name) => typeof name === 'string' && CLUSTER_NAME.test(name))) return null;
  const overlap = entry.hasOverlap === true;
  return { clusters: entry.clusters.slice(), hasOverlap: overlap, text: `Possible ${entry.clusters.join(' + ')}${overlap ? ' · overlap' : ''}` };
}

// The restore control of a withheld turn, or null. The library checks all of
// this again; the gate only keeps a stale or partial page from asking.
export function withheldTurnPresentation(turn, { selectedMeetingId, rowHandle, transcript, captureState } = {}) {
  if (!turn || turn.withheld !== true) return null;
  if (!filled(selectedMeetingId) || !filled(rowHandle)) return null;
  if (!transcript || transcript.meetingId !== selectedMeetingId) return null;
  const digest = transcriptDigest(transcript);
  if (!digest || !isIndex(turn.sourceTurnIndex) || captureState !== 'idle') return null;
  return { label: TRANSCRIPT_COPY.restoreTurn, action: 'restore-withheld-turn', sourceTurnIndex: turn.sourceTurnIndex, digest };
}

// Whether the transcript's vocabulary can be offered: the transcript of the
// selected meeting, a sound digest, and no capture running.
export function vocabularyOffered({ selectedMeetingId, transcript, captureState } = {}) {
  return filled(selectedMeetingId) && Boolean(transcript) && transcript.meetingId === selectedMeetingId
    && transcriptDigest(transcript) !== '' && captureState === 'idle';
}

// The locator a search hit opens at, or null when it names no turn. `start`
// and `end` are character offsets inside the turn.
export function transcriptSearchMatchLocator(reply) {
  if (!reply || !isIndex(reply.sourceTurnIndex)) return null;
  return { sourceTurnIndex: reply.sourceTurnIndex, start: finiteOrNull(reply.start), end: finiteOrNull(reply.end), transcriptSha256: null };
}

export function transcriptActionScope(copyAction) {
  return String(copyAction || '').includes('library') ? 'library' : 'current';
}

export function speakerButtonName(turn, label) {
  if (turn && turn.speakerCorrected === true) {
    const source = typeof turn.sourceSpeaker === 'string' && turn.sourceSpeaker.trim() ? turn.sourceSpeaker.trim() : 'Unattributed';
    return `Change speaker name. Currently ${label}, corrected from ${source}.`;
  }
  return `Correct speaker name. Currently ${label}.`;
}

// One hit of the search across meetings, titled from the unfiltered rows.
export function transcriptSearchResultPresentation(result, rows) {
  const row = listOf(rows).find((r) => r && result && r.meetingId === result.meetingId) || null;
  const kind = result ? result.kind : '';
  const snippet = SNIPPETS[kind] || (result && typeof result.text === 'string' ? result.text : '');
  return { title: row ? meetingTitle(row) : 'Meeting', snippet, date: row ? dateLabel(row.createdAtEpochSeconds) : '' };
}

// --- Markup --------------------------------------------------------------------

const attr = escapeHtml;

function actionButton(label, action, { disabled = false, data = {}, tone = 'quiet small', extra = '' } = {}) {
  const attrs = Object.entries(data).map(([name, value]) => ` data-${name}="${attr(value)}"`).join('');
  return `<button type="button" class="button ${tone}" data-action="${attr(action)}"${attrs}${extra}${disabled ? ' disabled' : ''}>${escapeHtml(label)}</button>`;
}

// ctx: { busyAction, status, query, meetingId, rowHandle, captureState,
// transcript, offered(action) }. options: copyAction, openFileAction,
// exportAction, vocabularyAction, workspace, targetTurnIndex,
// speakerSuggestions, and the evidence view's citationRow(turn) and
// citationHeader, both markup it escaped itself.
function renderTurnLine(turn, options, ctx) {
  const withheld = turn.withheld === true;
  const index = turn.sourceTurnIndex;
  const target = Number.isInteger(options.targetTurnIndex) && index === options.targetTurnIndex;
  const label = transcriptSpeakerLabel(turn);
  let speaker = '';
  if (label) {
    const correctable = options.workspace && !withheld && typeof (ctx.transcript && ctx.transcript.currentTranscriptSha256) === 'string'
      && ctx.transcript.currentTranscriptSha256 !== '' && isIndex(index) && ctx.offered('open-speaker-correction');
    speaker = correctable
      ? `<button type="button" class="turn-speaker speaker-button" data-action="open-speaker-correction" data-source-turn-index="${attr(index)}" aria-label="${attr(speakerButtonName(turn, label))}">${escapeHtml(label)}${turn.speakerCorrected === true ? ' <span class="speaker-corrected">Corrected</span>' : ''}</button>`
      : `<span class="turn-speaker">${escapeHtml(label)}</span>`;
  }
  const suggestion = options.workspace ? speakerSuggestionPresentation(turn, options.speakerSuggestions) : null;
  const suggested = suggestion ? `<span class="turn-suggestion">${escapeHtml(suggestion.text)}</span>` : '';
  const restore = options.workspace ? withheldTurnPresentation(turn, {
    selectedMeetingId: ctx.meetingId, rowHandle: ctx.rowHandle, transcript: ctx.transcript, captureState: ctx.captureState,
  }) : null;
  const restoreControl = restore
    ? `<div class="turn-restore">${actionButton(restore.label, restore.action, { data: { 'source-turn-index': restore.sourceTurnIndex } })}</div>` : '';
  const citations = options.workspace && !withheld && typeof options.citationRow === 'function' ? options.citationRow(turn) || '' : '';
  return `<li class="turn${withheld ? ' withheld' : ''}${target ? ' target' : ''}" data-turn-index="${attr(index)}"${withheld ? ' data-withheld="true"' : ''}${target ? ' data-target="true" tabindex="-1"' : ''}>
<span class="turn-meta"><span class="turn-time">${escapeHtml(timeLabel(turn.start))}</span>${speaker}${suggested}</span>
<div class="turn-body"><span class="turn-text">${escapeHtml(withheld ? TRANSCRIPT_COPY.withheldTurn : turn.text)}</span>${restoreControl}${citations}</div></li>`;
}

function renderActionsRow(options, ctx) {
  const { copyAction = '', openFileAction = '', exportAction = '', vocabularyAction = '' } = options;
  if (!copyAction && !openFileAction && !exportAction && !vocabularyAction) return '';
  const busy = ctx.busyAction || '';
  const buttons = [];
  if (copyAction) buttons.push(actionButton('Copy transcript', copyAction));
  if (openFileAction) {
    const opening = busy === openFileAction;
    buttons.push(actionButton(opening ? 'Opening…' : 'Open transcript file', openFileAction, { disabled: opening }));
  }
  if (exportAction) {
    const exporting = busy === exportAction;
    const noFile = !(ctx.transcript && ctx.transcript.transcriptFileHandle);
    buttons.push(actionButton(exporting ? 'Exporting…' : 'Export meeting', exportAction, { disabled: exporting || noFile }));
  }
  if (vocabularyAction) buttons.push(actionButton('Vocabulary', vocabularyAction));
  const scope = transcriptActionScope(copyAction);
  return `<div class="transcript-actions" role="group" aria-label="Transcript actions">${buttons.join('')}
<p class="caption transcript-action-status" role="status" aria-live="polite" data-scope="${scope}">${escapeHtml(ctx.status || '')}</p></div>`;
}

function renderSearchRow(ctx, count) {
  const query = ctx.query || '';
  const trimmed = query.trim();
  return `<div class="transcript-search-row">
<label class="visually-hidden" for="transcript-search">Find in transcript</label>
<input type="search" id="transcript-search" class="transcript-search" data-field="transcript-search" data-meeting-id="${attr(ctx.meetingId)}" placeholder="Find in transcript" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false" value="${attr(query)}">
${trimmed ? actionButton('Clear', 'clear-transcript-search') : ''}
<p class="caption transcript-search-status" role="status" aria-live="polite">${escapeHtml(transcriptSearchStatus(query, count))}</p></div>`;
}

// A list of transcript turns: the reader's workspace, or the plain list.
export function renderTranscript(turns, title, detail, options, ctx) {
  const list = listOf(turns).filter((turn) => turn && typeof turn === 'object');
  const o = { targetTurnIndex: null, speakerSuggestions: null, ...options };
  const c = { offered: () => false, ...ctx };
  const actions = renderActionsRow(o, c);
  if (!o.workspace) {
    return `<section class="transcript-block transcript-plain">
<div class="transcript-heading"><div><h3>${escapeHtml(title)}</h3><p class="caption">${escapeHtml(detail)}</p></div>${actions}</div>
<ol class="turn-list" aria-label="Transcript turns">${list.map((turn) => renderTurnLine(turn, o, c)).join('\n')}</ol></section>`;
  }
  const query = (c.query || '').trim();
  const shown = query ? transcriptTurnsMatching(list, query) : list;
  // The citation header comes as markup from the evidence view, escaped there.
  const header = typeof o.citationHeader === 'string' ? o.citationHeader : '';
  let body;
  if (shown.length > 0) {
    body = `<ol class="turn-list" aria-label="Transcript turns" tabindex="0">${shown.map((turn) => renderTurnLine(turn, o, c)).join('\n')}</ol>`;
  } else {
    body = `<p class="caption transcript-empty">${escapeHtml(query ? TRANSCRIPT_COPY.noTurnMatches : TRANSCRIPT_COPY.noTurns)}</p>`;
  }
  const notes = [];
  const suggestions = o.speakerSuggestions;
  if (suggestions && suggestions.state === 'review-required') notes.push(TRANSCRIPT_COPY.suggestionsReview);
  if (suggestions && suggestions.state === 'unavailable') {
    notes.push(typeof suggestions.message === 'string' && suggestions.message.trim() ? suggestions.message : TRANSCRIPT_COPY.suggestionsUnavailable);
  }
  if (list.some((turn) => turn.speakerCorrected === true)) notes.push(TRANSCRIPT_COPY.correctedLayer);
  return `<section class="transcript-block transcript-workspace">
<div class="transcript-heading"><div><h3>${escapeHtml(title)}</h3><p class="caption">${escapeHtml(detail)}</p>${header}</div>${actions}</div>
${renderSearchRow(c, query ? shown.length : 0)}
${body}
${notes.map((note) => `<p class="caption transcript-note">${escapeHtml(note)}</p>`).join('\n')}</section>`;
}

// The reader's "Full transcript" block under the notes. `recovery` is the
// meeting's recovery presentation; ctx as for renderTranscript plus `match`.
export function renderTranscriptDisclosure(transcript, recovery, note, ctx, extra = {}) {
  const turns = transcript ? listOf(transcript.turns) : [];
  const message = transcript && typeof transcript.message === 'string' ? transcript.message.trim() : '';
  if (turns.length === 0 && recovery && recovery.state === 'transcript-unavailable') return '';
  if (turns.length === 0 && !message) return '';
  const match = ctx.match || null;
  const forcedOpen = Boolean(match && Number.isInteger(match.sourceTurnIndex));
  let body;
  if (turns.length > 0) {
    body = renderTranscript(turns, 'Source transcript', 'Search or read the complete retained conversation.', {
      copyAction: 'copy-library-transcript',
      openFileAction: 'open-library-transcript-file',
      exportAction: ctx.offered('export-meeting') ? 'export-meeting' : '',
      vocabularyAction: ctx.offered('open-vocabulary') && vocabularyOffered({
        selectedMeetingId: ctx.meetingId, transcript, captureState: ctx.captureState,
      }) ? 'open-vocabulary' : '',
      workspace: true,
      targetTurnIndex: forcedOpen ? match.sourceTurnIndex : null,
      speakerSuggestions: transcript.speakerSuggestions || null,
      citationRow: note ? extra.citationRow : undefined,
      citationHeader: note ? extra.citationHeader : undefined,
    }, ctx);
  } else {
    body = `<div class="message-card"><p>${escapeHtml(message)}</p></div>`;
  }
  let analyze = '';
  if (transcript && transcript.state === 'transcript' && filled(ctx.meetingId)) {
    const busy = ctx.busyAction === 'analyze-speakers';
    analyze = `<p class="analyze-speakers">${actionButton(busy ? 'Analyzing speakers…' : 'Analyze speakers', 'analyze-speakers', { disabled: busy })} ${escapeHtml(TRANSCRIPT_COPY.analyzeHelp)}</p>`;
  }
  return `<details class="reader-transcript" id="reader-transcript"${forcedOpen ? ' open' : ''}><summary>Full transcript <span class="chevron" aria-hidden="true"></span></summary>${body}${analyze}</details>`;
}

// The search across meetings under the sidebar list: the affordance, then the
// stored results. `sidebarKind` is the list's state; nothing follows a list
// that is still loading or needs recovery.
export function renderTranscriptSearchArea({ library, search, captureInProgress, results, rows, busyAction, sidebarKind }) {
  if (sidebarKind === 'loading' || sidebarKind === 'stalled' || sidebarKind === 'recovery') return '';
  const text = String(search || '').trim();
  if (!library || library.searchProbeEnabled !== true || !text) return '';
  if (captureInProgress) return `<p class="caption transcript-search-affordance">${escapeHtml(TRANSCRIPT_COPY.searchWhileRecording)}</p>`;
  const busy = busyAction === 'transcript-search';
  const parts = [`<div class="transcript-search-affordance">${actionButton(`Search transcripts for “${text}”`, 'search-transcripts', { data: { query: text }, disabled: busy })}</div>`];
  if (results) {
    const found = listOf(results.results);
    if (found.length === 0) {
      parts.push(`<p class="caption transcript-search-message" data-state="${attr(results.state)}">${escapeHtml(results.message)}</p>`);
    } else {
      const items = found.map((result) => {
        const shown = transcriptSearchResultPresentation(result, rows);
        return `<li><button type="button" class="search-result" data-action="open-search-result" data-handle="${attr(result.handle)}" data-meeting-id="${attr(result.meetingId)}">
<span class="row-title">${escapeHtml(shown.title)}</span><span class="search-snippet">${escapeHtml(shown.snippet)}</span>${shown.date ? `<span class="caption">${escapeHtml(shown.date)}</span>` : ''}<span class="chevron-right" aria-hidden="true">›</span></button></li>`;
      }).join('\n');
      parts.push(`<ul class="transcript-search-results" aria-label="Transcript search results">${items}</ul>`);
    }
  }
  return parts.join('\n');
}

// --- Flows -------------------------------------------------------------------------

// Writes text to the clipboard: through the clipboard interface when the page
// has one, else through a hidden read-only field and the copy command.
// Resolves with whether the text got there.
export async function writeClipboard(text, doc = globalThis.document, nav = globalThis.navigator) {
  if (nav && nav.clipboard && typeof nav.clipboard.writeText === 'function') {
    await nav.clipboard.writeText(text);
    return true;
  }
  const field = doc.createElement('textarea');
  field.value = text;
  field.readOnly = true;
  field.setAttribute('aria-hidden', 'true');
  field.tabIndex = -1;
  Object.assign(field.style, { position: 'fixed', top: '0', left: '0', opacity: '0', pointerEvents: 'none' });
  const focused = doc.activeElement;
  doc.body.appendChild(field);
  try {
    field.select();
    return doc.execCommand('copy') === true;
  } finally {
    field.remove();
    if (focused && typeof focused.focus === 'function') focused.focus({ preventScroll: true });
  }
}

function prefersReducedMotion() {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// The element that scrolls the reader's document.
function documentScroller(element) {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const style = window.getComputedStyle(node);
    if (/(auto|scroll)/.test(style.overflowY) && node.scrollHeight > node.clientHeight) return node;
  }
  return null;
}

function scrollWithin(scroller, top) {
  scroller.scrollTo({ top: Math.max(0, top), behavior: prefersReducedMotion() ? 'auto' : 'smooth' });
}

// host: { state, invoke, render, runBusy, reportError, openMeeting,
// reopenSelectedMeeting, flushSelectedNoteSave, confirmLockedAction,
// takeOpenEpoch, openEpoch, searchEpoch, raiseSearchEpoch, offered(action),
// citationRow(turn), citationHeader() (markup from the evidence view) }.
export function createTranscriptView(host) {
  const { state } = host;

  function setStatus(scope, sentence) {
    state.transcriptActionStatus.set(scope, sentence);
  }

  function context() {
    const selected = state.selected;
    return {
      busyAction: state.busyAction,
      status: state.transcriptActionStatus.get('library') || '',
      query: state.transcriptQuery,
      meetingId: selected ? selected.meetingId : '',
      rowHandle: selected && selected.row ? selected.row.handle : '',
      captureState: state.snapshot ? state.snapshot.capture : null,
      transcript: selected ? selected.transcript : null,
      match: selected ? selected.transcriptMatch : null,
      offered: host.offered,
    };
  }

  function renderDisclosure(recovery) {
    const selected = state.selected;
    if (!selected) return '';
    const extra = {
      citationRow: host.citationRow,
      citationHeader: typeof host.citationHeader === 'function' ? host.citationHeader() : undefined,
    };
    return renderTranscriptDisclosure(selected.transcript, recovery, selected.note, context(), extra);
  }

  // The capture pane's live list, while the snapshot carries turns.
  function renderLive() {
    const snapshot = state.snapshot || {};
    const turns = listOf(snapshot.turns);
    if (turns.length === 0) return '';
    const running = ['arming', 'recording', 'paused', 'stopping', 'captured', 'transcribing'].includes(snapshot.capture);
    const openFile = snapshot.capture === 'transcript-ready' && filled(snapshot.current_transcript_sha256)
      ? 'open-current-transcript-file' : '';
    const detail = running ? 'Murlo prepares the retained transcript after you stop recording.'
      : 'The retained record for checking a detail that matters.';
    const block = renderTranscript(turns, 'Transcript', detail, { copyAction: 'copy-current-transcript', openFileAction: openFile, workspace: false }, {
      busyAction: state.busyAction, status: state.transcriptActionStatus.get('current') || '', offered: host.offered,
    });
    // Keyed by id, so an opened list stays open when the pane above it changes.
    return `<details class="live-transcript" id="live-transcript"><summary>Transcript (${turns.length} turns)</summary>${block}</details>`;
  }

  async function copyTranscript(scope) {
    const selected = state.selected;
    const turns = scope === 'library'
      ? (selected && selected.transcript ? selected.transcript.turns : [])
      : (state.snapshot ? state.snapshot.turns : []);
    const text = transcriptPlainText(turns);
    // A reply for the library scope lands only on the meeting it was for.
    const current = () => scope !== 'library' || state.selected === selected;
    if (!text) {
      setStatus(scope, TRANSCRIPT_COPY.nothingToCopy);
      host.render();
      return;
    }
    setStatus(scope, TRANSCRIPT_COPY.copying);
    host.render();
    let copied = false;
    try {
      copied = await writeClipboard(text);
    } catch (_) {
      copied = false;
    }
    if (!current()) return;
    setStatus(scope, copied ? TRANSCRIPT_COPY.copied : TRANSCRIPT_COPY.copyFailed);
    host.render();
  }

  async function openTranscriptFile(scope) {
    if (scope === 'current') {
      return host.runBusy('open-current-transcript-file', () => host.invoke('open_current_transcript_file'));
    }
    await host.flushSelectedNoteSave();
    const selected = state.selected;
    return host.runBusy('open-library-transcript-file', async () => {
      const handle = selected && selected.transcript ? selected.transcript.transcriptFileHandle : null;
      if (!selected || !filled(handle)) throw new Error(TRANSCRIPT_COPY.reopenBeforeFile);
      let token = null;
      if (selected.note && selected.note.lock && selected.note.lock.locked === true) {
        const confirmed = await host.confirmLockedAction(handle, 'export');
        if (!confirmed.proceed) return;
        token = confirmed.token;
      }
      const reply = await host.invoke('library_open_transcript_file', { handle, lockToken: token });
      // The handle was spent; the reply carries the next one.
      if (state.selected === selected && selected.transcript) {
        selected.transcript = { ...selected.transcript, transcriptFileHandle: (reply && reply.transcriptFileHandle) || null };
      }
    });
  }

  function restoreSelectedWithheldTurn(sourceTurnIndex) {
    const selected = state.selected;
    if (!selected || !selected.transcript) return undefined;
    const turn = listOf(selected.transcript.turns).find((t) => t && t.sourceTurnIndex === sourceTurnIndex);
    const control = withheldTurnPresentation(turn, {
      selectedMeetingId: selected.meetingId,
      rowHandle: selected.row ? selected.row.handle : '',
      transcript: selected.transcript,
      captureState: state.snapshot ? state.snapshot.capture : null,
    });
    if (!control) return undefined;
    return host.runBusy('restore-withheld-turn', async () => {
      await host.invoke('restore_withheld_turn', {
        meetingId: selected.meetingId, sourceTranscriptSha256: selected.transcript.currentTranscriptSha256, sourceTurnIndex: control.sourceTurnIndex,
      });
      await host.reopenSelectedMeeting(selected.meetingId);
    });
  }

  function analyzeSpeakers() {
    const selected = state.selected;
    return host.runBusy('analyze-speakers', async () => {
      const meetingId = selected ? selected.meetingId : '';
      const digest = selected && selected.transcript ? selected.transcript.currentTranscriptSha256 : '';
      if (!filled(meetingId) || !filled(digest)) throw new Error(TRANSCRIPT_COPY.reopenBeforeAnalysis);
      const reply = await host.invoke('analyze_speakers', { request: { meetingId, sourceTranscriptSha256: digest } });
      if (state.selected !== selected) return;
      const message = reply && typeof reply.message === 'string' && reply.message.trim() ? reply.message : TRANSCRIPT_COPY.suggestionsReady;
      state.notice = message;
      await host.reopenSelectedMeeting(meetingId);
    });
  }

  // The search across meetings; the unfiltered rows come first, because every
  // list voids the handles the search hands out.
  function searchTranscripts(text) {
    const query = String(text || '').trim();
    if (!query) return undefined;
    const epoch = host.raiseSearchEpoch();
    return host.runBusy('transcript-search', async () => {
      // The list voids the open meeting's note handle: its pending words go first.
      await host.flushSelectedNoteSave();
      if (host.searchEpoch() !== epoch) return;
      const rows = await host.invoke('library_snapshot', { filter: null, rebuild: false });
      if (host.searchEpoch() !== epoch) return;
      const results = await host.invoke('preview_library_search', { query });
      if (host.searchEpoch() !== epoch) return;
      state.transcriptSearchResults = { ...(results || { results: [] }), query };
      state.transcriptSearchRows = rows && Array.isArray(rows.rows) ? rows.rows : [];
    });
  }

  // Two answers of one search name the same hit when everything but the handle agrees.
  function sameSearchHit(a, b) {
    if (!a || !b) return false;
    return ['kind', 'meetingId', 'text', 'sourceTurnIndex', 'start', 'end', 'claimOrdinal']
      .every((key) => (a[key] ?? null) === (b[key] ?? null));
  }

  async function openTranscriptSearchResult(handle) {
    const epoch = host.takeOpenEpoch();
    const searchEpoch = host.searchEpoch();
    const moved = () => host.openEpoch() !== epoch || host.searchEpoch() !== searchEpoch;
    const stop = (notice) => {
      state.notice = notice;
      host.render();
    };
    let reply;
    try {
      // Reading the open meeting again (a note saved after the search) voids
      // the results' handles: the same search runs again and the same hit is
      // opened with its new handle.
      const held = state.transcriptSearchResults;
      if (held && held.handlesVoided && filled(held.query)) {
        const shown = listOf(held.results).find((result) => result && result.handle === handle) || null;
        await host.flushSelectedNoteSave();
        if (moved()) return;
        const fresh = await host.invoke('preview_library_search', { query: held.query });
        if (moved()) return;
        state.transcriptSearchResults = { ...(fresh || { results: [] }), query: held.query };
        const again = shown ? listOf(fresh && fresh.results).find((result) => sameSearchHit(result, shown)) : null;
        if (!again) {
          stop(TRANSCRIPT_COPY.resultGone);
          return;
        }
        handle = again.handle;
      }
      reply = await host.invoke('preview_library_open_search_result', { handle });
    } catch (error) {
      host.reportError(error);
      return;
    }
    if (moved()) return;
    if (!reply || !filled(reply.meetingId)) {
      stop(reply && typeof reply.message === 'string' && reply.message.trim() ? reply.message : TRANSCRIPT_COPY.resultGone);
      return;
    }
    const locator = transcriptSearchMatchLocator(reply);
    if (locator) {
      let transcript = null;
      try {
        if (filled(reply.transcriptHandle)) transcript = await host.invoke('library_open_transcript', { handle: reply.transcriptHandle });
      } catch (_) {
        transcript = null;
      }
      if (moved()) return;
      if (!transcript || !filled(transcript.currentTranscriptSha256) || transcript.meetingId !== reply.meetingId) {
        stop(TRANSCRIPT_COPY.transcriptChanged);
        return;
      }
      locator.transcriptSha256 = transcript.currentTranscriptSha256;
    }
    const find = (rows) => listOf(rows).find((row) => row && row.meetingId === reply.meetingId) || null;
    let row = find(state.transcriptSearchRows) || find(state.library && state.library.rows);
    if (!row) {
      let fresh;
      try {
        await host.flushSelectedNoteSave();
        fresh = await host.invoke('library_snapshot', { filter: null, rebuild: false });
      } catch (error) {
        host.reportError(error);
        return;
      }
      if (moved()) return;
      state.transcriptSearchRows = fresh && Array.isArray(fresh.rows) ? fresh.rows : [];
      row = find(state.transcriptSearchRows);
    }
    if (!row) {
      stop(TRANSCRIPT_COPY.meetingNotReopened);
      return;
    }
    // The open route finds the row among the held rows at once, before they go.
    const opening = host.openMeeting(row.handle, locator, epoch);
    state.transcriptSearchResults = null;
    state.transcriptSearchRows = null;
    await opening;
  }

  // After every render: the matched turn of a search hit takes focus once,
  // centred in the transcript's own scroll area.
  function focusTranscriptSearchMatch() {
    const selected = state.selected;
    if (!selected || !selected.transcriptMatchFocusPending) return;
    const match = selected.transcriptMatch;
    if (!match || !Number.isInteger(match.sourceTurnIndex)) return;
    selected.transcriptMatchFocusPending = false;
    requestAnimationFrame(() => {
      if (state.selected !== selected) return;
      const line = document.querySelector(`.transcript-workspace .turn[data-turn-index="${match.sourceTurnIndex}"]`);
      if (!line) return;
      line.focus({ preventScroll: true });
      const workspace = line.closest('.transcript-workspace');
      const scroller = documentScroller(workspace);
      if (scroller) {
        scrollWithin(scroller, scroller.scrollTop + workspace.getBoundingClientRect().top - scroller.getBoundingClientRect().top - 12);
      }
      const area = line.closest('.turn-list');
      if (area) {
        const offset = line.getBoundingClientRect().top - area.getBoundingClientRect().top;
        scrollWithin(area, area.scrollTop + offset - (area.clientHeight - line.offsetHeight) / 2);
      }
    });
  }

  function dropSearchMatch() {
    if (!state.selected) return;
    state.selected.transcriptMatch = null;
    state.selected.transcriptMatchFocusPending = false;
  }

  function onQueryInput(value) {
    state.transcriptQuery = value;
    dropSearchMatch();
    host.render();
  }

  function clearQuery() {
    state.transcriptQuery = '';
    dropSearchMatch();
    host.render();
    const field = document.querySelector('input[data-field="transcript-search"]');
    if (field) field.focus({ preventScroll: true });
  }

  const turnIndexOf = (target) => Number(target.dataset.sourceTurnIndex);

  const clickActions = {
    'copy-library-transcript': () => copyTranscript('library'),
    'copy-current-transcript': () => copyTranscript('current'),
    'open-library-transcript-file': () => openTranscriptFile('library'),
    'open-current-transcript-file': () => openTranscriptFile('current'),
    'restore-withheld-turn': (target) => restoreSelectedWithheldTurn(turnIndexOf(target)),
    'analyze-speakers': () => analyzeSpeakers(),
    'clear-transcript-search': () => clearQuery(),
    'search-transcripts': (target) => searchTranscripts(target.dataset.query),
    'open-search-result': (target) => openTranscriptSearchResult(target.dataset.handle),
  };

  return {
    clickActions,
    renderDisclosure,
    renderLive,
    copyTranscript,
    openTranscriptFile,
    restoreSelectedWithheldTurn,
    analyzeSpeakers,
    searchTranscripts,
    openTranscriptSearchResult,
    focusTranscriptSearchMatch,
    dropSearchMatch,
    onQueryInput,
  };
}
