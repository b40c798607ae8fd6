#!/usr/bin/env python3
"""What an eventfilter on the daemon's manager account saves: the daemon's
log lines and CPU time per call, with the events an Asterisk 22 sends to a
manager user with `read = call,agent` and no filter, against only those an
eventfilter keeping the recommended `events` list lets through.

The recordings in tests/data/asterisk22 (a real Asterisk 22, `read = all`)
are replayed to the daemon through the loopback fake of the PBX, each time
with fresh Uniqueid-like values; the collector and PubNub are the e2e fakes.
The configuration sets the recommended `events` list in both runs, so the
same events are forwarded; only what the daemon reads and drops differs.

The fakes listen on the e2e ports (18443, 18490): run it in a network
namespace of its own, with the e2e build of the daemon:

    cmake --build build-docs --target quorvel-e2e -j2
    unshare -rn sh -c 'ip link set lo up; python3 bench/eventfilter.py \\
        --bin build-docs/quorvel-e2e --certs build-docs/e2e-certs --out bench/RESULTS.md'
"""
import datetime
import os
import re
import shutil
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from bench import e2e_parser, write_section  # noqa: E402

SECTION = "## The eventfilter"
RECORDINGS = os.path.join(ROOT, "tests", "data", "asterisk22")
GREETING = b"Asterisk Call Manager/11.0.0\r\n"  # what Asterisk 22 says
EVENTS = ["DialBegin", "DialEnd", "BridgeEnter", "BridgeLeave", "Hangup",
          "QueueCallerJoin", "QueueCallerLeave", "QueueMemberAdded", "QueueMemberRemoved",
          "QueueMemberPause", "QueueMemberStatus", "BlindTransfer", "AttendedTransfer",
          "ConfbridgeJoin", "ConfbridgeLeave"]
READ = {"call", "agent"}  # the account's read classes
STAMP = re.compile(rb"\b1797\d{6}\b")  # Uniqueid, Linkedid, LoginTime... of the recordings


def recordings():
    """{name: [(raw, type, classes)]}: the events of each recording, in order."""
    out = {}
    for name in sorted(n for n in os.listdir(RECORDINGS) if n.endswith(".ami")):
        with open(os.path.join(RECORDINGS, name), "rb") as f:
            messages = f.read().split(b"\r\n\r\n")
        events = []
        for message in messages:
            fields = dict(line.split(b": ", 1) for line in message.split(b"\r\n") if b": " in line)
            if b"Event" in fields:
                classes = set(fields.get(b"Privilege", b"").decode().split(",")) - {"all"}
                events.append((message + b"\r\n\r\n", fields[b"Event"].decode(), classes))
        out[name] = events
    return out


# What Asterisk writes to the account: without a filter, every event of its
# read classes; with the eventfilter, those of the listed types; and, to tell
# their cost apart, the events the filter keeps out alone.
KINDS = {"no filter": lambda t: True, "eventfilter": lambda t: t in EVENTS,
         "kept out only": lambda t: t not in EVENTS}


def streams(kind):
    """{name: (bytes, forwarded, events)} per recording. FullyBooted and
    SuccessfulAuth (system, security) belong to the recording's own login;
    the fake sends its FullyBooted at the daemon's."""
    out = {}
    for name, events in recordings().items():
        kept = [(raw, t) for raw, t, classes in events if classes & READ and KINDS[kind](t)]
        out[name] = (b"".join(raw for raw, _ in kept), sum(t in EVENTS for _, t in kept), len(kept))
    return out


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def run(kind, replays, rate, workdir, certs):
    """One fresh daemon, `replays` recordings replayed (the four in turn) at
    `rate` a second. Returns the figures per replayed recording."""
    _, cert, key = certs
    data = streams(kind)
    names = sorted(data)
    ami = harness.FakeAMI(username=harness.AMI_USERNAME, secret=harness.AMI_SECRET, greeting=GREETING)
    collector = harness.FakeCollector(harness.COLLECTOR_PORT, certfile=cert, keyfile=key)
    pubnub = harness.FakePubNub(harness.PUBNUB_PORT, harness.PUBLISH_KEY, harness.SUBSCRIBE_KEY,
                                harness.SECRET_KEY)
    harness.write_config(workdir, harness.default_settings(ami.port, events=EVENTS))
    daemon = harness.Daemon(workdir)
    try:
        ami.wait_for_login()
        daemon.wait_for_log("invalid event type FullyBooted")
        time.sleep(1)
        mark, posts0, ticks0 = daemon.mark(), len(collector.requests), cpu_ticks(daemon.pid)
        start, expected, sent = time.monotonic(), 0, 0
        for i in range(replays):
            raw, forwarded, count = data[names[i % len(names)]]
            ami.send_raw(STAMP.sub(lambda m: b"%d" % (int(m.group()) + i * 100000), raw))
            expected += forwarded
            sent += count
            time.sleep(max(0.0, start + (i + 1) / rate - time.monotonic()))
        deadline = time.monotonic() + 60
        while len(collector.requests) - posts0 < expected and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(1)
        ticks = cpu_ticks(daemon.pid) - ticks0
        lines = daemon.stderr[mark:].splitlines()
        posts = [r for r in collector.requests[posts0:] if r.endpoint == "receive"]
    finally:
        daemon.stop()
        for fake in (ami, collector, pubnub):
            fake.close()
    dropped = [line for line in lines if " invalid event type " in line]
    hashes = {r.json()["eventHash"] for r in posts}
    if len(posts) != expected or len(hashes) != expected or any("queue full" in line for line in lines):
        sys.exit(f"run {kind}: {len(posts)} posts "
                 f"({len(hashes)} distinct) of {expected}:\n" + "\n".join(lines[-20:]))
    return {"events": sent / replays, "forwarded": expected / replays,
            "lines": len(lines) / replays, "dropped_lines": len(dropped) / replays,
            "log_bytes": sum(len(line) + 1 for line in lines) / replays,
            "cpu_ms": ticks * 1000 / os.sysconf("SC_CLK_TCK") / replays}


def section(results, replays, repeats, rate, command):
    med = {k: {f: statistics.median(r[f] for r in runs) for f in runs[0]} for k, runs in results.items()}
    a, b, c = med["no filter"], med["eventfilter"], med["kept out only"]
    cpu = lambda k: f"{med[k]['cpu_ms']:.2f} (runs " + ", ".join(f"{r['cpu_ms']:.2f}" for r in results[k]) + ")"
    diffs = [x["cpu_ms"] - y["cpu_ms"] for x, y in zip(results["no filter"], results["eventfilter"])]
    spread = max(r["cpu_ms"] for r in results["no filter"]) - min(r["cpu_ms"] for r in results["no filter"])
    row = lambda title, f, fmt: f"| {title} | " + " | ".join(format(m[f], fmt) for m in (a, b, c)) + " |"
    w = [SECTION, "",
         f"Run on {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC with `{command}`"
         f" in a network namespace of its own: {repeats} runs of each kind, in turn, each a fresh daemon"
         f" (the e2e build) reading {replays:,} replays of the four Asterisk 22 recordings in"
         f" tests/data/asterisk22 ({rate} a second, each with fresh Uniqueid-like values), with the"
         " recommended `events` list configured. \"No filter\" is every event Asterisk sends a manager"
         " account with `read = call,agent` (the recordings' events of the call and agent classes);"
         " \"eventfilter\" only those of the listed types; \"kept out only\" the others, which the filter"
         " saves. Figures per replayed recording (three of the four are a call), the median of the"
         f" runs; load average {os.getloadavg()[0]:.1f} at the end (the machine is shared).", "",
         "| Per replayed recording | No filter | eventfilter | Kept out only |", "|---|---|---|---|",
         row("Events read", "events", ".1f"), row("Events forwarded", "forwarded", ".1f"),
         row("Log lines", "lines", ".1f"), row("... of them `invalid event type`", "dropped_lines", ".1f"),
         row("Log bytes", "log_bytes", ",.0f"),
         f"| Daemon CPU (user + system), ms | {cpu('no filter')} | {cpu('eventfilter')}"
         f" | {cpu('kept out only')} |", "",
         f"The events the filter keeps out cost the daemon {c['cpu_ms'] * 1000 / c['events']:.1f} us each"
         " (read, parsed, logged as `invalid event type`; the \"kept out only\" runs, where nothing is"
         f" forwarded): {c['cpu_ms']:.2f} ms per replayed recording, against {b['cpu_ms']:.2f} ms for"
         " forwarding what the filter keeps (TLS and HTTP/1.1 to the Python fake collector). Each"
         " run without the filter against the run with it that followed: "
         + ", ".join(f"{d:+.2f}" for d in diffs) + f" ms (median {statistics.median(diffs):+.2f});"
         f" the runs without the filter alone spread over {spread:.2f} ms. The log went to a pipe;"
         " under systemd the journal's own work for each line comes on top.", ""]
    return "\n".join(w) + "\n"


def main():
    p = e2e_parser(__doc__)
    p.add_argument("--replays", type=int, default=2000)
    p.add_argument("--rate", type=int, default=50, help="recordings replayed a second")
    a = p.parse_args()
    os.environ["QUORVEL_BIN"] = os.path.abspath(a.bin)
    certs = harness.make_certs(os.path.abspath(a.certs))
    results = {kind: [] for kind in KINDS}
    for _ in range(a.repeats):
        for kind in results:
            workdir = harness.make_workdir()
            try:
                results[kind].append(run(kind, a.replays, a.rate, workdir, certs))
            finally:
                shutil.rmtree(workdir, ignore_errors=True)
            print(kind, results[kind][-1], file=sys.stderr)
    command = "python3 bench/eventfilter.py" + "".join(
        f" --{name} {value}" for name, value, default in
        (("replays", a.replays, 2000), ("rate", a.rate, 50), ("repeats", a.repeats, 5)) if value != default)
    text = section(results, a.replays, a.repeats, a.rate, command)
    if a.out:
        write_section(a.out, SECTION, text)
    print(text, end="")


if __name__ == "__main__":
    main()
