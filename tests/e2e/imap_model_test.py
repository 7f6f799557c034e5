"""Random IMAP traffic checked against a simple model: two imaplib sessions
with the INBOX selected, appending, flagging, expunging, copying and moving
to another folder, while the MX delivers. Every untagged EXISTS, EXPUNGE and FETCH is applied
to the session's own view of the mailbox (sequence number to UID), and the
view is compared with the model: the messages that are in the INBOX, in UID
order, with their flags. The run is seeded (LUMEND_MODEL_SEED, else a new
seed, printed) so that a failing run can be repeated; a failure shows the
last commands (LUMEND_MODEL_TRACE of them, 12 unless set).

Run through run_in_netns.sh, which gives the test a private network
namespace with only its loopback interface up.
"""

import imaplib
import os
import random
import re
import ssl
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon  # noqa: E402
import mailfixture  # noqa: E402

LUMEND = os.environ.get("LUMEND", "")
STEPS = 150
FLAGS = ("\\Seen", "\\Flagged", "\\Answered", "\\Deleted", "\\Draft")
FETCH_LINE = re.compile(rb"^(\d+) \((.*)\)$")


class Recording(imaplib.IMAP4_SSL):
    """imaplib keeps untagged responses by kind, which loses their order;
    this one also keeps them in the order they came."""

    def __init__(self, *args, **kwargs):
        self.events = []
        super().__init__(*args, **kwargs)

    def _append_untagged(self, typ, dat):
        self.events.append((typ, dat))
        super()._append_untagged(typ, dat)

    def transfer(self, verb, message_set, mailbox):
        """COPY, MOVE or their UID forms; the tagged answer as it came."""
        return self._simple_command(*verb.split(), message_set, mailbox)

    def take_events(self):
        events, self.events = self.events, []
        self.untagged_responses.clear()
        return events


def fetch_attributes(line):
    """(sequence number, UID or None, flags or None) of an untagged FETCH."""
    match = FETCH_LINE.match(line)
    if match is None:
        raise AssertionError(f"unreadable FETCH {line!r}")
    body = match.group(2)
    uid = re.search(rb"\bUID (\d+)", body)
    flags = re.search(rb"\bFLAGS \(([^)]*)\)", body)
    return (int(match.group(1)), int(uid.group(1)) if uid else None,
            set(flags.group(1).decode().split()) - {"\\Recent"} if flags else None)


def expand(uid_set):
    """The numbers of a UID set such as 3:5,9, in order."""
    out = []
    for part in uid_set.split(b","):
        low, _, high = part.partition(b":")
        out.extend(range(int(low), int(high or low) + 1))
    return out


class Model:
    """The INBOX as it is: UID to flags, and every UID it ever held; the
    messages copied or moved to the folder Other."""

    def __init__(self):
        self.live = {}
        self.gone = set()
        self.highest = 0
        self.ids = {}    # UID to Message-ID
        self.other = {}  # the folder Other: Message-ID to flags

    def add(self, uid, flags, message_id):
        if uid <= self.highest:
            raise AssertionError(f"new message got UID {uid}, not above {self.highest}")
        self.highest = uid
        self.live[uid] = set(flags)
        self.ids[uid] = message_id

    def remove(self, uid):
        del self.live[uid]
        self.gone.add(uid)

    def ordered(self):
        return sorted(self.live)


class View:
    """One session's idea of the selected INBOX: sequence number - 1 to UID
    (None until the session has asked)."""

    def __init__(self, test, name, model, session):
        self.test, self.name, self.model, self.session = test, name, model, session
        self.uids = []

    def command(self, verb, *args):
        """Runs a command and applies what it reported; returns the tagged
        result. The exchange is kept in the run's history."""
        typ, data = getattr(self.session, verb)(*args)
        events = self.session.take_events()
        self.last_events = events
        self.test.history.append(f"{self.name}: {verb.upper()} {args!r} -> {typ} {data!r} "
                                 f"after {events!r}")
        self.apply(events, verb.upper())
        return typ, data

    def apply(self, events, verb):
        for kind, data in events:
            if kind == "EXPUNGE":
                self.test.assertNotIn(verb, ("FETCH", "STORE", "SEARCH"),
                                      f"{self.name}: EXPUNGE during {verb}")
                n = int(data)
                self.test.assertTrue(1 <= n <= len(self.uids),
                                     f"{self.name}: EXPUNGE {n} of {len(self.uids)}")
                uid = self.uids.pop(n - 1)
                if uid is not None:
                    self.test.assertIn(uid, self.model.gone,
                                       f"{self.name}: EXPUNGE of UID {uid}, still there")
            elif kind == "EXISTS":
                n = int(data)
                self.test.assertGreaterEqual(n, len(self.uids),
                                             f"{self.name}: EXISTS {n} below {len(self.uids)}")
                self.uids.extend([None] * (n - len(self.uids)))
            elif kind == "FETCH" and isinstance(data, bytes):
                seq, uid, flags = fetch_attributes(data)
                self.test.assertTrue(1 <= seq <= len(self.uids),
                                     f"{self.name}: FETCH {seq} of {len(self.uids)}")
                if uid is not None:
                    if self.uids[seq - 1] is None:
                        self.uids[seq - 1] = uid
                    self.test.assertEqual(self.uids[seq - 1], uid,
                                          f"{self.name}: message {seq} changed its UID")
                if flags is not None and self.uids[seq - 1] in self.model.live:
                    self.test.assertEqual(flags, self.model.live[self.uids[seq - 1]],
                                          f"{self.name}: flags of UID {self.uids[seq - 1]}")

    def check(self):
        """Learns the UIDs it has not seen (FETCH, where no EXPUNGE may come)
        and compares the view with the model: every message in the INBOX is
        shown, in UID order; a message another session expunged may be shown
        until this session is told (FETCH then passes over it, so its UID
        may stay unknown)."""
        self.command("noop")
        if self.uids:
            typ, data = self.command("fetch", "1:*", "(UID FLAGS)")
            self.test.assertEqual(typ, "OK", f"{self.name}: FETCH {data!r}")
        known = [uid for uid in self.uids if uid is not None]
        self.test.assertEqual(known, sorted(set(known)), f"{self.name}: UIDs out of order")
        shown = set(known)
        self.test.assertEqual(set(self.model.live) - shown, set(),
                              f"{self.name}: messages not announced")
        self.test.assertEqual(shown - set(self.model.live) - self.model.gone, set(),
                              f"{self.name}: messages never there")
        self.test.assertLessEqual(len(self.uids) - len(known), len(self.model.gone - shown),
                                  f"{self.name}: more unknown messages than expunged ones")

    def select(self):
        self.uids = []
        typ, data = self.command("select", "INBOX")
        self.test.assertEqual(typ, "OK", data)
        self.check()
        self.test.assertEqual(self.uids, self.model.ordered(),
                              f"{self.name}: SELECT shows other messages")


class ImapModelTest(unittest.TestCase):
    def connect(self):
        session = Recording("localhost", daemon.IMAP_PORT,
                            ssl_context=ssl.create_default_context(cafile=self.box.cert),
                            timeout=60)
        self.addCleanup(session.shutdown)
        session.login(mailfixture.ADDRESS, mailfixture.PASSWORD)
        session.take_events()
        return session

    def test_random_traffic_of_two_sessions(self):
        seed = int(os.environ.get("LUMEND_MODEL_SEED", random.randrange(1 << 32)))
        print(f"model seed {seed} (LUMEND_MODEL_SEED={seed} repeats this run)", flush=True)
        rng = random.Random(seed)
        self.history = []
        self.box = mailfixture.Mailbox(LUMEND, 6, tag="model")
        self.addCleanup(self.box.close)
        model = Model()
        views = [View(self, name, model, self.connect()) for name in ("A", "B")]
        finder = self.connect()
        counter = [1000]

        def learn(tag_index, flags):
            """Finds a new message's UID with a fresh selection."""
            typ, _ = finder.select("INBOX", readonly=True)
            self.assertEqual(typ, "OK")
            typ, data = finder.uid("SEARCH", "HEADER", "Message-ID",
                                   f'"{mailfixture.message_id("model", tag_index)}"')
            self.assertEqual(typ, "OK", data)
            uids = [int(u) for u in data[0].split()]
            self.assertEqual(len(uids), 1, f"message {tag_index}: UIDs {uids}")
            model.add(uids[0], flags, mailfixture.message_id("model", tag_index))
            finder.take_events()

        typ, data = finder.create("Other")
        self.assertEqual(typ, "OK", data)
        for i in range(6):
            learn(i, set())
        for view in views:
            view.select()

        def append(view):
            counter[0] += 1
            flags = {f for f in FLAGS if rng.random() < 0.3}
            typ, data = view.command("append", "INBOX", f"({' '.join(sorted(flags))})", None,
                                     mailfixture.varied_message(counter[0], "model"))
            self.assertEqual(typ, "OK", data)
            learn(counter[0], flags)

        def deliver(_view):
            counter[0] += 1
            mailfixture.deliver([mailfixture.varied_message(counter[0], "model")])
            learn(counter[0], set())

        def store(view):
            live = [(seq, uid) for seq, uid in enumerate(view.uids, 1) if uid in model.live]
            if not live:
                return
            seq, uid = rng.choice(live)
            flags = {f for f in FLAGS if rng.random() < 0.4}
            mode = rng.choice(("+FLAGS", "-FLAGS", "FLAGS"))
            if mode == "+FLAGS":
                model.live[uid] |= flags
            elif mode == "-FLAGS":
                model.live[uid] -= flags
            else:
                model.live[uid] = set(flags)
            listed = f"({' '.join(sorted(flags))})"
            if rng.random() < 0.5:
                typ, data = view.command("store", str(seq), mode, listed)
            else:
                typ, data = view.command("uid", "STORE", str(uid), mode, listed)
            self.assertEqual(typ, "OK", data)

        def expunge(view):
            doomed = {uid for uid, flags in model.live.items() if "\\Deleted" in flags}
            before = [uid for uid in view.uids if uid in doomed]
            for uid in doomed:
                model.remove(uid)
            typ, data = view.command("expunge")
            self.assertEqual(typ, "OK", data)
            # The session that expunged is told of each message at once.
            self.assertEqual([uid for uid in view.uids if uid in doomed], [],
                             f"{view.name}: expunged {before}, still shows some")

        def pick(view, most):
            """Up to most messages the view shows, none copied before (a
            folder holding one message twice could not be compared)."""
            live = [uid for uid in view.uids
                    if uid in model.live and model.ids[uid] not in model.other]
            return sorted(rng.sample(live, k=min(len(live), rng.randint(1, most))))

        def transfer(view, verb, uids):
            """COPY or MOVE of uids to Other, by sequence numbers or UIDs;
            the COPYUID code (in the tagged answer of a COPY, before the
            EXPUNGEs of a MOVE) names the source UIDs and as many new ones."""
            listed = ",".join(str(view.uids.index(uid) + 1) for uid in uids)
            for uid in uids:
                model.other[model.ids[uid]] = set(model.live[uid])
                if verb == "MOVE":
                    model.remove(uid)
            if rng.random() < 0.5:
                typ, data = view.command("transfer", verb, listed, "Other")
            else:
                typ, data = view.command("transfer", "UID " + verb, ",".join(map(str, uids)),
                                         "Other")
            self.assertEqual(typ, "OK", data)
            if verb == "COPY":
                text = b" ".join(d for d in data if isinstance(d, bytes))
            else:
                text = b" ".join(b"[COPYUID " + d + b"]" for kind, d in view.last_events
                                 if kind == "COPYUID")
            match = re.search(rb"\[COPYUID \d+ ([\d:,]+) ([\d:,]+)\]", text)
            self.assertIsNotNone(match, f"{verb}: no COPYUID in {text!r}")
            source, target = (expand(match.group(n)) for n in (1, 2))
            self.assertEqual(sorted(source), uids)
            self.assertEqual(len(target), len(source))

        def copy(view):
            uids = pick(view, 3)
            if uids:
                transfer(view, "COPY", uids)

        def move(view):
            uids = pick(view, 2)
            if not uids:
                return
            transfer(view, "MOVE", uids)
            # The session that moved is told of each message at once.
            self.assertEqual([uid for uid in view.uids if uid in uids], [],
                             f"{view.name}: moved {uids}, still shows some")

        def check(view):
            view.check()

        def reselect(view):
            view.select()

        steps = [(append, 3), (deliver, 1), (store, 5), (expunge, 2), (copy, 2), (move, 2),
                 (check, 3), (reselect, 1)]
        actions = [action for action, weight in steps for _ in range(weight)]
        for step in range(STEPS):
            action = rng.choice(actions)
            view = rng.choice(views)
            try:
                action(view)
            except AssertionError as e:
                shown = int(os.environ.get("LUMEND_MODEL_TRACE", "12"))
                recent = "\n".join(h[:400] for h in self.history[-shown:])
                raise AssertionError(f"seed {seed}, step {step}: {action.__name__} in "
                                     f"session {view.name}: {e}\nthe last commands:\n"
                                     f"{recent}") from e
        for view in views:
            view.check()
            view.select()
        self.assertEqual(self.box.contents("Other"), model.other)


if __name__ == "__main__":
    unittest.main()
