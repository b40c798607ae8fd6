#!/usr/bin/env python3
"""The soak: one daemon for a long run at a steady rate of kept events, with
the PBX session dropped at intervals and the collector restarted once.
Started by bench/soak.sh, which installs the packages, makes the collector's
certificate and builds the binaries this script drives.

It checks what an operator leaves a daemon running for: memory and
descriptors that stay flat, no event lost but those the collector's restart
costs (counted), and latency that does not drift, window by window.
"""
import argparse
import collections
import datetime
import json
import math
import os
import queue
import re
import subprocess
import sys
import threading
import time

from bench import (ORG, WAIT_MS, Collector, cpu_seconds, machine, memory_kib, percentile, say,
                   write_daemon_config, write_section)

SECTION = "## Soak"
RSS_BAND_KIB = 2048          # RSS after the warm-up stays within this band
RESTART_BEFORE_MS = 1000     # a post due this long before the collector's quit counts as the restart's
RESTART_AFTER_MS = 10000     # ... and one due this long after the collector was back
MATCH_SLACK_MS = 120000      # an event not in the collector's log this long after its post is lost
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


# --- what the daemon holds ----------------------------------------------------

def descriptors(pid):
    """(all descriptors, of which sockets)."""
    total = sockets = 0
    base = f"/proc/{pid}/fd"
    for fd in os.listdir(base):
        total += 1
        try:
            if os.readlink(os.path.join(base, fd)).startswith("socket:"):
                sockets += 1
        except OSError:
            pass
    return total, sockets


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class Sampler(threading.Thread):
    """Samples the daemon once a second: (wall time, RSS KiB, descriptors,
    sockets, threads, CPU s)."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.samples = []
        self.halt = threading.Event()

    def sample(self):
        try:
            rss, _ = memory_kib(self.pid)
            fds, socks = descriptors(self.pid)
            self.samples.append((time.time(), rss, fds, socks, threads(self.pid), cpu_seconds(self.pid)[0]))
        except OSError:
            pass

    def run(self):
        while not self.halt.is_set():
            self.sample()
            self.halt.wait(1.0)

    def stop(self):
        self.halt.set()
        self.join()
        self.sample()


class LogTally(threading.Thread):
    """Reads the daemon's log: counts each distinct line (its date taken off),
    "invalid event type" lines by type, and keeps every other line in a file."""

    def __init__(self, stream, path):
        super().__init__(daemon=True)
        self.stream = stream
        self.path = path
        self.lines = collections.Counter()
        self.invalid = collections.Counter()

    def run(self):
        with open(self.path, "w") as keep:
            for raw in self.stream:
                m = LOG_LINE.match(raw.rstrip("\n"))
                text = m.group(1) if m else raw.rstrip("\n")
                if text.startswith("invalid event type "):
                    self.invalid[text[len("invalid event type "):]] += 1
                    continue
                self.lines[text] += 1
                keep.write(raw)


# --- the run --------------------------------------------------------------------

class Soak:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        build = os.path.abspath(args.build)
        self.ami_source = os.path.join(build, "bench", "ami_source")
        self.binary = os.path.join(build, "quorvel-http1" if args.http1 else "quorvel")
        self.dir = os.path.join(self.work, "soak")
        here = os.path.dirname(os.path.abspath(__file__))
        self.collector = Collector(self.work, args.h1_port, args.h2_port, os.path.join(here, "nginx.conf.in"))
        self.r = {"args": vars(args), "drops": [], "progress": []}

    def restart_collector(self):
        """A graceful quit (in-flight requests are answered, connections
        closed), the port closed until `collector_down` seconds after the
        quit, then a new nginx appending to the same log."""
        c = self.collector
        pidfile = os.path.join(c.dir, "nginx.pid")
        quit_t = time.time()
        subprocess.run(["nginx", "-p", c.dir, "-c", c.conf, "-s", "quit"], check=True, stderr=subprocess.DEVNULL)
        while os.path.exists(pidfile) and time.time() - quit_t < 30:
            time.sleep(0.05)
        forced = os.path.exists(pidfile)
        if forced:
            subprocess.run(["nginx", "-p", c.dir, "-c", c.conf, "-s", "stop"], check=False, stderr=subprocess.DEVNULL)
            while os.path.exists(pidfile):
                time.sleep(0.05)
        gone_t = time.time()
        time.sleep(max(0.0, quit_t + self.args.collector_down - time.time()))
        subprocess.run(["nginx", "-p", c.dir, "-c", c.conf], check=True)
        up_t = time.time()
        say(f"  collector restarted: quit took {gone_t - quit_t:.1f} s{' (forced)' if forced else ''},"
            f" down {up_t - quit_t:.1f} s in all")
        return {"quit": quit_t, "gone": gone_t, "up": up_t, "forced": forced}

    def run(self):
        a = self.args
        r = self.r
        r["started"] = datetime.datetime.now().astimezone()
        r["load_before"] = os.getloadavg()
        os.makedirs(self.dir, exist_ok=True)
        for name in ("sent.txt", "daemon.log"):
            if os.path.exists(os.path.join(self.dir, name)):
                os.remove(os.path.join(self.dir, name))
        self.collector.start(keepalive=a.keepalive)
        source = daemon = None
        try:
            port_file = os.path.join(self.dir, "port")
            if os.path.exists(port_file):
                os.remove(port_file)
            self.record = os.path.join(self.dir, "sent.txt")
            command = [self.ami_source, "--port-file", port_file, "--org", ORG, "--rate", str(a.rate),
                       "--seconds", str(a.seconds), "--record", self.record, "--progress"]
            if a.drop_every:
                command += ["--drop-every", str(a.drop_every), "--pbx-down", str(a.pbx_down)]
            source = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            lines = queue.Queue()

            def read_source():
                for line in source.stdout:
                    lines.put(line.strip())
                lines.put(None)
            threading.Thread(target=read_source, daemon=True).start()
            write_daemon_config(self.dir, port_file, wait_s=10)
            daemon = subprocess.Popen([self.binary], cwd=self.dir, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, text=True, errors="replace")
            tally = LogTally(daemon.stderr, os.path.join(self.dir, "daemon.log"))
            tally.start()
            if lines.get(timeout=30) != "LOGGED_IN":
                raise RuntimeError("the daemon did not log in")
            time.sleep(1.0)  # start-up work (messaging grants failing fast, the first reads) settles
            sampler = Sampler(daemon.pid)
            sampler.start()
            log_state = {}
            go = time.monotonic()
            source.stdin.write("go\n")
            source.stdin.flush()
            say(f"sending {a.rate:,}/s for {a.seconds:,} s; PBX session dropped every {a.drop_every or 'never'} s,"
                f" collector restarted at {a.restart_at} s")
            summary = None
            restart = None
            while summary is None:
                if restart is None and a.restart_at is not None and time.monotonic() - go >= a.restart_at:
                    restart = self.restart_collector()
                try:
                    line = lines.get(timeout=0.2)
                except queue.Empty:
                    if daemon.poll() is not None:
                        raise RuntimeError(f"the daemon ended (status {daemon.returncode})")
                    continue
                if line is None:
                    raise RuntimeError(f"the AMI source ended (status {source.wait()}) before its summary")
                obj = json.loads(line)
                if "progress_s" in obj:
                    r["progress"].append(obj)
                    if obj["progress_s"] % 60 == 0 and sampler.samples:
                        s = sampler.samples[-1]
                        say(f"  {obj['progress_s']:>5} s: sent {obj['kept']:,} (skipped {obj['skipped']:,}),"
                            f" arrived {self.collector.count_lines(log_state):,}, RSS {s[1] / 1024:.1f} MiB,"
                            f" {s[2]} descriptors ({s[3]} sockets), {s[4]} threads, CPU {s[5]:.1f} s")
                elif "drop" in obj:
                    r["drops"].append(obj["drop"])
                    d = obj["drop"]
                    say(f"  PBX session dropped; the daemon was back after"
                        f" {(d['login_us'] - d['closed_us']) / 1e6:.2f} s ({d['skipped']:,} events not sent)")
                elif "kept" in obj:
                    summary = obj
            r["summary"] = summary
            r["restart"] = restart
            sent_done = time.monotonic()
            # The last events arrive: wait until nothing new has come for 3 s.
            last, last_change = -1, time.monotonic()
            while time.monotonic() - sent_done < 120:
                n = self.collector.count_lines(log_state)
                if n != last:
                    last, last_change = n, time.monotonic()
                elif time.monotonic() - last_change > 3.0 and time.monotonic() - sent_done > 1.0:
                    break
                time.sleep(0.2)
            sampler.stop()
            r["samples"] = sampler.samples
            # The daemon goes first, so the source's end adds nothing to its log.
            daemon.kill()
            daemon.wait()
            source.stdin.close()
            source.wait(timeout=60)
            time.sleep(0.5)  # nginx flushes its log buffer
        finally:
            for p in (daemon, source):
                if p and p.poll() is None:
                    p.kill()
                    p.wait()
            self.collector.stop()
        tally.join(timeout=10)
        r["log_lines"] = dict(tally.lines.most_common())
        r["log_invalid"] = dict(tally.invalid.most_common())
        r["load_after"] = os.getloadavg()
        r["finished"] = datetime.datetime.now().astimezone()
        say("analysing the collector's log")
        r["analysis"] = analyze(self.record, self.collector.log, summary["start_us"], a.window, a.seconds, restart)
        figures(r, a)


# --- the analysis -----------------------------------------------------------------

def analyze(record, log, start_us, window_s, seconds, restart):
    """Matches the source's record (in send order) with the collector's log
    (in about arrival order), streaming both: an event whose post was due
    more than MATCH_SLACK_MS before the latest arrival read, and which has
    not arrived, is lost. Windows go by the events' send time."""
    nwin = max(1, math.ceil(seconds / window_s))
    wins = [{"sent": 0, "arrived": 0, "lost_restart": 0, "lost_other": 0, "lat": []} for _ in range(nwin)]
    quit_ms = restart["quit"] * 1000 if restart else None
    up_ms = restart["up"] * 1000 if restart else None
    out = {"duplicates": 0, "bad_status": 0, "requests": 0, "first_after_up_ms": None,
           "restart_lost_first_ms": None, "restart_lost_last_ms": None, "lost_other_samples": []}
    pending = {}                  # fingerprint -> arrival ms, read ahead of the record
    done_now, done_before = set(), set()  # matched lately, to tell duplicates
    chunk = -1
    horizon = [-math.inf]
    logf = open(log)

    def read_until(ms):
        for line in logf:
            parts = line.split()
            if len(parts) < 3:
                continue
            out["requests"] += 1
            at = float(parts[0]) * 1000.0
            h = parts[1]
            if parts[2] != "200":
                out["bad_status"] += 1
            if h in pending or h in done_now or h in done_before:
                out["duplicates"] += 1
            else:
                pending[h] = at
            if up_ms is not None and at >= up_ms and (out["first_after_up_ms"] is None
                                                      or at < out["first_after_up_ms"]):
                out["first_after_up_ms"] = at
            if at > horizon[0]:
                horizon[0] = at
            if at > ms:
                return

    with open(record) as f:
        for line in f:
            h, us = line.split()
            us = int(us)
            k = min(nwin - 1, max(0, (us - start_us) // (window_s * 1_000_000)))
            c = (us - start_us) // (MATCH_SLACK_MS * 1000)
            if c != chunk:
                chunk, done_before, done_now = c, done_now, set()
            post = us / 1000.0 + WAIT_MS
            if horizon[0] < post + MATCH_SLACK_MS:
                read_until(post + MATCH_SLACK_MS)
            w = wins[k]
            w["sent"] += 1
            at = pending.pop(h, None)
            if at is not None:
                done_now.add(h)
                w["arrived"] += 1
                w["lat"].append(at - post)
            elif restart and quit_ms - RESTART_BEFORE_MS <= post <= up_ms + RESTART_AFTER_MS:
                w["lost_restart"] += 1
                if out["restart_lost_first_ms"] is None:
                    out["restart_lost_first_ms"] = post
                out["restart_lost_last_ms"] = post
            else:
                w["lost_other"] += 1
                if len(out["lost_other_samples"]) < 20:
                    out["lost_other_samples"].append(post)
    read_until(math.inf)
    logf.close()
    out["unmatched_arrivals"] = len(pending)
    for w in wins:
        lat = sorted(w.pop("lat"))
        w.update(p50_ms=percentile(lat, 50), p99_ms=percentile(lat, 99),
                 max_ms=lat[-1] if lat else float("nan"))
    out["windows"] = wins
    return out


# --- the figures ------------------------------------------------------------------

def figures(r, a):
    """Per window: the samples and source ticks that fall in it, beside the
    analysis; and the goals."""
    start = r["summary"]["start_us"] / 1e6
    an = r["analysis"]
    samples = r["samples"]
    nwin = len(an["windows"])
    win_of = lambda t: min(nwin - 1, max(0, int((t - start) // a.window)))
    per = [[] for _ in range(nwin)]
    for s in samples:
        per[win_of(s[0])].append(s)
    lag = [0.0] * nwin
    for p in r["progress"]:
        k = min(nwin - 1, max(0, (p["progress_s"] - 1) // a.window))
        lag[k] = max(lag[k], p["lag_ms"])
    skipped = [0] * nwin
    for d in r["drops"]:
        skipped[win_of(d["closed_us"] / 1e6)] += d["skipped"]
    prev_cpu = samples[0][5] if samples else 0
    for k, w in enumerate(an["windows"]):
        ss = per[k]
        w["skipped"] = skipped[k]
        w["source_lag_ms"] = lag[k]
        if ss:
            w.update(rss_min=min(s[1] for s in ss), rss_max=max(s[1] for s in ss),
                     socks_max=max(s[3] for s in ss), threads_max=max(s[4] for s in ss),
                     cpu_s=ss[-1][5] - prev_cpu)
            prev_cpu = ss[-1][5]
        # Descriptors come and go with connections and child processes; a
        # leak moves the count they mostly sit at. Only what came after the
        # warm-up is judged.
        judged = [s[2] for s in ss if s[0] - start >= a.warmup]
        fds = judged or [s[2] for s in ss]
        if fds:
            w.update(fds_min=min(fds), fds_max=max(fds), fds_mode=mode(fds), fds_judged=bool(judged))

    after = [s for s in samples if s[0] - start >= a.warmup]
    g = {}
    if after:
        g["rss_at_warmup"] = after[0][1]
        g["rss_min"] = min(s[1] for s in after)
        g["rss_max"] = max(s[1] for s in after)
        g["rss_end"] = after[-1][1]
        g["rss_flat"] = g["rss_max"] - g["rss_min"] <= RSS_BAND_KIB
        g["fds_at_warmup"] = after[0][2]
        g["fds_min"] = min(s[2] for s in after)
        g["fds_max"] = max(s[2] for s in after)
        g["fds_end"] = after[-1][2]
        # No leak: no window mostly holds more than the daemon mostly held in
        # the first window's length after the warm-up, nor does it hold more
        # once the last events are in.
        base = [s[2] for s in after if s[0] - start < a.warmup + a.window] or [after[0][2]]
        g["fds_base_mode"] = mode(base)
        g["fds_top_mode"] = max(w["fds_mode"] for w in an["windows"] if w.get("fds_judged"))
        g["fds_flat"] = g["fds_top_mode"] <= g["fds_base_mode"] and g["fds_end"] <= g["fds_base_mode"]
    lost_other = sum(w["lost_other"] for w in an["windows"])
    g["lost_other"] = lost_other
    g["lost_restart"] = sum(w["lost_restart"] for w in an["windows"])
    g["sent"] = sum(w["sent"] for w in an["windows"])
    g["arrived"] = sum(w["arrived"] for w in an["windows"])
    r["goals"] = g


def mode(values):
    """The most frequent value (the higher of equally frequent ones)."""
    counts = collections.Counter(values)
    return max(counts, key=lambda v: (counts[v], v))


def section(r, a, command):
    """The soak's section of RESULTS.md."""
    L = []
    w = L.append
    g = r["goals"]
    an = r["analysis"]
    rs = r["restart"]
    s = r["summary"]
    start = s["start_us"] / 1e6
    m = machine()
    mib = lambda kib: f"{kib / 1024:.1f} MiB"
    ok = lambda b: "met" if b else "**not met**"
    proto = "HTTP/1.1 (quorvel-http1)" if a.http1 else "HTTP/2"
    w(SECTION)
    w("")
    w(describe(a))
    w("")
    minutes = round((r["finished"] - r["started"]).total_seconds() / 60)
    w(f"Run on {r['started']:%Y-%m-%d %H:%M %Z} with `{command}`"
      f" ({minutes} minute{'' if minutes == 1 else 's'}), over {proto}."
      f" Machine: {m['nproc']} cores, {m['cpu']}, Linux {m['kernel']}, nginx {m['nginx']}."
      f" Load average before/after: {r['load_before'][0]:.1f} / {r['load_after'][0]:.1f}.")
    w("")
    w("| Goal | Measured | |")
    w("|---|---|---|")
    if "rss_at_warmup" in g:
        w(f"| RSS flat within 2 MiB after the first minute | {mib(g['rss_at_warmup'])} at {a.warmup} s;"
          f" then {mib(g['rss_min'])} to {mib(g['rss_max'])} (a band of {mib(g['rss_max'] - g['rss_min'])});"
          f" {mib(g['rss_end'])} at the end | {ok(g['rss_flat'])} |")
        w(f"| Descriptors flat | {g['fds_at_warmup']} at {a.warmup} s; then {g['fds_min']} to {g['fds_max']};"
          f" mostly {g['fds_base_mode']} from {a.warmup} to {a.warmup + a.window} s, and at most"
          f" {g['fds_top_mode']} in any window;"
          f" {g['fds_end']} once the last events were in | {ok(g['fds_flat'])} |")
    where = ""
    if an["lost_other_samples"]:
        where = (" (posts due at " + ", ".join(f"{ms / 1000 - start:.1f}" for ms in an["lost_other_samples"][:5])
                 + (" s and later)" if g["lost_other"] > 5 else " s)"))
    w(f"| No event lost but during the collector's restart | {g['lost_other']:,} lost{where} of"
      f" {g['sent'] - g['lost_restart']:,} sent outside it; {an['duplicates']} duplicates,"
      f" {an['bad_status']} answers other than 200, {an['unmatched_arrivals']} arrivals of events never sent"
      f" | {ok(g['lost_other'] == 0 and an['duplicates'] == 0 and an['unmatched_arrivals'] == 0)} |")
    if rs:
        spread = ""
        if an["restart_lost_first_ms"] is not None:
            spread = (f", their posts due from {an['restart_lost_first_ms'] / 1000 - rs['quit']:+.1f} s to"
                      f" {an['restart_lost_last_ms'] / 1000 - rs['quit']:+.1f} s after the quit")
        back = (f"{an['first_after_up_ms'] / 1000 - rs['up']:.2f} s" if an["first_after_up_ms"] is not None
                else "never")
        w(f"| Lost during the collector's restart (counted) | {g['lost_restart']:,}{spread}; the collector down"
          f" {rs['up'] - rs['quit']:.1f} s (its quit took {rs['gone'] - rs['quit']:.1f} s),"
          f" at {a.rate:,}/s {a.rate * (rs['up'] - rs['quit']):,.0f} posts fall due in that time;"
          f" the first event in {back} after it was back | figure |")
    if r["drops"]:
        gaps = sorted((d["login_us"] - d["closed_us"]) / 1e6 for d in r["drops"])
        w(f"| PBX session drops | {len(r['drops'])}; logged in again {gaps[0]:.2f} to {gaps[-1]:.2f} s after the"
          f" PBX closed (its port closed {a.pbx_down:g} s of that); {sum(d['skipped'] for d in r['drops']):,}"
          f" events fell due meanwhile and were not sent | figure |")
    w(f"| Kept events | {s['kept']:,} sent, {g['arrived']:,} arrived; the source at most"
      f" {s['max_lag_ms']:.0f} ms behind its schedule | figure |")
    w("")
    w(f"Windows of {a.window:,} s by send time. Latency is the arrival at nginx less the source's write, less the"
      " daemon's 300 ms wait. RSS and descriptors are sampled each second; CPU is the daemon's in the window.")
    w("")
    w("| Window | Sent | Not sent (PBX down) | Arrived | Lost in restart | Lost otherwise | p50 ms | p99 ms"
      " | max ms | Source lag ms | RSS | Descriptors: floor, mostly, most (sockets at most) | Threads | CPU s |")
    w("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for k, x in enumerate(an["windows"]):
        lo, hi = k * a.window, min(a.seconds, (k + 1) * a.window)
        rss = f"{mib(x['rss_min'])} to {mib(x['rss_max'])}" if "rss_min" in x else "n/a"
        fds = f"{x['fds_min']}, {x['fds_mode']}, {x['fds_max']} ({x.get('socks_max', 'n/a')})" if "fds_min" in x else "n/a"
        w(f"| {lo:,}-{hi:,} s | {x['sent']:,} | {x['skipped']:,} | {x['arrived']:,} | {x['lost_restart']:,} |"
          f" {x['lost_other']:,} | {x['p50_ms']:.1f} | {x['p99_ms']:.1f} | {x['max_ms']:.1f} |"
          f" {x['source_lag_ms']:.0f} | {rss} | {fds} | {x.get('threads_max', 'n/a')} |"
          f" {x.get('cpu_s', float('nan')):.1f} |")
    w("")
    w("The daemon's log over the run, each distinct line with its count (the messaging origin is unreachable"
      " in the benchmark build, hence the grant and command channel errors). Besides these, \"invalid event"
      " type\" for the events it does not forward: "
      + (", ".join(f"{t} {n:,}" for t, n in r["log_invalid"].items()) or "none") + ".")
    w("")
    w("| Count | Line, less its date |")
    w("|---|---|")
    shown = list(r["log_lines"].items())[:30]
    for text, n in shown:
        w(f"| {n:,} | {text.replace('|', '&#124;')} |")
    if len(r["log_lines"]) > len(shown):
        w(f"| | and {len(r['log_lines']) - len(shown)} other lines: see the daemon.log beside results.json |")
    w("")
    return "\n".join(L) + "\n"


def describe(a):
    """What the soak does, for its section; the same words before and after a run."""
    return (f"`bench/soak.sh` (not run in CI) runs one daemon for {a.seconds:,} s at {a.rate:,} kept events/s"
            " from the AMI stand-in to the nginx collector"
            f" (keepalive_requests {a.keepalive:,}, so the daemon's connections are closed and reopened as they"
            " would be by a default nginx in front of a collector). "
            + (f"Every {a.drop_every:,} s the PBX drops the session as Asterisk does when it restarts: a"
               f" Shutdown event, the connection closed, its port closed for {a.pbx_down:g} s; the daemon"
               " reconnects by itself, and events that fall due while no session is logged in are not sent, as"
               " a PBX sends a manager only what happens while it is connected. " if a.drop_every else "")
            + (f"At {a.restart_at:,} s{halfway(a)}, the collector is restarted: a graceful"
               f" quit, its port closed {a.collector_down:g} s in all, then started again. An event lost"
               f" counts as the restart's when its post was due (sent + 300 ms) from {RESTART_BEFORE_MS / 1000:g}"
               f" s before the quit to {RESTART_AFTER_MS / 1000:g} s after the collector was back; any other"
               " loss fails the soak. " if a.restart_at is not None else "")
            + f"RSS must stay in a 2 MiB band after the first {a.warmup} s. Descriptors, which come and go with"
            " connections and child processes, are flat when, after those first seconds, the count the daemon"
            f" mostly holds in a window is never above the one of the first {a.window:,} s, and it holds no"
            " more once the last events are in.")


def halfway(a):
    if a.drop_every and a.restart_at % a.drop_every == a.drop_every // 2:
        return ", halfway between two drops"
    return ""


def main():
    p = argparse.ArgumentParser(description="The soak; bench/soak.sh starts it.")
    p.add_argument("--build", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--h1-port", type=int, required=True)
    p.add_argument("--h2-port", type=int, required=True)
    p.add_argument("--out", required=True, help="the results file whose soak section is written")
    p.add_argument("--command", default="bench/soak.sh")
    p.add_argument("--seconds", type=int, default=3600, help="how long the events are sent")
    p.add_argument("--rate", type=int, default=2000, help="kept events per second")
    p.add_argument("--window", type=int, help="window of the figures, s (default: a sixth of the run)")
    p.add_argument("--drop-every", type=int, help="PBX session dropped every this many s, 0: never"
                   " (default: a sixth of the run)")
    p.add_argument("--pbx-down", type=float, default=2.0, help="the PBX's port closed this long at each drop, s")
    p.add_argument("--restart-at", type=int, help="the collector restarted this many s into the run, -1: never"
                   " (default: halfway between the two drops around the middle of the run)")
    p.add_argument("--collector-down", type=float, default=5.0, help="the collector's port closed this long, s")
    p.add_argument("--warmup", type=int, default=60, help="RSS and descriptors are judged after this many s")
    p.add_argument("--keepalive", type=int, default=1000, help="nginx's keepalive_requests")
    p.add_argument("--http1", action="store_true", help="the HTTP/1.1 build (quorvel-http1)")
    a = p.parse_args()
    sixth = max(1, a.seconds // 6)
    a.window = a.window or sixth
    a.drop_every = sixth if a.drop_every is None else a.drop_every
    if a.restart_at is None:
        a.restart_at = a.seconds // 2 - a.drop_every // 2 if a.drop_every else a.seconds // 2
    elif a.restart_at < 0:
        a.restart_at = None
    if a.restart_at is not None and not 0 <= a.restart_at < a.seconds:
        p.error("--restart-at must fall within the run")
    if os.geteuid() == 0:
        os.setpriority(os.PRIO_PROCESS, 0, -10)
    soak = Soak(a)
    soak.run()
    r = soak.r
    with open(os.path.join(soak.dir, "results.json"), "w") as f:
        json.dump(r, f, default=lambda v: v.isoformat() if isinstance(v, datetime.datetime) else str(v), indent=1)
    text = section(r, a, a.command)
    write_section(a.out, SECTION, text)
    print(text)
    say(f"wrote {a.out}")
    g = r["goals"]
    met = g.get("rss_flat") and g.get("fds_flat") and g["lost_other"] == 0 and r["analysis"]["duplicates"] == 0
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
