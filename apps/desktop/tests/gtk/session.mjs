// A private graphical session for the desktop tests: Xvfb, a session bus,
// and HOME and XDG directories in a temporary folder; plus the reader of the
// test build's report lines.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { skipMissing } from '../ui/skips.mjs';

export const WAIT_MS = 60_000;
const TOOLS = ['/usr/bin/Xvfb', '/usr/bin/dbus-daemon'];

export function missingTools(extra = []) {
  const missing = [...TOOLS, ...extra].filter((tool) => !existsSync(tool));
  return missing.length ? `missing ${missing.join(', ')}; run scripts/test` : null;
}

// Skips test `t` (fails it under CI=true) when a tool the session needs, or
// one of `extra`, is missing; true when it did.
export function skipWithoutTools(t, extra = []) {
  const missing = missingTools(extra);
  return Boolean(missing) && skipMissing(t, missing);
}

// Reads the first line a child writes on `stream`.
export function firstLine(stream) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: stream });
    lines.once('line', (line) => { lines.close(); resolve(line.trim()); });
    stream.once('error', reject);
  });
}

// The application's report lines, with a way to wait for one that matches.
export class Reports {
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

// Collects what a child writes on a stream.
export function collect(stream) {
  const chunks = [];
  stream.on('data', (chunk) => chunks.push(chunk));
  return () => Buffer.concat(chunks).toString();
}

// Whether a child has neither exited nor been ended by a signal.
export function running(child) {
  return child.exitCode === null && child.signalCode === null;
}

export function exited(child) {
  return new Promise((resolve) => {
    if (!running(child)) resolve(child.exitCode ?? child.signalCode);
    else child.once('exit', (code, signal) => resolve(code ?? signal));
  });
}

// Starts Xvfb and a session bus; `env` is what the application gets. Every
// child is killed and the folder removed after the test.
export async function graphicalSession(t) {
  const root = mkdtempSync(join(tmpdir(), 'murlo-desktop-'));
  const children = [];
  let busGroup = 0;
  t.after(() => {
    for (const child of children.reverse()) if (running(child)) child.kill('SIGKILL');
    // The services the bus started on demand (the accessibility bus the web
    // view asks for, say) are in its process group and outlive it: they hold
    // the bus's standard output, which keeps this test's process from ending.
    if (busGroup > 0) {
      try {
        process.kill(-busGroup, 'SIGKILL');
      } catch (_) {
        // The group is already gone.
      }
    }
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

  // In a process group of its own, with everything it starts.
  const bus = spawn('/usr/bin/dbus-daemon', ['--session', '--nofork', '--print-address=1'],
    { stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, XDG_RUNTIME_DIR: runtime }, detached: true });
  busGroup = bus.pid;
  children.push(bus);
  const busAddress = await firstLine(bus.stdout);

  // The environment of one application run with its own HOME (and so its own
  // XDG folders); `extra` adds or overrides variables (GTK_THEME, say).
  const envFor = (appHome, extra = {}) => ({
    PATH: process.env.PATH,
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: busAddress,
    HOME: appHome,
    XDG_DATA_HOME: join(appHome, 'data'),
    XDG_CONFIG_HOME: join(appHome, 'config'),
    XDG_CACHE_HOME: join(appHome, 'cache'),
    XDG_RUNTIME_DIR: runtime,
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    ...extra,
  });
  const env = envFor(home);
  // Whether the display server is still there, for a failure's message: an
  // application that cannot open the display may have lost it to someone
  // else's kill.
  const server = () => (running(xvfb) ? `Xvfb ${display} running` : `Xvfb ${display} ended (${xvfb.exitCode ?? xvfb.signalCode})`);
  return { root, home, display, env, envFor, server, track: (child) => { children.push(child); return child; } };
}

// One run of the test build (--test-control): its report lines, a way to run
// script in the main window's page, and a way to end it.
export function launchTestControl(app, args, env) {
  const child = spawn(app, ['--test-control', ...args], { stdio: ['pipe', 'pipe', 'inherit'], env });
  const reports = new Reports(child.stdout);
  const seen = reports.seen;
  const wait = (match, what, from = 0) => reports.wait(match, what, from);
  const evalMain = async (body) => {
    const mark = seen.length;
    child.stdin.write(`eval main ${body}\n`);
    const answer = await wait((r) => 'eval' in r || 'evalError' in r, body, mark);
    assert.ok(!('evalError' in answer), answer.evalError);
    return answer.eval;
  };
  const quit = async () => {
    child.stdin.end();
    if (child.exitCode === null) await new Promise((resolve) => child.once('exit', resolve));
    return child.exitCode;
  };
  return { child, wait, evalMain, quit };
}
