"""Capture benchmark: `tapwell` recording both legs against two `parec`
processes recording the same two streams, on a private PulseAudio daemon with
two null sinks fed by looping tones, in the same run: CPU, peak memory
(summed proportional set size) and samples against wall time.

Then the cost of following the output: with 2 and 4 output sinks (one
playing a tone, the others idle, as a headset nobody plays into) and a
microphone that is a source of its own, with idle sinks suspended (the usual
desktop set-up, module-suspend-on-idle) and not, the CPU of `tapwell` plus the
sound server's own against two `parec` plus the server's, each from a fresh
daemon.

    /usr/bin/python3 -B bench/capture_bench.py --tapwell BUILD/capture/kestrix/tapwell [--seconds 60]
        [--follow-seconds 30]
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


class Daemon:
    def __init__(self, scratch, idle_sinks=0, suspend=False, sine_mic=False):
        self.dir = scratch
        self.socket = os.path.join(scratch, "pa.sock")
        home, run = os.path.join(scratch, "home"), os.path.join(scratch, "run")
        os.mkdir(home, 0o700)
        os.mkdir(run, 0o700)
        script = os.path.join(scratch, "custom.pa")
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
            self.mic_source = "mic" if sine_mic else "micsink.monitor"
            pa.write("set-default-sink sys\nset-default-source %s\n" % self.mic_source)
        self.env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=run, XDG_CONFIG_HOME=home + "/.config",
                        DBUS_SESSION_BUS_ADDRESS="disabled:", PULSE_SERVER="unix:" + self.socket)
        self.process = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "-F", script,
             "--use-pid-file=false", "--log-target=file:" + os.path.join(scratch, "pa.log")],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("pulseaudio did not start")
            time.sleep(0.1)
        self.players = []
        for sink, hz in (("sys", 440),) if sine_mic else (("sys", 440), ("micsink", 660)):
            tone = os.path.join(scratch, "%s.wav" % sink)
            subprocess.run(["sox", "-n", "-r", "48000", "-c", "1", "-b", "16", tone, "synth", "30", "sine", str(hz),
                            "vol", "0.5"], check=True)
            self.players.append(subprocess.Popen(
                ["sh", "-c", 'while paplay -d "$0" "$1"; do :; done', sink, tone], env=self.env,
                start_new_session=True, stderr=subprocess.DEVNULL))

    def close(self):
        for player in self.players:
            os.killpg(player.pid, 9)
            player.wait()
        self.process.terminate()
        self.process.wait()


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


def run_parec(daemon, seconds):
    # The format tapwell asks the server for: 32-bit float at each source's
    # own rate and channels, so the server does the same work for both.
    readers = []
    for device, channels in ((daemon.mic_source, 1), ("sys.monitor", 2)):
        out = open(os.path.join(daemon.dir, device + ".raw"), "wb")
        readers.append((subprocess.Popen(
            ["parec", "--raw", "-d", device, "--rate=48000", "--channels=%d" % channels, "--format=float32le",
             "--latency-msec=20"],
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
            idle = [line.split("\t") for line in listed.splitlines() if line.split("\t")[1] != "sys"]
            counts[1] += 1
            counts[0] += all(fields[-1] == "SUSPENDED" for fields in idle)

    thread = threading.Thread(target=look, daemon=True)
    thread.start()
    return counts, lambda: (done.set(), thread.join())


def follow_cost(binary, seconds):
    """tapwell plus the server against two parec plus the server, per output set-up."""
    for sinks in (2, 4):
        for suspend in (True, False):
            ratios = []
            for reader in ("tapwell", "parec"):
                scratch = tempfile.mkdtemp(prefix="murlo-capture-bench-")
                daemon = None
                try:
                    daemon = Daemon(scratch, idle_sinks=sinks - 1, suspend=suspend, sine_mic=True)
                    # Let idle sinks reach their resting state first.
                    time.sleep(3)
                    server_before = process_cpu(daemon.process.pid)
                    looks, stop_looking = idle_sinks_suspended(daemon)
                    if reader == "tapwell":
                        cpu, _, _, wall = run_tapwell(binary, daemon, seconds)
                    else:
                        cpu, _, _, wall = run_parec(daemon, seconds)
                    stop_looking()
                    server = process_cpu(daemon.process.pid) - server_before
                    ratios.append(((cpu + server) / wall, cpu / wall, server / wall,
                                   100.0 * looks[0] / max(looks[1], 1)))
                finally:
                    if daemon is not None:
                        daemon.close()
                    shutil.rmtree(scratch, ignore_errors=True)
            (t_all, t_own, t_server, t_idle), (p_all, p_own, p_server, p_idle) = ratios
            print("%d output sinks, idle sinks %s: tapwell %.3f + server %.3f CPU s/s against parec %.3f + server "
                  "%.3f: %.2fx (every idle sink suspended in %.0f%% / %.0f%% of looks)" % (
                      sinks, "suspended" if suspend else "running", t_own, t_server, p_own, p_server, t_all / p_all,
                      t_idle, p_idle))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tapwell", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--follow-seconds", type=float, default=30)
    args = parser.parse_args()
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
    follow_cost(os.path.abspath(args.tapwell), args.follow_seconds)


if __name__ == "__main__":
    main()
