"""The install layout and the Debian package.

Packs the build tree that holds the binary under test (the directory of
QUORVEL_BIN, or QUORVEL_BUILD_DIR) with `cpack -G DEB` into a temporary
directory, then looks at the package from outside (dpkg-deb), unpacks it
(dpkg -x) and checks the files, the unit and the manual page, runs the
sample configurations through the daemon, installs, removes and purges it in
a throwaway root with `dpkg --root` (maintainer scripts run chrooted there,
against stand-ins of the systemd helpers), and runs lintian. No network.
Parts whose tools are missing are skipped.
"""

import glob
import gzip
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import harness

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(REPO, "packaging")
CONFIG_KEYS = ("organization", "username", "secret", "host", "port",
               "publish_key", "subscribe_key", "secret_key", "events", "spool", "spool_size",
               "ami_tls", "ami_ca_file", "ami_auth", "commands", "metrics")
COMMANDS = ("GET_STATUS", "GET_STATS", "EVENTS_ON", "EVENTS_OFF", "ORIGINATE", "RESTART")
EXAMPLES = ("quorvel.json", "quorvel.toml", "quorvel.yaml", "quorvel.properties", "quorvel.hcl")
EXPECTED_FILES = {
    "usr/sbin/quorvel",
    "usr/lib/systemd/system/quorvel.service",
    "usr/share/man/man8/quorvel.8.gz",
    "usr/share/doc/quorvel/copyright",
    "usr/share/doc/quorvel/changelog.Debian.gz",
    "usr/share/lintian/overrides/quorvel",
    *(f"usr/share/doc/quorvel/examples/{name}" for name in EXAMPLES),
}


def missing_tools(*names):
    return [n for n in names if shutil.which(n) is None]


def run(args, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 800)
    return subprocess.run(args, **kw)


def build_dir():
    """The configured build tree to pack, or None."""
    candidates = [os.environ.get("QUORVEL_BUILD_DIR")]
    if os.environ.get("QUORVEL_BIN"):
        candidates.append(os.path.dirname(os.path.abspath(os.environ["QUORVEL_BIN"])))
    for d in filter(None, candidates):
        if os.path.exists(os.path.join(d, "CPackConfig.cmake")):
            return d
    return None


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def debian_version():
    """<upstream>-<revision> from the top of the Debian changelog."""
    with open(os.path.join(PACKAGING, "debian", "changelog"), encoding="utf-8") as f:
        return re.match(r"quorvel \(([^)]+)\)", f.readline()).group(1)


class _Pack:
    """What setUpModule made: the package, and the package unpacked."""
    build = tmp = deb = root = None


def setUpModule():
    missing = missing_tools("cpack", "dpkg-deb", "dpkg-shlibdeps", "dpkg")
    if missing:
        raise unittest.SkipTest(f"needs {', '.join(missing)} (scripts/install-deps.sh --package)")
    _Pack.build = build_dir()
    if _Pack.build is None:
        raise unittest.SkipTest("no build tree with CPackConfig.cmake: set QUORVEL_BUILD_DIR")
    _Pack.tmp = tempfile.mkdtemp(prefix="quorvel-pkg-")
    # cpack first builds what is out of date in the tree (its preinstall
    # step): nothing, under ctest after a build.
    out = os.path.join(_Pack.tmp, "out")
    packed = run(["cpack", "-G", "DEB", "-B", out, "--config",
                  os.path.join(_Pack.build, "CPackConfig.cmake")], cwd=_Pack.build)
    if packed.returncode != 0:
        tearDownModule()
        raise AssertionError(f"cpack failed:\n{packed.stdout}\n{packed.stderr}")
    [_Pack.deb] = glob.glob(os.path.join(out, "*.deb"))
    _Pack.root = os.path.join(_Pack.tmp, "root")
    extracted = run(["dpkg", "-x", _Pack.deb, _Pack.root])
    if extracted.returncode != 0:
        tearDownModule()
        raise AssertionError(f"dpkg -x failed: {extracted.stderr}")


def tearDownModule():
    if _Pack.tmp and not os.environ.get("QUORVEL_E2E_KEEP"):
        shutil.rmtree(_Pack.tmp, True)


class PackageTestCase(unittest.TestCase):
    def setUp(self):
        self.build, self.tmp, self.deb, self.root = _Pack.build, _Pack.tmp, _Pack.deb, _Pack.root

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def read(self, relpath):
        with open(os.path.join(self.root, relpath), encoding="utf-8") as f:
            return f.read()


class PackageContentTest(PackageTestCase):
    def test_name_version_and_dependencies(self):
        version = cache_value(self.build, "CMAKE_PROJECT_VERSION")
        self.assertEqual(debian_version(), f"{version}-1")
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(os.path.basename(self.deb), f"quorvel_{debian_version()}_{arch}.deb")
        self.assertEqual(self.field("Package"), "quorvel")
        self.assertEqual(self.field("Version"), debian_version())
        self.assertEqual(self.field("Architecture"), arch)
        # Computed from the binary by dpkg-shlibdeps, not written by hand.
        depends = self.field("Depends")
        for library in ("libc6", "libnghttp2-14", "libssl3", "zlib1g", "libstdc++6",
                        "libsqlite3-0"):
            self.assertRegex(depends, rf"(^|, ){re.escape(library)} \(>= ", depends)
        # libyaml's symbols file gives every symbol the minimum version 0:
        # dpkg-shlibdeps names the package without a version.
        self.assertRegex(depends, r"(^|, )libyaml-0-2(,|$)", depends)
        listing = run(["dpkg-deb", "-I", self.deb]).stdout
        for script in ("postinst", "prerm", "postrm"):
            self.assertRegex(listing, rf"\d+ bytes,\s+\d+ lines\s+\*\s+{script}\s+#!/bin/sh",
                             f"{script} missing or not executable:\n{listing}")

    def test_files_in_place(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        files = {line.split()[-1][2:] for line in listing.splitlines() if line.startswith("-")}
        self.assertEqual(files, EXPECTED_FILES, "files in the package")
        # /etc/quorvel is made by postinst and removed on purge: dpkg itself
        # must not know it, or it warns on removal when it holds the file.
        self.assertNotIn("./etc/", listing, "/etc/quorvel is made by postinst, not shipped")
        for line in listing.splitlines():
            self.assertRegex(line, r"^\S+ root/root ", "owned by root")
        binary = os.path.join(self.root, "usr/sbin/quorvel")
        self.assertTrue(os.access(binary, os.X_OK))
        self.assertNotIn(".symtab", run(["readelf", "-S", binary]).stdout, "stripped")
        version = run([binary, "-v"], timeout=10)
        self.assertEqual((version.returncode, version.stdout), (0, "v1.0.2\n"))
        for doc in ("usr/share/man/man8/quorvel.8.gz", "usr/share/doc/quorvel/changelog.Debian.gz"):
            with open(os.path.join(self.root, doc), "rb") as f:
                head = f.read(10)
            # gzip -9n: no name, no time stamp (reproducible), best compression.
            self.assertEqual(head[:4], b"\x1f\x8b\x08\x00", doc)
            self.assertEqual(head[4:8], b"\0\0\0\0", doc)
            self.assertEqual(head[8], 2, doc)
        with gzip.open(os.path.join(self.root, "usr/share/doc/quorvel/changelog.Debian.gz"),
                       "rt") as f:
            self.assertTrue(f.readline().startswith(f"quorvel ({debian_version()}) "))

    def test_unit(self):
        unit = self.read("usr/lib/systemd/system/quorvel.service")
        settings = {}
        for line in unit.splitlines():
            if "=" in line and not line.startswith("#"):
                key, _, value = line.partition("=")
                settings.setdefault(key.strip(), value.strip())
        # /var/lib/quorvel is the one place the daemon may write (the spool),
        # root's alone: the spool holds call records.
        # Readiness and a watchdog come over the notify socket, from the
        # main process alone.
        expected = {"Type": "notify", "NotifyAccess": "main", "WatchdogSec": "30s",
                    "ExecStart": "/usr/sbin/quorvel",
                    "WorkingDirectory": "/etc/quorvel", "Restart": "always", "RestartSec": "2",
                    "User": "root", "WantedBy": "multi-user.target",
                    "Documentation": "man:quorvel(8)", "ProtectSystem": "strict",
                    "StateDirectory": "quorvel", "StateDirectoryMode": "0700"}
        self.assertEqual({k: settings.get(k) for k in expected}, expected)
        # The unit must not keep restarting a daemon that cannot read its file.
        self.assertEqual(settings.get("RestartPreventExitStatus"), "1 2")
        if missing_tools("systemd-analyze"):
            return
        # systemd's own reading of it, with ExecStart on the unpacked binary:
        # an unknown key or a bad value is a warning on stderr.
        checked = os.path.join(self.tmp, "verify", "quorvel.service")
        os.makedirs(os.path.dirname(checked), exist_ok=True)
        with open(checked, "w") as f:
            f.write(unit.replace("ExecStart=/usr/sbin/quorvel",
                                 "ExecStart=" + os.path.join(self.root, "usr/sbin/quorvel")))
        verified = run(["systemd-analyze", "verify", "--man=no", checked])
        self.assertEqual((verified.returncode, verified.stderr), (0, ""))

        # The sandbox it runs in: rated 2.5 or lower, and what the rating
        # still counts is what packaging/HARDENING.md says stays, and why (a
        # setting that clears one of those breaks RESTART or the statistics).
        rated = run(["systemd-analyze", "security", "--offline=true", "--threshold=25",
                     "--no-pager", checked])
        level = re.search(r"Overall exposure level for quorvel\.service: (\d+\.\d+) ",
                          rated.stdout)
        self.assertTrue(level, rated.stdout + rated.stderr)
        self.assertLessEqual(float(level.group(1)), 2.5, rated.stdout)
        self.assertEqual(rated.returncode, 0, rated.stdout + rated.stderr)
        checks = json.loads(run(["systemd-analyze", "security", "--offline=true",
                                 "--json=short", checked]).stdout)
        remaining = {c["name"] for c in checks if c["set"] is False and c["exposure"]}
        with open(os.path.join(PACKAGING, "HARDENING.md"), encoding="utf-8") as f:
            documented = f.read().partition("\n## What remains\n")[2]
        self.assertEqual(remaining, set(re.findall(r"^- `([^`]+)`", documented, re.M)),
                         "items rated exposed vs. those packaging/HARDENING.md explains")

    def test_manual_page_renders(self):
        missing = missing_tools("man")
        if missing:
            self.skipTest("needs man (man-db)")
        page = os.path.join(self.root, "usr/share/man/man8/quorvel.8.gz")
        rendered = run(["man", "--warnings", "-l", page],
                       env={**os.environ, "MANWIDTH": "100", "LC_ALL": "C.UTF-8",
                            "MAN_KEEP_FORMATTING": ""})
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        self.assertEqual(rendered.stderr, "", "groff warnings")
        text = re.sub(r".\x08", "", rendered.stdout)
        words = " ".join(text.split())  # as printed, but for the justification
        version = cache_value(self.build, "CMAKE_PROJECT_VERSION")
        self.assertRegex(text.splitlines()[-1], rf"quorvel {re.escape(version)}\b",
                         "the page's footer names the project's version")
        for section in ("NAME", "SYNOPSIS", "OPTIONS", "CONFIGURATION", "SPOOL", "SIGNALS",
                        "COMMANDS", "LOG", "EXIT STATUS", "FILES"):
            self.assertRegex(text, rf"(?m)^{section}$")
        for phrase in CONFIG_KEYS + COMMANDS + (
                "/etc/quorvel", "/var/lib/quorvel", "eventHash", "SIGTERM", "v1.0.2",
                "json, toml, yaml, yml, properties, props, prop, hcl",
                "Default: admin", "Default: 127.0.0.1", "Default: 5038"):
            self.assertTrue(phrase in words, f"the page does not say {phrase!r}")

    def test_examples_are_read_by_the_daemon(self):
        """Each sample file, taken as it ships, gives the daemon the same
        settings; a typo in one ends the daemon with the configuration
        failure instead."""
        if not os.environ.get("QUORVEL_BIN"):
            self.skipTest("QUORVEL_BIN is not set")
        # The daemon's PubNub traffic goes to the e2e origin: a fake takes it.
        pubnub = harness.FakePubNub(harness.PUBNUB_PORT, harness.PUBLISH_KEY,
                                    harness.SUBSCRIBE_KEY, harness.SECRET_KEY)
        self.addCleanup(pubnub.close)
        daemons = []
        for name in EXAMPLES:
            workdir = tempfile.mkdtemp(dir=self.tmp, prefix=name + "-")
            shutil.copy(os.path.join(self.root, "usr/share/doc/quorvel/examples", name), workdir)
            daemon = harness.Daemon(workdir)
            self.addCleanup(daemon.stop)
            daemons.append((name, daemon))
        for name, daemon in daemons:
            with self.subTest(example=name):
                daemon.wait_for_stdout(r"^quorvel 127\.0\.0\.1 5038 0$", timeout=10)
                self.assertNotIn("Could not read config file", daemon.stderr)

    def commented_examples(self):
        """The samples that take comments, as (name, text), with a fake
        PubNub for the daemons a test starts on them. JSON has no comments:
        its sample leaves the optional keys out."""
        if not os.environ.get("QUORVEL_BIN"):
            self.skipTest("QUORVEL_BIN is not set")
        pubnub = harness.FakePubNub(harness.PUBNUB_PORT, harness.PUBLISH_KEY,
                                    harness.SUBSCRIBE_KEY, harness.SECRET_KEY)
        self.addCleanup(pubnub.close)
        for name in (n for n in EXAMPLES if not n.endswith(".json")):
            with open(os.path.join(self.root, "usr/share/doc/quorvel/examples", name),
                      encoding="utf-8") as f:
                yield name, f.read()

    def test_examples_trust_lines_when_uncommented(self):
        """The TLS, MD5 and commands lines the samples show commented out,
        uncommented (with a CA file that exists), are read as known keys."""
        ca, _, _ = harness.make_certs(harness.certs_dir())
        commented = re.compile(r"^# ?((?:ami_tls|ami_ca_file|ami_auth|commands) *[:=].*)$", re.M)
        for name, text in self.commented_examples():
            with self.subTest(example=name):
                lines = commented.findall(text)
                self.assertEqual([re.match(r"\w+", line).group() for line in lines],
                                 ["ami_tls", "ami_ca_file", "ami_auth", "commands"])
                workdir = tempfile.mkdtemp(dir=self.tmp, prefix=name + "-trust-")
                with open(os.path.join(workdir, name), "w", encoding="utf-8") as f:
                    f.write(commented.sub(r"\1", text).replace("/etc/quorvel/pbx-ca.pem", ca))
                daemon = harness.Daemon(workdir)
                self.addCleanup(daemon.stop)
                daemon.wait_for_stdout(r"^quorvel 127\.0\.0\.1 5038 0$", timeout=10)
                daemon.wait_for_log("Listening to command channel")
                self.assertNotIn("Could not read config file", daemon.stderr)
                self.assertNotIn("Unknown key", daemon.stderr)
                self.assertNotIn("in the clear", daemon.stderr)

    def test_examples_spool_lines_when_uncommented(self):
        """The spool lines the samples show commented out, uncommented (with
        the spool moved from /var/lib/quorvel to a scratch directory), give
        the daemon its spool: read as known keys, the database made."""
        commented = re.compile(r"^# ?(spool(?:_size)? *[:=].*)$", re.M)
        for name, text in self.commented_examples():
            with self.subTest(example=name):
                lines = commented.findall(text)
                self.assertEqual([re.match(r"spool(_size)?", line).group() for line in lines],
                                 ["spool", "spool_size"])
                self.assertIn("/var/lib/quorvel/spool", lines[0])
                workdir = tempfile.mkdtemp(dir=self.tmp, prefix=name + "-spool-")
                spool = os.path.join(workdir, "spool")
                with open(os.path.join(workdir, name), "w", encoding="utf-8") as f:
                    f.write(commented.sub(r"\1", text).replace("/var/lib/quorvel/spool", spool))
                daemon = harness.Daemon(workdir)
                self.addCleanup(daemon.stop)
                daemon.wait_for_stdout(r"^quorvel 127\.0\.0\.1 5038 0$", timeout=10)
                self.assertNotIn("Could not read config file", daemon.stderr)
                self.assertNotIn("Unknown key", daemon.stderr)
                database = os.path.join(spool, "store.db")
                deadline = time.monotonic() + 5
                while not os.path.exists(database) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(database), daemon.stderr)


class ThrowawayRootTest(PackageTestCase):
    """dpkg --root installs, removes and purges the package in a directory
    that holds a shell, mkdir and rm, stand-ins of deb-systemd-helper,
    deb-systemd-invoke and systemctl that write down their calls, and
    /run/systemd/system, so that the maintainer scripts take their systemd
    branch."""

    HELPERS = ("deb-systemd-helper", "deb-systemd-invoke", "systemctl")

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("dpkg --root runs maintainer scripts in a chroot: needs root")
        self.chroot = tempfile.mkdtemp(dir=self.tmp, prefix="chroot-")
        self._copy_with_libraries(os.path.realpath("/bin/sh"), "bin/sh")
        for tool in ("mkdir", "rm"):
            self._copy_with_libraries(shutil.which(tool), f"usr/bin/{tool}")
        for helper in self.HELPERS:
            path = os.path.join(self.chroot, "usr/bin", helper)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\necho "{helper} $*" >> /calls.log\nexit 0\n')
            os.chmod(path, 0o755)
        for d in ("run/systemd/system", "var/lib/dpkg/info", "var/lib/dpkg/updates",
                  "var/lib/dpkg/triggers", "tmp", "etc", "dev"):
            os.makedirs(os.path.join(self.chroot, d), exist_ok=True)
        null = os.path.join(self.chroot, "dev/null")
        try:
            os.mknod(null, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            self.skipTest("cannot make /dev/null in the throwaway root (no CAP_MKNOD)")
        os.chmod(null, 0o666)
        open(os.path.join(self.chroot, "var/lib/dpkg/status"), "w").close()

    def _copy_with_libraries(self, program, target):
        paths = [(program, target)]
        for line in run(["ldd", program]).stdout.splitlines():
            match = re.search(r"(/\S+) \(0x", line)
            if match:
                paths.append((match.group(1), match.group(1).lstrip("/")))
        for source, dest in paths:
            dest = os.path.join(self.chroot, dest)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copy2(source, dest)

    def dpkg(self, *args):
        result = run(["dpkg", f"--root={self.chroot}", "--force-depends", *args],
                     env={**harness.daemon_env(), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        self.assertEqual(result.returncode, 0, f"dpkg {args}:\n{result.stdout}\n{result.stderr}")
        return result.stdout + result.stderr

    def calls(self):
        path = os.path.join(self.chroot, "calls.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            lines = f.read().splitlines()
        os.remove(path)
        return lines

    def test_enabled_and_started_only_with_a_configuration(self):
        confdir = os.path.join(self.chroot, "etc/quorvel")
        statedir = os.path.join(self.chroot, "var/lib/quorvel")
        output = self.dpkg("--install", self.deb)
        for relpath in EXPECTED_FILES:
            self.assertTrue(os.path.isfile(os.path.join(self.chroot, relpath)), relpath)
        self.assertEqual(stat.S_IMODE(os.stat(confdir).st_mode), 0o755, "made by postinst")
        self.assertIn("no configuration file yet", output)
        calls = self.calls()
        self.assertFalse([c for c in calls if c.startswith("deb-systemd-invoke")
                          or re.match(r"deb-systemd-helper (enable|update-state)", c)], calls)

        with open(os.path.join(self.chroot, "etc/quorvel/quorvel.yaml"), "w") as f:
            f.write('organization: "acme"\n')
        self.dpkg("--install", self.deb)
        # What the started unit leaves: systemd makes its state directory, the
        # daemon a spool in it.
        os.makedirs(os.path.join(statedir, "spool"), mode=0o700)
        with open(os.path.join(statedir, "spool", "store.db"), "wb") as f:
            f.write(b"SQLite format 3\0")
        calls = self.calls()
        self.assertIn("deb-systemd-helper enable quorvel.service", calls)
        self.assertIn("systemctl --system daemon-reload", calls)
        self.assertTrue({"deb-systemd-invoke start quorvel.service",
                         "deb-systemd-invoke restart quorvel.service"} & set(calls), calls)

        output = self.dpkg("--remove", "quorvel")
        calls = self.calls()
        self.assertIn("deb-systemd-invoke stop quorvel.service", calls)
        self.assertIn("deb-systemd-helper mask quorvel.service", calls)
        self.assertFalse(os.path.exists(os.path.join(self.chroot, "usr/sbin/quorvel")))
        self.assertTrue(os.path.exists(os.path.join(confdir, "quorvel.yaml")),
                        "the administrator's configuration survives removal")
        self.assertTrue(os.path.exists(os.path.join(statedir, "spool", "store.db")),
                        "the spool survives removal")
        self.assertFalse([line for line in output.splitlines()
                          if "warning" in line and "/etc" in line], output)

        # Reinstalling finds the directory, and the file, as they were.
        self.dpkg("--install", self.deb)
        self.assertTrue(os.path.exists(os.path.join(confdir, "quorvel.yaml")))
        self.calls()
        # A purge (as apt-get purge runs it) takes the configuration
        # directory with it, without dpkg warning about it.
        output = self.dpkg("--purge", "quorvel")
        calls = self.calls()
        self.assertIn("deb-systemd-helper purge quorvel.service", calls)
        self.assertIn("deb-systemd-helper unmask quorvel.service", calls)
        self.assertFalse(os.path.exists(confdir), "purge removes /etc/quorvel")
        self.assertFalse(os.path.exists(statedir), "purge removes /var/lib/quorvel")
        self.assertFalse([line for line in output.splitlines()
                          if "warning" in line and "/etc" in line], output)

    def test_configuration_in_etc_also_counts(self):
        with open(os.path.join(self.chroot, "etc", "quorvel.json"), "w") as f:
            f.write("{}\n")
        self.dpkg("--install", self.deb)
        self.assertIn("deb-systemd-helper enable quorvel.service", self.calls())


class LintianTest(PackageTestCase):
    def test_every_finding_is_explained(self):
        if missing_tools("lintian"):
            self.skipTest("needs lintian (scripts/install-deps.sh --package)")
        result = run(["lintian", "--display-info", "--pedantic", "--no-tag-display-limit",
                      self.deb])
        findings = re.findall(r"^([EWIPX]): quorvel(?: \w+)?: (\S+)", result.stdout, re.M)
        self.assertNotIn("E", [level for level, _ in findings], result.stdout)
        with open(os.path.join(PACKAGING, "LINTIAN.md"), encoding="utf-8") as f:
            explained = set(re.findall(r"`([a-z0-9][a-z0-9.+-]+)`", f.read()))
        unexplained = sorted({tag for _, tag in findings} - explained)
        self.assertEqual(unexplained, [], f"explain these in packaging/LINTIAN.md:\n{result.stdout}")


if __name__ == "__main__":
    unittest.main()
