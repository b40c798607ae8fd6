#!/usr/bin/env python3
"""The stop and the spool under load, in one run, each beside the same figure
without a spool where there is one: what a SIGTERM and a kill -9 lose, an
outage of the collector and the backlog's drain, the spool's cost in CPU and
disk writes, the sustained rate, a spool at its bound, and memory under
overload. Started by bench/loss.sh, which builds the binaries it drives as
bench/run.sh does; writes the "Stop and spool" section of bench/RESULTS.md.

Every run is a fresh daemon (with a fresh spool directory) and a fresh AMI
source, against the nginx collector of bench.py, whose log tells which
events arrived, when, and how often.
"""
import argparse
import datetime
import json
import os
import queue
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time

from bench import (ORG, WAIT_MS, Collector, cpu_seconds, machine, median, memory_kib, percentile, say,
                   write_daemon_config, write_section)

SECTION = "## Stop and spool"
STEPS = ("stop", "kill", "outage", "cost", "sustained", "bound", "overload")
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
# Sustained search: the rates tried, the first at START; each run this long.
RATES = [2000, 3000, 5000, 10000, 15000, 20000, 25000, 30000, 35000, 40000, 45000, 50000, 55000, 60000, 70000, 80000]
START = 10000
# A step passes with none lost, every answer 200, the source never this far
# behind its schedule (the daemon kept reading; bench.py asks 100 ms, too
# tight when other work shares the cores), and p99 added latency under
# 200 ms (no backlog). Duplicates are counted, not judged: with a spool an
# event may be delivered twice.
MAX_SOURCE_LAG_MS = 250


# --- /proc readings ----------------------------------------------------------

def io_counters(pid):
    """{rchar, wchar, write_bytes, ...} of the process, from /proc/<pid>/io."""
    out = {}
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            k, v = line.split(":")
            out[k.strip()] = int(v)
    return out


def rollup_kib(pid):
    """smaps_rollup: Rss, Anonymous, and the file-backed part of Rss (KiB)."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                out[parts[0][:-1]] = int(parts[1])
    return {"rss": out.get("Rss", 0), "anon": out.get("Anonymous", 0),
            "file": out.get("Rss", 0) - out.get("Anonymous", 0)}


def mappings_kib(pid, top=4):
    """The largest resident mappings: [(KiB, name)] (anonymous ones named by kind)."""
    sizes = {}
    name = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = parts[5] if len(parts) > 5 else "[anonymous]"
                name = os.path.basename(name) if name.startswith("/") else name
            elif parts and parts[0] == "Rss:":
                sizes[name] = sizes.get(name, 0) + int(parts[1])
    return sorted(((v, k) for k, v in sizes.items()), reverse=True)[:top]


def bytes_read(pid, port):
    """The bytes the process read from its connection to `port`: what its
    socket received less what waits there unread. The process is stopped
    (SIGSTOP) for the reading, and left stopped."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                break
        time.sleep(0.001)
    out = subprocess.run(["ss", "-tniH", "dst", f"127.0.0.1:{port}"], capture_output=True, text=True).stdout
    lines = out.splitlines()
    for i, line in enumerate(lines):
        parts = line.split()
        if len(parts) >= 5 and parts[4].endswith(f":{port}") and i + 1 < len(lines):
            m = re.search(r"bytes_received:(\d+)", lines[i + 1])
            return (int(m.group(1)) if m else 0) - int(parts[1])
    return None


class Sampler(threading.Thread):
    """RSS and its breakdown once a second: (seconds since start, rollup)."""

    def __init__(self, pid, period=1.0):
        super().__init__(daemon=True)
        self.pid, self.period = pid, period
        self.samples = []
        self.peak_maps = None
        self.halt = threading.Event()
        self.t0 = time.time()

    def run(self):
        peak = 0
        while not self.halt.is_set():
            try:
                r = rollup_kib(self.pid)
                self.samples.append((time.time() - self.t0, r))
                if r["rss"] > peak:
                    peak = r["rss"]
                    self.peak_maps = mappings_kib(self.pid)
            except (OSError, ValueError):
                return
            self.halt.wait(self.period)

    def stop(self):
        self.halt.set()
        self.join()


# --- the processes -------------------------------------------------------------

class Source:
    """The AMI stand-in: records every kept event it writes."""

    def __init__(self, exe, directory, name, rate=0, seconds=0, until_closed=False):
        self.port_file = os.path.join(directory, f"port-{name}")
        self.record = os.path.join(directory, f"sent-{name}.txt")
        command = [exe, "--port-file", self.port_file, "--org", ORG, "--record", self.record]
        if rate:
            command += ["--rate", str(rate), "--seconds", str(seconds)]
        if until_closed:
            command.append("--until-closed")
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def logged_in(self, timeout=20):
        if self.lines.get(timeout=timeout) != "LOGGED_IN":
            raise RuntimeError("the daemon did not log in")

    def port(self):
        with open(self.port_file) as f:
            return int(f.read().strip())

    def go(self):
        self.go_t = time.time()
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def end(self):
        """Ends the sending now (the summary follows)."""
        self.proc.send_signal(signal.SIGUSR1)

    def summary(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line is None:
                raise RuntimeError(f"the AMI source ended (status {self.proc.wait()}) before its summary")
            obj = json.loads(line)
            if "kept" in obj:
                return obj

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


class Daemon:
    """The daemon, its log in a file, read as it grows for the lines that
    matter (each with the time it was seen); its exit timed by a waiting
    thread."""

    def __init__(self, binary, directory, name):
        self.path = os.path.join(directory, f"daemon-{name}.log")
        self.log = open(self.path, "w")
        self.proc = subprocess.Popen([binary], cwd=directory, stdout=subprocess.DEVNULL, stderr=self.log)
        self.pid = self.proc.pid
        self.exit_t = None
        self.lines = []  # (time seen, text less its date)
        self.invalid = 0
        self._offset, self._partial = 0, b""
        self._lock = threading.Lock()
        threading.Thread(target=self._wait, daemon=True).start()
        threading.Thread(target=self._follow, daemon=True).start()

    def _wait(self):
        self.proc.wait()
        self.exit_t = time.time()

    def _follow(self):
        # Each line is timed when it is first seen: read often.
        while self.exit_t is None:
            self.read_log()
            time.sleep(0.05)

    def read_log(self):
        with self._lock:
            with open(self.path, "rb") as f:
                f.seek(self._offset)
                data = f.read()
            self._offset += len(data)
            now = time.time()
            data = self._partial + data
            *whole, self._partial = data.split(b"\n")
            for raw in whole:
                text = raw.decode(errors="replace")
                m = LOG_LINE.match(text)
                text = m.group(1) if m else text
                if text.startswith("invalid event type "):
                    self.invalid += 1
                else:
                    self.lines.append((now, text))
        return self.lines

    def wait_line(self, prefix, timeout, after=0.0):
        """The first line starting with `prefix` seen after `after`, waiting up to `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            for t, text in self.read_log():
                if t >= after and text.startswith(prefix):
                    return t, text
            if time.monotonic() > deadline or self.exit_t is not None:
                return None
            time.sleep(0.05)

    def matching(self, prefix):
        return [text for _, text in self.read_log() if text.startswith(prefix)]

    def wait_exit(self, timeout):
        deadline = time.monotonic() + timeout
        while self.exit_t is None and time.monotonic() < deadline:
            time.sleep(0.005)
        return self.exit_t

    def stop(self, timeout=15):
        """SIGTERM, then the exit; a kill if it does not come."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            if self.wait_exit(timeout) is None:
                self.proc.kill()
                self.wait_exit(5)
        self.read_log()
        self.log.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.wait_exit(5)
        self.read_log()
        self.log.close()


def configure(directory, port_file, spool=None, spool_size=None):
    write_daemon_config(directory, port_file, wait_s=10)
    if spool:
        with open(os.path.join(directory, "quorvel.yaml"), "a") as f:
            f.write(f'spool: "{spool}"\n')
            if spool_size:
                f.write(f'spool_size: "{spool_size}"\n')


# --- the collector's log against the source's record -----------------------------

def matched(records, log):
    """sent: {fingerprint: write time, s}; first: {fingerprint: first arrival, s};
    duplicates, unknown arrivals, answers other than 200, the latest arrival."""
    sent, end = {}, {}
    for record in records:
        with open(record) as f:
            for line in f:
                parts = line.split()
                sent[parts[0]] = int(parts[1]) / 1e6
                if len(parts) > 2:
                    end[parts[0]] = int(parts[2])
    first = {}
    dup = unknown = bad = 0
    last = None
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3:
                continue
            at, h = float(parts[0]), parts[1]
            if parts[2] != "200":
                bad += 1
            last = at if last is None or at > last else last
            if h not in sent:
                unknown += 1
            elif h in first:
                dup += 1
            else:
                first[h] = at
    return {"sent": sent, "end": end, "first": first, "duplicates": dup, "unknown": unknown, "bad_status": bad, "last": last}


def spooled(spool_dir):
    """The fingerprints of the events left in a spool (read once the daemon is gone)."""
    path = os.path.join(spool_dir, "spool.db") if spool_dir else None
    if not path or not os.path.exists(path):
        return set()
    out = set()
    db = sqlite3.connect(path)
    try:
        for (body,) in db.execute("SELECT CAST(body AS TEXT) FROM records"):
            m = re.search(r'"eventHash":"([0-9a-f]{32})"', body or "")
            if m:
                out.add(m.group(1))
    except sqlite3.Error as e:
        say(f"  the spool in {spool_dir} could not be read: {e}")
    finally:
        db.close()
    return out


def latencies_ms(m, hashes):
    return sorted((m["first"][h] - m["sent"][h]) * 1000 - WAIT_MS for h in hashes if h in m["first"])


def summed(lines, pattern):
    """The sum of the first number of every line matching `pattern`."""
    total = 0
    for text in lines:
        mm = re.match(pattern, text)
        if mm:
            total += int(mm.group(1))
    return total


# --- the runs ---------------------------------------------------------------------

class Loss:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        build = os.path.abspath(args.build)
        self.ami_source = os.path.join(build, "bench", "ami_source")
        self.binary = os.path.join(build, "quorvel")
        here = os.path.dirname(os.path.abspath(__file__))
        self.collector = Collector(self.work, args.h1_port, args.h2_port, os.path.join(here, "nginx.conf.in"))
        self.root = os.path.join(self.work, "loss")
        self.count = 0
        self.r = {}

    def fresh(self, name):
        self.count += 1
        d = os.path.join(self.root, f"{self.count:03d}-{name}")
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def start(self, name, rate, seconds, spool, spool_size=None, until_closed=False):
        """A source and a daemon logged in to it; the collector's log emptied."""
        d = self.fresh(name)
        src = Source(self.ami_source, d, "1", rate, seconds, until_closed)
        spool_dir = os.path.join(d, "spool") if spool else None
        configure(d, src.port_file, spool_dir, spool_size)
        daemon = Daemon(self.binary, d, "1")
        src.logged_in()
        time.sleep(1.0)  # start-up work settles
        self.collector.reset_log()
        return d, src, daemon, spool_dir

    def settle(self, expected, limit=60.0, quiet=2.0):
        """Waits for the arrivals: `expected` of them, or none new for `quiet` s."""
        state, last, change = {}, -1, time.monotonic()
        t0 = time.monotonic()
        while time.monotonic() - t0 < limit:
            n = self.collector.count_lines(state)
            if n != last:
                last, change = n, time.monotonic()
            if n >= expected and time.monotonic() - t0 > WAIT_MS / 1000 + 0.2:
                break
            if time.monotonic() - change > quiet:
                break
            time.sleep(0.1)
        time.sleep(0.4)  # nginx flushes its log buffer

    def collector_down(self):
        c = self.collector
        pidfile = os.path.join(c.dir, "nginx.pid")
        t = time.time()
        subprocess.run(["nginx", "-p", c.dir, "-c", c.conf, "-s", "quit"], check=True, stderr=subprocess.DEVNULL)
        while os.path.exists(pidfile) and time.time() - t < 30:
            time.sleep(0.05)
        if os.path.exists(pidfile):
            subprocess.run(["nginx", "-p", c.dir, "-c", c.conf, "-s", "stop"], check=False, stderr=subprocess.DEVNULL)
            while os.path.exists(pidfile):
                time.sleep(0.05)
        return t

    def collector_up(self):
        c = self.collector
        subprocess.run(["nginx", "-p", c.dir, "-c", c.conf], check=True)
        return time.time()

    # 1. SIGTERM at 1,000/s after 5 s.
    def stop_run(self, spool, i):
        d, src, daemon, _ = self.start(f"stop-{'spool' if spool else 'plain'}-{i}", 1000, 60, spool,
                                       until_closed=True)
        try:
            src.go()
            time.sleep(5.0)
            read = bytes_read(daemon.pid, src.port())
            sig_t = time.time()
            daemon.proc.send_signal(signal.SIGTERM)
            daemon.proc.send_signal(signal.SIGCONT)
            exit_t = daemon.wait_exit(15)
            summary = src.summary(10)
            self.settle(0, limit=3, quiet=0.5)
        finally:
            daemon.kill()
            src.close()
        m = matched([src.record], self.collector.log)
        missing = [h for h in m["sent"] if h not in m["first"]]
        # The events that end within the bytes the daemon had read when it
        # was signalled were read. It may read more before it closes the
        # session: a clean close (fin) means it had read every byte written,
        # and then every event written was read; after a reset the events
        # past the first count are read or not.
        fin = summary.get("closed") == "fin"
        read_events = [h for h in m["sent"] if fin or m["end"][h] <= read]
        lost = sum(1 for h in read_events if h not in m["first"])
        stopped = daemon.matching("Stopped:")
        r = {"spool": spool, "sent": len(m["sent"]), "read": len(read_events), "arrived": len(m["first"]),
             "missing": len(missing), "lost": lost,
             "missing_offsets_ms": sorted(round((m["sent"][h] - sig_t) * 1000, 1) for h in missing)[:10],
             "closed": summary.get("closed"), "duplicates": m["duplicates"], "bad_status": m["bad_status"],
             "exit_status": daemon.proc.returncode,
             "signal_to_exit_s": exit_t - sig_t if exit_t else None,
             "last_delivery_to_exit_s": exit_t - m["last"] if exit_t and m["last"] else None,
             "stopping_line": bool(daemon.matching("Stopping: AMI session closed")),
             "stopped_line": stopped[-1] if stopped else None}
        say(f"  {'spool' if spool else 'plain'} {i}: sent {r['sent']}, read {r['read']}, arrived {r['arrived']}, lost {lost}"
            f" (missing {len(missing)}, close: {r['closed']}), exit {r['exit_status']}"
            f" {r['last_delivery_to_exit_s']:.3f} s after the last delivery; {r['stopped_line']}")
        return r

    # 2. kill -9 at 1,000/s with a spool, then a restart.
    def kill_run(self):
        d, src, daemon, spool_dir = self.start("kill", 1000, 60, True, until_closed=True)
        src2 = daemon2 = None
        try:
            src.go()
            time.sleep(5.0)
            read = bytes_read(daemon.pid, src.port())
            kill_t = time.time()
            daemon.proc.kill()
            daemon.wait_exit(10)
            summary = src.summary(10)
            src2 = Source(self.ami_source, d, "2")
            configure(d, src2.port_file, spool_dir)
            restart_t = time.time()
            daemon2 = Daemon(self.binary, d, "2")
            src2.logged_in()
            drained = daemon2.wait_line("Spool drained:", 60)
            self.settle(0, limit=30, quiet=2.0)
        finally:
            daemon.kill()
            if daemon2:
                daemon2.stop()
            src.close()
            if src2:
                src2.close()
        m = matched([src.record], self.collector.log)
        missing = [h for h in m["sent"] if h not in m["first"]]
        # The daemon was stopped, then killed: it had read what its socket
        # received less what waited there.
        read_events = [h for h in m["sent"] if m["end"][h] <= read]
        lost = sum(1 for h in read_events if h not in m["first"])
        resent = summed([drained[1]] if drained else [], r"Spool drained: (\d+) events resent")
        last_arrival = max(m["first"].values()) if m["first"] else None
        r = {"sent": len(m["sent"]), "read": len(read_events), "arrived": len(m["first"]), "missing": len(missing),
             "lost": lost, "closed": summary.get("closed"),
             "missing_offsets_ms": sorted(round((m["sent"][h] - kill_t) * 1000, 1) for h in missing)[:10],
             "duplicates": m["duplicates"], "unknown": m["unknown"], "resent": resent,
             "drained_after_restart_s": drained[0] - restart_t if drained else None,
             "last_arrival_after_restart_s": last_arrival - restart_t if last_arrival else None,
             "log": [t for _, t in daemon2.lines if t.startswith(("Collector", "Spool", "Stopp"))][:12]}
        say(f"  kill -9: sent {r['sent']}, read {r['read']}, arrived {r['arrived']}, lost {lost} (missing {len(missing)} at"
            f" {r['missing_offsets_ms']} ms from the kill; close: {r['closed']}), duplicates {r['duplicates']},"
            f" resent {resent}")
        return r

    # 3. The collector down 60 s at 1,000/s with a spool.
    def outage_run(self, down_s):
        d, src, daemon, _ = self.start("outage", 1000, 600, True)
        sampler = Sampler(daemon.pid)
        try:
            sampler.start()
            src.go()
            time.sleep(5.0)
            down_t = self.collector_down()
            say(f"  collector down at {down_t - src.go_t:.1f} s")
            time.sleep(max(0.0, down_t + down_s - time.time()))
            up_t = self.collector_up()
            say(f"  collector back at {up_t - src.go_t:.1f} s")
            drained = daemon.wait_line("Spool drained:", 150, after=up_t)
            say(f"  drained {drained[0] - up_t:.1f} s after" if drained else "  not drained")
            time.sleep(5.0)  # live events after the drain
            src.end()
            summary = src.summary(10)
            self.settle(summary["kept"], limit=60)
            sampler.stop()
        finally:
            daemon.stop()
            src.close()
        m = matched([src.record], self.collector.log)
        sent, first = m["sent"], m["first"]
        backlog = [h for h in sent if sent[h] + WAIT_MS / 1000 < up_t]
        backlog_in = [first[h] for h in backlog if h in first]
        drain_end = max(backlog_in) if backlog_in else None
        back_at = min((t for t in first.values() if t >= up_t), default=None)
        live = [h for h in sent if sent[h] >= up_t and (drain_end is None or sent[h] <= drain_end)]
        live_seen = [h for h in live if back_at is not None and sent[h] >= back_at]
        lat = latencies_ms(m, live)
        lat_seen = latencies_ms(m, live_seen)
        lines = [t for _, t in daemon.lines]
        r = {"down_s": up_t - down_t, "sent": len(sent), "arrived": len(first), "lost": len(sent) - len(first),
             "duplicates": m["duplicates"], "backlog": len(backlog),
             "first_after_up_s": back_at - up_t if back_at else None,
             "backlog_in_after_up_s": drain_end - up_t if drain_end else None,
             "drained_line_after_up_s": drained[0] - up_t if drained else None,
             "live": len(live), "live_p50_ms": percentile(lat, 50), "live_p99_ms": percentile(lat, 99),
             "live_max_ms": lat[-1] if lat else None,
             "live_seen": len(live_seen), "live_seen_p50_ms": percentile(lat_seen, 50),
             "live_seen_p99_ms": percentile(lat_seen, 99),
             "peak_rss_kib": max((s[1]["rss"] for s in sampler.samples), default=None),
             "log": [t for t in lines if t.startswith(("Collector", "Spool"))][:12]}
        say(f"  outage: lost {r['lost']} of {r['sent']}, dup {r['duplicates']}; the first arrival"
            f" {r['first_after_up_s']} s after the return, the backlog ({len(backlog)}) in"
            f" {r['backlog_in_after_up_s']} s; live p99 {r['live_p99_ms']:.1f} ms ({len(live)} events),"
            f" after the daemon saw the return {r['live_seen_p99_ms']:.1f} ms")
        return r

    # A plain forwarding run: the figures of bench.py's runs, and the disk's.
    def forward(self, name, rate, seconds, spool, spool_size=None, sample=False, limit=120):
        d, src, daemon, spool_dir = self.start(name, rate, seconds, spool, spool_size)
        pid = daemon.pid
        sampler = Sampler(pid) if sample else None
        try:
            cpu0, io0 = cpu_seconds(pid)[0], io_counters(pid)
            if sampler:
                sampler.start()
            src.go()
            summary = src.summary(seconds * 3 + 60)
            sent_t = time.time()
            self.settle(summary["kept"], limit=limit)
            settle_s = time.time() - sent_t
            cpu1, io1 = cpu_seconds(pid)[0], io_counters(pid)
            _, hwm = memory_kib(pid)
            if sampler:
                sampler.stop()
            spool_bytes = sum(os.path.getsize(os.path.join(spool_dir, f)) for f in os.listdir(spool_dir)) \
                if spool_dir else 0
        finally:
            daemon.stop()
            src.close()
        m = matched([src.record], self.collector.log)
        lat = latencies_ms(m, m["sent"])
        arrived = len(m["first"])
        lines = [t for _, t in daemon.lines]
        # What was still in the spool at the stop goes at the next start: not
        # lost. (Some of it may have arrived already: sent again, it will
        # arrive twice.)
        kept = summed(lines, r"Stopped: \d+ events delivered while stopping, (\d+) kept in the spool")
        left = spooled(spool_dir)
        missing = [h for h in m["sent"] if h not in m["first"]]
        r = {"spool": spool, "rate": rate, "sent": len(m["sent"]), "arrived": arrived, "kept_at_stop": kept,
             "settle_s": settle_s, "missing": len(missing), "missing_in_spool": sum(1 for h in missing if h in left),
             "arrived_in_spool": sum(1 for h in left if h in m["first"]),
             "lost": sum(1 for h in missing if h not in left), "duplicates": m["duplicates"], "bad_status": m["bad_status"],
             "p50_ms": percentile(lat, 50), "p99_ms": percentile(lat, 99),
             "source_lag_ms": summary["max_lag_ms"], "source_rate": summary["kept"] / summary["seconds"],
             "cpu_s": cpu1 - cpu0, "cpu_per_100k": (cpu1 - cpu0) / arrived * 1e5 if arrived else None,
             "write_bytes": io1["write_bytes"] - io0["write_bytes"], "wchar": io1["wchar"] - io0["wchar"],
             "spool_bytes": spool_bytes, "peak_rss_kib": hwm,
             "dropped_queue": summed(lines, r"Collector queue full: (\d+) events dropped"),
             "dropped_spool": summed(lines, r"Collector spool full: (\d+) oldest events dropped"),
             "log": [t for t in lines if t.startswith(("Collector", "Spool", "Stopped"))][:12]}
        if sampler:
            r["samples"] = [(round(t, 1), s) for t, s in sampler.samples]
            r["peak_maps"] = sampler.peak_maps
            peak = max(sampler.samples, key=lambda s: s[1]["rss"], default=None)
            r["peak_rollup"] = peak[1] if peak else None
        say(f"  {name} {rate:,}/s x {seconds} s: arrived {arrived:,}/{r['sent']:,}, lost {r['lost']}, dup"
            f" {r['duplicates']}, p50 {r['p50_ms']:.1f} ms, p99 {r['p99_ms']:.1f} ms, lag {r['source_lag_ms']:.0f} ms,"
            f" cpu {r['cpu_s']:.2f} s ({r['cpu_per_100k'] or float('nan'):.2f} s/100k), write_bytes"
            f" {r['write_bytes']:,}, wchar {r['wchar']:,}, peak RSS {hwm / 1024:.1f} MiB")
        return r

    @staticmethod
    def passed(r):
        return (r["lost"] == 0 and r["bad_status"] == 0 and r["source_lag_ms"] < MAX_SOURCE_LAG_MS
                and r["p99_ms"] < 200)

    def sustained(self, spool, seconds):
        """The highest rate of RATES with none lost and no backlog: from START
        up while runs pass, down while they fail."""
        i, best, tried, runs = RATES.index(START), None, set(), []
        while 0 <= i < len(RATES) and i not in tried:
            tried.add(i)
            r = self.forward(f"sustained-{'spool' if spool else 'plain'}", RATES[i], seconds, spool)
            r["passed"] = self.passed(r)
            runs.append(r)
            if r["passed"]:
                best = RATES[i]
                i += 1
            elif best is None:
                i -= 1
            else:
                break
        return {"rate": best or 0, "runs": runs}

    # 5. A spool at its bound.
    def bound_run(self, rate, seconds, down_at, down_s, size_mib):
        d, src, daemon, spool_dir = self.start("bound", rate, seconds, True, size_mib)
        sampler = Sampler(daemon.pid)
        try:
            sampler.start()
            src.go()
            time.sleep(down_at)
            down_t = self.collector_down()
            time.sleep(max(0.0, down_t + down_s - time.time()))
            up_t = self.collector_up()
            summary = src.summary(seconds * 3 + 60)
            drained = daemon.wait_line("Spool drained:", 90, after=up_t)
            self.settle(summary["kept"], limit=30)
            sampler.stop()
        finally:
            daemon.stop()  # the stop writes the count of drops not yet told
            src.close()
        m = matched([src.record], self.collector.log)
        sent, first = m["sent"], m["first"]
        lines = [t for _, t in daemon.lines]
        dropped = summed(lines, r"Collector spool full: (\d+) oldest events dropped")
        # The events written from the outage on, oldest first: the newest of
        # them (those the spool held when the daemon found the collector
        # back, and those after) should have arrived, the oldest been dropped.
        # (The record is in the order of the writes; events of one write share its time.)
        after = [(sent[h], h) for h in sent if sent[h] + WAIT_MS / 1000 >= down_t]
        suffix = 0
        for _, h in reversed(after):
            if h not in first:
                break
            suffix += 1
        oldest_kept = after[len(after) - suffix][0] - up_t if suffix else None
        outage = [h for t, h in after if t + WAIT_MS / 1000 < up_t]
        in_outage = sum(1 for h in outage if h in first)
        # Older ones that arrived all the same: taken as the collector went down.
        older = [sent[h] - down_t for _, h in after[:len(after) - suffix] if h in first]
        missing_after = sum(1 for _, h in after if h not in first)
        back_at = min((t for t in first.values() if t >= up_t), default=None)
        kept_at_stop = summed(lines, r"Stopped: \d+ events delivered while stopping, (\d+) kept in the spool")
        samples = sampler.samples
        rss = [s[1]["rss"] for s in samples]
        during = [s[1]["rss"] for s in samples if down_t - sampler.t0 + 5 <= s[0] <= up_t - sampler.t0]
        r = {"rate": rate, "size_mib": size_mib, "down_s": up_t - down_t, "sent": len(sent), "arrived": len(first),
             "missing": len(sent) - len(first), "dropped_line": dropped, "duplicates": m["duplicates"],
             "outage_events": len(outage), "outage_arrived": in_outage, "since_outage": len(after),
             "since_outage_missing": missing_after, "newest_arrived": suffix, "oldest_of_them_s": oldest_kept,
             "first_after_up_s": back_at - up_t if back_at else None, "kept_at_stop": kept_at_stop,
             "older_arrived": len(older), "older_latest_s": max(older, default=None),
             "drained_after_up_s": drained[0] - up_t if drained else None,
             "rss_min_kib": min(during, default=None), "rss_max_kib": max(during, default=None),
             "peak_rss_kib": max(rss, default=None), "rss_samples_kib": rss,
             "log": [t for t in lines if t.startswith(("Collector", "Spool", "Stopped"))][:12]}
        say(f"  bound: sent {r['sent']:,}, arrived {r['arrived']:,}, missing {r['missing']:,}, dropped per the log"
            f" {dropped:,}, {kept_at_stop} kept at the stop; of {len(after):,} written from the outage on the newest"
            f" {suffix:,} arrived, all written from {oldest_kept} s after the return on; of {len(outage):,} written"
            f" in the outage {in_outage:,} arrived; the first arrival {r['first_after_up_s']} s after the return;"
            f" RSS in the outage {r['rss_min_kib']} to {r['rss_max_kib']} KiB")
        return r

    def run(self):
        a = self.args
        steps = a.steps
        r = self.r
        r["steps"] = steps
        r["started"] = datetime.datetime.now().astimezone()
        r["load_before"] = os.getloadavg()
        r["loads"] = {}
        os.makedirs(self.root, exist_ok=True)
        self.collector.start(keepalive=1_000_000_000)
        try:
            if "stop" in steps:
                say("SIGTERM at 1,000/s after 5 s, without and with a spool")
                r["loads"]["stop"] = os.getloadavg()[0]
                r["stop"] = [self.stop_run(spool, i) for i in range(a.reps) for spool in (False, True)]
            if "kill" in steps:
                say("kill -9 at 1,000/s with a spool, then a restart")
                r["loads"]["kill"] = os.getloadavg()[0]
                r["kill"] = self.kill_run()
            if "outage" in steps:
                say(f"the collector down {a.outage} s at 1,000/s with a spool")
                r["loads"]["outage"] = os.getloadavg()[0]
                r["outage"] = self.outage_run(a.outage)
            if "cost" in steps:
                say(f"spool off and on at 1,000/s, {a.cost_seconds} s runs, alternating")
                r["loads"]["cost"] = os.getloadavg()[0]
                r["cost"] = [self.forward(f"cost-{'spool' if spool else 'plain'}", 1000, a.cost_seconds, spool)
                             for _ in range(a.reps - 1 or 1) for spool in (False, True)]
            if "sustained" in steps:
                r["loads"]["sustained"] = os.getloadavg()[0]
                for spool in (False, True):
                    say(f"sustained rate, {'with' if spool else 'without'} a spool ({a.step_seconds} s runs)")
                    r[f"sustained {'spool' if spool else 'plain'}"] = self.sustained(spool, a.step_seconds)
            if "bound" in steps:
                say("a spool of 1 MiB, the collector down 20 s at 2,000/s")
                r["loads"]["bound"] = os.getloadavg()[0]
                r["bound"] = self.bound_run(2000, 30, 5, 20, 1)
            if "overload" in steps:
                base = r.get("sustained plain", {}).get("rate") or a.overload_base
                rate = 2 * base
                say(f"overload: {rate:,}/s for 20 s (twice {base:,}/s), without and with a spool")
                r["loads"]["overload"] = os.getloadavg()[0]
                r["overload_base"] = base
                r["overload"] = [self.forward(f"overload-{'spool' if spool else 'plain'}", rate, 20, spool, sample=True,
                                              limit=45)
                                 for spool in (False, True)]
        finally:
            self.collector.stop()
        r["load_after"] = os.getloadavg()
        r["finished"] = datetime.datetime.now().astimezone()


# --- the section of RESULTS.md --------------------------------------------------------

def section(r, a, command, commit):
    L = []
    w = L.append
    m = machine()
    mib = lambda kib: f"{kib / 1024:.1f} MiB" if kib is not None else "n/a"
    sec = lambda v, d=2: f"{v:.{d}f} s" if v is not None else "n/a"
    ms = lambda v: f"{v:.1f} ms" if v is not None else "n/a"
    ok = lambda b: "met" if b else "**not met**"
    NOT_RUN = "not measured in this run"
    minutes = round((r["finished"] - r["started"]).total_seconds() / 60)
    w(SECTION)
    w("")
    w(f"Run on {r['started']:%Y-%m-%d %H:%M %Z} with `{command}` ({minutes} minutes{', steps: ' + ', '.join(r['steps']) if list(r['steps']) != list(STEPS) else ''}),"
      f" the daemon built at {commit} over HTTP/2. Machine: {m['nproc']} cores, {m['cpu']}, Linux {m['kernel']},"
      f" nginx {m['nginx']}. Load average before/after: {r['load_before'][0]:.1f} / {r['load_after'][0]:.1f}"
      + (" (at each step: " + ", ".join(f"{k} {v:.1f}" for k, v in r["loads"].items()) + ")" if r["loads"] else "")
      + "; the machine is shared, and the figures of one run compare with each other better than with other runs."
      + (f" The step{'s' if len(r['rerun']['steps']) > 1 else ''} {', '.join(r['rerun']['steps'])} ran again at"
         f" {r['rerun']['at']}, after a fix to the benchmark's own analysis." if r.get("rerun") else ""))
    w("")
    w("`bench/loss.sh` drives a fresh daemon (and a fresh spool directory) and a fresh AMI source for every run, against"
      " the collector of `bench/run.sh`. An event is lost when the daemon read it and nginx never logged it. At a"
      " SIGTERM or a kill -9 the daemon is first stopped (SIGSTOP) for as long as `ss` takes to read its AMI"
      " socket: the bytes it received less those waiting unread are the bytes it read, and the source records where"
      " each event ends in the session's bytes, so the events it read are known. After a SIGTERM the daemon may read"
      " more before it closes the session; the source looks before each write whether it did and stops there: a"
      " clean close (FIN) means every byte written was read. Added latency is the arrival less the write less the"
      " 300 ms wait.")
    w("")
    w("| Target | Goal | Measured | |")
    w("|---|---|---|---|")
    stop = r.get("stop")
    for spool in (False, True):
        label = "with a spool" if spool else "without a spool"
        runs = [x for x in stop or [] if x["spool"] == spool]
        if not runs:
            w(f"| SIGTERM at 1,000/s after 5 s, {label}: events lost of those read | 0 | {NOT_RUN} | |")
            w(f"| SIGTERM, {label}: exit after the last delivery | within 1 s | {NOT_RUN} | |")
            continue
        lost = [x["lost"] for x in runs]
        written = ", ".join(format(x["sent"], ",") for x in runs)
        closes = ", ".join(x["closed"] or "?" for x in runs)
        status = ", ".join(str(x["exit_status"]) for x in runs)
        read = ", ".join(format(x["read"], ",") for x in runs)
        w(f"| SIGTERM at 1,000/s after 5 s, {label}: events lost of those read ({len(runs)} runs) | 0 |"
          f" {', '.join(str(v) for v in lost)} (of {read} read, {written} written; closes: {closes}; exit status {status})"
          f" | {ok(all(v == 0 for v in lost))} |")
        gaps = [x["last_delivery_to_exit_s"] for x in runs]
        w(f"| SIGTERM, {label}: the exit after the last delivery | within 1 s |"
          f" {', '.join(sec(v, 3) for v in gaps)} (the signal to the exit:"
          f" {', '.join(sec(x['signal_to_exit_s'], 3) for x in runs)}) |"
          f" {ok(all(v is not None and v <= 1 for v in gaps))} |")
    k = r.get("kill")
    if k:
        w(f"| kill -9 at 1,000/s with a spool, then a restart: lost | <= 32 | {k['lost']} of {k['read']:,} read"
          f" ({k['sent']:,} written, {k['missing']} missing); {k['resent']:,} resent after the restart, all in"
          f" {sec(k['last_arrival_after_restart_s'], 1)} after it | {ok(k['lost'] <= 32)} |")
        w(f"| kill -9, then a restart: duplicates | figure | {k['duplicates']} | figure |")
    else:
        w(f"| kill -9 at 1,000/s with a spool, then a restart: lost, duplicates | <= 32, figure | {NOT_RUN} | |")
    o = r.get("outage")
    if o:
        w(f"| Collector down {o['down_s']:.0f} s at 1,000/s with a spool: lost | 0 | {o['lost']} of {o['sent']:,}"
          f" ({o['duplicates']} duplicates) | {ok(o['lost'] == 0)} |")
        w(f"| The collector back: the backlog drained | within 30 s | {sec(o['backlog_in_after_up_s'], 1)}"
          f" ({o['backlog']:,} events written before the return; the first arrival {sec(o['first_after_up_s'], 1)}"
          f" after it; the daemon's \"Spool drained\" {sec(o['drained_line_after_up_s'], 1)} after it) |"
          f" {ok(o['backlog_in_after_up_s'] is not None and o['backlog_in_after_up_s'] <= 30)} |")
        w(f"| p99 added latency of live events during the drain | < 50 ms | {ms(o['live_p99_ms'])}"
          f" (p50 {ms(o['live_p50_ms'])}, max {ms(o['live_max_ms'])}; {o['live']:,} events written from the return"
          f" to the drain's end; of them the {o['live_seen']:,} written once the daemon had a delivery through:"
          f" p99 {ms(o['live_seen_p99_ms'])}) | {ok(o['live_p99_ms'] is not None and o['live_p99_ms'] < 50)} |")
    else:
        w(f"| Collector down 60 s at 1,000/s with a spool: lost, drain, live p99 | 0, 30 s, < 50 ms | {NOT_RUN} | |")
    cost = r.get("cost")
    if cost:
        off = [x for x in cost if not x["spool"]]
        on = [x for x in cost if x["spool"]]
        c_off, c_on = median([x["cpu_per_100k"] for x in off]), median([x["cpu_per_100k"] for x in on])
        runs_on = ", ".join(format(x["cpu_per_100k"], ".2f") for x in on)
        runs_off = ", ".join(format(x["cpu_per_100k"], ".2f") for x in off)
        w(f"| Daemon CPU per 100,000 events at 1,000/s, spool on vs off | on <= 1.5x off | {c_on:.2f} s vs"
          f" {c_off:.2f} s: {c_on / c_off:.2f}x (runs on {runs_on}; off {runs_off}) | {ok(c_on <= 1.5 * c_off)} |")
        wb_on = median([x["write_bytes"] / x["arrived"] for x in on])
        wb_off = median([x["write_bytes"] / x["arrived"] for x in off])
        wc_on = median([x["wchar"] / x["arrived"] for x in on])
        wc_off = median([x["wchar"] / x["arrived"] for x in off])
        w(f"| Disk bytes written per event at 1,000/s, spool on | figure | {wb_on:,.0f} bytes (write_bytes;"
          f" off: {wb_off:,.0f}); bytes passed to write calls {wc_on:,.0f} on vs {wc_off:,.0f} off (the sockets'"
          f" share), so {wc_on - wc_off:,.0f} per event to the spool's files | figure |")
    else:
        w(f"| Daemon CPU per 100,000 events at 1,000/s, spool on vs off | on <= 1.5x off | {NOT_RUN} | |")
    s_off, s_on = r.get("sustained plain"), r.get("sustained spool")
    if s_off and s_on:
        ratio = s_on["rate"] / s_off["rate"] if s_off["rate"] else float("nan")
        dups = sum(x["duplicates"] for x in s_on["runs"])
        w(f"| Sustained with none lost, spool on vs off ({a.step_seconds} s runs; none lost, p99 < 200 ms, the"
          f" source under {MAX_SOURCE_LAG_MS} ms behind) | on >= 0.5x off | {s_on['rate']:,}/s vs {s_off['rate']:,}/s:"
          f" {ratio:.2f}x ({dups} duplicates in the runs with a spool, the collector up) | {ok(ratio >= 0.5)} |")
    else:
        w(f"| Sustained with none lost, spool on vs off | on >= 0.5x off | {NOT_RUN} | |")
    b = r.get("bound")
    if b:
        flat = (b["rss_min_kib"] is not None and b["rss_max_kib"] - b["rss_min_kib"] <= 2048)
        newest = b["newest_arrived"] > 0 and (b["older_latest_s"] is None or b["older_latest_s"] < 2)
        w(f"| spool_size 1, the collector down {b['down_s']:.0f} s at 2,000/s: the newest arrive, the oldest"
          f" counted as dropped | both | of the {b['since_outage']:,} events written from the outage on, the newest"
          f" {b['newest_arrived']:,} arrived, every one (from {sec(b['oldest_of_them_s'], 1)} after the collector's return on:"
          f" the daemon's first delivery came {sec(b['first_after_up_s'], 1)} after it, and the events of the wait"
          f" went to the spool too); of the older ones {b['older_arrived']:,} arrived, all written by"
          f" {b['older_latest_s'] if b['older_latest_s'] is not None else 0:+.2f} s from the start of the collector's"
          f" quit, posted as it went down;"
          f" {b['missing']:,} missing in all, {b['dropped_line']:,} counted in \"Collector spool"
          f" full\" lines, {b['kept_at_stop']:,} kept in the spool at the stop; {b['duplicates']} duplicates |"
          f" {ok(newest and b['dropped_line'] + b['kept_at_stop'] == b['missing'])} |")
        w(f"| The same: RSS flat (each second) | flat | {mib(b['rss_min_kib'])} to {mib(b['rss_max_kib'])} from 5 s"
          f" into the outage to its end; peak {mib(b['peak_rss_kib'])} | {ok(flat)} |")
    else:
        w(f"| spool_size 1, the collector down 20 s at 2,000/s | newest arrive, oldest counted, RSS flat | {NOT_RUN} | |")
    ov = r.get("overload")
    if ov:
        for x in ov:
            label = "with a spool" if x["spool"] else "without a spool"
            pr = x.get("peak_rollup") or {}
            maps = ", ".join(f"{n} {mib(v)}" for v, n in (x.get("peak_maps") or [])[:3])
            w(f"| Overload, {x['rate']:,}/s for 20 s (twice {r['overload_base']:,}/s), {label}: peak RSS | <= 64 MiB |"
              f" {mib(x['peak_rss_kib'])} (at the peak sample: anonymous {mib(pr.get('anon'))}, file-backed"
              f" {mib(pr.get('file'))}; largest mappings {maps}); the source wrote {x['source_rate']:,.0f}/s;"
              f" {x['lost']:,} lost ({x['dropped_queue']:,} counted as queue full, {x['dropped_spool']:,} as spool full);"
              f" {x['kept_at_stop']:,} still in the spool at the stop, {x['settle_s']:.0f} s after the last was written"
              f" (of them {x['arrived_in_spool']:,} had arrived); p99 {ms(x['p99_ms'])} |"
              f" {ok(x['peak_rss_kib'] <= 64 * 1024)} |")
    else:
        w(f"| Overload, twice the sustained rate for 20 s: peak RSS | <= 64 MiB | {NOT_RUN} | |")
    w("")

    w("| Run | Rate/s | Written | Arrived | Lost | Dup | p50 ms | p99 ms | Source lag ms | CPU s | CPU s/100k |"
      " write_bytes/event | Peak RSS | Load |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for key, label in (("cost", "1,000/s"),):
        for x in r.get(key, []):
            w(f"| {label}, spool {'on' if x['spool'] else 'off'} | {x['rate']:,} | {x['sent']:,} | {x['arrived']:,} |"
              f" {x['lost']} | {x['duplicates']} | {x['p50_ms']:.1f} | {x['p99_ms']:.1f} | {x['source_lag_ms']:.0f} |"
              f" {x['cpu_s']:.2f} | {x['cpu_per_100k']:.2f} | {x['write_bytes'] / max(1, x['arrived']):,.0f} |"
              f" {mib(x['peak_rss_kib'])} | {r['loads'].get(key, 0):.1f} |")
    for spool in ("plain", "spool"):
        for x in r.get(f"sustained {spool}", {}).get("runs", []):
            w(f"| sustained step, spool {'on' if spool == 'spool' else 'off'}{'' if x['passed'] else ' (fails)'} |"
              f" {x['rate']:,} | {x['sent']:,} | {x['arrived']:,} | {x['lost']} | {x['duplicates']} |"
              f" {x['p50_ms']:.1f} | {x['p99_ms']:.1f} | {x['source_lag_ms']:.0f} | {x['cpu_s']:.2f} |"
              f" {x['cpu_per_100k'] or float('nan'):.2f} | {x['write_bytes'] / max(1, x['arrived']):,.0f} |"
              f" {mib(x['peak_rss_kib'])} | {r['loads'].get('sustained', 0):.1f} |")
    for x in r.get("overload", []):
        w(f"| overload, spool {'on' if x['spool'] else 'off'} | {x['rate']:,} | {x['sent']:,} | {x['arrived']:,} |"
          f" {x['lost']} | {x['duplicates']} | {x['p50_ms']:.1f} | {x['p99_ms']:.1f} | {x['source_lag_ms']:.0f} |"
          f" {x['cpu_s']:.2f} | {x['cpu_per_100k'] or float('nan'):.2f} | {x['write_bytes'] / max(1, x['arrived']):,.0f} |"
          f" {mib(x['peak_rss_kib'])} | {r['loads'].get('overload', 0):.1f} |")
    w("")
    logs = []
    for key in ("kill", "outage", "bound"):
        if r.get(key) and r[key].get("log"):
            logs.append(f"{key}: " + "; ".join(f"\"{t}\"" for t in r[key]["log"][:6]))
    if stop:
        logs.append("stop: " + "; ".join(sorted({f"\"{x['stopped_line']}\"" for x in stop if x["stopped_line"]})[:6]))
    if logs:
        w("The daemon's lines in these runs (their first few): " + " / ".join(logs).replace("|", "&#124;") + ".")
        w("")
    return "\n".join(L) + "\n"


def main():
    p = argparse.ArgumentParser(description="The stop and the spool; bench/loss.sh starts it.")
    p.add_argument("--build", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--h1-port", type=int, required=True)
    p.add_argument("--h2-port", type=int, required=True)
    p.add_argument("--out", required=True, help="the results file whose section is written")
    p.add_argument("--command", default="bench/loss.sh")
    p.add_argument("--commit", default="the working tree")
    p.add_argument("--reps", type=int, default=3, help="runs of each stop (and one fewer of each cost run)")
    p.add_argument("--outage", type=float, default=60.0, help="the collector's outage, s")
    p.add_argument("--cost-seconds", type=int, default=15)
    p.add_argument("--step-seconds", type=int, default=4, help="each run of the sustained search, s")
    p.add_argument("--overload-base", type=int, default=20000,
                   help="the sustained rate the overload doubles when the search did not run")

    def steps(text):
        names = [x.strip() for x in text.split(",") if x.strip()]
        unknown = [x for x in names if x not in STEPS]
        if unknown or not names:
            raise argparse.ArgumentTypeError(f"unknown step {', '.join(unknown)}; the steps: {','.join(STEPS)}")
        return names
    p.add_argument("--only", type=steps, dest="steps", default=list(STEPS),
                   help="only these steps, comma-separated: " + ",".join(STEPS))
    p.add_argument("--merge", help="the results.json of an earlier run: its figures are kept for the steps not run now")
    a = p.parse_args()
    if os.geteuid() == 0:
        os.setpriority(os.PRIO_PROCESS, 0, -10)
    loss = Loss(a)
    loss.run()
    r = loss.r
    if a.merge:
        with open(a.merge) as f:
            earlier = json.load(f)
        now = {"steps": r["steps"], "started": r["started"], "loads": r["loads"]}
        for k, v in earlier.items():
            if k not in r or k in ("started", "finished", "load_before", "load_after", "steps", "loads"):
                r[k] = v
        for k in ("started", "finished"):
            r[k] = datetime.datetime.fromisoformat(r[k])
        r["loads"] = {**earlier.get("loads", {}), **now["loads"]}
        r["rerun"] = {"steps": now["steps"], "at": f"{now['started']:%H:%M}"}
    with open(os.path.join(loss.root, "results.json"), "w") as f:
        json.dump(r, f, default=lambda v: v.isoformat() if isinstance(v, datetime.datetime) else str(v), indent=1)
    text = section(r, a, a.command, a.commit)
    write_section(a.out, SECTION, text)
    print(text)
    say(f"wrote {a.out}")


if __name__ == "__main__":
    sys.exit(main())
