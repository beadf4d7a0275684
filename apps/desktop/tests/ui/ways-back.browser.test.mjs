// The ways back a user needs in the main and Settings windows, in headless
// chromium through the loopback page bridge to the real dispatcher and the
// application's own start-up: Trash after a relaunch that brought the newest
// meeting back as the finished capture, audio access measured again once an
// output device appears (the real permission probe on a private sound
// server), and a meetings folder that holds more meetings than the library
// can list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';

import { missingSoundTools, startPulseDaemon } from '../pulse-daemon.mjs';
import { WAIT, returningUserDir, seedMeeting, violations, fulfill, missing, scratch, pageSuite, suiteBridge, suiteContext } from './harness.mjs';
import { skipMissing } from './skips.mjs';

pageSuite('pages-ways-back-');

async function launch(t, dir, env = {}) {
  return suiteBridge(t, dir, { env });
}

// A page context that records every view the main window showed, in order.
async function newContext(t) {
  const context = await suiteContext(t, { viewport: { width: 1200, height: 800 } });
  await context.addInitScript(() => {
    globalThis.__views = [];
    const note = () => {
      const shell = document.querySelector('#app > [data-view]');
      const seen = shell ? shell.dataset.view : '';
      if (seen && globalThis.__views[globalThis.__views.length - 1] !== seen) globalThis.__views.push(seen);
    };
    new MutationObserver(note).observe(document, { subtree: true, childList: true, attributes: true });
  });
  return context;
}

const viewIs = (view) => document.querySelector(`#app > [data-view="${view}"]`) !== null;
const readerFor = (meetingId) => document.querySelector(`.meeting-reader[data-meeting-id="${meetingId}"]`) !== null;
const textIs = ([selector, text]) => document.querySelector(selector)?.textContent === text;

// Waits for `selector` to read `text`; a timeout names what was shown instead.
async function waitText(tab, selector, text) {
  try {
    await tab.waitForFunction(textIs, [selector, text], WAIT);
  } catch (error) {
    const shown = await tab.evaluate((s) => ({
      shown: document.querySelector(s)?.textContent ?? null,
      view: document.querySelector('#app > [data-view]')?.dataset.view ?? null,
      sidebar: document.querySelector('.sidebar-list')?.textContent ?? null,
      error: document.querySelector('#toast-error p')?.textContent ?? null,
    }), selector).catch(() => null);
    throw new Error(`${selector} never read ${JSON.stringify(text)}: ${JSON.stringify(shown)} (${error.message})`);
  }
}
const recordEnabled = () => document.querySelector('.toolbar [data-action="open-start"]')?.disabled === false;
const now = () => Math.floor(Date.now() / 1000);
const snapshotOf = (tab) => tab.evaluate(() => globalThis.__SHELL__.core.invoke('app_snapshot'));

const IDS = {
  older: '5c1d0e7a-2b43-4e6f-9a10-3d2c1b0a9f01',
  newer: '5c1d0e7a-2b43-4e6f-9a10-3d2c1b0a9f02',
};

test('after a relaunch the newest meeting comes back as the finished capture; Trash opens, stays, and restores', async (t) => {
  if (missing) return t.skip(missing);
  const dir = returningUserDir(scratch, 'relaunch');
  seedMeeting(dir, IDS.older, now() - 7_200, ['The older meeting.']);
  seedMeeting(dir, IDS.newer, now() - 3_600, ['The newer meeting.']);

  // First launch: start-up restores the newest transcript and the page opens
  // that meeting as the finished capture. Moved to the Trash from its reader,
  // it leaves the capture too: the window stays on the meeting list.
  {
    const bridge = await launch(t, dir);
    const context = await newContext(t);
    const tab = await context.newPage();
    await tab.goto(bridge.info.windows.main);
    await tab.waitForFunction(readerFor, IDS.newer, WAIT);
    assert.equal((await snapshotOf(tab)).capture, 'transcript-ready');
    await tab.click('[data-action="toggle-meeting-management"]');
    await tab.click('#meeting-management button:text-is("Move to Trash…")');
    await tab.click('[data-action="confirm-delete-meeting"]');
    await tab.waitForFunction(() => document.querySelector('#toast-notice p')?.textContent.length > 0, null, WAIT);
    await tab.waitForFunction(viewIs, 'home', WAIT);
    await tab.waitForFunction(() => document.querySelectorAll('.library-row').length === 1, null, WAIT);
    assert.equal((await snapshotOf(tab)).capture, 'idle');
    const shown = await tab.evaluate(() => globalThis.__views);
    assert.equal(shown[shown.length - 1], 'home', shown.join(' '));
    await context.close();
    assert.equal(await bridge.stop(), 0);
  }

  // The relaunch: the newest meeting left comes back as the finished capture.
  const bridge = await launch(t, dir);
  const context = await newContext(t);
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(readerFor, IDS.older, WAIT);
  const restored = await snapshotOf(tab);
  assert.deepEqual([restored.capture, restored.meeting_id], ['transcript-ready', IDS.older]);

  // A dismissal that is refused keeps the reader where it was and says why.
  const refusal = 'The current meeting cannot be dismissed yet.';
  await context.route('**/invoke/dismiss_meeting', (route) => (route.request().method() === 'POST'
    ? fulfill(route, bridge, { ok: false, error: refusal }) : route.continue()));
  await tab.click('[data-action="open-trash"]');
  await waitText(tab, '#toast-error p', refusal);
  assert.ok(await tab.evaluate(readerFor, IDS.older), 'the refused dismissal left the reader');
  await context.unroute('**/invoke/dismiss_meeting');
  await tab.click('#toast-error [data-action="clear-error"]');

  // Trash: the finished capture is dismissed on the way, so neither the
  // capture pane nor the automatic selection takes the window back.
  const shownFrom = (await tab.evaluate(() => globalThis.__views)).length;
  const dismissed = tab.waitForResponse((r) => r.url().endsWith('/invoke/dismiss_meeting'));
  await tab.click('[data-action="open-trash"]');
  assert.equal((await (await dismissed).json()).value.capture, 'idle');
  await tab.waitForFunction(viewIs, 'trash', WAIT);
  await tab.waitForFunction(() => document.querySelector('[data-action="restore-trash-entry"]') !== null, null, WAIT);
  assert.equal(await tab.getAttribute('[data-action="restore-trash-entry"]', 'data-meeting-id'), IDS.newer);
  assert.equal((await snapshotOf(tab)).capture, 'idle');

  await tab.click('[data-action="restore-trash-entry"]');
  await waitText(tab, '#toast-notice p', 'The meeting was restored from Trash. It is back in Meetings.');
  // The Trash is empty now and closes onto the meeting list, which holds both.
  await tab.waitForFunction(viewIs, 'home', WAIT);
  await tab.waitForFunction(() => document.querySelectorAll('.library-row').length === 2, null, WAIT);
  const views = (await tab.evaluate(() => globalThis.__views)).slice(shownFrom);
  assert.deepEqual(views.filter((v) => v === 'capture' || v === 'meeting'), [], views.join(' '));
  assert.ok(views.indexOf('trash') >= 0 && views.indexOf('trash') < views.lastIndexOf('home'), views.join(' '));
  assert.equal(await tab.locator('#toast-error').count(), 0);
  assert.deepEqual(await violations(tab), []);
});

test('no output device, then one: the permission button beside Record and Check again in Settings measure again, and Record opens without a relaunch', async (t) => {
  if (missing) return t.skip(missing);
  const soundMissing = missingSoundTools();
  if (soundMissing) return skipMissing(t, soundMissing);
  // A sound server with a microphone and no output device at all.
  const pulse = await startPulseDaemon(t, { output: false });
  const dir = returningUserDir(scratch, 'no-output');
  seedMeeting(dir, IDS.older, now() - 3_600, ['A meeting to read meanwhile.']);
  const bridge = await launch(t, dir, pulse.env);
  const context = await newContext(t);
  const main = await context.newPage();
  await main.goto(bridge.info.windows.main);
  await main.waitForFunction(readerFor, IDS.older, WAIT);
  // The one automatic probe finds no output to listen to: Record is off and
  // the permission action is beside it.
  const beside = '.toolbar .record-permission';
  await waitText(main, beside, 'Open Settings');
  assert.equal(await main.getAttribute(beside, 'data-action'), 'open-settings');
  assert.equal(await main.textContent('#record-unavailable-reason'), 'Open Settings to check system-audio access before recording.');
  assert.equal(await main.locator('.toolbar [data-action="open-start"]').isDisabled(), true);
  const settingsShown = async () => JSON.parse(await bridge.ask('windows')).settingsShown;
  assert.equal(await settingsShown(), 0);

  // An output device appears; the button beside Record measures both
  // sources again through the probe on its way to Settings, and Record opens.
  pulse.addOutput();
  const measured = main.waitForResponse((r) => r.url().endsWith('/invoke/first_run_request_system_audio'));
  // Settings opens after the measurement; a state poll can show Record
  // enabled in between.
  const opened = main.waitForResponse((r) => r.url().endsWith('/invoke/open_settings_window'), WAIT);
  await main.click(beside);
  assert.equal((await (await measured).json()).value.systemAudio, 'authorized');
  await main.waitForFunction(recordEnabled, null, WAIT);
  assert.equal(await main.locator(beside).count(), 0);
  await opened;
  assert.equal(await settingsShown(), 1);

  // Settings reads the same answer; unplugged, Check again measures again and
  // so does the main window when it is back in front.
  const settings = await context.newPage();
  await settings.goto(bridge.info.windows.settings);
  const systemPill = '#permission-rows .row:nth-child(2) .row-trailing';
  await waitText(settings, systemPill, 'Authorized');
  pulse.removeOutput();
  await settings.click('[data-action="refresh"]');
  await waitText(settings, systemPill, 'Unavailable');
  await main.evaluate(() => window.dispatchEvent(new Event('focus')));
  await waitText(main, beside, 'Open Settings');
  assert.equal(await main.locator('.toolbar [data-action="open-start"]').isDisabled(), true);

  // Plugged in again: Check again in Settings, then the main window in front.
  pulse.addOutput();
  await settings.click('[data-action="refresh"]');
  await waitText(settings, systemPill, 'Authorized');
  assert.equal(await settings.textContent('#permission-rows .row:nth-child(1) .row-trailing'), 'Authorized');
  assert.equal(await settings.textContent('#permission-status'), '');
  await main.evaluate(() => window.dispatchEvent(new Event('focus')));
  await main.waitForFunction(recordEnabled, null, WAIT);
  assert.deepEqual(await violations(main), []);
  assert.deepEqual(await violations(settings), []);
});

test('a meetings folder over the limit: the list and Record say how many, which folder, and the way back; moving folders out brings the library back', async (t) => {
  if (missing) return t.skip(missing);
  const dir = returningUserDir(scratch, 'over-limit');
  const ids = Array.from({ length: 102 }, (_, i) => `9e0f1a2b-3c4d-4e5f-8a6b-${String(i).padStart(12, '0')}`);
  for (const [i, id] of ids.entries()) seedMeeting(dir, id, now() - 86_400 + i * 60, [`Meeting number ${i}.`]);
  const bridge = await launch(t, dir);
  const context = await newContext(t);
  // Audio access is this machine's; the test says it is there.
  await context.route('**/invoke/first_run_permissions', (route) => (route.request().method() === 'POST'
    ? fulfill(route, bridge, { ok: true, value: { microphone: 'authorized', systemAudio: 'authorized', probeUnavailable: false, prompted: false } })
    : route.continue()));
  const tab = await context.newPage();
  await tab.goto(bridge.info.windows.main);

  const folder = join(dir, 'meetings');
  const listed = `The meetings folder ${folder} holds 102 meetings, more than the 100 Murlo can list. Nothing was deleted, but none can be listed. Move 2 meeting folders or more out of that folder, then choose Check again.`;
  await waitText(tab, '.sidebar-recovery .caption', listed);
  assert.equal(await tab.textContent('.sidebar-recovery [data-action="refresh-library"]'), 'Check again');
  const library = await tab.evaluate(() => globalThis.__SHELL__.core.invoke('library_snapshot', { filter: null, rebuild: false }));
  assert.deepEqual([library.state, library.rows.length], ['unavailable', 0]);
  // No meeting the list cannot show comes back as the finished capture: the
  // window stays on the list and its sentence.
  const restored = await snapshotOf(tab);
  assert.deepEqual([restored.startup, restored.capture, restored.meeting_id], ['ready', 'idle', null]);
  const overViews = await tab.evaluate(() => globalThis.__views);
  assert.deepEqual(overViews.filter((v) => v !== 'startup-checking'), ['home'], overViews.join(' '));

  // Record is refused with the same numbers: one place must stay free.
  await tab.waitForFunction(recordEnabled, null, WAIT);
  const capture = (await snapshotOf(tab)).capture;
  await tab.click('.toolbar [data-action="open-start"]');
  for (const box of await tab.locator('input[data-field="attestation"]').all()) await box.check();
  await tab.click('[data-action="start-recording"]');
  await waitText(tab, '#toast-error p',
    `The meetings folder ${folder} holds 102 meetings, more than the 100 Murlo can list. Move 3 meeting folders or more out of that folder before recording another.`);
  await tab.click('[data-action="close-start"]');
  assert.equal((await snapshotOf(tab)).capture, capture, 'the refused start changed the capture');
  assert.equal(readdirSync(folder).length, 102, 'nothing was added or removed');

  // Two folders moved out by hand: Check again lists the hundred left.
  const aside = join(scratch, 'over-limit-aside');
  mkdirSync(aside);
  for (const id of ids.slice(0, 2)) renameSync(join(folder, id), join(aside, id));
  await tab.click('.sidebar-recovery [data-action="refresh-library"]');
  await tab.waitForFunction(() => document.querySelectorAll('.library-row').length === 100, null, WAIT);
  assert.equal(await tab.locator('.sidebar-recovery').count(), 0);
  assert.deepEqual(await violations(tab), []);
});
