"""The sandbox's round trip: sandbox/sandbox.py runs the daemon under test
(QUORVEL_BIN, built against the e2e origins) against its PBX simulator,
collector printer and PubNub-compatible server; the call flows' events show
at the collector, and sandbox/quorvel-cmd gets its commands answered."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SANDBOX = os.path.join(REPO, "sandbox")
COLLECTED = re.compile(r"^\S+ collector +#\d+ (\S+) (.*)$", re.M)


def collected(output):
    """Event types the collector printed, in order."""
    return [m.group(1) for m in COLLECTED.finditer(output)]


class Sandbox:
    def __init__(self, workdir, *args):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(SANDBOX, "sandbox.py"),
             "--daemon", harness.daemon_binary(), "--certs", harness.certs_dir(),
             "--collector-port", str(harness.COLLECTOR_PORT),
             "--pubnub-port", str(harness.PUBNUB_PORT), "--workdir", workdir, *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=harness.daemon_env({"NO_COLOR": "1"}), start_new_session=True)
        self.output = ""
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in iter(self.process.stdout.readline, b""):
            with self._cond:
                self.output += line.decode("utf-8", "replace")
                self._cond.notify_all()
        self.process.stdout.close()
        with self._cond:
            self.output += "<eof>"
            self._cond.notify_all()

    def wait_until(self, predicate, timeout, what):
        with self._cond:
            if not self._cond.wait_for(lambda: predicate(self.output) or "<eof>" in self.output,
                                       timeout) or not predicate(self.output):
                raise AssertionError(f"sandbox: no {what} within {timeout}s\n{self.output[-6000:]}")

    def collected(self):
        return collected(self.output)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self._reader.join(5)
        return self.process.returncode


def command(*args):
    result = subprocess.run([sys.executable, os.path.join(SANDBOX, "quorvel-cmd"),
                             "--origin", harness.PUBNUB_ORIGIN, "--timeout", "10", *args],
                            capture_output=True, text=True, timeout=30,
                            env=harness.daemon_env())
    if result.returncode != 0:
        raise AssertionError(f"quorvel-cmd {args} ended {result.returncode}: {result.stderr}")
    return json.loads(result.stdout)


class SandboxTest(unittest.TestCase):
    def setUp(self):
        for variable in ("QUORVEL_BIN", "QUORVEL_E2E_CERTS"):
            if not os.environ.get(variable):
                self.skipTest(f"{variable} is not set (ctest sets it)")
        harness.make_certs(harness.certs_dir())
        self.workdir = tempfile.mkdtemp(prefix="quorvel-sandbox-test-")
        self.addCleanup(shutil.rmtree, self.workdir, True)

    def start(self, *args):
        sandbox = Sandbox(self.workdir, "--speed", "4", *args)
        self.addCleanup(sandbox.stop)
        sandbox.wait_until(lambda out: "the daemon listens for commands" in out, 20,
                           "subscription to the command channel")
        return sandbox

    def test_events_reach_the_collector_and_commands_are_answered(self):
        sandbox = self.start()
        sandbox.wait_until(lambda out: {"QueueMemberAdded", "BridgeEnter", "Hangup"}
                           <= set(collected(out)), 30,
                           "queue member, bridge and hang-up events at the collector")
        self.assertNotIn("QueueCallerJoin", sandbox.collected(), "not a forwarded type")

        status = command("GET_STATUS")
        self.assertEqual(status["command"], "GET_STATUS")
        self.assertEqual(status["body"], {"sendEvents": "true", "status": "AMI Connected",
                                          "version": "1.1.0"})

        mark = len(sandbox.output)
        answer = command("ORIGINATE", "--channel", "PJSIP/203", "--phone-number", "209")
        self.assertEqual(answer["body"], {"Success": "true"})
        # The PBX plays the call it was asked for: PJSIP/209 shows up bridged.
        sandbox.wait_until(lambda out: re.search(r"collector +#\d+ BridgeEnter +Channel=PJSIP/209-",
                                                 out[mark:]), 20, "the originated call's events")

        self.assertEqual(command("EVENTS_OFF")["body"], {"Success": "true"})
        self.assertEqual(command("GET_STATUS")["body"]["sendEvents"], "false")
        self.assertEqual(command("EVENTS_ON")["body"], {"Success": "true"})
        stats = command("GET_STATS")["body"]
        self.assertEqual(set(stats), {"CPU", "Memory", "Uptime", "Goroutine Count"})
        self.assertEqual(command("NO_SUCH_COMMAND")["body"],
                         {"Success": "false", "Error": "Invalid Command"})

        self.assertEqual(sandbox.stop(), 0, sandbox.output[-3000:])

    def test_asterisk_11_event_names(self):
        sandbox = self.start("--asterisk", "11")
        wanted = {"Dial", "Join", "Bridge", "Transfer", "QueueMemberPaused", "QueueMemberRemoved"}
        sandbox.wait_until(lambda out: wanted <= set(collected(out)), 40,
                           f"{sorted(wanted)} at the collector")


if __name__ == "__main__":
    unittest.main()
