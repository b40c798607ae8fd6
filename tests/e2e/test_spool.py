"""The spool: with `spool` set, every kept event is stored as it is read and
leaves the spool once the collector took it (2xx) or refused it for good (a
4xx other than 408 and 429); what fails otherwise is resent, across stops,
kills and restarts, within `spool_size` MiB."""

import os
import signal
import sqlite3
import subprocess
import time
import unittest

import harness
from harness import Fault


def hangup(n, pad=0):
    fields = [("Event", "Hangup"), ("Channel", f"SIP/100-{n:08d}"), ("Uniqueid", f"spool-{n}")]
    if pad:
        fields.append(("Padding", "x" * pad))
    return fields


def ids_of(events):
    return [e["event"].split("Uniqueid: ")[1].split("\r\n")[0] for e in events]


def taken(collector, since=0):
    """The Uniqueids of the events the collector answered with 200, from
    request number `since` on."""
    return ids_of(r.json() for r in collector.requests[since:]
                  if r.endpoint == "receive" and r.outcome == "answered 200")


def wait_taken(collector, expected, since=0, timeout=5.0):
    """The Uniqueids the collector took from request `since` on, sorted, once
    they are `expected` or `timeout` passed: "Spool drained" tells the end of
    resending, while a live delivery of the same outage may still be under way."""
    deadline = time.monotonic() + timeout
    while True:
        got = sorted(taken(collector, since))
        if got == sorted(expected) or time.monotonic() >= deadline:
            return got
        time.sleep(0.05)


class SpoolCase(harness.E2ETestCase):
    """A daemon with a spool in the test's directory, started as often as a
    test asks."""

    def setUp(self):
        super().setUp()
        self.spool = os.path.join(self.workdir, "spool")
        self.logins = 0

    def start_spooling(self, **overrides):
        overrides.setdefault("spool", self.spool)
        daemon = self.start_daemon(**overrides)
        self.logins += 1
        self.ami.wait_for_login(n=self.logins)
        daemon.wait_for_log(r"Connected to AMI .*")
        return daemon


class SpoolTest(SpoolCase):

    def stop_then_resend_on_restart(self, daemon, kept, wait):
        """Stops `daemon` with `kept` events (spool-0...) in the spool, lets the
        collector answer again and starts the next run, which resends them."""
        daemon.process.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(wait), 0)
        self.assertEqual(daemon.log_lines()[-1],
                         f"Stopped: 0 events delivered while stopping, {kept} kept in the spool")
        self.collector.clear_faults()
        before = len(self.collector.requests)
        daemon = self.start_spooling()
        daemon.wait_for_log(f"Spool drained: {kept} events resent", timeout=15)
        expected = [f"spool-{n}" for n in range(kept)]
        self.assertEqual(wait_taken(self.collector, expected, before), expected)

    def test_failed_deliveries_are_kept_and_resent_once_the_collector_answers(self):
        for fault, reason in ((Fault.http(503), "HTTP 503"), (Fault.http(429), "HTTP 429"),
                              (Fault.drop(), ".+"), (None, ".+")):
            with self.subTest(reason=reason, refused=fault is None):
                self.collector.clear_faults()
                self.collector.start()
                before = len(self.collector.requests)
                daemon = self.start_spooling(spool=os.path.join(self.workdir, f"spool-{self.logins}"))
                try:
                    self.deliver_through_an_outage(daemon, fault, reason, before)
                finally:
                    # A case that fails leaves no daemon to take the next one's events.
                    daemon.stop()

    def deliver_through_an_outage(self, daemon, fault, reason, before):
        if fault is None:
            # Connections refused.
            self.collector.stop()
            self.collector.close_connections()
        else:
            self.collector.set_fault(fault)
        for n in range(10):
            self.ami.send_event(hangup(n))
        daemon.wait_for_log(r"Collector deliveries failing: \d+ kept in the spool \(last: " + reason + r"\)")
        if fault is None:
            self.collector.start()
        else:
            self.collector.clear_faults()
        # The back-off is at most 1.2 s after the first failure.
        daemon.wait_for_log(r"Collector deliveries recovered: \d+ spooled events to resend", timeout=15)
        daemon.wait_for_log(r"Spool drained: \d+ events resent", timeout=15)
        expected = sorted(f"spool-{n}" for n in range(10))
        self.assertEqual(wait_taken(self.collector, expected, before), expected, daemon.describe())
        self.assertEqual(daemon.count_log("Collector deliveries failing: .* lost .*"), 0)
        daemon.process.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(8), 0)
        self.assertEqual(daemon.log_lines()[-1],
                         "Stopped: 0 events delivered while stopping, 0 kept in the spool")

    def test_a_final_refusal_leaves_the_spool_and_counts_as_lost(self):
        daemon = self.start_spooling()
        self.collector.set_fault(Fault.http(400))
        for n in range(3):
            self.ami.send_event(hangup(n))
        daemon.wait_for_log(r"Collector deliveries failing: 1 lost in the last minute \(last: HTTP 400\)")
        self.collector.wait_for(3)
        time.sleep(1.5)
        self.assertEqual(len(self.collector.events()), 3, "refused events are not resent")
        daemon.process.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(8), 0)
        self.assertEqual(daemon.log_lines()[-2:], [
            "Collector deliveries failing: 2 lost in the last minute (last: HTTP 400)",
            "Stopped: 0 events delivered while stopping, 0 kept in the spool"], daemon.describe())

    def test_a_stop_keeps_what_hangs_and_the_next_run_resends_it(self):
        daemon = self.start_spooling()
        self.collector.set_fault(Fault.hang())
        for n in range(5):
            self.ami.send_event(hangup(n))
        self.collector.wait_for(5)
        self.stop_then_resend_on_restart(daemon, 5, wait=10)

    def test_a_killed_daemon_loses_nothing_it_stored(self):
        daemon = self.start_spooling()
        self.collector.set_fault(Fault.http(503))
        for n in range(50):
            self.ami.send_event(hangup(n))
        daemon.wait_for_log(r"Collector deliveries failing: \d+ kept in the spool .*")
        time.sleep(0.5)  # every event read and its turn's transaction done
        os.kill(daemon.pid, signal.SIGKILL)
        daemon.wait_exit(5)
        self.collector.clear_faults()
        before = len(self.collector.requests)
        daemon = self.start_spooling()
        daemon.wait_for_log(r"Spool drained: 50 events resent", timeout=15)
        expected = sorted(f"spool-{n}" for n in range(50))
        self.assertEqual(wait_taken(self.collector, expected, before), expected)

    def test_a_full_spool_drops_the_oldest(self):
        daemon = self.start_spooling(spool_size="1")
        self.collector.set_fault(Fault.http(503))
        # About 2.4 MiB of events into a spool of 1 MiB.
        for n in range(3000):
            self.ami.send_event(hangup(n, pad=800))
        daemon.wait_for_log(r"Collector spool full: \d+ oldest events dropped", timeout=20)
        time.sleep(1)
        self.collector.clear_faults()
        daemon.wait_for_log(r"Spool drained: \d+ events resent", timeout=30)
        delivered = taken(self.collector)
        self.assertIn("spool-2999", delivered, "the newest arrive")
        self.assertNotIn("spool-0", delivered, "the oldest were dropped")
        self.assertEqual(len(delivered), len(set(delivered)))
        kept = len(delivered)
        self.assertGreater(kept, 500)
        self.assertLess(kept, 2000)

    def test_a_damaged_spool_never_stops_the_daemon(self):
        def write(d, mode, data):
            with open(os.path.join(d, "store.db"), mode) as f:
                f.write(data)

        def corrupt_oldest_record(d):
            """Damages the body of the oldest record: its entries cannot be
            read back. Returns how many it holds."""
            db = sqlite3.connect(os.path.join(d, "store.db"))
            with db:
                first, count = db.execute("SELECT first, count FROM records ORDER BY first LIMIT 1").fetchone()
                # A byte changed, as a torn write leaves it.
                db.execute("UPDATE records SET body = CAST(replace(CAST(body AS TEXT), 'Hangup', 'Hangop') AS BLOB) "
                           "WHERE first = ?", (first,))
            db.close()
            return count

        cases = {
            "bad checksums": corrupt_oldest_record,
            "foreign file": lambda d: write(d, "wb", b"not a database\n" * 300),
            "garbage appended": lambda d: write(d, "ab", os.urandom(5000)),
            "truncated": lambda d: os.truncate(os.path.join(d, "store.db"),
                                               os.path.getsize(os.path.join(d, "store.db")) // 2),
            "truncated log": lambda d: os.path.exists(os.path.join(d, "store.db-wal")) and os.truncate(
                os.path.join(d, "store.db-wal"), os.path.getsize(os.path.join(d, "store.db-wal")) // 3),
        }
        for name, damage in cases.items():
            with self.subTest(name):
                # A spool with a backlog, left by a killed run.
                daemon = self.start_spooling()
                self.collector.set_fault(Fault.http(503))
                for n in range(40):
                    self.ami.send_event(hangup(n, pad=300))
                daemon.wait_for_log(r"Collector deliveries failing: \d+ kept in the spool .*")
                time.sleep(1.5)
                os.kill(daemon.pid, signal.SIGKILL)
                daemon.wait_exit(5)
                damaged = damage(self.spool)
                with open(os.path.join(self.spool, "notes.txt"), "w") as f:
                    f.write("an operator's file\n")
                self.collector.clear_faults()
                before = len(self.collector.requests)
                daemon = self.start_spooling()
                try:
                    self.ami.send_event(hangup(1000))
                    self.collector.wait_for(before + 1)
                    time.sleep(2)
                    self.assertTrue(daemon.alive(), daemon.describe())
                    resent = taken(self.collector, before)
                    self.assertIn("spool-1000", resent)
                    self.assertTrue(set(resent) <= {f"spool-{n}" for n in list(range(40)) + [1000]})
                    self.assertEqual(len(resent), len(set(resent)), "nothing resent twice")
                    with open(os.path.join(self.spool, "notes.txt")) as f:
                        self.assertEqual(f.read(), "an operator's file\n")
                    if name == "bad checksums":
                        # What the record held is counted damaged, the rest resent.
                        daemon.wait_for_log(rf"Spool: {damaged} damaged records skipped.*")
                        self.collector.wait_for(before + 41 - damaged)
                        self.assertEqual(len(set(taken(self.collector, before))), 41 - damaged)
                    daemon.process.send_signal(signal.SIGTERM)
                    self.assertEqual(daemon.wait_exit(8), 0)
                finally:
                    daemon.stop()
                for leftover in os.listdir(self.spool):
                    if leftover != "notes.txt":
                        os.remove(os.path.join(self.spool, leftover))


    def test_an_operator_reads_the_spool_while_the_daemon_runs(self):
        daemon = self.start_spooling()
        self.collector.set_fault(Fault.http(503))
        for n in range(5):
            self.ami.send_event(hangup(n))
        daemon.wait_for_log(r"Collector deliveries failing: \d+ kept in the spool .*")
        time.sleep(0.5)
        db = os.path.join(self.spool, "store.db")
        shell = subprocess.run(["sqlite3", "-readonly", db, "SELECT sum(count) FROM records"],
                               capture_output=True, text=True, timeout=10)
        self.assertEqual((shell.returncode, shell.stdout, shell.stderr), (0, "5\n", ""))
        # A reader in the middle of a read while the daemon stops and starts
        # again holds up neither.
        reader = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
        self.addCleanup(reader.close)
        reader.execute("BEGIN")
        self.assertEqual(reader.execute("SELECT sum(count) FROM records").fetchone(), (5,))
        self.stop_then_resend_on_restart(daemon, 5, wait=8)

    def test_a_spool_that_cannot_be_written_leaves_forwarding_as_without_one(self):
        # A file size limit stands in for a full disk: the spool's writes
        # fail (SIGXFSZ ignored, so they fail with EFBIG) once its files
        # reach 256 KiB.
        wrapper = os.path.join(self.workdir, "limited")
        with open(wrapper, "w") as f:
            f.write("#!/bin/bash\ntrap '' XFSZ\nulimit -f 256\nexec \"$QUORVEL_REAL_BIN\" \"$@\"\n")
        os.chmod(wrapper, 0o755)
        real = harness.daemon_binary()
        harness.write_config(self.workdir, harness.default_settings(self.ami.port, spool=self.spool))
        os.environ["QUORVEL_BIN"], saved = wrapper, os.environ["QUORVEL_BIN"]
        try:
            daemon = harness.Daemon(self.workdir, env={"QUORVEL_REAL_BIN": real})
        finally:
            os.environ["QUORVEL_BIN"] = saved
        self.addCleanup(daemon.stop)
        self.ami.wait_for_login()
        daemon.wait_for_log(r"Connected to AMI .*")
        for n in range(400):
            self.ami.send_event(hangup(n, pad=1000))
        daemon.wait_for_log(r"Spool write failed: .+", timeout=15)
        deadline = time.monotonic() + 20
        while len(set(taken(self.collector))) < 400 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(sorted(set(taken(self.collector))), sorted(f"spool-{n}" for n in range(400)),
                         daemon.describe())
        self.assertEqual(daemon.count_log("Spool write failed: .+"), 1, "at most one line a minute")
        self.assertTrue(daemon.alive())


class SpoolConfigTest(harness.E2ETestCase):
    def test_the_keys_in_every_format(self):
        spool = os.path.join(self.workdir, "spool dir")
        for run, fmt in enumerate(("json", "toml", "yaml", "properties", "hcl"), start=1):
            with self.subTest(fmt):
                settings = harness.default_settings(self.ami.port, spool=spool, spool_size="16")
                if fmt == "hcl":
                    text = "".join(f'{k} = "{v}"\n' for k, v in settings.items())
                    harness.write_config(self.workdir, fmt="hcl", text=text)
                else:
                    harness.write_config(self.workdir, settings, fmt)
                daemon = harness.Daemon(self.workdir)
                self.addCleanup(daemon.stop)
                self.ami.wait_for_login(n=run)
                daemon.wait_for_log(r"Connected to AMI .*")
                self.assertTrue(os.path.exists(os.path.join(spool, "store.db")), daemon.describe())
                self.assertEqual(daemon.count_log("Unknown key in config file: .*"), 0)
                daemon.process.send_signal(signal.SIGTERM)
                self.assertEqual(daemon.wait_exit(8), 0)
                os.remove(os.path.join(self.workdir, f"quorvel.{fmt}"))

    def test_refusals(self):
        blocker = os.path.join(self.workdir, "a-file")
        with open(blocker, "w") as f:
            f.write("x")
        spool = os.path.join(self.workdir, "spool")
        cases = [
            ({"spool_size": "0"}, r'key "spool_size" is "0": .*'),
            ({"spool_size": "1048577"}, r'key "spool_size" is "1048577": .*'),
            ({"spool_size": "-5"}, r'key "spool_size" is "-5": .*'),
            ({"spool_size": "1.5"}, r'key "spool_size" is "1.5": .*'),
            ({"spool_size": "lots"}, r'key "spool_size" is "lots": .*'),
            ({"spool_size": ""}, r'key "spool_size" is "": .*'),
            ({"spool": os.path.join(blocker, "spool")}, "spool: " + os.path.join(blocker, "spool") + ": .+"),
        ]
        for overrides, error in cases:
            with self.subTest(overrides):
                overrides.setdefault("spool", spool)
                harness.write_config(self.workdir, harness.default_settings(self.ami.port, **overrides))
                result = harness.run_to_exit(cwd=self.workdir)
                self.assertEqual(result.returncode, 1, result)
                self.assertRegex(result.stderr.splitlines()[-1],
                                 harness.log_regex("Could not read config file: " + error + " "))

    def test_a_number_is_taken_as_the_size(self):
        text = ('{"organization": "acme", "secret": "%s", "port": "%d", "publish_key": "%s", '
                '"subscribe_key": "%s", "secret_key": "%s", "spool": "%s", "spool_size": 2}'
                % (harness.AMI_SECRET, self.ami.port, harness.PUBLISH_KEY, harness.SUBSCRIBE_KEY,
                   harness.SECRET_KEY, os.path.join(self.workdir, "spool")))
        harness.write_config(self.workdir, fmt="json", text=text)
        daemon = harness.Daemon(self.workdir)
        self.addCleanup(daemon.stop)
        daemon.wait_for_log(r"Connected to AMI .*")


if __name__ == "__main__":
    unittest.main()
