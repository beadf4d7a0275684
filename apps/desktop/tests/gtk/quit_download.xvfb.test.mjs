// Quitting the test build ($MURLO_DESKTOP_APP) while a speech model downloads
// from a loopback HTTPS server that either sends the head and then nothing,
// or sends the body one byte now and then. Quit from the app menu and a TERM
// from the session each end the process within 5 s with status 0, leave none
// of its children running and no partial download, and the next start is
// ready. Missing Xvfb or dbus skips it, which the suite runner reports as a
// skip (a failure under CI=true).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, readdirSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { exited, graphicalSession, launchTestControl, skipWithoutTools } from './session.mjs';

const app = process.env.MURLO_DESKTOP_APP;
const RESOURCES = process.env.MURLO_TEST_RESOURCE_DIR;
const MODEL_FILES = process.env.MURLO_TEST_MODEL_FILES_DIR;
const SERVER = process.env.MURLO_HTTPS_LOOPBACK_SERVER;
const QUIT_BOUND_MS = 5_000;

// The loopback server with its own authority, serving the build's model files.
async function modelServer(t, dir) {
  mkdirSync(dir);
  const server = spawn('/usr/bin/python3', ['-B', SERVER, '--dir', dir, '--files', MODEL_FILES],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => server.kill('SIGKILL'));
  const [line] = await once(createInterface({ input: server.stdout }), 'line');
  const port = Number(/^port (\d+)$/.exec(line)[1]);
  return {
    ca: join(dir, 'ca.pem'),
    url: (path) => `https://127.0.0.1:${port}/${path}`,
    requests: () => readFileSync(join(dir, 'requests.log'), 'utf8').split('\n').filter(Boolean),
  };
}

// The generated resources with the first catalog model's files at `kind` of
// the server, the catalog pinned again in the manifest.
function servedResources(dir, server, kind) {
  mkdirSync(dir);
  execFileSync('/bin/cp', ['-al', `${RESOURCES}/.`, dir]);
  const catalogPath = join(dir, 'model-catalog.json');
  const catalog = JSON.parse(readFileSync(catalogPath, 'utf8'));
  const model = catalog.models[0];
  for (const file of model.files) file.url = server.url(`${kind}/${model.id}/${model.revision}/${file.name}`);
  const catalogBytes = JSON.stringify(catalog, null, 2);
  unlinkSync(catalogPath);
  writeFileSync(catalogPath, catalogBytes);
  const manifestPath = join(dir, 'app-runtime.json');
  const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
  manifest.model_catalog.sha256 = createHash('sha256').update(catalogBytes).digest('hex');
  unlinkSync(manifestPath);
  writeFileSync(manifestPath, JSON.stringify(manifest, null, 2));
  return { dir, modelId: model.id };
}

async function until(condition, what, bound = 60_000) {
  const deadline = Date.now() + bound;
  for (;;) {
    const value = await condition();
    if (value) return value;
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The process ids of `pid`'s children now.
function childrenOf(pid) {
  const tasks = join('/proc', String(pid), 'task');
  if (!existsSync(tasks)) return [];
  return readdirSync(tasks).flatMap((task) => {
    try {
      return readFileSync(join(tasks, task, 'children'), 'utf8').split(' ').filter(Boolean).map(Number);
    } catch {
      return [];
    }
  });
}

// A process that still runs (a zombie has ended).
function running(pid) {
  try {
    return !/^State:\s+Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
  } catch {
    return false;
  }
}

function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ').trim();
  } catch {
    return `${pid} (ended)`;
  }
}

function leftovers(data) {
  const models = join(data, 'models');
  return existsSync(models) ? readdirSync(models).filter((name) => name.startsWith('.install-')) : [];
}

test('quitting during a stalled or trickling model download ends the process promptly', async (t) => {
  if (skipWithoutTools(t)) return;
  assert.ok(app && existsSync(app), `MURLO_DESKTOP_APP must name the test build (got ${app})`);
  const session = await graphicalSession(t);
  const server = await modelServer(t, join(session.root, 'server'));
  const env = { ...session.env, MURLO_TEST_MODEL_DOWNLOAD_CA: server.ca };
  // The speech helper's assets, so that start-up reaches ready without a model.
  execFileSync(join(RESOURCES, 'bin', 'voxlet'),
    ['--install-assets', '--locale', 'en-US', '--out', join(session.root, 'assets.json')], { env });

  const start = async (resources, data) => {
    const run = launchTestControl(app, ['--data-dir', data, '--resource-dir', resources], env);
    session.track(run.child);
    await run.wait((r) => r.window === 'main' && r.event === 'loaded', 'main loaded');
    const snapshot = await until(async () => {
      const s = await run.evalMain('return await __SHELL__.core.invoke("app_snapshot")');
      return ['shell-rendered', 'checking', 'retrying'].includes(s.startup) ? null : s;
    }, 'start-up to settle');
    assert.equal(snapshot.startup, 'ready', `${snapshot.startup_message} ${snapshot.error}`);
    return run;
  };

  for (const kind of ['stall', 'slow']) {
    const resources = servedResources(join(session.root, `resources-${kind}`), server, kind);
    for (const how of ['menu', 'SIGTERM']) {
      const what = `${how} during the ${kind} download`;
      const data = join(session.root, `data-${kind}-${how}`);
      const run = await start(resources.dir, data);
      const before = server.requests().length;
      const answer = await run.evalMain(
        `return await __SHELL__.core.invoke("install_transcript_model", { modelId: ${JSON.stringify(resources.modelId)} })`);
      assert.equal(answer.model_setup.state, 'downloading', what);
      if (kind === 'stall') {
        await until(() => server.requests().length > before, `the request (${what})`);
      } else {
        await until(async () => (await run.evalMain('return (await __SHELL__.core.invoke("app_snapshot")).model_setup.downloadedBytes')) > 0,
          `the first bytes (${what})`);
      }
      const children = childrenOf(run.child.pid);

      const began = Date.now();
      if (how === 'menu') run.child.stdin.write('action quit\n');
      else run.child.kill('SIGTERM');
      const status = await Promise.race([exited(run.child),
        new Promise((resolve) => setTimeout(() => resolve('still running'), QUIT_BOUND_MS))]);
      assert.equal(status, 0, what);
      assert.ok(Date.now() - began < QUIT_BOUND_MS, what);
      // The workers are stopped before the process ends; WebKit's own helper
      // processes end when they see their connection to it close.
      const workers = children.filter((pid) => !commandLine(pid).includes('webkit2gtk'));
      assert.ok(workers.length > 0, `the workers ran (${what})`);
      assert.deepEqual(workers.filter(running).map(commandLine), [], `workers left after ${what}`);
      while (children.some(running) && Date.now() - began < QUIT_BOUND_MS) await new Promise((r) => setTimeout(r, 20));
      assert.deepEqual(children.filter(running).map(commandLine), [], `children left after ${what}`);
      assert.deepEqual(leftovers(data), [], what);

      const next = await start(resources.dir, data);
      assert.equal(await next.quit(), 0);
    }
  }
});
