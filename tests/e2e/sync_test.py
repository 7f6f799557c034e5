"""Two-way folder synchronisers against the daemon's IMAP service: mbsync
(isync) and offlineimap3 keep a local Maildir and the account in step.

Each client syncs three times with changes on both sides in between; the
checks read the account over IMAP and the client's Maildir, and count what
the client copied each way from its own output, so a message fetched again
shows.

Run through run_in_netns.sh, which gives the test a private network
namespace with only its loopback interface up.
"""

import email.parser
import email.policy
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon  # noqa: E402
import mailfixture  # noqa: E402

LUMEND = os.environ.get("LUMEND", "")
SYNC_TIMEOUT = 120


class Maildir:
    """A client's local folder: {Message-ID: flag letters} from the file names."""

    def __init__(self, path):
        self.path = path

    def files(self):
        out = []
        for sub in ("cur", "new"):
            d = os.path.join(self.path, sub)
            if os.path.isdir(d):
                out.extend(os.path.join(d, name) for name in sorted(os.listdir(d)))
        return out

    def contents(self):
        out = {}
        for path in self.files():
            with open(path, "rb") as f:
                header = email.parser.BytesHeaderParser(policy=email.policy.compat32).parse(f)
            name = os.path.basename(path)
            flags = name.split(":2,", 1)[1] if ":2," in name else ""
            key = (header["Message-ID"] or "").strip()
            if key in out:
                raise AssertionError(f"{self.path} holds {key} twice")
            out[key] = set(flags)
        return out

    def find(self, key):
        for path in self.files():
            with open(path, "rb") as f:
                if f"Message-ID: {key}".encode() in f.read():
                    return path
        raise AssertionError(f"{key} not in {self.path}")

    def set_flags(self, key, letters):
        path = self.find(key)
        base = os.path.basename(path).split(":2,", 1)[0]
        os.rename(path, os.path.join(self.path, "cur", f"{base}:2,{''.join(sorted(letters))}"))

    def take(self, key):
        """Removes the message and returns its bytes."""
        path = self.find(key)
        with open(path, "rb") as f:
            data = f.read()
        os.unlink(path)
        return data

    def put(self, data, name):
        """A new message as a mail reader files it, with a name no client gave."""
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.path, sub), exist_ok=True)
        path = os.path.join(self.path, "new", f"{int(time.time())}.{name}.localhost")
        with open(path, "wb") as f:
            f.write(data)


class Mbsync:
    name = "mbsync"

    def __init__(self, directory, cert):
        self.dir = directory
        self.config = os.path.join(directory, "mbsyncrc")
        os.makedirs(os.path.join(directory, "folders"))
        with open(self.config, "w") as f:
            f.write(f"""IMAPAccount server
Host localhost
Port {daemon.IMAP_PORT}
User {mailfixture.ADDRESS}
Pass {mailfixture.PASSWORD}
SSLType IMAPS
CertificateFile {cert}
AuthMechs LOGIN

IMAPStore server
Account server

MaildirStore local
Path {directory}/folders/
Inbox {directory}/inbox
SubFolders Verbatim

Channel sync
Far :server:
Near :local:
Patterns *
Create Both
Expunge Both
SyncState *
""")

    def folder(self, name):
        if name == "INBOX":
            return Maildir(os.path.join(self.dir, "inbox"))
        return Maildir(os.path.join(self.dir, "folders", name))

    def sync(self):
        """Runs one sync: (messages fetched from the server, messages
        appended to it), from the client's exchange with the server."""
        result = subprocess.run(["mbsync", "-c", self.config, "-Dn", "-a"],
                                capture_output=True, text=True, errors="replace",
                                timeout=SYNC_TIMEOUT)
        log = result.stdout + result.stderr
        if result.returncode != 0:
            raise AssertionError(f"mbsync exited {result.returncode}:\n{log}")
        # Whole messages the server sent, and the client's APPEND commands
        # (pipelined ones are printed after a count of those in progress).
        fetched = len(re.findall(r"^\* \d+ FETCH \(.*BODY\[\] \{", log, re.M))
        appended = len(re.findall(r">>> \d+ APPEND ", log))
        return fetched, appended, log


class OfflineImap:
    name = "offlineimap"

    def __init__(self, directory, cert):
        self.dir = directory
        self.config = os.path.join(directory, "offlineimaprc")
        os.makedirs(os.path.join(directory, "mail"))
        with open(self.config, "w") as f:
            f.write(f"""[general]
accounts = Test
metadata = {directory}/meta
socktimeout = 60

[Account Test]
localrepository = Local
remoterepository = Remote

[Repository Local]
type = Maildir
localfolders = {directory}/mail

[Repository Remote]
type = IMAP
remotehost = localhost
remoteport = {daemon.IMAP_PORT}
ssl = yes
sslcacertfile = {cert}
remoteuser = {mailfixture.ADDRESS}
remotepass = {mailfixture.PASSWORD}
maxconnections = 1
holdconnectionopen = no
""")

    def folder(self, name):
        return Maildir(os.path.join(self.dir, "mail", name))

    def sync(self):
        result = subprocess.run(["offlineimap", "-c", self.config, "-o", "-u", "basic"],
                                capture_output=True, text=True, errors="replace",
                                timeout=SYNC_TIMEOUT)
        log = result.stdout + result.stderr
        if result.returncode != 0 or re.search(r"^ERROR|Traceback", log, re.M):
            raise AssertionError(f"offlineimap exited {result.returncode}:\n{log}")
        fetched = len(re.findall(r"Copy message UID \S+ .*Remote:\S+ -> Local:", log))
        appended = len(re.findall(r"Copy message UID \S+ .*Local:\S+ -> Remote:", log))
        return fetched, appended, log


class SyncTest(unittest.TestCase):
    def check_client(self, client_class):
        box = mailfixture.Mailbox(LUMEND, 10, tag=client_class.name)
        self.addCleanup(box.close)
        work = tempfile.TemporaryDirectory(prefix=f"lumend-{client_class.name}-")
        self.addCleanup(work.cleanup)
        client = client_class(work.name, box.cert)
        mid = lambda i: mailfixture.message_id(client_class.name, i)  # noqa: E731

        # First sync: the whole INBOX comes down, once.
        fetched, appended, log = client.sync()
        self.assertEqual((fetched, appended), (10, 0), log)
        local_inbox = client.folder("INBOX")
        self.assertEqual(set(local_inbox.contents()), {mid(i) for i in range(10)})
        for name in ("Sent", "Drafts", "Trash"):
            self.assertTrue(os.path.isdir(client.folder(name).path), name)

        # Changes on the client's side: a flag, a read message, a message
        # moved to a folder the server does not have, a new folder.
        local_inbox.set_flags(mid(0), "F")
        local_inbox.set_flags(mid(1), "S")
        client.folder("Archive").put(local_inbox.take(mid(2)), "moved")
        client.folder("LocalMade").put(mailfixture.varied_message(100, client_class.name), "made")
        # Changes on the server's side: a flag, a move to Trash, a new
        # folder with a message, a new delivery.
        session = box.imap()
        try:
            mailfixture.check_ok(*session.select("INBOX"))
            mailfixture.check_ok(*session.store("4", "+FLAGS", "(\\Answered)"))
            typ, data = session.fetch("5", "(BODY.PEEK[])")
            mailfixture.check_ok(typ, data)
            mailfixture.check_ok(*session.append("Trash", "(\\Seen)", None, data[0][1]))
            mailfixture.check_ok(*session.store("5", "+FLAGS", "(\\Deleted)"))
            mailfixture.check_ok(*session.expunge())
            mailfixture.check_ok(*session.create("ServerMade"))
            mailfixture.check_ok(*session.append("ServerMade", None, None,
                                             mailfixture.varied_message(200, client_class.name)))
        finally:
            session.logout()
        mailfixture.deliver([mailfixture.varied_message(10, client_class.name)])

        # Second sync: the three new messages come down, the two new
        # ones go up, nothing else moves.
        fetched, appended, log = client.sync()
        self.assertEqual((fetched, appended), (3, 2), log)
        inbox = box.contents("INBOX")
        self.assertEqual(set(inbox), {mid(i) for i in (0, 1, 3, 5, 6, 7, 8, 9, 10)})
        self.assertIn("\\Flagged", inbox[mid(0)])
        self.assertIn("\\Seen", inbox[mid(1)])
        self.assertEqual(set(box.contents("Archive")), {mid(2)})
        self.assertEqual(set(box.contents("LocalMade")), {mid(100)})
        self.assertEqual(set(local_inbox.contents()), set(inbox))
        self.assertIn("R", local_inbox.contents()[mid(3)])
        self.assertEqual(set(client.folder("Trash").contents()), {mid(4)})
        self.assertEqual(set(client.folder("ServerMade").contents()), {mid(200)})
        self.assertIn("ServerMade", box.folders())

        # Third sync: nothing left to do, nothing fetched again.
        before = {name: box.contents(name) for name in box.folders()}
        fetched, appended, log = client.sync()
        self.assertEqual((fetched, appended), (0, 0), log)
        self.assertEqual({name: box.contents(name) for name in box.folders()}, before)

    def test_mbsync(self):
        self.check_client(Mbsync)

    def test_offlineimap(self):
        self.check_client(OfflineImap)


if __name__ == "__main__":
    unittest.main()
