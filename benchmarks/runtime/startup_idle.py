#!/usr/bin/env python3
"""Start-up and idle cost of Kalmi Dialcraft.

Measures, over several runs on a fresh private settings folder: the time from starting the
program until its page's first WebSocket connection, then, while the page stays open and idle,
the CPU time of the program and of each of its threads (utime + stime from /proc, and the
scheduler's own run time from /proc/<pid>/task/*/schedstat, exact where the tick count is coarse)
and each thread's wake-ups (voluntary and involuntary context switches), plus the memory of the whole
process tree (web engine processes included).

With two build folders the runs alternate between them (A B A B ...), so that both see the
same load of the machine, and the medians of both are printed side by side, with the ratio of the
program's idle CPU by the scheduler's count (second build / first).

With --register the program registers (through its UI protocol, as the page does) at a kamailio
registrar started for the run before the idle window begins.

Usage: startup_idle.py [build dir] [other build dir] [--runs N] [--idle SECONDS] [--register]
Needs $DISPLAY (an X server such as Xvfb); as root also QTWEBENGINE_DISABLE_SANDBOX=1. A private
PulseAudio server (PULSE_SERVER) with a null sink gives the program a sound device to open.
"""
import argparse
import os
import re
import socket
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

# The deployment settings of a benchmark run: test keys, no reachable portal or CRM.
DEPLOYMENT = """SettingsKey = Tk4rW8pZq1Ls6Vn3
SettingsIV = hex:0F1E2D3C4B5A69788796A5B4C3D2E1F0
PayloadKey = Qa1Ws2Ed3Rf4Tg5Y
PayloadIv = Hu6Jk7Lm8Nb9Vc0X
CrmHost = crm.invalid
CrmApiKey = 0
DefaultPortalUrl = https://portal.invalid
SipTransportAddress = 127.0.0.1
"""


# Start-up phases: the log line that ends each (the log's own time stamps are whole seconds).
PHASES = [
    ("log started", "AppDir: "),
    ("settings read", "HeadphoneDevice id: "),
    ("SIP stack up", "pjsua_set_null_snd_dev"),
    ("sound devices listed", "DeviceFoundMask: "),
    ("UI server listening", "WebSocket server listening"),
    ("page address set", "WebUI: "),
    ("main loop", "Main loop"),
]


def tree(pid):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_ticks(path):
    with open(f"{path}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            total += cpu_ticks(f"/proc/{p}")
        except OSError:
            pass
    return total / TICKS


def sched_ns(path):
    """Run time on the CPU in nanoseconds as the scheduler counts it (first field of schedstat)."""
    with open(f"{path}/schedstat") as f:
        return int(f.read().split()[0])


def threads(pid):
    """Thread id -> (name, CPU ticks, context switches, scheduler run time in ns) of one process."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        path = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{path}/comm") as f:
                name = f.read().strip()
            switches = 0
            with open(f"{path}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            out[tid] = (name, cpu_ticks(path), switches, sched_ns(path))
        except OSError:
            pass
    return out


def rss_mib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * PAGE
        except OSError:
            pass
    return total / (1 << 20)


SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSWORD = "bench-Pw1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_registrar(work):
    """kamailio as a registrar on a free port of 127.0.0.1; (process, port)."""
    port = free_port()
    with open(os.path.join(SOURCE, "tests/sipstack/kamailio/registrar.cfg.in")) as f:
        cfg = f.read().replace("@PORT@", str(port)).replace("@PASSWORD@", PASSWORD)
    with open(os.path.join(work, "kamailio.cfg"), "w") as f:
        f.write(cfg)
    proc = subprocess.Popen(["kamailio", "-f", os.path.join(work, "kamailio.cfg"), "-DD", "-E", "-Y", work,
                             "-w", work, "-m", "32", "-M", "8"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), 0.1).close()
            return proc, port
        except OSError:
            time.sleep(0.01)
    proc.kill()
    raise RuntimeError("kamailio did not start")


def register(log, registrar_port):
    """Registers the program as the page does, through its UI server."""
    with open(log, errors="replace") as f:
        ui_port = re.search(r"WebSocket server listening on port (\d+)", f.read()).group(1)
    steps = [f"send:REQ 900 REGISTER 127.0.0.1:{registrar_port} alice {PASSWORD} udp", "wait:RES 900 ",
             "wait:EVT REGSTATE"]
    env = dict(os.environ, NODE_PATH=os.path.join(SOURCE, "tests/node/node_modules"))
    out = subprocess.run(["node", os.path.join(SOURCE, "tests/core/app/ws_steps.js"), ui_port, *steps],
                         env=env, capture_output=True, text=True, timeout=150)
    if out.returncode != 0 or not re.search(r"MSG EVT REGSTATE \d+ 200", out.stdout):
        raise RuntimeError("registration failed: " + out.stdout[-500:])


def one_run(build, idle, with_registration=False):
    work = tempfile.mkdtemp(prefix="kalmi-bench-")
    name = f"kalmi-dialcraft-bench{os.getpid()}"
    run_dir = os.path.join(work, "run")
    os.mkdir(run_dir, 0o700)
    # The log is in the private XDG_RUNTIME_DIR given below; builds from before that used /tmp.
    new_log, old_log = os.path.join(run_dir, f"{name}.log"), f"/tmp/{name}.log"
    log = new_log
    try:
        shutil.copytree(os.path.join(build, "bin", "dialcraft"), os.path.join(work, "bin"))
        os.rename(os.path.join(work, "bin", "kalmi-dialcraft"), os.path.join(work, "bin", name))
        with open(os.path.join(work, "deployment.conf"), "w") as f:
            f.write(DEPLOYMENT)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_RUNTIME_DIR=run_dir,
                   KALMI_DEPLOYMENT_FILE=os.path.join(work, "deployment.conf"))
        if os.path.exists(old_log):
            os.remove(old_log)
        start = time.monotonic()
        proc = subprocess.Popen([os.path.join(work, "bin", name)], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        connected = None
        phases = {}
        while time.monotonic() - start < 120:
            try:
                if not os.path.exists(new_log) and os.path.exists(old_log):
                    log = old_log
                with open(log, errors="replace") as f:
                    text = f.read()
                now = time.monotonic() - start
                for label, marker in PHASES:
                    if label not in phases and marker in text:
                        phases[label] = now
                if "Client 1 connected" in text:
                    connected = now
                    break
            except OSError:
                pass
            time.sleep(0.002)
        if connected is None:
            proc.kill()
            raise RuntimeError("the page did not connect")
        if with_registration:
            registrar, registrar_port = start_registrar(work)
            register(log, registrar_port)
        time.sleep(5)  # let the page finish its first requests
        pids = tree(proc.pid)
        cpu0 = cpu_seconds(pids)
        main0 = cpu_seconds([proc.pid])
        threads0 = threads(proc.pid)
        time.sleep(idle)
        threads1 = threads(proc.pid)
        main = cpu_seconds([proc.pid]) - main0
        pids = tree(proc.pid)
        cpu = cpu_seconds(pids) - cpu0
        rss = rss_mib(pids)
        main_rss = rss_mib([proc.pid])
        per_thread = {}
        sched = 0
        for tid, (tname, ticks, switches, ns) in threads1.items():
            t0 = threads0.get(tid, (tname, 0, 0, 0))
            sched += ns - t0[3]
            cpu_t, wakes, sched_t = per_thread.get(tname, (0.0, 0.0, 0.0))
            per_thread[tname] = (cpu_t + 100.0 * (ticks - t0[1]) / TICKS / idle, wakes + (switches - t0[2]) / idle,
                                 sched_t + 100.0 * (ns - t0[3]) / 1e9 / idle)
        proc.send_signal(signal.SIGTERM)
        proc.wait(60)
        if with_registration:
            registrar.terminate()
            registrar.wait(10)
        return {"connected": connected, "phases": phases, "tree": 100.0 * cpu / idle, "program": 100.0 * main / idle,
                "sched": 100.0 * sched / 1e9 / idle, "rss": rss, "main_rss": main_rss, "threads": per_thread}
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if os.path.exists(log):
            os.remove(log)


def summary(label, results):
    med = lambda key: statistics.median(r[key] for r in results)
    print(f"{label}: first page connection {med('connected') * 1000:.0f} ms, program CPU {med('program'):.2f} % "
          f"(scheduler {med('sched'):.3f} %), tree CPU {med('tree'):.2f} %, RSS tree {med('rss'):.0f} MiB (program {med('main_rss'):.0f} MiB)")
    for label, _ in PHASES:
        times = [r["phases"][label] for r in results if label in r["phases"]]
        if times:
            print(f"    start-up: {label:22s} at {statistics.median(times) * 1000:6.0f} ms")
    names = sorted({n for r in results for n in r["threads"]})
    rows = []
    for n in names:
        cpu = statistics.median(r["threads"].get(n, (0, 0, 0))[2] for r in results)
        wakes = statistics.median(r["threads"].get(n, (0, 0, 0))[1] for r in results)
        rows.append((cpu, wakes, n))
    for cpu, wakes, n in sorted(rows, reverse=True):
        if cpu > 0.0005 or wakes >= 0.05:
            print(f"    {n:20s} CPU {cpu:6.3f} % (scheduler)  wake-ups {wakes:8.2f}/s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="*", default=["build/release"])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--register", action="store_true")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs DISPLAY")
    results = {b: [] for b in args.builds}
    for i in range(args.runs):
        for b in args.builds:
            r = one_run(b, args.idle, args.register)
            results[b].append(r)
            print(f"run {i + 1} {b}: first page connection {r['connected'] * 1000:.0f} ms, "
                  f"program CPU {r['program']:.2f} % (scheduler {r['sched']:.3f} %), tree CPU {r['tree']:.2f} %",
                  flush=True)
    for b in args.builds:
        summary(f"median of {b}", results[b])
    if len(args.builds) == 2:
        first, second = (statistics.median(r["sched"] for r in results[b]) for b in args.builds)
        if first > 0:
            print(f"idle program CPU by the scheduler's count, {args.builds[1]} / {args.builds[0]}: "
                  f"{second / first:.2f}")


if __name__ == "__main__":
    main()
