// The real tessaly-desktop (path in $MURLO_DESKTOP_APP) under Xvfb with its
// own session bus, HOME and XDG directories in a temporary folder, driven
// through its --test-control channel. Under CI=true a missing Xvfb, dbus or
// ImageMagick fails the run; elsewhere the test is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { Reports, graphicalSession, skipWithoutTools } from './session.mjs';

const IMAGE_TOOLS = ['/usr/bin/import', '/usr/bin/identify', '/usr/bin/xdotool'];

test('tessaly-desktop under Xvfb: window, bridge, close and relaunch, settings, status item', async (t) => {
  if (skipWithoutTools(t, IMAGE_TOOLS)) return;
  const app = process.env.MURLO_DESKTOP_APP;
  assert.ok(app && existsSync(app), `MURLO_DESKTOP_APP must name the built application (got ${app})`);

  const session = await graphicalSession(t);
  const { root, home, display, env } = session;
  // An empty resource directory: start-up finds no packaged runtime and stops
  // in a needs-attention state, after which the test sets states by hand.
  const resources = join(root, 'resources');
  mkdirSync(resources);
  const desktop = spawn(app, ['--test-control', '--resource-dir', resources], { stdio: ['pipe', 'pipe', 'inherit'], env });
  session.track(desktop);
  const reports = new Reports(desktop.stdout);
  const send = (line) => { const mark = reports.seen.length; desktop.stdin.write(`${line}\n`); return mark; };
  const ask = async (line, key) => reports.wait((r) => key in r, line, send(line));
  const windows = async () => Object.fromEntries((await ask('windows', 'windows')).windows.map((w) => [w.label, w]));

  // Window main opens at 1080 x 900 with index.html.
  await reports.wait((r) => r.window === 'main' && r.event === 'loaded', 'main loaded');
  const opened = await windows();
  assert.deepEqual(Object.keys(opened), ['main']);
  assert.equal(opened.main.visible, true);
  assert.equal(opened.main.width, 1080);
  assert.equal(opened.main.height, 900);
  assert.equal(opened.main.uri, 'tessaly://app/index.html');
  const paths = await ask('paths', 'dataDir');
  assert.equal(paths.dataDir, join(home, 'data', 'app.murlo.desktop'));
  assert.equal(paths.resourceDir, resources);
  const styled = await ask('eval main return getComputedStyle(document.body).display', 'eval');
  assert.equal(styled.eval, 'grid', 'the stylesheet loads under the content security policy');

  // app_snapshot answers through the real bridge, keys in order.
  const keys = await ask('eval main return Object.keys(await __SHELL__.core.invoke("app_snapshot"))', 'eval');
  assert.deepEqual(keys.eval.slice(0, 7),
    ['startup', 'admission', 'retention_operational', 'startup_message', 'model_setup', 'transcriptionEngine', 'capture']);
  assert.equal(keys.eval.length, 21);
  // The page draws its first view only once its first poll is answered: on a
  // busy machine that can be after the call above, and the card is not there yet.
  let drawn;
  for (let i = 0; ; ++i) {
    drawn = await ask('eval main return document.getElementById("startup-message")?.dataset.startup ?? ""', 'eval');
    if (drawn.eval !== '' || i >= 600) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.notEqual(drawn.eval, '', 'the page drew the snapshot it asked for');

  // A screenshot of the display shows the page, not a blank screen.
  const shot = join(root, 'main.png');
  execFileSync('/usr/bin/import', ['-display', display, '-window', 'root', shot]);
  const colours = Number(execFileSync('/usr/bin/identify', ['-format', '%k', shot]).toString());
  assert.ok(colours > 8, `the screenshot has only ${colours} colours`);

  // Closing main hides it; the process stays. A second launch shows it again.
  send('close main');
  await reports.wait((r) => r.window === 'main' && r.event === 'hidden', 'main hidden');
  assert.equal((await windows()).main.visible, false);
  const second = spawn(app, [], { stdio: ['ignore', 'ignore', 'inherit'], env });
  const secondStatus = await new Promise((resolve) => second.once('exit', resolve));
  assert.equal(secondStatus, 0);
  assert.equal(desktop.exitCode, null, 'the first instance keeps running');
  for (let i = 0; (await windows()).main.visible !== true; ++i) {
    assert.ok(i < 600, 'main did not come back');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }

  // The app menu's Settings item opens exactly one settings window.
  await ask('action open-settings', 'action');
  await reports.wait((r) => r.window === 'settings' && r.event === 'loaded', 'settings loaded');
  await ask('action open-settings', 'action');
  const withSettings = await windows();
  assert.deepEqual(Object.keys(withSettings).sort(), ['main', 'settings']);
  assert.equal(withSettings.settings.width, 720);
  assert.equal(withSettings.settings.height, 720);
  const fromPage = await ask('eval main return await __SHELL__.core.invoke("open_settings_window")', 'eval');
  assert.equal(fromPage.eval, null);
  assert.deepEqual(Object.keys(await windows()).sort(), ['main', 'settings']);

  // Menu choices reach the main page as events through the same bridge.
  await ask('eval main globalThis.__heard = []; await __SHELL__.event.listen("menu:new-recording", (e) => __heard.push(e.event)); return true', 'eval');
  await ask('action new-recording', 'action');
  const heard = await ask('eval main for (let i = 0; i < 1200 && !__heard.length; ++i) await new Promise((r) => setTimeout(r, 50)); return __heard', 'eval');
  assert.deepEqual(heard.eval, ['menu:new-recording']);
  // Keys reach the page before the menu accelerators (real key presses
  // through the X server). A key the page takes (Ctrl+Shift+S) never also
  // fires its menu item; one it leaves alone (Ctrl+R while Record is
  // unavailable: start-up has no runtime) reaches the accelerator, whose
  // event arrives after anything the first key could have caused.
  await ask('eval main globalThis.__keys = []; window.addEventListener("keydown", (e) => { if (e.ctrlKey && !["Control", "Shift", "Alt"].includes(e.key)) __keys.push([e.key, e.defaultPrevented]); }); await __SHELL__.event.listen("menu:toggle-sidebar", (e) => __heard.push(e.event)); __heard.length = 0; return true', 'eval');
  const xdotool = (...args) => execFileSync('/usr/bin/xdotool', args, { env }).toString().trim();
  const mainWindow = xdotool('search', '--sync', '--onlyvisible', '--name', '^Murlo$').split('\n')[0];
  xdotool('windowfocus', '--sync', mainWindow);
  xdotool('key', '--clearmodifiers', 'ctrl+shift+s', 'ctrl+r');
  const routed = await ask('eval main for (let i = 0; i < 1200 && !__heard.length; ++i) await new Promise((r) => setTimeout(r, 50)); return [__heard, __keys]', 'eval');
  assert.deepEqual(routed.eval, [['menu:new-recording'], [['S', true], ['r', false]]]);
  const settingsListen = await ask('eval settings try { await __SHELL__.event.listen("menu:stop", () => {}); return "listening" } catch (e) { return e }', 'eval');
  assert.equal(settingsListen.eval, 'Command plugin:event|listen not allowed by ACL');

  // Navigation anywhere but the application's own pages is refused (a file
  // dropped on the window would otherwise replace the page).
  send('eval main location.href = "file:///etc/hostname"; return true');
  await new Promise((resolve) => setTimeout(resolve, 1000));
  assert.equal((await windows()).main.uri, 'tessaly://app/index.html');
  assert.equal((await ask('eval main return typeof __SHELL__', 'eval')).eval, 'object');

  // Start-up ran on its own thread and stopped without a runtime; the status
  // item shows that before the test takes over the state.
  let startup = 'checking';
  for (let i = 0; ['shell-rendered', 'checking', 'retrying'].includes(startup); ++i) {
    assert.ok(i < 600, `start-up did not settle (${startup})`);
    if (i > 0) await new Promise((resolve) => setTimeout(resolve, 100));
    startup = (await ask('eval main return (await __SHELL__.core.invoke("app_snapshot")).startup', 'eval')).eval;
  }
  assert.equal(startup, 'runtime-missing');
  // The page polls while start-up is not ready, so its attention card shows
  // the same failure sentence.
  let shown;
  for (let i = 0; ; ++i) {
    shown = await ask('eval main return [document.getElementById("startup-message").textContent, (await __SHELL__.core.invoke("app_snapshot")).error, document.querySelector(".startup-card h1").textContent]', 'eval');
    if (shown.eval[0] === shown.eval[1] || i >= 600) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(shown.eval[0], shown.eval[1]);
  assert.equal(shown.eval[2], 'Murlo cannot record yet.');
  await reports.wait((r) => r.status && r.status.title === '\u00D7', 'needs-attention status');

  // With start-up ready, the status item follows a faked recording.
  const expectStatus = async (state, title, tooltip) => {
    const mark = send(`state ${JSON.stringify(state)}`);
    await reports.wait((r) => r.status && r.status.title === title && r.status.tooltip === tooltip,
      `${title} ${tooltip}`, mark);
    return mark;
  };
  await expectStatus({ startup: 'ready', capture: 'idle', degraded: false }, '\u25CB', 'Nothing is recording');
  const recording = await expectStatus({ capture: 'recording' }, '\u25CF', 'Recording');
  await reports.wait((r) => r.stopItems === true, 'stop items on', recording);
  await expectStatus({ degraded: true }, '\u25CF!', 'Recording \u2014 one audio channel needs attention');
  await expectStatus({ capture: 'paused', degraded: false }, '\u25CB',
    'Paused \u2014 the meeting is open, nothing is recording');
  const stopping = await expectStatus({ capture: 'stopping' }, '\u25CF', 'Recording');
  await reports.wait((r) => r.stopItems === false, 'stop items off', stopping);
  await expectStatus({ capture: 'transcript-ready' }, '\u25CD', 'Your meeting is ready to read.');

  // Ctrl+Q in the window is the platform's Quit: the application ends with
  // its control channel still open.
  xdotool('windowfocus', '--sync', mainWindow);
  xdotool('key', '--clearmodifiers', 'ctrl+q');
  let timer;
  const status = await Promise.race([
    new Promise((resolve) => (desktop.exitCode !== null ? resolve(desktop.exitCode) : desktop.once('exit', resolve))),
    new Promise((resolve) => { timer = setTimeout(() => resolve('still running 60 s after Ctrl+Q'), 60_000); }),
  ]);
  clearTimeout(timer);
  assert.equal(status, 0);
});
