// The pure side of claim evidence: citation rows and their labels, the
// transcript header sentence, the popover's content and place, the
// inspector's turns, and the markup that carries outside text.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  EVIDENCE_HOVER_DELAY_MS, citationLabel, claimAnchorAttributes, claimPreview, evidencePopoverPresentation,
  inspectorTurns, popoverPosition, renderEvidenceInspector, renderReaderWithEvidence, renderTranscriptCitationSummary,
  renderTurnCitations, transcriptCitationSummary, turnCitationPresentation,
} from '../../ui/evidence.mjs';

const claim = (ordinal, claimType, text, spans = []) => ({ ordinal, claimType, claim: text, handle: `h${ordinal}`, locatorCount: spans.length, spans });
const turn = (sourceTurnIndex, text, extra = {}) => ({ sourceTurnIndex, speaker: 'Them', start: sourceTurnIndex * 2, text, withheld: false, ...extra });

test('the hover delay is 350 ms', () => {
  assert.equal(EVIDENCE_HOVER_DELAY_MS, 350);
});

test('citation labels: type prefix and the first six whole words', () => {
  const cases = [
    ['decision', 'Use the smaller battery for the pilot run.', 'Decision: Use the smaller battery for the…'],
    ['point', 'we agreed to defer the migration until Q3', 'Highlight: we agreed to defer the migration…'],
    ['summary', 'Six words exactly in this claim', 'Overview: Six words exactly in this claim'],
    ['action', '  Call\tthe\nvendor  ', 'Follow-up: Call the vendor'],
    ['proposal', 'Try a smaller pilot', 'Idea: Try a smaller pilot'],
    ['question', 'Who owns the budget?', 'Open question: Who owns the budget?'],
    ['something-new', 'Kept anyway', 'Note: Kept anyway'],
    [undefined, 'No type', 'Note: No type'],
    ['decision', 'Supercalifragilisticexpialidocious words are never cut at all here', 'Decision: Supercalifragilisticexpialidocious words are never cut at…'],
  ];
  for (const [type, text, expected] of cases) {
    assert.equal(citationLabel({ claimType: type, claim: text }), expected, `${type}: ${text}`);
  }
  assert.equal(claimPreview(''), '');
  assert.equal(claimPreview(null), '');
});

test('a turn\'s citation row: resolved claims only, one or many', () => {
  const claims = [claim(0, 'decision', 'Use the smaller battery for the pilot run.'), claim(1, 'point', 'we agreed to defer the migration until Q3')];
  const cited = [{ turn: 3, claimOrdinals: [0, 1] }, { turn: 5, claimOrdinals: [1, 9] }, { turn: 7, claimOrdinals: [9] }, { turn: 3, claimOrdinals: [1] }];
  const cases = [
    [3, { summary: 'Cited by 2 note items', citations: [
      { ordinal: 0, label: 'Decision: Use the smaller battery for the…' },
      { ordinal: 1, label: 'Highlight: we agreed to defer the migration…' }] }],
    // A missing claim is dropped; one left reads as a single citation.
    [5, { summary: 'Cited in the note', citations: [{ ordinal: 1, label: 'Highlight: we agreed to defer the migration…' }] }],
    [7, null],
    [4, null],
    ['3', null],
    [3.5, null],
    [null, null],
  ];
  for (const [index, expected] of cases) {
    assert.deepEqual(turnCitationPresentation(cited, claims, index), expected, `turn ${index}`);
  }
  assert.equal(turnCitationPresentation(null, claims, 3), null);
  assert.equal(turnCitationPresentation(cited, null, 3), null);
  assert.equal(turnCitationPresentation([{ turn: 3 }], claims, 3), null);
});

test('the transcript header sentence', () => {
  const two = [{ turn: 1, claimOrdinals: [0] }, { turn: 4, claimOrdinals: [1, 2] }, { turn: 6, claimOrdinals: [] }];
  const cases = [
    [two, 48, '2 of 48 turns are cited by the note.'],
    [[{ turn: 0, claimOrdinals: [0] }], 1, '1 of 1 turn is cited by the note.'],
    [[], 48, null],
    [[{ turn: 6, claimOrdinals: [] }], 48, null],
    [two, 0, null],
    [two, -3, null],
    [two, 2.5, null],
    [two, undefined, null],
    [undefined, 48, null],
  ];
  for (const [cited, total, expected] of cases) {
    assert.equal(transcriptCitationSummary(cited, total), expected, `${JSON.stringify(cited)} / ${total}`);
  }
});

test('the popover shows the first span only, with the speaker and time of its turn', () => {
  const turns = [turn(3, 'We ship on Friday.', { start: 75.9 }), turn(5, 'Friday it is.'), turn(6, 'No speaker.', { speaker: null, start: null })];
  const two = claim(0, 'decision', 'Ship Friday', [
    { sourceTurnIndex: 3, start: 3, end: 7, text: 'ship' }, { sourceTurnIndex: 5, start: 0, end: 6, text: 'Friday' }]);
  const cases = [
    ['a claim citing turns 3 and 5 previews turn 3', two, turns, { text: 'ship', speaker: 'Them · 1:15', start: 75.9, sourceTurnIndex: 3 }],
    ['turn 3 missing: Unattributed and no time', two, [turns[1]], { text: 'ship', speaker: 'Unattributed', start: null, sourceTurnIndex: 3 }],
    ['no transcript at all', two, null, { text: 'ship', speaker: 'Unattributed', start: null, sourceTurnIndex: 3 }],
    ['a turn without a speaker or a time', claim(1, 'point', 'x', [{ sourceTurnIndex: 6, start: 0, end: 2, text: 'No' }]), turns,
      { text: 'No', speaker: 'Unattributed', start: null, sourceTurnIndex: 6 }],
    ['locators but no spans: nothing', { ...claim(2, 'decision', 'x'), locatorCount: 1 }, turns, null],
    ['a blank span: nothing', claim(3, 'decision', 'x', [{ sourceTurnIndex: 3, start: 0, end: 2, text: ' \n' }]), turns, null],
    ['no claim', null, turns, null],
  ];
  for (const [name, c, t, expected] of cases) assert.deepEqual(evidencePopoverPresentation(c, t), expected, name);
  // The span's text is shown unchanged, markup and line breaks included.
  const hostile = claim(4, 'decision', 'x', [{ sourceTurnIndex: 5, start: 0, end: 9, text: '<img src=x>\nnext' }]);
  assert.equal(evidencePopoverPresentation(hostile, turns).text, '<img src=x>\nnext');
});

test('the inspector shows the target and the neighbours that exist', () => {
  const turns = [0, 1, 2, 3, 4].map((i) => turn(i, `t${i}`));
  const shown = (target, list = turns) => inspectorTurns(list, target).map((t) => [t.turn.sourceTurnIndex, t.target]);
  assert.deepEqual(shown(0), [[0, true], [1, false]]);
  assert.deepEqual(shown(4), [[3, false], [4, true]]);
  assert.deepEqual(shown(2), [[1, false], [2, true], [3, false]]);
  // By source index, not by position: a gap leaves the neighbour out.
  assert.deepEqual(shown(2, [turn(0, 'a'), turn(2, 'b'), turn(5, 'c')]), [[2, true]]);
  assert.deepEqual(shown(9), []);
  assert.deepEqual(shown(null), []);
});

test('the popover sits under its claim, above it near the bottom edge, and inside the window', () => {
  const viewport = { width: 1000, height: 700 };
  const size = { width: 320, height: 120 };
  const cases = [
    ['room below', { left: 100, top: 200, bottom: 220 }, size, { left: 100, top: 228 }],
    ['near the bottom edge: above', { left: 100, top: 600, bottom: 620 }, size, { left: 100, top: 472 }],
    ['exactly 12 px to spare below', { left: 100, top: 540, bottom: 560 }, size, { left: 100, top: 568 }],
    ['right edge: pulled in', { left: 900, top: 200, bottom: 220 }, size, { left: 668, top: 228 }],
    ['left edge: pushed in', { left: 2, top: 200, bottom: 220 }, size, { left: 12, top: 228 }],
    ['no width yet: 320 px assumed', { left: 900, top: 200, bottom: 220 }, { width: 0, height: 120 }, { left: 668, top: 228 }],
    ['at the top with no room anywhere: kept 12 px in', { left: 100, top: 5, bottom: 690 }, size, { left: 100, top: 12 }],
  ];
  for (const [name, anchor, box, expected] of cases) assert.deepEqual(popoverPosition(anchor, box, viewport), expected, name);
});

const noteSelection = (extra = {}) => ({
  meetingId: 'm',
  note: {
    state: 'note',
    claims: [claim(0, 'decision', 'Ship <b>it</b>', [{ sourceTurnIndex: 1, start: 0, end: 4, text: 'Ship' }])],
    turnsCited: [{ turn: 1, claimOrdinals: [0] }],
  },
  transcript: { state: 'transcript', turns: [turn(0, 'a'), turn(1, 'Ship <img src=x onerror=alert(1)>'), turn(2, 'c', { withheld: true, text: '', speaker: null })] },
  evidenceSplit: { open: false, ordinal: null, turnIndex: null },
  ...extra,
});

test('citation markup escapes the claim text and appears only on a note\'s visible turns', () => {
  const selected = noteSelection();
  const row = renderTurnCitations(selected, selected.transcript.turns[1]);
  assert.match(row, /data-action="navigate-to-claim" data-ordinal="0">Decision: Ship &lt;b&gt;it&lt;\/b&gt;<\/button>/);
  assert.match(row, /Cited in the note/);
  assert.equal(renderTurnCitations(selected, { ...selected.transcript.turns[1], withheld: true }), '');
  assert.equal(renderTurnCitations(selected, selected.transcript.turns[0]), '');
  assert.equal(renderTurnCitations({ ...selected, note: { ...selected.note, state: 'transcript-only' } }, selected.transcript.turns[1]), '');
  assert.equal(renderTurnCitations(null, selected.transcript.turns[1]), '');
  assert.match(renderTranscriptCitationSummary(selected, selected.transcript), />1 of 3 turns are cited by the note\.</);
});

test('the inspector renders only while open with turns, escaping every text', () => {
  const closed = noteSelection();
  assert.equal(renderEvidenceInspector(closed), '');
  assert.equal(renderReaderWithEvidence(closed, '<article></article>'), '<div class="reader-layout"><article></article></div>');
  assert.equal(claimAnchorAttributes(closed, 0), ' aria-expanded="false"');

  const open = noteSelection({ evidenceSplit: { open: true, ordinal: 0, turnIndex: 1 } });
  const html = renderEvidenceInspector(open);
  assert.match(html, /aria-label="Close cited transcript"/);
  assert.match(html, /data-action="close-evidence-split"/);
  assert.match(html, /data-action="open-full-transcript">Open full transcript</);
  assert.match(html, /Ship &lt;img src=x onerror=alert\(1\)&gt;/);
  assert.doesNotMatch(html, /<img/);
  assert.match(html, /This turn was withheld by the voice check\./);
  assert.equal((html.match(/class="evidence-turn /g) || []).length, 3);
  assert.match(html, /class="evidence-turn evidence-target" data-turn-index="1"/);
  assert.match(renderReaderWithEvidence(open, '<article></article>'), /^<div class="reader-layout evidence-split-open"><article><\/article><aside/);
  assert.equal(claimAnchorAttributes(open, 0), ' aria-expanded="true" data-evidence-open="true"');
  assert.equal(claimAnchorAttributes(open, 1), ' aria-expanded="false"');

  // Open, but the transcript has no turns: nothing renders.
  const empty = noteSelection({ evidenceSplit: { open: true, ordinal: 0, turnIndex: 1 }, transcript: { state: 'stale', turns: [] } });
  assert.equal(renderEvidenceInspector(empty), '');
  assert.equal(claimAnchorAttributes(empty, 0), ' aria-expanded="false"');
});
