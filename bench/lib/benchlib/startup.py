"""startup: the time from `lumend serve` to all four listeners (MX,
submission, implicit-TLS submission, IMAP) accepting connections, and the
daemon's memory once idle, with 1,000 accounts loaded. The first start of a
run creates every account's mail directories; later starts find them.
lumend alone: there is no peer that does the same in one process."""

import os
import socket
import sqlite3
import subprocess
import time

import daemon

from . import peers
from .measure import BenchFailure, Row, pss_kib, rss_kib

DOMAIN = "bench.test"
PORTS = (daemon.MX_PORT, daemon.SMTP_PORT, daemon.SMTPS_PORT, daemon.IMAP_PORT)


def add_accounts(lumend, count):
    """One account through the admin command, the rest copied from its row
    under new names and ids (each `account add` would pay a cost-12 bcrypt)."""
    lumend.admin("domain", "add", DOMAIN)
    lumend.add_account(f"user0@{DOMAIN}", peers.PASSWORD)
    with sqlite3.connect(lumend.env["TOLVEN_MAIL_DB"]) as db:
        db.executemany(
            "INSERT INTO email_accounts (id, domain_id, user_id, local_part, password_hash, "
            "quota_mb, status) SELECT lower(hex(randomblob(32))), domain_id, user_id, ?, "
            "password_hash, quota_mb, status FROM email_accounts WHERE local_part = 'user0'",
            [(f"user{i}",) for i in range(1, count)])
    listed = lumend.admin("account", "list").stdout.count(f"@{DOMAIN}")
    if listed != count:
        raise BenchFailure(f"{listed} accounts listed, {count} wanted")


def accepting(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def start_time(lumend):
    """Seconds from the spawn of `lumend serve` until every port accepts."""
    log = open(lumend.log_path, "a")
    t0 = time.monotonic()
    lumend.proc = subprocess.Popen([lumend.binary, "serve"], env=lumend.env,
                                   stdout=subprocess.DEVNULL, stderr=log)
    log.close()
    lumend.pid = lumend.proc.pid
    waiting = set(PORTS)
    while waiting:
        if lumend.proc.poll() is not None:
            raise BenchFailure(f"lumend exited {lumend.proc.returncode}:\n{lumend.log_tail()}")
        if time.monotonic() - t0 > 120:
            raise BenchFailure(f"ports {sorted(waiting)} not accepting after 120 s")
        waiting = {p for p in waiting if not accepting(p)}
        if waiting:
            time.sleep(0.002)
    return time.monotonic() - t0


def run(env):
    accounts = 100 if env.quick else 1000
    lumend = peers.Lumend(env.lumend, {"TOLVEN_MAIL_DNSBL_ENABLE": "false"})
    try:
        add_accounts(lumend, accounts)
        first = Row("startup", f"first start, {accounts} accounts", "to all ports accepting", "ms",
                    "lower", None)
        again = Row("startup", f"restart, {accounts} accounts", "to all ports accepting", "ms",
                    "lower", None)
        rss = Row("startup", f"idle, {accounts} accounts", "resident memory (RSS)", "MiB",
                  "lower", None)
        pss = Row("startup", f"idle, {accounts} accounts", "proportional memory (PSS)", "MiB",
                  "lower", None)
        for i in range(env.runs + 1):
            if i == 0:
                first.lumend_values.append(start_time(lumend) * 1000)
            else:
                again.lumend_values.append(start_time(lumend) * 1000)
            time.sleep(2)  # let start-up work settle before memory is read
            rss.lumend_values.append(rss_kib(lumend.pid) / 1024)
            pss.lumend_values.append(pss_kib(lumend.pid) / 1024)
            lumend.stop()
        boxes = len(os.listdir(os.path.join(lumend.mail_root, DOMAIN)))
        if boxes != accounts:
            raise BenchFailure(f"{boxes} mail directories for {accounts} accounts")
        loaded = [line for line in lumend.log_text().splitlines() if "loaded" in line]
        if not loaded or f"{accounts} account(s)" not in loaded[-1]:
            raise BenchFailure(f"the daemon did not load {accounts} accounts: {loaded[-1:]}")
        return [first, again, rss, pss]
    finally:
        lumend.close()
