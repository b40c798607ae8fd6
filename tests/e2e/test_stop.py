"""Stopping on SIGTERM or SIGINT: the AMI session closes, what was read is
delivered, the outstanding counts and the last line are written, status 0.
A second signal ends the process at once."""

import signal
import time
import unittest

import harness
from harness import Fault


def hangup(n):
    return [("Event", "Hangup"), ("Channel", f"SIP/100-{n:08d}"), ("Uniqueid", f"stop-{n}")]


class StopTest(harness.E2ETestCase):
    def start_forwarding(self, logins=1, **overrides):
        daemon = self.start_daemon(**overrides)
        self.ami.wait_for_login(n=logins)
        daemon.wait_for_log(r"Connected to AMI .*")
        return daemon

    def test_events_waiting_and_in_flight_arrive_before_the_exit(self):
        for run, sig in enumerate((signal.SIGTERM, signal.SIGINT), start=1):
            with self.subTest(signal=sig.name):
                self.collector.clear_faults()
                daemon = self.start_forwarding(logins=run)
                before = len(self.collector.events())
                # Ten deliveries held by the collector for a second, then ten
                # events still in their wait before delivery.
                self.collector.set_fault(Fault.slow(1.0))
                for n in range(10):
                    self.ami.send_event(hangup(n))
                self.collector.wait_for(before + 10)
                for n in range(10, 20):
                    self.ami.send_event(hangup(n))
                time.sleep(0.1)
                daemon.process.send_signal(sig)
                daemon.wait_for_log("Stopping: AMI session closed")
                self.assertEqual(daemon.wait_exit(8), 0, daemon.describe())
                ids = sorted(e["event"].split("Uniqueid: ")[1] for e in self.collector.events()[before:])
                self.assertEqual(ids, sorted(f"stop-{n}" for n in range(20)))
                self.assertEqual(daemon.count_log("Stopped: 20 events delivered while stopping, 0 not delivered"), 1,
                                 daemon.describe())
                self.assertTrue(daemon.log_lines()[-1].startswith("Stopped: "), daemon.describe())

    def test_the_stop_is_bounded_and_tells_what_was_not_delivered(self):
        daemon = self.start_forwarding()
        self.collector.set_fault(Fault.hang())
        for n in range(3):
            self.ami.send_event(hangup(n))
        self.collector.wait_for(3)
        started = time.monotonic()
        daemon.process.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(10), 0, daemon.describe())
        self.assertLess(time.monotonic() - started, 7)
        self.assertEqual(daemon.count_log("Stopped: 0 events delivered while stopping, 3 not delivered"), 1,
                         daemon.describe())

    def test_a_second_signal_ends_the_process_at_once(self):
        daemon = self.start_forwarding()
        self.collector.set_fault(Fault.hang())
        self.ami.send_event(hangup(1))
        self.collector.wait_for(1)
        daemon.process.send_signal(signal.SIGTERM)
        daemon.wait_for_log("Stopping: AMI session closed")
        started = time.monotonic()
        daemon.process.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(3), -signal.SIGTERM)
        self.assertLess(time.monotonic() - started, 1.5)
        self.assertEqual(daemon.count_log("Stopped: .*"), 0)

    def test_failures_not_yet_counted_in_a_line_are_written_at_the_stop(self):
        daemon = self.start_forwarding()
        self.collector.set_fault(Fault.http(500))
        self.ami.send_event(hangup(0))
        daemon.wait_for_log(r"Collector deliveries failing: 1 lost in the last minute \(last: HTTP 500\)")
        for n in range(1, 5):
            self.ami.send_event(hangup(n))
        self.collector.wait_for(5)
        daemon.process.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(8), 0, daemon.describe())
        lines = daemon.log_lines()
        self.assertEqual(lines[-2:], [
            "Collector deliveries failing: 4 lost in the last minute (last: HTTP 500)",
            "Stopped: 0 events delivered while stopping, 0 not delivered"], daemon.describe())

    def test_a_stop_before_any_session_exits_at_once(self):
        # No PBX to log into: nothing is under way.
        self.ami.close()
        daemon = self.start_daemon()
        daemon.wait_for_log("Attempting to connect to AMI")
        started = time.monotonic()
        daemon.process.send_signal(signal.SIGINT)
        self.assertEqual(daemon.wait_exit(5), 0, daemon.describe())
        # Grants still under way are waited for; the fake answers them at once.
        self.assertLess(time.monotonic() - started, 2)
        self.assertEqual(daemon.count_log("Stopping: AMI session closed"), 1)
        self.assertEqual(daemon.log_lines()[-1], "Stopped: 0 events delivered while stopping, 0 not delivered")


if __name__ == "__main__":
    unittest.main()
