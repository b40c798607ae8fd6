#!/usr/bin/env python3
"""The stop and the spool under load, in one run, each beside the same figure
without a spool where there is one: what a SIGTERM and a kill -9 lose, an
outage of the collector and the backlog's drain, the spool's cost in CPU and
disk writes, the sustained rate, a spool at its bound, memory under
overload, how long the AMI reader waits at a sustained rate (a spool opening
a backlog, rebuilding a damaged one, checkpointing), ten kill -9 in a row
against a collector refusing some requests, and a full disk in an outage;
for every spool run the equation of its events (written = delivered +
refused + lost + dropped + damaged + kept). Started by bench/loss.sh, which
builds the binaries it drives as bench/run.sh does; writes the "Stop and
spool" section of bench/RESULTS.md (or the one --title names).

Every run is a fresh daemon (with a fresh spool directory) and a fresh AMI
source, against the nginx collector of bench.py, whose log tells which
events arrived, when, and how often.
"""
import argparse
import datetime
import json
import os
import queue
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "sandbox"))
import spool_store  # noqa: E402

from bench import (ORG, WAIT_MS, Collector, cpu_seconds, machine, median, memory_kib, percentile, say,
                   write_daemon_config, write_section)

SECTION = "## Stop and spool"
STEPS = ("stop", "kill", "outage", "cost", "sustained", "bound", "overload", "gap", "kills", "fulldisk")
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

    def __init__(self, exe, directory, name, rate=0, seconds=0, until_closed=False, reconnect=False, gaps=False,
                 skip=0):
        self.port_file = os.path.join(directory, f"port-{name}")
        self.record = os.path.join(directory, f"sent-{name}.txt")
        command = [exe, "--port-file", self.port_file, "--org", ORG, "--record", self.record]
        if rate:
            command += ["--rate", str(rate), "--seconds", str(seconds)]
        if until_closed:
            command.append("--until-closed")
        if reconnect:
            command.append("--reconnect")
        if gaps:
            command.append("--gaps")
        if skip:
            command += ["--skip", str(skip)]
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

    def session(self, number, timeout=30):
        """The line of the source's session `number` (a daemon's login after
        the one before closed; --reconnect)."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if line is None:
                raise RuntimeError("the AMI source ended before the daemon's next login")
            if line.startswith("{") and json.loads(line).get("session") == number:
                return json.loads(line)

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
        self.start_t = time.time()
        self.proc = subprocess.Popen([binary], cwd=directory, stdout=subprocess.DEVNULL, stderr=self.log)
        self.pid = self.proc.pid
        self.exit_t = None
        self.metrics = None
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
        """SIGTERM, then the exit; a kill if it does not come. The daemon's
        metrics, where it serves them, are read just before."""
        if self.proc.poll() is None:
            self.metrics = scrape_metrics()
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


# The port of the daemon's metrics (GET /metrics), when the daemon takes the
# "metrics" key (see metrics_supported); None: its log alone tells.
METRICS_PORT = None


def configure(directory, port_file, spool=None, spool_size=None):
    write_daemon_config(directory, port_file, wait_s=10)
    with open(os.path.join(directory, "quorvel.yaml"), "a") as f:
        if spool:
            f.write(f'spool: "{spool}"\n')
            if spool_size:
                f.write(f'spool_size: "{spool_size}"\n')
        if METRICS_PORT:
            f.write(f'metrics: "127.0.0.1:{METRICS_PORT}"\n')


def metrics_supported(binary, directory):
    """Whether the daemon takes the "metrics" key: one that does not exits 1
    at once, its configuration refused."""
    os.makedirs(directory, exist_ok=True)
    port_file = os.path.join(directory, "port")
    with open(port_file, "w") as f:
        f.write("1\n")
    write_daemon_config(directory, port_file, wait_s=1)
    with open(os.path.join(directory, "quorvel.yaml"), "a") as f:
        f.write('metrics: "127.0.0.1:1"\n')
    log = os.path.join(directory, "daemon.log")
    with open(log, "w") as f:
        proc = subprocess.Popen([binary], cwd=directory, stdout=subprocess.DEVNULL, stderr=f)
    deadline = time.monotonic() + 3
    while proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    with open(log) as f:
        text = f.read()
    return not ("Could not read config file" in text or "Unknown key in config file: metrics" in text)


def scrape_metrics():
    """The daemon's account from GET /metrics: {outcome: n, "waiting": n,
    "spool": n}; None when it does not serve them."""
    if not METRICS_PORT:
        return None
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{METRICS_PORT}/metrics", timeout=2) as f:
            text = f.read().decode()
    except OSError:
        return None
    out = {}
    for line in text.splitlines():
        mm = re.match(r'^quorvel_events_total\{outcome="(\w+)"\}\s+(\d+)', line)
        if mm:
            out[mm.group(1)] = int(mm.group(2))
        mm = re.match(r"^quorvel_(events_waiting|spool_events)\s+(\d+)", line)
        if mm:
            out["waiting" if mm.group(1) == "events_waiting" else "spool"] = int(mm.group(2))
    return out


# --- the collector's log against the source's record -----------------------------

def matched(records, log):
    """sent: {fingerprint: write time, s}; first: {fingerprint: first arrival, s};
    duplicates, unknown arrivals, answers other than 200, the latest arrival."""
    sent, end, session = {}, {}, {}
    for record in records:
        with open(record) as f:
            for line in f:
                parts = line.split()
                sent[parts[0]] = int(parts[1]) / 1e6
                if len(parts) > 2:
                    end[parts[0]] = int(parts[2])
                if len(parts) > 3:
                    session[parts[0]] = int(parts[3])
    # An event arrived when nginx answered it 200; other answers are counted.
    first, times = {}, {}
    dup = unknown = bad = 0
    last = None
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 3:
                continue
            at, h = float(parts[0]), parts[1]
            last = at if last is None or at > last else last
            if h not in sent:
                unknown += 1
            if parts[2] != "200":
                bad += 1
            elif h in first:
                dup += 1
                times[h].append(at)
            elif h in sent:
                first[h] = at
                times[h] = [at]
    return {"sent": sent, "end": end, "session": session, "first": first, "times": times, "duplicates": dup,
            "unknown": unknown, "bad_status": bad, "last": last}


def spooled(spool_dir):
    """The fingerprints of the events left in a spool (read once the daemon
    is gone), from every fingerprint in the bodies of its table `records`;
    None when the store is not one this reads (its count is then the
    daemon's: the stop's last line)."""
    path = os.path.join(spool_dir, "store.db") if spool_dir else None
    if not path or not os.path.exists(path):
        return set()
    out = set()
    try:
        for body in spool_store.waiting(path):
            out.update(re.findall(r'"eventHash":"([0-9a-f]{32})"', body.decode(errors="replace")))
    except (sqlite3.Error, ValueError) as e:
        say(f"  the spool in {spool_dir} could not be read ({e}): its content is unknown")
        return None
    return out


def dir_bytes(directory):
    return sum(os.path.getsize(os.path.join(directory, f)) for f in os.listdir(directory)) if directory else 0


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


# The daemon's own account of how events ended, from its log lines; the
# stop's last line tells what the spool (or memory) still held.
ACCOUNT_LINES = {
    "refused": (),  # no line of its own: the metrics tell
    "lost": r"Collector deliveries failing: (\d+) lost in the last minute",
    "dropped": (r"Collector spool full: (\d+) oldest events dropped", r"Collector queue full: (\d+) events dropped"),
    "damaged": r"Spool: (\d+) damaged records skipped",
}


def lost_told(lines):
    """The events the daemon's lines count as lost: in each stretch of failing
    deliveries, the total of its "recovered after N lost" line where one
    ends it, else the sum of its "lost in the last minute" lines."""
    total = minute = 0
    for text in lines:
        mm = re.match(ACCOUNT_LINES["lost"], text)
        if mm:
            minute += int(mm.group(1))
        mm = re.match(r"Collector deliveries recovered after (\d+) lost", text)
        if mm:
            total += int(mm.group(1))
            minute = 0
    return total + minute


def account(m, daemons, extra=None, carried=0, written=None):
    """The equation of a run: the events the source wrote against those
    nginx took (distinct), those the daemons' lines count as refused, lost,
    dropped or damaged, and those the last daemon's stop kept (in the spool,
    or not delivered without one); `extra`, terms known otherwise (events
    written but never read, discarded by the kernel at a kill). "miss" is
    what the sum leaves out (negative: counted twice). `carried`: events an
    earlier daemon left in the spool, written before the run (their record
    in `m` too), and `written` those written in the run."""
    lines = [t for dm in daemons for _, t in dm.lines]
    last = [t for _, t in daemons[-1].lines]
    terms = {"delivered": len(m["first"])}
    for key, patterns in ACCOUNT_LINES.items():
        terms[key] = sum(summed(lines, p) for p in ((patterns,) if isinstance(patterns, str) else patterns))
    terms["lost"] = lost_told(lines)
    terms["kept"] = summed(last, r"Stopped: \d+ events delivered while stopping, (\d+) (?:kept in the spool|not delivered)")
    terms.update(extra or {})
    stopped = any(t.startswith("Stopped:") for t in last)
    out = {"written": (len(m["sent"]) if written is None else written) + carried, **terms, "stopped_line": stopped,
           "carried": carried}
    out["miss"] = out["written"] - sum(terms.values())
    metrics = getattr(daemons[-1], "metrics", None)
    if metrics is not None:
        out["metrics"] = metrics
    return out


def account_text(x):
    """One run's equation, in words."""
    if not x:
        return "n/a"
    parts = [f"{x[k]:,} {k}" for k in ("delivered", "refused", "lost", "dropped", "damaged", "kept", "unread")
             if k in x and (x[k] or k in ("delivered", "kept"))]
    verdict = "holds" if x["miss"] == 0 else f"misses by {x['miss']:+,}"
    text = f"{x['written']:,} written{' (' + format(x['carried'], ',') + ' of them in the spool at the start)' if x.get('carried') else ''} = {' + '.join(parts)}: {verdict}"
    if not x.get("stopped_line"):
        text += " (no \"Stopped:\" line)"
    if x.get("metrics"):
        text += " (metrics: " + ", ".join(f"{k} {v:,}" for k, v in sorted(x["metrics"].items())) + ")"
    return text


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

    def start(self, name, rate, seconds, spool, spool_size=None, until_closed=False, gaps=False, prepare=None,
              skip=0):
        """A source and a daemon logged in to it; the collector's log emptied.
        `prepare(spool_dir)` readies the spool's directory before the daemon
        starts (a backlog copied in, a file system mounted); the daemon's
        `login_s` is how long it took from its start to its login."""
        d = self.fresh(name)
        src = Source(self.ami_source, d, "1", rate, seconds, until_closed, gaps=gaps, skip=skip)
        spool_dir = os.path.join(d, "spool") if spool else None
        if prepare:
            prepare(spool_dir)
            # What the spool held may go as soon as the daemon starts.
            self.collector.reset_log()
        configure(d, src.port_file, spool_dir, spool_size)
        daemon = Daemon(self.binary, d, "1")
        src.logged_in(timeout=120)
        daemon.login_s = time.time() - daemon.start_t
        time.sleep(1.0)  # start-up work settles
        if not prepare:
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
             "account": account(m, [daemon, daemon2], {"unread": len(m["sent"]) - len(read_events)}),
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
             "live_seen_p99_ms": percentile(lat_seen, 99), "account": account(m, [daemon]),
             "peak_rss_kib": max((s[1]["rss"] for s in sampler.samples), default=None),
             "log": [t for t in lines if t.startswith(("Collector", "Spool"))][:12]}
        say(f"  outage: lost {r['lost']} of {r['sent']}, dup {r['duplicates']}; the first arrival"
            f" {r['first_after_up_s']} s after the return, the backlog ({len(backlog)}) in"
            f" {r['backlog_in_after_up_s']} s; live p99 {r['live_p99_ms']:.1f} ms ({len(live)} events),"
            f" after the daemon saw the return {r['live_seen_p99_ms']:.1f} ms")
        return r

    # A plain forwarding run: the figures of bench.py's runs, and the disk's.
    def forward(self, name, rate, seconds, spool, spool_size=None, sample=False, limit=120, gaps=False,
                prepare=None, backlog=None, during=None):
        """`backlog`: (the record of the events already in the spool that
        `prepare` copies in, their count); `during(spool_dir)` runs once the
        events flow."""
        d, src, daemon, spool_dir = self.start(name, rate, seconds, spool, spool_size, gaps=gaps, prepare=prepare)
        pid = daemon.pid
        sampler = Sampler(pid) if sample else None
        try:
            cpu0, io0 = cpu_seconds(pid)[0], io_counters(pid)
            if sampler:
                sampler.start()
            src.go()
            if during:
                during(spool_dir)
            summary = src.summary(seconds * 3 + 60)
            sent_t = time.time()
            self.settle(summary["kept"] + (backlog[1] if backlog else 0), limit=limit)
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
        m = matched([src.record] + ([backlog[0]] if backlog else []), self.collector.log)
        live = matched([src.record], self.collector.log)
        lat = latencies_ms(live, live["sent"])
        arrived = len(m["first"])
        lines = [t for _, t in daemon.lines]
        # What was still in the spool at the stop goes at the next start: not
        # lost. (Some of it may have arrived already: sent again, it will
        # arrive twice.)
        kept = summed(lines, r"Stopped: \d+ events delivered while stopping, (\d+) kept in the spool")
        left = spooled(spool_dir)
        missing = [h for h in m["sent"] if h not in m["first"]]
        in_spool = sum(1 for h in missing if h in left) if left is not None else min(kept, len(missing))
        r = {"spool": spool, "rate": rate, "sent": len(m["sent"]), "arrived": arrived, "kept_at_stop": kept,
             "settle_s": settle_s, "missing": len(missing), "missing_in_spool": in_spool,
             "arrived_in_spool": sum(1 for h in left if h in m["first"]) if left is not None else None,
             "lost": len(missing) - in_spool, "duplicates": m["duplicates"], "bad_status": m["bad_status"],
             "p50_ms": percentile(lat, 50), "p99_ms": percentile(lat, 99),
             "source_lag_ms": summary["max_lag_ms"], "source_rate": summary["kept"] / summary["seconds"],
             "cpu_s": cpu1 - cpu0, "cpu_per_100k": (cpu1 - cpu0) / arrived * 1e5 if arrived else None,
             "write_bytes": io1["write_bytes"] - io0["write_bytes"], "wchar": io1["wchar"] - io0["wchar"],
             "spool_bytes": spool_bytes, "peak_rss_kib": hwm,
             "dropped_queue": summed(lines, r"Collector queue full: (\d+) events dropped"),
             "dropped_spool": summed(lines, r"Collector spool full: (\d+) oldest events dropped"),
             "account": account(m, [daemon], carried=backlog[1] if backlog else 0, written=len(live["sent"])),
             "login_s": daemon.login_s, "live_sent": len(live["sent"]),
             "live_arrived": len(live["first"]), "gaps": summary.get("gaps"),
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
             "peak_rss_kib": max(rss, default=None), "rss_samples_kib": rss, "account": account(m, [daemon]),
             "log": [t for t in lines if t.startswith(("Collector", "Spool", "Stopped"))][:12]}
        say(f"  bound: sent {r['sent']:,}, arrived {r['arrived']:,}, missing {r['missing']:,}, dropped per the log"
            f" {dropped:,}, {kept_at_stop} kept at the stop; of {len(after):,} written from the outage on the newest"
            f" {suffix:,} arrived, all written from {oldest_kept} s after the return on; of {len(outage):,} written"
            f" in the outage {in_outage:,} arrived; the first arrival {r['first_after_up_s']} s after the return;"
            f" RSS in the outage {r['rss_min_kib']} to {r['rss_max_kib']} KiB")
        return r

    # 8. How long the AMI reader waits, at a sustained rate: a spool opening
    # a large backlog, rebuilding a damaged one, checkpointing.
    def fill_backlog(self, mib, rate):
        """A spool left with `mib` MiB of events by an outage: a daemon with
        the collector down until its spool's files reach that size, then
        stopped. Returns (the spool's directory, the source's record, the
        events the stop kept)."""
        # Its events are others than those of the runs that follow.
        d, src, daemon, spool_dir = self.start("gap-fill", rate, 600, True, spool_size=4 * mib, skip=1 << 40)
        self.collector_down()
        try:
            src.go()
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and dir_bytes(spool_dir) < mib << 20:
                time.sleep(0.1)
            src.end()
            src.summary(10)
        finally:
            daemon.stop(timeout=30)
            src.close()
            self.collector_up()
        kept = summed([t for _, t in daemon.lines], r"Stopped: \d+ events delivered while stopping, (\d+) kept")
        say(f"  backlog: {dir_bytes(spool_dir) / 1048576:.1f} MiB, {kept:,} events kept at the stop")
        return spool_dir, src.record, kept

    def gap_runs(self):
        a = self.args
        rate, seconds = a.gap_rate, a.gap_seconds
        fill_dir, fill_record, fill_kept = self.fill_backlog(a.backlog_mib, rate)
        rng = random.Random(11)

        def copy(spool_dir):
            shutil.copytree(fill_dir, spool_dir)

        def damage(spool_dir, pages=32):
            # Pages of the middle half of the database overwritten with
            # noise, as a failing disk would return them.
            path = os.path.join(spool_dir, "store.db")
            size = os.path.getsize(path)
            with open(path, "r+b") as f:
                for _ in range(pages):
                    f.seek(rng.randrange(size // 4 // 1024, 3 * size // 4 // 1024) * 1024)
                    f.write(rng.randbytes(1024))

        def damage_later(spool_dir):
            time.sleep(2.0)
            damage(spool_dir)

        backlog = (fill_record, fill_kept)
        size = 4 * a.backlog_mib
        runs = [("gap-plain", dict(spool=False)),
                ("gap-steady", dict(spool=True, spool_size=size)),
                ("gap-backlog", dict(spool=True, spool_size=size, prepare=copy, backlog=backlog)),
                ("gap-damaged-at-start", dict(spool=True, spool_size=size, backlog=backlog,
                                              prepare=lambda sd: (copy(sd), damage(sd)))),
                ("gap-damaged-while-running", dict(spool=True, spool_size=size, prepare=copy, backlog=backlog,
                                                   during=damage_later))]
        out = []
        for name, kw in runs:
            r = self.forward(name, rate, seconds, gaps=True, limit=90, **kw)
            r["name"] = name
            g = r["gaps"] or {}
            say(f"  {name}: the longest wait {g.get('max_ms', float('nan')):.1f} ms, p99.9 {g.get('p999_ms', float('nan')):.1f} ms"
                f" ({g.get('waits', 0):,} waits, {g.get('over_50ms', 0)} over 50 ms; the watcher late by"
                f" {g.get('watch_late_max_ms', float('nan')):.1f} ms at worst); login {r['login_s']:.2f} s after the start;"
                f" {account_text(r['account'])}")
            out.append(r)
        return {"rate": rate, "seconds": seconds, "backlog_mib": a.backlog_mib, "backlog_events": fill_kept, "runs": out}

    # 9. kill -9 again and again at 1,000/s, the collector refusing some.
    def kills_run(self, kills, rate, refuse_percent):
        rng = random.Random(5)
        self.collector.start(keepalive=1_000_000_000, refuse_percent=refuse_percent)
        d = self.fresh("kills")
        src = Source(self.ami_source, d, "1", rate, 600, reconnect=True)
        spool_dir = os.path.join(d, "spool")
        configure(d, src.port_file, spool_dir)
        daemons = [Daemon(self.binary, d, "1")]
        turns = []
        try:
            src.logged_in()
            time.sleep(1.0)
            self.collector.reset_log()
            src.go()
            for i in range(kills):
                time.sleep(rng.uniform(2.0, 5.0))
                dm = daemons[-1]
                read = bytes_read(dm.pid, src.port())
                stop_t = time.time()
                dm.kill()
                daemons.append(Daemon(self.binary, d, str(i + 2)))
                back = src.session(i + 2)
                turns.append({"session": i + 1, "read": read, "stop_t": stop_t, "closed": back["closed"],
                              "stream_bytes": back["stream_bytes"], "skipped": back["skipped"],
                              "login_after_kill_s": back["login_us"] / 1e6 - stop_t})
            time.sleep(3.0)
            src.end()
            summary = src.summary(10)
            # Every event a daemon read arrives in the end, or is lost: the
            # wait ends when all have, or none more did for a while.
            reads = {t["session"]: t["read"] for t in turns}
            deadline, seen, change = time.monotonic() + 90, -1, time.monotonic()
            while time.monotonic() < deadline and time.monotonic() - change < 8:
                time.sleep(1.0)
                m = matched([src.record], self.collector.log)
                if all(h in m["first"] for h in m["sent"] if m["end"][h] <= reads.get(m["session"][h], 1 << 62)):
                    break
                if len(m["first"]) != seen:
                    seen, change = len(m["first"]), time.monotonic()
            time.sleep(0.5)
        finally:
            for dm in daemons[:-1]:
                dm.kill()
            daemons[-1].stop()
            src.close()
            time.sleep(0.4)  # nginx flushes its log buffer
        m = matched([src.record], self.collector.log)
        with open(self.collector.log) as f:
            refused = sum(1 for line in f if line.split()[2:3] == ["503"])
        self.collector.start(keepalive=1_000_000_000)
        reads = {t["session"]: t["read"] for t in turns}
        stops = {t["session"]: t["stop_t"] for t in turns}
        # The events each daemon read: those that end within the bytes it had
        # read when it was stopped for its kill (the last one read them all).
        read_events = [h for h in m["sent"] if m["end"][h] <= reads.get(m["session"][h], 1 << 62)]
        lost = [h for h in read_events if h not in m["first"]]
        before = sorted(((stops[m["session"][h]] - m["sent"][h]) * 1000 for h in lost if m["session"][h] in stops),
                        reverse=True)
        # Those written but never read: in the socket at the kill, discarded.
        unread_before = [(stops[m["session"][h]] - m["sent"][h]) * 1000 for h in m["sent"]
                         if m["session"][h] in stops and m["end"][h] > reads[m["session"][h]]]
        dups = {}
        for h, times in m["times"].items():
            if len(times) > 1:
                dups[m["session"][h]] = dups.get(m["session"][h], 0) + len(times) - 1
        for t in turns:
            t["lost"] = sum(1 for h in lost if m["session"][h] == t["session"])
            t["duplicates"] = dups.get(t["session"], 0)
            t["unread"] = sum(1 for h in m["sent"] if m["session"][h] == t["session"] and m["end"][h] > t["read"])
        r = {"kills": kills, "rate": rate, "refuse_percent": refuse_percent, "sent": len(m["sent"]),
             "read": len(read_events), "arrived": len(m["first"]), "lost": len(lost),
             "lost_written_before_kill_ms": [round(v, 1) for v in before[:10]],
             "lost_after_last_daemon": sum(1 for h in lost if m["session"][h] not in stops),
             "unread_written_before_kill_ms": round(max(unread_before), 1) if unread_before else None,
             "duplicates": m["duplicates"], "duplicates_by_session": dups, "answers_503": refused,
             "unread": len(m["sent"]) - len(read_events), "skipped": summary.get("skipped"), "turns": turns,
             "account": account(m, daemons, {"unread": len(m["sent"]) - len(read_events)}),
             "log": [t for dm in daemons for _, t in dm.lines if t.startswith(("Collector", "Spool", "Stopped"))][-12:]}
        say(f"  kills: sent {r['sent']:,}, read {r['read']:,}, arrived {r['arrived']:,}, lost {len(lost)} (written"
            f" {r['lost_written_before_kill_ms'][:3]} ms before a kill), unread at a kill {r['unread']}, duplicates"
            f" {r['duplicates']} {dups}, 503s {refused:,}; {account_text(r['account'])}")
        return r

    # 10. A full disk during an outage, then the space back, at 1,000/s.
    def fulldisk_run(self, rate, small, large, full_s):
        mounted = []

        def mount(spool_dir):
            os.makedirs(spool_dir)
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={small}", "tmpfs", spool_dir], check=True)
            mounted.append(spool_dir)

        daemon = src = spool_dir = None
        try:
            _, src, daemon, spool_dir = self.start("fulldisk", rate, 600, True, prepare=mount)
            src.go()
            time.sleep(5.0)
            down_t = self.collector_down()
            # Full: the file system's free space gone, or the daemon told so.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not daemon.matching("Spool write failed"):
                st = os.statvfs(spool_dir)
                if st.f_bavail * st.f_frsize < 64 << 10:
                    break
                time.sleep(0.1)
            full_t = time.time()
            time.sleep(1.0)
            cpu0, t0 = cpu_seconds(daemon.pid)[0], time.time()
            time.sleep(full_s)
            cpu_full = (cpu_seconds(daemon.pid)[0] - cpu0) / (time.time() - t0)
            subprocess.run(["mount", "-o", f"remount,size={large}", spool_dir], check=True)
            space_t = time.time()
            cpu0 = cpu_seconds(daemon.pid)[0]
            time.sleep(5.0)
            cpu_space = (cpu_seconds(daemon.pid)[0] - cpu0) / (time.time() - space_t)
            up_t = self.collector_up()
            drained = daemon.wait_line("Spool drained:", 120, after=up_t)
            time.sleep(5.0)
            cpu0, t0 = cpu_seconds(daemon.pid)[0], time.time()
            time.sleep(3.0)
            cpu_after = (cpu_seconds(daemon.pid)[0] - cpu0) / (time.time() - t0)
            src.end()
            summary = src.summary(10)
            self.settle(summary["kept"], limit=60)
        finally:
            if daemon:
                daemon.stop()
            if src:
                src.close()
            if not os.path.exists(os.path.join(self.collector.dir, "nginx.pid")):
                self.collector_up()
            left = spooled(spool_dir) if spool_dir and os.path.isdir(spool_dir) else None
            for path in mounted:
                subprocess.run(["umount", path], check=False)
        m = matched([src.record], self.collector.log)
        sent, first = m["sent"], m["first"]
        missing = [h for h in sent if h not in first]
        in_spool = sum(1 for h in missing if h in left) if left is not None else 0
        live = [h for h in sent if sent[h] >= up_t]
        lat = latencies_ms(m, live)
        lines = [t for _, t in daemon.lines]
        r = {"rate": rate, "small": small, "large": large, "sent": len(sent), "arrived": len(first),
             "missing": len(missing), "lost": len(missing) - in_spool, "duplicates": m["duplicates"],
             "full_after_down_s": full_t - down_t, "full_s": space_t - full_t,
             "cpu_full_cores": cpu_full, "cpu_after_cores": cpu_after, "cpu_space_back_cores": cpu_space,
             "drained_after_up_s": drained[0] - up_t if drained else None,
             "missing_written_while_full": sum(1 for h in missing if full_t <= sent[h] <= space_t),
             "live": len(live), "live_p50_ms": percentile(lat, 50), "live_p99_ms": percentile(lat, 99),
             "live_max_ms": lat[-1] if lat else None, "account": account(m, [daemon]),
             "log": [t for t in lines if t.startswith(("Collector", "Spool", "Stopped"))][:12]}
        say(f"  fulldisk: sent {r['sent']:,}, arrived {r['arrived']:,}, lost {r['lost']}, dup {r['duplicates']};"
            f" full {r['full_after_down_s']:.1f} s after the outage began; CPU while full {cpu_full:.2f} cores"
            f" (after: {cpu_after:.2f}); drained {r['drained_after_up_s']} s after the return; live p99"
            f" {r['live_p99_ms']:.1f} ms; {account_text(r['account'])}")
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
            if "gap" in steps:
                say(f"the AMI reader's waits at {a.gap_rate:,}/s: no spool, a spool, a {a.backlog_mib} MiB backlog,"
                    " a damaged one")
                r["loads"]["gap"] = os.getloadavg()[0]
                r["gap"] = self.gap_runs()
            if "kills" in steps:
                say(f"kill -9 {a.kills} times at 1,000/s, the collector refusing {a.refuse_percent} %")
                r["loads"]["kills"] = os.getloadavg()[0]
                r["kills"] = self.kills_run(a.kills, 1000, a.refuse_percent)
            if "fulldisk" in steps:
                say("a full disk in an outage, then the space back, at 1,000/s")
                r["loads"]["fulldisk"] = os.getloadavg()[0]
                r["fulldisk"] = self.fulldisk_run(1000, a.full_size, "64m", a.full_seconds)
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
    w("## " + a.title)
    w("")
    w(f"Run on {r['started']:%Y-%m-%d %H:%M %Z} with `{command}` ({minutes} minutes{', steps: ' + ', '.join(r['steps']) if list(r['steps']) != list(STEPS) else ''}),"
      f" the daemon built at {commit} over HTTP/2. Machine: {m['nproc']} cores, {m['cpu']}, Linux {m['kernel']},"
      f" nginx {m['nginx']}{'; the rig pinned to CPUs ' + m['cpus'] + ' (taskset)' if m.get('cpus') else ''}."
      f" Load average before/after: {r['load_before'][0]:.1f} / {r['load_after'][0]:.1f}"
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
              f" (of them {x['arrived_in_spool'] if x['arrived_in_spool'] is not None else 'unknown'} had arrived);"
              f" p99 {ms(x['p99_ms'])} |"
              f" {ok(x['peak_rss_kib'] <= 64 * 1024)} |")
    else:
        w(f"| Overload, twice the sustained rate for 20 s: peak RSS | <= 64 MiB | {NOT_RUN} | |")
    k = r.get("kills")
    if k:
        worst = k["lost_written_before_kill_ms"][0] if k["lost_written_before_kill_ms"] else None
        per = ", ".join(str(t["lost"]) for t in k["turns"])
        w(f"| kill -9 {k['kills']} times, 2-5 s apart, at {k['rate']:,}/s with a spool, the collector answering"
          f" {k['refuse_percent']} % 503: lost only events written < 20 ms before a kill | all < 20 ms |"
          f" {k['lost']:,} lost of {k['read']:,} read ({k['sent']:,} written; per kill {per}"
          f"{'; ' + str(k['lost_after_last_daemon']) + ' of the last daemon' if k['lost_after_last_daemon'] else ''});"
          f" the lost written {'up to ' + format(worst, '.1f') + ' ms' if worst is not None else 'n/a'} before the kill"
          f" (the daemon stopped for it); {k['unread']:,} written but not yet read at a kill (the kernel discards"
          f" them; the earliest written {sec((k.get('unread_written_before_kill_ms') or 0) / 1000, 3)} before the"
          f" stop, a negative time after it, while ss read the socket); {k['answers_503']:,} answers 503 |"
          f" {ok(worst is None or worst < 20)} |")
        dup = ", ".join(str(t["duplicates"]) for t in k["turns"])
        w(f"| The same: duplicates | at most one turn's events per kill | {k['duplicates']:,} (by the daemon run that"
          f" read them: {dup}, the last {k['duplicates_by_session'].get(str(k['kills'] + 1), k['duplicates_by_session'].get(k['kills'] + 1, 0))})"
          f" | figure |")
    else:
        w(f"| kill -9 ten times at 1,000/s, the collector answering some 503: lost, duplicates | < 20 ms, one turn"
          f" | {NOT_RUN} | |")
    fd = r.get("fulldisk")
    if fd:
        w(f"| A full disk ({fd['small']} tmpfs) in an outage, then the space back ({fd['large']}), at {fd['rate']:,}/s:"
          f" lost, duplicates | 0, 0 | {fd['lost']:,} lost, {fd['duplicates']:,} duplicates of {fd['sent']:,} written"
          f" ({fd['missing_written_while_full']:,} of the missing written while the disk was full) |"
          f" {ok(fd['lost'] == 0 and fd['duplicates'] == 0)} |")
        w(f"| The same: the daemon's CPU while the disk is full | figure | {fd['cpu_full_cores']:.2f} cores over"
          f" {fd['full_s']:.0f} s (full {fd['full_after_down_s']:.1f} s after the outage began); the space back, the"
          f" collector still down: {fd['cpu_space_back_cores']:.2f}; after the drain {fd['cpu_after_cores']:.2f} |"
          f" figure |")
        w(f"| The same: live latency once the collector is back | figure | p50 {ms(fd['live_p50_ms'])}, p99"
          f" {ms(fd['live_p99_ms'])}, max {ms(fd['live_max_ms'])} ({fd['live']:,} events; \"Spool drained\""
          f" {sec(fd['drained_after_up_s'], 1)} after the return) | figure |")
    else:
        w(f"| A full disk in an outage, then the space back: lost, duplicates, CPU | 0, 0 | {NOT_RUN} | |")
    w("")
    g = r.get("gap")
    if g:
        w(f"The AMI reader's waits at {g['rate']:,} events/s for {g['seconds']} s, each run a fresh daemon: the source"
          f" watches the daemon's socket each millisecond (sock_diag: bytes received, bytes unread); a wait runs from"
          f" when bytes are seen unread to when the daemon's count of bytes read moves (to within the watch's"
          f" millisecond, longer by as much as the watcher woke late). The backlog: {g['backlog_mib']} MiB of spool"
          f" files, {g['backlog_events']:,} events, left by a daemon stopped during an outage; damaged: 32 pages of"
          f" 1 KiB in the middle half of store.db overwritten with noise, before the start or 2 s into the run."
          f" Goal: no wait over 50 ms.")
        w("")
        w("| Run | Longest wait | p99.9 | p99 | Waits (over 50 ms) | Watcher late, max | Login after start |"
          " Live arrived | Live p99 | Damaged line | |")
        w("|---|---|---|---|---|---|---|---|---|---|---|")
        for x in g["runs"]:
            gg = x.get("gaps") or {}
            dmg = [t for t in x.get("log", []) if t.startswith("Spool:")]
            w(f"| {x['name']} | {ms(gg.get('max_ms'))} | {ms(gg.get('p999_ms'))} | {ms(gg.get('p99_ms'))} |"
              f" {gg.get('waits', 0):,} ({gg.get('over_50ms', 0)}) | {ms(gg.get('watch_late_max_ms'))} |"
              f" {sec(x.get('login_s'))} | {x['live_arrived']:,} of {x['live_sent']:,} | {ms(x['p99_ms'])} |"
              f" {dmg[0] if dmg else '-'} | {ok(gg.get('max_ms') is not None and gg['max_ms'] <= 50)} |")
        w("")
    # Each spool run's equation.
    eq = []
    for key in ("kill", "outage", "bound", "kills", "fulldisk"):
        if r.get(key) and r[key].get("account"):
            eq.append((key, r[key]["account"]))
    for x in r.get("overload", []):
        if x.get("account"):
            eq.append((f"overload, spool {'on' if x['spool'] else 'off'}", x["account"]))
    for x in (g or {}).get("runs", []):
        if x.get("account"):
            eq.append((x["name"], x["account"]))
    if eq:
        w("The equation of each run: the events the source wrote = those nginx took (distinct fingerprints, a 200)"
          " + refused + lost + dropped + damaged as the daemon's lines count them (\"Collector deliveries failing: N"
          " lost in the last minute\", or for a stretch of failures the total of its \"Collector deliveries recovered"
          " after N lost\", \"Collector spool full: N oldest events dropped\", \"Collector queue full: N"
          " events dropped\", \"Spool: N damaged records skipped\"; refused has no line and counts 0 from the log)"
          " + kept (the last \"Stopped:\" line) + unread (written, never read: discarded by the kernel at a kill)."
          " A miss above 0 is events no count tells of; below 0, events counted twice (an event both delivered and"
          " still kept, or lost and dropped both).")
        w("")
        w("| Run | Equation | |")
        w("|---|---|---|")
        for name, x in eq:
            w(f"| {name} | {account_text(x)} | {'holds' if x['miss'] == 0 else '**misses**'} |")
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
    p.add_argument("--gap-rate", type=int, default=20000, help="the rate of the reader's waits' runs")
    p.add_argument("--gap-seconds", type=int, default=10)
    p.add_argument("--backlog-mib", type=int, default=64, help="the backlog the gap runs start with")
    p.add_argument("--kills", type=int, default=10)
    p.add_argument("--refuse-percent", type=int, default=30, help="the collector's share of 503s in the kills")
    p.add_argument("--full-seconds", type=float, default=10.0, help="how long the disk stays full")
    # At 1,000/s the WAL of a second's commits is about 2 MB: a smaller file
    # system is full before the outage.
    p.add_argument("--full-size", default="8m", help="the spool's file system in the full disk's run (tmpfs)")
    p.add_argument("--title", default=SECTION[3:], help="the section's title")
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
    global METRICS_PORT
    if metrics_supported(loss.binary, os.path.join(loss.root, "metrics-probe")):
        with socket.socket() as sk:
            sk.bind(("127.0.0.1", 0))
            METRICS_PORT = sk.getsockname()[1]
        say(f"the daemon serves its metrics: on port {METRICS_PORT}")
    else:
        say("the daemon refuses the \"metrics\" key: its account is read from its log alone")
    loss.run()
    loss.r["metrics"] = bool(METRICS_PORT)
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
    write_section(a.out, "## " + a.title, text)
    print(text)
    say(f"wrote {a.out}")


if __name__ == "__main__":
    sys.exit(main())
