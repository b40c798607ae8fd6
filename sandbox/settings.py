"""Settings the sandbox and quorvel-cmd share: the organisation, the keys the
sandbox's PubNub server accepts and the loopback ports. run.sh builds the
daemon against these ports; change them there (environment variables
QUORVEL_SANDBOX_COLLECTOR_PORT and QUORVEL_SANDBOX_PUBNUB_PORT)."""

import os

ORGANIZATION = "sandbox"
AMI_USERNAME = "quorvel"
AMI_SECRET = "sandbox-secret"
PUBLISH_KEY = "pub-c-5a4db0c5-0000-4000-8000-000000000001"
SUBSCRIBE_KEY = "sub-c-5a4db0c5-0000-4000-8000-000000000002"
SECRET_KEY = "sec-c-c2FuZGJveC1zZWNyZXQta2V5"

COLLECTOR_PORT = int(os.environ.get("QUORVEL_SANDBOX_COLLECTOR_PORT", "18643"))
PUBNUB_PORT = int(os.environ.get("QUORVEL_SANDBOX_PUBNUB_PORT", "18690"))

COMMAND_CHANNEL_PREFIX = "ASTERISK_CONNECT_COMMANDS_"
MONITOR_CHANNEL_PREFIX = "ASTERISK_CONNECT_MONITOR_"
ALERTS_CHANNEL = "ASTERISK_CONNECT_ALERTS"
