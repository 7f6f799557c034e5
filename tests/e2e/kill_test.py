"""The daemon is killed (SIGKILL) at random moments while several clients
send it numbered messages, and started again; at the end no acknowledged
message may be missing, doubled or cut short, nothing half-written may be
visible to IMAP, the database must be sound and no queue row may stay
claimed once the worker has returned abandoned claims.

MX clients send to a local mailbox; a submission client sends to a local
and a remote recipient, so every acknowledged submission also leaves one
queue row. The remote copies go to a relay that refuses connections, so the
worker defers them instead of delivering them.

Run through run_in_netns.sh. The seed is printed; LUMEND_KILL_SEED repeats
a run.
"""

import imaplib
import os
import random
import re
import signal
import smtplib
import sqlite3
import ssl
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon  # noqa: E402

LUMEND = os.environ.get("LUMEND", "")
PASSWORD = "Correct-Horse-7-battery"
MX_CLIENTS = 4
ROUNDS = 6  # the last one ends with SIGTERM instead of SIGKILL
STALE_ROWS = 3
REMOTE = "carol@remote.test"

AUTH_RESULTS = re.compile(rb"\AAuthentication-Results: [^\r\n]*\r\n")
# Our trace field, with its continuation lines.
RECEIVED = re.compile(rb"\AReceived: from [^\r\n]*\r\n(?:\t[^\r\n]*\r\n)*")
MESSAGE_ID = re.compile(rb"^Message-ID: <([^>]+)>\r$", re.MULTILINE)


def insecure_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def numbered_message(ident, sender, recipients):
    """A message whose size and body follow from its number alone, with
    lines that need dot-stuffing, as the bytes the server receives."""
    rng = random.Random(ident)
    lines = []
    for i in range(rng.randint(5, 600)):
        lead = "." if i % 7 == 3 else ""
        lines.append(f"{lead}{ident} line {i} " + "x" * rng.randint(0, 60))
    header = (f"From: {sender}\r\nTo: {', '.join(recipients)}\r\nSubject: {ident}\r\n"
              f"Date: Mon, 14 Dec 2026 12:00:00 +0000\r\nMessage-ID: <{ident}@example.org>\r\n")
    return (header + "\r\n" + "\r\n".join(lines) + "\r\n").encode()


class Load:
    """Client threads that send in rounds: each round one session per client
    that sends until it fails or the round ends; then they wait for the next."""

    def __init__(self):
        self.cv = threading.Condition()
        self.round = 0
        self.running = False
        self.done = False
        self.sent = {}  # ident -> the message as the server must keep it
        self.acked = set()
        self.kind = {}  # ident -> "mx" or "sub"
        self.errors = []  # what a client met that no kill explains
        self.logged_in = threading.Event()  # the submission client's login this round
        self.threads = []

    def begin_round(self, number):
        self.logged_in.clear()
        with self.cv:
            self.round = number
            self.running = True
            self.cv.notify_all()

    def end_round(self):
        with self.cv:
            self.running = False

    def finish(self):
        with self.cv:
            self.done = True
            self.running = False
            self.cv.notify_all()
        for thread in self.threads:
            thread.join(60)

    def start(self):
        for i in range(MX_CLIENTS):
            self.threads.append(threading.Thread(target=self._client, args=(f"mx{i}", self._mx)))
        self.threads.append(threading.Thread(target=self._client, args=("sub", self._sub)))
        for thread in self.threads:
            thread.start()

    def _client(self, name, session):
        seen = 0
        counter = [0]
        while True:
            with self.cv:
                self.cv.wait_for(lambda: self.done or (self.running and self.round > seen))
                if self.done:
                    return
                seen = self.round
            try:
                session(name, seen, counter)
            except (OSError, smtplib.SMTPException):
                pass  # the daemon went away under the session

    def _live(self, round_number):
        return self.running and self.round == round_number and not self.done

    def _send(self, smtp, name, counter, sender, recipients, kind):
        counter[0] += 1
        ident = f"{name}-{counter[0]}"
        data = numbered_message(ident, sender, recipients)
        with self.cv:
            self.sent[ident] = data
            self.kind[ident] = kind
        try:
            smtp.sendmail(sender, recipients, data)
        except (smtplib.SMTPResponseException, smtplib.SMTPRecipientsRefused) as refused:
            codes = ([code for code, _ in refused.recipients.values()]
                     if isinstance(refused, smtplib.SMTPRecipientsRefused)
                     else [refused.smtp_code])
            if any(code >= 500 for code in codes):
                with self.cv:
                    self.errors.append(f"{ident} refused for good: {refused}")
            return False  # refused for now (a limit): not acknowledged
        with self.cv:
            self.acked.add(ident)
        return True

    def _mx(self, name, round_number, counter):
        with smtplib.SMTP("127.0.0.1", daemon.MX_PORT, timeout=20) as smtp:
            smtp.ehlo("client.example.org")
            while self._live(round_number):
                self._send(smtp, name, counter, f"{name}@example.org", ["alice@local.test"], "mx")

    def _sub(self, name, round_number, counter):
        with smtplib.SMTP_SSL("127.0.0.1", daemon.SMTPS_PORT, context=insecure_context(),
                              timeout=20) as smtp:
            smtp.login("alice@local.test", PASSWORD)
            self.logged_in.set()
            while self._live(round_number):
                if not self._send(smtp, name, counter, "alice@local.test",
                                  ["alice@local.test", REMOTE], "sub"):
                    return  # over the per-user rate; next round


class KillTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(LUMEND), f"LUMEND={LUMEND!r} is not the built binary")
        # Nothing listens on the relay's port: every remote try fails at once.
        self.daemon = daemon.Daemon(LUMEND, {"TOLVEN_MAIL_SMARTHOST": "127.0.0.1:2526"})
        self.addCleanup(self.daemon.close)
        self.daemon.admin("domain", "add", "local.test")
        self.daemon.add_account("alice@local.test", PASSWORD)
        seed = int(os.environ.get("LUMEND_KILL_SEED", time.time_ns() % 1000000))
        print(f"kill test seed {seed}", flush=True)
        self.rng = random.Random(seed)

    def test_acknowledged_mail_survives_kills(self):
        load = Load()
        load.start()
        try:
            for number in range(1, ROUNDS + 1):
                self.daemon.start()
                load.begin_round(number)
                # A login costs a slow hash; the kill comes at a random moment
                # after it, so that submissions are part of every round.
                load.logged_in.wait(30)
                time.sleep(self.rng.uniform(0.5, 2.0))  # a random moment, not a wait
                load.end_round()
                if number < ROUNDS:
                    self.daemon.kill()
                else:
                    self.assertEqual(self.daemon.stop(), 0)
        finally:
            load.finish()
        acked_mx = sum(1 for i in load.acked if load.kind[i] == "mx")
        acked_sub = len(load.acked) - acked_mx
        print(f"{len(load.sent)} sent, {acked_mx} MX and {acked_sub} submissions acknowledged",
              flush=True)
        self.assertEqual(load.errors, [])
        self.assertGreater(acked_mx, ROUNDS, "the load must really have run")
        self.assertGreater(acked_sub, 0, "the submission client must have got through")

        self.check_stale_claims_are_returned()
        self.check_mailbox(load)
        self.check_queue(load)
        self.check_imap(load)
        self.check_database()

    def db(self):
        return sqlite3.connect(self.daemon.env["TOLVEN_MAIL_DB"], timeout=10)

    def check_stale_claims_are_returned(self):
        """Rows claimed by a process that died mid-try half an hour ago are
        returned by the worker's first pass and tried again."""
        with self.db() as db:
            ids = [row[0] for row in db.execute(
                "SELECT id FROM outbound_queue WHERE status IN ('queued', 'deferred') LIMIT ?",
                (STALE_ROWS,))]
            self.assertEqual(len(ids), STALE_ROWS)
            db.executemany("UPDATE outbound_queue SET status = 'in_flight', "
                           "updated_at = datetime('now', '-31 minutes') WHERE id = ?",
                           [(i,) for i in ids])
        with self.db() as db:
            started = db.execute("SELECT CURRENT_TIMESTAMP").fetchone()[0]
        mark = self.daemon.log_length()
        self.daemon.start()
        self.daemon.wait_for_log(f"[outbound] returned {STALE_ROWS} stale in_flight message(s)",
                                 timeout=60, after=mark)
        picked = self.daemon.wait_for_log("[outbound] picked ", timeout=30, after=mark)
        due = int(re.search(r"picked (\d+) due", picked).group(1))
        # The pass ends once every row it picked has been deferred again.
        deadline = time.monotonic() + 60
        with self.daemon.lock:
            while sum(1 for line in self.daemon.lines[mark:]
                      if line and f"{REMOTE} deferred (attempt" in line) < due:
                left = deadline - time.monotonic()
                self.assertGreater(left, 0, "the worker's pass did not end")
                self.daemon.lock.wait(left)
        self.assertEqual(self.daemon.stop(), 0)
        with self.db() as db:
            # Every row this daemon claimed has an outcome or went back to
            # the queue when it stopped. Rows claimed by a killed round
            # stay claimed until they are half an hour old.
            stuck = db.execute(
                "SELECT COUNT(*) FROM outbound_queue WHERE status = 'in_flight' AND "
                "updated_at >= ?", (started,)).fetchone()[0]
            self.assertEqual(stuck, 0)
            statuses = dict(db.execute(
                f"SELECT id, status FROM outbound_queue WHERE id IN ({','.join('?' * len(ids))})",
                ids).fetchall())
            self.assertEqual(set(statuses.values()), {"deferred"}, statuses)

    def stored(self, data, ident, kind):
        """The stored copy of a message, checked whole; the message as sent."""
        expected = self.sent[ident]
        if kind == "mx":
            stamp = AUTH_RESULTS.match(data)
            self.assertIsNotNone(stamp, f"{ident}: no Authentication-Results line first")
            data = data[stamp.end():]
        trace = RECEIVED.match(data)
        self.assertIsNotNone(trace, f"{ident}: no Received field on top")
        data = data[trace.end():]
        self.assertEqual(data, expected, f"{ident}: stored copy differs from what was sent")

    def ident_of(self, data):
        found = MESSAGE_ID.search(data)
        self.assertIsNotNone(found, f"message without a Message-ID: {data[:300]!r}")
        return found.group(1).decode().removesuffix("@example.org")

    def check_mailbox(self, load):
        self.sent = load.sent
        box = os.path.join(self.daemon.mail_root, "local.test", "alice", "Maildir")
        counts = {}
        self.visible = 0
        for sub in ("new", "cur"):
            for name in sorted(os.listdir(os.path.join(box, sub))):
                if name.startswith("."):
                    continue
                with open(os.path.join(box, sub, name), "rb") as f:
                    data = f.read()
                ident = self.ident_of(data)
                self.stored(data, ident, load.kind[ident])
                counts[ident] = counts.get(ident, 0) + 1
                self.visible += 1
        doubled = {i: n for i, n in counts.items() if n > 1}
        self.assertEqual(doubled, {}, "a message was stored twice")
        missing = sorted(i for i in load.acked if i not in counts)
        self.assertEqual(missing, [], "acknowledged messages are missing from the mailbox")
        leftovers = os.listdir(os.path.join(box, "tmp"))
        print(f"{self.visible} messages in the mailbox, {len(counts) - len(load.acked)} of them "
              f"never acknowledged; {len(leftovers)} file(s) left in tmp", flush=True)

    def check_queue(self, load):
        with self.db() as db:
            rows = db.execute("SELECT env_to, raw_message, size_bytes FROM outbound_queue").fetchall()
        counts = {}
        for env_to, raw, size in rows:
            self.assertEqual(env_to, REMOTE)
            self.assertEqual(size, len(raw))
            ident = self.ident_of(raw)
            self.stored(raw, ident, "sub")
            counts[ident] = counts.get(ident, 0) + 1
        self.assertEqual({i: n for i, n in counts.items() if n > 1}, {}, "a row was queued twice")
        missing = sorted(i for i in load.acked if load.kind[i] == "sub" and i not in counts)
        self.assertEqual(missing, [], "acknowledged submissions are missing from the queue")

    def check_imap(self, load):
        self.daemon.start()
        imap = imaplib.IMAP4_SSL("127.0.0.1", daemon.IMAP_PORT, ssl_context=insecure_context(),
                                 timeout=60)
        imap.login("alice@local.test", PASSWORD)
        typ, data = imap.select("INBOX", readonly=True)
        self.assertEqual(typ, "OK")
        self.assertEqual(int(data[0]), self.visible, "IMAP lists exactly the complete files")
        typ, data = imap.fetch("1:*", "(BODY.PEEK[])")
        self.assertEqual(typ, "OK")
        bodies = [part[1] for part in data if isinstance(part, tuple)]
        self.assertEqual(len(bodies), self.visible)
        for body in bodies:
            ident = self.ident_of(body)
            self.stored(body, ident, load.kind[ident])
        imap.logout()
        self.assertEqual(self.daemon.stop(), 0)

    def check_database(self):
        with self.db() as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])


if __name__ == "__main__":
    unittest.main(verbosity=2)
