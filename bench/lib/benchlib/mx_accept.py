"""mx-accept: smtp-source sends 4 KB messages over 1 and 10 concurrent
sessions to lumend's MX and to a private Postfix that files them into a
Maildir, first into an empty mailbox, then into one already holding 10,000
messages. lumend evaluates SPF, DKIM and DMARC against the loopback nsd
(the message carries a valid DKIM signature of sender.test, whose SPF and
DMARC records are published there); Postfix, as configured by default,
checks none of them.

Figures: messages per second from the first connection until every message
is in the Maildir (lumend files before it answers 250; Postfix answers
from its queue and files afterwards, so its clock stops at the last file),
and the server's CPU milliseconds per message over the same span (all
Postfix processes)."""

import os
import re
import subprocess
import time

from . import peers
from .measure import BenchFailure, Row, cpu_seconds, wait_until

DOMAIN = "bench.test"
USER = "user"
RCPT = f"{USER}@{DOMAIN}"
SENDER = "alice@sender.test"
PREFILL = 10_000
POSTFIX_PORT = 2625


def make_message(env, size=4096):
    """A 4 KB message signed by sender.test's key, written with LF line ends
    for smtp-source -F (which sends each line with CRLF)."""
    import dkim
    head = (f"From: Alice <{SENDER}>\r\nTo: <{RCPT}>\r\nSubject: benchmark message\r\n"
            "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <bench-1@sender.test>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n")
    line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n"
    body = ""
    signed_head = 520  # roughly what the DKIM-Signature field adds
    while len(head) + len(body) + len(line) + signed_head < size:
        body += line
    msg = (head + body).encode()
    sig = dkim.sign(msg, b"bench", b"sender.test", env.dkim_private_pem,
                    include_headers=[b"from", b"to", b"subject", b"date", b"message-id"],
                    canonicalize=(b"relaxed", b"relaxed"))
    full = sig + msg
    path = os.path.join(env.work, "mx-message.txt")
    with open(path, "wb") as f:
        f.write(full.replace(b"\r\n", b"\n"))
    return path, len(full)


def count_files(directory, exclude_prefix="prefill."):
    try:
        return sum(1 for n in os.listdir(directory) if not n.startswith(exclude_prefix))
    except FileNotFoundError:
        return 0


def reset_mailbox(maildir, prefill, template, owner=None):
    """Leaves exactly `prefill` old messages in new/ and nothing else."""
    for sub in ("new", "cur", "tmp"):
        path = os.path.join(maildir, sub)
        os.makedirs(path, exist_ok=True)
        for name in os.listdir(path):
            if not (sub == "new" and name.startswith("prefill.")
                    and int(name.split(".")[1]) < prefill):
                os.unlink(os.path.join(path, name))
    new = os.path.join(maildir, "new")
    have = len(os.listdir(new))
    for i in range(have, prefill):
        path = os.path.join(new, f"prefill.{i}.bench")
        with open(path, "wb") as f:
            f.write(template)
        if owner:
            os.chown(path, owner[0], owner[1])


def smtp_source(port, sessions, messages, message_file):
    cmd = ["/usr/sbin/smtp-source", "-d", "-s", str(sessions), "-m", str(messages),
           "-F", message_file, "-f", SENDER, "-t", RCPT, "-M", "client.sender.test",
           f"127.0.0.1:{port}"]
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=1800)
    if result.returncode != 0:
        raise BenchFailure(f"smtp-source exited {result.returncode}: {result.stderr.strip()}")


def measure(server_pid, port, sessions, messages, message_file, delivered):
    """One run: returns (messages/s, CPU ms per message, accept-only messages/s)."""
    cpu0 = cpu_seconds(server_pid)
    t0 = time.monotonic()
    smtp_source(port, sessions, messages, message_file)
    t_accept = time.monotonic()
    wait_until(lambda: delivered() >= messages, 600, f"{messages} messages in the Maildir",
               interval=0.005)
    t_done = time.monotonic()
    cpu1 = cpu_seconds(server_pid)
    got = delivered()
    if got != messages:
        raise BenchFailure(f"sent {messages} messages, {got} arrived")
    return (messages / (t_done - t0), (cpu1 - cpu0) * 1000 / messages,
            messages / (t_accept - t0))


def run(env):
    runs = env.runs
    # Fewer messages into the full mailbox: each one may cost a walk of it.
    counts = {(0, 1): 400, (0, 10): 2000, (PREFILL, 1): 200, (PREFILL, 10): 500}
    if env.quick:
        counts = {key: 20 if key[1] == 1 else 50 for key in counts}
    message_file, size = make_message(env)
    with open(message_file, "rb") as f:
        template = f.read().replace(b"\n", b"\r\n")

    lumend = peers.Lumend(env.lumend, {"TOLVEN_MAIL_DNSBL_ENABLE": "false"})
    postfix = None
    try:
        lumend.admin("domain", "add", DOMAIN)
        lumend.add_account(RCPT, peers.PASSWORD)
        postfix = peers.Postfix(POSTFIX_PORT, DOMAIN, lumend.cert, lumend.key)
        postfix_inbox = postfix.make_inbox()
        postfix_owner = (os.stat(postfix_inbox).st_uid, os.stat(postfix_inbox).st_gid)
        lumend_box = lumend.maildir(DOMAIN, USER)

        rows = []
        checked = False
        for prefill in (0, PREFILL):
            box = "empty mailbox" if prefill == 0 else f"mailbox of {prefill:,}"
            for sessions in (1, 10):
                case = f"{sessions} session{'s' if sessions > 1 else ''}, {box}"
                rate = Row("mx-accept", case, "delivered", "msg/s", "higher", "postfix")
                cpu = Row("mx-accept", case, "server CPU", "ms/msg", "lower", "postfix")
                accept = Row("mx-accept", case, "accepted (to 250)", "msg/s", "higher",
                             "postfix")
                n = int(counts[(prefill, sessions)])
                for i in range(runs):
                    order = ("lumend", "postfix") if i % 2 == 0 else ("postfix", "lumend")
                    for server in order:
                        if server == "lumend":
                            reset_mailbox(lumend_box, prefill, template)
                            lumend.start()
                            try:
                                figures = measure(lumend.pid, daemon_port(), sessions, n,
                                                  message_file,
                                                  lambda: count_files(lumend_box + "/new"))
                            except BenchFailure as e:
                                raise BenchFailure(f"{e}\nlumend log:\n{lumend.log_tail()}")
                            finally:
                                lumend.stop()
                            if not checked:
                                check_authentication(lumend_box, rate)
                                checked = True
                            target = (rate.lumend_values, cpu.lumend_values,
                                      accept.lumend_values)
                        else:
                            reset_mailbox(postfix_inbox, prefill, template, postfix_owner)
                            wait_until(postfix.queue_empty, 60, "an empty Postfix queue")
                            try:
                                figures = measure(postfix.pid, POSTFIX_PORT, sessions, n,
                                                  message_file,
                                                  lambda: count_files(postfix_inbox + "/new"))
                            except BenchFailure as e:
                                raise BenchFailure(f"{e}\npostfix log:\n{postfix.log_tail()}")
                            target = (rate.peer_values, cpu.peer_values, accept.peer_values)
                        for values, figure in zip(target, figures):
                            values.append(figure)
                rate.notes.append(f"{n} messages of {size} bytes per run, {runs} run(s)")
                rows += [rate, cpu, accept]
        return rows
    finally:
        if postfix:
            postfix.close()
        lumend.close()


def daemon_port():
    from daemon import MX_PORT
    return MX_PORT


def check_authentication(maildir, row):
    """The stored copy must show that SPF, DKIM and DMARC all passed: the
    benchmark is meant to pay for the real checks, not their failures."""
    new = os.path.join(maildir, "new")
    name = next(n for n in sorted(os.listdir(new)) if not n.startswith("prefill."))
    with open(os.path.join(new, name), "rb") as f:
        head = f.read(4096).decode(errors="replace").split("\r\n\r\n")[0]
    # The first field, unfolded.
    first = re.split(r"\r\n(?![ \t])", head)[0]
    first = " ".join(first.split())
    for word in ("spf=pass", "dkim=pass", "dmarc=pass"):
        if word not in first:
            raise BenchFailure(f"lumend's checks did not pass ({word} missing): {first}")
    row.notes.append(f"lumend stamped: {first[:160]}")
