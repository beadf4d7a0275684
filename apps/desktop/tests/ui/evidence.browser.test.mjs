// Claim evidence in headless chromium, through the loopback page bridge to the
// real dispatcher and the real start-up. The meeting is ready with a note
// whose claims the packaged stand-in note bridge projects onto the seeded
// transcript: the bridge program runs from an install directory whose
// resources (hard links of the generated ones, with a catalog note model
// added by murlo-library-seed --note-runtime) admit that projector, exactly
// as the application admits one. The page's clock is paused while the test
// hovers, so the 350 ms are the page's own, never a sleep.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { linkSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { WAIT, startBridge, violations, watchViolations, recordCommands, fulfill, browser, missing, scratch, xdgData, pageSuite } from './harness.mjs';

const RESOURCES = process.env.MURLO_TEST_RESOURCE_DIR;
const SEED = process.env.MURLO_LIBRARY_SEED;
// The built bridge program; each journey starts a hard link of it placed in
// its own install directory.
const BUILT_BRIDGE = process.env.MURLO_PAGE_BRIDGE;
let installs = 0;

pageSuite('pages-evidence-');

const MEETING = '6f1d8c2a-0b41-4c1e-9a37-5d2e8f0a1c01';

const TURNS = [
  'Welcome, everyone. We reviewed the pilot plan last week.',
  'I think we should use the smaller battery for the pilot run.',
  'Agreed. Ben will order the parts today.',
  'Also, we agreed to defer the migration until Q3.',
  'Thanks <img src=x onerror="window.__pwned=1"> all.',
];
const SPEAKERS = ['Me', 'Them', 'Me', 'Them', 'Me'];

// Ordinals follow the list: 0 summary, 1 decision, 2 action (cites turns 1
// and 2), 3 point (a highlight inside the closed disclosure).
const NOTE = {
  claims: [
    { type: 'summary', text: 'The team reviewed the pilot plan.', quotes: ['reviewed the pilot plan'] },
    { type: 'decision', text: 'Use the smaller battery for the pilot run.', quotes: ['use the smaller battery for the pilot run'] },
    { type: 'action', text: 'Ben orders the parts <b>today</b>.', quotes: ['order the parts today', 'smaller battery'] },
    { type: 'point', text: 'we agreed to defer the migration until Q3', quotes: ['defer the migration'] },
  ],
};

// An install directory the note projector is admitted from: the bridge
// program beside a resource directory that lists a note model.
function installWithNoteRuntime(data, install) {
  mkdirSync(install);
  execFileSync('/bin/cp', ['-al', RESOURCES, join(install, 'resources')]);
  const program = join(install, 'tessaly-page-bridge');
  linkSync(BUILT_BRIDGE, program);
  execFileSync(SEED, ['--note-runtime', join(install, 'resources'), data], { stdio: 'inherit' });
  return { program, resources: join(install, 'resources') };
}

async function startWithNote(t) {
  assert.ok(SEED, 'MURLO_LIBRARY_SEED must name the seeding tool');
  installs += 1;
  const data = join(scratch, `data-${installs}`);
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, 'first-run-seen.flag'), '', { mode: 0o600 });
  const created = Math.floor(Date.now() / 1000) - 3_600;
  execFileSync(SEED, ['--note', JSON.stringify(NOTE), '--speakers', JSON.stringify(SPEAKERS),
    data, MEETING, String(created), ...TURNS], { stdio: 'inherit' });
  const { program, resources } = installWithNoteRuntime(data, join(scratch, `install-${installs}`));
  // The bridge program runs from the install directory (admission checks
  // where the running program lies); the harness starts what this names.
  process.env.MURLO_PAGE_BRIDGE = program;
  const bridge = await startBridge(['--data-dir', data, '--resource-dir', resources],
    { ...process.env, XDG_DATA_HOME: xdgData });
  t.after(() => bridge.stop());
  return bridge;
}

const popoverLines = () => {
  const element = document.getElementById('evidence-popover');
  return element ? [...element.querySelectorAll('p')].map((p) => p.textContent) : null;
};

async function centre(tab, selector) {
  const box = await tab.locator(selector).boundingBox();
  assert.ok(box, `${selector} has no box`);
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

test('a ready meeting with a note: groups, the 350 ms popover, the inspector with neighbours, citations and the Escape chain', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await startWithNote(t);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' });
  t.after(() => context.close());
  await watchViolations(context);
  const tab = await context.newPage();
  const sent = recordCommands(tab);
  await tab.clock.install();
  await tab.goto(bridge.info.windows.main);

  // Launch opens the meeting; the projector's claims are the note.
  await tab.waitForFunction((id) => document.querySelector(`.meeting-reader[data-meeting-id="${id}"][data-note-state="note"]`) !== null,
    MEETING, WAIT);
  const headings = await tab.$$eval('.meeting-note h2', (list) => list.map((h) => h.textContent));
  assert.deepEqual(headings, ['Overview', 'Decisions', 'Follow-ups']);
  assert.equal(await tab.textContent('.note-overview #claim-source-0'), 'The team reviewed the pilot plan.');
  assert.equal(await tab.textContent('[data-group="decision"] #claim-source-1'), 'Use the smaller battery for the pilot run.');
  assert.equal(await tab.textContent('[data-group="action"] #claim-source-2'), 'Ben orders the parts <b>today</b>.');
  assert.equal(await tab.locator('.note-highlights #claim-source-3').count(), 1);
  assert.equal(await tab.evaluate(() => document.querySelector('.note-highlights').open), false);

  // The page's time stands still from here; only the test moves it.
  await tab.clock.pauseAt(await tab.evaluate(() => Date.now() + 1_000));

  // Depth 1: resting on the decision shows nothing at 300 ms, the first
  // passage with speaker and time at 350 ms.
  const decision = await centre(tab, '#claim-source-1');
  await tab.mouse.move(decision.x, decision.y);
  await tab.clock.runFor(300);
  assert.equal(await tab.evaluate(popoverLines), null, 'the popover came before 350 ms');
  await tab.clock.runFor(50);
  assert.deepEqual(await tab.evaluate(popoverLines), ['Them · 0:02', 'use the smaller battery for the pilot run']);
  const placed = await tab.evaluate(() => {
    const popover = document.getElementById('evidence-popover');
    const anchor = document.getElementById('claim-source-1').getBoundingClientRect();
    const box = popover.getBoundingClientRect();
    return { role: popover.getAttribute('role'), inBody: popover.parentElement === document.body,
      top: box.top, left: box.left, anchorBottom: anchor.bottom, anchorLeft: anchor.left };
  });
  assert.equal(placed.role, 'note');
  assert.equal(placed.inBody, true, 'the popover lives outside the patched tree');
  assert.equal(Math.round(placed.top - placed.anchorBottom), 8, JSON.stringify(placed));
  assert.equal(Math.round(placed.left), Math.round(placed.anchorLeft), JSON.stringify(placed));
  // A render tick meanwhile leaves it in place.
  await tab.clock.runFor(1_000);
  assert.notEqual(await tab.evaluate(popoverLines), null);
  // Leaving the claim removes it.
  await tab.mouse.move(5, 790);
  assert.equal(await tab.evaluate(popoverLines), null);

  // Depth 2: a click opens the inspector with the cited turn and its
  // neighbours; no command is sent for it.
  const before = sent.length;
  const summary = await centre(tab, '#claim-source-0');
  await tab.mouse.click(summary.x, summary.y);
  const inspector = () => {
    const aside = document.getElementById('evidence-inspector');
    if (!aside) return null;
    return [...aside.querySelectorAll('.evidence-turn')].map((li) => ({
      index: li.dataset.turnIndex,
      target: li.classList.contains('evidence-target'),
      meta: li.querySelector('.evidence-turn-meta').textContent,
      text: li.querySelector('.evidence-turn-text').textContent,
    }));
  };
  assert.deepEqual(await tab.evaluate(inspector), [
    { index: '0', target: true, meta: 'Me · 0:00', text: TURNS[0] },
    { index: '1', target: false, meta: 'Them · 0:02', text: TURNS[1] },
  ]);
  assert.equal(await tab.getAttribute('#claim-source-0', 'aria-expanded'), 'true');
  assert.equal(await tab.textContent('#evidence-inspector h2'), 'Source');
  assert.equal(await tab.getAttribute('[data-action="close-evidence-split"]', 'aria-label'), 'Close cited transcript');
  assert.equal(await tab.evaluate(popoverLines), null);
  assert.deepEqual(sent.slice(before).map((s) => s.command).filter((name) => name.startsWith('library_') || name.startsWith('preview_')), []);
  // The next claim's inspector: the target in the middle of its neighbours.
  const highlightsOpen = await tab.evaluate(() => { document.querySelector('.note-highlights').open = true; return true; });
  assert.ok(highlightsOpen);
  const point = await centre(tab, '#claim-source-3');
  await tab.mouse.click(point.x, point.y);
  assert.deepEqual((await tab.evaluate(inspector)).map((turn) => [turn.index, turn.target]),
    [['2', false], ['3', true], ['4', false]]);
  assert.equal((await tab.evaluate(inspector))[2].text, TURNS[4], 'turn text is text, never markup');
  await tab.evaluate(() => { document.querySelector('.note-highlights').open = false; });

  // "Open full transcript" opens the disclosure; the inspector stays.
  await tab.mouse.click(...Object.values(await centre(tab, '[data-action="open-full-transcript"]')));
  assert.equal(await tab.evaluate(() => document.getElementById('reader-transcript').open), true);
  assert.notEqual(await tab.evaluate(inspector), null);

  // Citations on the cited turns, and the header sentence.
  assert.equal(await tab.textContent('.transcript-citation-summary'), '4 of 5 turns are cited by the note.');
  const citations = await tab.$$eval('.turn-list .turn', (list) => list.map((turn) => {
    const row = turn.querySelector('.turn-citations');
    return row ? [row.querySelector('.citation-summary').textContent, ...[...row.querySelectorAll('.citation-link')].map((b) => b.textContent)] : null;
  }));
  assert.deepEqual(citations, [
    ['Cited in the note', 'Overview: The team reviewed the pilot plan.'],
    ['Cited by 2 note items', 'Decision: Use the smaller battery for the…', 'Follow-up: Ben orders the parts <b>today</b>.'],
    ['Cited in the note', 'Follow-up: Ben orders the parts <b>today</b>.'],
    ['Cited in the note', 'Highlight: we agreed to defer the migration…'],
    null,
  ]);

  // A citation leads to its claim: the closed highlights open, and the
  // claim is outlined for 1,600 ms, through the renders in between.
  await tab.locator('.turn[data-turn-index="3"] .citation-link').scrollIntoViewIfNeeded();
  await tab.mouse.click(...Object.values(await centre(tab, '.turn[data-turn-index="3"] .citation-link')));
  const landed = () => ({
    open: document.querySelector('.note-highlights').open,
    outlined: [...document.querySelectorAll('.claim-landing')].map((li) => li.dataset.claimOrdinal),
  });
  assert.deepEqual(await tab.evaluate(landed), { open: true, outlined: ['3'] });
  await tab.clock.runFor(1_599);
  assert.deepEqual((await tab.evaluate(landed)).outlined, ['3']);
  await tab.clock.runFor(1);
  assert.deepEqual((await tab.evaluate(landed)).outlined, []);

  // Escape: with the popover and the inspector open, the first closes only
  // the popover, the second the inspector.
  await tab.locator('#claim-source-1').scrollIntoViewIfNeeded();
  await tab.focus('#claim-source-1');
  await tab.clock.runFor(350);
  assert.deepEqual(await tab.evaluate(popoverLines), ['Them · 0:02', 'use the smaller battery for the pilot run']);
  await tab.keyboard.press('Escape');
  assert.equal(await tab.evaluate(popoverLines), null);
  assert.notEqual(await tab.evaluate(inspector), null, 'the first Escape closed the inspector too');
  await tab.keyboard.press('Escape');
  assert.equal(await tab.evaluate(inspector), null);
  assert.equal(await tab.getAttribute('#claim-source-0', 'aria-expanded'), 'false');

  // The keyboard opens the inspector from a focused claim.
  await tab.keyboard.press('Enter');
  assert.deepEqual((await tab.evaluate(inspector)).map((turn) => [turn.index, turn.target]),
    [['0', false], ['1', true], ['2', false]]);

  assert.equal(await tab.evaluate(() => window.__pwned), undefined);
  assert.equal(await tab.locator('.evidence-inspector img, .meeting-note b, .turn-list img').count(), 0);
  assert.deepEqual(await violations(tab), []);
});

// No control of the pages offers the per-claim evidence fetch; the tests add
// one for the decision (ordinal 1) outside the rendered tree.
function addEvidenceButton(tab) {
  return tab.evaluate(() => {
    const button = document.createElement('button');
    button.id = 'test-open-claim-evidence';
    button.dataset.action = 'open-claim-evidence';
    button.dataset.ordinal = '1';
    button.textContent = 'evidence';
    document.body.appendChild(button);
  });
}

test('the per-claim evidence fetch opens the passage through the library', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await startWithNote(t);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  t.after(() => context.close());
  const tab = await context.newPage();
  const sent = recordCommands(tab);
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(() => document.querySelector('.meeting-reader[data-note-state="note"]') !== null, null, WAIT);
  await addEvidenceButton(tab);
  // The menu's "open transcript" opens the full transcript.
  assert.equal(await tab.evaluate(() => document.getElementById('reader-transcript').open), false);
  assert.equal(await bridge.ask('emit menu:open-transcript null'), 'emitted menu:open-transcript');
  await tab.waitForFunction(() => document.getElementById('reader-transcript').open === true, null, WAIT);

  const before = sent.length;
  await tab.click('#test-open-claim-evidence');
  await tab.waitForFunction(() => document.querySelector('[data-claim-ordinal="1"] .claim-evidence') !== null, null, WAIT);
  assert.deepEqual(await tab.$$eval('[data-claim-ordinal="1"] .claim-evidence p', (list) => list.map((p) => p.textContent)),
    ['Transcript source · 0:02', 'use the smaller battery for the pilot run']);
  const fetched = sent.slice(before).map((s) => s.command);
  assert.deepEqual(fetched.filter((name) => ['library_snapshot', 'library_open_note', 'preview_library_open_evidence'].includes(name)),
    ['library_snapshot', 'library_open_note', 'preview_library_open_evidence']);
  assert.equal(await tab.locator('#toast-error').count(), 0);
});

// A list of the library voids the handles the one before it handed out. The
// title filter's list, asked for while the evidence fetch waits on its note,
// must wait for the fetch to end instead of voiding the handle it holds.
test('a list asked for during the per-claim evidence fetch waits for it', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await startWithNote(t);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  t.after(() => context.close());
  // Every command the page's code sends, in its order, as it sends it.
  await context.addInitScript(() => {
    const send = window.fetch.bind(window);
    window.__invoked = [];
    window.fetch = (input, init) => {
      const match = /\/invoke\/([a-z_]+)$/.exec(String(input));
      if (match && match[1] !== 'app_snapshot') window.__invoked.push(match[1]);
      return send(input, init);
    };
  });
  // The evidence fetch's note open is held at the page's edge until released.
  const held = { armed: false };
  const arrived = new Promise((resolve) => { held.arrive = resolve; });
  const released = new Promise((resolve) => { held.release = resolve; });
  await context.route('**/invoke/library_open_note', async (route) => {
    if (route.request().method() !== 'POST' || !held.armed) return route.continue();
    held.armed = false;
    held.arrive();
    await released;
    return route.continue();
  });
  const tab = await context.newPage();
  await tab.clock.install();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(() => document.querySelector('.meeting-reader[data-note-state="note"]') !== null, null, WAIT);
  await addEvidenceButton(tab);
  // The page's time stands still from here; only the test moves it.
  await tab.clock.pauseAt(await tab.evaluate(() => Date.now() + 1_000));

  held.armed = true;
  await tab.click('#test-open-claim-evidence');
  let timer;
  await Promise.race([arrived, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('the evidence fetch never opened the note')), WAIT.timeout);
  })]).finally(() => clearTimeout(timer));
  const before = await tab.evaluate(() => window.__invoked.length);
  // The filter's list is due once typing pauses; its timer runs here, and
  // whatever it can send without an answer is sent before runFor returns.
  await tab.fill('#library-search', 'pilot');
  await tab.clock.runFor(220);
  assert.deepEqual(await tab.evaluate((from) => window.__invoked.slice(from), before), [],
    'a list ran while the evidence fetch held the handle its list gave');

  held.release();
  await tab.clock.resume();
  await tab.waitForFunction(() => document.querySelector('[data-claim-ordinal="1"] .claim-evidence') !== null, null, WAIT);
  assert.deepEqual(await tab.$$eval('[data-claim-ordinal="1"] .claim-evidence p', (list) => list.map((p) => p.textContent)),
    ['Transcript source · 0:02', 'use the smaller battery for the pilot run']);
  assert.equal(await tab.locator('#toast-error').count(), 0);
  // The filter's list followed the fetch.
  await tab.waitForFunction((from) => window.__invoked.slice(from).includes('library_snapshot'), before, WAIT);
  const order = await tab.evaluate(() => window.__invoked);
  assert.ok(order.lastIndexOf('library_snapshot') > order.lastIndexOf('preview_library_open_evidence'), order.join(' '));
});

test('Escape with the popover over a sheet closes only the popover; the next Escape closes the sheet', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await startWithNote(t);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' });
  t.after(() => context.close());
  // Record needs both audio permissions, which are this machine's; the test
  // answers the permission report so that the start sheet can open.
  await context.route('**/invoke/first_run_permissions', (route) => {
    if (route.request().method() !== 'POST') return route.continue();
    return fulfill(route, bridge,
      { ok: true, value: { microphone: 'authorized', systemAudio: 'authorized', probeUnavailable: false, prompted: false } });
  });
  const tab = await context.newPage();
  await tab.clock.install();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(() => document.querySelector('.meeting-reader[data-note-state="note"]') !== null, null, WAIT);
  await tab.waitForSelector('button[data-action="open-start"]:not([disabled])', WAIT);
  await tab.clock.pauseAt(await tab.evaluate(() => Date.now() + 1_000));

  const summary = await centre(tab, '#claim-source-0');
  await tab.mouse.click(summary.x, summary.y);
  assert.equal(await tab.locator('#evidence-inspector').count(), 1);
  // The pointer leaves the claims now: left over a claim, the sheet coming
  // over it makes the browser report the pointer leaving it at its next
  // layout, which on a busy machine can come after the focus below and
  // dismiss that focus's popover.
  await tab.mouse.move(1, 1);
  await tab.keyboard.press('Control+R');
  assert.equal(await tab.locator('.start-sheet').count(), 1);
  // Focus rests on a claim behind the sheet: the popover comes over it.
  await tab.evaluate(() => document.getElementById('claim-source-1').focus());
  await tab.clock.runFor(350);
  assert.deepEqual(await tab.evaluate(popoverLines), ['Them · 0:02', 'use the smaller battery for the pilot run']);

  await tab.keyboard.press('Escape');
  assert.equal(await tab.evaluate(popoverLines), null);
  assert.equal(await tab.locator('.start-sheet').count(), 1, 'the popover\'s Escape closed the sheet too');
  assert.equal(await tab.locator('#evidence-inspector').count(), 1);
  await tab.keyboard.press('Escape');
  assert.equal(await tab.locator('.start-sheet').count(), 0);
  assert.equal(await tab.locator('#evidence-inspector').count(), 1, 'the sheet\'s Escape closed the inspector too');
  await tab.keyboard.press('Escape');
  assert.equal(await tab.locator('#evidence-inspector').count(), 0);
});

test('near the bottom edge of the window the popover opens above its claim', async (t) => {
  if (missing) return t.skip(missing);
  const bridge = await startWithNote(t);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, reducedMotion: 'reduce' });
  t.after(() => context.close());
  const tab = await context.newPage();
  await tab.clock.install();
  await tab.goto(bridge.info.windows.main);
  await tab.waitForFunction(() => document.querySelector('.meeting-reader[data-note-state="note"]') !== null, null, WAIT);
  // A window that ends just under the decision.
  const { bottom } = await tab.evaluate(() => document.getElementById('claim-source-1').getBoundingClientRect().toJSON());
  await tab.setViewportSize({ width: 1280, height: Math.ceil(bottom) + 30 });
  await tab.waitForFunction((b) => Math.abs(document.getElementById('claim-source-1').getBoundingClientRect().bottom - b) < 1, bottom, WAIT);
  await tab.clock.pauseAt(await tab.evaluate(() => Date.now() + 1_000));
  const decision = await centre(tab, '#claim-source-1');
  await tab.mouse.move(decision.x, decision.y);
  await tab.clock.runFor(350);
  const placed = await tab.evaluate(() => {
    const box = document.getElementById('evidence-popover').getBoundingClientRect();
    const anchor = document.getElementById('claim-source-1').getBoundingClientRect();
    return { bottom: box.bottom, anchorTop: anchor.top, top: box.top };
  });
  assert.equal(Math.round(placed.anchorTop - placed.bottom), 8, JSON.stringify(placed));
  assert.ok(placed.top >= 12, JSON.stringify(placed));
});
