// The review sheets' decisions and copy: tables of cases for the retry
// presentation, the diff legend and word marks, the speaker and vocabulary
// sheets.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  isSystemAudioChannel, localVocabularyPresentation, pendingRetryResumes, recordingDevicePresentation,
  retryClearsNote, retryInputsOf, retryTurnDiffSegments, retryWarningText, speakerCorrectionPresentation,
  speakerCorrectionTarget, transcriptRetryDiffPresentation, transcriptRetryPresentation,
  transcriptRetryQualityKindLabel, transcriptRetryQualityPresentation, transcriptTurnsForSourceSpeaker,
  vocabularyUsesLabel,
} from '../../ui/review-sheets.mjs';

const DIGEST = 'a'.repeat(64);
const OTHER = 'b'.repeat(64);
const CANDIDATE = 'c'.repeat(64);
const pending = (extra = {}) => ({
  meetingId: 'm1', sourceTranscriptSha256: DIGEST, operationId: 'op-1', candidateTranscriptSha256: CANDIDATE, ...extra,
});
const eligible = (extra = {}) => ({
  meetingId: 'm1', transcriptMeetingId: 'm1', sourceDigest: DIGEST, audioRetentionState: 'retained', capture: 'idle',
  recovery: null, pending: null, ...extra,
});

test('the retry action: eligibility and its label', () => {
  const cases = [
    ['eligible, nothing pending', eligible(), 'Retry transcript'],
    ['digest with spaces and upper case', eligible({ sourceDigest: ` ${'A'.repeat(64)} ` }), 'Retry transcript'],
    ['a resuming candidate', eligible({ pending: pending() }), 'Review retry'],
    ['a candidate of another transcript', eligible({ pending: pending({ sourceTranscriptSha256: OTHER }) }), 'Retry transcript'],
    ['a candidate of another meeting', eligible({ pending: pending({ meetingId: 'm2' }) }), 'Retry transcript'],
    ['a candidate without operation', eligible({ pending: pending({ operationId: ' ' }) }), 'Retry transcript'],
    ['a candidate with a short digest', eligible({ pending: pending({ candidateTranscriptSha256: 'c1' }) }), 'Retry transcript'],
    ['audio released', eligible({ audioRetentionState: 'released' }), null],
    ['a capture not yet dismissed', eligible({ capture: 'transcript-ready' }), null],
    ['a capture running', eligible({ capture: 'recording' }), null],
    ['any recovery presentation', eligible({ recovery: { state: 'saved-note-unreadable' } }), null],
    ['transcript of another meeting', eligible({ transcriptMeetingId: 'm2' }), null],
    ['no meeting id', eligible({ meetingId: '', transcriptMeetingId: '' }), null],
    ['digest of 63 digits', eligible({ sourceDigest: 'a'.repeat(63) }), null],
    ['digest not hexadecimal', eligible({ sourceDigest: 'g'.repeat(64) }), null],
  ];
  for (const [name, inputs, label] of cases) {
    const shown = transcriptRetryPresentation(inputs);
    assert.equal(shown ? shown.label : null, label, name);
    if (shown) {
      assert.equal(shown.action, 'start-transcript-retry', name);
      assert.equal(shown.sourceTranscriptSha256, inputs.sourceDigest.trim(), name);
      assert.equal(shown.pending, label === 'Review retry' ? inputs.pending : null, name);
    }
  }
  assert.equal(pendingRetryResumes(null, 'm1', DIGEST), false);
});

test('the retry inputs come from the note, else the row', () => {
  const transcript = { meetingId: 'm1', currentTranscriptSha256: DIGEST };
  const fromRow = retryInputsOf({ row: { meetingId: 'm1' }, note: { audioRetention: { state: 'retained' } }, transcript },
    { capture: 'idle' }, null);
  assert.equal(transcriptRetryPresentation(fromRow).meetingId, 'm1');
  const fromNote = retryInputsOf({ row: { meetingId: 'm9' }, note: { meetingId: 'm1', audioRetention: { state: 'retained' } }, transcript },
    { capture: 'idle' }, null);
  assert.equal(transcriptRetryPresentation(fromNote).meetingId, 'm1');
  // Before the first snapshot the capture is unknown: no action.
  assert.equal(transcriptRetryPresentation(retryInputsOf({ row: { meetingId: 'm1' }, note: { audioRetention: { state: 'retained' } }, transcript }, null, null)), null);
});

test('capture quality: list and older map, labels and fallbacks', () => {
  assert.deepEqual(['silence', 'clipping', 'low-input', 'background-noise', 'hum', undefined].map(transcriptRetryQualityKindLabel),
    ['Silence', 'Clipping', 'Low input', 'Background noise', 'Observation', 'Observation']);
  assert.deepEqual(transcriptRetryQualityPresentation({
    state: 'checked', message: 'Two things.',
    observations: [{ kind: 'clipping', message: 'Loud.' }, { kind: 'silence', detail: 'Long gap.' }, { kind: 'x', status: 'seen' }, { kind: 'low-input' }],
  }), { state: 'checked', message: 'Two things.', observations: [
    { label: 'Clipping', detail: 'Loud.' }, { label: 'Silence', detail: 'Long gap.' },
    { label: 'Observation', detail: 'seen' }, { label: 'Low input', detail: 'Observed' }] });
  assert.deepEqual(transcriptRetryQualityPresentation({ observations: { 'background-noise': { status: 'present' }, silence: 'short', clipping: 3 } }), {
    state: 'unavailable', message: 'Capture-quality details are unavailable for this retry.',
    observations: [{ label: 'Background noise', detail: 'present' }, { label: 'Silence', detail: 'short' }, { label: 'Clipping', detail: 'Observed' }],
  });
  for (const quality of [null, undefined, {}, { state: '  ', message: '', observations: 'none' }]) {
    assert.deepEqual(transcriptRetryQualityPresentation(quality),
      { state: 'unavailable', message: 'Capture-quality details are unavailable for this retry.', observations: [] });
  }
});

test('recording device: identified, unknown, and the settings action only when asked for', () => {
  const identified = recordingDevicePresentation({ state: 'identified', nextAction: 'check-audio-input' });
  assert.equal(identified.title, 'Recording device recorded');
  assert.equal(identified.action, null);
  const asked = recordingDevicePresentation({ state: 'missing', nextAction: 'check-audio-input' });
  assert.equal(asked.state, 'unknown');
  assert.equal(asked.title, 'Recording device not verified');
  assert.equal(asked.detail, 'Murlo could not verify which microphone identity was recorded for this meeting.');
  assert.deepEqual(asked.action, { action: 'open-settings', label: 'Check audio input' });
  assert.equal(recordingDevicePresentation(null).action, null);
  assert.equal(recordingDevicePresentation({ state: 'unknown' }).action, null);
});

test('the diff legend never reads a diff that did not run as identical', () => {
  const spans = [{ turnIndex: 0, wordCount: 3, spans: [{ startWord: 1, endWord: 2 }] }];
  const empty = [{ turnIndex: 0, wordCount: 3, spans: [] }];
  const cases = [
    [{ state: 'computed', current: empty, candidate: spans }, true, 'Highlights show where the transcripts differ.'],
    [{ state: 'computed', current: spans, candidate: [] }, true, 'Highlights show where the transcripts differ.'],
    [{ state: 'computed', current: empty, candidate: empty }, true, 'No word-level differences found.'],
    [{ state: 'computed', current: [], candidate: [] }, true, 'No word-level differences found.'],
    [{ state: 'skipped', current: spans, candidate: spans }, false, 'These transcripts are too long to highlight word differences.'],
    [{ current: empty, candidate: empty }, false, 'These transcripts are too long to highlight word differences.'],
    [null, false, 'These transcripts are too long to highlight word differences.'],
  ];
  for (const [diff, computed, legend] of cases) {
    assert.deepEqual(transcriptRetryDiffPresentation(diff), { computed, legend }, JSON.stringify(diff));
  }
});

test('word marks: counted words only, separators kept exactly', () => {
  const marked = (text, entry) => retryTurnDiffSegments(text, entry).filter((s) => s.marked).map((s) => s.text);
  const joined = (text, entry) => retryTurnDiffSegments(text, entry).map((s) => s.text).join('');
  const abc = 'a  b\tc';
  const span = (startWord, endWord) => ({ startWord, endWord });
  const cases = [
    ['three words, the middle one changed', abc, { wordCount: 3, spans: [span(1, 2)] }, ['b']],
    ['counts differ', abc, { wordCount: 2, spans: [span(1, 2)] }, []],
    ['no count', abc, { spans: [span(0, 3)] }, []],
    ['no entry', abc, null, []],
    ['whole turn', abc, { wordCount: 3, spans: [span(0, 3)] }, ['a', 'b', 'c']],
    ['two spans', 'one two three four', { wordCount: 4, spans: [span(0, 1), span(3, 4)] }, ['one', 'four']],
    ['span past the end', abc, { wordCount: 3, spans: [span(2, 9)] }, ['c']],
    ['leading and trailing space', ' x y ', { wordCount: 2, spans: [span(1, 2)] }, ['y']],
    ['no-break space and line break separate words', 'x\u00A0y\nz', { wordCount: 3, spans: [span(1, 2)] }, ['y']],
    ['markup is a word like any other', '<b>bold</b> x', { wordCount: 2, spans: [span(0, 1)] }, ['<b>bold</b>']],
  ];
  for (const [name, text, entry, words] of cases) {
    assert.deepEqual(marked(text, entry), words, name);
    assert.equal(joined(text, entry), text, name);
  }
  const segments = retryTurnDiffSegments(abc, { wordCount: 3, spans: [span(1, 2)] });
  assert.deepEqual(segments.map((s) => [s.text, s.word, s.marked]),
    [['a', true, false], ['  ', false, false], ['b', true, true], ['\t', false, false], ['c', true, false]]);
  assert.deepEqual(retryTurnDiffSegments('', { wordCount: 0, spans: [] }), []);
  assert.deepEqual(retryTurnDiffSegments(undefined, null), []);
});

test('warnings and the generated-note warning', () => {
  assert.deepEqual([' low ', { message: 'Gap.' }, { message: '' }, 7, null].map(retryWarningText),
    [' low ', 'Gap.', 'Murlo reported a warning for this transcript.', 'Murlo reported a warning for this transcript.',
      'Murlo reported a warning for this transcript.']);
  assert.equal(retryClearsNote({ state: 'transcript-only' }), false);
  for (const note of [{ state: 'note' }, { state: 'extracts-only' }, {}, null]) assert.equal(retryClearsNote(note), true);
});

// (Me), (Them, corrected to Alex), (Them, corrected to Alex), (no speaker), (Them, withheld).
const TURNS = [
  { sourceTurnIndex: 0, sourceSpeaker: 'Me', speaker: 'Me', text: 'a' },
  { sourceTurnIndex: 1, sourceSpeaker: 'Them', speaker: 'Alex', speakerCorrected: true, text: 'b' },
  { sourceTurnIndex: 2, sourceSpeaker: 'Them', speaker: 'Alex', speakerCorrected: true, text: 'c' },
  { sourceTurnIndex: 3, sourceSpeaker: '', speaker: null, text: 'd' },
  { sourceTurnIndex: 4, sourceSpeaker: 'Them', speaker: 'Them', withheld: true, text: '' },
];

test('speaker sheet: source groups, channel copy and the first draft', () => {
  assert.deepEqual(['Them', null, 'Me'].map((s) => transcriptTurnsForSourceSpeaker(TURNS, s).length), [2, 1, 1]);
  assert.deepEqual(['Them', ' them ', 'THEM', 'Me', null, 'Them and me'].map(isSystemAudioChannel),
    [true, true, true, false, false, false]);
  const transcript = { meetingId: 'm1', currentTranscriptSha256: DIGEST, turns: TURNS };

  const them = speakerCorrectionTarget(transcript, 1);
  assert.deepEqual(them, { correction: { meetingId: 'm1', sourceTranscriptSha256: DIGEST, sourceSpeaker: 'Them', sourceLabel: 'Them' }, draft: 'Alex' });
  const channel = speakerCorrectionPresentation(them.correction, TURNS);
  assert.equal(channel.heading, 'Label system audio.');
  assert.equal(channel.fieldLabel, 'Review label');
  assert.equal(channel.submit, 'Save label');
  assert.equal(channel.lead, 'This changes the review label for 2 matching transcript turns. The retained transcript file stays unchanged.');
  assert.equal(channel.channelNote, 'System audio can contain several people. Changing this label names the whole channel, not individual voices.');

  const unattributed = speakerCorrectionTarget(transcript, 3);
  assert.deepEqual(unattributed.correction.sourceSpeaker, null);
  assert.equal(unattributed.correction.sourceLabel, 'Unattributed');
  assert.equal(unattributed.draft, '');
  const named = speakerCorrectionPresentation(unattributed.correction, TURNS);
  assert.equal(named.heading, 'Name this speaker.');
  assert.equal(named.fieldLabel, 'Speaker name');
  assert.equal(named.submit, 'Save speaker name');
  assert.equal(named.channelNote, '');
  assert.equal(named.lead, 'This changes the review label for 1 matching transcript turn. The retained transcript file stays unchanged.');

  // No sheet on a withheld turn, an unknown index or a transcript without digest.
  assert.equal(speakerCorrectionTarget(transcript, 4), null);
  assert.equal(speakerCorrectionTarget(transcript, 9), null);
  assert.equal(speakerCorrectionTarget({ ...transcript, currentTranscriptSha256: null }, 1), null);
});

test('vocabulary: availability and the uses line', () => {
  const transcript = { meetingId: 'm1', currentTranscriptSha256: ` ${DIGEST.toUpperCase()} ` };
  assert.deepEqual(localVocabularyPresentation({ selectedMeetingId: 'm1', transcript, capture: 'idle' }),
    { action: 'open-vocabulary', label: 'Vocabulary', meetingId: 'm1', sourceTranscriptSha256: DIGEST.toUpperCase() });
  const unavailable = [
    { selectedMeetingId: 'm1', transcript, capture: 'recording' },
    { selectedMeetingId: 'm1', transcript, capture: 'transcript-ready' },
    { selectedMeetingId: 'm2', transcript, capture: 'idle' },
    { selectedMeetingId: 'm1', transcript: { meetingId: 'm1', currentTranscriptSha256: 'abc' }, capture: 'idle' },
    { selectedMeetingId: '', transcript: { meetingId: '', currentTranscriptSha256: DIGEST }, capture: 'idle' },
    { selectedMeetingId: 'm1', transcript: null, capture: 'idle' },
  ];
  for (const inputs of unavailable) assert.equal(localVocabularyPresentation(inputs), null, JSON.stringify(inputs));
  assert.deepEqual([1, 0, 2, undefined, '3', Number.NaN].map(vocabularyUsesLabel), [
    '1 use in this meeting', '0 uses in this meeting', '2 uses in this meeting', '0 uses in this meeting',
    '0 uses in this meeting', '0 uses in this meeting']);
});
