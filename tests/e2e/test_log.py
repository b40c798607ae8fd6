"""End-to-end tests of what the log tells an operator: deliveries the
collector lost (a collector answering 500, refusing connections, hanging;
nothing while it is healthy), the PBX link (the types forwarded, a newer AMI,
why connecting or logging in fails), and the syslog priority of each line
when standard error is the systemd journal."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import harness
from fakes.ami_server import render
from harness import COLLECTOR_PORT, Fault
from test_forwarding import RECORDINGS, ForwardingTestCase, posted_field

FAILING = "Collector deliveries failing: {n} lost in the last minute (last: {reason})"
RECOVERED = "Collector deliveries recovered after {n} lost"
ABOUT_DELIVERIES = re.compile(r"^Collector deliveries ")
START_LINE = "Starting Quorvel Daemon"


def hangup(tag):
    return [("Event", "Hangup"), ("Channel", f"SIP/{tag}"), ("Uniqueid", tag)]


def failing_regex(n, reason_regex):
    """A pattern for the text of a failing line; the reason is a pattern."""
    return re.escape(FAILING.format(n=n, reason="@")).replace("@", reason_regex)


class CollectorLossTest(ForwardingTestCase):
    def burst(self, *tags):
        """The events in one write, so that their deliveries go out together."""
        self.ami.send_raw(b"".join(render(hangup(tag)) for tag in tags))

    def posted(self, tag):
        return [r for r in self.receive(0) if posted_field(r, "Uniqueid") == tag]

    def wait_posted(self, tag, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not self.posted(tag):
            if time.monotonic() > deadline:
                self.fail(f"{tag} not posted within {timeout} s")
            time.sleep(0.05)

    def test_lost_deliveries_are_logged_and_so_is_the_recovery(self):
        collector = self.collector

        def refuse():
            collector.stop()
            collector.close_connections()

        # (case, how the collector fails, how it comes back, the reason the
        # line gives (a pattern), whether the lost events reached it, seconds
        # until the first failure)
        cases = [
            ("answers 500", lambda: collector.set_fault(Fault.http(500), "receive"),
             collector.clear_faults, re.escape("HTTP 500"), True, 5),
            ("refuses connections", refuse, collector.start,
             re.escape(f"Failed to connect to 127.0.0.1 port {COLLECTOR_PORT}: "
                       "Connection refused"), False, 5),
            # A delivery's whole transfer is limited to 30 s.
            ("hangs", lambda: collector.set_fault(Fault.hang(), "receive"), collector.clear_faults,
             re.escape("Timeout was reached: Operation timed out after 30000 milliseconds"),
             True, 40),
        ]
        for n, (case, fail, heal, reason, reached, within) in enumerate(cases):
            with self.subTest(case):
                daemon, _ = self.logged_in()

                def delivery_lines():
                    return [t for t in daemon.log_lines() if ABOUT_DELIVERIES.match(t)]

                # Healthy: deliveries go through and the log says nothing.
                self.burst(f"healthy-{n}-a", f"healthy-{n}-b")
                self.wait_posted(f"healthy-{n}-a")
                self.wait_posted(f"healthy-{n}-b")
                time.sleep(0.5)
                self.assertEqual(delivery_lines(), [])

                # Failing: the first loss is written at once; the second is
                # counted for the line a minute after that one, not written.
                fail()
                mark = daemon.mark()
                self.burst(f"lost-{n}-a", f"lost-{n}-b")
                daemon.wait_for_log(failing_regex(1, reason), timeout=within, since=mark)
                time.sleep(1.0)
                self.assertEqual(len(delivery_lines()), 1, daemon.stderr[mark:])

                # Back: the first delivery that succeeds ends the outage and
                # counts every loss; nothing lost was sent again.
                heal()
                self.ami.send_event(hangup(f"back-{n}"))
                daemon.wait_for_log(re.escape(RECOVERED.format(n=2)), since=mark)
                self.wait_posted(f"back-{n}")
                self.burst(f"healthy-again-{n}")
                self.wait_posted(f"healthy-again-{n}")
                time.sleep(0.5)
                lines = delivery_lines()
                self.assertEqual(len(lines), 2, lines)
                self.assertRegex(lines[0], "^" + failing_regex(1, reason) + "$")
                self.assertEqual(lines[1], RECOVERED.format(n=2))
                for tag in (f"lost-{n}-a", f"lost-{n}-b"):
                    self.assertEqual(len(self.posted(tag)), int(reached), tag)
                self.assertTrue(daemon.alive())
                daemon.stop()


# ---- journal priorities ----------------------------------------------------

JOURNAL_LINE = re.compile(r"^<([0-7])>(.*)$")


def priority_of(text):
    """The syslog priority the journal must get for a line's text."""
    if text.startswith(("Error: ", "Could not read config file: ")):
        return 3
    if text.startswith(("AMI login as ", "Grant failed ", "Spool write failed: ", "Spool lost: ")):
        return 3
    if text.startswith(("Collector deliveries ", "Collector queue full", "The PBX runs Asterisk ",
                        "Command Channel Error: ", "Publish Stats Alert Failed", "Config value of key ",
                        "AMI message too large: ", "AMI secret sent in the clear to ", "Command ",
                        "Collector spool full: ", "Spool: ")):
        return 4
    if text.startswith("Event type ") and " only in letter case" in text:
        return 4
    if text.startswith("AMI connect to ") and " failed: " in text:
        return 4
    if text.startswith("invalid event type "):
        return 7
    return 6


def stream_of(path, inode_offset=0):
    """JOURNAL_STREAM naming the file at `path` ("<device>:<inode>")."""
    st = os.stat(path)
    return f"{st.st_dev}:{st.st_ino + inode_offset}"


class JournalCase(ForwardingTestCase):
    """The daemon's standard error is a file; JOURNAL_STREAM names that file
    (so the daemon writes as to the journal) or another inode on its device
    (so it writes as anywhere else)."""

    def run_daemon(self, cwd, stream_offset, until, setup=None):
        """Runs the daemon with standard error and output to files; `until`
        gets a function returning the stderr text so far and returns when the
        test has seen what it waits for. Returns (status, stderr, stdout)."""
        err_path, out_path = os.path.join(cwd, "stderr"), os.path.join(cwd, "stdout")
        with open(err_path, "wb") as err, open(out_path, "wb") as out:
            env = harness.daemon_env({"JOURNAL_STREAM": stream_of(err_path, stream_offset)})
            process = subprocess.Popen([harness.daemon_binary()], cwd=cwd, env=env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                       start_new_session=True)

        def stop():
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            return process.wait()
        self.addCleanup(stop)

        def written():
            with open(err_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        until(written, process)
        status = stop()
        with open(out_path, encoding="utf-8") as f:
            return status, written(), f.read()

    def wait_for(self, written, process, needle, timeout=10.0):
        deadline = time.monotonic() + timeout
        while needle not in written():
            if time.monotonic() > deadline or process.poll() is not None:
                self.fail(f"no {needle!r} on stderr within {timeout} s:\n{written()}")
            time.sleep(0.05)

    def assert_lines(self, stderr, journal):
        """Every line carries the date prefix, and in the journal before it
        the priority its text calls for; returns the texts and priorities."""
        self.assertTrue(stderr.endswith("\n"), stderr)
        seen = []
        for line in stderr.split("\n")[:-1]:
            priority = None
            match = JOURNAL_LINE.match(line)
            if journal:
                self.assertIsNotNone(match, f"line without a priority: {line!r}")
                priority, line = int(match.group(1)), match.group(2)
            else:
                self.assertIsNone(match, f"a priority outside the journal: {line!r}")
            text = harness.strip_log_prefix(line)
            if journal:
                self.assertEqual(priority, priority_of(text), line)
            seen.append((text, priority))
        return seen

    def journal_run(self, until, fmt="json", **overrides):
        """Runs the daemon under the journal until `until` returns; the
        texts of its log lines, each checked for its priority."""
        cwd = harness.make_workdir()
        self.addCleanup(shutil.rmtree, cwd, True)
        harness.write_config(cwd, harness.default_settings(self.ami.port, **overrides), fmt)
        _, stderr, _ = self.run_daemon(cwd, 0, until)
        return [text for text, _ in self.assert_lines(stderr, True)]


class JournalTest(JournalCase):
    # (case, inode offset of JOURNAL_STREAM, whether lines carry priorities)
    CASES = [("names standard error", 0, True), ("names another file", 1, False)]

    def test_each_line_with_its_priority_only_in_the_journal(self):
        for case, offset, journal in self.CASES:
            with self.subTest(case):
                cwd = harness.make_workdir()
                self.addCleanup(shutil.rmtree, cwd, True)
                harness.write_config(cwd, harness.default_settings(self.ami.port))
                logins = self.ami.login_count

                def drive(written, process):
                    self.ami.wait_for_login(n=logins + 1)
                    self.wait_for(written, process, "invalid event type FullyBooted", 10)
                    # One delivery lost: a warning.
                    self.collector.set_fault(Fault.http(500), "receive", times=1)
                    self.ami.send_event(hangup(f"journal-{offset}"))
                    self.wait_for(written, process, "Collector deliveries failing: ")
                    # The PBX ends the session: an error.
                    self.ami.close_connections()
                    self.wait_for(written, process, "Error: AMI TCP ERROR: EOF")

                status, stderr, stdout = self.run_daemon(cwd, offset, drive)
                seen = self.assert_lines(stderr, journal)
                texts = [text for text, _ in seen]
                self.assertEqual(texts[0], START_LINE)
                for text in ("invalid event type FullyBooted", "Error: AMI TCP ERROR: EOF"):
                    self.assertIn(text, texts)
                self.assertRegex("\n".join(texts), "(?m)^" + failing_regex(1, "HTTP 500") + "$")
                if journal:
                    self.assertEqual({p for _, p in seen}, {3, 4, 6, 7})
                # Standard output is not the journal's business: as ever.
                self.assertEqual(stdout, f"{harness.AMI_USERNAME} 127.0.0.1 {self.ami.port} 0\n")
                self.assertEqual(status, -signal.SIGKILL)

    def test_the_fatal_configuration_line_is_an_error(self):
        found = [p for ext in ("json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl")
                 for p in (f"/etc/quorvel.{ext}", f"/etc/quorvel/quorvel.{ext}")
                 if os.path.lexists(p)]
        if found:
            self.skipTest(f"this machine has a configuration the daemon would find: {found}")
        for case, offset, journal in self.CASES:
            with self.subTest(case):
                cwd = harness.make_workdir()
                self.addCleanup(shutil.rmtree, cwd, True)

                def ends(written, process):
                    process.wait(10)
                status, stderr, stdout = self.run_daemon(cwd, offset, ends)
                self.assertEqual((status, stdout), (1, ""))
                seen = self.assert_lines(stderr, journal)
                self.assertEqual([t for t, _ in seen][:1], [START_LINE])
                self.assertEqual(len(seen), 2, stderr)
                self.assertTrue(seen[1][0].startswith("Could not read config file: Config File "),
                                stderr)
                if journal:
                    self.assertEqual([p for _, p in seen], [6, 3])


def recorded_greeting():
    """The greeting line of a real Asterisk 22, line end included."""
    with open(os.path.join(RECORDINGS, "call.ami"), "rb") as f:
        return f.read().split(b"\r\n", 1)[0] + b"\r\n"


class PbxLogTest(JournalCase):
    """What the log tells of the PBX link beyond the connection notices,
    each line under the journal at its priority."""

    TWELVE = ("Dial, Join, Link, Bridge, Hangup, MeetMe, Transfer, BridgeEnter, QueueMemberAdded, "
              "QueueMemberPaused, QueueMemberStatus, QueueMemberRemoved")
    NEWER = ("The PBX runs Asterisk 12 or later (AMI 11.0.0): of the twelve default event types it "
             "sends only Hangup, BridgeEnter and the QueueMember ones; set events (see the README)")

    def wait_count(self, written, process, needle, n, timeout):
        deadline = time.monotonic() + timeout
        while written().count(needle) < n:
            if time.monotonic() > deadline or process.poll() is not None:
                self.fail(f"not {n} times {needle!r} on stderr within {timeout} s:\n{written()}")
            time.sleep(0.05)

    def test_the_forwarded_types_are_named_at_start_up(self):
        for fmt, events, line in (
                ("json", None, f"Forwarding 12 event types: {self.TWELVE}"),
                ("json", ["DialBegin", "Hangup", "DialBegin", "BridgeEnter"],
                 "Forwarding 3 event types: DialBegin, Hangup, BridgeEnter"),
                ("properties", "QueueCallerJoin,Hangup", "Forwarding 2 event types: QueueCallerJoin, Hangup")):
            with self.subTest(fmt=fmt, events=events):
                texts = self.journal_run(
                    lambda written, process: self.wait_for(written, process, "Attempting to connect to AMI"),
                    fmt, events=events)
                self.assertEqual(texts[:2], [START_LINE, line], texts)
                self.assertEqual(texts.count(line), 1)

    def test_a_newer_ami_without_events_is_told_once(self):
        for case, greeting, events, told in (
                ("Asterisk 22", recorded_greeting(), None, True),
                ("Asterisk 22 with events", recorded_greeting(), ["DialBegin", "Hangup"], False),
                ("AMI 1.1", b"Asterisk Call Manager/1.1\r\n", None, False)):
            with self.subTest(case):
                self.ami.greeting = greeting
                logins = self.ami.login_count

                def two_sessions(written, process):
                    self.ami.wait_for_login(n=logins + 1)
                    self.wait_for(written, process, "Connected to AMI ")
                    self.ami.close_connections()
                    self.ami.wait_for_login(n=logins + 2)
                    self.wait_count(written, process, "Connected to AMI ", 2, 10)
                    time.sleep(0.3)
                texts = self.journal_run(two_sessions, events=events)
                connected = "Connected to AMI Connected to " + greeting.decode().strip() + \
                    f" 127.0.0.1:{self.ami.port}"
                self.assertEqual(texts.count(connected), 2, texts)
                self.assertEqual(texts.count(self.NEWER), 1 if told else 0, texts)
                if told:
                    self.assertEqual(texts[texts.index(connected) + 1], self.NEWER)
                self.assertEqual([t for t in texts if t.startswith("The PBX runs")], [self.NEWER] if told else [])

    def test_an_unreachable_pbx_is_told_with_its_reason_and_its_return(self):
        self.ami.stop()
        failed = f"AMI connect to 127.0.0.1:{self.ami.port} failed: Connection refused"

        def refused_then_up(written, process):
            self.wait_count(written, process, "Error: AMI Reconnect failed", 4, 8)
            self.ami.start()
            self.wait_for(written, process, f"AMI connect to 127.0.0.1:{self.ami.port} succeeded after ")
            self.ami.wait_for_login()
        texts = self.journal_run(refused_then_up)
        attempts = texts.count("Error: AMI Reconnect failed")
        self.assertEqual(texts.count(failed), 1, "told at the first failure, not every second")
        self.assertEqual(texts.index(failed), texts.index("Error: AMI Reconnect failed") + 1)
        back = f"AMI connect to 127.0.0.1:{self.ami.port} succeeded after {attempts} failed attempts"
        self.assertIn(back, texts)
        self.assertLess(texts.index(back), texts.index(self.connected_line()))

    def test_logins_that_keep_failing_are_summed_up_after_a_minute(self):
        summary = re.compile(
            r"AMI login as quorvel failed (\d+) times in the last minute: Authentication failed "
            r"\(check username and secret in the configuration and the \[quorvel\] section of manager\.conf\)")
        texts = self.journal_run(
            lambda written, process: self.wait_for(written, process, "AMI login as quorvel failed ", 75),
            secret="wrong")
        [line] = [t for t in texts if t.startswith("AMI login as ")]
        match = summary.fullmatch(line)
        self.assertIsNotNone(match, line)
        refused = "Error: Asterisk login error: Login failed: Authentication failed"
        # About one login a second; the specified lines stay, one pair each.
        self.assertTrue(30 <= int(match.group(1)) <= 61, line)
        self.assertGreaterEqual(texts.count(refused), int(match.group(1)))
        session = [t for t in texts if t.startswith(("Connected to AMI ", "Error: Asterisk login"))]
        self.assertEqual(session[:4], [self.connected_line(), refused] * 2)



class SeenLogTest(JournalCase):
    """What the log tells at start-up about the collector and the values
    that read but are surely wrong, what it tells of hostile AMI input and
    of a broken command channel, each under the journal at its priority."""

    def test_the_collector_is_named_after_the_forwarded_types(self):
        texts = self.journal_run(
            lambda written, process: self.wait_for(written, process, "Attempting to connect to AMI"))
        at = next(i for i, t in enumerate(texts) if t.startswith("Forwarding "))
        self.assertEqual(texts[at + 1], f"Collector: {harness.COLLECTOR_URL}/receive/{harness.ORGANIZATION}/asterisk")

    def test_values_that_read_but_are_surely_wrong_are_warned_of(self):
        quoted = 'Config value of key "{}" is quoted: in a properties file the quotes are part of the value'
        cases = [
            # (case, format, overrides, the warnings)
            ("quoted properties values", "properties", {"host": '"127.0.0.1"', "organization": '"acme"'},
             [quoted.format("host"), quoted.format("organization")]),
            ("a quote on one side only", "properties", {"organization": '"acme'}, []),
            ("quotes in a JSON text", "json", {"organization": '"acme"'}, []),
            ("letter case of event names", "json", {"events": ["dialbegin", "Hangup", "HANGUP", "MyEvent"]},
             ['Event type "dialbegin" in key "events" differs from "DialBegin" only in letter case: '
              "event types are compared exactly",
              'Event type "HANGUP" in key "events" differs from "Hangup" only in letter case: '
              "event types are compared exactly"]),
        ]
        for case, fmt, overrides, warnings in cases:
            with self.subTest(case):
                texts = self.journal_run(
                    lambda written, process: self.wait_for(written, process, "Attempting to connect to AMI"),
                    fmt, **overrides)
                doubts = [t for t in texts if t.startswith(("Config value of key ", "Event type "))]
                self.assertEqual(sorted(doubts), sorted(warnings), texts)

    def test_ami_messages_past_the_bounds_are_told_at_most_once_a_minute(self):
        huge_line = b"Event: Hangup\r\nFiller: " + b"x" * (10 << 20) + b"\r\n\r\n"
        many_fields = b"Event: Hangup\r\n" + b"a: b\r\n" * 1_000_000 + b"\r\n"

        def drive(written, process):
            self.ami.wait_for_login()
            self.ami.send_raw(huge_line)
            self.wait_for(written, process, "AMI message too large: ", 20)
            # Within the minute: counted, not told.
            self.ami.send_raw(many_fields)
            self.ami.send_event([("Event", "AfterTheFlood")])
            self.wait_for(written, process, "invalid event type AfterTheFlood", 20)

        texts = self.journal_run(drive)
        told = [t for t in texts if t.startswith("AMI message too large: ")]
        self.assertEqual(told, [f"AMI message too large: {len(huge_line)} bytes dropped"], texts)

    def test_a_failed_grant_and_a_broken_command_channel(self):
        self.pubnub.set_fault(Fault.http(500), "subscribe", times=1)

        def drive(written, process):
            self.wait_for(written, process, "Grant failed ", 15)
            self.wait_for(written, process, "Command Channel Error: ", 15)

        texts = self.journal_run(drive, secret_key="sec-c-not-the-right-one")
        self.assertTrue(any(t.startswith("Grant failed ") for t in texts), texts)


if __name__ == "__main__":
    unittest.main()
