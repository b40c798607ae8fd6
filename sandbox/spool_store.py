"""Reads the events waiting in a daemon's spool, as an operator can with
SQLite, the daemon running or not: DIR/store.db holds records of several
events each (each event as its size in decimal, a colon, its bytes and a
line feed), and the ledger names the events of a record that already left."""

import contextlib
import sqlite3


def entries_of(body):
    """The entries of one record's body, in order."""
    out, i = [], 0
    while i < len(body):
        colon = body.index(b":", i)
        size = int(body[i:colon])
        out.append(body[colon + 1:colon + 1 + size])
        i = colon + 1 + size + 1
    return out


def ended_in(ledger_value, count):
    """Which of a record's `count` entries the ledger lists as ended."""
    if ledger_value is None:
        return [False] * count
    value = bytes(ledger_value)
    if len(value) == 4:  # all of them
        return [True] * count
    bits = value[4:]
    return [bool(bits[i // 8] >> (i % 8) & 1) for i in range(count)]


def waiting(database, timeout=1):
    """The bytes of every event still waiting in the spool, oldest first."""
    with contextlib.closing(sqlite3.connect(f"file:{database}?mode=ro", uri=True, timeout=timeout)) as db:
        ended = dict(db.execute("SELECT first, ended FROM ledger WHERE first > 0"))
        out = []
        for first, count, body in db.execute("SELECT first, count, body FROM records ORDER BY first"):
            gone = ended_in(ended.get(first), count)
            out.extend(e for e, g in zip(entries_of(bytes(body)), gone) if not g)
        return out
