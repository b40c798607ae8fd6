#!/usr/bin/env python3
"""The sandbox: a daemon built against loopback origins, with everything it
talks to running on this machine and printing what it sees.

    sandbox/run.sh                      builds the daemon, then runs this
    sandbox/sandbox.py --daemon PATH --certs DIR [--asterisk 11] [--speed 2]
                       [--outage S]

Starts, on 127.0.0.1:
  - a collector (HTTPS, with a throwaway CA that the sandbox build trusts)
    that prints each event it receives;
  - a PubNub-compatible server (grant, publish, subscribe, time) that prints
    the grants, the commands published on the command channel and the
    daemon's answers on the monitor channel;
  - a PBX: an AMI endpoint that plays call flows (pbx_sim.py);
then the daemon, in a working directory holding its quorvel.yaml and its
spool (the directory spool/ there). Every line is prefixed with its time and
source. Stops on Ctrl-C (or after --duration seconds), and ends when the
daemon does.

Once the collector has printed its first OUTAGE_AFTER events, it goes down
for --outage seconds (10 by default, 0: never): connections are refused and
those open are cut. The daemon keeps what it reads in its spool meanwhile,
which the sandbox shows by counting the spool's records with SQLite, and
resends it once the collector is back.

The daemon's RESTART command runs "service quorvel restart". The sandbox puts
its own stand-in of service(8) (sandbox/bin/service) first on the daemon's
PATH: it asks the sandbox, through a pipe, to restart the sandbox's daemon,
which the sandbox does and says, as the service manager would. The host's
service manager is never asked, so a quorvel.service installed on the same
host is left alone.

Send commands from another terminal with sandbox/quorvel-cmd.
"""

import argparse
import json
import os
import queue
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

import spool_store

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import harness  # noqa: E402
import settings  # noqa: E402
from fakes.ami_server import FakeAMI  # noqa: E402
from fakes.collector import FakeCollector  # noqa: E402
from fakes.pubnub_server import FakePubNub  # noqa: E402
from pbx_sim import PBXSimulator  # noqa: E402

COLOURS = {"collector": "32", "pubnub": "36", "pbx": "33", "daemon": "35", "sandbox": "1"}
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
RESTART_DELAY = 0.5  # seconds from "service quorvel restart" to the daemon's stop
OUTAGE_AFTER = 8  # events the collector prints before its outage
STOP_WAIT = 10  # seconds a stopping daemon is given (it takes at most 5) before a kill


class Console:
    """One line per thing seen, from several threads."""

    def __init__(self, colour):
        self._lock = threading.Lock()
        self._colour = colour

    def say(self, source, text):
        stamp = time.strftime("%H:%M:%S")
        label = f"{source:<9}"
        if self._colour:
            label = f"\x1b[{COLOURS.get(source, '0')}m{label}\x1b[0m"
        with self._lock:
            print(f"{stamp} {label} {text}", flush=True)


def ami_fields(text):
    """(name, value) pairs of an event's AMI text."""
    pairs = []
    for line in text.split("\r\n"):
        name, sep, value = line.partition(": ")
        if sep:
            pairs.append((name, value))
    return pairs


SUMMARY_FIELDS = ("Channel", "DestChannel", "Destination", "Channel1", "Channel2", "SubEvent",
                  "Queue", "MemberName", "Paused", "PausedReason", "Reason", "InCall",
                  "DialStatus", "Cause-txt", "Extension", "TransferExten")


class CollectorPrinter(FakeCollector):
    """The collector: answers 200 and prints each event."""

    def __init__(self, port, certfile, keyfile, say, full):
        self.say = say
        self.full = full
        self.count = 0
        self._print_lock = threading.Lock()
        super().__init__(port, certfile=certfile, keyfile=keyfile)

    def serve(self, handler, req):
        super().serve(handler, req)
        if req.endpoint != "receive":
            self.say("collector", f"{req.method} {req.path} (not an event address)")
            return
        try:
            event = req.json()
            fields = dict(ami_fields(event["event"]))
        except (ValueError, KeyError, TypeError) as e:
            self.say("collector", f"unreadable event body ({e}): {req.body[:200]!r}")
            return
        with self._print_lock:
            self.count += 1
            number = self.count
        if self.full:
            self.say("collector", f"#{number} {req.path} {req.body.decode('utf-8', 'replace')}")
            return
        summary = " ".join(f"{k}={fields[k]}" for k in SUMMARY_FIELDS if fields.get(k))
        self.say("collector", f"#{number} {fields.get('Event', '?'):<18} {summary} "
                              f"hash={event.get('eventHash', '')[:12]}")


class PubNubPrinter(FakePubNub):
    """The PubNub-compatible server: prints grants, the daemon's first
    subscription, and every message published."""

    def __init__(self, port, say):
        self.say = say
        self._subscribed = set()
        super().__init__(port, settings.PUBLISH_KEY, settings.SUBSCRIBE_KEY, settings.SECRET_KEY)

    def serve(self, handler, req):
        if req.endpoint == "subscribe" and req.params.get("tt", "0") in ("", "0"):
            who = req.params.get("uuid", "?")
            for channel in self._channels_of(req):
                if (who, channel) not in self._subscribed:
                    self._subscribed.add((who, channel))
                    self.say("pubnub", f"{who} subscribes to {channel}")
        super().serve(handler, req)
        if req.endpoint == "grant" and req.outcome == "answered 200":
            rights = "".join(k for k in "rw" if req.params.get(k) == "1") or "-"
            self.say("pubnub", f"grant {rights} on {req.params.get('channel')} "
                               f"(signature {req.notes.get('signature')})")
        elif req.endpoint == "publish":
            for p in self.published():
                if p.request is req:
                    arrow = "<-" if p.channel.startswith(settings.COMMAND_CHANNEL_PREFIX) else "->"
                    self.say("pubnub", f"{arrow} {p.channel} {p.text}")


def write_config(workdir, ami_port, spool):
    path = os.path.join(workdir, "quorvel.yaml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"""# Written by the sandbox: points the daemon at the sandbox's PBX, and keeps
# the events in a spool of its own until the collector has taken them.
organization: "{settings.ORGANIZATION}"
username: "{settings.AMI_USERNAME}"
secret: "{settings.AMI_SECRET}"
host: "127.0.0.1"
port: "{ami_port}"
publish_key: "{settings.PUBLISH_KEY}"
subscribe_key: "{settings.SUBSCRIBE_KEY}"
secret_key: "{settings.SECRET_KEY}"
spool: {json.dumps(spool)}
spool_size: "16"
""")
    return path


def spooled(database):
    """The events waiting in the daemon's spool, counted as an operator
    would (sqlite3 -readonly DATABASE 'SELECT sum(count) FROM records'), or
    why they cannot be."""
    if not os.path.exists(database):
        return "no spool database yet"
    try:
        return f"{len(spool_store.waiting(database))} events in the spool"
    except sqlite3.Error as e:
        return f"the spool cannot be read ({e})"


class Outage:
    """The collector down for a while, once: it stops listening and cuts the
    connections open, then listens again; the sandbox shows the daemon's
    spool meanwhile."""

    def __init__(self, collector, seconds, database, say):
        self.collector, self.seconds, self.database, self.say = collector, seconds, database, say

    def run(self, stop):
        while not stop.wait(0.2):
            if self.collector.count >= OUTAGE_AFTER:
                break
        else:
            return
        self.say("sandbox", f"the collector goes down for {self.seconds:g} s: the daemon keeps "
                            f"what it reads in its spool, {self.database}")
        self.collector.stop()
        self.collector.close_connections()
        back = time.monotonic() + self.seconds
        while not stop.wait(min(3.0, max(0.0, back - time.monotonic()))):
            if time.monotonic() >= back:
                break
            self.say("sandbox", spooled(self.database))
        else:
            return
        waiting = spooled(self.database)
        self.collector.start()
        self.say("sandbox", f"the collector is back; {waiting} (sqlite3 -readonly "
                            f"{self.database} 'SELECT sum(count) FROM records'), sent at the "
                            "daemon's next try (its tries back off from 1 s to 60 s)")


def relay(pipe, say, name):
    for raw in iter(pipe.readline, b""):
        line = raw.decode("utf-8", "replace").rstrip("\n")
        say("daemon", LOG_PREFIX.sub("", line) if name == "stderr" else f"(stdout) {line}")
    pipe.close()


class ServiceRequests:
    """The pipe through which sandbox/bin/service hands over the requests
    the daemon makes of service(8): each is one line, the JSON list of its
    arguments. Held open for reading and writing, so that the stand-in's
    non-blocking open finds a reader and no end of file is ever read."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "service")
        os.mkfifo(self.path, 0o600)
        self._fd = os.open(self.path, os.O_RDWR)
        self.requests = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        with os.fdopen(self._fd, "rb", buffering=0) as pipe:
            for raw in iter(pipe.readline, b""):
                try:
                    args = json.loads(raw)
                except ValueError:
                    args = [raw.decode("utf-8", "replace").strip()]
                self.requests.put([str(a) for a in args] if isinstance(args, list) else [str(args)])


class DaemonProcess:
    """The daemon under the sandbox's supervision: started, stopped as the
    service manager stops a unit, and started again on request."""

    def __init__(self, binary, workdir, env, say):
        self.binary, self.workdir, self.env, self.say = binary, workdir, env, say
        self.process = None
        self._relays = []

    def start(self):
        self.process = subprocess.Popen([self.binary], cwd=self.workdir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=self.env, start_new_session=True)
        self._relays = [threading.Thread(target=relay, args=(stream, self.say, name), daemon=True)
                        for stream, name in ((self.process.stdout, "stdout"),
                                             (self.process.stderr, "stderr"))]
        for t in self._relays:
            t.start()
        return self.process.pid

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(STOP_WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        try:
            os.killpg(self.process.pid, signal.SIGKILL)  # shells the daemon left running
        except ProcessLookupError:
            pass
        for t in self._relays:
            t.join(2)

    def restart(self):
        self.say("sandbox", f"restarting the sandbox's daemon (pid {self.process.pid}); the "
                            "host's service manager is not asked")
        self.stop()
        self.say("sandbox", f"the sandbox's daemon started again (pid {self.start()})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--daemon", required=True, help="the daemon binary, built against the "
                        "sandbox's origins (run.sh builds it)")
    parser.add_argument("--certs", required=True,
                        help="directory of the throwaway CA (ca.pem) the daemon trusts; "
                             "created when missing")
    parser.add_argument("--collector-port", type=int, default=settings.COLLECTOR_PORT)
    parser.add_argument("--pubnub-port", type=int, default=settings.PUBNUB_PORT)
    parser.add_argument("--asterisk", choices=("11", "13"), default="13",
                        help="event names of Asterisk 13 and later (default) or of Asterisk 11")
    parser.add_argument("--speed", type=float, default=1.0, help="call flows this many times "
                        "faster")
    parser.add_argument("--workdir", help="the daemon's working directory (default: temporary)")
    parser.add_argument("--duration", type=float, help="stop after this many seconds")
    parser.add_argument("--full", action="store_true", help="print each event's whole JSON")
    parser.add_argument("--outage", type=float, default=10.0,
                        help=f"seconds the collector is down, once, after its first {OUTAGE_AFTER} "
                             "events (default 10; 0: never)")
    args = parser.parse_args()
    args.daemon = os.path.abspath(args.daemon)

    console = Console(sys.stdout.isatty() and not os.environ.get("NO_COLOR"))
    say = console.say
    _, cert, key = harness.make_certs(args.certs)
    try:
        collector = CollectorPrinter(args.collector_port, cert, key, say, args.full)
        pubnub = PubNubPrinter(args.pubnub_port, say)
    except OSError as e:
        say("sandbox", f"cannot listen on port {args.collector_port} or {args.pubnub_port}: {e}. "
                       "Another sandbox or test running? Other ports: set "
                       "QUORVEL_SANDBOX_COLLECTOR_PORT and QUORVEL_SANDBOX_PUBNUB_PORT for run.sh")
        return 1
    # Asterisk 11 greets with AMI 1.3; Asterisk 16, of the newer names, with 5.0.1.
    greeting = b"Asterisk Call Manager/1.3\r\n" if args.asterisk == "11" else b"Asterisk Call Manager/5.0.1\r\n"
    ami = FakeAMI(username=settings.AMI_USERNAME, secret=settings.AMI_SECRET, greeting=greeting)
    workdir = args.workdir or tempfile.mkdtemp(prefix="quorvel-sandbox-")
    os.makedirs(workdir, exist_ok=True)
    spool = os.path.join(os.path.abspath(workdir), "spool")
    config = write_config(workdir, ami.port, spool)
    say("sandbox", f"collector https://127.0.0.1:{collector.port}, PubNub "
                   f"http://127.0.0.1:{pubnub.port}, PBX (AMI) 127.0.0.1:{ami.port}")
    # RESTART's "service quorvel restart" finds the sandbox's stand-in first.
    control = tempfile.mkdtemp(prefix="quorvel-sandbox-service-")
    service = ServiceRequests(control)
    env = harness.daemon_env({"QUORVEL_SANDBOX_SERVICE": service.path})
    env["PATH"] = os.path.join(HERE, "bin") + os.pathsep + env.get("PATH", os.defpath)
    daemon = DaemonProcess(args.daemon, workdir, env, say)
    say("sandbox", f"starting {args.daemon} with {config} (pid {daemon.start()})")
    pbx = PBXSimulator(ami, say, dialect=args.asterisk, speed=args.speed)
    pbx.start()

    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    cmd = os.path.join(HERE, "quorvel-cmd")
    ports = ""
    if args.pubnub_port != settings.PUBNUB_PORT:
        ports = f" --origin http://127.0.0.1:{args.pubnub_port}"
    threading.Thread(target=announce_ready, args=(pubnub, say, f"{cmd}{ports}", stop),
                     daemon=True).start()
    if args.outage > 0:
        outage = Outage(collector, args.outage, os.path.join(spool, "store.db"), say)
        threading.Thread(target=outage.run, args=(stop,), daemon=True).start()

    deadline = None if args.duration is None else time.monotonic() + args.duration
    status = 0
    restart_due = None
    while not stop.wait(0.1):
        while not service.requests.empty():
            request = service.requests.get()
            text = "service " + " ".join(request)
            if request == ["quorvel", "restart"]:
                say("sandbox", f"{text}: asked of the sandbox's stand-in of service(8)")
                # The stop comes a moment after the request, as from a
                # service manager: time for the daemon to publish its answer.
                restart_due = restart_due or time.monotonic() + RESTART_DELAY
            else:
                say("sandbox", f"{text}: not played by the sandbox (only 'service quorvel "
                               "restart' is); nothing done")
        if restart_due is not None and time.monotonic() >= restart_due:
            restart_due = None
            daemon.restart()
        if daemon.process.poll() is not None:
            say("sandbox", f"the daemon ended with status {daemon.process.returncode}")
            status = 1
            break
        if deadline is not None and time.monotonic() > deadline:
            break

    say("sandbox", "stopping")
    pbx.stop()
    daemon.stop()
    shutil.rmtree(control, ignore_errors=True)
    ami.close()
    pubnub.close()
    collector.close()
    if not args.workdir:
        shutil.rmtree(workdir, ignore_errors=True)
    return status


def announce_ready(pubnub, say, cmd, stop):
    channel = settings.COMMAND_CHANNEL_PREFIX + settings.ORGANIZATION
    while not stop.is_set():
        if any(channel in r.notes.get("channels", []) for r in pubnub.held_polls()):
            say("sandbox", f"the daemon listens for commands; try: {cmd} GET_STATUS "
                           f"(or GET_STATS, EVENTS_OFF, EVENTS_ON, ORIGINATE, RESTART)")
            return
        stop.wait(0.2)


if __name__ == "__main__":
    sys.exit(main())
