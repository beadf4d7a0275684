// The real tessaly-desktop (path in $MURLO_DESKTOP_APP) under Xvfb with its
// own session bus, HOME and XDG directories in a temporary folder, driven
// through its --test-control channel. Under CI=true a missing Xvfb, dbus or
// ImageMagick fails the run; elsewhere the test is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const TOOLS = ['/usr/bin/Xvfb', '/usr/bin/dbus-daemon', '/usr/bin/import', '/usr/bin/identify'];
const WAIT_MS = 60_000;

function missingTools() {
  const missing = TOOLS.filter((tool) => !existsSync(tool));
  return missing.length ? `missing ${missing.join(', ')}; run scripts/test` : null;
}

// Reads the first line a child writes on `stream`.
function firstLine(stream) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: stream });
    lines.once('line', (line) => { lines.close(); resolve(line.trim()); });
    stream.once('error', reject);
  });
}

// The application's report lines, with a way to wait for one that matches.
class Reports {
  constructor(stream) {
    this.seen = [];
    this.waiters = [];
    createInterface({ input: stream }).on('line', (line) => {
      let value;
      try { value = JSON.parse(line); } catch { return; }
      this.seen.push(value);
      this.waiters = this.waiters.filter((w) => !(w.match(value) && (w.resolve(value), true)));
    });
  }

  // Resolves with the first report (from `from` on) that matches.
  wait(match, what, from = 0) {
    const found = this.seen.slice(from).find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no report: ${what}; seen ${JSON.stringify(this.seen.slice(-8))}`)), WAIT_MS);
      this.waiters.push({ match, resolve: (v) => { clearTimeout(timer); resolve(v); } });
    });
  }
}

test('tessaly-desktop under Xvfb: window, bridge, close and relaunch, settings, status item', async (t) => {
  const missing = missingTools();
  if (missing) {
    if (process.env.CI === 'true') throw new Error(missing);
    t.skip(missing);
    return;
  }
  const app = process.env.MURLO_DESKTOP_APP;
  assert.ok(app && existsSync(app), `MURLO_DESKTOP_APP must name the built application (got ${app})`);

  const root = mkdtempSync(join(tmpdir(), 'murlo-desktop-'));
  const children = [];
  t.after(() => {
    for (const child of children.reverse()) if (child.exitCode === null) child.kill('SIGKILL');
    rmSync(root, { recursive: true, force: true });
  });
  const home = join(root, 'home');
  const runtime = join(root, 'run');
  mkdirSync(home, { recursive: true });
  mkdirSync(runtime, { recursive: true, mode: 0o700 });

  const xvfb = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1400x1100x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  children.push(xvfb);
  const display = `:${await firstLine(xvfb.stdio[3])}`;

  const bus = spawn('/usr/bin/dbus-daemon', ['--session', '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, XDG_RUNTIME_DIR: runtime } });
  children.push(bus);
  const busAddress = await firstLine(bus.stdout);

  const env = {
    PATH: process.env.PATH,
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: runtime,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
  };
  // An empty resource directory: start-up finds no packaged runtime and stops
  // in a needs-attention state, after which the test sets states by hand.
  const resources = join(root, 'resources');
  mkdirSync(resources);
  const desktop = spawn(app, ['--test-control', '--resource-dir', resources], { stdio: ['pipe', 'pipe', 'inherit'], env });
  children.push(desktop);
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
  let drawn;
  for (let i = 0; ; ++i) {
    drawn = await ask('eval main return document.getElementById("startup-message").dataset.startup', 'eval');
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

  // The end of the control channel quits the application.
  desktop.stdin.end();
  const status = await new Promise((resolve) => (desktop.exitCode !== null ? resolve(desktop.exitCode) : desktop.once('exit', resolve)));
  assert.equal(status, 0);
});
