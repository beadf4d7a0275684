// A private PulseAudio daemon for the page tests that record for real: two
// null sinks, "sys" (the default sink: the other side of the meeting) and
// "micsink" (its monitor is the default source: the operator's microphone),
// reached only through its own socket. Speech comes from flite.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const TOOLS = ['/usr/bin/pulseaudio', '/usr/bin/pactl', '/usr/bin/parec', '/usr/bin/paplay', '/usr/bin/flite'];
const READY_MS = 30_000;

export function missingSoundTools() {
  const missing = TOOLS.filter((tool) => !existsSync(tool));
  return missing.length ? `missing ${missing.join(', ')}; run scripts/test` : null;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the daemon; everything it started is stopped and its folder removed
// after the test `t`. `env` is what a client needs (PULSE_SERVER). With
// `output: false` the daemon has a microphone ("mic", a null source) and no
// output device at all until `addOutput` adds "sys".
export async function startPulseDaemon(t, { output = true } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'murlo-pulse-'));
  const children = [];
  t.after(() => {
    for (const child of children.reverse()) if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  });
  const home = join(dir, 'home');
  const runtime = join(dir, 'run');
  mkdirSync(home, { mode: 0o700 });
  mkdirSync(runtime, { mode: 0o700 });
  const socket = join(dir, 'pa.sock');
  const script = join(dir, 'custom.pa');
  const devices = output ? [
    'load-module module-null-sink sink_name=sys rate=48000 channels=2 sink_properties=device.description=SystemOut',
    'load-module module-null-sink sink_name=micsink rate=48000 channels=1 sink_properties=device.description=MicFeed',
    'set-default-sink sys',
    'set-default-source micsink.monitor',
  ] : [
    'load-module module-null-source source_name=mic rate=48000 channels=1 description=Microphone',
    'set-default-source mic',
  ];
  writeFileSync(script, [
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    ...devices,
    '',
  ].join('\n'));
  const daemon = spawn('/usr/bin/pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '--system=false', '-n', '-F', script,
    '--use-pid-file=false', `--log-target=file:${join(dir, 'pa.log')}`], {
    stdio: 'ignore',
    env: { PATH: process.env.PATH, HOME: home, XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: join(home, '.config'), DBUS_SESSION_BUS_ADDRESS: 'disabled:' },
  });
  children.push(daemon);
  const env = { PULSE_SERVER: `unix:${socket}` };
  const clientEnv = { ...process.env, ...env };
  for (const began = Date.now(); ;) {
    if (spawnSync('/usr/bin/pactl', ['info'], { env: clientEnv, stdio: 'ignore', timeout: 5000 }).status === 0) break;
    if (daemon.exitCode !== null) throw new Error('pulseaudio exited at start');
    if (Date.now() - began > READY_MS) throw new Error('pulseaudio did not become ready');
    await pause(20);
  }
  // Readers on both monitors keep the sinks rendering the way a recording
  // client would.
  for (const monitor of output ? ['sys.monitor', 'micsink.monitor'] : []) {
    children.push(spawn('/usr/bin/parec', ['--latency-msec=20', '--raw', '-d', monitor], { stdio: 'ignore', env: clientEnv }));
  }
  const pactl = (...args) => execFileSync('/usr/bin/pactl', args, { env: clientEnv, encoding: 'utf8', timeout: 10_000 }).trim();
  let outputModule = null;
  return {
    env,
    // An output device plugged in: "sys" becomes the default sink.
    addOutput() {
      outputModule = pactl('load-module', 'module-null-sink', 'sink_name=sys', 'rate=48000', 'channels=2',
        'sink_properties=device.description=SystemOut');
      pactl('set-default-sink', 'sys');
    },
    // The output device added by `addOutput` unplugged again.
    removeOutput() {
      pactl('unload-module', outputModule);
      outputModule = null;
    },
    // A WAV of `text` spoken by flite's `voice`.
    speech(name, text, voice = 'awb') {
      const out = join(dir, `${name}.wav`);
      execFileSync('/usr/bin/flite', ['-voice', voice, '-t', text, '-o', out]);
      return out;
    },
    // Plays a WAV into "micsink" (the operator) or "sys" (the other side);
    // resolves when paplay has finished.
    play(feed, wav) {
      const sink = feed === 'microphone' ? 'micsink' : 'sys';
      return new Promise((resolve, reject) => {
        const child = spawn('/usr/bin/paplay', ['-d', sink, wav], { stdio: 'ignore', env: clientEnv });
        children.push(child);
        child.once('exit', (code) => (code === 0 ? resolve() : reject(new Error(`paplay ended with ${code}`))));
      });
    },
  };
}
