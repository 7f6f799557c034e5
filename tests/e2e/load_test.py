"""Hostile load on the built daemon: floods of idle connections, over-long
lines, endless messages, failed logins and broken TLS handshakes, while
ordinary clients are still served. The daemon's memory, threads and open
descriptors are read from /proc before, during and after each flood; after
it they must come back to where they started.

Run through run_in_netns.sh: the clients come from many loopback addresses
(all of 127.0.0.0/8 reaches the host), so per-address limits can be met
from one machine.
"""

import concurrent.futures
import os
import resource
import smtplib
import socket
import ssl
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon  # noqa: E402

LUMEND = os.environ.get("LUMEND", "")
PASSWORD = "Correct-Horse-7-battery"
MIB = 1 << 20
DB_POOL_CAP = 16

# The daemon's own limits, as its clients meet them.
MX_PER_ADDRESS = 50
MX_TOTAL = 1000
TOO_MANY = b"421 4.7.0 Too many connections, try again later\r\n"
IMAP_TOO_MANY = b"* BYE Too many connections, try again later\r\n"


def insecure_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def address(group, index, per_address=20):
    """A loopback source address: group picks a range, per_address clients share one."""
    n = index // per_address
    return f"127.{10 + group}.{n // 250}.{n % 250 + 1}"


def connect(port, source, timeout=120):
    """Generous time-outs: the floods share two cores with the daemon."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                 source_address=(source, 0))
    return s


def read_line(s):
    """One line as bytes (with its line end), or what came before the end."""
    data = b""
    while not data.endswith(b"\n"):
        try:
            chunk = s.recv(1)
        except (ConnectionResetError, BrokenPipeError):
            break
        if not chunk:
            break
        data += chunk
    return data


def read_reply(s):
    """A whole SMTP reply, possibly of several lines, as bytes."""
    reply = b""
    while True:
        line = read_line(s)
        reply += line
        if len(line) < 4 or line[3:4] != b"-":
            return reply


def client_hello():
    """The first record a TLS client sends."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = insecure_context().wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class Stats:
    """The daemon's resident memory, threads and descriptors."""

    def __init__(self, pid):
        with open(f"/proc/{pid}/status") as f:
            rss = [line for line in f if line.startswith("VmRSS:")][0]
        self.rss_mib = int(rss.split()[1]) / 1024
        self.threads = len(os.listdir(f"/proc/{pid}/task"))
        self.fds = 0
        # The database pool keeps up to 16 connections open once it has
        # needed them, each with the database and its log file.
        self.db_fds = 0
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if os.path.basename(target).startswith("mail.db"):
                self.db_fds += 1
            else:
                self.fds += 1

    def __str__(self):
        return (f"rss {self.rss_mib:.1f} MiB, {self.threads} threads, {self.fds} fds"
                f" (and {self.db_fds} of the database)")


class LoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Thousands of client sockets live in this process at once.
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def setUp(self):
        self.assertTrue(os.path.isfile(LUMEND), f"LUMEND={LUMEND!r} is not the built binary")
        self.daemon = daemon.Daemon(LUMEND)
        self.addCleanup(self.daemon.close)
        self.daemon.admin("domain", "add", "local.test")
        self.daemon.add_account("alice@local.test", PASSWORD)
        self.daemon.start()
        self.pid = self.daemon.proc.pid
        self.sockets = []
        self.addCleanup(self.close_all)
        # Settle: one message through, so lazily made things exist already.
        self.send_mx("warm up")
        self.baseline = self.settled()
        print(f"\nbaseline: {self.baseline}", file=sys.stderr)

    def close_all(self):
        for s in self.sockets:
            s.close()
        self.sockets = []

    def stats(self):
        return Stats(self.pid)

    def descriptors(self):
        """What the daemon's open descriptors point at, for a failure's message."""
        targets = []
        for fd in sorted(os.listdir(f"/proc/{self.pid}/fd"), key=int):
            try:
                targets.append(os.readlink(f"/proc/{self.pid}/fd/{fd}"))
            except OSError:
                pass
        return targets

    def settled(self, threads=None, fds=None, timeout=60):
        """The stats once the thread and descriptor counts stop above the
        given ones (the baseline's by default): connection threads end as
        their clients' closes reach them."""
        deadline = time.monotonic() + timeout
        while True:
            now = self.stats()
            if threads is None or (now.threads <= threads and now.fds <= fds):
                if threads is None:
                    # A first reading: wait until two readings agree.
                    again = self.stats()
                    if (again.threads, again.fds) == (now.threads, now.fds):
                        return again
                else:
                    return now
            if time.monotonic() > deadline:
                return now
            time.sleep(0.05)

    def assert_back_to_baseline(self, label, peak):
        after = self.settled(self.baseline.threads, self.baseline.fds)
        print(f"{label}: peak {peak}; after {after}", file=sys.stderr)
        self.assertLessEqual(after.threads, self.baseline.threads, f"{label}: threads leaked")
        self.assertLessEqual(after.fds, self.baseline.fds,
                             f"{label}: descriptors leaked: {self.descriptors()}")
        self.assertLessEqual(after.db_fds, DB_POOL_CAP * 2 + 1, f"{label}: database pool grew")
        self.assertLess(after.rss_mib, self.baseline.rss_mib + 64, f"{label}: memory kept")

    def send_mx(self, subject, source="127.0.0.1"):
        with smtplib.SMTP("127.0.0.1", daemon.MX_PORT, local_hostname="client.example.org",
                          timeout=30, source_address=(source, 0)) as smtp:
            refused = smtp.sendmail(
                "someone@example.org", ["alice@local.test"],
                f"From: someone@example.org\r\nTo: alice@local.test\r\nSubject: {subject}\r\n"
                f"\r\nHello.\r\n")
            self.assertEqual(refused, {})

    def test_idle_connections_to_the_mx(self):
        # 2000 clients that connect and say nothing, from 16 addresses: each
        # address gets 50 served, the rest are told at once.
        addresses = 16
        per = 125
        greeted = refused = 0
        for i in range(addresses * per):
            s = connect(daemon.MX_PORT, address(0, i, per))
            self.sockets.append(s)
        for s in self.sockets:
            first = read_line(s)
            if first.startswith(b"220 "):
                greeted += 1
            else:
                self.assertEqual(first, TOO_MANY)
                refused += 1
        self.assertEqual(greeted, addresses * MX_PER_ADDRESS)
        self.assertEqual(refused, addresses * (per - MX_PER_ADDRESS))
        during = self.stats()
        # A thread for each served client (the daemon's own come and go).
        self.assertGreater(during.threads, greeted)

        # An ordinary sender still gets its message through.
        self.send_mx("through the flood", source="127.0.0.250")
        stored = daemon.inbox_messages(self.daemon.mail_root, "local.test", "alice")
        self.assertTrue(any(b"Subject: through the flood" in m for m in stored))

        # Filling the listener: the next client from anywhere is told so.
        extra = (MX_TOTAL - greeted) // MX_PER_ADDRESS
        for i in range(extra * MX_PER_ADDRESS):
            s = connect(daemon.MX_PORT, address(1, i, MX_PER_ADDRESS))
            self.sockets.append(s)
            self.assertTrue(read_line(s).startswith(b"220 "))
        last = connect(daemon.MX_PORT, "127.0.0.251")
        self.sockets.append(last)
        self.assertEqual(read_line(last), TOO_MANY)
        peak = self.stats()

        self.close_all()
        self.assert_back_to_baseline("idle MX connections", peak)
        self.send_mx("after the flood", source="127.0.0.252")

    def test_long_lines_and_endless_messages(self):
        line = b"x" * MIB  # no line end

        def long_command(i):
            s = connect(daemon.MX_PORT, address(2, i))
            try:
                self.assertTrue(read_line(s).startswith(b"220 "))
                try:
                    s.sendall(line)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the server may close before all of it is sent
                return read_reply(s)
            finally:
                s.close()

        def long_message_line(i):
            s = connect(daemon.MX_PORT, address(3, i))
            try:
                read_line(s)
                s.sendall(b"EHLO client.example.org\r\nMAIL FROM:<a@example.org>\r\n"
                          b"RCPT TO:<alice@local.test>\r\nDATA\r\n")
                for _ in range(4):
                    read_reply(s)
                s.sendall(b"Subject: long\r\n\r\n" + line + b"\r\n.\r\nQUIT\r\n")
                return read_reply(s)
            finally:
                s.close()

        if not os.environ.get("LUMEND_LOAD_BUDGET"):
            with concurrent.futures.ThreadPoolExecutor(max_workers=100) as pool:
                commands = list(pool.map(long_command, range(50)))
                message_lines = list(pool.map(long_message_line, range(50)))
            for reply in commands:
                self.assertEqual(reply, b"500 5.4.0 Too long line, closing connection\r\n")
            for reply in message_lines:
                self.assertTrue(reply.startswith(b"554 5.0.0 "), reply)
                self.assertIn(b"too long a line", reply)
            self.assert_back_to_baseline("long lines", self.stats())
            return  # the gigabyte below only when asked for: minutes on a busy machine

        # Messages that never end: each client sends 16 MiB and holds, so
        # together they offer far more than the budget of bytes held at once.
        chunk = (b"y" * 998 + b"\r\n") * 1024

        def endless(i):
            s = connect(daemon.MX_PORT, address(4, i))
            read_line(s)
            s.sendall(b"EHLO client.example.org\r\nMAIL FROM:<a@example.org>\r\n"
                      b"RCPT TO:<alice@local.test>\r\nDATA\r\n")
            for _ in range(4):
                read_reply(s)
            s.sendall(b"From: a@example.org\r\nSubject: endless\r\n\r\n")
            for _ in range(16):
                s.sendall(chunk)
            return s

        with concurrent.futures.ThreadPoolExecutor(max_workers=200) as pool:
            commands = pool.map(long_command, range(50))
            message_lines = pool.map(long_message_line, range(50))
            held = list(pool.map(endless, range(100)))
            self.sockets.extend(held)
            for reply in commands:
                self.assertEqual(reply, b"500 5.4.0 Too long line, closing connection\r\n")
            for reply in message_lines:
                self.assertTrue(reply.startswith(b"554 5.0.0 "), reply)
                self.assertIn(b"too long a line", reply)

        # All of them hold their transfer open now: 1.6 GiB offered against a
        # budget of 1 GiB, so at most 64 can hold their whole 16 MiB and the
        # rest were refused on the way (which gave their bytes back).
        peak = self.stats()
        self.assertLess(peak.rss_mib, self.baseline.rss_mib + 1024 + 256, str(peak))
        # Ending the messages now brings each its answer: stored, or told to
        # come back later.
        for s in held:
            s.sendall(b"\r\n.\r\n")
        answers = [read_reply(s) for s in held]
        refused = [a for a in answers if a.startswith(b"452 ")]
        for answer in refused:
            self.assertEqual(answer, b"452 4.3.1 Too much mail in transit, try again later\r\n")
        for answer in answers:
            self.assertTrue(answer.startswith((b"250 ", b"452 ")), answer)
        self.assertGreaterEqual(len(refused), len(held) - 64, answers)
        # With the held bytes given back an ordinary sender gets through.
        self.send_mx("after the endless ones", source="127.0.0.254")

        self.close_all()
        self.assert_back_to_baseline("long lines and endless messages", peak)

    def test_failed_logins_on_submission(self):
        wrong = "AGFsaWNlQGxvY2FsLnRlc3QAd3Jvbmc="  # alice@local.test / wrong

        def guesser(i):
            raw = connect(daemon.SMTPS_PORT, address(5, i))
            s = insecure_context().wrap_socket(raw)
            try:
                read_line(s)
                s.sendall(b"EHLO client.example.org\r\n")
                read_reply(s)
                replies = []
                for _ in range(10):
                    s.sendall(b"AUTH PLAIN " + wrong.encode() + b"\r\n")
                    replies.append(read_line(s))
                return replies, read_line(s), read_line(s)
            finally:
                s.close()

        with concurrent.futures.ThreadPoolExecutor(max_workers=500) as pool:
            futures = [pool.submit(guesser, i) for i in range(500)]
            peak = self.stats()
            results = [f.result() for f in futures]
        throttled = 0
        for replies, last, end in results:
            # Every guess is refused, and the tenth ends the connection.
            for reply in replies:
                self.assertIn(reply, (b"535 5.7.8 invalid credentials\r\n",
                                      b"454 4.7.0 too many failed attempts, try again later\r\n"))
                throttled += b"too many" in reply
            self.assertEqual(last, b"421 4.7.0 Too many errors, closing connection\r\n")
            self.assertEqual(end, b"")
        # Only the first few guesses cost a password comparison.
        self.assertGreaterEqual(throttled, 5000 - 20)
        self.assert_back_to_baseline("failed logins", peak)

    def test_broken_tls_never_blocks_the_tls_listeners(self):
        hello = client_hello()
        self.assertGreater(len(hello), 100)
        noise = bytes((i * 131 + 7) % 256 for i in range(517))
        # Stalled, half a hello, a whole hello and no more, and noise; from
        # addresses of their own, as the IMAP listener admits 30 a minute
        # from each.
        for port in (daemon.SMTPS_PORT, daemon.IMAP_PORT):
            for i in range(200):
                s = connect(port, address(6 if port == daemon.SMTPS_PORT else 7, i, 25))
                kind = i % 4
                if kind == 1:
                    s.sendall(hello[:len(hello) // 2])
                elif kind == 2:
                    s.sendall(hello)
                elif kind == 3:
                    s.sendall(noise)
                self.sockets.append(s)

            # Meanwhile the listener accepts and serves as usual.
            for i in range(5):
                raw = connect(port, address(8, i + (0 if port == daemon.SMTPS_PORT else 10), 1))
                with insecure_context().wrap_socket(raw) as s:
                    greeting = read_line(s)
                    if port == daemon.SMTPS_PORT:
                        self.assertTrue(greeting.startswith(b"220 "), greeting)
                    else:
                        self.assertEqual(greeting, b"* OK IMAP4rev1 ready\r\n")
        peak = self.stats()
        self.close_all()
        self.assert_back_to_baseline("broken TLS", peak)


if __name__ == "__main__":
    unittest.main(verbosity=2)
