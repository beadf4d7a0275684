// The in-place patcher in a real engine: focus and a text field's undo
// history only exist there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser, uiSource } from './harness.mjs';

let browser = null;
let missing = null;

before(async () => {
  ({ browser, missing } = await launchBrowser());
});

after(async () => {
  if (browser) await browser.close();
});

// A blank page with `patchInto` as a global and an empty #root.
async function page(t) {
  if (missing) {
    t.skip(missing);
    return null;
  }
  const context = await browser.newContext();
  t.after(() => context.close());
  const tab = await context.newPage();
  await tab.setContent('<!doctype html><html><body><div id="root"></div></body></html>');
  const source = uiSource('dom-patch.mjs').replace('export function patchInto', 'function patchInto');
  await tab.addScriptTag({ content: `${source}\nglobalThis.patchInto = patchInto;` });
  return tab;
}

const patch = (tab, html) => tab.evaluate((markup) => globalThis.patchInto(document.getElementById('root'), markup), html);

// Remembers every node under #root (by position in a tree walk) as __before.
const remember = (tab) => tab.evaluate(() => {
  const walker = document.createTreeWalker(document.getElementById('root'), NodeFilter.SHOW_ALL);
  globalThis.__before = [];
  while (walker.nextNode()) globalThis.__before.push(walker.currentNode);
  return globalThis.__before.length;
});

const sameNodes = (tab) => tab.evaluate(() => {
  const walker = document.createTreeWalker(document.getElementById('root'), NodeFilter.SHOW_ALL);
  const now = [];
  while (walker.nextNode()) now.push(walker.currentNode);
  return now.length === globalThis.__before.length && now.every((node, i) => node === globalThis.__before[i]);
});

const editor = (value) => `<header id="bar"><h1>Title</h1><span class="status">Saved</span></header>
<details class="more"><summary>More</summary><p>Inside</p></details>
<textarea data-field="operator-note" data-meeting-id="m1">${value}</textarea>
<label><input type="checkbox" data-field="consent" checked> Agreed</label>
<select data-field="retention"><option value="1">1</option><option value="7" selected>7</option></select>`;

test('identical markup twice keeps every node, the focus and the undo history', async (t) => {
  const tab = await page(t);
  if (!tab) return;
  await patch(tab, editor(''));
  await tab.focus('textarea');
  await tab.keyboard.type('first words');
  // The page renders the live draft back, twice (two poll ticks).
  await patch(tab, editor('first words'));
  assert.ok(await remember(tab) > 10);
  await patch(tab, editor('first words'));
  await patch(tab, editor('first words'));
  assert.equal(await sameNodes(tab), true, 'a node was replaced');
  assert.equal(await tab.evaluate(() => document.activeElement.tagName), 'TEXTAREA');
  await tab.keyboard.press('Control+Z');
  const undone = await tab.evaluate(() => document.querySelector('textarea').value);
  assert.notEqual(undone, 'first words', 'the undo history was lost');

  // A rendered value that differs replaces the live one (a note loaded).
  await patch(tab, editor('loaded note'));
  assert.equal(await tab.evaluate(() => document.querySelector('textarea').value), 'loaded note');
});

test('an editor for another meeting is replaced, a moved keyed editor is moved', async (t) => {
  const tab = await page(t);
  if (!tab) return;
  await patch(tab, '<p>a</p><textarea data-field="operator-note" data-meeting-id="m1">x</textarea><input id="filter" value="q">');
  await tab.evaluate(() => {
    globalThis.__note = document.querySelector('textarea');
    globalThis.__filter = document.getElementById('filter');
  });
  await patch(tab, '<input id="filter" value="q"><p>a</p><textarea data-field="operator-note" data-meeting-id="m2">x</textarea>');
  const outcome = await tab.evaluate(() => ({
    noteGone: !globalThis.__note.isConnected,
    noteNew: document.querySelector('textarea') !== globalThis.__note,
    meeting: document.querySelector('textarea').dataset.meetingId,
    filterKept: document.getElementById('filter') === globalThis.__filter,
    filterFirst: document.getElementById('root').firstElementChild === globalThis.__filter,
    count: document.getElementById('root').children.length,
  }));
  assert.deepEqual(outcome, { noteGone: true, noteNew: true, meeting: 'm2', filterKept: true, filterFirst: true, count: 3 });
});

test('a disclosure the reader opened stays open; the markup can still open one', async (t) => {
  const tab = await page(t);
  if (!tab) return;
  const closed = '<details class="more"><summary>More</summary><p>Inside</p></details>';
  await patch(tab, closed);
  await tab.click('summary');
  await tab.evaluate(() => { globalThis.__details = document.querySelector('details'); });
  await patch(tab, closed);
  assert.deepEqual(await tab.evaluate(() => [document.querySelector('details') === globalThis.__details, globalThis.__details.open]), [true, true]);
  await patch(tab, `${closed}<details open><summary>Two</summary></details>`);
  assert.deepEqual(await tab.evaluate(() => [...document.querySelectorAll('details')].map((d) => d.open)), [true, true]);
});

test('unkeyed reuse: a button inserted before a status span leaves the span; a span that becomes a button is replaced', async (t) => {
  const tab = await page(t);
  if (!tab) return;
  await patch(tab, '<span class="status">Saving…</span>');
  await tab.evaluate(() => { globalThis.__span = document.querySelector('span'); });
  await patch(tab, '<button type="button" disabled>Retry</button><span class="status">Saved</span>');
  let outcome = await tab.evaluate(() => ({
    reused: document.querySelector('span') === globalThis.__span,
    text: globalThis.__span.textContent,
    order: [...document.getElementById('root').children].map((e) => e.tagName),
  }));
  assert.deepEqual(outcome, { reused: true, text: 'Saved', order: ['BUTTON', 'SPAN'] });

  // An attribute the markup no longer has is removed.
  await tab.evaluate(() => { globalThis.__button = document.querySelector('button'); });
  await patch(tab, '<button type="button">Retry</button><span class="status">Saved</span>');
  outcome = await tab.evaluate(() => ({ same: document.querySelector('button') === globalThis.__button, disabled: document.querySelector('button').disabled }));
  assert.deepEqual(outcome, { same: true, disabled: false });

  await patch(tab, '<button type="button">Retry</button><button type="button" class="status">Saved</button>');
  assert.equal(await tab.evaluate(() => globalThis.__span.isConnected), false);
});

test('toasts switch elements, a sheet backdrop stays, repeated keys reuse only the first', async (t) => {
  const tab = await page(t);
  if (!tab) return;
  const sheet = '<div class="modal-backdrop"><section class="start-sheet" role="dialog"><h2>Start</h2></section></div>';
  await patch(tab, `${sheet}<div id="toast-notice" role="status">Saved.</div>`);
  await tab.evaluate(() => {
    globalThis.__backdrop = document.querySelector('.modal-backdrop');
    globalThis.__notice = document.getElementById('toast-notice');
  });
  await patch(tab, `${sheet}<div id="toast-error" role="alert">Failed.</div>`);
  let outcome = await tab.evaluate(() => ({
    backdrop: document.querySelector('.modal-backdrop') === globalThis.__backdrop,
    noticeGone: !globalThis.__notice.isConnected,
    error: document.getElementById('toast-error').textContent,
  }));
  assert.deepEqual(outcome, { backdrop: true, noticeGone: true, error: 'Failed.' });

  await patch(tab, '<p id="same">one</p><p id="same">two</p>');
  await tab.evaluate(() => { globalThis.__pair = [...document.querySelectorAll('#same')]; });
  await patch(tab, '<p id="same">one</p>');
  outcome = await tab.evaluate(() => ({
    first: globalThis.__pair[0].isConnected,
    second: globalThis.__pair[1].isConnected,
    count: document.getElementById('root').children.length,
  }));
  assert.deepEqual(outcome, { first: true, second: false, count: 1 });
});

test('form controls take the rendered state: a cleared checkbox is ticked again, a select switches', async (t) => {
  const tab = await page(t);
  if (!tab) return;
  await patch(tab, editor(''));
  await tab.click('input[type=checkbox]');
  assert.equal(await tab.evaluate(() => document.querySelector('input').checked), false);
  await remember(tab);
  await patch(tab, editor('').replace('<option value="7" selected>', '<option value="7">').replace('<option value="1">', '<option value="1" selected>'));
  assert.deepEqual(await tab.evaluate(() => [document.querySelector('input').checked, document.querySelector('select').value]), [true, '1']);
  assert.equal(await sameNodes(tab), true);
});
