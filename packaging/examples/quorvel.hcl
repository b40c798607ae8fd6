# quorvel configuration (HCL). Every value is a quoted string.
# See quorvel(8) and the commented quorvel.yaml beside this file.
organization = "your-organization-id"

# AMI account (/etc/asterisk/manager.conf)
username = "quorvel"
secret   = "change-me"
host     = "127.0.0.1"
port     = "5038"

# PubNub keys given by the hosted service
publish_key   = "pub-c-00000000-0000-0000-0000-000000000000"
subscribe_key = "sub-c-00000000-0000-0000-0000-000000000000"
secret_key    = "sec-c-REPLACE-WITH-YOUR-SECRET-KEY"

# AMI event types forwarded (default: the twelve names of Asterisk 11).
# For Asterisk 12 and later, uncomment:
# events = ["DialBegin", "DialEnd", "BridgeEnter", "BridgeLeave", "Hangup",
#           "QueueCallerJoin", "QueueCallerLeave", "QueueMemberAdded",
#           "QueueMemberRemoved", "QueueMemberPause", "QueueMemberStatus",
#           "BlindTransfer", "AttendedTransfer", "ConfbridgeJoin", "ConfbridgeLeave"]

# The spool: a directory where each forwarded event waits until the collector
# took it, so that events survive a collector outage, a stop or a crash
# (default: none, a failed delivery is lost), and its largest size in MiB
# (default 256; when full, the oldest events go). Under the systemd unit only
# /var/lib/quorvel is writable. To keep events, uncomment:
# spool = "/var/lib/quorvel/spool"
# spool_size = "256"

# A PBX on another host (see quorvel(8), PBX on another host): AMI over
# Asterisk's TLS listener, its certificate trusted through its own CA (without
# ami_ca_file, the system's roots), or else the MD5 challenge. Uncomment:
# ami_tls = "true"
# ami_ca_file = "/etc/quorvel/pbx-ca.pem"
# ami_auth = "md5"

# The commands this daemon carries out (default: all six); anyone with the
# account's PubNub keys can send them. For a daemon that only forwards:
# commands = ["GET_STATS", "GET_STATUS", "EVENTS_ON", "EVENTS_OFF"]
