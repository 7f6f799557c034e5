"""neomutt, a terminal mail reader, against the daemon's IMAP service,
driven through tmux as a person at the keyboard would: it opens the INBOX,
reads a message, flags one, saves one to another folder, deletes one and
syncs; the account is then read over IMAP.

Run through run_in_netns.sh, which gives the test a private network
namespace with only its loopback interface up.
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon  # noqa: E402
import mailfixture  # noqa: E402

LUMEND = os.environ.get("LUMEND", "")
SCREEN_TIMEOUT = 60


class Terminal:
    """One tmux server of its own with one window running command."""

    def __init__(self, directory, command, env):
        self.socket = os.path.join(directory, "tmux.sock")
        self._tmux("new-session", "-d", "-x", "160", "-y", "40", "-s", "t", command, env=env)

    def _tmux(self, *args, env=None):
        return subprocess.run(["tmux", "-S", self.socket, *args], check=True,
                              capture_output=True, text=True, timeout=30, env=env)

    def screen(self):
        return self._tmux("capture-pane", "-p", "-t", "t").stdout

    def keys(self, *keys):
        self._tmux("send-keys", "-t", "t", *keys)

    def wait_for(self, text, timeout=SCREEN_TIMEOUT):
        """Waits until the screen shows text; the terminal gives no other
        sign that the program is ready for the next key."""
        deadline = time.monotonic() + timeout
        while True:
            screen = self.screen()
            if text in screen:
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"no {text!r} on the screen within {timeout}s:\n{screen}")
            time.sleep(0.1)

    def wait_until_gone(self, text, timeout=SCREEN_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            screen = self.screen()
            if text not in screen:
                return screen
            if time.monotonic() > deadline:
                raise AssertionError(f"{text!r} still on the screen after {timeout}s:\n{screen}")
            time.sleep(0.1)

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True,
                       timeout=30)


class NeomuttTest(unittest.TestCase):
    def setUp(self):
        self.box = mailfixture.Mailbox(LUMEND, 5, tag="neomutt")
        self.addCleanup(self.box.close)
        work = tempfile.TemporaryDirectory(prefix="lumend-neomutt-")
        self.addCleanup(work.cleanup)
        self.dir = work.name
        self.rc = os.path.join(self.dir, "neomuttrc")
        user = mailfixture.ADDRESS.replace("@", "%40")
        with open(self.rc, "w") as f:
            f.write(f"""set folder = "imaps://{user}@localhost:{daemon.IMAP_PORT}/"
set imap_user = "{mailfixture.ADDRESS}"
set imap_pass = "{mailfixture.PASSWORD}"
set spoolfile = "+INBOX"
set certificate_file = "{self.box.cert}"
set ssl_force_tls = yes
set header_cache = ""
set message_cachedir = ""
set record = ""
set postponed = "+Drafts"
set imap_check_subscribed = no
set imap_idle = no
set sort = mailbox-order
set index_format = "%4C %Z %s"
set confirmcreate = no
set confirmappend = no
set delete = yes
set move = no
set mark_old = no
set quit = yes
set wait_key = no
set beep = no
set help = no
""")

    def start(self):
        env = {"HOME": self.dir, "TERM": "xterm-256color", "LANG": "C.UTF-8",
               "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.term = Terminal(self.dir, f"neomutt -n -F {self.rc}", env)
        self.addCleanup(self.term.close)
        return self.term.wait_for("Plain note 0")

    def test_read_flag_save_delete_and_sync(self):
        mid = lambda i: mailfixture.message_id("neomutt", i)  # noqa: E731
        screen = self.start()
        term = self.term
        for subject in ("Report 1 with attachment", "Newsletter 2", "Big log 4"):
            self.assertIn(subject, screen)

        # Read the first message, back to the index.
        term.keys("1", "Enter")
        term.keys("Enter")
        term.wait_for("Plain text message 0.")
        term.keys("q")
        term.wait_for("Newsletter 2")
        # Flag the second.
        term.keys("2", "Enter")
        term.keys("F")
        # Save the third to a new folder (removed from the INBOX on sync).
        term.keys("3", "Enter")
        term.keys("s")
        term.wait_for("Save to mailbox")
        term.keys("C-u", "=Saved", "Enter")
        term.wait_for("Del:1")
        # Delete the fourth, then sync.
        term.keys("4", "Enter")
        term.keys("d")
        term.keys("$")
        term.wait_until_gone("Grüße aus Köln")
        term.keys("q")

        inbox = self.box.contents("INBOX")
        self.assertEqual(set(inbox), {mid(0), mid(1), mid(4)})
        self.assertIn("\\Seen", inbox[mid(0)])
        self.assertIn("\\Flagged", inbox[mid(1)])
        self.assertNotIn("\\Flagged", inbox[mid(0)])
        self.assertEqual(set(self.box.contents("Saved")), {mid(2)})


if __name__ == "__main__":
    unittest.main()
