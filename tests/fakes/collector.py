"""Fake event collector: takes the daemon's POSTs of Event JSON.

    with FakeCollector(18443, certfile, keyfile) as collector:
        ...
        [req] = collector.wait_for(1)
        assert req.path == "/receive/acme/asterisk"
        event = req.json()

Answers 200 with an empty body by default; `set_fault(Fault.http(500))`,
`Fault.hang()`, `Fault.slow(s)`, `Fault.drop()` change that (see httpbase),
and so does a `route` function (redirects, for instance).
"""

import re

from .httpbase import Fault, FakeHTTPServer  # noqa: F401 - Fault re-exported for tests

_RECEIVE = re.compile(r"^/receive/[^/]*/asterisk$")


class FakeCollector(FakeHTTPServer):
    name = "collector"

    def endpoint_of(self, req):
        return "receive" if req.method == "POST" and _RECEIVE.match(req.path) else "other"

    # A test may answer requests its own way: route(req) returns (status,
    # headers) for an answer with an empty body, or None for the usual 200.
    route = None

    def answer_for(self, req):
        """(status, headers, body) of the normal answer to `req`."""
        routed = self.route(req) if self.route else None
        status, headers = routed or (200, ())
        return status, tuple(headers), b""

    def serve(self, handler, req):
        status, headers, body = self.answer_for(req)
        self.send(handler, req, status, body, headers=headers)

    def events(self):
        """Bodies of the POSTs to /receive/<org>/asterisk, decoded."""
        return [r.json() for r in self.requests if r.endpoint == "receive"]
