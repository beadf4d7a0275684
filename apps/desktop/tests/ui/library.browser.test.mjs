// The sidebar library and the Trash pane in headless chromium, through the
// loopback page bridge to the real dispatcher and the real start-up. The
// library reader and the Trash commands are not built yet: the first test
// shows how the page answers their refusals; the others answer
// `library_snapshot`, `preview_list_trash` and
// `restore_meeting_from_trash_command` from the test and say so.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { WAIT, homeShown, keepScreenshot, violations, fulfill, standIn, missing, scratch, pageSuite, suiteBridge, suiteContext } from './harness.mjs';

pageSuite('pages-library-');

async function readyBridge(t, name) {
  // A returning user: the first-run sheet was dismissed on an earlier launch.
  mkdirSync(join(scratch, name), { recursive: true, mode: 0o700 });
  writeFileSync(join(scratch, name, 'first-run-seen.flag'), '', { mode: 0o600 });
  return suiteBridge(t, join(scratch, name));
}

async function newContext(t, viewport = { width: 1200, height: 800 }) {
  return suiteContext(t, { viewport });
}

const viewIs = (view) => document.querySelector(`#app > [data-view="${view}"]`) !== null;
const DAY = 86_400;

function localEpoch(daysAgo, hour, minute) {
  const date = new Date();
  date.setDate(date.getDate() - daysAgo);
  date.setHours(hour, minute, 0, 0);
  return Math.floor(date.getTime() / 1000);
}

function fixtureRows() {
  return [
    { handle: 'h-old', meetingId: 'm-old', label: 'Quarter planning', createdAtEpochSeconds: localEpoch(45, 10, 0), locked: false, transcriptAvailable: true, durationSeconds: 59 },
    { handle: 'h-today', meetingId: 'm-today', label: '', createdAtEpochSeconds: localEpoch(0, 9, 5), locked: false, transcriptAvailable: true, durationSeconds: 3725, notePreview: '  Ship the <b>draft</b> on Friday.  ' },
    { handle: 'h-locked', meetingId: 'm-locked', label: 'Salary review', createdAtEpochSeconds: localEpoch(1, 15, 30), locked: true, transcriptAvailable: true, durationSeconds: 1200, notePreview: 'secret', recovery: 'needs-attention' },
    { handle: 'h-week', meetingId: 'm-week', label: 'Design sync', createdAtEpochSeconds: localEpoch(3, 11, 0), locked: false, transcriptAvailable: false, recovery: 'recovered-interrupted' },
  ];
}

function libraryReply(rows, total = 4) {
  return { ok: true, value: { rows, total, state: 'ready', message: null, searchProbeEnabled: false, firstRunSheetSeen: true } };
}

test('library and Trash from the real commands: an empty library teaches, an empty Trash says so, no error', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await readyBridge(t, 'real');
  const context = await newContext(t);
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await homeShown(tab);
  await tab.waitForSelector('.sidebar-empty', WAIT);
  assert.equal(await tab.locator('.sidebar-loading').count(), 0);
  await tab.click('[data-action="open-trash"]');
  await tab.waitForFunction(viewIs, 'trash', WAIT);
  assert.equal(await tab.textContent('.trash-pane h1'), 'Trash');
  await tab.waitForFunction(() => document.querySelector('.trash-state')?.textContent === 'Trash is empty.', null, WAIT);
  assert.equal(await tab.getAttribute('[data-action="open-trash"]', 'aria-current'), 'true');
  assert.equal(await tab.locator('#toast-error').count(), 0);
  assert.deepEqual(await violations(tab), []);
});

test('library browsing: day groups, row captions, the title filter, a locked row, escaping', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await readyBridge(t, 'browse');
  const context = await newContext(t);
  const library = await standIn(context, bridge, 'library_snapshot', (args) => {
    const title = args.filter && args.filter.title ? args.filter.title.toLowerCase() : '';
    return libraryReply(fixtureRows().filter((r) => !title || r.label.toLowerCase().includes(title)));
  });
  await standIn(context, bridge, 'preview_list_trash', () => ({ ok: true, value: { entries: [] } }));
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForSelector('.library-row', WAIT);
  const groups = await tab.$$eval('.library-group', (list) => list.map((g) => [g.querySelector('h3').textContent,
    [...g.querySelectorAll('.library-row')].map((r) => r.dataset.handle)]));
  const month = new Date(localEpoch(45, 10, 0) * 1000).toLocaleDateString(undefined, { month: 'long', year: 'numeric' });
  assert.deepEqual(groups, [
    ['Today', ['h-today']], ['Yesterday', ['h-locked']], ['Previous 7 days', ['h-week']], [month, ['h-old']],
  ]);
  const row = (handle) => tab.$eval(`.library-row[data-handle="${handle}"]`, (r) => ({
    title: r.querySelector('.row-title').textContent,
    caption: r.querySelector('.row-caption').textContent,
    excerpt: r.querySelector('.row-excerpt')?.textContent ?? null,
    dot: r.querySelector('.attention-dot') !== null,
    bold: r.querySelector('b') !== null,
  }));
  const time = (epoch) => new Date(epoch * 1000).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
  const today = await row('h-today');
  assert.equal(today.title, `Meeting · ${new Date(localEpoch(0, 9, 5) * 1000).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' })}`);
  assert.equal(today.caption, `${time(localEpoch(0, 9, 5))} · 1:02:05 · transcript available`);
  assert.equal(today.excerpt, 'Ship the <b>draft</b> on Friday.');
  assert.equal(today.bold, false, 'a note preview became markup');
  assert.deepEqual(await row('h-locked'), { title: 'Salary review', caption: `${time(localEpoch(1, 15, 30))} · Locked`, excerpt: null, dot: false, bold: false });
  const week = await row('h-week');
  assert.equal(week.caption, `${time(localEpoch(3, 11, 0))} · interrupted`);
  assert.equal(week.dot, true);
  assert.equal((await row('h-old')).caption, `${time(localEpoch(45, 10, 0))} · 0:59 · transcript available`);
  assert.ok(library.every((args) => args.rebuild === false), JSON.stringify(library));

  await keepScreenshot(tab, 'library-populated-chromium.png');
  // The filter narrows after the debounce; nothing matching reads the sentence and no invitation.
  await tab.fill('#library-search', 'design');
  await tab.waitForFunction(() => document.querySelectorAll('.library-row').length === 1, null, WAIT);
  // (The open meeting, which the filter hides, is read again through an unfiltered list after it.)
  assert.deepEqual(library.filter((args) => args.filter !== null).at(-1), { filter: { title: 'design' }, rebuild: false });
  await tab.fill('#library-search', 'nothing like this');
  await tab.waitForSelector('.sidebar-no-match', WAIT);
  assert.equal(await tab.textContent('.sidebar-no-match'), 'No meeting matches that title.');
  assert.equal(await tab.locator('[data-action="open-start-guided"]').count(), 0);
  assert.equal(await tab.inputValue('#library-search'), 'nothing like this');
  assert.ok(library.every((args) => args.rebuild === false), JSON.stringify(library));

  // Ctrl+F while nothing records: back to Meetings (from Trash here), the caret in the filter.
  await tab.click('[data-action="open-trash"]');
  await tab.waitForFunction(viewIs, 'trash', WAIT);
  const reloaded = tab.waitForRequest((r) => r.url().endsWith('/invoke/library_snapshot'), WAIT);
  await tab.keyboard.press('Control+f');
  await homeShown(tab);
  assert.equal(await tab.evaluate(() => document.activeElement?.id), 'library-search');
  await reloaded;
  assert.deepEqual(await violations(tab), []);
});

test('an empty library teaches and invites to a guided start; Try again after a stalled first load is the only rebuild', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await readyBridge(t, 'stall');
  const context = await newContext(t);
  await standIn(context, bridge, 'preview_list_trash', () => ({ ok: true, value: { entries: [] } }));
  // The machine's audio access, held ready (no sound server in the test).
  await standIn(context, bridge, 'first_run_permissions', () => ({
    ok: true, value: { microphone: 'authorized', systemAudio: 'authorized', probeUnavailable: false, prompted: false },
  }));
  // Start-up finishes first, so that the page's first snapshot is ready.
  const first = await context.newPage();
  await first.goto(bridge.info.windows.main);
  await homeShown(first);
  await first.close();
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const calls = [];
  const tab = await context.newPage();
  await tab.route('**/invoke/library_snapshot', async (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    const args = JSON.parse(route.request().postData());
    calls.push(args);
    // The first load answers only when the test says so.
    if (calls.length === 1) await held;
    return fulfill(route, bridge, libraryReply([], 0));
  });
  // The page's clock stands still unless the test moves it: a slow machine
  // must not bring the stall line early.
  await tab.clock.install({ time: new Date('2026-12-01T10:00:00Z') });
  // The installed clock runs until paused; a minute ahead is never behind it.
  await tab.clock.pauseAt(new Date('2026-12-01T10:01:00Z'));
  const snapshot = tab.waitForResponse((r) => r.url().endsWith('/invoke/app_snapshot'), WAIT);
  await tab.goto(bridge.info.windows.main);
  await snapshot;
  assert.equal(calls.length, 1);
  await tab.clock.runFor(9_000);
  assert.equal(await tab.locator('.sidebar-stalled').count(), 0, 'the stall line came before 10 s');
  await tab.clock.runFor(1_500);
  await tab.waitForSelector('.sidebar-stalled', WAIT);
  assert.equal(await tab.textContent('.sidebar-stalled p'), 'Still loading meetings. This is taking longer than usual.');
  const rebuilt = tab.waitForRequest((r) => r.url().endsWith('/invoke/library_snapshot') && JSON.parse(r.postData()).rebuild === true);
  await tab.click('.sidebar-stalled [data-action="refresh-library"]');
  await rebuilt;
  await tab.waitForSelector('.sidebar-empty', WAIT);
  release();
  assert.equal(await tab.textContent('.sidebar-empty p'),
    'Press Record to start a private meeting. Murlo saves your notes and the transcript on this Mac as it finishes. It all appears right here.');
  assert.equal(await tab.textContent('[data-action="open-start-guided"]'), 'Try it: record a 30-second note to yourself.');
  assert.deepEqual(calls.map((c) => c.rebuild), [false, true]);
  // With audio access ready the invitation opens the guided start sheet.
  await tab.waitForFunction(() => document.querySelector('[data-action="open-start-guided"]')?.disabled === false, null, WAIT);
  await tab.click('[data-action="open-start-guided"]');
  await tab.waitForSelector('.start-sheet .guided', WAIT);
  assert.equal(await tab.textContent('.start-sheet .guided'),
    'A short test note to yourself is the fastest way to see what Murlo makes. You can delete it afterward — deleted meetings sit in Trash for 30 days.');
  await tab.click('[data-action="close-start"]');
  assert.equal(await tab.locator('.start-sheet').count(), 0);
  assert.deepEqual(await violations(tab), []);
});

test('below 900 px the sidebar is collapsed whatever the toggle says; widening brings it back', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await readyBridge(t, 'collapse');
  const context = await newContext(t, { width: 899, height: 700 });
  await standIn(context, bridge, 'library_snapshot', () => libraryReply(fixtureRows()));
  await standIn(context, bridge, 'preview_list_trash', () => ({ ok: true, value: { entries: [] } }));
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  // At launch the newest row opens in the reader (its stand-in handle reads
  // as unavailable there); the sidebar rules are the same in every view.
  await tab.waitForSelector('.library-row', WAIT);
  const collapsed = () => tab.evaluate(() => [
    document.querySelector('.app-shell').classList.contains('sidebar-collapsed'),
    document.querySelector('[data-action="toggle-sidebar"]').getAttribute('aria-pressed'),
  ]);
  assert.deepEqual(await collapsed(), [true, 'false']);
  await tab.setViewportSize({ width: 1000, height: 700 });
  await tab.waitForFunction(() => !document.querySelector('.app-shell').classList.contains('sidebar-collapsed'));
  assert.deepEqual(await collapsed(), [false, 'true']);
  await tab.keyboard.press('Control+Shift+S');
  assert.deepEqual(await collapsed(), [true, 'false']);
  await tab.click('[data-action="toggle-sidebar"]');
  assert.deepEqual(await collapsed(), [false, 'true']);
});

test('Trash: entries with their dates, Restore, and the last restore closes Trash with the meeting back in the list', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await readyBridge(t, 'trash');
  const context = await newContext(t);
  let restored = false;
  const deleted = localEpoch(2, 12, 0);
  const entry = { meetingId: '9f3c2a71-aaaa-4bbb-8ccc-000000000001', label: '  ', deletedAtEpochSeconds: deleted, purgeAfterEpochSeconds: deleted + 30 * DAY };
  await standIn(context, bridge, 'library_snapshot', () => libraryReply(restored
    ? [...fixtureRows(), { handle: 'h-back', meetingId: entry.meetingId, label: 'Back from Trash', createdAtEpochSeconds: localEpoch(0, 8, 0), locked: false, transcriptAvailable: true }]
    : fixtureRows()));
  await standIn(context, bridge, 'preview_list_trash', () => ({ ok: true, value: { entries: restored ? [] : [entry] } }));
  const restores = await standIn(context, bridge, 'restore_meeting_from_trash_command', () => {
    restored = true;
    return { ok: true, value: { state: 'restored', message: null } };
  });
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForSelector('.library-row', WAIT);
  await tab.click('[data-action="open-trash"]');
  await tab.waitForSelector('.trash-entry', WAIT);
  assert.equal(await tab.textContent('.trash-pane > .caption'),
    'Deleted meetings stay here for 30 days, then Murlo removes them permanently. There is no server copy, so a meeting cannot be recovered after that.');
  const label = (epoch) => new Date(epoch * 1000).toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
  assert.equal(await tab.textContent('.trash-entry strong'), 'Meeting · 9f3c2a71');
  assert.equal(await tab.textContent('.trash-entry .caption'), `Deleted ${label(deleted)} · removed permanently ${label(deleted + 30 * DAY)}`);
  await tab.click('[data-action="restore-trash-entry"]');
  await homeShown(tab);
  assert.deepEqual(restores, [{ meetingId: entry.meetingId }]);
  assert.equal(await tab.textContent('#toast-notice p'), 'The meeting was restored from Trash.');
  assert.equal(await tab.locator('.library-row[data-handle="h-back"]').count(), 1);
  assert.equal(await tab.getAttribute('[data-action="open-trash"]', 'aria-current'), null);
  assert.deepEqual(await violations(tab), []);
});
