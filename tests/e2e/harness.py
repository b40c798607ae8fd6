"""Helpers for end-to-end tests that run the real daemon binary against the
loopback fakes in tests/fakes.

Environment:
  QUORVEL_BIN         path of the daemon binary under test (set by CTest)
  QUORVEL_E2E_CERTS   directory of the throwaway CA and server certificate;
                      the e2e build trusts <dir>/ca.pem for the collector
  QUORVEL_E2E_KEEP    when set, working directories are kept for inspection

The e2e build sends events to COLLECTOR_URL (TLS) and talks to PubNub at
PUBNUB_ORIGIN (plain HTTP). Both ports are fixed, so e2e test modules must
not run in parallel with each other.

Typical use:

    class EventTest(harness.E2ETestCase):
        def test_hangup_is_forwarded(self):
            daemon = self.start_daemon()
            self.ami.wait_for_login()
            self.ami.send_event([("Event", "Hangup"), ("Channel", "SIP/1")])
            [req] = self.collector.wait_for(1)
"""

import codecs
import fcntl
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
from datetime import datetime, timedelta

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from fakes.ami_server import FakeAMI  # noqa: E402
from fakes.collector import FakeCollector  # noqa: E402
from fakes.httpbase import Fault  # noqa: E402,F401 - for tests: harness.Fault.hang()
from fakes.pubnub_server import FakePubNub  # noqa: E402

COLLECTOR_PORT = 18443
PUBNUB_PORT = 18490
COLLECTOR_URL = f"https://127.0.0.1:{COLLECTOR_PORT}"
PUBNUB_ORIGIN = f"http://127.0.0.1:{PUBNUB_PORT}"

ORGANIZATION = "acme"
AMI_USERNAME = "quorvel"
AMI_SECRET = "s3cret"
PUBLISH_KEY = "pub-c-11111111-2222-3333-4444-555555555555"
SUBSCRIBE_KEY = "sub-c-66666666-7777-8888-9999-000000000000"
SECRET_KEY = "sec-c-ZmFrZS1zZWNyZXQta2V5LWZvci12ZWN0b3Jz"
COMMAND_CHANNEL = "ASTERISK_CONNECT_COMMANDS_" + ORGANIZATION
MONITOR_CHANNEL = "ASTERISK_CONNECT_MONITOR_" + ORGANIZATION
ALERTS_CHANNEL = "ASTERISK_CONNECT_ALERTS"

LOG_PREFIX = re.compile(r"^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) ")
_PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


# ---- binary, certificates, configuration --------------------------------

def daemon_binary():
    path = os.environ.get("QUORVEL_BIN")
    if not path:
        raise RuntimeError("QUORVEL_BIN is not set: point it at the daemon binary")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"QUORVEL_BIN={path} is not an executable file")
    return path


def certs_dir():
    path = os.environ.get("QUORVEL_E2E_CERTS")
    if not path:
        raise RuntimeError("QUORVEL_E2E_CERTS is not set: the directory whose ca.pem "
                           "the e2e build trusts")
    return path


def make_certs(directory, with_ca_key=False):
    """Creates (once) a throwaway CA and a server certificate for 127.0.0.1
    and localhost in `directory`: ca.pem, server.pem, server.key (and the
    CA's ca.key). Returns the three paths. With `with_ca_key`, a set made
    before the CA's key was kept is made again. Safe to call from several
    processes at once."""
    os.makedirs(directory, exist_ok=True)
    ca, cert, key = (os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key"))
    with open(os.path.join(directory, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not _certs_valid(ca, cert, key) or (
                with_ca_key and not os.path.exists(os.path.join(directory, "ca.key"))):
            _create_certs(directory, ca, cert, key)
    return ca, cert, key


def make_refused_certs(directory, trusted_dir):
    """Server certificates (and keys) in `directory` that a client trusting
    only <trusted_dir>/ca.pem must refuse for 127.0.0.1: "untrusted CA", for
    127.0.0.1 but from a CA of its own; "other host", from the trusted CA
    but for another host name. Returns {name: (cert, key)}."""
    make_certs(trusted_dir, with_ca_key=True)
    os.makedirs(directory, exist_ok=True)
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", "other-ca.key", cwd=directory)
    _openssl("req", "-new", "-x509", "-key", "other-ca.key", "-out", "other-ca.pem",
             "-days", "30", "-subj", "/CN=quorvel e2e untrusted CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    made = {}
    for name, stem, ca, ca_key, san in (
            ("untrusted CA", "untrusted", "other-ca.pem", "other-ca.key", "IP:127.0.0.1"),
            ("other host", "other-host", os.path.join(trusted_dir, "ca.pem"),
             os.path.join(trusted_dir, "ca.key"), "DNS:collector.invalid")):
        _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-out", f"{stem}.key", cwd=directory)
        _openssl("req", "-new", "-key", f"{stem}.key", "-out", f"{stem}.csr",
                 "-subj", "/CN=" + san.partition(":")[2], cwd=directory)
        with open(os.path.join(directory, f"{stem}.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n"
                    f"subjectAltName={san}\n")
        _openssl("x509", "-req", "-in", f"{stem}.csr", "-CA", ca, "-CAkey", ca_key,
                 "-set_serial", str(int(time.time() * 1000)), "-days", "30",
                 "-extfile", f"{stem}.ext", "-out", f"{stem}.pem", cwd=directory)
        made[name] = (os.path.join(directory, f"{stem}.pem"),
                      os.path.join(directory, f"{stem}.key"))
    return made


def _openssl(*args, cwd):
    result = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed: {result.stderr}")
    return result.stdout


def _certs_valid(ca, cert, key):
    if not all(os.path.exists(p) for p in (ca, cert, key)):
        return False
    # Still trusted by the CA and valid for at least another day.
    verify = subprocess.run(["openssl", "verify", "-CAfile", ca, cert], capture_output=True)
    fresh = subprocess.run(["openssl", "x509", "-checkend", "86400", "-noout", "-in", cert],
                           capture_output=True)
    return verify.returncode == 0 and fresh.returncode == 0


def _create_certs(directory, ca, cert, key):
    work = tempfile.mkdtemp(dir=directory, prefix=".new-")
    try:
        _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-out", "ca.key", cwd=work)
        _openssl("req", "-new", "-x509", "-key", "ca.key", "-out", "ca.pem", "-days", "3650",
                 "-subj", "/CN=quorvel e2e test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=work)
        _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-out", "server.key", cwd=work)
        _openssl("req", "-new", "-key", "server.key", "-out", "server.csr",
                 "-subj", "/CN=127.0.0.1", cwd=work)
        with open(os.path.join(work, "server.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                    "subjectKeyIdentifier=hash\n"
                    "authorityKeyIdentifier=keyid\n")
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-set_serial", str(int(time.time() * 1000)), "-days", "825",
                 "-extfile", "server.ext", "-out", "server.pem", cwd=work)
        # The key first: a reader that sees the new certificate finds its key.
        for name, dest in (("server.key", key), ("ca.key", os.path.join(directory, "ca.key")),
                           ("ca.pem", ca), ("server.pem", cert)):
            os.replace(os.path.join(work, name), dest)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def write_config(directory, settings=None, fmt="json", text=None, name="quorvel"):
    """Writes <directory>/<name>.<fmt> from a dict of text settings, or
    `text` verbatim. Returns its path."""
    path = os.path.join(directory, f"{name}.{fmt}")
    if text is None:
        text = _render_config(settings or {}, fmt)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def _render_config(settings, fmt):
    def quoted(v):
        return json.dumps(str(v), ensure_ascii=False)
    if fmt == "json":
        return json.dumps(settings, indent=2, ensure_ascii=False) + "\n"
    if fmt in ("yaml", "yml", "toml"):
        sep = ": " if fmt != "toml" else " = "
        return "".join(f"{k}{sep}{quoted(v)}\n" for k, v in settings.items())
    if fmt in ("properties", "props", "prop"):
        return "".join(f"{k}={v}\n" for k, v in settings.items())
    raise ValueError(f"no renderer for {fmt}; pass text=")


def default_settings(ami_port, **overrides):
    """The configuration that points the daemon at the fakes."""
    settings = {"organization": ORGANIZATION, "username": AMI_USERNAME, "secret": AMI_SECRET,
                "host": "127.0.0.1", "port": str(ami_port), "publish_key": PUBLISH_KEY,
                "subscribe_key": SUBSCRIBE_KEY, "secret_key": SECRET_KEY}
    settings.update(overrides)
    return {k: v for k, v in settings.items() if v is not None}


def daemon_env(extra=None):
    """The test's environment without proxy settings (loopback traffic must
    not go through a proxy), plus `extra`."""
    env = {k: v for k, v in os.environ.items() if k not in _PROXY_VARIABLES}
    env.update(extra or {})
    return env


# ---- log lines -----------------------------------------------------------

def strip_log_prefix(line, near=None, slack=timedelta(minutes=5)):
    """Returns the text of a log line after its "YYYY/MM/DD HH:MM:SS " prefix.
    Fails when the prefix is missing, is no real date and time, or is more than
    `slack` away from `near` (default: now, local time)."""
    match = LOG_PREFIX.match(line)
    if not match:
        raise AssertionError(f"log line without a date and time prefix: {line!r}")
    stamp = datetime.strptime(match.group(1), "%Y/%m/%d %H:%M:%S")
    near = near or datetime.now()
    if abs(stamp - near) > slack:
        raise AssertionError(f"log line stamped {stamp}, expected near {near}: {line!r}")
    return line[match.end():]


def log_regex(text_regex):
    """A pattern for a whole stderr log line whose text matches `text_regex`."""
    return r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (?:" + text_regex + r")$"


# ---- the daemon process --------------------------------------------------

class _Stream:
    """A pipe drained by a thread into a growing text buffer."""

    def __init__(self, pipe, name):
        self.text = ""
        self.eof = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._drain, args=(pipe,), name=name, daemon=True)
        self._thread.start()

    def _drain(self, pipe):
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        while True:
            chunk = os.read(pipe.fileno(), 65536)
            with self._cond:
                self.text += decoder.decode(chunk, final=not chunk)
                if not chunk:
                    self.eof = True
                self._cond.notify_all()
            if not chunk:
                pipe.close()
                return

    def wait_for(self, pattern, timeout, since, exited):
        regex = re.compile(pattern, re.MULTILINE)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                match = regex.search(self.text, since)
                if match or self.eof:
                    return match
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                # The daemon may have died without closing an inherited pipe.
                if left > 1 and exited():
                    deadline = time.monotonic() + 1
                self._cond.wait(min(left, 0.1))

    def join(self, timeout):
        self._thread.join(timeout)


class Daemon:
    """One run of the daemon binary in its own working directory."""

    def __init__(self, workdir, args=(), env=None):
        self.workdir = workdir
        self.args = [daemon_binary(), *args]
        # A session of its own, so that stop() can also end what the daemon
        # left running (shells of its commands) and free the output pipes.
        self.process = subprocess.Popen(self.args, cwd=workdir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=daemon_env(env), start_new_session=True)
        self.pid = self.process.pid
        self._stdout = _Stream(self.process.stdout, f"daemon {self.pid} stdout")
        self._stderr = _Stream(self.process.stderr, f"daemon {self.pid} stderr")
        self.returncode = None

    @property
    def stdout(self):
        return self._stdout.text

    @property
    def stderr(self):
        return self._stderr.text

    def mark(self):
        """Current length of stderr, for wait_for_*(since=...)."""
        return len(self._stderr.text)

    def log_lines(self):
        """Texts of the complete stderr lines, prefixes checked and removed."""
        return [strip_log_prefix(line) for line in self.stderr.split("\n")[:-1]]

    def count_log(self, text_regex, since=0):
        return len(re.findall(log_regex(text_regex), self.stderr[since:], re.MULTILINE))

    def wait_for_stderr(self, pattern, timeout=10.0, since=0):
        """Waits for `pattern` (multi-line regex) in stderr from offset
        `since`; returns the match or fails with the output so far."""
        return self._wait(self._stderr, "stderr", pattern, timeout, since)

    def wait_for_stdout(self, pattern, timeout=10.0, since=0):
        return self._wait(self._stdout, "stdout", pattern, timeout, since)

    def wait_for_log(self, text_regex, timeout=10.0, since=0):
        """Waits for a log line whose text (after the prefix) matches."""
        return self.wait_for_stderr(log_regex(text_regex), timeout, since)

    def _wait(self, stream, label, pattern, timeout, since):
        match = stream.wait_for(pattern, timeout, since, lambda: self._exited(0))
        if match is None:
            state = "exited" if self._exited(0) else "running"
            raise AssertionError(f"daemon ({state}): no {pattern!r} on {label} within "
                                 f"{timeout}s\n{self.describe()}")
        return match

    def alive(self):
        return not self._exited(0)

    def stop(self, timeout=5.0):
        """SIGTERM, then SIGKILL after `timeout`; returns the exit status as
        Popen reports it (negative: the signal that ended it)."""
        if self.returncode is not None:
            return self.returncode
        if not self._exited(0):
            self.process.send_signal(signal.SIGTERM)
            if not self._exited(timeout):
                self.process.kill()
                self._exited(None)
        # The daemon is a zombie here, not yet reaped, so its process group id
        # cannot have been reused: only what it left behind is killed.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.returncode = self.process.returncode
        self._stdout.join(5)
        self._stderr.join(5)
        return self.returncode

    def _exited(self, timeout):
        """Waits up to `timeout` (None: for ever) for the daemon to end,
        leaving it unreaped."""
        if self.process.returncode is not None:
            return True
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            info = os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            if info is not None:
                return True
            if deadline is not None and time.monotonic() >= deadline:
                return False
            time.sleep(0.02)

    def wait_exit(self, timeout=10.0):
        """Waits for the daemon to end by itself; returns its exit status."""
        if not self._exited(timeout):
            raise AssertionError(f"daemon still running after {timeout}s\n{self.describe()}")
        return self.stop()

    def describe(self, tail=4000):
        return (f"--- stdout ---\n{self.stdout[-tail:]}\n"
                f"--- stderr ---\n{self.stderr[-tail:]}")


class Result:
    def __init__(self, returncode, stdout, stderr):
        self.returncode, self.stdout, self.stderr = returncode, stdout, stderr

    def __repr__(self):
        return f"<Result {self.returncode} stdout={self.stdout!r} stderr={self.stderr!r}>"


def run_to_exit(args=(), timeout=10.0, cwd=None, env=None, argv0=None):
    """Runs the daemon for something that ends by itself (-v, -h, a bad
    option, a bad configuration); kills it after `timeout`. `argv0` replaces
    the invocation name."""
    binary = daemon_binary()
    process = subprocess.run([argv0 or binary, *args], executable=binary, cwd=cwd,
                             env=daemon_env(env), stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=timeout)
    return Result(process.returncode, process.stdout.decode("utf-8", "replace"),
                  process.stderr.decode("utf-8", "replace"))


def make_workdir():
    return tempfile.mkdtemp(prefix="quorvel-e2e-")


# ---- test case base --------------------------------------------------------

class E2ETestCase(unittest.TestCase):
    """Starts the three fakes for each test (AMI on a free port, collector
    with TLS on COLLECTOR_PORT, PubNub on PUBNUB_PORT) and stops everything
    afterwards. start_daemon() writes the configuration and runs the binary."""

    fake_pubnub_options = {}

    def setUp(self):
        _, cert, key = make_certs(certs_dir())
        self.workdir = make_workdir()
        if not os.environ.get("QUORVEL_E2E_KEEP"):
            self.addCleanup(shutil.rmtree, self.workdir, True)
        self.ami = FakeAMI(username=AMI_USERNAME, secret=AMI_SECRET)
        self.addCleanup(self.ami.close)
        self.collector = FakeCollector(COLLECTOR_PORT, certfile=cert, keyfile=key)
        self.addCleanup(self.collector.close)
        self.pubnub = FakePubNub(PUBNUB_PORT, PUBLISH_KEY, SUBSCRIBE_KEY, SECRET_KEY,
                                 **self.fake_pubnub_options)
        self.addCleanup(self.pubnub.close)

    def start_daemon(self, fmt="json", args=(), env=None, **overrides):
        """Writes quorvel.<fmt> with the default settings (a keyword with value
        None drops that key) and starts the daemon. Stopped at cleanup."""
        write_config(self.workdir, default_settings(self.ami.port, **overrides), fmt)
        daemon = Daemon(self.workdir, args, env)
        self.addCleanup(daemon.stop)
        return daemon
