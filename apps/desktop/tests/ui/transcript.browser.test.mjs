// The transcript workspace of the meeting reader in headless chromium, through
// the loopback page bridge to the real dispatcher and the real start-up, on
// meetings written by murlo-library-seed (path in $MURLO_LIBRARY_SEED): find in
// transcript, withheld turns, copy as plain text read back from the clipboard,
// the menu event that opens the full transcript, and the search across
// meetings whose hit opens the reader at the matched turn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { WAIT, violations, recordCommands, returningUserDir, seedMeeting, fulfill, missing, scratch, pageSuite, suiteBridge, suiteContext } from './harness.mjs';

pageSuite('pages-transcript-');

const dataDir = (name, options) => returningUserDir(scratch, name, options);

const seed = seedMeeting;

async function startOn(t, dir) {
  return suiteBridge(t, dir);
}

async function newContext(t, bridge) {
  // Reduced motion: the page scrolls at once, so the centring can be measured.
  const context = await suiteContext(t, { viewport: { width: 1200, height: 800 }, reducedMotion: 'reduce' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: bridge.info.pageOrigin });
  return context;
}

const IDS = {
  'm-work': '7a2e9d3b-1c52-4d2f-8b48-6e3f9a1b2c01',
  'm-hit': '7a2e9d3b-1c52-4d2f-8b48-6e3f9a1b2c02',
  'm-other': '7a2e9d3b-1c52-4d2f-8b48-6e3f9a1b2c03',
};

const readerFor = (meetingId) => document.querySelector(`.meeting-reader[data-meeting-id="${meetingId}"]`) !== null;
const now = () => Math.floor(Date.now() / 1000);
const dateOf = (epoch) => new Date(epoch * 1000).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
const textOf = (selector) => document.querySelector(selector)?.textContent ?? null;
const shownTurns = () => Array.from(document.querySelectorAll('.transcript-workspace .turn')).map((e) => Number(e.dataset.turnIndex));

test('the workspace: find in transcript, a withheld turn, copy to the clipboard and the menu event', async (t) => {
  if (missing) return t.skip(missing);
  const dir = dataDir('workspace');
  seed(dir, IDS['m-work'], now() - 3_600, [
    ['Me', 'Decide the release date'],
    ['Me!', 'the release notes nobody may read'],
    ['Them', '  send the numbers <b>Friday</b>  '],
    ['Them', 'Send the release recap'],
    ['Them', '   '],
  ]);
  const bridge = await startOn(t, dir);
  const context = await newContext(t, bridge);
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS['m-work'], WAIT);

  // The menu item opens the closed "Full transcript" disclosure.
  assert.equal(await tab.evaluate(() => document.getElementById('reader-transcript').open), false);
  assert.equal(await bridge.ask('emit menu:open-transcript null'), 'emitted menu:open-transcript');
  await tab.waitForFunction(() => document.getElementById('reader-transcript')?.open === true, null, WAIT);
  assert.equal(await tab.textContent('.transcript-search-status'), 'Find a phrase, decision, or follow-up.');

  // Speaker labels as the view shows them; the withheld turn shows only the
  // withheld sentence, without a speaker, and its words are nowhere.
  assert.deepEqual(await tab.evaluate(shownTurns), [0, 1, 2, 3, 4]);
  const speakers = await tab.$$eval('.transcript-workspace .turn', (lines) => lines.map((line) => line.querySelector('.turn-speaker')?.textContent ?? null));
  assert.deepEqual(speakers, ['Me', null, 'Them', 'Them', 'Them']);
  assert.equal(await tab.evaluate(textOf, '.turn[data-turn-index="1"] .turn-text'), 'This turn was withheld by the voice check.');
  assert.equal(await tab.getAttribute('.turn[data-turn-index="1"]', 'data-withheld'), 'true');
  assert.equal(await tab.evaluate(() => document.body.textContent.includes('nobody may read')), false);
  assert.equal(await tab.evaluate(textOf, '.turn[data-turn-index="2"] .turn-text'), '  send the numbers <b>Friday</b>  ');
  assert.equal(await tab.locator('.transcript-workspace b').count(), 0);
  // The capture restored at start-up is not idle: no restore is offered yet.
  assert.equal(await tab.locator('[data-action="restore-withheld-turn"]').count(), 0);
  assert.equal(await tab.textContent('.analyze-speakers [data-action="analyze-speakers"]'), 'Analyze speakers');

  // Find: the query is matched without regard to case, never against a withheld turn.
  const field = '[data-field="transcript-search"]';
  for (const [query, status, turns] of [
    ['RELEASE', '2 matching moments.', [0, 3]],
    ['recap', '1 matching moment.', [3]],
    ['nobody', 'No matching moments.', []],
  ]) {
    await tab.fill(field, query);
    await tab.waitForFunction((s) => document.querySelector('.transcript-search-status')?.textContent === s, status, WAIT);
    assert.deepEqual(await tab.evaluate(shownTurns), turns, query);
    assert.equal(await tab.inputValue(field), query, 'the field keeps its text across renders');
  }
  assert.equal(await tab.textContent('.transcript-empty'), 'No retained transcript turn matches that search.');
  await tab.click('[data-action="clear-transcript-search"]');
  await tab.waitForFunction((s) => document.querySelector('.transcript-search-status')?.textContent === s, 'Find a phrase, decision, or follow-up.', WAIT);
  assert.deepEqual(await tab.evaluate(shownTurns), [0, 1, 2, 3, 4]);
  assert.equal(await tab.evaluate(() => document.activeElement?.dataset.field), 'transcript-search');
  assert.equal(await tab.locator('[data-action="clear-transcript-search"]').count(), 0);

  // Copy: the exact plain text reaches the clipboard.
  await tab.click('[data-action="copy-library-transcript"]');
  await tab.waitForFunction(() => document.querySelector('.transcript-action-status[data-scope="library"]')?.textContent === 'Copied.', null, WAIT);
  assert.equal(await tab.evaluate(() => navigator.clipboard.readText()), [
    '[00:00] Me: Decide the release date',
    '[00:02] (withheld — a voice check set this turn aside)',
    '[00:04] Them: send the numbers <b>Friday</b>',
    '[00:06] Them: Send the release recap',
  ].join('\n'));

  // Open transcript file, answered by the test (the bridge has no viewer to
  // show it in): the file handle is single use, so the second request carries
  // the one the first reply handed back.
  const opens = [];
  await context.route('**/invoke/library_open_transcript_file', async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    opens.push(JSON.parse(route.request().postData() || '{}'));
    return fulfill(route, bridge, { ok: true, value: { transcriptFileHandle: `next-${opens.length}` } });
  });
  for (let i = 1; i <= 2; i += 1) {
    await Promise.all([
      tab.waitForResponse((response) => response.url().endsWith('/invoke/library_open_transcript_file'), WAIT),
      tab.click('[data-action="open-library-transcript-file"]'),
    ]);
  }
  assert.equal(opens.length, 2);
  assert.match(opens[0].handle, /^[0-9a-f-]{36}$/);
  assert.deepEqual(opens[1], { handle: 'next-1', lockToken: null });

  // Ctrl+Shift+T on a closed disclosure opens it the same way.
  await tab.evaluate(() => { document.getElementById('reader-transcript').open = false; });
  await tab.keyboard.press('Control+Shift+T');
  await tab.waitForFunction(() => document.getElementById('reader-transcript')?.open === true, null, WAIT);

  // Once the restored capture is dismissed (the capture is idle), the withheld
  // turn offers its restore; the library restores it and the reopened
  // transcript shows its words.
  const sent = recordCommands(tab);
  await tab.evaluate(() => globalThis.__SHELL__.core.invoke('dismiss_meeting'));
  await tab.waitForSelector('.turn[data-turn-index="1"] [data-action="restore-withheld-turn"]', WAIT);
  assert.equal(await tab.textContent('[data-action="restore-withheld-turn"]'), 'Restore this turn');
  await tab.click('[data-action="restore-withheld-turn"]');
  await tab.waitForFunction(() => document.querySelector('.turn[data-turn-index="1"] .turn-text')?.textContent === 'the release notes nobody may read', null, WAIT);
  const restore = sent.find((s) => s.command === 'restore_withheld_turn');
  assert.equal(restore.args.meetingId, IDS['m-work']);
  assert.equal(restore.args.sourceTurnIndex, 1);
  assert.match(restore.args.sourceTranscriptSha256, /^[0-9a-f]{64}$/);
  assert.equal(await tab.evaluate(textOf, '.turn[data-turn-index="1"] .turn-speaker'), 'Me');
  assert.equal(await tab.locator('[data-action="restore-withheld-turn"]').count(), 0);
  assert.equal(await tab.locator('#toast-notice').count(), 0);
  assert.equal(await tab.locator('#toast-error').count(), 0);

  // Speaker analysis without its model: the library's refusal is shown, the
  // transcript stays and the meeting is not reopened.
  const beforeAnalysis = sent.length;
  await tab.click('[data-action="analyze-speakers"]');
  await tab.waitForSelector('#toast-error', WAIT);
  assert.equal(await tab.textContent('#toast-error p'), 'Download and verify the speaker-analysis model in Settings before analyzing speakers.');
  await tab.waitForFunction(() => document.querySelector('[data-action="analyze-speakers"]')?.textContent === 'Analyze speakers', null, WAIT);
  const analysis = sent.slice(beforeAnalysis);
  assert.deepEqual(analysis.map((s) => s.command), ['analyze_speakers']);
  // The restore made a new current transcript; the analysis names that one.
  const request = analysis[0].args.request;
  assert.equal(request.meetingId, IDS['m-work']);
  assert.match(request.sourceTranscriptSha256, /^[0-9a-f]{64}$/);
  assert.notEqual(request.sourceTranscriptSha256, restore.args.sourceTranscriptSha256);
  assert.equal(await tab.evaluate(textOf, '.turn[data-turn-index="1"] .turn-text'), 'the release notes nobody may read');
  assert.deepEqual(await violations(tab), []);
});

// Forty turns, so that the matched one must be scrolled to the middle.
function longMeeting(match, at) {
  return Array.from({ length: 40 }, (_, i) => (i === at ? match : `Routine turn number ${i}.`));
}

// Types the query into the title filter and searches the transcripts for it.
// The filter's own list goes first: one landing after the results would void
// their handles, and a click on a hit would then search again first. The
// click waits until the page shows that list: the list shrinking under the
// pointer between Playwright's look at the button and its press moves the
// button away, and the press lands beside it.
async function searchFor(tab, query) {
  const filtered = tab.waitForResponse((response) => response.url().endsWith('/invoke/library_snapshot')
    && JSON.parse(response.request().postData() || '{}').filter?.title === query, WAIT);
  await tab.fill('#library-search', query);
  const listed = await (await filtered).json();
  const handles = (listed?.value?.rows ?? []).map((row) => row.handle);
  await tab.waitForFunction((expected) => {
    const shown = [...document.querySelectorAll('.library-row')].map((row) => row.dataset.handle);
    return shown.length === expected.length && shown.every((handle) => expected.includes(handle));
  }, handles, WAIT);
  const button = `[data-action="search-transcripts"][data-query="${query}"]`;
  await tab.waitForSelector(button, WAIT);
  const searched = tab.waitForResponse((response) => response.url().endsWith('/invoke/preview_library_search'), WAIT);
  await tab.click(button);
  // A search that found nothing says what it answered.
  const reply = await (await searched).json();
  assert.ok(Array.isArray(reply?.value?.results) && reply.value.results.length > 0, `the search answered ${JSON.stringify(reply)}`);
  await tab.waitForSelector('.transcript-search-results [data-action="open-search-result"]', WAIT);
}

// A library with search on: the hit's meeting (created at `hitCreated`,
// "quartzite" in its turn 30) and a newer one, which the launch opens.
async function openSearchLibrary(t, name, hitCreated) {
  const dir = dataDir(name, { searchProbe: true });
  seed(dir, IDS['m-hit'], hitCreated, longMeeting('We ship the quartzite budget on Monday.', 30));
  seed(dir, IDS['m-other'], now() - 3_600, ['Nothing to see here.']);
  const bridge = await startOn(t, dir);
  const context = await newContext(t, bridge);
  const tab = await context.newPage();
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS['m-other'], WAIT);
  return { dir, tab, sent };
}

test('search across meetings: the hit opens its meeting with the matched turn focused and centred', async (t) => {
  if (missing) return t.skip(missing);
  const hitCreated = now() - 7_200;
  const { tab, sent } = await openSearchLibrary(t, 'search', hitCreated);

  // Words typed in the open meeting's notes just before searching are saved
  // before the lists void the note's handle.
  const typedAt = sent.length;
  await tab.fill('[data-field="library-operator-note"]', 'draft before the search');
  await searchFor(tab, 'quartzite');
  const order = sent.slice(typedAt).map((s) => s.command);
  assert.ok(order.indexOf('library_save_operator_note') >= 0, JSON.stringify(order));
  assert.ok(order.indexOf('library_save_operator_note') < order.indexOf('library_snapshot'), JSON.stringify(order));
  assert.ok(order.lastIndexOf('library_snapshot') < order.lastIndexOf('preview_library_search'), JSON.stringify(order));
  // Titled like the meeting's row in the sidebar.
  const rowTitle = await tab.textContent(`.library-row[data-meeting-id="${IDS['m-hit']}"] .row-title`);
  assert.equal(await tab.textContent('.transcript-search-results .row-title'), rowTitle);
  assert.equal(await tab.textContent('.transcript-search-results .caption'), dateOf(hitCreated));
  assert.equal(await tab.textContent('.transcript-search-results .search-snippet'), 'quartzite');

  const before = sent.length;
  await tab.click('.transcript-search-results [data-action="open-search-result"]');
  await tab.waitForFunction(readerFor, IDS['m-hit'], WAIT);
  await tab.waitForFunction(() => document.activeElement?.dataset?.turnIndex === '30', null, WAIT);
  const opened = sent.slice(before).map((s) => s.command);
  assert.deepEqual(opened.slice(0, 2), ['preview_library_open_search_result', 'library_open_transcript'], JSON.stringify(opened));
  assert.ok(opened.indexOf('library_open_note') > 1, JSON.stringify(opened));
  assert.equal(await tab.evaluate(() => document.getElementById('reader-transcript').open), true);
  assert.equal(await tab.getAttribute('.turn[data-turn-index="30"]', 'data-target'), 'true');
  assert.equal(await tab.locator('.transcript-search-results').count(), 0);
  // Centred in the transcript's own scroll area.
  const offset = await tab.evaluate(() => {
    const line = document.querySelector('.turn[data-turn-index="30"]').getBoundingClientRect();
    const area = document.querySelector('.transcript-workspace .turn-list');
    const box = area.getBoundingClientRect();
    return { scrolled: area.scrollTop, off: Math.abs((line.top + line.height / 2) - (box.top + area.clientHeight / 2)) };
  });
  assert.ok(offset.scrolled > 0 && offset.off <= 2, JSON.stringify(offset));
  assert.equal(await tab.evaluate(() => window.scrollY), 0);

  // Typing in the transcript's own search drops the match and its mark.
  await tab.fill('[data-field="transcript-search"]', 'routine');
  await tab.waitForFunction(() => document.querySelector('.turn.target') === null, null, WAIT);
  assert.equal(await tab.locator('#toast-notice').count(), 0);
  assert.equal(await tab.locator('#toast-error').count(), 0);
  assert.deepEqual(await violations(tab), []);
});

test('search across meetings: a hit clicked after notes were typed and saved still opens at its turn', async (t) => {
  if (missing) return t.skip(missing);
  const { dir, tab, sent } = await openSearchLibrary(t, 'search-then-notes', now() - 7_200);
  await searchFor(tab, 'quartzite');

  // The search voided the open meeting's handles: before its note is saved
  // the meeting is read again (by the save, or by a reload of the state poll
  // in between), which voids the results' handles in turn.
  const searchedAt = sent.map((s) => s.command).lastIndexOf('preview_library_search');
  await tab.fill('[data-field="library-operator-note"]', 'typed after the search');
  await tab.waitForFunction(() => document.getElementById('library-note-save-state')?.textContent === 'Saved on this Mac', null, WAIT);
  const after = sent.slice(searchedAt + 1).map((s) => s.command);
  assert.ok(after.includes('library_save_operator_note'), JSON.stringify(after));
  assert.ok(after.indexOf('library_open_note') >= 0 && after.indexOf('library_open_note') < after.indexOf('library_save_operator_note'),
    JSON.stringify(after));

  await tab.click('.transcript-search-results [data-action="open-search-result"]');
  await tab.waitForFunction(readerFor, IDS['m-hit'], WAIT);
  await tab.waitForFunction(() => document.activeElement?.dataset?.turnIndex === '30', null, WAIT);
  assert.equal(await tab.locator('#toast-notice').count(), 0);
  assert.equal(await tab.locator('#toast-error').count(), 0);
  assert.equal(JSON.parse(readFileSync(join(dir, 'meetings', IDS['m-other'], 'operator-note.json'), 'utf8')).text, 'typed after the search');
  assert.deepEqual(await violations(tab), []);
});

// The hit's transcript changes on disk at one of two moments: after the
// library answered the search-open and before the transcript is read (the
// transcript view refuses the handle, nothing opens), or after the matched
// transcript was read and before the meeting opens (it opens on the new
// transcript, without the match).
for (const [moment, command, opens] of [
  ['before its transcript is read', 'library_open_transcript', false],
  ['before the meeting is opened', 'library_snapshot', true],
]) {
  test(`search across meetings: a transcript changed ${moment} gives "Transcript changed; search again."`, async (t) => {
    if (missing) return t.skip(missing);
    const dir = dataDir(`changed-${command}`, { searchProbe: true });
    const hitCreated = now() - 7_200;
    seed(dir, IDS['m-hit'], hitCreated, longMeeting('We ship the quartzite budget on Monday.', 30));
    seed(dir, IDS['m-other'], now() - 3_600, ['Nothing to see here.']);
    const bridge = await startOn(t, dir);
    const context = await newContext(t, bridge);
    // The open meeting's transcript is read too (at the launch, and again
    // after every list), so the change waits for the hit's own read: the one
    // with the handle the search-open answered. Each route holds its request
    // until it knows.
    let hitHandle = null;
    let hitRead = null;
    let changed = 0;
    const change = () => {
      changed += 1;
      // Still titled by the searched words, so the filtered list keeps it.
      seed(dir, IDS['m-hit'], hitCreated, ['We ship the quartzite budget on Monday.', 'The whole transcript was replaced.']);
    };
    await context.route('**/invoke/preview_library_open_search_result', (route) => {
      if (route.request().method() === 'POST' && hitHandle === null) {
        hitHandle = route.request().response().then((answer) => (answer ? answer.json() : null))
          .then((reply) => reply?.value?.transcriptHandle ?? null, () => null);
      }
      return route.continue();
    });
    await context.route('**/invoke/library_open_transcript', async (route) => {
      const request = route.request();
      if (request.method() === 'POST' && hitHandle !== null && hitRead === null
          && JSON.parse(request.postData() || '{}').handle === await hitHandle) {
        if (command === 'library_open_transcript') change();
        hitRead = request.response();
      }
      return route.continue();
    });
    // Before the meeting is opened: the first list after the hit's read was answered.
    if (command === 'library_snapshot') {
      await context.route('**/invoke/library_snapshot', async (route) => {
        if (route.request().method() === 'POST' && hitRead !== null && changed === 0) {
          await hitRead;
          change();
        }
        return route.continue();
      });
    }
    const tab = await context.newPage();
    await tab.goto(bridge.info.windows.main);
    await tab.waitForFunction(readerFor, IDS['m-other'], WAIT);
    await searchFor(tab, 'quartzite');
    await tab.click('.transcript-search-results [data-action="open-search-result"]');
    await tab.waitForFunction(() => document.querySelector('#toast-notice p')?.textContent === 'Transcript changed; search again.', null, WAIT);
    assert.equal(changed, 1);
    if (opens) {
      await tab.waitForFunction(readerFor, IDS['m-hit'], WAIT);
      assert.deepEqual(await tab.$$eval('.turn-list .turn-text', (list) => list.map((e) => e.textContent)),
        ['We ship the quartzite budget on Monday.', 'The whole transcript was replaced.']);
      assert.equal(await tab.locator('.turn.target').count(), 0);
      assert.equal(await tab.evaluate(() => document.getElementById('reader-transcript').open), false);
    } else {
      assert.equal(await tab.evaluate(readerFor, IDS['m-other']), true);
    }
    assert.equal(await tab.locator('#toast-error').count(), 0);
  });
}

// The capture pane's plain list. The application snapshot is answered by the
// test (a capture with transcript turns needs a whole recording), everything
// else by the real dispatcher.
test('the capture pane: the live list copies its turns, and offers the file once the transcript is ready', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await startOn(t, dataDir('live'));
  const context = await newContext(t, bridge);
  const snapshot = {
    startup: 'ready', startup_message: null, error: null, warnings: [], model_setup: null, capture: 'transcribing',
    meeting_id: IDS['m-work'], capture_state_started_at_epoch_seconds: now(), transcription_last_worker_heartbeat_at_epoch_seconds: null,
    background_transcription_active: false, background_transcription_queued_count: 0, capture_pause_change_pending: false,
    current_transcript_sha256: null,
    turns: [
      { speaker: 'Me', start: 0, text: 'first <i>point</i>', withheld: false },
      { speaker: 'Me', start: 61, text: 'kept aside', withheld: true },
      { speaker: null, start: 62.7, text: 'closing words', withheld: false },
    ],
  };
  await context.route('**/invoke/app_snapshot', (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    return fulfill(route, bridge, { ok: true, value: snapshot });
  });
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForSelector('.capture-pane .live-transcript', WAIT);
  assert.equal(await tab.textContent('.live-transcript summary'), 'Transcript (3 turns)');
  await tab.click('.live-transcript summary');
  assert.equal(await tab.textContent('.live-transcript .transcript-heading p'), 'Murlo prepares the retained transcript after you stop recording.');
  assert.equal(await tab.locator('.live-transcript [data-action="open-current-transcript-file"]').count(), 0);
  assert.equal(await tab.locator('.live-transcript [data-field="transcript-search"]').count(), 0);
  assert.equal(await tab.evaluate(textOf, '.live-transcript .turn[data-withheld="true"] .turn-text'), 'This turn was withheld by the voice check.');
  await tab.click('[data-action="copy-current-transcript"]');
  await tab.waitForFunction(() => document.querySelector('.transcript-action-status[data-scope="current"]')?.textContent === 'Copied.', null, WAIT);
  assert.equal(await tab.evaluate(() => navigator.clipboard.readText()),
    '[00:00] Me: first <i>point</i>\n[01:01] (withheld — a voice check set this turn aside)\n[01:02] Unattributed: closing words');
  assert.equal(await tab.locator('.live-transcript i').count(), 0);

  // Ready, with the digest of the current transcript: the file can be opened.
  snapshot.capture = 'transcript-ready';
  snapshot.current_transcript_sha256 = 'c'.repeat(64);
  await tab.waitForSelector('.live-transcript [data-action="open-current-transcript-file"]', WAIT);
  assert.equal(await tab.textContent('.live-transcript .transcript-heading p'), 'The retained record for checking a detail that matters.');
  assert.equal(await tab.textContent('.transcript-action-status[data-scope="current"]'), 'Copied.');
  assert.deepEqual(await violations(tab), []);
});
