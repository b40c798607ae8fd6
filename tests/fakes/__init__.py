"""Loopback stand-ins for the daemon's peers in end-to-end tests.

- ami_server.FakeAMI: an Asterisk Manager Interface endpoint (TCP).
- collector.FakeCollector: the event collector (HTTP/1.1, optionally TLS).
- pubnub_server.FakePubNub: PubNub's grant, publish and subscribe REST calls.

Each runs on background threads and is driven from synchronous unittest code.
Standard library only.
"""
