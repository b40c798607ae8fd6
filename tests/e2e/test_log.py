"""End-to-end tests of what the log tells an operator: deliveries the
collector lost (a collector answering 500, refusing connections, hanging;
nothing while it is healthy), and the syslog priority of each line when
standard error is the systemd journal."""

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
from test_forwarding import ForwardingTestCase, posted_field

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
    if text.startswith(("Collector deliveries ", "Collector queue full")):
        return 4
    if text.startswith("invalid event type "):
        return 7
    return 6


def stream_of(path, inode_offset=0):
    """JOURNAL_STREAM naming the file at `path` ("<device>:<inode>")."""
    st = os.stat(path)
    return f"{st.st_dev}:{st.st_ino + inode_offset}"


class JournalTest(ForwardingTestCase):
    """The daemon's standard error is a file; JOURNAL_STREAM names that file
    (so the daemon writes as to the journal) or another inode on its device
    (so it writes as anywhere else)."""

    # (case, inode offset of JOURNAL_STREAM, whether lines carry priorities)
    CASES = [("names standard error", 0, True), ("names another file", 1, False)]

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


if __name__ == "__main__":
    unittest.main()
