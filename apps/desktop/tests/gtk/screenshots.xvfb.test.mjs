// Screenshots of the real tessaly-desktop (its test build, $MURLO_DESKTOP_APP) under Xvfb: the
// start-up card (no packaged runtime) and the home pane (the generated
// resources, $MURLO_TEST_RESOURCE_DIR), each in the light and the dark GTK
// theme. Each must show the page with its stylesheet, not a blank window.
// They are kept in $MURLO_SCREENSHOT_DIR. Under CI=true missing tools fail the
// run; elsewhere the test is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { graphicalSession, launchTestControl as launch, missingTools } from './session.mjs';
import { missingSoundTools, startPulseDaemon } from '../pulse-daemon.mjs';
import { noteMissing } from '../ui/skips.mjs';

const IMAGE_TOOLS = ['/usr/bin/import', '/usr/bin/identify'];
// The window colour of each appearance, as the tokens give it.
const WINDOW = { light: 'rgb(228, 224, 231)', dark: 'rgb(38, 36, 46)' };

// What both tests need: the tools (a skip outside CI), the application, the
// generated resources, the screenshot folder, a graphical session, and the
// speech helper's assets prepared once so that start-up reaches ready.
async function prepare(t, missing) {
  if (missing) {
    noteMissing(missing);
    t.skip(missing);
    return null;
  }
  const app = process.env.MURLO_DESKTOP_APP;
  const resources = process.env.MURLO_TEST_RESOURCE_DIR;
  const shots = process.env.MURLO_SCREENSHOT_DIR;
  assert.ok(app && existsSync(app), `MURLO_DESKTOP_APP must name the built application (got ${app})`);
  assert.ok(resources && existsSync(join(resources, 'app-runtime.json')), `MURLO_TEST_RESOURCE_DIR (got ${resources})`);
  assert.ok(shots, 'MURLO_SCREENSHOT_DIR must name where the screenshots are kept');
  mkdirSync(shots, { recursive: true });
  const session = await graphicalSession(t);
  const assets = join(session.root, 'assets');
  execFileSync(join(resources, 'bin', 'voxlet'), ['--install-assets', '--locale', 'en-US', '--out', join(session.root, 'install.json')],
    { env: { ...process.env, XDG_DATA_HOME: assets }, stdio: 'ignore' });
  return { app, resources, shots, session, assets };
}

test('tessaly-desktop under Xvfb: the start-up card and the home pane in both themes', async (t) => {
  const setup = await prepare(t, missingTools(IMAGE_TOOLS));
  if (!setup) return;
  const { app, resources, shots, session, assets } = setup;
  const { root, display } = session;

  const empty = join(root, 'no-runtime');
  mkdirSync(empty);
  const cases = [
    { name: 'startup-card', view: 'startup-attention', resourceDir: empty },
    { name: 'home', view: 'home', resourceDir: resources },
  ];
  for (const theme of ['light', 'dark']) {
    for (const shot of cases) {
      const home = join(root, `${shot.name}-${theme}`);
      mkdirSync(home);
      const env = session.envFor(home, {
        ...(shot.view === 'home' ? { XDG_DATA_HOME: assets } : {}),
        GTK_THEME: theme === 'dark' ? 'Adwaita:dark' : 'Adwaita',
      });
      const run = launch(app, ['--resource-dir', shot.resourceDir, '--data-dir', join(home, 'app-data')], env);
      session.track(run.child);
      await run.wait((r) => r.window === 'main' && r.event === 'loaded', 'main loaded');
      let view = null;
      for (let i = 0; view !== shot.view; ++i) {
        assert.ok(i < 600, `${shot.name} (${theme}): the page shows ${view}`);
        if (i > 0) await new Promise((resolve) => setTimeout(resolve, 100));
        view = await run.evalMain('return document.querySelector("#app > [data-view]")?.dataset.view ?? null');
      }
      const drawn = await run.evalMain('return [document.documentElement.dataset.theme, getComputedStyle(document.body).backgroundColor]');
      assert.deepEqual(drawn, [theme, WINDOW[theme]], `${shot.name}: the ${theme} stylesheet is applied`);
      // Two frames, so that the compositor shows what was drawn.
      await run.evalMain('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true');
      const file = join(shots, `${shot.name}-${theme}.png`);
      execFileSync('/usr/bin/import', ['-display', display, '-window', 'root', file]);
      const colours = Number(execFileSync('/usr/bin/identify', ['-format', '%k', file]).toString());
      assert.ok(colours > 8, `${file} has only ${colours} colours`);
      assert.equal(await run.quit(), 0);
    }
  }
});

test('tessaly-desktop under Xvfb: the capture surface while recording and the populated library, in both themes', async (t) => {
  const setup = await prepare(t, missingTools(IMAGE_TOOLS) ?? missingSoundTools());
  if (!setup) return;
  const { app, resources, shots, session, assets } = setup;
  const pulse = await startPulseDaemon(t);
  const { root, display } = session;
  // A returning user, whose library keeps the meetings of both runs.
  const data = join(root, 'app-data');
  mkdirSync(data, { mode: 0o700 });
  writeFileSync(join(data, 'first-run-seen.flag'), '', { mode: 0o600 });
  const speech = pulse.speech('them', 'the budget review starts on monday morning');

  const shoot = async (run, name) => {
    await run.evalMain('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true');
    const file = join(shots, name);
    execFileSync('/usr/bin/import', ['-display', display, '-window', 'root', file]);
    const colours = Number(execFileSync('/usr/bin/identify', ['-format', '%k', file]).toString());
    assert.ok(colours > 8, `${file} has only ${colours} colours`);
  };
  const until = async (run, body, what) => {
    for (let i = 0; !(await run.evalMain(body)); ++i) {
      assert.ok(i < 1200, `${what}: ${JSON.stringify(await run.evalMain('return [document.querySelector("#app > [data-view]")?.dataset.view, document.querySelector("#app > [data-capture]")?.dataset.capture, [...document.querySelectorAll("[data-meeting-id]")].map((e) => e.className), document.body.innerText.slice(0, 300)]'))}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };

  for (const [index, theme] of ['light', 'dark'].entries()) {
    const home = join(root, `recording-${theme}`);
    mkdirSync(home);
    const env = session.envFor(home, { XDG_DATA_HOME: assets, GTK_THEME: theme === 'dark' ? 'Adwaita:dark' : 'Adwaita', ...pulse.env });
    const run = launch(app, ['--resource-dir', resources, '--data-dir', data], env);
    session.track(run.child);
    await run.wait((r) => r.window === 'main' && r.event === 'loaded', 'main loaded');
    await until(run, 'return document.querySelector(".toolbar [data-action=\\"open-start\\"]")?.disabled === false',
      `${theme}: Record never became available`);
    await run.evalMain('document.querySelector(".toolbar [data-action=\\"open-start\\"]").click(); return true');
    await until(run, 'return document.querySelectorAll("input[data-field=\\"attestation\\"]").length === 3', 'no start sheet');
    await run.evalMain('for (const box of document.querySelectorAll("input[data-field=\\"attestation\\"]")) box.click(); return true');
    await until(run, 'return document.querySelector("[data-action=\\"start-recording\\"]")?.disabled === false', 'Start stayed disabled');
    await run.evalMain('document.querySelector("[data-action=\\"start-recording\\"]").click(); return true');
    await until(run, 'return document.querySelector("#app > [data-capture=\\"recording\\"]") !== null', `${theme}: not recording`);
    await pulse.play('system', speech);
    await until(run, 'return /^\\d+:\\d\\d$/.test(document.querySelector(".record-badge")?.textContent ?? "")', 'no recording clock');
    const drawn = await run.evalMain('return [document.documentElement.dataset.theme, getComputedStyle(document.body).backgroundColor]');
    assert.deepEqual(drawn, [theme, WINDOW[theme]], `capture (${theme}): the stylesheet is applied`);
    await shoot(run, `capture-recording-${theme}.png`);

    await run.evalMain('document.querySelector("[data-action=\\"stop-recording\\"]").click(); return true');
    // Back in the library, which lists every meeting recorded so far.
    await until(run, `return document.querySelector("#app > [data-view=\\"home\\"]") !== null && document.querySelectorAll(".library-row[data-meeting-id]").length >= ${index + 1}`,
      `${theme}: the library does not list the recording`);
    await shoot(run, `library-populated-${theme}.png`);
    assert.equal(await run.quit(), 0);
  }
});
