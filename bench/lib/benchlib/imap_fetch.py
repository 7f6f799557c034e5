"""imap-fetch: one IMAP session over TLS on a 10,000-message INBOX: LOGIN,
SELECT, UID FETCH 1:* (UID FLAGS RFC822.SIZE), UID FETCH 1:*
(BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)]), then 1,000 single UID FETCH
n BODY.PEEK[] of random messages; the same files for lumend and Dovecot.

Cold: lumend freshly started with no UID list (the session assigns every
UID); Dovecot with its index, cache and UID list deleted. Warm: the same
session again, lumend with its UID list on disk and Dovecot with its index
built by the cold session. The page cache is warm for both throughout.
The client is bench/imap_client (C++), the same for both servers."""

import json
import os
import subprocess

from . import corpus, peers
from .measure import BenchFailure, Row, cpu_seconds

DOMAIN = "bench.test"
USER = "user"
ADDRESS = f"{USER}@{DOMAIN}"
DOVECOT_PORT = 2994
STEPS = [("login", "LOGIN"), ("select", "SELECT INBOX"),
         ("fetch_flags_size", "UID FETCH 1:* (UID FLAGS RFC822.SIZE)"),
         ("fetch_headers", "UID FETCH 1:* (BODY.PEEK[HEADER.FIELDS (FROM SUBJECT DATE)])"),
         ("fetch_bodies", "UID FETCH n BODY.PEEK[] x{n}"), ("total", "whole session")]


def session(env, port, user, fetches, server_pid):
    cpu0 = cpu_seconds(server_pid)
    result = subprocess.run([env.imap_client, f"127.0.0.1:{port}", user, peers.PASSWORD,
                             str(fetches), "7"], capture_output=True, text=True, timeout=1800)
    cpu1 = cpu_seconds(server_pid)
    if result.returncode != 0:
        raise BenchFailure(f"imap_client: {result.stderr.strip()}")
    steps = {}
    for line in result.stdout.splitlines():
        step = json.loads(line)
        steps[step["step"]] = step
    return steps, (cpu1 - cpu0) * 1000


def remove(path, names):
    for name in os.listdir(path):
        if any(name.startswith(n) for n in names):
            os.unlink(os.path.join(path, name))


def run(env):
    count = 500 if env.quick else 10_000
    fetches = 50 if env.quick else 1000
    mail = corpus.build(count)
    lumend = peers.Lumend(env.lumend, {"TOLVEN_MAIL_DNSBL_ENABLE": "false"})
    dovecot = None
    try:
        lumend.admin("domain", "add", DOMAIN)
        lumend.add_account(ADDRESS, peers.PASSWORD)
        lumend.set_cheap_password(ADDRESS)
        lumend_box = lumend.maildir(DOMAIN, USER)
        corpus.install(mail, lumend_box)
        dovecot = peers.Dovecot(DOVECOT_PORT, lumend.cert, lumend.key, [ADDRESS])
        dovecot_box = dovecot.maildir(USER)
        owner = (dovecot.owner.pw_uid, dovecot.owner.pw_gid)
        corpus.install(mail, dovecot_box, owner)

        rows = {}
        for temp in ("cold", "warm"):
            for step, what in STEPS:
                what = what.replace("{n}", str(fetches))
                rows[(temp, step)] = Row("imap-fetch", f"{temp}: {what}", "time", "ms", "lower",
                                         "dovecot")
            rows[(temp, "cpu")] = Row("imap-fetch", f"{temp}: whole session", "server CPU", "ms",
                                      "lower", "dovecot")

        def record(temp, target, steps, cpu_ms):
            for step, _ in STEPS:
                if step not in steps:
                    raise BenchFailure(f"imap_client reported no {step}")
                getattr(rows[(temp, step)], target).append(steps[step]["ms"])
            getattr(rows[(temp, "cpu")], target).append(cpu_ms)
            if steps["total"]["untagged"] != count:
                raise BenchFailure(f"{target}: SELECT saw {steps['total']['untagged']} of "
                                   f"{count} messages")

        for i in range(env.runs):
            # lumend: a fresh process without a UID list, then the same again.
            remove(lumend_box, ["dovecot-uidlist", ".uidvalidity"])
            lumend.start()
            try:
                for temp in ("cold", "warm"):
                    steps, cpu_ms = session(env, 2993, ADDRESS, fetches, lumend.pid)
                    record(temp, "lumend_values", steps, cpu_ms)
            except BenchFailure as e:
                raise BenchFailure(f"lumend: {e}\n{lumend.log_tail()}")
            finally:
                lumend.stop()
            # Dovecot: no index, then the index the first session built.
            remove(dovecot_box, ["dovecot"])
            try:
                for temp in ("cold", "warm"):
                    steps, cpu_ms = session(env, DOVECOT_PORT, ADDRESS, fetches, dovecot.pid)
                    record(temp, "peer_values", steps, cpu_ms)
            except BenchFailure as e:
                raise BenchFailure(f"dovecot: {e}\n{dovecot.log_tail()}")
        out = list(rows.values())
        out[0].notes.append(f"{count} messages, {sum(os.path.getsize(os.path.join(mail, 'cur', n)) for n in os.listdir(os.path.join(mail, 'cur'))) // 1024} KiB, {fetches} body fetches, {env.runs} run(s)")
        return out
    finally:
        if dovecot:
            dovecot.close()
        lumend.close()
