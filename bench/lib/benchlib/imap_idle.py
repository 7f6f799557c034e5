"""imap-idle: many TLS connections logged in, INBOX selected and in IDLE;
the server's proportional memory (PSS, all Dovecot processes) per
connection, and how long until a message filed into the Maildir (as a
delivery agent would: written in tmp/, renamed into new/) is announced as
EXISTS on every connection. All connections belong to one account.

lumend admits at most 30 connections a minute from one address and 500 a
minute in all: the client spreads its connections over many loopback
source addresses and opens at most 450 a minute to lumend (Dovecot gets
them as fast as it takes them; the pace changes nothing in what is measured).
Dovecot runs with its defaults except the process and client limits that so
many connections need."""

import asyncio
import os
import ssl
import time

from . import peers
from .measure import BenchFailure, Row, pss_kib

DOMAIN = "bench.test"
USER = "idle"
ADDRESS = f"{USER}@{DOMAIN}"
DOVECOT_PORT = 2995
PER_MINUTE = 450
LUMEND_REFRESH = 10.0  # seconds between IDLE's looks at the mailbox


def source_address(i):
    return f"127.0.{1 + i // 250 % 250}.{1 + i % 250}"


async def open_session(port, i, context):
    reader, writer = await asyncio.wait_for(
        asyncio.open_connection("127.0.0.1", port, ssl=context, server_hostname="localhost",
                                local_addr=(source_address(i), 0)), 60)

    async def until(prefix):
        while True:
            line = await asyncio.wait_for(reader.readline(), 60)
            if not line:
                raise BenchFailure(f"connection {i}: closed while waiting for {prefix!r}")
            if line.startswith(prefix):
                return line

    await until(b"* OK")
    writer.write(f'a LOGIN {ADDRESS} "{peers.PASSWORD}"\r\n'.encode())
    if not (await until(b"a ")).startswith(b"a OK"):
        raise BenchFailure(f"connection {i}: LOGIN refused")
    writer.write(b"b SELECT INBOX\r\n")
    exists = None
    while True:
        line = await until(b"")
        if line.endswith(b" EXISTS\r\n"):
            exists = int(line.split()[1])
        if line.startswith(b"b "):
            if not line.startswith(b"b OK"):
                raise BenchFailure(f"connection {i}: SELECT: {line!r}")
            break
    writer.write(b"c IDLE\r\n")
    await until(b"+")
    return reader, writer, exists


async def open_all(port, count, paced):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    sessions = []
    start = time.monotonic()
    batch = 15
    for first in range(0, count, batch):
        # Paced: `first` connections may be open after first/PER_MINUTE minutes.
        delay = start + first * 60 / PER_MINUTE - time.monotonic()
        if paced and delay > 0:
            await asyncio.sleep(delay)
        sessions += await asyncio.gather(
            *(open_session(port, i, context) for i in range(first, min(first + batch, count))))
    return sessions


async def await_exists(sessions, want, timeout):
    """Seconds until each session announced `want` messages."""
    start = time.monotonic()

    async def one(reader):
        while True:
            line = await asyncio.wait_for(reader.readline(), timeout)
            if not line:
                raise BenchFailure("a connection closed in IDLE")
            if line.endswith(b" EXISTS\r\n") and int(line.split()[1]) >= want:
                return time.monotonic() - start

    return await asyncio.gather(*(one(r) for r, _, _ in sessions))


def deliver(maildir, owner=None):
    name = f"{int(time.time())}.M1P1.idle-bench"
    tmp = os.path.join(maildir, "tmp", name)
    with open(tmp, "wb") as f:
        f.write(b"From: a@sender.test\r\nTo: idle@bench.test\r\nSubject: wake up\r\n\r\nhi\r\n")
    if owner:
        os.chown(tmp, *owner)
    os.rename(tmp, os.path.join(maildir, "new", name))


def seed(maildir, owner=None):
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    for i in range(10):
        path = os.path.join(maildir, "cur", f"{1765000000 + i}.M{i}P1.seed:2,")
        with open(path, "wb") as f:
            f.write(f"From: a@sender.test\r\nSubject: old {i}\r\n\r\nold mail\r\n".encode())
    if owner:
        for root, dirs, files in os.walk(maildir):
            os.chown(root, *owner)
            for name in files:
                os.chown(os.path.join(root, name), *owner)


def measure(server_pid, port, count, maildir, owner, announce_timeout, paced):
    async def scenario():
        before = pss_kib(server_pid)
        sessions = await open_all(port, count, paced)
        await asyncio.sleep(2)
        after = pss_kib(server_pid)
        want = sessions[0][2] + 1
        deliver(maildir, owner)
        waits = await await_exists(sessions, want, announce_timeout)
        for _, writer, _ in sessions:
            writer.close()
        await asyncio.gather(*(w.wait_closed() for _, w, _ in sessions), return_exceptions=True)
        return (after - before) / count, max(waits), after

    return asyncio.run(scenario())


def run(env):
    counts = [50] if env.quick else [1000, 5000]
    lumend = peers.Lumend(env.lumend, {"TOLVEN_MAIL_DNSBL_ENABLE": "false"})
    dovecot = None
    try:
        lumend.admin("domain", "add", DOMAIN)
        lumend.add_account(ADDRESS, peers.PASSWORD)
        lumend.set_cheap_password(ADDRESS)
        lumend_box = lumend.maildir(DOMAIN, USER)
        seed(lumend_box)
        dovecot = peers.Dovecot(DOVECOT_PORT, lumend.cert, lumend.key, [ADDRESS],
                                "default_process_limit = 12000\ndefault_client_limit = 24000\n"
                                "default_vsz_limit = 0\n"
                                # imap has a limit of its own (1024 by default)
                                "service imap {\n  process_limit = 12000\n}\n")
        owner = (dovecot.owner.pw_uid, dovecot.owner.pw_gid)
        dovecot_box = dovecot.maildir(USER)
        seed(dovecot_box, owner)
        rows = []
        for count in counts:
            case = f"{count} connections in IDLE"
            mem = Row("imap-idle", case, "PSS per connection", "KiB", "lower", "dovecot")
            total = Row("imap-idle", case, "server PSS in all", "MiB", "lower", "dovecot")
            wake = Row("imap-idle", case, "new mail announced to all within", "s", "lower",
                       "dovecot")
            for _ in range(env.runs):
                lumend.start()
                try:
                    per, waited, after = measure(lumend.pid, 2993, count, lumend_box, None,
                                                 LUMEND_REFRESH * 3, paced=True)
                except (BenchFailure, OSError, asyncio.TimeoutError) as e:
                    raise BenchFailure(f"lumend: {e!r}\n{lumend.log_tail()}")
                finally:
                    lumend.stop()
                mem.lumend_values.append(per)
                total.lumend_values.append(after / 1024)
                wake.lumend_values.append(waited)
                if waited > LUMEND_REFRESH + 2:
                    raise BenchFailure(f"lumend announced new mail after {waited:.1f} s, "
                                       f"beyond its {LUMEND_REFRESH:.0f} s refresh interval")
                try:
                    per, waited, after = measure(dovecot.pid, DOVECOT_PORT, count, dovecot_box,
                                                 owner, 60, paced=False)
                except (BenchFailure, OSError, asyncio.TimeoutError) as e:
                    raise BenchFailure(f"dovecot: {e!r}\n{dovecot.log_tail()}")
                mem.peer_values.append(per)
                total.peer_values.append(after / 1024)
                wake.peer_values.append(waited)
            mem.notes.append(f"{env.runs} run(s); the memory a connection adds, from PSS before "
                             "and after opening them")
            rows += [mem, total, wake]
        return rows
    finally:
        if dovecot:
            dovecot.close()
        lumend.close()
