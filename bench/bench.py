#!/usr/bin/env python3
"""Runs the benchmark and writes bench/RESULTS.md. Started by bench/run.sh,
which installs the packages, makes the collector's certificate and builds
the binaries this script drives.

Every daemon run is a fresh daemon with a fresh AMI source, against one
nginx collector that logs each request's arrival time and fingerprint.
"""
import argparse
import datetime
import json
import os
import platform
import queue
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

ORG = "bench-org"
WAIT_MS = 300.0  # the daemon's fixed wait before posting an event
PROTOS = ("HTTP/2", "HTTP/1.1")
LIMIT_OF = {"HTTP/2": "h2load", "HTTP/1.1": "wrk"}  # the load generator that sets each protocol's limit
# The steps of a full run, in the order they run; --only picks some.
STEPS = ("micro", "limits", "idle", "cpu1000", "storm", "latency10k", "burst", "sustained", "syscalls",
         "keepalive")
CLK_TCK = os.sysconf("SC_CLK_TCK")


def say(text):
    print(time.strftime("%H:%M:%S ") + text, flush=True)


# --- /proc readings ---------------------------------------------------------

def cpu_seconds(pid):
    """User+system seconds of the process (all threads), and of its waited-for children."""
    with open(f"/proc/{pid}/stat") as f:
        s = f.read()
    fields = s[s.rindex(")") + 2:].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / CLK_TCK, (cutime + cstime) / CLK_TCK


def run_ns(pid):
    """Nanoseconds on CPU of the live threads (finer than the tick count)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def wakeups(pid):
    """Voluntary context switches of all live threads: how often it slept and woke."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def memory_kib(pid):
    """(VmRSS, VmHWM) in KiB."""
    rss = hwm = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
    return rss, hwm


def thread_cpu(pid):
    """CPU seconds of each live thread: {tid: seconds}."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                s = f.read()
        except OSError:
            continue
        fields = s[s.rindex(")") + 2:].split()
        out[int(tid)] = (int(fields[11]) + int(fields[12])) / CLK_TCK
    return out


def split_cpu(pid, before, after):
    """(main thread, busiest other thread) CPU seconds between two thread_cpu readings."""
    main = after.get(pid, 0) - before.get(pid, 0)
    others = [after[t] - before.get(t, 0) for t in after if t != pid]
    return main, max(others, default=0)


def memory_breakdown_kib(pid):
    """Rss, Pss and anonymous memory (KiB) from smaps_rollup."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] in ("Rss:", "Pss:", "Anonymous:"):
                out[parts[0][:-1].lower()] = int(parts[1])
    return out


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    return sorted_values[min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))]


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


# --- the collector ----------------------------------------------------------

def write_daemon_config(directory, port_file, wait_s):
    """Waits (up to wait_s) for the AMI stand-in to write the port it listens
    on, then writes the daemon's configuration for it into directory."""
    deadline = time.monotonic() + wait_s
    while not os.path.exists(port_file) and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(port_file) as f:
        port = f.read().strip()
    with open(os.path.join(directory, "quorvel.yaml"), "w") as f:
        f.write(f"organization: {ORG}\nusername: admin\nsecret: bench\n"
                "publish_key: pub-c-bench\nsubscribe_key: sub-c-bench\nsecret_key: sec-c-bench\n"
                f"host: 127.0.0.1\nport: {port}\n")


class Collector:
    def __init__(self, work, h1, h2, template):
        self.dir = os.path.join(work, "nginx")
        self.h1, self.h2 = h1, h2
        self.template = template
        self.work = work
        self.log = os.path.join(self.dir, "arrivals.log")
        self.conf = os.path.join(self.dir, "nginx.conf")
        self.keepalive = None

    def start(self, keepalive, refuse_percent=0):
        """nginx with this `keepalive_requests`, answering `refuse_percent` of
        the requests with 503 (after reading them), the others with 200."""
        self.stop()  # one left by an interrupted run
        for sub in ("tmp", "www"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        open(os.path.join(self.dir, "www", "empty"), "w").close()
        for name in ("collector.pem", "collector.key"):
            shutil.copy(os.path.join(self.work, name), os.path.join(self.dir, name))
        with open(self.template) as f:
            text = f.read()
        for key, value in {"WORK": self.dir, "H1": self.h1, "H2": self.h2,
                           "KEEPALIVE": keepalive, "WORKERS": len(os.sched_getaffinity(0)) or 1,
                           "REFUSE": f"{refuse_percent}% 1;" if refuse_percent else ""}.items():
            text = text.replace(f"@{key}@", str(value))
        with open(self.conf, "w") as f:
            f.write(text)
        open(self.log, "w").close()
        subprocess.run(["nginx", "-p", self.dir, "-c", self.conf], check=True)
        self.keepalive = keepalive
        self.refuse_percent = refuse_percent
        time.sleep(0.5)

    def stop(self):
        pidfile = os.path.join(self.dir, "nginx.pid")
        if not os.path.exists(pidfile):
            return
        subprocess.run(["nginx", "-p", self.dir, "-c", self.conf, "-s", "quit"], check=False)
        for _ in range(100):
            if not os.path.exists(pidfile):
                break
            time.sleep(0.1)

    def cpu(self):
        """CPU seconds of the worker processes."""
        with open(os.path.join(self.dir, "nginx.pid")) as f:
            master = f.read().strip()
        workers = subprocess.run(["pgrep", "-P", master], capture_output=True, text=True).stdout.split()
        return sum(cpu_seconds(int(w))[0] for w in workers)

    def reset_log(self):
        # What an earlier run left in nginx's buffer is flushed by now.
        time.sleep(0.4)
        os.truncate(self.log, 0)

    def count_lines(self, state):
        """Lines appended since the last call; `state` holds the file offset."""
        with open(self.log, "rb") as f:
            f.seek(state.get("offset", 0))
            data = f.read()
        state["offset"] = state.get("offset", 0) + len(data)
        state["lines"] = state.get("lines", 0) + data.count(b"\n")
        return state["lines"]


# --- one daemon session -----------------------------------------------------

class Session:
    """A fresh AMI source and daemon, logged in and waiting for "go"."""

    def __init__(self, bench, binary, name):
        self.bench = bench
        self.dir = os.path.join(bench.work, "sessions", name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.binary = binary
        self.source = None
        self.daemon = None
        self.lines = queue.Queue()

    def open(self, rate, count):
        port_file = os.path.join(self.dir, "port")
        self.record = os.path.join(self.dir, "sent.txt")
        self.source = subprocess.Popen(
            [self.bench.ami_source, "--port-file", port_file, "--org", ORG, "--rate", str(rate),
             "--count", str(count), "--record", self.record],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read_source, daemon=True).start()
        write_daemon_config(self.dir, port_file, wait_s=5)
        self.daemon_log = open(os.path.join(self.dir, "daemon.log"), "w")
        # QUORVEL_BENCH_PROFILE=<dir>: each daemon runs under perf record,
        # its profile left in that directory (the CPU figures then include perf's).
        command = [self.binary]
        profile = os.environ.get("QUORVEL_BENCH_PROFILE")
        if profile:
            os.makedirs(profile, exist_ok=True)
            out = os.path.join(profile, f"perf-{os.path.basename(self.dir)}.data")
            command = ["perf", "record", "-e", "cpu-clock", "-g", "-q", "-o", out, "--"] + command
        self.daemon = subprocess.Popen(command, cwd=self.dir, stdout=subprocess.DEVNULL,
                                       stderr=self.daemon_log)
        if self.lines.get(timeout=20) != "LOGGED_IN":
            raise RuntimeError("the daemon did not log in")
        # Start-up work (messaging grants failing fast, the first reads) settles.
        time.sleep(1.0)
        return self

    def _read_source(self):
        for line in self.source.stdout:
            self.lines.put(line.strip())

    def close(self):
        if self.daemon and os.environ.get("QUORVEL_BENCH_PROFILE") and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGINT)  # perf writes its profile
            self.daemon.wait(timeout=60)
        for p in (self.daemon, self.source):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        if self.daemon:
            self.daemon_log.close()

    def forward(self, rate, count, marks=(), tracer=None):
        """Sends `count` kept events at `rate` (0: flat out) and waits for them
        at the collector. Returns the run's figures. A `tracer` is attached to
        the daemon just before the events and detached once they are in."""
        pid = self.daemon.pid
        if tracer:
            tracer.attach(pid)
        collector = self.bench.collector
        collector.reset_log()
        samples = []  # (seconds since go, RSS KiB)
        stop = threading.Event()

        def sample():
            t0 = time.monotonic()
            while not stop.is_set():
                try:
                    samples.append((time.monotonic() - t0, memory_kib(pid)[0]))
                except OSError:
                    return
                stop.wait(0.1)

        cpu0, _ = cpu_seconds(pid)
        threads0, nginx0 = thread_cpu(pid), collector.cpu()
        source0, _ = cpu_seconds(self.source.pid)
        load = os.getloadavg()[0]
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        go = time.monotonic()
        self.source.stdin.write("go\n")
        self.source.stdin.flush()
        limit = (count / rate if rate else count / 5000.0) * 3 + 60
        summary = json.loads(self.lines.get(timeout=limit))
        sent_done = time.monotonic()

        # Wait for the arrivals: all of them, or none new for two seconds.
        state, last, last_change = {}, -1, time.monotonic()
        while True:
            n = collector.count_lines(state)
            now = time.monotonic()
            if n != last:
                last, last_change = n, now
            if n >= summary["kept"] and now - sent_done > WAIT_MS / 1000:
                break
            if now - last_change > 2.0 and now - sent_done > 1.0:
                break
            if now - sent_done > 60:
                break
            time.sleep(0.1)
        cpu1, _ = cpu_seconds(pid)
        main_s, http_s = split_cpu(pid, threads0, thread_cpu(pid))
        nginx_s = collector.cpu() - nginx0
        source_s = cpu_seconds(self.source.pid)[0] - source0
        _, hwm = memory_kib(pid)
        drained = time.monotonic() - go
        stop.set()
        sampler.join()
        if tracer:
            tracer.detach()
        self.source.stdin.close()
        self.source.wait(timeout=60)
        time.sleep(0.3)  # nginx flushes its log buffer

        r = analyze(self.record, collector.log)
        r.update(rate=rate, kept=summary["kept"], source_seconds=summary["seconds"],
                 source_lag_ms=summary["max_lag_ms"], cpu_s=cpu1 - cpu0, peak_rss_kib=hwm,
                 drained_s=drained, max_rss_kib=max((s[1] for s in samples), default=0),
                 main_cpu_s=main_s, http_cpu_s=http_s, nginx_cpu_s=nginx_s, source_cpu_s=source_s, load=load)
        # Per event forwarded, that is arrived: dropped ones cost less.
        r["cpu_per_100k"] = r["cpu_s"] / r["arrived"] * 1e5 if r["arrived"] else None
        for mark in marks:
            before = [s[1] for s in samples if s[0] <= mark]
            r[f"rss_at_{mark}s_kib"] = before[-1] if before else None
        return r

    def idle(self, seconds):
        pid = self.daemon.pid
        cpu0, child0 = cpu_seconds(pid)
        ns0, w0 = run_ns(pid), wakeups(pid)
        peak = 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            peak = max(peak, memory_kib(pid)[0])
            time.sleep(0.5)
        cpu1, child1 = cpu_seconds(pid)
        ns1, w1 = run_ns(pid), wakeups(pid)
        rss, _ = memory_kib(pid)
        return {"seconds": seconds, "rss_kib": rss, "max_rss_kib": peak, **memory_breakdown_kib(pid),
                "cpu_pct": (ns1 - ns0) / 1e9 / seconds * 100,
                "cpu_tick_s": cpu1 - cpu0, "children_cpu_s": child1 - child0,
                "wakeups_per_s": (w1 - w0) / seconds}


class Strace:
    """strace -c -f attached to a running daemon: counts its system calls, all
    threads together. strace slows the process down: its figures are counts,
    not times."""

    def __init__(self, path):
        self.path = path
        self.proc = None

    def attach(self, pid):
        self.proc = subprocess.Popen(["strace", "-c", "-f", "-p", str(pid), "-o", self.path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # -p with -f takes every thread of the process: wait until each is traced.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.traced(pid):
            time.sleep(0.05)
        time.sleep(0.2)

    @staticmethod
    def traced(pid):
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith("TracerPid:") and line.split()[1] == "0":
                            return False
            except OSError:
                pass
        return True

    def detach(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=60)

    def counts(self):
        """{syscall: (calls, errors)} from strace's summary table."""
        out = {}
        with open(self.path) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 5 or parts[-1] == "total" or not re.match(r"^[\d.]+$", parts[0]):
                    continue
                calls = int(parts[3])
                errors = int(parts[4]) if len(parts) == 6 else 0
                out[parts[-1]] = (calls, errors)
        return out


def analyze(record, log):
    sent = {}
    with open(record) as f:
        for line in f:
            h, us = line.split()
            sent[h] = int(us)
    seen = set()
    requests = 0
    connections = set()
    latencies = []
    duplicates = unknown = bad_status = 0
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 4:
                continue
            requests += 1
            msec, h, status = parts[0], parts[1], parts[2]
            if len(parts) > 4:
                connections.add(parts[4])
            if status != "200":
                bad_status += 1
            us = sent.get(h)
            if us is None:
                unknown += 1
                continue
            if h in seen:
                duplicates += 1
                continue
            seen.add(h)
            latencies.append(float(msec) * 1000.0 - us / 1000.0 - WAIT_MS)
    latencies.sort()
    return {"sent": len(sent), "arrived": len(seen), "requests": requests, "lost": len(sent) - len(seen),
            "duplicates": duplicates, "unknown": unknown, "bad_status": bad_status,
            "p50_ms": percentile(latencies, 50), "p99_ms": percentile(latencies, 99),
            "max_ms": latencies[-1] if latencies else float("nan"), "connections": len(connections)}


# --- the benchmark ----------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        build = os.path.abspath(args.build)
        self.ami_source = os.path.join(build, "bench", "ami_source")
        self.micro = os.path.join(build, "bench", "micro_bench")
        self.daemon = {"HTTP/2": os.path.join(build, "quorvel"), "HTTP/1.1": os.path.join(build, "quorvel-http1")}
        self.port = {"HTTP/2": args.h2_port, "HTTP/1.1": args.h1_port}
        here = os.path.dirname(os.path.abspath(__file__))
        self.collector = Collector(self.work, args.h1_port, args.h2_port, os.path.join(here, "nginx.conf.in"))
        self.results = {}
        self.session_count = 0
        self.quick = args.quick
        self.steps = args.only or STEPS

    def session(self, proto, rate, count):
        self.session_count += 1
        return Session(self, self.daemon[proto], f"{self.session_count:03d}").open(rate, count)

    def forward(self, proto, rate, count, marks=(), tracer=None):
        s = self.session(proto, rate, count)
        try:
            r = s.forward(rate, count, marks, tracer)
        finally:
            s.close()
        r["proto"] = proto
        say(f"  {proto} {rate or 'flat out'}/s x {count}: arrived {r['arrived']}/{r['sent']}, "
            f"lost {r['lost']}, dup {r['duplicates']}, p50 {r['p50_ms']:.1f} ms, p99 {r['p99_ms']:.1f} ms, "
            f"{r['connections']} connections, source lag {r['source_lag_ms']:.0f} ms, cpu {r['cpu_s']:.2f} s, peak RSS {r['peak_rss_kib'] / 1024:.1f} MiB")
        return r

    # The limit: what the collector takes from a load generator.
    def body(self):
        path = os.path.join(self.work, "body.json")
        with open(path, "w") as f:
            subprocess.run([self.micro, "--body", ORG], stdout=f, check=True)
        lua = os.path.join(self.work, "post.lua")
        with open(lua, "w") as f:
            f.write('wrk.method = "POST"\n'
                    'wrk.headers["Content-Type"] = "application/json"\n'
                    f'local f = io.open("{path}", "rb")\nwrk.body = f:read("*a")\nf:close()\n')
        self.body_path, self.lua = path, lua

    def url(self, proto):
        return f"https://127.0.0.1:{self.port[proto]}/receive/{ORG}/asterisk"

    def wrk(self, seconds, connections=32):
        self.collector.reset_log()
        nginx0 = self.collector.cpu()
        out = subprocess.run(["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds}s", "-s", self.lua,
                              self.url("HTTP/1.1")], capture_output=True, text=True, check=True).stdout
        rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        nginx_us = (self.collector.cpu() - nginx0) / (rate * seconds) * 1e6
        return rate, int(errors.group(1)) if errors else 0, nginx_us

    def h2load(self, seconds, connections=8, streams=100):
        self.collector.reset_log()
        nginx0 = self.collector.cpu()
        out = subprocess.run(["h2load", "-t", "2", "-c", str(connections), "-m", str(streams), "-D", str(seconds),
                              "-d", self.body_path, "-H", "Content-Type: application/json", self.url("HTTP/2")],
                             capture_output=True, text=True, check=True).stdout
        rate = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
        failed = int(re.search(r"(\d+) failed", out).group(1))
        nginx_us = (self.collector.cpu() - nginx0) / (rate * seconds) * 1e6
        return rate, failed, nginx_us

    def limit(self, runs, seconds, tag):
        wrk = [self.wrk(seconds) for _ in range(runs)]
        h2 = [self.h2load(seconds) for _ in range(runs)]
        say(f"  limit ({tag}): wrk {[round(r[0]) for r in wrk]} req/s; h2load {[round(r[0]) for r in h2]} req/s")
        return {"wrk": median([r[0] for r in wrk]), "wrk_runs": [r[0] for r in wrk],
                "wrk_errors": sum(r[1] for r in wrk), "wrk_nginx_us": median([r[2] for r in wrk]),
                "h2load": median([r[0] for r in h2]), "h2load_runs": [r[0] for r in h2],
                "h2load_failed": sum(r[1] for r in h2), "h2load_nginx_us": median([r[2] for r in h2])}

    # Sustained rate: the highest step with none lost and no backlog.
    @staticmethod
    def passed(r):
        return (r["lost"] == 0 and r["duplicates"] == 0 and r["bad_status"] == 0
                and r["source_lag_ms"] < 100 and r["p99_ms"] < 200)

    RATES = [5000, 10000, 15000, 20000, 25000, 30000, 35000, 40000, 45000, 50000, 55000, 60000,
             70000, 80000, 90000, 100000, 120000, 140000, 160000, 180000, 200000]

    def sustained(self, proto, reps, seconds, limit):
        """The first repetition starts at the highest step at most a quarter of the
        collector's limit for this protocol, the later ones at the first one's
        best; each goes down until a step passes, or up until one fails, never
        trying a step twice in one repetition."""
        steps = self.RATES
        start = 0
        if limit:
            start = max([0] + [i for i, v in enumerate(steps) if v <= limit / 4])
        bests, runs = [], []
        for rep in range(reps):
            i, best, tried = start, None, set()
            while 0 <= i < len(steps) and i not in tried:
                tried.add(i)
                r = self.forward(proto, steps[i], steps[i] * seconds)
                r["rep"] = rep
                runs.append(r)
                if self.passed(r):
                    best = steps[i]
                    i += 1
                elif best is None:
                    i -= 1
                else:
                    break
            bests.append(best or 0)
            if rep == 0 and best:
                start = steps.index(best)
        return {"rate": median(bests), "reps": bests, "runs": runs}

    def syscalls(self, proto, rate, count):
        """System calls per POST: strace -c -f over a fixed number of events."""
        tracer = Strace(os.path.join(self.work, f"strace-{proto.replace('/', '')}.txt"))
        r = self.forward(proto, rate, count, tracer=tracer)
        calls = tracer.counts()
        total = sum(c for c, _ in calls.values())
        posts = r["requests"]
        top = sorted(calls.items(), key=lambda kv: -kv[1][0])
        say(f"  {proto}: {total:,} system calls for {posts:,} POSTs: "
            f"{total / posts if posts else float('nan'):.1f} per POST; top "
            + ", ".join(f"{n} {c:,}" for n, (c, _) in top[:6]))
        return {"run": r, "total": total, "posts": posts, "per_post": total / posts if posts else None,
                "calls": {n: c for n, (c, _) in top}, "errors": {n: e for n, (_, e) in top if e}}

    def run(self):
        q = self.quick
        steps = self.steps
        reps = 1 if q else 3
        r = self.results
        r["steps"] = [x for x in STEPS if x in steps]
        r["started"] = datetime.datetime.now().astimezone()
        r["load_before"] = os.getloadavg()
        if "micro" in steps:
            say("micro benchmarks")
            r["micro"] = self.micro_bench()
        self.body()

        self.collector.start(keepalive=1_000_000_000)
        try:
            if "limits" in steps:
                say("limit: wrk and h2load, keepalive_requests raised")
                r["limit"] = self.limit(1 if q else 3, 4 if q else 8, "raised")

            if "idle" in steps:
                say("idle daemon")
                s = self.session("HTTP/2", 0, 0)
                try:
                    r["idle"] = s.idle(10 if q else 60)
                finally:
                    s.close()
                say(f"  idle: {r['idle']}")

            if "cpu1000" in steps:
                for proto in PROTOS:
                    say(f"1,000 events/s, {proto}")
                    r[f"cpu1000 {proto}"] = [self.forward(proto, 1000, 10000) for _ in range(reps)]

            if "storm" in steps:
                say("storm: 10,000 events/s for 60 s, HTTP/2")
                storm_s = 15 if q else 60
                r["storm"] = [self.forward("HTTP/2", 10000, 10000 * storm_s, marks=(10, storm_s))
                              for _ in range(reps)]
                r["storm_seconds"] = storm_s

            if "latency10k" in steps:
                say("10,000 events/s, HTTP/1.1")
                r["latency10k_seconds"] = 10 if q else 20
                r["latency10k HTTP/1.1"] = [self.forward("HTTP/1.1", 10000, 10000 * r["latency10k_seconds"])
                                            for _ in range(reps)]

            if "burst" in steps:
                say("burst: 20,000 events flat out")
                r["burst"] = [self.forward("HTTP/2", 0, 20000) for _ in range(reps)]

            if "sustained" in steps:
                lim = r.get("limit", {})
                for proto in PROTOS:
                    say(f"sustained rate, {proto}")
                    r[f"sustained {proto}"] = self.sustained(proto, reps, 4 if q else 8,
                                                             lim.get(LIMIT_OF[proto]))

            if "syscalls" in steps:
                if shutil.which("strace"):
                    count = 4000 if q else 20000
                    say(f"system calls per POST: {count:,} events at 2,000/s under strace -c -f")
                    for proto in PROTOS:
                        r[f"syscalls {proto}"] = self.syscalls(proto, 2000, count)
                else:
                    say("system calls per POST: skipped, no strace")

            if "keepalive" in steps:
                self.collector.stop()
                say("nginx's default keepalive_requests (1000)")
                self.collector.start(keepalive=1000)
                r["limit_default"] = self.limit(1, 4 if q else 8, "default")
                r["default_keepalive"] = {
                    proto: self.forward(proto, 5000, 5000 * (4 if q else 10)) for proto in PROTOS}
        finally:
            self.collector.stop()
        r["load_after"] = os.getloadavg()
        r["finished"] = datetime.datetime.now().astimezone()

    def micro_bench(self):
        args = [self.micro, "--benchmark_format=json", "--benchmark_min_time=0.2" if self.quick else "--benchmark_min_time=1",
                "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"]
        data = json.loads(subprocess.run(args, capture_output=True, text=True, check=True).stdout)
        out = {}
        for b in data["benchmarks"]:
            if b.get("aggregate_name") != "median":
                continue
            name = b["run_name"]
            out[name] = {"ns": b["cpu_time"], "bytes_per_second": b.get("bytes_per_second"),
                         "items_per_second": b.get("items_per_second")}
        return out


# --- RESULTS.md ---------------------------------------------------------------

def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    nginx = subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip().split("/")[-1]

    def version(*packages):
        for package in packages:
            v = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], capture_output=True, text=True).stdout
            if v:
                return v.split("-")[0]
        return "n/a"
    cpus = sorted(os.sched_getaffinity(0))
    return {"nproc": os.cpu_count(), "cpus": ",".join(map(str, cpus)) if len(cpus) < (os.cpu_count() or 0) else None,
            "cpu": model, "memory": f"{mem_kib / 1024 / 1024:.1f} GiB",
            "kernel": platform.release(), "nginx": nginx, "libcurl": version("libcurl4", "libcurl4t64"),
            "nghttp2": version("libnghttp2-14"), "openssl": version("libssl3", "libssl3t64")}


# Where the file carries them, these sections (measured apart: by hand, by
# bench/soak.sh and by bench/loss.sh) are kept at the end, from the first of
# them on, when the results are rewritten.
KEPT_SECTIONS = ("## Before: libcurl on a worker thread", "## Soak", "## Stop and spool")


def write_results(bench, path, command):
    r = bench.results
    m = machine()
    mib = lambda kib: f"{kib / 1024:.1f} MiB" if kib is not None else "n/a"
    ms = lambda v: f"{v:.1f} ms" if v is not None else "n/a"
    ok = lambda b: "met" if b else "**not met**"
    runs_of = lambda xs: ", ".join(f"{x:.2f}" for x in xs)
    NOT_RUN = "not measured in this run"

    L = []
    w = L.append
    w("# Benchmark results")
    w("")
    partial = r["steps"] != list(STEPS)
    w(f"Run on {r['started']:%Y-%m-%d %H:%M %Z} with `{command}`"
      f" ({(r['finished'] - r['started']).total_seconds() / 60:.0f} minutes"
      + (f"; steps: {', '.join(r['steps'])}" if partial else "") + ").")
    w("")
    w(f"Machine: {m['nproc']} cores, {m['cpu']}, {m['memory']} memory, Linux {m['kernel']};"
      f" nginx {m['nginx']}, OpenSSL {m['openssl']}, nghttp2 {m['nghttp2']}, libcurl {m['libcurl']}."
      f" Load average before/after: {r['load_before'][0]:.1f} / {r['load_after'][0]:.1f}"
      " (the machine is shared: compare figures of one run with each other)."
      f" Everything measured ran at nice {os.getpriority(os.PRIO_PROCESS, 0)}.")
    w("")
    w("Everything runs on loopback on this one machine: the AMI source, the daemon, nginx (one worker per"
      " core) and the load generators share its cores. Each figure is the median of the runs listed"
      " below it. Latency is the event's arrival at nginx less the source's write of the event, less the"
      " daemon's fixed 300 ms wait. nginx's `$msec` is its clock at millisecond resolution, read once per"
      " turn of its event loop: it can read up to about a millisecond early, hence the small negative"
      " medians at low rates. The HTTP/2 daemon posts to nginx's HTTP/2 port; the HTTP/1.1 build"
      " (quorvel-http1) to a port where nginx offers only http/1.1.")
    w("")

    lim = r.get("limit")
    idle = r.get("idle")
    storm = r.get("storm")
    lat10k_h1 = r.get("latency10k HTTP/1.1")
    storm_p99 = median([x["p99_ms"] for x in storm]) if storm else None
    storm_p50 = median([x["p50_ms"] for x in storm]) if storm else None

    w("## Against the targets")
    w("")
    w("| Target | Goal | Measured | |")
    w("|---|---|---|---|")
    for proto in PROTOS:
        runs = r.get(f"cpu1000 {proto}")
        if runs:
            v = median([x["cpu_per_100k"] for x in runs])
            w(f"| Daemon CPU per 100,000 events at 1,000/s, {proto} | <= 2 s | {v:.2f} s"
              f" (runs {runs_of([x['cpu_per_100k'] for x in runs])}) | {ok(v <= 2)} |")
        else:
            w(f"| Daemon CPU per 100,000 events at 1,000/s, {proto} | <= 2 s | {NOT_RUN} | |")
    for proto in PROTOS:
        sus = r.get(f"sustained {proto}")
        gen = LIMIT_OF[proto]
        label = f"Sustained with none lost, {proto}, as a share of {gen}'s limit"
        if sus and lim and lim.get(gen) and not sus["rate"]:
            low = Bench.RATES[0]
            w(f"| {label} | >= 0.5 | below {low / lim[gen]:.2f}: no step passed, not even {low:,}/s,"
              f" of {lim[gen]:,.0f}/s | {ok(False)} |")
        elif sus and lim and lim.get(gen):
            share = sus["rate"] / lim[gen]
            w(f"| {label} | >= 0.5 | {share:.2f}: {sus['rate']:,.0f}/s of {lim[gen]:,.0f}/s | {ok(share >= 0.5)} |")
        elif sus:
            w(f"| {label} | >= 0.5 | {sus['rate']:,.0f}/s; the limit was {NOT_RUN} | |")
        else:
            w(f"| {label} | >= 0.5 | {NOT_RUN} | |")
    if storm:
        w(f"| p99 added latency at 10,000/s, HTTP/2 ({r['storm_seconds']} s storm) | < 20 ms | {ms(storm_p99)}"
          f" (p50 {ms(storm_p50)}) | {ok(storm_p99 < 20)} |")
    else:
        w(f"| p99 added latency at 10,000/s, HTTP/2 | < 20 ms | {NOT_RUN} | |")
    if lat10k_h1:
        v = median([x["p99_ms"] for x in lat10k_h1])
        w(f"| p99 added latency at 10,000/s, HTTP/1.1 ({r['latency10k_seconds']} s runs) | < 20 ms | {ms(v)}"
          f" (p50 {ms(median([x['p50_ms'] for x in lat10k_h1]))}) | {ok(v < 20)} |")
    else:
        w(f"| p99 added latency at 10,000/s, HTTP/1.1 | < 20 ms | {NOT_RUN} | |")
    if storm:
        peak = median([x["peak_rss_kib"] for x in storm])
        rss10 = median([x.get("rss_at_10s_kib") for x in storm])
        rss_end = median([x.get(f"rss_at_{r['storm_seconds']}s_kib") for x in storm])
        flat = rss10 is not None and rss_end is not None and rss_end <= rss10 * 1.05 + 512
        w(f"| Peak RSS, {r['storm_seconds']} s storm at 10,000/s | < 64 MiB, flat | {mib(peak)}; {mib(rss10)} at 10 s,"
          f" {mib(rss_end)} at {r['storm_seconds']} s | {ok(peak < 64 * 1024 and flat)} |")
    else:
        w(f"| Peak RSS, 60 s storm at 10,000/s | < 64 MiB, flat | {NOT_RUN} | |")
    if idle:
        w(f"| Idle RSS | < 8 MiB | {mib(idle['rss_kib'])} | {ok(idle['rss_kib'] < 8 * 1024)} |")
    else:
        w(f"| Idle RSS | < 8 MiB | {NOT_RUN} | |")
    for proto in PROTOS:
        sc = r.get(f"syscalls {proto}")
        label = f"System calls per POST, {proto}"
        if sc and sc["per_post"] is not None:
            top = ", ".join(f"{n} {c / sc['posts']:.1f}" for n, c in list(sc["calls"].items())[:3])
            w(f"| {label} | as few as possible (no bound) | {sc['per_post']:.1f} ({top}) | figure |")
        else:
            w(f"| {label} | as few as possible (no bound) | {NOT_RUN} | |")
    if idle:
        w(f"| Idle CPU | < 0.1% | {idle['cpu_pct']:.3f}% ({idle['wakeups_per_s']:.1f} wake-ups/s) | {ok(idle['cpu_pct'] < 0.1)} |")
    else:
        w(f"| Idle CPU | < 0.1% | {NOT_RUN} | |")
    if "micro" in r:
        parser = r["micro"].get("BM_ParserFeed/65536", {})
        parser_mbs = (parser.get("bytes_per_second") or 0) / 1e6
        w(f"| AMI parser | >= 300 MB/s | {parser_mbs:,.0f} MB/s | {ok(parser_mbs >= 300)} |")
    else:
        w(f"| AMI parser | >= 300 MB/s | {NOT_RUN} | |")
    w("")

    w("## Figures")
    w("")
    w("| Figure | Value |")
    w("|---|---|")
    for proto in PROTOS:
        runs = r.get(f"cpu1000 {proto}")
        if runs:
            w(f"| Added latency at 1,000/s, {proto}, p50 / p99 | {ms(median([x['p50_ms'] for x in runs]))} /"
              f" {ms(median([x['p99_ms'] for x in runs]))} |")
            w(f"| Daemon CPU per 100,000 events at 1,000/s, {proto} (main thread / busiest other) |"
              f" {median([x['cpu_per_100k'] for x in runs]):.2f} s"
              f" ({median([x['main_cpu_s'] / x['arrived'] * 1e5 for x in runs if x['arrived']]):.2f} /"
              f" {median([x['http_cpu_s'] / x['arrived'] * 1e5 for x in runs if x['arrived']]):.2f} s) |")
    if storm:
        w(f"| Added latency at 10,000/s, HTTP/2 ({r['storm_seconds']} s storm), p50 / p99 | {ms(storm_p50)} / {ms(storm_p99)} |")
        w(f"| Daemon CPU per 100,000 forwarded events at 10,000/s, HTTP/2 | {median([x['cpu_per_100k'] for x in storm]):.2f} s |")
    if lat10k_h1:
        w(f"| Added latency at 10,000/s, HTTP/1.1 ({r['latency10k_seconds']} s runs), p50 / p99 |"
          f" {ms(median([x['p50_ms'] for x in lat10k_h1]))} / {ms(median([x['p99_ms'] for x in lat10k_h1]))} |")
        w(f"| Daemon CPU per 100,000 forwarded events at 10,000/s, HTTP/1.1 | {median([x['cpu_per_100k'] for x in lat10k_h1]):.2f} s |")
        w(f"| Peak RSS at 10,000/s, HTTP/1.1 ({r['latency10k_seconds']} s runs) | {mib(median([x['peak_rss_kib'] for x in lat10k_h1]))} |")
    for proto in PROTOS:
        sus = r.get(f"sustained {proto}")
        if not sus:
            continue
        w(f"| Sustained, {proto} (repetitions) | {sus['rate']:,.0f}/s ({', '.join(f'{x:,}' for x in sus['reps'])}) |")
        top = [x for x in sus["runs"] if x["rate"] == sus["rate"] and Bench.passed(x)]
        if top:
            w(f"| Daemon CPU per 100,000 forwarded events at {sus['rate']:,.0f}/s, {proto} | {median([x['cpu_per_100k'] for x in top]):.2f} s |")
    if storm:
        w(f"| Peak RSS, {r['storm_seconds']} s storm at 10,000/s (lost events: {sum(x['lost'] for x in storm)}) |"
          f" {mib(median([x['peak_rss_kib'] for x in storm]))} |")
    burst = r.get("burst")
    if burst:
        w(f"| Peak RSS, 20,000-event burst flat out | {mib(median([x['peak_rss_kib'] for x in burst]))} (lost: {sum(x['lost'] for x in burst)};"
          f" p99 {ms(median([x['p99_ms'] for x in burst]))}; all in by {median([x['drained_s'] for x in burst]):.1f} s) |")
    if idle:
        w(f"| Idle over {idle['seconds']} s: RSS, CPU | {mib(idle['rss_kib'])} (of which anonymous {mib(idle.get('anonymous'))},"
          f" the rest shared-library pages; PSS {mib(idle.get('pss'))}), {idle['cpu_pct']:.3f}% ({idle['cpu_tick_s']:.2f} s by"
          f" tick count; its statistics children {idle['children_cpu_s']:.2f} s) |")
    if lim:
        w(f"| Collector limit, HTTP/1.1, wrk 32 connections | {lim['wrk']:,.0f} req/s (runs {', '.join(f'{x:,.0f}' for x in lim['wrk_runs'])}) |")
        w(f"| Collector limit, HTTP/2, h2load 8 connections x 100 streams | {lim['h2load']:,.0f} req/s (runs {', '.join(f'{x:,.0f}' for x in lim['h2load_runs'])}) |")
        w(f"| nginx CPU per request under wrk / h2load | {lim['wrk_nginx_us']:.1f} us / {lim['h2load_nginx_us']:.1f} us |")
    if storm:
        w(f"| nginx CPU per request under the daemon at 10,000/s, HTTP/2 | {median([x['nginx_cpu_s'] / x['sent'] * 1e6 for x in storm]):.1f} us |")
    if lat10k_h1:
        w(f"| nginx CPU per request under the daemon at 10,000/s, HTTP/1.1 | {median([x['nginx_cpu_s'] / x['sent'] * 1e6 for x in lat10k_h1]):.1f} us |")
    w("")

    if any(f"syscalls {p}" in r for p in PROTOS):
        w("### System calls per POST")
        w("")
        sc_any = next(r[f"syscalls {p}"] for p in PROTOS if f"syscalls {p}" in r)
        w(f"`strace -c -f` attached to the daemon (all its threads) from just before the first event until the"
          f" last had arrived: {sc_any['run']['sent']:,} kept events at {sc_any['run']['rate']:,}/s. POSTs are the"
          " requests nginx logged; failed calls are the calls that returned an error. strace stops the"
          " daemon at every call, so these runs count and are not timed (a daemon that falls behind under strace"
          " may batch more than it would); their rows below are marked under strace.")
        w("")
        w("| Protocol | POSTs | Lost | p50 latency under strace | System calls | Per POST | Most frequent, per POST | Failed calls |")
        w("|---|---|---|---|---|---|---|---|")
        for proto in PROTOS:
            sc = r.get(f"syscalls {proto}")
            if not sc:
                continue
            posts = sc["posts"] or 1
            top = ", ".join(f"{n} {c / posts:.2f}" for n, c in list(sc["calls"].items())[:6])
            errs = ", ".join(f"{n} {e:,}" for n, e in sorted(sc["errors"].items(), key=lambda kv: -kv[1])[:3]) or "none"
            w(f"| {proto} | {sc['posts']:,} | {sc['run']['lost']} | {ms(sc['run']['p50_ms'])} | {sc['total']:,} |"
              f" {sc['per_post']:.1f} | {top} | {errs} |" if sc["per_post"] is not None else
              f"| {proto} | 0 | {sc['run']['lost']} | n/a | {sc['total']:,} | n/a | | |")
        w("")

    if "micro" in r:
        w("### Micro benchmarks (Google Benchmark, median of 3)")
        w("")
        w("| Benchmark | Time | Throughput |")
        w("|---|---|---|")
        for name, b in r["micro"].items():
            tp = (f"{b['bytes_per_second'] / 1e6:,.0f} MB/s" if b.get("bytes_per_second")
                  else f"{b['items_per_second'] / 1e3:,.0f} k/s" if b.get("items_per_second") else "")
            w(f"| {name} | {b['ns'] / 1000:,.1f} us | {tp} |" if b["ns"] > 1e5 else f"| {name} | {b['ns']:,.0f} ns | {tp} |")
        w("")
        w("BM_ParserFeed/N feeds a 4,000-event stream (average event "
          f"{bench.event_bytes:.0f} bytes) in reads of N bytes; KeptEvents/Record is the fingerprint,"
          " the AMI text and the JSON body of one kept event.")
        w("")

    w("## Runs")
    w("")
    w("A step passes when every event arrived exactly once with status 200, the source never fell 100 ms"
      " behind its schedule (the daemon kept reading), and p99 added latency stayed under 200 ms (no"
      " backlog). The sustained search starts at the highest step at most a quarter of the protocol's limit, goes"
      " up while steps pass (down while they fail), and its later repetitions start at the first one's best.")
    w("")
    w("Columns: the daemon's CPU seconds in all (its main thread and its busiest other thread apart),"
      " nginx's and the AMI source's over the same span, and the machine's load average when the run began.")
    w("")
    w("| Run | Rate/s | Events | Lost | Dup | p50 ms | p99 ms | max ms | Source lag ms | Conns | CPU s (main / other) | CPU s/100k | nginx CPU s | source CPU s | Peak RSS | Load |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")

    def row(label, x):
        per = f"{x['cpu_per_100k']:.2f}" if x["cpu_per_100k"] is not None else "n/a"
        w(f"| {label} | {x['rate'] or 'flat out'} | {x['sent']:,} | {x['lost']} | {x['duplicates']} | {x['p50_ms']:.1f} |"
          f" {x['p99_ms']:.1f} | {x['max_ms']:.1f} | {x['source_lag_ms']:.0f} | {x['connections']} |"
          f" {x['cpu_s']:.2f} ({x['main_cpu_s']:.2f} / {x['http_cpu_s']:.2f}) | {per} |"
          f" {x['nginx_cpu_s']:.2f} | {x['source_cpu_s']:.2f} | {mib(x['peak_rss_kib'])} | {x['load']:.1f} |")

    for proto in PROTOS:
        for x in r.get(f"cpu1000 {proto}", []):
            row(f"{proto}, 1,000/s", x)
    for x in storm or []:
        row(f"HTTP/2 storm, {r['storm_seconds']} s", x)
    for x in lat10k_h1 or []:
        row(f"HTTP/1.1, 10,000/s for {r['latency10k_seconds']} s", x)
    for x in burst or []:
        row("HTTP/2 burst", x)
    for proto in PROTOS:
        for x in r.get(f"sustained {proto}", {}).get("runs", []):
            row(f"{proto} step, rep {x['rep'] + 1}{'' if Bench.passed(x) else ' (fails)'}", x)
    for proto, x in r.get("default_keepalive", {}).items():
        row(f"{proto}, keepalive_requests 1000", x)
    for proto in PROTOS:
        if f"syscalls {proto}" in r:
            row(f"{proto}, under strace", r[f"syscalls {proto}"]["run"])
    w("")
    ld = r.get("limit_default")
    if ld:
        w(f"With nginx's default keepalive_requests (1000), which closes each connection after 1,000 requests,"
          f" wrk reached {ld['wrk']:,.0f} req/s and h2load {ld['h2load']:,.0f} req/s ({ld['h2load_failed']} failed:"
          " h2load does not open a new connection when nginx closes one, so this is no limit); the two runs"
          " marked keepalive_requests 1000 above are the daemon at that default, reopening connections as it goes.")
        w("")

    text = "\n".join(L)
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
        found = [i for i in (old.find("\n" + name + "\n") for name in KEPT_SECTIONS) if i >= 0]
        if found:
            at = min(found)
            text = text.rstrip("\n") + "\n" + old[at:]
    with open(path, "w") as f:
        f.write(text if text.endswith("\n") else text + "\n")


def e2e_parser(doc, repeats=5):
    """The options of a benchmark run with the e2e build of the daemon and
    the e2e fakes: --bin, --certs, --repeats and --out."""
    p = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    p.add_argument("--bin", required=True, help="the daemon, built as quorvel-e2e")
    p.add_argument("--certs", required=True, help="the e2e build's certificate directory")
    p.add_argument("--repeats", type=int, default=repeats)
    p.add_argument("--out", help="a results file to write the section into (else printed)")
    return p


def write_section(path, section, text):
    """Puts a section (its heading `section`, "## ...") into a results file, in
    place of the one there, or at its end."""
    old = ""
    if os.path.exists(path):
        with open(path) as f:
            old = f.read()
    at = old.find("\n" + section + "\n")
    if at < 0:
        new = (old.rstrip("\n") + "\n\n" if old else "") + text
    else:
        nxt = old.find("\n## ", at + 1)
        new = old[:at + 1] + text + (old[nxt:] if nxt >= 0 else "")
    with open(path, "w") as f:
        f.write(new)


def save_json(bench, path):
    """The raw figures of the run beside the results."""
    def plain(v):
        if isinstance(v, datetime.datetime):
            return v.isoformat()
        raise TypeError(type(v))
    with open(path, "w") as f:
        json.dump(bench.results, f, default=plain, indent=1)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--h1-port", type=int, required=True)
    p.add_argument("--h2-port", type=int, required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--command", default="bench/run.sh")
    p.add_argument("--quick", action="store_true", help="one short run of each, to try the setup")

    def steps(text):
        names = [x.strip() for x in text.split(",") if x.strip()]
        unknown = [x for x in names if x not in STEPS]
        if unknown or not names:
            raise argparse.ArgumentTypeError(f"unknown step {', '.join(unknown)}; the steps: {','.join(STEPS)}")
        return names
    p.add_argument("--only", type=steps, help="run only these steps, comma-separated: " + ",".join(STEPS))
    args = p.parse_args()
    if os.geteuid() == 0:
        # Other load on a shared machine takes less from the processes measured.
        os.setpriority(os.PRIO_PROCESS, 0, -10)
    bench = Bench(args)
    bench.event_bytes = event_bytes(bench.micro)
    bench.run()
    save_json(bench, os.path.join(bench.work, "results.json"))
    write_results(bench, args.out, args.command)
    say(f"wrote {args.out}")


def event_bytes(micro):
    out = subprocess.run([micro, "--benchmark_filter=BM_ParserFeed/65536", "--benchmark_min_time=0.01",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True).stdout
    return json.loads(out)["benchmarks"][0]["event_bytes"]


if __name__ == "__main__":
    sys.exit(main())
