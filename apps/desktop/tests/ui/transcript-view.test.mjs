// The transcript view's pure decisions and markup, case by case.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  renderTranscript, renderTranscriptDisclosure, renderTranscriptSearchArea, speakerButtonName,
  speakerSuggestionPresentation, transcriptActionScope, transcriptPlainText, transcriptSearchMatchLocator,
  transcriptSearchResultPresentation, transcriptSearchStatus, transcriptStamp, transcriptTurnsMatching,
  vocabularyOffered, withheldTurnPresentation, writeClipboard,
} from '../../ui/transcript-view.mjs';
import { transcriptSpeakerLabel } from '../../ui/view-model.mjs';

const DIGEST = 'ab'.repeat(32);

test('plain text: one stamped line per turn, withheld turns keep their place, empty ones go', () => {
  const turns = [
    { start: 0, speaker: 'Me', text: 'we agreed to defer the migration' },
    { start: 63, speaker: 'Me', text: 'secret words', withheld: true },
    { start: 125, speaker: 'Them', text: '  send the numbers Friday  ' },
    { start: 130, speaker: 'Them', text: '   ' },
    { start: 140, text: 'no speaker recorded' },
  ];
  assert.equal(transcriptPlainText(turns), [
    '[00:00] Me: we agreed to defer the migration',
    '[01:03] (withheld — a voice check set this turn aside)',
    '[02:05] Them: send the numbers Friday',
    '[02:20] Unattributed: no speaker recorded',
  ].join('\n'));
  assert.equal(transcriptPlainText([{ start: 1, speaker: 'Jo', speakerCorrected: true, sourceSpeaker: 'Them', text: 'hi' }]), '[00:01] Jo: hi');
  for (const empty of [[], null, undefined, 'turns', [{ start: 3, text: '' }], [null, 7]]) assert.equal(transcriptPlainText(empty), '');
});

test('stamp: whole seconds, negative and non-numeric as zero, minutes unwrapped', () => {
  const cases = [[0, '00:00'], [59.9, '00:59'], [63, '01:03'], [-5, '00:00'], ['75', '00:00'], [null, '00:00'],
    [Number.NaN, '00:00'], [Number.POSITIVE_INFINITY, '00:00'], [6000, '100:00'], [5999, '99:59']];
  for (const [start, expected] of cases) assert.equal(transcriptStamp(start), expected, String(start));
});

test('find: lower-cased containment, never a withheld turn; an empty query keeps every turn', () => {
  const turns = [
    { sourceTurnIndex: 0, text: 'Decide the release date' },
    { sourceTurnIndex: 1, text: 'release notes', withheld: true },
    { sourceTurnIndex: 2, text: 'Send the release recap' },
    { sourceTurnIndex: 3, text: 'Lunch' },
  ];
  const indexes = (query) => transcriptTurnsMatching(turns, query).map((t) => t.sourceTurnIndex);
  assert.deepEqual(indexes('RELEASE'), [0, 2]);
  assert.deepEqual(indexes('  recap '), [2]);
  assert.deepEqual(indexes(''), [0, 1, 2, 3]);
  assert.deepEqual(indexes('   '), [0, 1, 2, 3]);
  assert.deepEqual(indexes('notes'), []);
  const cases = [['RELEASE', 2, '2 matching moments.'], ['recap', 1, '1 matching moment.'], ['zz', 0, 'No matching moments.'],
    ['  ', 4, 'Find a phrase, decision, or follow-up.'], ['', 0, 'Find a phrase, decision, or follow-up.']];
  for (const [query, count, expected] of cases) assert.equal(transcriptSearchStatus(query, count), expected, query);
});

test('speaker labels and the correction control names', () => {
  assert.equal(transcriptSpeakerLabel({ speaker: '  Them  ' }), 'Them');
  assert.equal(transcriptSpeakerLabel({ speaker: '  ' }), 'Unattributed');
  assert.equal(transcriptSpeakerLabel({ speaker: 'Me', withheld: true }), '');
  assert.equal(speakerButtonName({ speakerCorrected: false }, 'Them'), 'Correct speaker name. Currently Them.');
  assert.equal(speakerButtonName({ speakerCorrected: true, sourceSpeaker: 'Them' }, 'Ana'), 'Change speaker name. Currently Ana, corrected from Them.');
  assert.equal(speakerButtonName({ speakerCorrected: true, sourceSpeaker: null }, 'Ana'), 'Change speaker name. Currently Ana, corrected from Unattributed.');
});

test('speaker suggestions: microphone turns only, every cluster name sound', () => {
  const suggestions = (clusters, hasOverlap = true, state = 'review-required') => ({ state, suggestion: { turns: [{ sourceTurnIndex: 4, clusters, hasOverlap }] } });
  const me = { sourceTurnIndex: 4, sourceSpeaker: 'Me', speaker: 'Me', text: 'x' };
  const cases = [
    [me, suggestions(['cluster-1', 'cluster-2']), 'Possible cluster-1 + cluster-2 · overlap'],
    [me, suggestions(['cluster-8'], false), 'Possible cluster-8'],
    [{ ...me, sourceSpeaker: 'Them' }, suggestions(['cluster-1', 'cluster-2']), null],
    [{ ...me, sourceSpeaker: 'Me ' }, suggestions(['cluster-1']), null],
    [me, suggestions(['cluster-1', 'cluster-9']), null],
    [me, suggestions(['cluster-0']), null],
    [me, suggestions(['cluster-12']), null],
    [me, suggestions([]), null],
    [me, suggestions(['cluster-1'], true, 'none'), null],
    [{ ...me, withheld: true }, suggestions(['cluster-1']), null],
    [{ ...me, sourceTurnIndex: 4.5 }, suggestions(['cluster-1']), null],
    [{ ...me, sourceTurnIndex: 5 }, suggestions(['cluster-1']), null],
    [me, null, null],
  ];
  for (const [turn, given, expected] of cases) {
    const shown = speakerSuggestionPresentation(turn, given);
    assert.equal(shown ? shown.text : null, expected, JSON.stringify([turn, given]));
  }
});

test('restore control: only for a withheld turn of the selected meeting, with a sound digest, while idle', () => {
  const turn = { sourceTurnIndex: 1, withheld: true };
  const ctx = { selectedMeetingId: 'm1', rowHandle: 'h1', transcript: { meetingId: 'm1', currentTranscriptSha256: ` ${DIGEST.toUpperCase()} ` }, captureState: 'idle' };
  const shown = withheldTurnPresentation(turn, ctx);
  assert.deepEqual({ label: shown.label, action: shown.action, index: shown.sourceTurnIndex }, { label: 'Restore this turn', action: 'restore-withheld-turn', index: 1 });
  const refused = [
    [{ ...turn, withheld: false }, ctx],
    [turn, { ...ctx, captureState: 'transcript-ready' }],
    [turn, { ...ctx, transcript: { ...ctx.transcript, currentTranscriptSha256: 'stale' } }],
    [turn, { ...ctx, transcript: { ...ctx.transcript, currentTranscriptSha256: DIGEST.slice(1) } }],
    [turn, { ...ctx, transcript: { ...ctx.transcript, meetingId: 'm2' } }],
    [turn, { ...ctx, rowHandle: '' }],
    [turn, { ...ctx, selectedMeetingId: '' }],
    [turn, { ...ctx, transcript: null }],
    [{ ...turn, sourceTurnIndex: 1.5 }, ctx],
    [{ ...turn, sourceTurnIndex: -1 }, ctx],
  ];
  for (const [t, c] of refused) assert.equal(withheldTurnPresentation(t, c), null, JSON.stringify([t, c]));
  assert.equal(vocabularyOffered(ctx), true);
  assert.equal(vocabularyOffered({ ...ctx, captureState: 'recording' }), false);
  assert.equal(vocabularyOffered({ ...ctx, transcript: { ...ctx.transcript, meetingId: 'm2' } }), false);
});

test('search hits: the locator, the status scope and the result presentation', () => {
  const cases = [
    [{ sourceTurnIndex: 3, start: 4, end: 9 }, { sourceTurnIndex: 3, start: 4, end: 9, transcriptSha256: null }],
    [{ sourceTurnIndex: 0, start: null, end: 'x' }, { sourceTurnIndex: 0, start: null, end: null, transcriptSha256: null }],
    [{ sourceTurnIndex: 0, start: Number.NaN, end: Number.POSITIVE_INFINITY }, { sourceTurnIndex: 0, start: null, end: null, transcriptSha256: null }],
    [{ sourceTurnIndex: null }, null], [{}, null], [{ sourceTurnIndex: -1 }, null], [{ sourceTurnIndex: 2.5 }, null],
    [{ sourceTurnIndex: '3' }, null], [null, null],
  ];
  for (const [reply, expected] of cases) assert.deepEqual(transcriptSearchMatchLocator(reply), expected, JSON.stringify(reply));
  assert.equal(transcriptActionScope('copy-library-transcript'), 'library');
  assert.equal(transcriptActionScope('copy-current-transcript'), 'current');
  const rows = [{ meetingId: 'm1', label: ' Budget ', createdAtEpochSeconds: 0 }, { meetingId: 'm2', label: '', createdAtEpochSeconds: 0 }];
  assert.deepEqual(transcriptSearchResultPresentation({ meetingId: 'm1', kind: 'transcript', text: 'the budget' }, rows).title, 'Budget');
  assert.match(transcriptSearchResultPresentation({ meetingId: 'm2', kind: 'meeting', text: 'x' }, rows).title, /^Meeting · /);
  assert.equal(transcriptSearchResultPresentation({ meetingId: 'm2', kind: 'meeting', text: 'x' }, rows).snippet, "Matched this meeting's title or folder.");
  assert.deepEqual(transcriptSearchResultPresentation({ meetingId: 'm9', kind: 'withheld', text: 'secret' }, rows),
    { title: 'Meeting', snippet: 'A voice check withheld this matching turn. It is not shown as transcript text.', date: '' });
});

const ctxFor = (overrides = {}) => ({
  busyAction: '', status: '', query: '', meetingId: 'm1', rowHandle: 'h1', captureState: 'idle',
  transcript: { meetingId: 'm1', state: 'transcript', currentTranscriptSha256: DIGEST, transcriptFileHandle: 'f1' },
  offered: () => true, ...overrides,
});

const HOSTILE = '<img src=x onerror="alert(1)">';

test('workspace markup: escaped text, withheld lines without speaker, correction buttons, notes', () => {
  const turns = [
    { sourceTurnIndex: 0, sourceSpeaker: 'Me', speaker: `Ana ${HOSTILE}`, speakerCorrected: true, start: 0, text: `hi ${HOSTILE}` },
    { sourceTurnIndex: 1, sourceSpeaker: 'Me', speaker: 'Me', start: 2, text: 'stored words', withheld: true },
    { sourceTurnIndex: 2, sourceSpeaker: 'Them', speaker: 'Them', start: 4, text: 'fine' },
  ];
  const html = renderTranscript(turns, 'Source transcript', 'detail', { copyAction: 'copy-library-transcript', workspace: true, targetTurnIndex: 2,
    speakerSuggestions: { state: 'unavailable', message: ` ${HOSTILE}` } }, ctxFor());
  assert.ok(!html.includes('<img'), 'no markup from outside text');
  assert.ok(html.includes('hi &lt;img src=x onerror=&quot;alert(1)&quot;&gt;'));
  assert.ok(!html.includes('stored words'));
  assert.ok(html.includes('This turn was withheld by the voice check.'));
  assert.equal((html.match(/data-action="open-speaker-correction"/g) || []).length, 2);
  assert.ok(html.includes('aria-label="Change speaker name. Currently Ana &lt;img'));
  assert.ok(html.includes('<span class="speaker-corrected">Corrected</span>'));
  assert.ok(html.includes('data-action="restore-withheld-turn" data-source-turn-index="1"'));
  assert.ok(/data-turn-index="2" data-target="true" tabindex="-1"/.test(html));
  assert.ok(html.includes('Speaker names corrected here are a local review layer. The retained transcript file is unchanged.'));
  assert.ok(html.includes('<p class="caption transcript-note"> &lt;img'));
  // Without a digest, or without a handler on the page, names are plain text.
  for (const ctx of [ctxFor({ transcript: { meetingId: 'm1' } }), ctxFor({ offered: () => false })]) {
    const plain = renderTranscript(turns, 't', 'd', { workspace: true }, ctx);
    assert.ok(!plain.includes('open-speaker-correction'));
    assert.ok(plain.includes('<span class="turn-speaker">Them</span>'));
    assert.ok(!plain.includes('transcript-actions'), 'no action row without an action word');
  }
  const filtered = renderTranscript(turns, 't', 'd', { workspace: true }, ctxFor({ query: 'nothing here' }));
  assert.ok(filtered.includes('No retained transcript turn matches that search.'));
  assert.ok(filtered.includes('data-action="clear-transcript-search"'));
  assert.ok(renderTranscript([], 't', 'd', { workspace: true }, ctxFor()).includes('No transcript turns are available.'));
});

test('actions row: busy captions, export needs a file handle, the plain list has no search', () => {
  const turns = [{ sourceTurnIndex: 0, speaker: 'Me', start: 0, text: 'a' }];
  const options = { copyAction: 'copy-library-transcript', openFileAction: 'open-library-transcript-file', exportAction: 'export-meeting', vocabularyAction: 'open-vocabulary', workspace: true };
  const idle = renderTranscript(turns, 't', 'd', options, ctxFor({ status: 'Copied.' }));
  assert.ok(idle.includes('aria-label="Transcript actions"'));
  assert.ok(idle.includes('>Copy transcript</button>') && idle.includes('>Open transcript file</button>') && idle.includes('>Vocabulary</button>'));
  assert.ok(idle.includes('data-scope="library">Copied.</p>'));
  assert.ok(/data-action="export-meeting">Export meeting</.test(idle));
  assert.ok(renderTranscript(turns, 't', 'd', options, ctxFor({ busyAction: 'open-library-transcript-file' })).includes('data-action="open-library-transcript-file" disabled>Opening…'));
  assert.ok(renderTranscript(turns, 't', 'd', options, ctxFor({ busyAction: 'export-meeting' })).includes('data-action="export-meeting" disabled>Exporting…'));
  assert.ok(renderTranscript(turns, 't', 'd', options, ctxFor({ transcript: { meetingId: 'm1', currentTranscriptSha256: DIGEST } })).includes('data-action="export-meeting" disabled>Export meeting'));
  const plain = renderTranscript(turns, 'Transcript', 'd', { copyAction: 'copy-current-transcript', workspace: false }, ctxFor({ status: 'Nothing to copy.' }));
  assert.ok(plain.includes('data-scope="current">Nothing to copy.</p>'));
  assert.ok(!plain.includes('transcript-search') && !plain.includes('open-speaker-correction'));
});

test('disclosure: nothing without turns or message, forced open by a match, the analysis paragraph', () => {
  const transcript = { state: 'transcript', meetingId: 'm1', currentTranscriptSha256: DIGEST, turns: [{ sourceTurnIndex: 0, start: 0, text: 'a' }] };
  assert.equal(renderTranscriptDisclosure({ ...transcript, turns: [], message: 'gone' }, { state: 'transcript-unavailable' }, null, ctxFor()), '');
  assert.equal(renderTranscriptDisclosure({ ...transcript, turns: [], message: ' ' }, null, null, ctxFor()), '');
  assert.equal(renderTranscriptDisclosure(null, null, null, ctxFor()), '');
  assert.ok(renderTranscriptDisclosure({ state: 'stale', turns: [], message: `gone ${HOSTILE}` }, null, null, ctxFor()).includes('<div class="message-card"><p>gone &lt;img'));
  const closed = renderTranscriptDisclosure(transcript, null, null, ctxFor());
  assert.ok(closed.startsWith('<details class="reader-transcript" id="reader-transcript"><summary>Full transcript'));
  assert.ok(closed.includes('>Analyze speakers</button> Runs locally on the retained microphone recording.'));
  assert.ok(closed.includes('data-action="open-vocabulary"'));
  const open = renderTranscriptDisclosure(transcript, null, null, ctxFor({ match: { sourceTurnIndex: 0 }, busyAction: 'analyze-speakers', captureState: 'transcript-ready' }));
  assert.ok(open.includes('id="reader-transcript" open>'));
  assert.ok(open.includes('data-target="true"'));
  assert.ok(open.includes('disabled>Analyzing speakers…</button>'));
  assert.ok(!open.includes('open-vocabulary'), 'no vocabulary while a capture is not idle');
  assert.ok(!renderTranscriptDisclosure(transcript, null, null, ctxFor({ meetingId: '' })).includes('analyze-speakers'));
});

test('search across meetings: only behind the marker with a filter, quiet while recording, escaped results', () => {
  const library = { searchProbeEnabled: true };
  const base = { library, search: ' budget ', captureInProgress: false, results: null, rows: [], busyAction: '', sidebarKind: 'list' };
  assert.ok(renderTranscriptSearchArea(base).includes('data-query="budget"'));
  assert.ok(renderTranscriptSearchArea(base).includes('Search transcripts for “budget”'));
  for (const off of [{ library: { searchProbeEnabled: false } }, { search: '  ' }, { sidebarKind: 'loading' }, { sidebarKind: 'recovery' }, { library: null }]) {
    assert.equal(renderTranscriptSearchArea({ ...base, ...off }), '', JSON.stringify(off));
  }
  assert.ok(renderTranscriptSearchArea({ ...base, sidebarKind: 'no-match' }).includes('search-transcripts'));
  assert.equal(renderTranscriptSearchArea({ ...base, captureInProgress: true }),
    '<p class="caption transcript-search-affordance">Search across meetings is unavailable while recording.</p>');
  const none = renderTranscriptSearchArea({ ...base, results: { state: 'no-results', message: 'No retained text matched that search.', results: [] } });
  assert.ok(none.includes('data-state="no-results">No retained text matched that search.</p>'));
  const found = renderTranscriptSearchArea({ ...base, results: { state: 'results', results: [{ handle: 'r1', meetingId: 'm1', kind: 'transcript', text: HOSTILE }] } });
  assert.ok(found.includes('aria-label="Transcript search results"') && found.includes('data-action="open-search-result" data-handle="r1"'));
  assert.ok(!found.includes('<img'));
});

test('clipboard: the interface when there is one, else a hidden field; a refused copy fails', async () => {
  const written = [];
  assert.equal(await writeClipboard('abc', null, { clipboard: { writeText: async (text) => { written.push(text); } } }), true);
  assert.deepEqual(written, ['abc']);
  await assert.rejects(writeClipboard('abc', null, { clipboard: { writeText: async () => { throw new Error('denied'); } } }));
  for (const outcome of [true, false]) {
    const fields = [];
    let refocused = 0;
    const focused = { focus: () => { refocused += 1; } };
    const doc = {
      activeElement: focused,
      body: { appendChild: (field) => fields.push(field) },
      createElement: () => ({ style: {}, setAttribute() {}, select() { this.selected = true; }, remove() { this.removed = true; } }),
      execCommand: (command) => command === 'copy' && outcome,
    };
    assert.equal(await writeClipboard('abc', doc, {}), outcome);
    assert.equal(fields[0].value, 'abc');
    assert.equal(fields[0].readOnly, true);
    assert.ok(fields[0].selected && fields[0].removed);
    assert.equal(refocused, 1);
  }
});
