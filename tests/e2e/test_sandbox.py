"""The sandbox's round trip: sandbox/sandbox.py runs the daemon under test
(QUORVEL_BIN, built against the e2e origins) against its PBX simulator,
collector printer and PubNub-compatible server; the call flows' events show
at the collector, sandbox/quorvel-cmd gets its commands answered, RESTART
restarts the sandbox's own daemon, never the host's service, and the events
read while the collector is down wait in the daemon's spool and arrive once
it is back."""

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
sys.path.insert(0, SANDBOX)
import spool_store  # noqa: E402
COLLECTED = re.compile(r"^\S+ collector +#\d+ (\S+) (.*)$", re.M)
HASH = re.compile(r" hash=([0-9a-f]{12})$", re.M)


def collected(output):
    """Event types the collector printed, in order."""
    return [m.group(1) for m in COLLECTED.finditer(output)]


def spool_records(database):
    """The bodies of the records in the daemon's spool, as JSON."""
    return [json.loads(body) for body in spool_store.waiting(database, timeout=5)]


class Sandbox:
    def __init__(self, workdir, *args, env=None):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(SANDBOX, "sandbox.py"),
             "--daemon", harness.daemon_binary(), "--certs", harness.certs_dir(),
             "--collector-port", str(harness.COLLECTOR_PORT),
             "--pubnub-port", str(harness.PUBNUB_PORT), "--workdir", workdir, *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            env=harness.daemon_env({"NO_COLOR": "1", **(env or {})}), start_new_session=True)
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


def spy_service(directory):
    """A service(8) that writes down its calls in directory/calls.log: put
    first on a PATH, it is what "service quorvel restart" would find there."""
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "service")
    with open(path, "w") as f:
        f.write(f'#!/bin/sh\necho "service $*" >> {os.path.join(directory, "calls.log")}\n')
    os.chmod(path, 0o755)
    return os.path.join(directory, "calls.log")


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

    def start(self, *args, env=None, outage="0"):
        sandbox = Sandbox(self.workdir, "--speed", "4", "--outage", outage, *args, env=env)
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
        # Why: the default types, of Asterisk 11, with a newer PBX.
        self.assertEqual(len(re.findall(r"daemon +The PBX runs Asterisk 12 or later \(AMI 5\.0\.1\)",
                                        sandbox.output)), 1, sandbox.output[-3000:])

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

    def test_restart_restarts_the_sandboxs_own_daemon(self):
        # A service(8) first on the sandbox's own PATH stands for the host's:
        # RESTART must not reach it.
        spy_dir = os.path.join(self.workdir, "host-bin")
        host_calls = spy_service(spy_dir)
        path = spy_dir + os.pathsep + os.environ.get("PATH", os.defpath)
        sandbox = self.start(env={"PATH": path})
        [first] = re.findall(r"sandbox +starting \S+ with \S+ \(pid (\d+)\)", sandbox.output)
        mark = len(sandbox.output)

        answer = command("RESTART")
        self.assertEqual((answer["command"], answer["body"]), ("RESTART", None))
        sandbox.wait_until(lambda out: re.search(r"started again \(pid \d+\)", out[mark:]), 20,
                           "the restarted daemon")
        after = sandbox.output[mark:]
        self.assertRegex(after, r"sandbox +service quorvel restart: asked of the sandbox's "
                                r"stand-in of service\(8\)")
        self.assertRegex(after, rf"sandbox +restarting the sandbox's daemon \(pid {first}\); the "
                                r"host's service manager is not asked")
        [second] = re.findall(r"sandbox's daemon started again \(pid (\d+)\)", after)
        self.assertNotEqual(second, first)
        with self.assertRaises(ProcessLookupError, msg="the first daemon is gone"):
            os.kill(int(first), 0)
        # The new daemon starts from the beginning and takes commands again.
        sandbox.wait_until(lambda out: re.search(r"daemon +Starting Quorvel Daemon", out[mark:])
                           and re.search(r"daemon +Subscription to channel "
                                         r"'ASTERISK_CONNECT_COMMANDS_sandbox' connected",
                                         out[mark:]), 20, "the new daemon's subscription")
        self.assertEqual(command("GET_STATUS")["body"]["version"], "1.1.0")
        self.assertFalse(os.path.exists(host_calls), "the host's service was run")
        self.assertEqual(sandbox.stop(), 0, sandbox.output[-3000:])

    def test_service_stand_in_does_nothing_outside_the_sandbox(self):
        spy_dir = os.path.join(self.workdir, "host-bin")
        host_calls = spy_service(spy_dir)
        stand_in = os.path.join(SANDBOX, "bin", "service")
        env = harness.daemon_env({"PATH": os.path.dirname(stand_in) + os.pathsep + spy_dir
                                  + os.pathsep + os.environ.get("PATH", os.defpath)})
        env.pop("QUORVEL_SANDBOX_SERVICE", None)
        nobody = os.path.join(self.workdir, "no-such-pipe")
        for case, extra, message in (
                ("no sandbox named", {}, "run outside the sandbox"),
                ("a sandbox that is gone", {"QUORVEL_SANDBOX_SERVICE": nobody},
                 f"does not listen on {nobody}")):
            with self.subTest(case):
                result = subprocess.run(["/bin/bash", "-c", "service quorvel restart"],
                                        env={**env, **extra}, capture_output=True, text=True,
                                        timeout=30)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertIn("nothing done", result.stderr)
        self.assertFalse(os.path.exists(host_calls), "the host's service was run")

    def test_events_wait_in_the_spool_while_the_collector_is_down(self):
        sandbox = self.start(outage="5")
        database = os.path.join(self.workdir, "spool", "store.db")
        sandbox.wait_until(lambda out: "the collector goes down for 5 s" in out, 60,
                           "the collector's outage")
        down = sandbox.output.index("the collector goes down")
        # Halfway through the outage the sandbox counts the spool's records.
        sandbox.wait_until(lambda out: re.search(r"sandbox +\d+ events in the spool", out[down:]),
                           10, "the spool's count during the outage")
        waiting = [record["eventHash"][:12] for record in spool_records(database)]
        self.assertTrue(waiting, "no event waits in the spool while the collector is down\n"
                        + sandbox.output[-3000:])
        sandbox.wait_until(lambda out: re.search(r"Collector deliveries failing: \d+ kept in the "
                                                 r"spool \(last: [^)]+\)", out[down:]), 10,
                           "the daemon's report of the failing deliveries")
        sandbox.wait_until(lambda out: "the collector is back" in out[down:], 10,
                           "the collector's return")
        # From the line on: the daemon's next try may follow at once.
        back = sandbox.output.index("the collector is back", down)
        sandbox.wait_until(lambda out: re.search(r"Collector deliveries recovered: \d+ spooled "
                                                 r"events to resend", out[back:])
                           and re.search(r"Spool drained: [1-9]\d* events resent", out[back:]),
                           40, "the spool's backlog resent")
        # Each event that waited arrives, after the outage.
        sandbox.wait_until(lambda out: set(waiting) <= set(HASH.findall(out[back:])), 20,
                           f"the {len(waiting)} spooled events at the collector")
        self.assertNotIn("lost in the last minute", sandbox.output)

        self.assertEqual(sandbox.stop(), 0, sandbox.output[-3000:])
        self.assertRegex(sandbox.output, r"daemon +Stopped: \d+ events delivered while "
                                         r"stopping, 0 kept in the spool")
        self.assertEqual(spool_records(database), [], "events left in the spool")

    def test_asterisk_11_event_names(self):
        sandbox = self.start("--asterisk", "11")
        wanted = {"Dial", "Join", "Bridge", "Transfer", "QueueMemberPaused", "QueueMemberRemoved"}
        sandbox.wait_until(lambda out: wanted <= set(collected(out)), 40,
                           f"{sorted(wanted)} at the collector")
        self.assertNotIn("The PBX runs Asterisk 12", sandbox.output, "an Asterisk 11 greets with AMI 1.3")


if __name__ == "__main__":
    unittest.main()
