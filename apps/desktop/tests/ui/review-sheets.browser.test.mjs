// The reader's review sheets in headless chromium, through the loopback page
// bridge to the real dispatcher and the real start-up, on meetings written by
// murlo-library-seed. The retry runs for real: the meeting's recordings are
// flite speech and the packaged stand-in worker decodes them again. The
// speaker and vocabulary sheets open from the transcript workspace's buttons.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { WAIT, violations, recordCommands, returningUserDir, seedMeeting, fulfill, missing, scratch, pageSuite, suiteBridge, suiteContext } from './harness.mjs';

// The retry decodes the speech again under a 30 s deadline.
const RETRY_WAIT = { timeout: 120_000 };
// The worker's pass gives up after 24 s and the desktop waits 30 s for its
// answer. A start refused after that long is the answer a user gets on a
// machine too busy to decode in time, and the message's own advice is to try
// again; a start refused sooner was refused for another reason.
const PASS_BOUND_MS = 24_000;

// Runs `attempt` (which answers { answer, elapsed } in ms) and, when it was
// refused at the time bound, once more, saying so.
async function startRetry(t, tab, attempt, again) {
  const first = await attempt();
  if (first.answer.ok || first.elapsed < PASS_BOUND_MS) return first;
  t.diagnostic(`retry start refused after ${first.elapsed} ms, at the worker's time bound; trying again: ${JSON.stringify(first.answer)}`);
  await tab.waitForSelector('#toast-error', WAIT);
  await tab.click('#toast-error [data-action="clear-error"]');
  if (again) await again();
  return attempt();
}

pageSuite('pages-review-');

const dataDir = (name) => returningUserDir(scratch, name);

const seed = seedMeeting;

function speech(name, text) {
  const out = join(scratch, `${name}.wav`);
  execFileSync('flite', ['-voice', 'awb', '-t', text, '-o', out]);
  return out;
}

async function startOn(t, dir) {
  return suiteBridge(t, dir);
}

async function newPage(t) {
  const context = await suiteContext(t, { viewport: { width: 1200, height: 900 } });
  return { context, tab: await context.newPage() };
}

// The commands the page sent, in order, and the replies it got.

function recordReplies(tab, command) {
  const replies = [];
  tab.on('response', async (response) => {
    if (response.url().endsWith(`/invoke/${command}`) && response.request().method() === 'POST') {
      try {
        replies.push(await response.json());
      } catch (_) {
        // A preflight or a body already gone.
      }
    }
  });
  return replies;
}

const readerFor = (meetingId) => document.querySelector(`.meeting-reader[data-meeting-id="${meetingId}"]`) !== null;
const now = () => Math.floor(Date.now() / 1000);

// Start-up restores the newest meeting's transcript as the finished capture;
// the review commands wait for an idle capture, so the test dismisses it the
// way the capture pane does and lets the page's poll see it.
async function dismissRestoredCapture(tab) {
  await tab.evaluate(() => globalThis.__SHELL__.core.invoke('dismiss_meeting'));
  await tab.waitForFunction(() => document.querySelector('.app-shell')?.dataset.capture === 'idle', null, WAIT);
}

// The full transcript disclosure, opened once.
async function openTranscript(tab) {
  if (await tab.getAttribute('#reader-transcript', 'open') === null) await tab.click('#reader-transcript summary');
}

const text = (tab, selector) => tab.textContent(selector);
const texts = (tab, selector) => tab.$$eval(selector, (list) => list.map((e) => e.textContent));
const focusedAction = (tab) => tab.evaluate(() => document.activeElement?.dataset?.action || document.activeElement?.dataset?.field || '');

// Clicks the retry action and waits for the start's answer.
async function timedStart(tab) {
  const started = tab.waitForResponse((r) => r.url().endsWith('/invoke/transcript_retry_start') && r.request().method() === 'POST', RETRY_WAIT);
  const clickedAt = Date.now();
  await tab.click('[data-action="start-transcript-retry"]');
  const answer = await (await started).json();
  return { answer, elapsed: Date.now() - clickedAt };
}

const RETRY_ID = '3c1a9e20-7b5d-4f0e-8a61-2d4b6c8e0f11';
const OTHER_ID = '3c1a9e20-7b5d-4f0e-8a61-2d4b6c8e0f13';

test('retry: the comparison marks differing words, decide later keeps it for review, Use retry reopens with the new transcript', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('retry');
  const mic = speech('mic', 'hello world this is the first speaker talking');
  const system = speech('system', 'the quick brown fox jumps over the lazy dog');
  // The stored transcript is not what the speech says, so the retry differs.
  seed(dir, RETRY_ID, now() - 3_600, ['hello world this is the last speaker talking', 'a quick brown fox jumps over <b>the</b> dog'],
    ['--legs', mic, system]);
  seed(dir, OTHER_ID, now() - 7_200, ['Another meeting.']);
  const bridge = await startOn(t, dir);
  const { context, tab } = await newPage(t);
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, RETRY_ID, WAIT);

  // While the capture is not dismissed there is no retry action.
  assert.equal(await tab.getAttribute('.app-shell', 'data-capture'), 'transcript-ready');
  assert.equal(await tab.locator('[data-action="start-transcript-retry"]').count(), 0);
  await dismissRestoredCapture(tab);
  await tab.waitForSelector('[data-action="start-transcript-retry"]', WAIT);
  assert.equal(await text(tab, '.retry-action h2'), 'Transcript retry');
  assert.equal(await text(tab, '.retry-action .caption'), 'Run a local retry, then compare it with the retained transcript before deciding.');
  assert.equal(await text(tab, '[data-action="start-transcript-retry"]'), 'Retry transcript');

  // A transcript without attribution: the speaker sheet names the unattributed
  // group, starting empty, and "Use source label" fills in "Unattributed".
  await openTranscript(tab);
  await tab.click('.speaker-button[data-source-turn-index="0"]');
  await tab.waitForSelector('.speaker-sheet', WAIT);
  assert.equal(await text(tab, '#speaker-sheet-title'), 'Name this speaker.');
  assert.equal(await text(tab, '.speaker-sheet label'), 'Speaker name');
  assert.equal(await text(tab, '.speaker-lead'),
    'This changes the review label for 2 matching transcript turns. The retained transcript file stays unchanged.');
  assert.equal(await tab.locator('.speaker-channel-note').count(), 0);
  assert.equal(await text(tab, '.speaker-source strong'), 'Unattributed');
  assert.equal(await tab.inputValue('[data-field="speaker-name"]'), '');
  assert.equal(await tab.isDisabled('[data-submit="speaker-correction"]'), true);
  assert.equal(await text(tab, '[data-submit="speaker-correction"]'), 'Save speaker name');
  await tab.click('[data-action="use-source-speaker"]');
  assert.equal(await tab.inputValue('[data-field="speaker-name"]'), 'Unattributed');
  assert.equal(await focusedAction(tab), 'speaker-name');
  assert.equal(await tab.isDisabled('[data-submit="speaker-correction"]'), false);
  await tab.click('.speaker-sheet .sheet-actions [data-action="close-modal"]');
  await tab.waitForFunction(() => !document.querySelector('.speaker-sheet'), null, WAIT);

  // Start: the button waits. The test holds the request back until another
  // meeting has taken the reader, so the library's real answer arrives late.
  const isStart = (r) => r.url().endsWith('/invoke/transcript_retry_start') && r.method() === 'POST';
  const lateStart = async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    const hold = async (route) => {
      if (route.request().method() === 'POST') await held;
      return route.continue();
    };
    await context.route('**/invoke/transcript_retry_start', hold);
    const startsSent = sent.filter((s) => s.command === 'transcript_retry_start').length;
    const requested = tab.waitForRequest(isStart, WAIT);
    const started = tab.waitForResponse((r) => isStart(r.request()), RETRY_WAIT);
    await tab.click('[data-action="start-transcript-retry"]');
    assert.equal(await text(tab, '[data-action="start-transcript-retry"]'), 'Preparing retry…');
    assert.equal(await tab.isDisabled('[data-action="start-transcript-retry"]'), true);
    // The page may send the request after the button shows it waits; the
    // recorded command is there once the browser has sent it.
    await requested;
    const start = sent.filter((s) => s.command === 'transcript_retry_start')[startsSent];
    assert.ok(start, 'the retry start was sent');
    await tab.click(`.library-row[data-meeting-id="${OTHER_ID}"]`);
    await tab.waitForFunction(readerFor, OTHER_ID, WAIT);
    // The other meeting's retry is its own: not marked as preparing.
    assert.equal(await text(tab, '[data-action="start-transcript-retry"]'), 'Retry transcript');
    assert.equal(await tab.isDisabled('[data-action="start-transcript-retry"]'), false);
    const releasedAt = Date.now();
    release();
    const answer = await (await started).json();
    const elapsed = Date.now() - releasedAt;
    await context.unroute('**/invoke/transcript_retry_start', hold);
    return { answer, elapsed, start };
  };
  // Refused at the bound, the late start is made again from the first meeting.
  const backToRetried = async () => {
    await tab.click(`.library-row[data-meeting-id="${RETRY_ID}"]`);
    await tab.waitForFunction(readerFor, RETRY_ID, WAIT);
  };
  // The retry itself must have made a candidate: a refused start leaves
  // nothing to review, and says so here rather than as a missing "Review
  // retry" below.
  const { answer: startAnswer, elapsed: startTook, start } = await startRetry(t, tab, lateStart, backToRetried);
  assert.equal(startAnswer.ok, true, `the retry start was refused after ${startTook} ms: ${JSON.stringify(startAnswer)}`);
  start.reply = startAnswer.value;
  // Back on the first meeting the candidate waits in the library: the late
  // comparison opened nothing, the button is no longer preparing, and
  // reviewing opens the comparison without starting again.
  const startsBefore = sent.filter((s) => s.command === 'transcript_retry_start').length;
  await tab.click(`.library-row[data-meeting-id="${RETRY_ID}"]`);
  await tab.waitForFunction((id) => document.querySelector('[data-action="start-transcript-retry"]')?.textContent === 'Review retry'
    && document.querySelector('.meeting-reader')?.dataset.meetingId === id, RETRY_ID, WAIT);
  assert.equal(await tab.locator('.retry-sheet').count(), 0);
  assert.equal(await tab.isDisabled('[data-action="start-transcript-retry"]'), false);
  await tab.click('[data-action="start-transcript-retry"]');
  await tab.waitForSelector('.retry-sheet', WAIT);
  assert.equal(sent.filter((s) => s.command === 'transcript_retry_start').length, startsBefore);
  assert.equal(start.args.meetingId, RETRY_ID);
  assert.match(start.args.sourceTranscriptSha256, /^[0-9a-f]{64}$/);
  assert.equal(await text(tab, '#retry-sheet-title'), 'Compare before changing the source.');
  assert.equal(await focusedAction(tab), 'decide-retry-later');
  assert.equal(await tab.getAttribute('.retry-sheet .sheet-close', 'aria-label'), 'Decide later');
  assert.equal(await text(tab, '.retry-quality h3'), 'Capture quality');
  assert.equal(await text(tab, '.retry-legend'), 'Highlights show where the transcripts differ.');
  assert.deepEqual(await texts(tab, '.retry-column > h3'), ['Current', 'Retry candidate']);
  assert.equal(await tab.getAttribute('.retry-column:first-child .retry-turns', 'aria-label'), 'Current transcript turns');
  assert.equal(await tab.getAttribute('.retry-column:last-child .retry-turns', 'aria-label'), 'Retry candidate transcript turns');
  // The stored words the speech does not say are marked on the current side,
  // one word per mark, and the stored markup stays text.
  const currentMarks = await texts(tab, '.retry-column:first-child mark.retry-diff');
  assert.ok(currentMarks.includes('last'), JSON.stringify(currentMarks));
  for (const word of currentMarks) assert.match(word, /^\S+$/);
  assert.ok(await tab.locator('.retry-column:last-child mark.retry-diff').count() > 0);
  assert.deepEqual(await texts(tab, '.retry-column:first-child .turn-text'),
    ['hello world this is the last speaker talking', 'a quick brown fox jumps over <b>the</b> dog']);
  assert.equal(await tab.locator('.retry-sheet b').count(), 0);
  const candidateTexts = await texts(tab, '.retry-column:last-child .turn-text');
  // A transcript-only meeting has no generated note to lose.
  assert.equal(await tab.getAttribute('.meeting-reader', 'data-note-state'), 'transcript-only');
  assert.equal(await tab.locator('.retry-note-warning').count(), 0);

  // Decide later: no command, the action reads "Review retry" and has the focus.
  const beforeLater = sent.length;
  await tab.click('.sheet-actions [data-action="decide-retry-later"]');
  await tab.waitForFunction(() => !document.querySelector('.retry-sheet'), null, WAIT);
  assert.equal(await text(tab, '[data-action="start-transcript-retry"]'), 'Review retry');
  assert.equal(await text(tab, '.retry-action .caption'), 'A retry is ready to review. Keep the retained transcript or explicitly use the retry.');
  assert.equal(await focusedAction(tab), 'start-transcript-retry');
  // Reviewing it again opens the same comparison without asking the library.
  await tab.click('[data-action="start-transcript-retry"]');
  await tab.waitForSelector('.retry-sheet', WAIT);
  assert.deepEqual(sent.slice(beforeLater).map((s) => s.command), []);
  assert.deepEqual(await texts(tab, '.retry-column:last-child .turn-text'), candidateTexts);
  await tab.keyboard.press('Escape');
  await tab.waitForFunction(() => !document.querySelector('.retry-sheet'), null, WAIT);

  // A fresh open of the meeting finds the candidate pending in the library.
  const pendingRead = tab.waitForResponse((r) => r.url().endsWith('/invoke/transcript_retry_pending') && r.request().method() === 'POST', WAIT);
  await tab.click(`.library-row[data-meeting-id="${RETRY_ID}"]`);
  const pendingReply = await (await pendingRead).json();
  assert.equal(pendingReply.value.operationId, start.reply.operationId);
  await tab.waitForFunction(() => document.querySelector('[data-action="start-transcript-retry"]')?.textContent === 'Review retry', null, WAIT);
  await tab.click('[data-action="start-transcript-retry"]');
  await tab.waitForSelector('.retry-sheet', WAIT);

  // A decision answered without an outcome keeps the sheet open with its message.
  let refused = 0;
  await context.route('**/invoke/transcript_retry_decide', async (route) => {
    if (route.request().method() !== 'POST' || refused > 0) return route.continue();
    refused += 1;
    return fulfill(route, bridge, { ok: true, value: { message: 'Not saved <i>yet</i>.' } });
  });
  await tab.click('[data-action="use-retry-transcript"]');
  await tab.waitForSelector('#toast-error', WAIT);
  assert.equal(await text(tab, '#toast-error p'), 'Not saved <i>yet</i>.');
  assert.equal(await tab.locator('.retry-sheet').count(), 1);
  await tab.click('[data-action="clear-error"]');

  // Use retry: the notice, and the meeting reopened on fresh handles with the candidate.
  const beforeUse = sent.length;
  const decided = tab.waitForResponse((r) => r.url().endsWith('/invoke/transcript_retry_decide') && r.request().method() === 'POST', WAIT);
  await tab.click('[data-action="use-retry-transcript"]');
  const decision = (await (await decided).json()).value;
  assert.equal(decision.outcome, 'candidate-promoted');
  await tab.waitForFunction(() => !document.querySelector('.retry-sheet'), null, WAIT);
  await tab.waitForFunction(() => document.querySelector('[data-action="start-transcript-retry"]')?.textContent === 'Retry transcript', null, WAIT);
  const after = sent.slice(beforeUse).map((s) => s.command);
  assert.equal(after[0], 'transcript_retry_decide', JSON.stringify(after));
  assert.equal(sent[beforeUse].args.decision, 'use-retry');
  const listAt = after.indexOf('library_snapshot');
  assert.ok(listAt > 0 && after.indexOf('library_open_note') > listAt && after.indexOf('library_open_transcript') > listAt, JSON.stringify(after));
  // The library's own sentence is the notice.
  assert.equal(await text(tab, '#toast-notice p'), decision.message);
  await openTranscript(tab);
  assert.deepEqual(await texts(tab, '.transcript-workspace .turn-text'), candidateTexts);

  // Retried again, the second pass hears what the promoted transcript says:
  // the diff ran and found nothing, which the legend says as such.
  await tab.click('[data-action="clear-notice"]');
  const { answer: againAnswer, elapsed: againTook } = await startRetry(t, tab, () => timedStart(tab));
  // How long it took tells a refusal at once (a meeting held elsewhere) from
  // one at the worker's 30 s bound.
  assert.equal(againAnswer.ok, true,
    `the second retry start was refused after ${againTook} ms: ${JSON.stringify(againAnswer)}; `
    + `sent meanwhile: ${JSON.stringify(sent.slice(beforeUse).map((s) => s.command))}`);
  await tab.waitForSelector('.retry-sheet', WAIT);
  const again = sent.filter((s) => s.command === 'transcript_retry_start').at(-1);
  assert.notEqual(again.args.sourceTranscriptSha256, start.args.sourceTranscriptSha256);
  assert.equal(await text(tab, '.retry-legend'), 'No word-level differences found.');
  assert.equal(await tab.locator('mark.retry-diff').count(), 0);
  await tab.click('.retry-sheet .sheet-close');
  await tab.waitForFunction(() => !document.querySelector('.retry-sheet'), null, WAIT);
  assert.equal(await text(tab, '[data-action="start-transcript-retry"]'), 'Review retry');
  assert.equal(await tab.locator('#toast-error').count(), 0);
  assert.deepEqual(await violations(tab), []);
});

const SPEAKER_ID = '3c1a9e20-7b5d-4f0e-8a61-2d4b6c8e0f12';

test('speaker sheet: "Them" saves a label for its channel; vocabulary: add, edit, disable and delete round trip', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('speaker');
  seed(dir, SPEAKER_ID, now() - 3_600,
    [['Me', 'Let us begin.'], ['Them', 'Ship it on Friday.'], ['Them', 'Friday works <b>for</b> us.'], ['Me!', 'Set aside.']]);
  const bridge = await startOn(t, dir);
  const { tab } = await newPage(t);
  const sent = recordCommands(tab);
  const transcripts = recordReplies(tab, 'library_open_transcript');
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, SPEAKER_ID, WAIT);
  await dismissRestoredCapture(tab);

  // "Them": the channel copy, two matching turns, the field bounded.
  await openTranscript(tab);
  // A withheld turn offers no speaker sheet.
  assert.equal(await tab.locator('.speaker-button[data-source-turn-index="3"]').count(), 0);
  await tab.click('.speaker-button[data-source-turn-index="1"]');
  await tab.waitForSelector('.speaker-sheet', WAIT);
  assert.equal(await text(tab, '#speaker-sheet-title'), 'Label system audio.');
  assert.equal(await text(tab, '.speaker-sheet label'), 'Review label');
  assert.equal(await text(tab, '.speaker-lead'),
    'This changes the review label for 2 matching transcript turns. The retained transcript file stays unchanged.');
  assert.equal(await text(tab, '.speaker-channel-note'),
    'System audio can contain several people. Changing this label names the whole channel, not individual voices.');
  assert.equal(await text(tab, '.speaker-source strong'), 'Them');
  assert.equal(await tab.inputValue('[data-field="speaker-name"]'), 'Them');
  assert.equal(await focusedAction(tab), 'speaker-name');
  await tab.fill('[data-field="speaker-name"]', '   ');
  assert.equal(await tab.isDisabled('[data-submit="speaker-correction"]'), true);
  await tab.fill('[data-field="speaker-name"]', '');
  await tab.keyboard.type('x'.repeat(81));
  assert.equal((await tab.inputValue('[data-field="speaker-name"]')).length, 80);
  await tab.fill('[data-field="speaker-name"]', 'Guests <i>of</i> honour');
  assert.equal(await text(tab, '[data-submit="speaker-correction"]'), 'Save label');
  const beforeSave = sent.length;
  await tab.press('[data-field="speaker-name"]', 'Enter');
  await tab.waitForFunction(() => !document.querySelector('.speaker-sheet'), null, WAIT);
  await tab.waitForSelector('#toast-notice', WAIT);
  const saved = sent.slice(beforeSave);
  assert.equal(saved[0].command, 'correct_speaker_name');
  assert.equal(saved[0].args.sourceSpeaker, 'Them');
  assert.equal(saved[0].args.replacement, 'Guests <i>of</i> honour');
  assert.match(await text(tab, '#toast-notice p'), /^Speaker name updated for 2 transcript turns\./);
  // The meeting was reopened: its turns carry the label and the correction mark.
  await tab.waitForFunction(() => document.querySelector('.speaker-button[data-source-turn-index="1"] .speaker-corrected')?.textContent === 'Corrected', null, WAIT);
  const reopened = transcripts[transcripts.length - 1].value;
  assert.deepEqual(reopened.turns.map((turn) => [turn.speaker, turn.speakerCorrected === true]),
    [['Me', false], ['Guests <i>of</i> honour', true], ['Guests <i>of</i> honour', true], [null, false]]);
  await openTranscript(tab);
  const labels = await tab.$$eval('.transcript-workspace .turn', (lines) => lines.map((line) => line.querySelector('.turn-speaker')?.textContent ?? null));
  assert.deepEqual(labels, ['Me', 'Guests <i>of</i> honour Corrected', 'Guests <i>of</i> honour Corrected', null]);
  assert.equal(await tab.locator('.meeting-reader i').count(), 0);

  // Vocabulary, from the transcript's actions row: an empty ledger, then a replacement added.
  await tab.click('[data-action="open-vocabulary"]');
  await tab.waitForSelector('.vocabulary-sheet', WAIT);
  assert.equal(await text(tab, '#vocabulary-sheet-title'), 'Keep exact words consistent.');
  await tab.waitForFunction(() => document.querySelector('.vocabulary-empty')?.textContent
    === 'No local replacements yet. Add an exact Before → After correction below.', null, WAIT);
  assert.equal(await text(tab, '.vocabulary-count'), '0 saved');
  assert.equal(await focusedAction(tab), 'vocabulary-before');
  assert.equal(await text(tab, '.vocabulary-form-heading'), 'Add replacement');
  assert.equal(await tab.isDisabled('[data-submit="vocabulary"]'), true);
  await tab.fill('[data-field="vocabulary-before"]', ' Friday ');
  assert.equal(await tab.isDisabled('[data-submit="vocabulary"]'), true);
  await tab.fill('[data-field="vocabulary-after"]', 'Fri <b>day</b>');
  await tab.click('[data-submit="vocabulary"]');
  await tab.waitForFunction(() => document.querySelector('.vocabulary-count')?.textContent === '1 saved', null, WAIT);
  const add = sent.find((s) => s.command === 'local_vocabulary_add');
  assert.deepEqual([add.args.sourcePhrase, add.args.preferredReplacement], ['Friday', 'Fri <b>day</b>']);
  assert.equal(await text(tab, '.vocabulary-source'), 'Friday');
  assert.equal(await text(tab, '.vocabulary-replacement'), 'Fri <b>day</b>');
  assert.equal(await text(tab, '.vocabulary-state'), 'Enabled');
  assert.equal(await text(tab, '.vocabulary-uses'), '2 uses in this meeting');
  assert.equal(await tab.inputValue('[data-field="vocabulary-before"]'), '');
  assert.equal(await tab.locator('.vocabulary-sheet b').count(), 0);

  // Closed and opened again, the ledger is read back from the library.
  await tab.click('.vocabulary-sheet .sheet-actions [data-action="close-modal"]');
  await tab.waitForFunction(() => !document.querySelector('.vocabulary-sheet'), null, WAIT);
  await tab.click('[data-action="open-vocabulary"]');
  await tab.waitForFunction(() => document.querySelector('.vocabulary-count')?.textContent === '1 saved', null, WAIT);

  // Edit: the form takes the entry, saving replaces it.
  await tab.click('[data-action="edit-vocabulary"]');
  assert.equal(await text(tab, '.vocabulary-form-heading'), 'Edit replacement');
  assert.equal(await tab.inputValue('[data-field="vocabulary-before"]'), 'Friday');
  assert.equal(await text(tab, '[data-submit="vocabulary"]'), 'Save replacement');
  await tab.fill('[data-field="vocabulary-after"]', 'FRIDAY');
  await tab.click('[data-submit="vocabulary"]');
  await tab.waitForFunction(() => document.querySelector('.vocabulary-replacement')?.textContent === 'FRIDAY', null, WAIT);
  assert.equal(await text(tab, '.vocabulary-form-heading'), 'Add replacement');
  assert.ok(sent.some((s) => s.command === 'local_vocabulary_edit'));

  // Disable, then enable again.
  await tab.click('[data-action="toggle-vocabulary"]');
  await tab.waitForFunction(() => document.querySelector('.vocabulary-state')?.textContent === 'Disabled', null, WAIT);
  assert.equal(await text(tab, '[data-action="toggle-vocabulary"]'), 'Enable');
  assert.equal(await tab.locator('.vocabulary-entry.disabled').count(), 1);

  // Delete asks first; Cancel keeps it; deleting the entry being edited resets the form.
  await tab.click('[data-action="request-vocabulary-delete"]');
  assert.equal(await text(tab, '.vocabulary-confirm'), 'Delete this replacement?');
  await tab.click('[data-action="cancel-vocabulary-delete"]');
  assert.equal(await tab.locator('.vocabulary-confirm').count(), 0);
  await tab.click('[data-action="edit-vocabulary"]');
  await tab.click('[data-action="request-vocabulary-delete"]');
  await tab.click('[data-action="confirm-vocabulary-delete"]');
  await tab.waitForFunction(() => document.querySelector('.vocabulary-count')?.textContent === '0 saved', null, WAIT);
  assert.equal(await text(tab, '.vocabulary-form-heading'), 'Add replacement');
  assert.equal(await tab.inputValue('[data-field="vocabulary-before"]'), '');
  assert.equal(await tab.inputValue('[data-field="vocabulary-after"]'), '');
  await tab.keyboard.press('Escape');
  await tab.waitForFunction(() => !document.querySelector('.vocabulary-sheet'), null, WAIT);
  assert.equal(await tab.locator('#toast-error').count(), 0);

  // The transcript changes on disk while the sheet is open: the library
  // refuses the stale name, the sheet stays, and the toast offers the way back.
  await openTranscript(tab);
  await tab.click('.speaker-button[data-source-turn-index="0"]');
  await tab.waitForSelector('.speaker-sheet', WAIT);
  assert.equal(await text(tab, '#speaker-sheet-title'), 'Name this speaker.');
  seed(dir, SPEAKER_ID, now() - 3_600, [['Me', 'A newer transcript.'], ['Them', 'Indeed.']]);
  await tab.fill('[data-field="speaker-name"]', 'Ana');
  await tab.click('[data-submit="speaker-correction"]');
  await tab.waitForSelector('#toast-error', WAIT);
  assert.equal(await text(tab, '#toast-error p'), 'The transcript changed. Reopen the meeting and try again.');
  assert.equal(await tab.locator('.speaker-sheet').count(), 1);
  assert.equal(await tab.inputValue('[data-field="speaker-name"]'), 'Ana');
  assert.equal(await text(tab, '#toast-error [data-action="refresh-selected-meeting"]'), 'Refresh this meeting');
  await tab.keyboard.press('Escape');
  await tab.waitForFunction(() => !document.querySelector('.speaker-sheet'), null, WAIT);
  await tab.click('#toast-error [data-action="refresh-selected-meeting"]');
  await tab.waitForFunction(() => !document.querySelector('#toast-error'), null, WAIT);
  await openTranscript(tab);
  assert.deepEqual(await texts(tab, '.transcript-workspace .turn-text'), ['A newer transcript.', 'Indeed.']);
  assert.deepEqual(await violations(tab), []);
});

// --- Comparison shapes the stand-in never produces, answered by the test ------

const SHAPES_ID = '3c1a9e20-7b5d-4f0e-8a61-2d4b6c8e0f14';
const HOSTILE = '<img src=x onerror="window.__pwned=1">';

test('answered by the test: a skipped diff marks nothing, warnings, withheld candidate turns and the device action', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('shapes');
  seed(dir, SHAPES_ID, now() - 3_600, ['one two three']);
  const bridge = await startOn(t, dir);
  const { context, tab } = await newPage(t);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, SHAPES_ID, WAIT);
  await dismissRestoredCapture(tab);
  await tab.waitForSelector('[data-action="start-transcript-retry"]', WAIT);
  const starts = [];
  await context.route('**/invoke/transcript_retry_start', async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    const args = JSON.parse(route.request().postData() || '{}');
    starts.push(args);
    const turn = (text, extra = {}) => ({ sourceTurnIndex: 0, start: 0, end: 1, text, speaker: null, sourceSpeaker: null, withheld: false, ...extra });
    return fulfill(route, bridge, { ok: true, value: {
      meetingId: args.meetingId, operationId: 'op-shapes', sourceTranscriptSha256: args.sourceTranscriptSha256,
      candidateTranscriptSha256: 'c'.repeat(64),
      current: { turns: [turn('one two three')], warnings: [`Low ${HOSTILE}`, { message: 'Gap found.' }, {}] },
      candidate: { turns: [turn('secret words', { withheld: true, sourceTurnIndex: 0 }), turn('one two four', { sourceTurnIndex: 1, start: 75 })], warnings: [] },
      quality: { state: 'checked', message: `Checked ${HOSTILE}`, observations: { clipping: { status: 'present' }, hum: 'faint' } },
      recordingDevice: { state: 'unknown', nextAction: 'check-audio-input' },
      pauses: { state: 'paused', message: 'Paused twice.' },
      diff: { state: 'skipped', current: [{ turnIndex: 0, wordCount: 3, spans: [{ startWord: 2, endWord: 3 }] }],
        candidate: [{ turnIndex: 1, wordCount: 3, spans: [{ startWord: 2, endWord: 3 }] }] },
    } });
  });
  await tab.click('[data-action="start-transcript-retry"]');
  await tab.waitForSelector('.retry-sheet', WAIT);
  assert.equal(starts.length, 1);
  assert.equal(await text(tab, '.retry-legend'), 'These transcripts are too long to highlight word differences.');
  assert.equal(await tab.locator('mark.retry-diff').count(), 0);
  assert.equal(await text(tab, '.retry-quality > p'), `Checked ${HOSTILE}`);
  assert.deepEqual(await texts(tab, '.retry-observations dt'), ['Clipping', 'Observation']);
  assert.deepEqual(await texts(tab, '.retry-observations dd'), ['present', 'faint']);
  assert.deepEqual(await texts(tab, '.retry-pauses > *'), ['Recording was paused', 'Paused twice.']);
  assert.equal(await text(tab, '.retry-device h3'), 'Recording device not verified');
  assert.equal(await text(tab, '.retry-device [data-action="open-settings"]'), 'Check audio input');
  assert.equal(await text(tab, '.retry-column:first-child .retry-warnings h4'), 'Current transcript warnings');
  assert.deepEqual(await texts(tab, '.retry-column:first-child .retry-warnings li'),
    [`Low ${HOSTILE}`, 'Gap found.', 'Murlo reported a warning for this transcript.']);
  assert.equal(await tab.locator('.retry-column:last-child .retry-warnings').count(), 0);
  // The withheld candidate turn shows the sentence, never its words.
  assert.deepEqual(await texts(tab, '.retry-column:last-child .turn-text'),
    ['This turn was withheld by the voice check.', 'one two four']);
  assert.deepEqual(await texts(tab, '.retry-column:last-child .turn-time'), ['0:00', '1:15']);
  assert.equal((await tab.textContent('.retry-sheet')).includes('secret words'), false);
  assert.equal(await tab.locator('.retry-sheet img').count(), 0);
  assert.equal(await tab.evaluate(() => window.__pwned), undefined);
  await tab.click('.retry-sheet .sheet-close');
  await tab.waitForFunction(() => !document.querySelector('.retry-sheet'), null, WAIT);
  assert.equal(await text(tab, '[data-action="start-transcript-retry"]'), 'Review retry');
  assert.deepEqual(await violations(tab), []);
});

const KEEP_ID = '3c1a9e20-7b5d-4f0e-8a61-2d4b6c8e0f15';

test('retry: keeping the current transcript leaves it selected and the candidate gone', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('keep');
  const mic = speech('keep-mic', 'hello world this is the first speaker talking');
  const system = speech('keep-system', 'the quick brown fox jumps over the lazy dog');
  const stored = ['hello world this is the last speaker talking', 'a quick brown fox jumps over the dog'];
  seed(dir, KEEP_ID, now() - 3_600, stored, ['--legs', mic, system]);
  const bridge = await startOn(t, dir);
  const { tab } = await newPage(t);
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, KEEP_ID, WAIT);
  await dismissRestoredCapture(tab);
  await tab.waitForSelector('[data-action="start-transcript-retry"]', WAIT);
  const { answer, elapsed } = await startRetry(t, tab, () => timedStart(tab));
  assert.equal(answer.ok, true, `the retry start was refused after ${elapsed} ms: ${JSON.stringify(answer)}`);
  await tab.waitForSelector('.retry-sheet', WAIT);
  const kept = tab.waitForResponse((r) => r.url().endsWith('/invoke/transcript_retry_decide') && r.request().method() === 'POST', WAIT);
  await tab.click('[data-action="keep-current-transcript"]');
  const reply = (await (await kept).json()).value;
  assert.equal(reply.outcome, 'current-kept');
  assert.equal(sent.filter((s) => s.command === 'transcript_retry_decide').at(-1).args.decision, 'keep-current');
  await tab.waitForFunction(() => !document.querySelector('.retry-sheet'), null, WAIT);
  await tab.waitForFunction((message) => document.querySelector('#toast-notice p')?.textContent === message, reply.message, WAIT);
  // Reopened: the next load finds no candidate, the stored words are still the transcript.
  const decideAt = sent.findLastIndex((s) => s.command === 'transcript_retry_decide');
  assert.ok(sent.slice(decideAt).some((s) => s.command === 'library_open_transcript'), JSON.stringify(sent.slice(decideAt)));
  await tab.waitForFunction(() => document.querySelector('[data-action="start-transcript-retry"]')?.textContent === 'Retry transcript', null, WAIT);
  await openTranscript(tab);
  assert.deepEqual(await texts(tab, '.transcript-workspace .turn-text'), stored);
  assert.equal(await tab.locator('#toast-error').count(), 0);
  assert.deepEqual(await violations(tab), []);
});
