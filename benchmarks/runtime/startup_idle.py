#!/usr/bin/env python3
"""Start-up and idle cost of Kalmi Dialcraft.

Measures, over several runs on a fresh private settings folder: the time from starting the
program until its page's first WebSocket connection, then the CPU time and memory of the whole
process tree (program and web engine processes) while the page stays open and idle.

Usage: startup_idle.py [build dir] [--runs N] [--idle SECONDS]
Needs $DISPLAY (an X server such as Xvfb); as root also QTWEBENGINE_DISABLE_SANDBOX=1.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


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


def cpu_seconds(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICKS


def rss_mib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * PAGE
        except OSError:
            pass
    return total / (1 << 20)


def one_run(build, idle):
    work = tempfile.mkdtemp(prefix="kalmi-bench-")
    name = f"kalmi-dialcraft-bench{os.getpid()}"
    log = f"/tmp/{name}.log"
    try:
        shutil.copytree(os.path.join(build, "bin", "dialcraft"), os.path.join(work, "bin"))
        os.rename(os.path.join(work, "bin", "kalmi-dialcraft"), os.path.join(work, "bin", name))
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"))
        if os.path.exists(log):
            os.remove(log)
        start = time.monotonic()
        proc = subprocess.Popen([os.path.join(work, "bin", name)], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        connected = None
        while time.monotonic() - start < 120:
            try:
                with open(log, errors="replace") as f:
                    if "Client 1 connected" in f.read():
                        connected = time.monotonic() - start
                        break
            except OSError:
                pass
            time.sleep(0.005)
        if connected is None:
            proc.kill()
            raise RuntimeError("the page did not connect")
        time.sleep(2)  # let the page finish its first requests
        pids = tree(proc.pid)
        cpu0 = cpu_seconds(pids)
        time.sleep(idle)
        pids = tree(proc.pid)
        cpu = cpu_seconds(pids) - cpu0
        rss = rss_mib(pids)
        main_rss = rss_mib([proc.pid])
        proc.send_signal(signal.SIGTERM)
        proc.wait(60)
        return connected, 100.0 * cpu / idle, rss, main_rss
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if os.path.exists(log):
            os.remove(log)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default="build/release")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--idle", type=float, default=60)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs DISPLAY")
    results = [one_run(args.build, args.idle) for _ in range(args.runs)]
    for i, (t, cpu, rss, main_rss) in enumerate(results, 1):
        print(f"run {i}: first page connection {t * 1000:.0f} ms, idle CPU {cpu:.2f} %, "
              f"RSS tree {rss:.0f} MiB (program {main_rss:.0f} MiB)")
    print(f"median: first page connection {statistics.median(r[0] for r in results) * 1000:.0f} ms, "
          f"idle CPU {statistics.median(r[1] for r in results):.2f} %, "
          f"RSS tree {statistics.median(r[2] for r in results):.0f} MiB")


if __name__ == "__main__":
    main()
