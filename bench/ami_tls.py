#!/usr/bin/env python3
"""What AMI over TLS costs the daemon: its CPU time to read a burst of
events from the PBX in clear and inside TLS (ami_tls), and the time from
the TCP connection to the end of the login, plain, inside TLS, and with the
MD5 challenge.

The PBX is the loopback fake of the e2e tests (TLS by Python's ssl module,
TLS 1.3); the collector and PubNub are the e2e fakes. The burst is of a type
the configuration does not forward (Newexten, 192 bytes each), so the daemon
reads, parses and drops it; one Hangup after it tells when all is read.

The fakes listen on the e2e ports (18443, 18490): run it in a network
namespace of its own, with the e2e build of the daemon:

    cmake --build build --target quorvel-e2e -j8
    unshare -rn sh -c 'ip link set lo up; python3 bench/ami_tls.py \\
        --bin build/quorvel-e2e --certs build/e2e-certs --out bench/RESULTS.md'
"""
import json
import os
import shutil
import ssl
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from bench import e2e_parser, write_section  # noqa: E402
from fakes.ami_server import FakeAMI, render  # noqa: E402

SECTION = "## AMI over TLS"
KINDS = ("plain", "tls", "md5")
NEWEXTEN = render([("Event", "Newexten"), ("Privilege", "dialplan,all"),
                   ("Channel", "PJSIP/201-00000001"), ("Context", "from-internal"),
                   ("Extension", "202"), ("Priority", "1"), ("Application", "Dial"),
                   ("AppData", "PJSIP/202,30"), ("Uniqueid", "1700000000.1")])
HANGUP = render([("Event", "Hangup"), ("Channel", "PJSIP/201-00000001"), ("Cause", "16")])


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(kind, burst, certs, collector):
    """One daemon: the login's time and the burst's CPU time."""
    ca, cert, key = certs
    tls = None
    if kind == "tls":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
    ami = FakeAMI(username=harness.AMI_USERNAME, secret=harness.AMI_SECRET, tls=tls)
    workdir = harness.make_workdir()
    settings = harness.default_settings(ami.port)
    settings["events"] = ["Hangup"]
    if kind == "tls":
        settings.update(ami_tls="true", ami_ca_file=ca)
    if kind == "md5":
        settings["ami_auth"] = "md5"
    harness.write_config(workdir, text=json.dumps(settings))
    daemon = harness.Daemon(workdir)
    try:
        conn = ami.wait_for_connections(1)
        accepted = time.monotonic()
        ami.wait_for_login()
        login_ms = (time.monotonic() - accepted) * 1000
        daemon.wait_for_log("invalid event type FullyBooted")
        posts = len(collector.wait_for(0, endpoint="receive"))
        before = cpu_seconds(daemon.pid)
        conn.send(NEWEXTEN * burst + HANGUP)
        collector.wait_for(posts + 1, endpoint="receive", timeout=300)
        return {"login_ms": login_ms, "cpu_s": cpu_seconds(daemon.pid) - before}
    finally:
        daemon.stop()
        ami.close()
        shutil.rmtree(workdir, ignore_errors=True)


def section(results, burst, repeats, command):
    med = {k: {f: statistics.median(r[f] for r in runs) for f in ("login_ms", "cpu_s")}
           for k, runs in results.items()}

    def per_event(kind):
        return med[kind]["cpu_s"] / burst * 1e6
    w = [SECTION, "",
         f"`{command}`: a burst of {burst:,} unforwarded events (Newexten, {len(NEWEXTEN)} bytes"
         f" each) read by the daemon, and its login from the TCP connection on; the median of"
         f" {repeats} runs of each, the fake PBX on loopback (Python's ssl, TLS 1.3).", "",
         "| | Plain | TLS (`ami_tls`) | MD5 (`ami_auth`) |", "|---|---|---|---|",
         "| daemon CPU per event read | " + " | ".join(f"{per_event(k):.2f} us" for k in KINDS) + " |",
         "| connection to logged in | " + " | ".join(f"{med[k]['login_ms']:.1f} ms" for k in KINDS)
         + " |", "",
         f"TLS adds {per_event('tls') - per_event('plain'):+.2f} us to each event read"
         f" ({per_event('tls') / per_event('plain'):.2f}x). The MD5 runs read the same clear stream as"
         " the plain ones, so the gap between those two columns is the noise of the machine; CPU time"
         " is counted in clock ticks (10 ms) over the burst. The login's time is mostly the fake's (Python): it counts the"
         " exchanges, the TLS handshake (one round trip in TLS 1.3) and the MD5 challenge each adding"
         " one to the plain login's.", ""]
    return "\n".join(w) + "\n"


def main():
    p = e2e_parser(__doc__)
    p.add_argument("--burst", type=int, default=1000000)
    a = p.parse_args()
    os.environ["QUORVEL_BIN"] = os.path.abspath(a.bin)
    certs = harness.make_certs(os.path.abspath(a.certs))
    collector = harness.FakeCollector(harness.COLLECTOR_PORT, certfile=certs[1], keyfile=certs[2])
    pubnub = harness.FakePubNub(harness.PUBNUB_PORT, harness.PUBLISH_KEY, harness.SUBSCRIBE_KEY,
                                harness.SECRET_KEY)
    results = {kind: [] for kind in KINDS}
    try:
        for _ in range(a.repeats):
            for kind in KINDS:
                results[kind].append(run(kind, a.burst, certs, collector))
                print(kind, results[kind][-1], file=sys.stderr)
    finally:
        collector.close()
        pubnub.close()
    command = "python3 bench/ami_tls.py" + "".join(
        f" --{name} {value}" for name, value, default in
        (("burst", a.burst, 1000000), ("repeats", a.repeats, 5)) if value != default)
    text = section(results, a.burst, a.repeats, command)
    if a.out:
        write_section(a.out, SECTION, text)
    print(text, end="")


if __name__ == "__main__":
    main()
