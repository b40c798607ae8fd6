"""End-to-end fault injection: a storm of AMI events while forwarding is
switched by commands and the PBX drops the session; descriptors across a
thousand AMI session starts, dropped sessions and collector disconnects; the
daemon under an address-space limit and under a low descriptor limit."""

import collections
import os
import random
import re
import stat
import time
import unittest
from unittest import mock

import harness
from fakes.ami_server import GREETING, render
from harness import COMMAND_CHANNEL, MONITOR_CHANNEL, ORGANIZATION, Fault
from test_forwarding import FORWARDED, fingerprint
from test_messaging import MessagingCase, get_status_body

# Types the daemon reads and drops: other AMI events and near misses.
DROPPED = ("Newchannel", "VarSet", "Newexten", "RTCPSent", "DialBegin", "hangup",
           "QueueMember", "BridgeEnterX")
INVALID = "invalid event type "
# A low descriptor limit under which the daemon still starts and works.
DESCRIPTOR_LIMIT = 24
FULLY_BOOTED = "invalid event type FullyBooted"


def call_event(tag, kind="Hangup", pad=0):
    """An event whose Uniqueid, and so its fingerprint, is its own."""
    fields = [("Event", kind), ("Privilege", "call,all"), ("Channel", f"SIP/{tag}"),
              ("Uniqueid", f"{tag}")]
    if pad:
        fields.append(("Variable", "x" * pad))
    return fields


class Posts:
    """The collector's posts, indexed by eventHash as they arrive."""

    def __init__(self, collector):
        self.collector = collector
        self.seen = 0
        self.count = collections.Counter()
        self.events = {}

    def refresh(self):
        requests = self.collector.requests
        for req in requests[self.seen:]:
            if req.endpoint == "receive":
                event = req.json()
                self.count[event["eventHash"]] += 1
                self.events.setdefault(event["eventHash"], event)
        self.seen = len(requests)
        return self

    def wait_for(self, hashes, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            missing = set(hashes) - self.refresh().count.keys()
            if not missing:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(missing)} of {len(hashes)} events not posted "
                                     f"within {timeout}s")
            time.sleep(0.05)

    def settle(self, quiet=1.0, timeout=30.0):
        """Waits until no post has come for `quiet` seconds."""
        deadline = time.monotonic() + timeout
        last, since = -1, time.monotonic()
        while time.monotonic() - since < quiet:
            if time.monotonic() > deadline:
                raise AssertionError("posts still arriving")
            if len(self.collector.requests) != last:
                last, since = len(self.collector.requests), time.monotonic()
            time.sleep(0.1)
        return self.refresh()


class FaultCase(MessagingCase):
    def setUp(self):
        super().setUp()
        self.sent = {}  # eventHash -> fields of every whole event the PBX sent
        self.posts = Posts(self.collector)

    def send_events(self, events, tail=b""):
        """Writes the events in one burst (and `tail`, bytes that end no
        message); returns their fingerprints."""
        hashes = []
        for fields in events:
            digest = fingerprint(ORGANIZATION, fields)
            self.assertNotIn(digest, self.sent, "every event of a test is its own")
            self.sent[digest] = fields
            hashes.append(digest)
        self.ami.send_raw(b"".join(render(fields) for fields in events) + tail)
        return hashes

    def dropped_lines(self, since):
        return self.daemon.stderr[since:].count(INVALID)

    def wait_until(self, predicate, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                self.fail(f"{what} within {timeout}s\n{self.daemon.describe()}")
            time.sleep(0.05)

    def wait_relogin(self, n, mark):
        """The n-th login, the connect notice and the PBX's first event:
        forwarding is on again."""
        self.ami.wait_for_login(n=n, timeout=10)
        self.daemon.wait_for_log("Connected to AMI .*", since=mark)
        self.daemon.wait_for_log(FULLY_BOOTED, since=mark)

    def assert_posts_sound(self):
        """Nothing posted twice, nothing posted that the PBX did not send
        whole, and each post carries the lines of the event it fingerprints."""
        posts = self.posts.settle()
        twice = [h for h, n in posts.count.items() if n > 1]
        self.assertEqual(twice, [], "events posted more than once")
        unknown = [posts.events[h]["event"][:200] for h in posts.count if h not in self.sent]
        self.assertEqual(unknown, [], "posts of events never sent")
        for digest, event in posts.events.items():
            lines = sorted(f"{n}: {v}" for n, v in self.sent[digest])
            if sorted(event["event"].split("\r\n")) != lines:
                self.fail(f"post {event} does not hold {lines}")
        return posts


class StormTest(FaultCase):
    """20,000 events, forwarded types and others mixed, in bursts. A burst
    that the daemon reads whole under one forwarding state and one session
    is exact: with forwarding on every forwarded type is posted once, with
    it off nothing is. So is a burst after which the PBX closes the session
    (the daemon reads up to the end of the stream), but not the message the
    close cuts in two. A burst during which a command switches forwarding,
    or after which the PBX resets the session, may lose events but never
    posts one twice."""

    def test_event_storm_through_switches_and_dropped_sessions(self):
        self.start_subscribed()
        rng = random.Random(7)
        kinds = FORWARDED + DROPPED
        seq = iter(range(10 ** 6))
        must, never = set(), set()
        forwarding, logins, total = True, 1, 0

        def burst(n):
            return [call_event(f"storm.{next(seq)}", rng.choice(kinds)) for _ in range(n)]

        def forwarded(events, hashes):
            return {h for f, h in zip(events, hashes) if f[0][1] in FORWARDED}

        plan = [("exact", 1500), ("switch", "EVENTS_OFF"), ("exact", 1500),
                ("switch_during", "EVENTS_ON", 1500), ("exact", 1500),
                ("switch_during", "EVENTS_OFF", 1500), ("exact", 1000),
                # Forwarding off: the burst is dropped whole; the new session
                # turns forwarding on again.
                ("drop", "close", 1500), ("exact", 1500),
                ("drop", "reset", 1500), ("exact", 1000),
                ("switch_during", "EVENTS_OFF", 1000), ("switch_during", "EVENTS_ON", 1000),
                ("drop", "close", 1000), ("switch", "EVENTS_OFF"), ("exact", 1000),
                ("drop", "reset", 1000), ("exact", 1000)]
        for step in plan:
            kind, arg = step[0], step[-1]
            mark = self.daemon.mark()
            if kind == "switch":
                self.send({"command": arg})
                forwarding = arg == "EVENTS_ON"
                continue
            events = burst(arg)
            total += len(events)
            if kind == "exact":
                hashes = self.send_events(events)
                wanted = forwarded(events, hashes) if forwarding else set()
                must |= wanted
                never |= set(hashes) - wanted
                self.posts.wait_for(wanted)
                self.wait_until(lambda: self.dropped_lines(mark) >= len(events) - len(wanted),
                                f"{len(events) - len(wanted)} dropped events logged")
                self.assertEqual(self.dropped_lines(mark), len(events) - len(wanted))
            elif kind == "switch_during":
                # The burst is spread over about half a second, so that the
                # command lands in its midst.
                before, hashes = len(self.responses()), []
                for n in range(0, len(events), 25):
                    if n == len(events) // 4:
                        self.pubnub.inject(COMMAND_CHANNEL, {"command": step[1]})
                    hashes += self.send_events(events[n:n + 25])
                    time.sleep(0.01)
                self.pubnub.wait_for_published(before + 1, MONITOR_CHANNEL)
                forwarding = step[1] == "EVENTS_ON"
                never |= set(hashes) - forwarded(events, hashes)
                # Each event is either logged as dropped or posted.
                self.wait_until(lambda: self.dropped_lines(mark) + len(
                    set(hashes) & self.posts.refresh().count.keys()) >= len(events),
                    "every event of the burst handled")
            else:
                # The PBX drops the session right after the burst, in the
                # middle of a message that therefore never arrives whole.
                partial = f"Event: Hangup\r\nUniqueid: partial.{total}\r\nChan".encode()
                hashes = self.send_events(events, tail=partial)
                wanted = forwarded(events, hashes) if forwarding else set()
                never |= set(hashes) - wanted
                if step[1] == "close":
                    must |= wanted  # the end of the stream comes after the burst
                (self.ami.close_connections if step[1] == "close"
                 else self.ami.reset_connections)()
                logins += 1
                self.wait_relogin(logins, mark)
                forwarding = True

        self.assertEqual(total, 20000)
        posts = self.assert_posts_sound()
        self.assertEqual(len(must - posts.count.keys()), 0, "events that must be posted")
        self.assertEqual(len(never & posts.count.keys()), 0, "events that must not be posted")
        self.assertTrue(self.daemon.alive())
        self.assertEqual(self.daemon.count_log("Connected to AMI .*"), logins)


def census(pid):
    """The daemon's descriptors: TCP sockets by remote port ("tcp <port>"),
    TCP sockets the peer has closed ("close-wait <port>"), and every other
    kind by what its link names ("anon_inode:[eventfd]", "pipe", ...)."""
    tcp = {}
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for row in (line.split() for line in f.readlines()[1:]):
                tcp[row[9]] = (int(row[2].rsplit(":", 1)[1], 16), row[3])
    kinds = collections.Counter()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        match = re.fullmatch(r"socket:\[(\d+)\]", target)
        if match and match.group(1) in tcp:
            port, state = tcp[match.group(1)]
            kinds[f"{'close-wait' if state == '08' else 'tcp'} {port}"] += 1
        else:
            kinds[re.sub(r":\[\d+\]$", "", target)] += 1
    return kinds


def steady_census(pid, timeout=10.0):
    """census() at a moment when the daemon runs no child process (a
    statistics sample holds pipes meanwhile) and nothing changed in 0.2 s."""
    deadline, previous = time.monotonic() + timeout, None
    while time.monotonic() < deadline:
        children = []
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                children += f.read().split()
        current = None if children else census(pid)
        if current is not None and current == previous:
            return current
        previous = current
        time.sleep(0.2)
    raise AssertionError(f"the daemon's descriptors kept changing for {timeout}s")


def others(kinds):
    return {k: n for k, n in kinds.items() if not k.startswith(("tcp ", "close-wait "))}


class DescriptorTest(FaultCase):
    """Descriptors come back to their count after a thousand AMI session
    starts, dropped and refused sessions, and collector connections that
    the collector closed. A session reconnects only a second after losing
    its connection, so a thousand reconnects would take a quarter of an
    hour: the thousand here are sessions that EVENTS_ON starts while the PBX
    has never greeted, each replacing the one before, the last of every
    hundred with its connection open."""

    def test_descriptors_return_to_baseline(self):
        ami_port = f"tcp {self.ami.port}"
        pubnub_port = f"tcp {harness.PUBNUB_PORT}"
        collector_port = f"tcp {harness.COLLECTOR_PORT}"
        # The PBX takes connections but never greets: the daemon never counts
        # as connected to AMI, and each EVENTS_ON starts a new session that
        # replaces the one before.
        self.ami.greeting = None
        self.daemon = self.start_daemon()
        self.pubnub.wait_for_held_poll(COMMAND_CHANNEL)
        self.wait_until(lambda: self.daemon.count_log("Grant success .*") == 4, "4 grants")

        def newest_alone():
            """The newest connection is the only one open, and stays so."""
            for _ in range(2):
                *older, newest = self.ami.connections or [None]
                if newest is None or newest.closed or not all(c.closed for c in older):
                    return False
                time.sleep(0.3)
            return True

        starts = 0
        for batch in range(10):
            connections = self.ami.connection_count
            self.pubnub.inject_batch(COMMAND_CHANNEL, [{"command": "EVENTS_ON"}] * 100)
            starts += 100
            self.pubnub.wait_for_published(starts, MONITOR_CHANNEL, timeout=30)
            # The last session started connects a second later; every session
            # it replaced has closed its connection, if it had opened one.
            self.wait_until(lambda: self.ami.connection_count > connections and newest_alone(),
                            "the newest session connected, the others closed", timeout=10)
            if batch == 0:
                baseline = steady_census(self.daemon.pid)
        self.assertEqual(self.daemon.count_log("Connecting AMI for first time"), starts)
        self.assertEqual(self.daemon.count_log("Attempting to connect to AMI"), starts + 1)
        current = self.ami.connections[-1]
        after_starts = steady_census(self.daemon.pid)
        self.assertEqual(others(after_starts), others(baseline), after_starts)
        self.assertEqual(after_starts[ami_port], 1, after_starts)
        self.assertLessEqual(after_starts[pubnub_port], baseline[pubnub_port] + 1, after_starts)

        # Now the PBX greets; then it ends the session in each of its ways.
        mark = self.daemon.mark()
        self.ami.greeting = GREETING
        current.send(GREETING)
        logins = 1
        self.wait_relogin(logins, mark)
        for how in ("close", "reset", "refuse", "close", "reset", "refuse", "close"):
            mark = self.daemon.mark()
            if how == "refuse":
                self.ami.secret = "changed"
                self.ami.close_connections()
                self.daemon.wait_for_log("Error: Asterisk login error: .*", since=mark,
                                         timeout=10)
                self.ami.secret = harness.AMI_SECRET
            elif how == "close":
                self.ami.close_connections()
            else:
                self.ami.reset_connections()
            logins += 1
            self.wait_relogin(logins, mark)

        # Deliveries open many collector connections; the collector closes them.
        hashes = self.send_events([call_event(f"fd.{n}") for n in range(300)])
        self.posts.wait_for(hashes)
        busy = census(self.daemon.pid)
        self.assertGreater(busy[collector_port], 1, busy)
        # A connection the pool opened for the last events may still be in
        # its TLS handshake, which the collector has not taken yet: close
        # once the collector holds every connection the daemon holds.
        self.wait_until(lambda: census(self.daemon.pid)[collector_port]
                        == self.collector.open_connections,
                        "the collector holds every connection the daemon opened", timeout=10)
        self.collector.close_connections()
        self.wait_until(lambda: census(self.daemon.pid)[collector_port] == 0,
                        "the daemon sees every collector connection closed")
        # Connections the peer closed are let go when the client next opens one.
        for n in range(2):
            self.posts.wait_for(self.send_events([call_event(f"fd.after.{n}")]))
            time.sleep(1.2)
        final = steady_census(self.daemon.pid)
        self.assertEqual(others(final), others(baseline), final)
        self.assertEqual(final[ami_port], 1, final)
        self.assertLessEqual(final[pubnub_port], baseline[pubnub_port] + 1, final)
        self.assertLessEqual(final[collector_port], 1, final)
        self.assertEqual(sum(n for k, n in final.items() if k.startswith("close-wait")), 0, final)
        self.assertLessEqual(sum(final.values()), sum(baseline.values()) + 2,
                             f"baseline {baseline}\nfinal {final}")
        self.assert_posts_sound()


def sanitized(binary):
    """True for a build with a sanitizer: its runtime reserves terabytes of
    address space and needs descriptors of its own."""
    with open(binary, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__tsan_init" in data


class LimitsTest(FaultCase):
    def start_limited(self, option, value):
        """Starts the daemon through a shell that sets `ulimit -<option>` and
        execs it (same pid), and waits until it is subscribed and logged in."""
        wrapper = os.path.join(self.workdir, "limited")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/bash\nulimit -{option} {value} || exit 99\n'
                    f'exec "{harness.daemon_binary()}" "$@"\n')
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
        with mock.patch.dict(os.environ, QUORVEL_BIN=wrapper):
            daemon = self.start_subscribed()
        with open(f"/proc/{daemon.pid}/limits") as f:
            return daemon, f.read()

    def assert_answers_status(self):
        [reply] = self.send({"command": "GET_STATUS"})
        self.assertResponse(reply, "GET_STATUS", get_status_body("true", True))

    def test_address_space_limit(self):
        # The daemon maps about 40 MiB, its HTTP worker's malloc arena
        # reserves 64 MiB more and each thread an 8 MiB stack: it works from
        # about 120 MiB. 160 MiB leaves room for a burst and is still below
        # what it reserves when nothing holds it back (about 170 MiB).
        if sanitized(harness.daemon_binary()):
            self.skipTest("a sanitizer build cannot run under an address-space limit")
        kib = 160 * 1024
        _, limits = self.start_limited("v", kib)
        self.assertRegex(limits, rf"Max address space\s+{kib * 1024}\s+{kib * 1024}\s+bytes")
        hashes = self.send_events([call_event(f"vm.{n}", pad=300) for n in range(3000)])
        self.posts.wait_for(hashes, timeout=60)
        self.assert_posts_sound()
        self.assert_answers_status()

    def cpu_seconds(self):
        with open(f"/proc/{self.daemon.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def open_descriptors(self):
        return len(os.listdir(f"/proc/{self.daemon.pid}/fd"))

    def skip_if_sanitized(self):
        # UBSan checks a dynamic type by writing the vtable to a pipe it
        # opens: with no descriptor left it reports a false "invalid vptr".
        if sanitized(harness.daemon_binary()):
            self.skipTest("a sanitizer build reports false errors without descriptors")

    def test_descriptor_limit(self):
        # At rest the daemon holds about 15 descriptors (standard streams,
        # event loop, HTTP worker, PubNub connections, the AMI session), so
        # a burst of deliveries to a collector that never answers takes
        # every free one (the HTTP client opens up to 32 connections).
        self.skip_if_sanitized()
        limit = DESCRIPTOR_LIMIT
        _, limits = self.start_limited("n", limit)
        self.assertRegex(limits, rf"Max open files\s+{limit}\s+{limit}\s+files")
        self.assertLess(self.open_descriptors(), limit - 4)

        self.collector.set_fault(Fault.hang(), "receive")
        mark = self.daemon.mark()
        # The PBX drops the session just after the burst: its descriptor is
        # taken by a delivery before the daemon connects again.
        self.send_events([call_event(f"starved.{n}") for n in range(80)])
        self.ami.close_connections()
        self.daemon.wait_for_log("Error: AMI TCP ERROR: EOF", since=mark)
        failed = self.daemon.wait_for_log("Error: AMI Reconnect failed", since=mark, timeout=5)
        self.assertEqual(self.open_descriptors(), limit)
        cpu, wall = self.cpu_seconds(), time.monotonic()
        self.daemon.wait_for_log("Error: AMI Reconnect failed", since=failed.end(), timeout=5)
        time.sleep(2)
        used, wall = self.cpu_seconds() - cpu, time.monotonic() - wall
        self.assertLess(used, 0.25 * wall, f"{used:.2f} s of CPU in {wall:.1f} s while starved")
        retries = self.daemon.count_log("Error: AMI Reconnect failed", since=mark)
        self.assertLessEqual(retries, 8, "about one attempt a second")
        self.assertTrue(self.daemon.alive())

        # The collector gives up the held requests: descriptors come free,
        # the session comes back, and new events and commands go through.
        mark = self.daemon.mark()
        self.collector.clear_faults()
        self.wait_relogin(2, mark)
        for burst in range(8):  # small bursts: see the next test
            self.posts.wait_for(self.send_events([call_event(f"recovered.{burst}.{n}")
                                                  for n in range(5)]))
        self.assert_answers_status()
        self.assert_posts_sound()
        self.assertLess(self.open_descriptors(), limit)

    def test_a_burst_beyond_the_free_descriptors_is_delivered(self):
        # The collector answers every post a second late, so that each post
        # holds its connection, and the burst needs more connections than
        # there are free descriptors: posts that find none wait for one
        # instead of being lost.
        self.skip_if_sanitized()
        self.start_limited("n", DESCRIPTOR_LIMIT)
        self.collector.set_fault(Fault.slow(1.0), "receive")
        hashes = self.send_events([call_event(f"burst.{n}") for n in range(60)])
        time.sleep(0.5)
        # Posts that wait for a free connection come at least once a second.
        posted = self.posts.settle(quiet=2.5, timeout=60).count
        self.assertEqual(len(set(hashes) - posted.keys()), 0)


if __name__ == "__main__":
    unittest.main()
