// Checking a claim against its source without leaving the note: the hover
// popover, the inspector column beside the document, and the citation rows on
// cited transcript turns that lead back to their claims. Everything works from
// the note and transcript replies the reader already holds; only the dormant
// per-claim fetch calls a command.
import { escapeHtml, timeLabel, transcriptSpeakerLabel } from './view-model.mjs';

export const EVIDENCE_HOVER_DELAY_MS = 350;
export const CLAIM_LANDING_MS = 1600;

const POPOVER_GAP = 8;
const VIEWPORT_MARGIN = 12;
const POPOVER_DEFAULT_WIDTH = 320;

const CITATION_PREFIXES = {
  summary: 'Overview',
  decision: 'Decision',
  action: 'Follow-up',
  proposal: 'Idea',
  question: 'Open question',
  point: 'Highlight',
};

// --- Pure presentation --------------------------------------------------------

// The first six words of a claim, whole words only.
export function claimPreview(text) {
  const words = String(text ?? '').split(/\s+/).filter((word) => word !== '');
  const shown = words.slice(0, 6).join(' ');
  return words.length > 6 ? `${shown}…` : shown;
}

export function citationLabel(claim) {
  const prefix = Object.hasOwn(CITATION_PREFIXES, claim && claim.claimType) ? CITATION_PREFIXES[claim.claimType] : 'Note';
  return `${prefix}: ${claimPreview(claim && claim.claim)}`;
}

function claimByOrdinal(claims, ordinal) {
  if (!Array.isArray(claims)) return null;
  return claims.find((claim) => claim && claim.ordinal === ordinal) || null;
}

// The citation row of one transcript turn, or null when no claim that the
// note still holds cites it.
export function turnCitationPresentation(turnsCited, claims, sourceTurnIndex) {
  if (!Number.isInteger(sourceTurnIndex) || !Array.isArray(turnsCited)) return null;
  const entry = turnsCited.find((cited) => cited && cited.turn === sourceTurnIndex);
  if (!entry || !Array.isArray(entry.claimOrdinals)) return null;
  const citations = [];
  for (const ordinal of entry.claimOrdinals) {
    const claim = claimByOrdinal(claims, ordinal);
    if (claim) citations.push({ ordinal, label: citationLabel(claim) });
  }
  if (citations.length === 0) return null;
  return {
    summary: citations.length === 1 ? 'Cited in the note' : `Cited by ${citations.length} note items`,
    citations,
  };
}

// The transcript header's sentence on how much of it the note cites.
export function transcriptCitationSummary(turnsCited, totalTurns) {
  if (!Array.isArray(turnsCited) || !Number.isInteger(totalTurns) || totalTurns <= 0) return null;
  const cited = turnsCited.filter((entry) => entry && Array.isArray(entry.claimOrdinals) && entry.claimOrdinals.length > 0).length;
  if (cited === 0) return null;
  return `${cited} of ${totalTurns} ${totalTurns === 1 ? 'turn is' : 'turns are'} cited by the note.`;
}

function turnsOf(transcript) {
  return transcript && Array.isArray(transcript.turns) ? transcript.turns : [];
}

// What the popover shows for a claim: its first span only, with the speaker
// and time of the turn that holds it.
export function evidencePopoverPresentation(claim, turns) {
  const span = claim && Array.isArray(claim.spans) ? claim.spans[0] : null;
  if (!span || typeof span.text !== 'string' || span.text.trim() === '') return null;
  const turn = Array.isArray(turns) ? turns.find((t) => t && t.sourceTurnIndex === span.sourceTurnIndex) : undefined;
  const speaker = (turn && transcriptSpeakerLabel(turn)) || 'Unattributed';
  const start = turn && typeof turn.start === 'number' && Number.isFinite(turn.start) ? turn.start : null;
  return {
    text: span.text,
    speaker: start === null ? speaker : `${speaker} · ${timeLabel(start)}`,
    start,
    sourceTurnIndex: span.sourceTurnIndex,
  };
}

// The inspector's turns: the target and the neighbours that exist, by source
// turn index.
export function inspectorTurns(turns, targetIndex) {
  if (!Array.isArray(turns) || !Number.isInteger(targetIndex)) return [];
  return turns
    .filter((turn) => turn && Number.isInteger(turn.sourceTurnIndex) && Math.abs(turn.sourceTurnIndex - targetIndex) <= 1)
    .map((turn) => ({ turn, target: turn.sourceTurnIndex === targetIndex }));
}

function clamp(value, low, high) {
  return Math.max(low, Math.min(value, high));
}

// Where the popover goes, fixed to the viewport: under the anchor when it fits
// there, else above it; never closer than 12 px to an edge when it can help it.
export function popoverPosition(anchor, size, viewport) {
  const width = size.width || POPOVER_DEFAULT_WIDTH;
  const height = size.height || 0;
  const left = clamp(anchor.left, VIEWPORT_MARGIN, viewport.width - width - VIEWPORT_MARGIN);
  const below = anchor.bottom + POPOVER_GAP;
  const top = below + height <= viewport.height - VIEWPORT_MARGIN ? below : anchor.top - height - POPOVER_GAP;
  return {
    left: Math.max(VIEWPORT_MARGIN, left),
    top: Math.max(VIEWPORT_MARGIN, Math.min(top, viewport.height - height - VIEWPORT_MARGIN)),
  };
}

// --- Rendering (markup strings; every outside text escaped) --------------------

function attr(value) {
  return escapeHtml(value);
}

function noteOf(selected) {
  return selected && selected.note && selected.note.state === 'note' ? selected.note : null;
}

// The citation row under one turn of the saved meeting's transcript.
export function renderTurnCitations(selected, turn) {
  const note = noteOf(selected);
  if (!note || !turn || turn.withheld === true) return '';
  const shown = turnCitationPresentation(note.turnsCited, note.claims, turn.sourceTurnIndex);
  if (!shown) return '';
  const controls = shown.citations.map((citation) => `<button type="button" class="citation-link" data-action="navigate-to-claim" data-ordinal="${attr(citation.ordinal)}">${escapeHtml(citation.label)}</button>`).join('');
  return `<div class="turn-citations" role="group" aria-label="${attr(shown.summary)}"><span class="caption citation-summary">${escapeHtml(shown.summary)}</span>${controls}</div>`;
}

export function renderTranscriptCitationSummary(selected, transcript) {
  const note = noteOf(selected);
  if (!note) return '';
  const sentence = transcriptCitationSummary(note.turnsCited, turnsOf(transcript).length);
  return sentence ? `<p class="caption transcript-citation-summary">${escapeHtml(sentence)}</p>` : '';
}

export function evidenceSplitOpen(selected) {
  return Boolean(selected && selected.evidenceSplit && selected.evidenceSplit.open && turnsOf(selected.transcript).length > 0);
}

// Extra attributes of a claim's list item and of its source span: the landing
// outline after a citation led here, and the span's open mark while the
// inspector shows its claim.
export function claimItemClass(ordinal) {
  return landing && landing.ordinal === ordinal ? ' claim-landing' : '';
}

export function claimAnchorAttributes(selected, ordinal) {
  const open = Boolean(selected && evidenceSplitOpen(selected) && selected.evidenceSplit.ordinal === ordinal);
  return ` aria-expanded="${open ? 'true' : 'false'}"${open ? ' data-evidence-open="true"' : ''}`;
}

export function renderEvidenceInspector(selected) {
  if (!evidenceSplitOpen(selected)) return '';
  const target = selected.evidenceSplit.turnIndex;
  const items = inspectorTurns(turnsOf(selected.transcript), target).map(({ turn, target: isTarget }) => {
    const withheld = turn.withheld === true;
    const speaker = transcriptSpeakerLabel(turn) || 'Unattributed';
    const text = withheld ? 'This turn was withheld by the voice check.' : turn.text;
    return `<li class="evidence-turn ${isTarget ? 'evidence-target' : 'evidence-neighbour'}${withheld ? ' withheld' : ''}" data-turn-index="${attr(turn.sourceTurnIndex)}"${isTarget ? ' aria-current="true"' : ''}>
<p class="caption evidence-turn-meta"><span class="evidence-turn-speaker">${escapeHtml(speaker)}</span> · <span class="evidence-turn-time">${escapeHtml(timeLabel(turn.start))}</span></p>
<p class="evidence-turn-text">${escapeHtml(text)}</p></li>`;
  }).join('\n');
  return `<aside class="evidence-inspector" id="evidence-inspector" aria-label="Cited transcript" data-ordinal="${attr(selected.evidenceSplit.ordinal)}">
<div class="evidence-inspector-head"><h2>Source</h2><button type="button" class="icon-button evidence-close" data-action="close-evidence-split" aria-label="Close cited transcript" title="Close cited transcript">×</button></div>
<ol class="evidence-turns">${items}</ol>
<div class="evidence-inspector-foot"><button type="button" class="button quiet small" data-action="open-full-transcript">Open full transcript</button></div>
</aside>`;
}

// The reader's document with the inspector beside it. The wrapper is always
// there, so opening the inspector only adds the column.
export function renderReaderWithEvidence(selected, documentHtml) {
  const inspector = renderEvidenceInspector(selected);
  return `<div class="reader-layout${inspector ? ' evidence-split-open' : ''}">${documentHtml}${inspector}</div>`;
}

// --- Page behaviour -------------------------------------------------------------

// Set by installEvidence: the page's state object and what the handlers need
// of main.js.
let page = null;
// Popover bookkeeping; never rendered from.
let hoverTimer = null;
let hoverAnchor = null;
let popover = null;
let popoverAnchor = null;
let popoverSelection = null;
// The claim outlined after a citation led to it.
let landing = null;
let landingTimer = null;

function claimFor(ordinal) {
  const selected = page && page.state.selected;
  const note = selected ? selected.note : null;
  return note ? claimByOrdinal(note.claims, ordinal) : null;
}

function ordinalOf(element) {
  const value = Number(element && element.dataset ? element.dataset.ordinal : NaN);
  return Number.isInteger(value) ? value : null;
}

export function evidencePopoverOpen() {
  return popover !== null;
}

export function dismissEvidencePopover() {
  clearTimeout(hoverTimer);
  hoverTimer = null;
  hoverAnchor = null;
  if (popover) popover.remove();
  popover = null;
  popoverAnchor = null;
  popoverSelection = null;
}

// Run after every render: the popover goes with its anchor, and with the
// meeting it was shown for.
export function dismissEvidencePopoverIfDetached() {
  if (hoverAnchor && !hoverAnchor.isConnected) dismissEvidencePopover();
  if (popover && (!popoverAnchor || !popoverAnchor.isConnected || page.state.selected !== popoverSelection)) {
    dismissEvidencePopover();
  }
}

function showEvidencePopover(anchor) {
  hoverTimer = null;
  hoverAnchor = null;
  if (!anchor.isConnected) return;
  const shown = evidencePopoverPresentation(claimFor(ordinalOf(anchor)), turnsOf(page.state.selected && page.state.selected.transcript));
  if (popover) popover.remove();
  popover = null;
  if (!shown) return;
  // Outside the patched tree, so a render tick during the hover leaves it be.
  const element = document.createElement('div');
  element.className = 'evidence-popover';
  element.id = 'evidence-popover';
  element.setAttribute('role', 'note');
  const meta = document.createElement('p');
  meta.className = 'caption evidence-popover-meta';
  meta.textContent = shown.speaker;
  const text = document.createElement('p');
  text.className = 'evidence-popover-text';
  text.textContent = shown.text;
  element.append(meta, text);
  element.style.visibility = 'hidden';
  document.body.appendChild(element);
  const box = anchor.getBoundingClientRect();
  const at = popoverPosition(box, { width: element.offsetWidth, height: element.offsetHeight },
    { width: window.innerWidth, height: window.innerHeight });
  // Placed while detached and inserted again: chromium does not always move
  // an out-of-flow box of the grid body whose offsets change after layout.
  element.remove();
  element.style.left = `${at.left}px`;
  element.style.top = `${at.top}px`;
  element.style.visibility = '';
  document.body.appendChild(element);
  popover = element;
  popoverAnchor = anchor;
  popoverSelection = page.state.selected;
}

function scheduleEvidencePopover(anchor) {
  clearTimeout(hoverTimer);
  hoverAnchor = anchor;
  hoverTimer = setTimeout(() => showEvidencePopover(anchor), EVIDENCE_HOVER_DELAY_MS);
}

function claimAnchor(node) {
  return node instanceof Element ? node.closest('.claim-source') : null;
}

function onPointerOver(event) {
  const anchor = claimAnchor(event.target);
  if (!anchor || anchor.contains(event.relatedTarget)) return;
  scheduleEvidencePopover(anchor);
}

function onPointerOut(event) {
  const anchor = claimAnchor(event.target);
  if (!anchor || anchor.contains(event.relatedTarget)) return;
  dismissEvidencePopover();
}

function onFocusIn(event) {
  const anchor = claimAnchor(event.target);
  if (anchor) scheduleEvidencePopover(anchor);
}

function onFocusOut(event) {
  if (claimAnchor(event.target)) dismissEvidencePopover();
}

// A keyboard user opens the inspector from the focused claim as a click would.
function onKeyDown(event) {
  if (event.key !== 'Enter' && event.key !== ' ') return;
  const anchor = claimAnchor(event.target);
  if (!anchor || event.target !== anchor) return;
  event.preventDefault();
  openEvidenceSplit(ordinalOf(anchor));
}

export function openEvidenceSplit(ordinal) {
  const selected = page.state.selected;
  const claim = claimFor(ordinal);
  const span = claim && Array.isArray(claim.spans) ? claim.spans[0] : null;
  if (!selected || !span) return;
  dismissEvidencePopover();
  selected.evidenceSplit = { open: true, ordinal, turnIndex: span.sourceTurnIndex };
  page.render();
}

export function closeEvidenceSplit() {
  const selected = page.state.selected;
  if (!selected || !selected.evidenceSplit || !selected.evidenceSplit.open) return;
  selected.evidenceSplit = { open: false, ordinal: null, turnIndex: null };
  page.render();
}

export function evidenceInspectorOpen() {
  return evidenceSplitOpen(page && page.state.selected);
}

function prefersReducedMotion() {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

export function openFullTranscriptFromInspector() {
  const disclosure = document.getElementById('reader-transcript');
  if (!disclosure) return;
  disclosure.open = true;
  disclosure.scrollIntoView({ behavior: prefersReducedMotion() ? 'auto' : 'smooth', block: 'start' });
}

function claimItem(ordinal) {
  return document.querySelector(`.meeting-note [data-claim-ordinal="${ordinal}"]`);
}

export function navigateToClaim(ordinal) {
  if (!Number.isInteger(ordinal)) return;
  const item = claimItem(ordinal);
  if (!item) return;
  // A cited highlight may sit inside a closed disclosure.
  for (let details = item.closest('details'); details; details = details.parentElement && details.parentElement.closest('details')) {
    details.open = true;
  }
  item.scrollIntoView({ behavior: prefersReducedMotion() ? 'auto' : 'smooth', block: 'center' });
  clearTimeout(landingTimer);
  if (landing) {
    const earlier = claimItem(landing.ordinal);
    if (earlier) earlier.classList.remove('claim-landing');
  }
  // Kept in the module as well as on the element, so a render in between
  // draws the outline again instead of dropping it.
  landing = { ordinal };
  item.classList.add('claim-landing');
  landingTimer = setTimeout(() => {
    landingTimer = null;
    landing = null;
    // The element that shows the claim now, which a render may have replaced.
    const current = claimItem(ordinal);
    if (current) current.classList.remove('claim-landing');
  }, CLAIM_LANDING_MS);
}

// The per-claim fetch through the library's evidence command. No control of
// the pages offers it; it stays reachable through its action.
export function openClaimEvidence(ordinal) {
  const selected = page.state.selected;
  if (!selected || !Number.isInteger(ordinal)) return undefined;
  const { invoke, runBusy, flushSelectedNoteSave, libraryTurn } = page;
  return runBusy(`evidence-${ordinal}`, async () => {
    await flushSelectedNoteSave();
    // The list, the note it opens and the passage take the library's turn
    // together: a list of the library voids the handles the one before it
    // handed out, so another list in between (the title filter's, the state
    // poll's quiet reload) would void this one's.
    const { note, evidence } = await libraryTurn(async () => {
      const library = await invoke('library_snapshot', { filter: null, rebuild: false });
      const rows = library && Array.isArray(library.rows) ? library.rows : [];
      const row = rows.find((r) => r && r.meetingId === selected.meetingId);
      if (!row || !row.handle) throw new Error('Murlo could not reopen this retained meeting.');
      const opened = await invoke('library_open_note', { handle: row.handle, lockToken: selected.note ? selected.note.lockToken || null : null });
      const claim = opened && Array.isArray(opened.claims) ? claimByOrdinal(opened.claims, ordinal) : null;
      if (!claim || !claim.handle || !(Number(claim.locatorCount) > 0)) {
        throw new Error('Murlo could not open a retained source passage for this point.');
      }
      const passage = await invoke('preview_library_open_evidence', { handle: claim.handle, locatorOrdinal: 0 });
      if (!passage || passage.state !== 'evidence' || typeof passage.text !== 'string' || passage.text === '') {
        const message = passage && typeof passage.message === 'string' && passage.message.trim() ? passage.message.trim() : '';
        throw new Error(message || 'Murlo could not open that source passage.');
      }
      return { note: opened, evidence: passage };
    });
    if (page.state.selected !== selected) return;
    selected.note = note;
    // The reply's `start` counts characters into the turn; the note shows the
    // time of the turn that holds the passage, as the transcript gives it.
    const turn = turnsOf(selected.transcript).find((t) => t && t.sourceTurnIndex === evidence.sourceTurnIndex);
    const at = turn && typeof turn.start === 'number' && Number.isFinite(turn.start) ? turn.start : null;
    selected.claimEvidence.set(ordinal, { ...evidence, start: at });
    if (evidence.transcriptHandle && selected.transcript) {
      selected.transcript = { ...selected.transcript, transcriptFileHandle: evidence.transcriptHandle };
    }
  });
}

// The click actions of this module, keyed as the page's click table keys them.
export const EVIDENCE_ACTIONS = {
  'open-evidence-split': (target) => openEvidenceSplit(ordinalOf(target)),
  'close-evidence-split': () => closeEvidenceSplit(),
  'open-full-transcript': () => openFullTranscriptFromInspector(),
  'navigate-to-claim': (target) => navigateToClaim(ordinalOf(target)),
  'open-claim-evidence': (target) => openClaimEvidence(ordinalOf(target)),
};

// `deps`: state (the page's state object), render, invoke, runBusy,
// flushSelectedNoteSave, libraryTurn.
export function installEvidence(deps) {
  page = deps;
  document.addEventListener('mouseover', onPointerOver);
  document.addEventListener('mouseout', onPointerOut);
  document.addEventListener('focusin', onFocusIn);
  document.addEventListener('focusout', onFocusOut);
  document.addEventListener('keydown', onKeyDown);
}
