"""The spool's account against the collector's: every event the PBX wrote
ended delivered, refused, dropped or damaged, or is still in the spool, and
the daemon's lines say how many of each, whatever happened on the way (an
outage, a full spool, a kill, a stop in the middle of resending)."""

import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import harness
from harness import Fault
from test_spool import SpoolCase, hangup, taken


def summed(lines, pattern):
    return sum(int(m.group(1)) for line in lines for m in [re.fullmatch(pattern, line)] if m)


class Account:
    """What a run's lines say became of its events."""

    def __init__(self, daemon):
        lines = daemon.log_lines()
        self.dropped = (summed(lines, r"Collector spool full: (\d+) oldest events dropped")
                        + summed(lines, r"Collector queue full: (\d+) events dropped"))
        self.refused = summed(lines, r"Collector deliveries failing: (\d+) lost in the last minute .*")
        self.damaged = summed(lines, r"Spool: (\d+) damaged records skipped.*")
        last = re.fullmatch(r"Stopped: (\d+) events delivered while stopping, (\d+) kept in the spool", lines[-1])
        assert last, daemon.describe()
        self.delivered_while_stopping = int(last.group(1))
        self.kept = int(last.group(2))

    def __repr__(self):
        return (f"dropped {self.dropped}, refused {self.refused}, damaged {self.damaged}, "
                f"kept {self.kept}")


class AccountCase(SpoolCase):
    def stop(self, daemon, wait=8):
        daemon.process.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(wait), 0, daemon.describe())
        return Account(daemon)

    def send(self, first, n, pad=0):
        for i in range(first, first + n):
            self.ami.send_event(hangup(i, pad))

    def wait_distinct(self, n, timeout=30.0):
        deadline = time.monotonic() + timeout
        while len(set(taken(self.collector))) < n and time.monotonic() < deadline:
            time.sleep(0.1)
        return set(taken(self.collector))


class SpoolAccountTest(AccountCase):
    def test_an_outage_resent_as_told(self):
        daemon = self.start_spooling()
        self.collector.set_fault(Fault.http(503))
        self.send(0, 200)
        failing = daemon.wait_for_log(r"Collector deliveries failing: (\d+) kept in the spool \(last: HTTP 503\)")
        self.assertTrue(1 <= int(failing.group(1)) <= 200, failing.group(0))
        time.sleep(1)
        self.collector.clear_faults()
        recovered = daemon.wait_for_log(r"Collector deliveries recovered: (\d+) spooled events to resend", timeout=15)
        drained = daemon.wait_for_log(r"Spool drained: (\d+) events resent", timeout=15)
        # Every event failed or waited in the spool: each reached the
        # collector by a resend, the probe that saw it back among them.
        self.assertEqual((int(recovered.group(1)), int(drained.group(1))), (200, 200), daemon.describe())
        delivered = self.wait_distinct(200)
        account = self.stop(daemon)
        self.assertEqual((len(delivered), account.dropped, account.refused, account.kept), (200, 0, 0, 0),
                         daemon.describe())
        self.assertEqual(len(taken(self.collector)), 200, "nothing delivered twice")

    def test_a_full_spool_counts_what_it_dropped(self):
        daemon = self.start_spooling(spool_size="1")
        self.collector.set_fault(Fault.http(503))
        # About 2.4 MiB of events into a spool of 1 MiB.
        self.send(0, 3000, pad=800)
        daemon.wait_for_log(r"Collector spool full: \d+ oldest events dropped", timeout=20)
        time.sleep(1)
        kept = [int(m) for m in re.findall(r"failing: (\d+) kept in the spool", daemon.stderr)]
        self.assertTrue(kept and max(kept) < 1600, kept)
        self.collector.clear_faults()
        daemon.wait_for_log(r"Spool drained: \d+ events resent", timeout=30)
        time.sleep(0.5)
        account = self.stop(daemon)
        delivered = set(taken(self.collector))
        self.assertEqual(len(delivered) + account.dropped + account.refused + account.kept, 3000,
                         f"{len(delivered)} delivered, {account}")
        self.assertEqual(len(taken(self.collector)), len(delivered), "nothing delivered twice")
        self.assertIn("spool-2999", delivered)
        self.assertNotIn("spool-0", delivered)

    def test_kills_during_the_backlog_and_its_resend_lose_nothing_stored(self):
        daemon = self.start_spooling()
        self.collector.set_fault(Fault.http(503))
        self.send(0, 300)
        daemon.wait_for_log(r"Collector deliveries failing: \d+ kept in the spool .*")
        time.sleep(0.5)  # every event read and stored
        os.kill(daemon.pid, signal.SIGKILL)
        daemon.wait_exit(5)
        # The next run resends slowly, and is killed in the middle of it.
        self.collector.set_fault(Fault.slow(0.3))
        before = len(self.collector.requests)
        daemon = self.start_spooling()
        self.collector.wait_for(before + 40, timeout=15)
        os.kill(daemon.pid, signal.SIGKILL)
        daemon.wait_exit(5)
        self.collector.clear_faults()
        daemon = self.start_spooling()
        daemon.wait_for_log(r"Spool drained: \d+ events resent", timeout=20)
        delivered = self.wait_distinct(300)
        account = self.stop(daemon)
        self.assertEqual(delivered, {f"spool-{n}" for n in range(300)})
        self.assertEqual(account.kept, 0)
        # What the kill cut off in flight may come twice: at most one
        # round of resends.
        self.assertLessEqual(len(taken(self.collector)) - 300, 32 + 256)

    def test_a_stop_waits_for_the_resends_in_flight(self):
        daemon = self.start_spooling()
        self.collector.set_fault(Fault.http(503))
        self.send(0, 100)
        daemon.wait_for_log(r"Collector deliveries failing: \d+ kept in the spool .*")
        time.sleep(0.5)
        self.collector.set_fault(Fault.slow(1.0))
        daemon.wait_for_log(r"Collector deliveries recovered: \d+ spooled events to resend", timeout=15)
        time.sleep(0.3)  # resends under way
        account = self.stop(daemon)
        first = set(taken(self.collector))
        self.assertGreater(account.delivered_while_stopping, 0, daemon.describe())
        self.assertEqual(len(first) + account.kept, 100, f"{len(first)} delivered, {account}")
        # The next run sends what the first left, and only that.
        self.collector.clear_faults()
        daemon = self.start_spooling()
        if account.kept > 0:
            drained = daemon.wait_for_log(r"Spool drained: (\d+) events resent", timeout=15)
            self.assertEqual(int(drained.group(1)), account.kept)
        self.wait_distinct(100)
        self.stop(daemon)
        self.assertEqual(sorted(taken(self.collector)), sorted(f"spool-{n}" for n in range(100)),
                         "each event once")

    def test_retry_after_sets_the_back_off(self):
        daemon = self.start_spooling()
        self.collector.set_fault(Fault.http(503, headers=[("Retry-After", "4")]), times=1)
        self.send(0, 1)
        daemon.wait_for_log(r"Collector deliveries failing: 1 kept in the spool \(last: HTTP 503\)")
        failed_at = self.collector.requests[-1].mono
        daemon.wait_for_log(r"Spool drained: 1 events resent", timeout=10)
        resent = [r for r in self.collector.requests if r.outcome == "answered 200"]
        self.assertEqual(len(resent), 1)
        # Without it the first back-off is 0.8 to 1.2 s.
        self.assertGreaterEqual(resent[0].mono - failed_at, 3.9)
        self.assertLess(resent[0].mono - failed_at, 6)
        self.stop(daemon)

    def test_the_spool_directory_removed_is_made_again_with_what_it_held(self):
        daemon = self.start_spooling()
        self.collector.set_fault(Fault.http(503))
        self.send(0, 50)
        daemon.wait_for_log(r"Collector deliveries failing: \d+ kept in the spool .*")
        time.sleep(0.5)
        shutil.rmtree(self.spool)
        daemon.wait_for_log(rf"Spool lost: {re.escape(self.spool)}: .+", timeout=10)
        self.send(50, 10)
        time.sleep(1)
        # What it held is stored in the new spool: a kill loses none of it.
        os.kill(daemon.pid, signal.SIGKILL)
        daemon.wait_exit(5)
        self.collector.clear_faults()
        daemon = self.start_spooling()
        daemon.wait_for_log(r"Spool drained: 60 events resent", timeout=20)
        self.assertEqual(self.wait_distinct(60), {f"spool-{n}" for n in range(60)})
        self.assertEqual(self.stop(daemon).kept, 0)


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("mount"), "a small file system of its own needs root")
class FullDiskTest(AccountCase):
    """The spool on a file system of 1 MiB of its own (tmpfs)."""

    def setUp(self):
        super().setUp()
        os.makedirs(self.spool)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", self.spool], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", self.spool])

    def test_a_full_disk_delivers_each_event_once_and_stores_once_there_is_room(self):
        daemon = self.start_spooling(spool_size="16")
        daemon.wait_for_log(r"Spool: .* has \d+ MiB free, less than spool_size \(16 MiB\)")
        self.collector.set_fault(Fault.http(503))
        self.send(0, 3000, pad=600)
        daemon.wait_for_log(r"Spool write failed: .+", timeout=15)
        # The collector back while the disk is still full: each event goes
        # once, though its removal cannot be stored.
        self.collector.clear_faults()
        delivered = self.wait_distinct(3000)
        time.sleep(2)
        self.assertEqual(len(taken(self.collector)), len(delivered), "nothing sent twice while it runs")
        subprocess.run(["mount", "-o", "remount,size=64m", self.spool], check=True)
        time.sleep(6)  # a write is tried again within 5 s
        account = self.stop(daemon)
        self.assertEqual(len(delivered) + account.dropped + account.refused + account.kept, 3000,
                         f"{len(delivered)} delivered, {account}\n{daemon.describe()}")
        self.assertEqual(account.kept, 0)
        # The removals were stored: the next run sends nothing again.
        before = len(self.collector.requests)
        daemon = self.start_spooling()
        time.sleep(2)
        self.assertEqual(len(self.collector.requests), before, daemon.describe())
        self.stop(daemon)
