// Screenshots of the meeting reader of the real tessaly-desktop (its test
// build, $MURLO_DESKTOP_APP) under Xvfb, with a transcript open, in the light
// and the dark GTK theme. The meeting is written by murlo-library-seed
// ($MURLO_LIBRARY_SEED) and opened by the page itself at launch. The pictures
// are kept in $MURLO_SCREENSHOT_DIR. Under CI=true missing tools fail the run;
// elsewhere the test is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { graphicalSession, launchTestControl, skipWithoutTools } from './session.mjs';

const IMAGE_TOOLS = ['/usr/bin/import', '/usr/bin/identify'];
// The window colour of each appearance, as the tokens give it.
const WINDOW = { light: 'rgb(228, 224, 231)', dark: 'rgb(38, 36, 46)' };
const MEETING = '7a2e9c1b-3d4f-4e5a-8b6c-9d0e1f2a3b01';
const TURNS = [
  'Good morning, everyone. Let us start with the budget review.',
  'The numbers for the third quarter came in above plan.',
  'Then we keep the hiring plan as it is and revisit it in March.',
  'Agreed. I will send the summary to the team this afternoon.',
];

// Resolves in the page once `condition` (a function body returning a value)
// is truthy, re-checked on every change of the document; the report carries
// what it returned. The control reads one line per request.
function whenInPage(condition) {
  return `const check = () => { ${condition} };
    const now = check();
    if (now) return now;
    return await new Promise((resolve) => {
      const seen = new MutationObserver(() => { const value = check(); if (value) { seen.disconnect(); resolve(value); } });
      seen.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
    });`.replace(/\s*\n\s*/g, ' ');
}

test('tessaly-desktop under Xvfb: the meeting reader with its transcript, in both themes', async (t) => {
  if (skipWithoutTools(t, IMAGE_TOOLS)) return;
  const app = process.env.MURLO_DESKTOP_APP;
  const resources = process.env.MURLO_TEST_RESOURCE_DIR;
  const shots = process.env.MURLO_SCREENSHOT_DIR;
  const seedTool = process.env.MURLO_LIBRARY_SEED;
  assert.ok(app && existsSync(app), `MURLO_DESKTOP_APP must name the built application (got ${app})`);
  assert.ok(resources && existsSync(join(resources, 'app-runtime.json')), `MURLO_TEST_RESOURCE_DIR (got ${resources})`);
  assert.ok(seedTool && existsSync(seedTool), `MURLO_LIBRARY_SEED must name the seeding tool (got ${seedTool})`);
  assert.ok(shots, 'MURLO_SCREENSHOT_DIR must name where the screenshots are kept');
  mkdirSync(shots, { recursive: true });
  const session = await graphicalSession(t);
  const { root, display } = session;
  const assets = join(root, 'assets');
  execFileSync(join(resources, 'bin', 'voxlet'), ['--install-assets', '--locale', 'en-US', '--out', join(root, 'install.json')],
    { env: { ...process.env, XDG_DATA_HOME: assets }, stdio: 'ignore' });

  // A returning user with one transcribed meeting.
  const data = join(root, 'app-data');
  mkdirSync(data, { mode: 0o700 });
  writeFileSync(join(data, 'first-run-seen.flag'), '', { mode: 0o600 });
  execFileSync(seedTool, [data, MEETING, String(Math.floor(Date.now() / 1000) - 3_600), ...TURNS], { stdio: 'inherit' });

  for (const theme of ['light', 'dark']) {
    const home = join(root, `reader-${theme}`);
    mkdirSync(home);
    const env = session.envFor(home, { XDG_DATA_HOME: assets, GTK_THEME: theme === 'dark' ? 'Adwaita:dark' : 'Adwaita' });
    const run = launchTestControl(app, ['--resource-dir', resources, '--data-dir', data], env);
    session.track(run.child);
    await run.wait((r) => r.window === 'main' && r.event === 'loaded', 'main loaded');
    // The launch selection opens the meeting; its transcript is then opened.
    const title = await run.evalMain(whenInPage(`return document.querySelector('.meeting-reader[data-meeting-id="${MEETING}"] .reader-title')?.textContent;`));
    assert.ok(title.trim(), 'the reader shows no title');
    assert.equal(await run.evalMain('return document.getElementById("toolbar-title")?.textContent'), title);
    await run.evalMain('document.querySelector("#reader-transcript summary").click(); return true');
    const turns = await run.evalMain(whenInPage(`const list = [...document.querySelectorAll("#reader-transcript[open] .turn-list .turn-text")].map((e) => e.textContent);
      return list.length ? list : null;`));
    assert.deepEqual(turns, TURNS);
    const drawn = await run.evalMain('return [document.documentElement.dataset.theme, getComputedStyle(document.body).backgroundColor]');
    assert.deepEqual(drawn, [theme, WINDOW[theme]], `reader (${theme}): the stylesheet is applied`);
    // Two frames, so that the compositor shows what was drawn.
    await run.evalMain('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true');
    const file = join(shots, `reader-transcript-${theme}.png`);
    execFileSync('/usr/bin/import', ['-display', display, '-window', 'root', file]);
    const colours = Number(execFileSync('/usr/bin/identify', ['-format', '%k', file]).toString());
    assert.ok(colours > 8, `${file} has only ${colours} colours`);
    assert.equal(await run.quit(), 0);
  }
});
