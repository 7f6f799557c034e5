"""The IMAP benchmarks' mailbox: messages of realistic sizes (2 to 50 KB,
more small ones than large), generated once from a fixed seed and kept
under bench/results/corpus, so every run and both servers read the same
files. Files are named as Maildir names them, in cur/, with CRLF lines as
the servers store mail they receive."""

import math
import os
import random
import shutil

from .main_paths import RESULTS

VERSION = 1
WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at "
         "which but have an they you were her she there been one all we their has would when if "
         "so no what up out who them some could more time into only new other then these over "
         "mail server message account folder delivery queue domain inbox report meeting "
         "project budget invoice schedule tomorrow review draft attached please thanks").split()


def _lines(rng, count=2000):
    out = []
    for _ in range(count):
        words, length = [], 0
        while length < rng.randint(40, 74):
            w = rng.choice(WORDS)
            words.append(w)
            length += len(w) + 1
        out.append((" ".join(words) + "\r\n").encode())
    return out


def message_names(count):
    return [f"{1765000000 + i}.M{i}P1.bench:2," for i in range(count)]


def build(count):
    """The directory holding cur/ with count messages; made on first use."""
    path = os.path.join(RESULTS, "corpus", f"imap-{count}-v{VERSION}")
    done = os.path.join(path, "complete")
    if os.path.exists(done):
        return path
    shutil.rmtree(path, ignore_errors=True)
    cur = os.path.join(path, "cur")
    os.makedirs(cur)
    rng = random.Random(20261214 + count)
    pool = _lines(rng)
    for i, name in enumerate(message_names(count)):
        # Log-uniform between 2 and 50 KB: many small messages, a few large.
        size = int(math.exp(rng.uniform(math.log(2048), math.log(51200))))
        day = 1 + i % 28
        head = (f"Return-Path: <sender{i % 97}@example.org>\r\n"
                f"Received: from mx.example.org (mx.example.org [192.0.2.{i % 250 + 1}])\r\n"
                f"\tby mail.bench.test with ESMTPS; {day:02d} Nov 2026 10:{i % 60:02d}:00 +0000\r\n"
                f"From: Sender {i % 97} <sender{i % 97}@example.org>\r\n"
                "To: User <user@bench.test>\r\n"
                f"Subject: Message number {i}: {' '.join(rng.sample(WORDS, 5))}\r\n"
                f"Date: Mon, {day:02d} Nov 2026 10:{i % 60:02d}:00 +0000\r\n"
                f"Message-ID: <{i}.{rng.getrandbits(48):x}@example.org>\r\n"
                "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n").encode()
        body = []
        length = len(head)
        while length < size:
            line = pool[rng.randrange(len(pool))]
            body.append(line)
            length += len(line)
        with open(os.path.join(cur, name), "wb") as f:
            f.write(head + b"".join(body))
    with open(done, "w") as f:
        f.write("ok\n")
    return path


def install(corpus, maildir, owner=None):
    """A Maildir whose cur/ holds the corpus (hard links where possible:
    neither server changes a message file's contents)."""
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
    src = os.path.join(corpus, "cur")
    dst = os.path.join(maildir, "cur")
    for name in os.listdir(src):
        target = os.path.join(dst, name)
        try:
            os.link(os.path.join(src, name), target)
        except OSError:
            shutil.copyfile(os.path.join(src, name), target)
    if owner:
        for root, dirs, _ in os.walk(maildir):
            os.chown(root, *owner)
