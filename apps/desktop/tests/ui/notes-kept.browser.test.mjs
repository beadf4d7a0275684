// "Your notes" and the open meeting's actions across the page's own lists of
// the library, in headless chromium through the loopback page bridge, the
// real dispatcher and the real start-up (--test-fakes for the player and the
// opener). Every list voids every handle the library handed out, the open
// meeting's included; what the user typed must still reach operator-note.json
// and the meeting's actions must work the first time. Meetings are written by
// murlo-library-seed ($MURLO_LIBRARY_SEED).
//
// A background transcription ending is what starts the quiet reload; the
// test marks the real state replies as "transcribing in the background"
// while it holds, and the reload follows when the mark goes. "Check again"
// and "Back to meetings" are clicked as the page's own toasts and recovery
// panes offer them: buttons with their action.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { WAIT, homeShown, violations, recordCommands, returningUserDir, seedMeeting, fulfill, standIn, browser, missing, scratch, pageSuite, suiteBridge, suiteContext } from './harness.mjs';

const ROUNDS = 20;

pageSuite('pages-notes-');

const IDS = {
  alpha: '5b1c2d3e-4f50-4a61-8b72-9c83d4e5f601',
  bravo: '5b1c2d3e-4f50-4a61-8b72-9c83d4e5f602',
};

const EDITOR = '[data-field="library-operator-note"]';
const rowOf = (name) => `.library-row[data-meeting-id="${IDS[name]}"]`;
const readerFor = (meetingId) => document.querySelector(`.meeting-reader[data-meeting-id="${meetingId}"]`) !== null;
const now = () => Math.floor(Date.now() / 1000);

// Alpha is the older meeting, Bravo the newer one (opened at launch).
function seedTwo(name) {
  const dir = returningUserDir(scratch, name);
  seedMeeting(dir, IDS.alpha, now() - 7_200, ['Alpha planning call.', 'We agreed on the plan.']);
  seedMeeting(dir, IDS.bravo, now() - 3_600, ['Bravo budget review.', 'The budget holds.']);
  return dir;
}

function savedNote(dir, meeting) {
  const file = join(dir, 'meetings', IDS[meeting], 'operator-note.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')).text : null;
}

async function startOn(t, dir) {
  return suiteBridge(t, dir, { args: ['--test-fakes'] });
}

async function newContext(t) {
  return suiteContext(t, { viewport: { width: 1200, height: 800 } });
}

// The state replies pass through unchanged except, while `held` is true,
// for one background transcription in progress. Setting it false is that
// transcription ending: the next poll starts the page's quiet reload.
// Sends a routed request on to the bridge and answers its JSON reply, or
// null when the bridge has ended before the page (the test is over).
async function fromBridge(route) {
  // The test reaches the bridge by its address; the page's host name is the browser's own.
  const url = new URL(route.request().url());
  const host = url.host;
  url.hostname = '127.0.0.1';
  try {
    const response = await route.fetch({ url: url.href, headers: { ...route.request().headers(), host } });
    return await response.json();
  } catch (_) {
    await route.abort().catch(() => {});
    return null;
  }
}

async function backgroundTranscription(context, bridge) {
  const control = { held: true };
  await context.route('**/invoke/app_snapshot', async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    const answer = await fromBridge(route);
    if (answer === null) return undefined;
    if (answer && answer.ok === true && control.held) answer.value = { ...answer.value, background_transcription_active: true };
    return fulfill(route, bridge, answer);
  });
  return control;
}

// Clicks a button with `action` as the page's toasts and recovery panes
// render it; the page's own click handling takes it from there.
async function clickAction(tab, action) {
  await tab.evaluate((name) => {
    const control = document.createElement('button');
    control.type = 'button';
    control.dataset.action = name;
    document.body.append(control);
    control.click();
    control.remove();
  }, action);
}

async function noErrorShown(tab) {
  const error = await tab.evaluate(() => document.querySelector('#toast-error p')?.textContent ?? null);
  assert.equal(error, null, `an error was shown: ${error}`);
}

const savedLine = () => document.getElementById('library-note-save-state')?.textContent === 'Saved on this Mac';

// The launch opens Bravo; then the finished capture start-up restored is
// dismissed, so that the library, not that capture, decides what opens.
async function openAtLaunch(t, dir, { snapshots = false, titled = false, dismiss = true } = {}) {
  const bridge = await startOn(t, dir);
  const context = await newContext(t);
  if (titled) {
    // Names the title filter can find, given through the library before the page under test opens.
    const first = await context.newPage();
    await first.goto(bridge.info.windows.main);
    await first.waitForFunction(readerFor, IDS.bravo, WAIT);
    await first.evaluate(async (ids) => {
      const invoke = globalThis.__SHELL__.core.invoke;
      await invoke('library_set_meeting_title', { expectedRevision: 0, meetingId: ids.alpha, title: 'Alpha planning' });
      await invoke('library_set_meeting_title', { expectedRevision: 1, meetingId: ids.bravo, title: 'Bravo budget' });
    }, IDS);
    await first.close();
  }
  const transcription = snapshots ? await backgroundTranscription(context, bridge) : null;
  const tab = await context.newPage();
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS.bravo, WAIT);
  if (dismiss) {
    await tab.evaluate(() => globalThis.__SHELL__.core.invoke('dismiss_meeting'));
    await tab.waitForFunction(() => document.querySelector('#app > [data-capture="idle"]') !== null, null, WAIT);
  }
  return { bridge, context, tab, sent, transcription };
}

// What lists the library while Bravo is open, and waits until that list was answered.
const LISTS = {
  'a background transcription ending': async ({ tab, transcription }) => {
    const listed = tab.waitForResponse((r) => r.url().endsWith('/invoke/library_snapshot'), WAIT);
    transcription.held = false;
    await listed;
  },
  'a title filter that hides the open meeting': async ({ tab }) => {
    const listed = tab.waitForResponse((r) => r.url().endsWith('/invoke/library_snapshot')
      && JSON.parse(r.request().postData()).filter?.title === 'Alpha', WAIT);
    await tab.fill('#library-search', 'Alpha');
    await listed;
  },
  'Check again': async ({ tab }) => {
    const listed = tab.waitForResponse((r) => r.url().endsWith('/invoke/library_snapshot')
      && JSON.parse(r.request().postData()).rebuild === true, WAIT);
    await clickAction(tab, 'refresh-library');
    await listed;
  },
};

for (const [name, list] of Object.entries(LISTS)) {
  test(`notes typed before and after ${name} all reach the file when another meeting opens at once`, async (t) => {
    if (missing) return t.skip(missing);
    const dir = seedTwo(`list-${name.replace(/[^a-z]+/gi, '-')}`);
    const page = await openAtLaunch(t, dir, { snapshots: true, titled: name.includes('filter') });
    const { tab } = page;
    await tab.fill(EDITOR, 'Before the list.');
    await tab.waitForFunction(savedLine, null, WAIT);
    await list(page);
    // Typed the moment the list answered, and left inside the autosave's wait.
    await tab.fill(EDITOR, 'Before the list. After the list.');
    await tab.click(rowOf('alpha'));
    await tab.waitForFunction(readerFor, IDS.alpha, WAIT);
    assert.equal(savedNote(dir, 'bravo'), 'Before the list. After the list.');
    await noErrorShown(tab);
    // And the words are there when Bravo opens again.
    if (name.includes('filter')) await tab.fill('#library-search', '');
    await tab.waitForSelector(rowOf('bravo'), WAIT);
    await tab.click(rowOf('bravo'));
    await tab.waitForFunction(readerFor, IDS.bravo, WAIT);
    assert.equal(await tab.inputValue(EDITOR), 'Before the list. After the list.');
    assert.deepEqual(await violations(tab), []);
  });
}

test('a list while the meeting stays open: the next typing saves with the handle read after it, and the view stays where it was', async (t) => {
  if (missing) return t.skip(missing);
  const dir = seedTwo('stays-open');
  const page = await openAtLaunch(t, dir, { snapshots: true });
  const { tab, sent } = page;
  await tab.click('#reader-transcript summary');
  await tab.fill(EDITOR, 'First thought.');
  await tab.waitForFunction(savedLine, null, WAIT);
  const before = sent.length;
  await LISTS['a background transcription ending'](page);
  await tab.fill(EDITOR, 'First thought. Second thought.');
  await tab.waitForFunction(savedLine, null, WAIT);
  assert.equal(savedNote(dir, 'bravo'), 'First thought. Second thought.');
  const after = sent.slice(before).map((s) => s.command);
  // The list, then the meeting read again, then the save.
  const listAt = after.indexOf('library_snapshot');
  const openAt = after.indexOf('library_open_note', listAt);
  const saveAt = after.indexOf('library_save_operator_note', openAt);
  assert.ok(listAt >= 0 && openAt > listAt && saveAt > openAt, JSON.stringify(after));
  assert.equal(after.filter((c) => c === 'library_save_operator_note').length, 1, JSON.stringify(after));
  assert.equal(await tab.evaluate(() => document.getElementById('reader-transcript')?.open), true);
  await noErrorShown(tab);
});

test(`Ctrl+F and Back to meetings with a save still waiting, ${ROUNDS} rounds each: every round's words are in the file`, async (t) => {
  if (missing) return t.skip(missing);
  const dir = seedTwo('leave-rounds');
  const { tab } = await openAtLaunch(t, dir);
  const leaves = {
    'Ctrl+F': () => tab.keyboard.press('Control+f'),
    'Back to meetings': () => clickAction(tab, 'meetings'),
  };
  for (const [leave, run] of Object.entries(leaves)) {
    for (let round = 1; round <= ROUNDS; ++round) {
      if (!(await tab.evaluate(readerFor, IDS.bravo))) {
        await tab.click(rowOf('bravo'));
        await tab.waitForFunction(readerFor, IDS.bravo, WAIT);
      }
      const words = `${leave}, round ${round}.`;
      await tab.fill(EDITOR, words);
      // Leaving lists the library once the words are written.
      const listed = tab.waitForResponse((r) => r.url().endsWith('/invoke/library_snapshot'), WAIT);
      await run();
      await homeShown(tab);
      await listed;
      assert.equal(savedNote(dir, 'bravo'), words, `${leave}, round ${round}`);
    }
  }
  await noErrorShown(tab);
});

test('a save refused for another reason keeps the words for their meeting; the next open shows and saves them', async (t) => {
  if (missing) return t.skip(missing);
  const dir = seedTwo('kept-words');
  const { tab, context, bridge } = await openAtLaunch(t, dir);
  // The disk refuses the next saves; the page cannot know it will not last.
  let refuse = true;
  await context.route('**/invoke/library_save_operator_note', (route) => {
    if (route.request().method() !== 'POST' || !refuse) return route.continue();
    return fulfill(route, bridge, { ok: false, error: { code: 'storage-failed', message: 'The disk is full.' } });
  });
  await tab.fill(EDITOR, 'Words the disk refused.');
  await tab.waitForFunction(() => document.querySelector('#toast-error p')?.textContent === 'The disk is full.', null, WAIT);
  assert.equal(await tab.textContent('#library-note-save-state'), 'Stored on this Mac');
  await tab.click(rowOf('alpha'));
  await tab.waitForFunction(readerFor, IDS.alpha, WAIT);
  assert.equal(savedNote(dir, 'bravo'), null);
  refuse = false;
  const saved = tab.waitForResponse((r) => r.url().endsWith('/invoke/library_save_operator_note'), WAIT);
  await tab.click(rowOf('bravo'));
  await tab.waitForFunction(readerFor, IDS.bravo, WAIT);
  assert.equal(await tab.inputValue(EDITOR), 'Words the disk refused.');
  await saved;
  await tab.waitForFunction(savedLine, null, WAIT);
  assert.equal(savedNote(dir, 'bravo'), 'Words the disk refused.');
});

// --- The meeting's actions right after a quiet reload ------------------------------

async function quietReload(page) {
  page.transcription.held = true;
  // One poll with the transcription still running, so that its end is seen.
  await page.tab.waitForResponse((r) => r.url().endsWith('/invoke/app_snapshot'), WAIT);
  await page.tab.waitForResponse((r) => r.url().endsWith('/invoke/app_snapshot'), WAIT);
  await LISTS['a background transcription ending'](page);
}

async function waitText(tab, selector, text) {
  try {
    await tab.waitForFunction(([s, x]) => document.querySelector(s)?.textContent === x, [selector, text], WAIT);
  } catch (error) {
    const shown = await tab.evaluate((s) => ({
      shown: document.querySelector(s)?.textContent ?? null,
      error: document.querySelector('#toast-error p')?.textContent ?? null,
    }), selector).catch(() => null);
    throw new Error(`${selector} never read ${JSON.stringify(text)}: ${JSON.stringify(shown)} (${error.message})`);
  }
}

// The recording deletion answered `deleted` (a pending response) released
// the audio the first time, and the page shows no error.
async function recordingDeleted(tab, deleted) {
  const deletion = await (await deleted).json();
  assert.equal(deletion.ok, true, JSON.stringify(deletion));
  assert.equal(deletion.value.state, 'released', JSON.stringify(deletion));
  await tab.waitForFunction(() => document.querySelector('[data-action="confirm-delete-recording"]') === null, null, WAIT);
  await noErrorShown(tab);
  assert.deepEqual(await violations(tab), []);
}

test('Play, Export and Delete recording, each clicked right after a quiet reload, work the first time', async (t) => {
  if (missing) return t.skip(missing);
  const dir = seedTwo('actions-after-reload');
  // The finished capture stays: while it does, the page keeps asking for the state.
  const page = await openAtLaunch(t, dir, { snapshots: true, dismiss: false });
  const { tab, bridge } = page;
  await tab.click('#reader-transcript summary');

  await quietReload(page);
  await tab.click('[data-action="play-retained-audio"][data-source="microphone"]');
  await waitText(tab, '.playback-status', 'Playing microphone recording');
  await noErrorShown(tab);
  await tab.click('[data-action="stop-retained-audio"]');
  await waitText(tab, '.playback-status', 'No recording is playing');
  assert.deepEqual(JSON.parse(await bridge.ask('player')).started, ['microphone']);

  await quietReload(page);
  const exported = tab.waitForResponse((r) => r.url().endsWith('/invoke/library_export_meeting'), WAIT);
  await tab.click('[data-action="export-meeting"]');
  const reply = await (await exported).json();
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(JSON.parse(await bridge.ask('opened')).opened.length, 1);
  await noErrorShown(tab);

  await quietReload(page);
  await tab.click('[data-action="toggle-meeting-management"]');
  await tab.click('#meeting-management button:text-is("Delete recording")');
  await tab.waitForSelector('[data-action="confirm-delete-recording"]', WAIT);
  await quietReload(page);
  const deleted = tab.waitForResponse((r) => r.url().endsWith('/invoke/preview_delete_meeting_audio'), WAIT);
  await tab.click('[data-action="confirm-delete-recording"]');
  await recordingDeleted(tab, deleted);
});

// The page's next list of the library reaches the bridge, which answers it
// and so voids every handle; the answer is kept from the page until
// `release`. `answered` settles when the bridge has answered.
async function holdNextList(context, bridge) {
  const hold = { armed: true };
  hold.answered = new Promise((resolve) => { hold.markAnswered = resolve; });
  hold.gate = new Promise((resolve) => { hold.release = resolve; });
  await context.route('**/invoke/library_snapshot', async (route) => {
    if (!hold.armed || route.request().method() !== 'POST') return route.continue();
    hold.armed = false;
    const answer = await fromBridge(route);
    if (answer === null) return undefined;
    hold.markAnswered();
    await hold.gate;
    return fulfill(route, bridge, answer);
  });
  return hold;
}

test('Delete recording confirmed while an answered list has not reached the page yet works the first time', async (t) => {
  if (missing) return t.skip(missing);
  const dir = seedTwo('delete-under-an-unread-list');
  const page = await openAtLaunch(t, dir, { snapshots: true, dismiss: false });
  const { tab, context, bridge } = page;
  await tab.click('[data-action="toggle-meeting-management"]');
  await tab.click('#meeting-management button:text-is("Delete recording")');
  await tab.waitForSelector('[data-action="confirm-delete-recording"]', WAIT);

  const hold = await holdNextList(context, bridge);
  page.transcription.held = false;
  await hold.answered;
  const deleted = tab.waitForResponse((r) => r.url().endsWith('/invoke/preview_delete_meeting_audio'), WAIT);
  await tab.click('[data-action="confirm-delete-recording"]');
  // The click is in; the list's answer reaches the page after it.
  await tab.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  hold.release();
  await recordingDeleted(tab, deleted);
});

// --- The permission action beside Record -------------------------------------------

test('beside a disabled Record the reader offers the permission action, "Checking…" while it runs, and the home pane does not', async (t) => {
  if (missing) return t.skip(missing);
  const dir = seedTwo('permission-beside-record');
  const bridge = await startOn(t, dir);
  const context = await newContext(t);
  let report = { microphone: 'not-determined', systemAudio: 'unmeasured', probeUnavailable: false, prompted: false };
  await standIn(context, bridge, 'first_run_permissions', () => ({ ok: true, value: report }));
  // The microphone request is answered when the test says so.
  let release = null;
  const held = new Promise((resolve) => { release = resolve; });
  let seen = null;
  const requested = new Promise((resolve) => { seen = resolve; });
  await standIn(context, bridge, 'first_run_request_microphone', async () => {
    seen();
    await held;
    return { ok: true, value: report };
  });
  // No automatic probe answers for the user in this test.
  await standIn(context, bridge, 'first_run_request_system_audio', () => ({ ok: true, value: report }));
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS.bravo, WAIT);
  await tab.evaluate(() => globalThis.__SHELL__.core.invoke('dismiss_meeting'));
  await tab.waitForFunction(() => document.querySelector('#app > [data-capture="idle"]') !== null, null, WAIT);
  const beside = '.toolbar .record-permission';
  const cases = [
    [{ microphone: 'not-determined', systemAudio: 'unmeasured' }, 'Allow microphone', 'request-microphone'],
    [{ microphone: 'authorized', systemAudio: 'unmeasured' }, 'Allow system audio', 'request-system-audio'],
    [{ microphone: 'denied', systemAudio: 'unmeasured' }, 'Open Settings', 'open-settings'],
    [{ probeUnavailable: true }, 'Open Settings', 'open-settings'],
  ];
  for (const [shape, label, action] of cases) {
    report = { microphone: 'unmeasured', systemAudio: 'unmeasured', probeUnavailable: false, prompted: false, ...shape };
    // Coming back to the window reads the report again.
    const read = tab.waitForResponse((r) => r.url().endsWith('/invoke/first_run_permissions'), WAIT);
    await tab.evaluate(() => window.dispatchEvent(new Event('focus')));
    await read;
    await waitText(tab, beside, label);
    assert.equal(await tab.getAttribute(beside, 'data-action'), action);
    assert.equal(await tab.isDisabled('.toolbar [data-action="open-start"]'), true);
    // Right after Record, in the toolbar.
    assert.equal(await tab.evaluate((s) => document.querySelector(s).previousElementSibling?.dataset.action, beside), 'open-start');
  }
  // A request in flight.
  report = { microphone: 'not-determined', systemAudio: 'unmeasured', probeUnavailable: false, prompted: false };
  const read = tab.waitForResponse((r) => r.url().endsWith('/invoke/first_run_permissions'), WAIT);
  await tab.evaluate(() => window.dispatchEvent(new Event('focus')));
  await read;
  await waitText(tab, beside, 'Allow microphone');
  await tab.click(beside);
  await requested;
  await waitText(tab, beside, 'Checking…');
  assert.equal(await tab.isDisabled(beside), true);
  report = { ...report, microphone: 'authorized', systemAudio: 'authorized' };
  release();
  // Access ready: Record is enabled and nothing shows beside it.
  await tab.waitForFunction(() => document.querySelector('.toolbar [data-action="open-start"]')?.disabled === false, null, WAIT);
  assert.equal(await tab.locator(beside).count(), 0);

  // The home pane carries the action itself: nothing beside Record there.
  report = { microphone: 'denied', systemAudio: 'unmeasured', probeUnavailable: false, prompted: false };
  await tab.keyboard.press('Control+f');
  await homeShown(tab);
  const again = tab.waitForResponse((r) => r.url().endsWith('/invoke/first_run_permissions'), WAIT);
  await tab.evaluate(() => window.dispatchEvent(new Event('focus')));
  await again;
  await waitText(tab, '.needs-attention [data-action]', 'Open Settings');
  assert.equal(await tab.locator(beside).count(), 0);
  assert.deepEqual(await violations(tab), []);
});

// --- The minimum inner size ----------------------------------------------------------

// Every control that shows, with what cuts it off: the window's edge, an
// ancestor that clips or scrolls sideways, or its own text running past it.
function clippedControls() {
  const out = [];
  const width = window.innerWidth;
  for (const control of document.querySelectorAll('button, input, select, textarea, summary')) {
    const box = control.getBoundingClientRect();
    if (box.width === 0 || box.height === 0 || getComputedStyle(control).visibility === 'hidden') continue;
    if (control.closest('.sidebar-collapsed .sidebar')) continue;
    const name = `${control.tagName.toLowerCase()} ${control.dataset.action || control.id || control.textContent.trim().slice(0, 40)}`;
    if (box.left < -0.5 || box.right > width + 0.5) out.push(`${name}: past the window's edge`);
    if (control.scrollWidth > control.clientWidth + 1 && control.tagName !== 'INPUT' && control.tagName !== 'TEXTAREA') {
      out.push(`${name}: its text runs past it`);
    }
    for (let up = control.parentElement; up; up = up.parentElement) {
      const style = getComputedStyle(up);
      if (style.overflowX === 'visible') continue;
      const frame = up.getBoundingClientRect();
      if (box.left < frame.left - 0.5 || box.right > frame.right + 0.5) out.push(`${name}: cut off by ${up.className || up.tagName}`);
      break;
    }
  }
  return out;
}

test('at the minimum inner size, 900 × 600, no control is cut off: home with the invitation, the start sheet, Trash and the reader', async (t) => {
  if (missing) return t.skip(missing);
  const authorized = { microphone: 'authorized', systemAudio: 'authorized', probeUnavailable: false, prompted: false };
  const open = async (dir) => {
    const bridge = await startOn(t, dir);
    const context = await browser.newContext({ viewport: { width: 900, height: 600 } });
    t.after(() => context.close());
    await standIn(context, bridge, 'first_run_permissions', () => ({ ok: true, value: authorized }));
    const tab = await context.newPage();
    await tab.goto(bridge.info.windows.main);
    return tab;
  };
  const shown = async (tab, pane) => assert.deepEqual(await tab.evaluate(clippedControls), [], pane);

  const empty = await open(returningUserDir(scratch, 'minimum-empty'));
  await empty.waitForSelector('[data-action="open-start-guided"]:not([disabled])', WAIT);
  assert.equal(await empty.evaluate(() => document.querySelector('.app-shell').classList.contains('sidebar-collapsed')), false);
  await shown(empty, 'home with the invitation');
  await empty.click('[data-action="open-start-guided"]');
  await empty.waitForSelector('.start-sheet', WAIT);
  await shown(empty, 'the start sheet');
  await empty.click('[data-action="close-start"]');
  await empty.click('[data-action="open-trash"]');
  await empty.waitForSelector('.trash-state', WAIT);
  await shown(empty, 'Trash');

  const tab = await open(seedTwo('minimum-reader'));
  await tab.waitForFunction(readerFor, IDS.bravo, WAIT);
  await tab.click('#reader-transcript summary');
  await shown(tab, 'the reader');
  await tab.click('[data-action="toggle-meeting-management"]');
  await shown(tab, 'the reader with Manage open');
});
