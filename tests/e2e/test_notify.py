"""End-to-end tests of what the service manager hears over systemd's notify
protocol: READY=1 once start-up has run, STATUS= when the state changes (at
most every 5 s), WATCHDOG=1 at half of WATCHDOG_USEC from the event loop,
STOPPING=1 when a stop begins. The test plays the manager: a datagram socket
named by NOTIFY_SOCKET."""

import os
import signal
import socket
import statistics
import threading
import time
import unittest

import harness


class Manager:
    """A notify socket, at a path or abstract ("@name"), and what came on it."""

    def __init__(self, address):
        self.address = address
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + address[1:] if address.startswith("@") else address)
        self.sock.settimeout(0.2)
        self.messages = []  # (monotonic time, the datagram's lines)
        self.lock = threading.Lock()
        self.closed = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.closed:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.messages.append((time.monotonic(), data.decode().split("\n")))

    def close(self):
        self.closed = True
        self.thread.join(2)
        self.sock.close()

    def times_of(self, line, since=0.0):
        with self.lock:
            return [t for t, lines in self.messages if t >= since and line in lines]

    def statuses(self):
        with self.lock:
            return [(t, l[len("STATUS="):]) for t, lines in self.messages for l in lines if l.startswith("STATUS=")]

    def wait_for(self, predicate, what, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = predicate()
            if found:
                return found
            time.sleep(0.05)
        with self.lock:
            raise AssertionError(f"no {what} within {timeout} s; got {self.messages}")


class NotifyTest(harness.E2ETestCase):
    def manager(self, address):
        m = Manager(address)
        self.addCleanup(m.close)
        return m

    def test_ready_status_watchdog_and_stopping(self):
        m = self.manager(os.path.join(self.workdir, "notify"))
        daemon = self.start_daemon(env={"NOTIFY_SOCKET": m.address, "WATCHDOG_USEC": "400000"})
        m.wait_for(lambda: m.times_of("READY=1"), "READY=1")
        self.ami.wait_for_login()
        logged_in = f"AMI logged in to 127.0.0.1:{self.ami.port}"
        m.wait_for(lambda: [s for _, s in m.statuses() if s.startswith(logged_in)], "the logged-in status", 12)

        # The watchdog at half the interval asked for: every 0.2 s.
        since = time.monotonic()
        time.sleep(2.0)
        beats = m.times_of("WATCHDOG=1", since)
        self.assertGreaterEqual(len(beats), 4, beats)
        gaps = [b - a for a, b in zip(beats, beats[1:])]
        self.assertTrue(0.1 <= statistics.median(gaps) <= 0.4, gaps)

        # STATUS only when the line changes, and never twice within 5 s.
        statuses = m.statuses()
        for (a, before), (b, after) in zip(statuses, statuses[1:]):
            self.assertNotEqual(before, after, statuses)
            self.assertGreaterEqual(b - a, 4.5, statuses)

        daemon.process.send_signal(signal.SIGTERM)
        self.assertEqual(daemon.wait_exit(8), 0)
        m.wait_for(lambda: m.times_of("STOPPING=1"), "STOPPING=1", 2)
        self.assertEqual(len(m.times_of("READY=1")), 1)
        self.assertLess(m.times_of("READY=1")[0], m.times_of("STOPPING=1")[0])

    def test_an_abstract_socket_and_a_watchdog_meant_for_another_process(self):
        m = self.manager(f"@quorvel-test-{os.getpid()}")
        self.start_daemon(env={"NOTIFY_SOCKET": m.address, "WATCHDOG_USEC": "200000",
                               "WATCHDOG_PID": str(os.getpid())})
        ready = m.wait_for(lambda: m.times_of("READY=1"), "READY=1")
        time.sleep(1.0)
        self.assertEqual(m.times_of("WATCHDOG=1"), [], "the watchdog is this test's, not the daemon's")
        self.assertGreaterEqual(len(m.statuses()), 1)
        self.assertEqual(len(ready), 1)


if __name__ == "__main__":
    unittest.main()
