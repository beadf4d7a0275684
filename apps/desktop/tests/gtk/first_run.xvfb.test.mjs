// A new user's first run: the test build ($MURLO_DESKTOP_APP) started from
// the layout the build produces, with no option, reaches start-up's own
// state; it quits promptly and leaves no web data behind. The shipped
// program ($MURLO_PRODUCT_APP) has no test channel, prints its usage, and
// reports every start-up failure on standard error. Under CI=true missing
// Xvfb or dbus fails the run; elsewhere the tests are skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { Reports, collect, exited, graphicalSession, running, skipWithoutTools } from './session.mjs';

const app = process.env.MURLO_DESKTOP_APP;
const product = process.env.MURLO_PRODUCT_APP;
const QUIT_BOUND_MS = 5_000;

// Every file below `dir`, as paths relative to it.
function filesBelow(dir) {
  if (!existsSync(dir)) return [];
  const found = [];
  const walk = (at) => {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      if (statSync(path).isDirectory()) walk(path); else found.push(relative(dir, path));
    }
  };
  walk(dir);
  return found;
}

// Polls app_snapshot through the page bridge until start-up has settled.
async function settledStartup(ask) {
  for (let i = 0; ; ++i) {
    const snapshot = (await ask('eval main return await __SHELL__.core.invoke("app_snapshot")', 'eval')).eval;
    if (!['shell-rendered', 'checking', 'retrying'].includes(snapshot.startup)) return snapshot;
    assert.ok(i < 600, `start-up did not settle (${snapshot.startup})`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

test('the test build from the built layout, no option: start-up own state, prompt quit, no web data', async (t) => {
  if (skipWithoutTools(t)) return;
  assert.ok(app && existsSync(app), `MURLO_DESKTOP_APP must name the test build (got ${app})`);
  const session = await graphicalSession(t);
  const desktop = session.track(spawn(app, ['--test-control'], { stdio: ['pipe', 'pipe', 'pipe'], env: session.env }));
  const stderr = collect(desktop.stderr);
  const reports = new Reports(desktop.stdout);
  const send = (line) => { const mark = reports.seen.length; desktop.stdin.write(`${line}\n`); return mark; };
  const ask = async (line, key) => reports.wait((r) => key in r, line, send(line));

  await reports.wait((r) => r.window === 'main' && r.event === 'loaded', 'main loaded');
  const paths = await ask('paths', 'dataDir');
  assert.equal(paths.resourceDir, join(dirname(app), 'resources'));
  assert.ok(existsSync(join(paths.resourceDir, 'app-runtime.json')), 'the build put the resource directory there');

  // No engine chosen on this machine: the model setup, with the catalog's models.
  const snapshot = await settledStartup(ask);
  assert.equal(snapshot.startup, 'model-required', `${snapshot.startup_message} ${snapshot.error}`);
  assert.equal(snapshot.startup_message, 'Choose the speech model to keep on this Mac.');
  assert.equal(snapshot.model_setup.state, 'choose');
  assert.ok(snapshot.model_setup.options.length > 0);
  assert.equal(stderr().includes('startup needs attention'), false, stderr());

  const began = Date.now();
  desktop.stdin.end();
  assert.equal(await exited(desktop), 0, stderr());
  assert.ok(Date.now() - began < QUIT_BOUND_MS, `quitting took ${Date.now() - began} ms`);

  // The only files in the data and cache homes are the application's own
  // storage (and the graphics driver's shader cache, which is not the pages').
  const stray = [...filesBelow(session.env.XDG_DATA_HOME).filter((f) => !f.startsWith('app.murlo.desktop/')),
    ...filesBelow(session.env.XDG_CACHE_HOME).filter((f) => !f.startsWith('mesa_shader_cache/')).map((f) => `cache/${f}`)];
  assert.deepEqual(stray, []);
});

test('the shipped program: usage, option errors, no test channel', () => {
  assert.ok(product && existsSync(product), `MURLO_PRODUCT_APP must name the program (got ${product})`);
  const help = spawnSync(product, ['--help'], { encoding: 'utf8' });
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^Usage: tessaly-desktop/);
  assert.match(help.stdout, /--data-dir DIR/);
  assert.match(help.stdout, /app\.murlo\.desktop/);
  assert.doesNotMatch(help.stdout, /test-control/);
  for (const [args, error] of [
    [['--test-control'], 'unknown option --test-control'],
    [['--frobnicate'], 'unknown option --frobnicate'],
    [['--data-dir'], 'the option --data-dir needs a directory'],
    [['--resource-dir', ''], 'the option --resource-dir needs a directory'],
  ]) {
    const run = spawnSync(product, args, { encoding: 'utf8' });
    assert.equal(run.status, 2, args.join(' '));
    assert.equal(run.stderr.split('\n')[0], `tessaly-desktop: ${error}`);
    assert.match(run.stderr, /Usage: tessaly-desktop/);
  }
});

// Starts the shipped program, waits for its start-up failure line on
// standard error, and quits it.
async function failureLine(session, args, options = {}) {
  const child = session.track(spawn(product, args, { stdio: ['ignore', 'ignore', 'pipe'], env: options.env ?? session.env, cwd: options.cwd }));
  const stderr = collect(child.stderr);
  for (let i = 0; !/startup needs attention: .*\n/.test(stderr()); ++i) {
    assert.ok(i < 600 && running(child), `no failure line for ${args.join(' ')} (${session.server()}): ${stderr()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  child.kill('SIGTERM');
  await exited(child);
  return stderr().split('\n').find((line) => line.includes('startup needs attention'));
}

test('every start-up failure leaves one line on standard error', async (t) => {
  if (skipWithoutTools(t)) return;
  const session = await graphicalSession(t);

  // A file where the data folder should be.
  const file = join(session.root, 'not-a-folder');
  writeFileSync(file, 'x');
  assert.match(await failureLine(session, ['--data-dir', file]), /^tessaly-desktop: startup needs attention: .+/);

  // A relative --resource-dir is taken from the working directory: an empty
  // one there is a missing runtime, not a refusal of the path.
  mkdirSync(join(session.root, 'empty-resources'));
  const line = await failureLine(session, ['--resource-dir', 'empty-resources', '--data-dir', 'data'], { cwd: session.root });
  assert.equal(line, 'tessaly-desktop: startup needs attention: the packaged runtime is missing or changed');
  assert.ok(existsSync(join(session.root, 'data', '.writer.lock')), 'the relative data folder is taken from the working directory');

  // A meeting folder that is not private stops recovery; the line names the
  // diagnostic written for it.
  const broken = join(session.root, 'broken');
  mkdirSync(join(broken, 'meetings'), { recursive: true, mode: 0o700 });
  mkdirSync(join(broken, 'meetings', '0b9a3f0e-8a52-4c1e-9d55-1b2a3c4d5e6f'), { mode: 0o755 });
  chmodSync(join(broken, 'meetings', '0b9a3f0e-8a52-4c1e-9d55-1b2a3c4d5e6f'), 0o755);
  const recovery = await failureLine(session, ['--data-dir', broken]);
  const named = /^tessaly-desktop: startup needs attention: meeting recovery requires attention \(diagnostic (.+)\)$/.exec(recovery);
  assert.ok(named, recovery);
  assert.equal(dirname(named[1]), join(broken, 'diagnostics'));
  assert.match(readFileSync(named[1], 'utf8'), /^code=meeting_recovery_malformed\n/);

  // A second instance without a session bus cannot hand over to the first:
  // it finds the storage in use and says so.
  const shared = join(session.root, 'shared');
  const first = session.track(spawn(product, ['--data-dir', shared], { stdio: ['ignore', 'ignore', 'pipe'], env: session.env }));
  const firstErr = collect(first.stderr);
  for (let i = 0; !existsSync(join(shared, '.writer.lock')); ++i) {
    assert.ok(i < 600 && running(first), `the first instance did not take its lock (${session.server()}): ${firstErr()}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const noBus = { ...session.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' };
  const second = await failureLine(session, ['--data-dir', shared], { env: noBus });
  assert.equal(second, 'tessaly-desktop: startup needs attention: another app process may already be using private meeting storage');
  first.kill('SIGTERM');
  await exited(first);
});
