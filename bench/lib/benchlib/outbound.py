"""outbound: messages already in the queue, addressed to 50 recipient
domains whose MX records (served by the loopback nsd) all name 127.0.0.1,
where a counting sink with STARTTLS listens on port 25. lumend delivers its
queue rows with DKIM signing (the sending domain's key made by `domain
add`); Postfix relays the same messages from its queue (injected while its
smtp transport was held, then released), unsigned: this Postfix has no
signing milter.

The figure is delivered messages per second from the moment delivery may
start (lumend's start, Postfix's release) to the last message the sink
counted, within a time window. lumend tries at most 10 rows at once, 2 per
recipient domain, one connection per message; Postfix's defaults allow 20
deliveries per destination and reuse a connection for the next message to
the same destination when a backlog builds up.
Every message the sink counts must be a row marked delivered (lumend) or
gone from the queue (Postfix); none may arrive in clear text."""

import os
import smtplib
import sqlite3
import subprocess
import sys
import time

from . import peers
from .measure import BenchFailure, Row, cpu_seconds, wait_until

DOMAINS = [f"d{i:02d}.out.test" for i in range(50)]
SENDER_DOMAIN = "bench.test"
SENDER = f"alice@{SENDER_DOMAIN}"
POSTFIX_PORT = 2626


def zones():
    records = "sink A 127.0.0.1\n" + "".join(
        f"{d.split('.')[0]} MX 10 sink.out.test.\n" for d in DOMAINS)
    return {"out.test": records}


def message(i):
    body = "Outbound benchmark line of text that fills the message to a few kilobytes.\r\n" * 50
    return (f"From: Alice <{SENDER}>\r\nTo: <user{i}@{DOMAINS[i % 50]}>\r\n"
            f"Subject: outbound {i}\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
            f"Message-ID: <out-{i}@{SENDER_DOMAIN}>\r\n\r\n{body}")


def recipient(i):
    return f"user{i}@{DOMAINS[i % 50]}"


class SinkProcess:
    def __init__(self, cert, key):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sink.py")
        self.proc = subprocess.Popen([sys.executable, script, cert, key, "25"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise BenchFailure("the SMTP sink did not start")
        self.base = (0, 0, 0, 0)

    def counts(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()
        got = tuple(int(x) for x in self.proc.stdout.readline().split())
        return tuple(a - b for a, b in zip(got, self.base))

    def reset(self):
        self.base = (0, 0, 0, 0)
        self.base = self.counts()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)
        self.proc.stdout.close()


def watch(sink, server_pid, want, window):
    """Delivered count, seconds to the last one seen, and server CPU seconds."""
    cpu0 = cpu_seconds(server_pid)
    t0 = time.monotonic()
    seen, last = 0, t0
    while time.monotonic() - t0 < window:
        got = sink.counts()[0]
        if got != seen:
            seen, last = got, time.monotonic()
        if seen >= want:
            break
        time.sleep(0.05)
    return seen, last - t0, cpu_seconds(server_pid) - cpu0


def run(env):
    count = 100 if env.quick else 5000
    window = 65 if env.quick else 100
    # lumend verifies the MX's certificate: the sink's is signed by a
    # private CA that lumend is told to trust.
    ca, sink_cert, sink_key = peers.make_ca_and_leaf(env.work, "sink.out.test")
    lumend = peers.Lumend(env.lumend, {"TOLVEN_MAIL_DNSBL_ENABLE": "false",
                                       "TOLVEN_MAIL_HOSTNAME": f"mail.{SENDER_DOMAIN}",
                                       "SSL_CERT_FILE": ca})
    postfix = sink = None
    try:
        lumend.admin("domain", "add", SENDER_DOMAIN)
        lumend.add_account(SENDER, peers.PASSWORD)
        sink = SinkProcess(sink_cert, sink_key)
        # 127.0.0.1 is the sink's MX address: Postfix listens elsewhere, or
        # it would take the MX for itself and refuse to loop.
        postfix = peers.Postfix(POSTFIX_PORT, "relay.test", lumend.cert, lumend.key,
                                "smtp_tls_security_level = may\ndefer_transports = smtp\n",
                                host="127.0.0.2")
        rate = Row("outbound", f"{count} queued to 50 domains, STARTTLS", "delivered", "msg/s",
                   "higher", "postfix")
        cpu = Row("outbound", rate.case, "server CPU", "ms/msg", "lower", "postfix")
        done = Row("outbound", rate.case, f"delivered within {window} s", "messages", "higher",
                   "postfix")
        db_path = lumend.env["TOLVEN_MAIL_DB"]
        for _ in range(env.runs):
            # lumend: the rows as Enqueue writes them, then the daemon.
            with sqlite3.connect(db_path) as db:
                db.execute("DELETE FROM outbound_queue")
                db.executemany(
                    "INSERT INTO outbound_queue (id, env_from, env_to, message_id_hdr, "
                    "raw_message, size_bytes, domain_id, status, next_attempt_at) VALUES "
                    "(lower(hex(randomblob(16))), ?, ?, ?, ?, ?, (SELECT id FROM domains WHERE "
                    "name = ?), 'queued', CURRENT_TIMESTAMP)",
                    [(SENDER, recipient(i), f"<out-{i}@{SENDER_DOMAIN}>",
                      message(i).encode(), len(message(i)), SENDER_DOMAIN)
                     for i in range(count)])
            sink.reset()
            lumend.start()
            try:
                seen, took, cpu_s = watch(sink, lumend.pid, count, window)
            finally:
                lumend.stop()
            _, plain, _, signed = sink.counts()
            with sqlite3.connect(db_path) as db:
                delivered = db.execute("SELECT COUNT(*) FROM outbound_queue WHERE status = "
                                       "'delivered'").fetchone()[0]
                failed = db.execute("SELECT COUNT(*) FROM outbound_queue WHERE status IN "
                                    "('failed', 'deferred')").fetchone()[0]
            if seen == 0 or delivered != seen or failed or plain or signed != seen:
                raise BenchFailure(f"lumend: sink counted {seen} ({plain} in clear, {signed} "
                                   f"signed), queue marks {delivered} delivered, {failed} "
                                   f"failed or deferred\n{lumend.log_tail()}")
            rate.lumend_values.append(seen / took)
            cpu.lumend_values.append(cpu_s * 1000 / seen)
            done.lumend_values.append(seen)

            # Postfix: queued while held, then released.
            postfix.postconf("defer_transports = smtp")
            postfix.reload()
            with smtplib.SMTP("127.0.0.2", POSTFIX_PORT, timeout=60) as smtp:
                for i in range(count):
                    smtp.sendmail(SENDER, [recipient(i)], message(i))
            sink.reset()
            postfix.postconf("defer_transports =")
            postfix.reload()
            postfix.postqueue("-f")
            seen, took, cpu_s = watch(sink, postfix.pid, count, window)
            _, plain, _, _ = sink.counts()
            if seen == count:
                # The sink counts a message at its 250; Postfix removes the
                # queue file a moment later.
                try:
                    wait_until(postfix.queue_empty, 30, "Postfix to empty its queue")
                except BenchFailure:
                    pass
            if seen == 0 or plain or (seen == count) != postfix.queue_empty():
                raise BenchFailure(f"postfix: sink counted {seen} of {count} ({plain} in clear)"
                                   f"\n{postfix.log_tail()}")
            rate.peer_values.append(seen / took)
            cpu.peer_values.append(cpu_s * 1000 / seen)
            done.peer_values.append(seen)
            if seen < count:  # leave nothing for the next run
                postfix.postqueue("-f")
                peers.run(["/usr/sbin/postsuper", "-c", postfix.conf, "-d", "ALL"])
        rate.notes.append(f"{env.runs} run(s); lumend signs with DKIM, Postfix does not")
        return [rate, cpu, done]
    finally:
        if postfix:
            postfix.close()
        if sink:
            sink.close()
        lumend.close()
