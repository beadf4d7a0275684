"""Capture benchmark: `tapwell` recording both legs against two `parec`
processes recording the same two streams, on a private PulseAudio daemon with
two null sinks fed by looping tones, in the same run: CPU, peak memory
(summed proportional set size) and samples against wall time.

Then the cost of following the output, on PulseAudio and on PipeWire (with
WirePlumber and its pulse server): with 2 and 4 output sinks (one playing a
tone, the others idle, as a headset nobody plays into) and a microphone that
is a source of its own, with idle sinks suspended (the usual desktop set-up:
module-suspend-on-idle, WirePlumber's own suspension) and not, the CPU of
`tapwell` plus the sound server's own against two `parec` plus the server's,
each reader from a fresh server. Two `parec` are measured: with their default
buffering, as a user runs them, and with --latency-msec=20. The three readers
take turns, in a changing order, so a drift in the machine's load falls on
each.

    /usr/bin/python3 -B bench/capture_bench.py --tapwell BUILD/capture/kestrix/tapwell [--seconds 60]
        [--follow-seconds 15] [--rounds 3] [--servers pulseaudio,pipewire] [--sinks 2,4] [--skip-legs]
"""

import argparse
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from transcription_bench import tree_pss_kb  # noqa: E402


def process_cpu(pid):
    """User and system time of a running process so far, in seconds."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


SERVER_LOG_TAIL = 2000


class Daemon:
    """A private sound server: PulseAudio, or PipeWire with WirePlumber and
    its pulse server, on its own bus and runtime directory."""

    def __init__(self, scratch, idle_sinks=0, suspend=False, sine_mic=False, server="pulseaudio"):
        self.dir = scratch
        self.server = server
        home, run = os.path.join(scratch, "home"), os.path.join(scratch, "run")
        os.mkdir(home, 0o700)
        os.mkdir(run, 0o700)
        self.log = os.path.join(scratch, "server.log")
        self.servers = []  # every process of the server, the bus last
        self.mic_source = "mic" if sine_mic else "micsink.monitor"
        if server == "pipewire":
            self._start_pipewire(home, run, idle_sinks, suspend, sine_mic)
        else:
            self._start_pulseaudio(home, run, idle_sinks, suspend, sine_mic)
        self.players = []
        for sink, hz in (("sys", 440),) if sine_mic else (("sys", 440), ("micsink", 660)):
            tone = os.path.join(scratch, "%s.wav" % sink)
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "30", "sine", str(hz),
                            "vol", "0.5"], check=True)
            self.players.append(subprocess.Popen(
                ["sh", "-c", 'while paplay -d "$0" "$1"; do :; done', sink, tone], env=self.env,
                start_new_session=True, stderr=subprocess.DEVNULL))

    def _start_pulseaudio(self, home, run, idle_sinks, suspend, sine_mic):
        self.socket = os.path.join(self.dir, "pa.sock")
        script = os.path.join(self.dir, "custom.pa")
        with open(script, "w") as pa:
            pa.write("load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n" % self.socket)
            pa.write("load-module module-null-sink sink_name=sys rate=48000 channels=2\n")
            if sine_mic:
                # A microphone that is a source of its own, so every sink is an output.
                pa.write("load-module module-sine-source source_name=mic rate=48000 frequency=660\n")
            else:
                pa.write("load-module module-null-sink sink_name=micsink rate=48000 channels=1\n")
            for n in range(idle_sinks):
                pa.write("load-module module-null-sink sink_name=idle%d rate=48000 channels=2\n" % n)
            if suspend:
                pa.write("load-module module-suspend-on-idle timeout=1\n")
            pa.write("set-default-sink sys\nset-default-source %s\n" % self.mic_source)
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=home + "/.config",
                        DBUS_SESSION_BUS_ADDRESS="disabled:", PULSE_SERVER="unix:" + self.socket)
        self.process = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "-F", script,
             "--use-pid-file=false", "--log-target=file:" + self.log],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.servers = [self.process]
        self._await(lambda: self._pactl("info"), "pulseaudio did not start")

    def _start_pipewire(self, home, run, idle_sinks, suspend, sine_mic):
        bus = os.path.join(self.dir, "bus")
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=home + "/.config",
                        XDG_STATE_HOME=home + "/.local/state", XDG_DATA_HOME=home + "/.local/share",
                        DBUS_SESSION_BUS_ADDRESS="unix:path=" + bus,
                        PULSE_SERVER="unix:" + os.path.join(run, "pulse", "native"))
        for name in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        log = open(self.log, "ab")
        self.servers.append(subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus],
            env=self.env, stdout=log, stderr=log))
        self._await(lambda: os.path.exists(bus), "dbus-daemon did not start")
        for program in ("pipewire", "wireplumber", "pipewire-pulse"):
            self.servers.insert(0, subprocess.Popen([program], env=self.env, stdout=log, stderr=log))
            if program == "pipewire":
                self._await(lambda: os.path.exists(os.path.join(run, "pipewire-0")), "pipewire did not start")
        log.close()
        self.process = self.servers[0]  # the pulse server
        self._await(lambda: self._pactl("info"), "pipewire-pulse did not start")
        # WirePlumber suspends an idle output after five seconds unless the
        # output says otherwise.
        keep = "" if suspend else " sink_properties=session.suspend-timeout-seconds=0"
        steps = ["load-module module-null-sink sink_name=sys rate=48000 channels=2" + keep]
        if sine_mic:
            # A microphone that is a source of its own (a virtual source reads
            # silence), so every sink is an output.
            steps.append("load-module module-null-sink sink_name=mic media.class=Audio/Source/Virtual rate=48000 "
                         "channels=1" + keep.replace("sink_properties", "source_properties"))
        else:
            steps.append("load-module module-null-sink sink_name=micsink rate=48000 channels=1" + keep)
        for n in range(idle_sinks):
            steps.append("load-module module-null-sink sink_name=idle%d rate=48000 channels=2%s" % (n, keep))
        for step in steps:
            if not self._pactl(*step.split()):
                raise RuntimeError("pactl %s failed on pipewire-pulse" % step)
        # WirePlumber takes a moment to offer the devices as defaults.
        for step in ("set-default-sink sys", "set-default-source " + self.mic_source):
            self._await(lambda: self._pactl(*step.split()), "pipewire did not take: " + step)
        self._await(lambda: "Default Sink: sys\n" in self._pactl_out("info") and
                    ("Default Source: %s\n" % self.mic_source) in self._pactl_out("info"),
                    "pipewire did not take the default devices")
        if not suspend:
            # An output starts suspended; one that played once stays open.
            blip = os.path.join(self.dir, "blip.wav")
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", blip, "trim", "0", "0.1"], check=True)
            for n in range(idle_sinks):
                subprocess.run(["paplay", "-d", "idle%d" % n, blip], env=self.env, check=True)

    def _pactl_out(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True).stdout

    def _pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0

    def _await(self, done, failure, timeout=30):
        deadline = time.monotonic() + timeout
        while not done():
            if time.monotonic() > deadline or any(p.poll() is not None for p in self.servers):
                with open(self.log, errors="replace") as log:
                    raise RuntimeError("%s: %s" % (failure, log.read()[-SERVER_LOG_TAIL:]))
            time.sleep(0.05)

    def server_cpu(self):
        """CPU seconds of every process of the server so far."""
        return sum(process_cpu(p.pid) for p in self.servers)

    def close(self):
        for player in self.players:
            os.killpg(player.pid, 9)
            player.wait()
        for process in self.servers:
            process.terminate()
            process.wait()


def sampled(process):
    peak, done = [0], threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], tree_pss_kb(process.pid))
            done.wait(0.1)

    thread = threading.Thread(target=sample, daemon=True)
    thread.start()
    return peak, lambda: (done.set(), thread.join())


def run_tapwell(binary, daemon, seconds):
    capture = os.path.join(daemon.dir, "capture")
    os.mkdir(capture, 0o700)
    dir_fd = os.open(capture, os.O_RDONLY | os.O_DIRECTORY)
    control_r, control_w = os.pipe()
    event_r, event_w = os.pipe()
    live_r, live_w = os.pipe()
    process = subprocess.Popen(
        [binary, "--capture-dir-fd", str(dir_fd), "--control-fd", str(control_r), "--event-fd", str(event_w),
         "--parent-liveness-fd", str(live_r)],
        env=daemon.env, pass_fds=(dir_fd, control_r, event_w, live_r), stderr=subprocess.DEVNULL)
    for fd in (dir_fd, control_r, event_w, live_r):
        os.close(fd)
    peak, stop_sampling = sampled(process)
    buffered = b""

    def event(name, timeout=30):
        nonlocal buffered
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in buffered:
                line, buffered = buffered.split(b"\n", 1)
                value = json.loads(line)
                if value.get("event") == name:
                    return value
                if value.get("event") == "failed":
                    raise RuntimeError("tapwell failed: %s" % line)
            ready, _, _ = select.select([event_r], [], [], max(0, deadline - time.monotonic()))
            if not ready:
                raise RuntimeError("tapwell sent no %s" % name)
            data = os.read(event_r, 65536)
            if not data:
                raise RuntimeError("tapwell ended before %s" % name)
            buffered += data

    os.write(control_w, b"S")
    event("recording")
    started = time.monotonic()
    time.sleep(seconds)
    os.write(control_w, b"X")
    finished = event("finalized", 60)
    wall = time.monotonic() - started
    _, status, usage = os.wait4(process.pid, 0)
    stop_sampling()
    for fd in (control_w, event_r, live_w):
        os.close(fd)
    samples = {leg: finished["legs"][leg]["samples"] for leg in ("mic", "system")}
    return usage.ru_utime + usage.ru_stime, peak[0] / 1024.0, samples, wall


def run_parec(daemon, seconds, latency_ms=20):
    # The format tapwell asks the server for: 32-bit float at each source's
    # own rate and channels, so the server does the same work for both.
    # `latency_ms` None: the default buffering.
    readers = []
    for device, channels in ((daemon.mic_source, 1), ("sys.monitor", 2)):
        out = open(os.path.join(daemon.dir, device + ".raw"), "wb")
        latency = [] if latency_ms is None else ["--latency-msec=%d" % latency_ms]
        readers.append((subprocess.Popen(
            ["parec", "--raw", "-d", device, "--rate=48000", "--channels=%d" % channels, "--format=float32le",
             *latency],
            env=daemon.env, stdout=out, stderr=subprocess.DEVNULL), out, (device, channels)))
    samplers = [sampled(process) for process, _, _ in readers]
    started = time.monotonic()
    time.sleep(seconds)
    cpu, samples = 0.0, {}
    for process, out, device in readers:
        process.terminate()
    for (process, out, (device, channels)), (peak, stop) in zip(readers, samplers):
        _, _, usage = os.wait4(process.pid, 0)
        stop()
        out.close()
        cpu += usage.ru_utime + usage.ru_stime
        # Frames at 48 kHz, counted as 16 kHz samples to compare with tapwell's files.
        samples[device] = os.path.getsize(out.name) // (4 * channels) // 3
    wall = time.monotonic() - started
    return cpu, sum(peak[0] for peak, _ in samplers) / 1024.0, samples, wall


def idle_sinks_suspended(daemon):
    """Looks at the sinks once a second: [looks with every sink but the
    default one suspended, looks], and a function that stops looking. Where
    the figure is low, the server's share is not that of a resting desktop."""
    counts, done = [0, 0], threading.Event()

    def look():
        while not done.wait(1):
            listed = subprocess.run(["pactl", "list", "sinks", "short"], env=daemon.env, capture_output=True,
                                    text=True).stdout
            idle = [line.split("\t") for line in listed.splitlines()
                    if line.split("\t")[1] not in ("sys", "mic", "micsink")]
            counts[1] += 1
            counts[0] += all(fields[-1] == "SUSPENDED" for fields in idle)

    thread = threading.Thread(target=look, daemon=True)
    thread.start()
    return counts, lambda: (done.set(), thread.join())


# The readers the cost of following the output is measured with: tapwell, and
# two parec with their default buffering and with 20 ms fragments.
READERS = ("tapwell", "parec", "parec-20ms")


def one_cost(binary, server, sinks, suspend, reader, seconds):
    """(reader + server, reader, server) CPU seconds a second, and the share of
    looks with every idle sink suspended, from a fresh server."""
    scratch = tempfile.mkdtemp(prefix="murlo-capture-bench-")
    daemon = None
    try:
        daemon = Daemon(scratch, idle_sinks=sinks - 1, suspend=suspend, sine_mic=True, server=server)
        # Let idle sinks reach their resting state first (WirePlumber
        # suspends after five seconds).
        time.sleep(3 if server == "pulseaudio" else 7)
        server_before = daemon.server_cpu()
        looks, stop_looking = idle_sinks_suspended(daemon)
        if reader == "tapwell":
            cpu, _, _, wall = run_tapwell(binary, daemon, seconds)
        else:
            cpu, _, _, wall = run_parec(daemon, seconds, None if reader == "parec" else 20)
        stop_looking()
        server_cpu = daemon.server_cpu() - server_before
        return (cpu + server_cpu) / wall, cpu / wall, server_cpu / wall, 100.0 * looks[0] / max(looks[1], 1)
    finally:
        if daemon is not None:
            daemon.close()
        shutil.rmtree(scratch, ignore_errors=True)


def follow_cost(binary, seconds, rounds, servers, sink_counts):
    """tapwell plus the server against two parec plus the server, per server
    and output set-up; in each round every reader once, the order turning
    from round to round."""
    print("== cost of following the output: CPU s/s of the reader plus the server over %.0f s, %d rounds; "
          "ratio = tapwell's against the parec's of the same round" % (seconds, rounds))
    for server in servers:
        for sinks in sink_counts:
            for suspend in (True, False):
                figures = {reader: [] for reader in READERS}
                for n in range(rounds):
                    order = READERS[n % len(READERS):] + READERS[:n % len(READERS)]
                    for reader in order:
                        figures[reader].append(one_cost(binary, server, sinks, suspend, reader, seconds))
                ratios = lambda other: sorted(t[0] / p[0] for t, p in zip(figures["tapwell"], figures[other]))
                median = lambda values: sorted(values)[len(values) // 2]
                described = []
                for reader in READERS:
                    runs = figures[reader]
                    described.append("%s %.4f + server %.4f (idle sinks suspended in %.0f%% of looks)" % (
                        reader, median([r[1] for r in runs]), median([r[2] for r in runs]),
                        median([r[3] for r in runs])))
                default, fast = ratios("parec"), ratios("parec-20ms")
                print("%s, %d output sinks, idle sinks %s: against default parec %.2fx (%.2f-%.2f), "
                      "against parec --latency-msec=20 %.2fx (%.2f-%.2f); medians: %s" % (
                          server, sinks, "suspended" if suspend else "running", median(default), default[0],
                          default[-1], median(fast), fast[0], fast[-1], "; ".join(described)), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tapwell", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--follow-seconds", type=float, default=15)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--servers", default="pulseaudio,pipewire")
    parser.add_argument("--sinks", default="2,4")
    parser.add_argument("--skip-legs", action="store_true", help="only the cost of following the output")
    args = parser.parse_args()
    servers = [name for name in args.servers.split(",") if name]
    if "pipewire" in servers and not all(shutil.which(p) for p in ("pipewire", "wireplumber", "pipewire-pulse",
                                                                    "dbus-daemon")):
        print("PipeWire is not installed: its figures are left out")
        servers.remove("pipewire")
    sink_counts = [int(n) for n in args.sinks.split(",") if n]
    if args.skip_legs:
        follow_cost(os.path.abspath(args.tapwell), args.follow_seconds, args.rounds, servers, sink_counts)
        return
    scratch = tempfile.mkdtemp(prefix="murlo-capture-bench-")
    daemon = None
    try:
        daemon = Daemon(scratch)
        t_cpu, t_mem, t_samples, t_wall = run_tapwell(os.path.abspath(args.tapwell), daemon, args.seconds)
        p_cpu, p_mem, p_samples, p_wall = run_parec(daemon, args.seconds)
        expected = lambda wall: wall * 16000
        print("tapwell, both legs, %.1f s: CPU %.2f s (%.2f s/min), peak %.1f MB, samples mic %d system %d "
              "(%+.2f%% / %+.2f%% of wall time)" % (
                  t_wall, t_cpu, 60 * t_cpu / t_wall, t_mem, t_samples["mic"], t_samples["system"],
                  100 * (t_samples["mic"] / expected(t_wall) - 1), 100 * (t_samples["system"] / expected(t_wall) - 1)))
        print("two parec, %.1f s:          CPU %.2f s (%.2f s/min), peak %.1f MB, samples mic %d system %d "
              "(%+.2f%% / %+.2f%% of wall time)" % (
                  p_wall, p_cpu, 60 * p_cpu / p_wall, p_mem, p_samples[daemon.mic_source], p_samples["sys.monitor"],
                  100 * (p_samples[daemon.mic_source] / expected(p_wall) - 1),
                  100 * (p_samples["sys.monitor"] / expected(p_wall) - 1)))
        print("tapwell / parec CPU: %.2fx" % ((t_cpu / t_wall) / (p_cpu / p_wall)))
    finally:
        if daemon is not None:
            daemon.close()
        shutil.rmtree(scratch, ignore_errors=True)
    follow_cost(os.path.abspath(args.tapwell), args.follow_seconds, args.rounds, servers, sink_counts)


if __name__ == "__main__":
    main()
