"""Thunderbird against the daemon: a desktop mail client on a virtual X
display, with an IMAP account and the submission server in a profile
written here, driven by a configuration script (thunderbird/driver.js) that
calls the client's own folder and message functions. Each step the script
reports is checked on the server over IMAP too, and the client's IMAP
exchange (MOZ_LOG=IMAP:5) must hold no NO or BAD answer.

The configuration script has to sit in the client's install directory. The
test does not change the installed files: in its private mount namespace it
lays an overlay over the install directory with the two extra files, which
only this namespace sees.

Run through run_in_netns.sh, which gives the test a private network and
mount namespace with only its loopback interface up.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon  # noqa: E402
import mailfixture  # noqa: E402

LUMEND = os.environ.get("LUMEND", "")
HERE = os.path.dirname(os.path.abspath(__file__))
INSTALL = "/usr/lib/thunderbird"
RUN_TIMEOUT = 420
COUNT = 200

# The steps the driver runs, in its order.
STEPS = ("folders", "headers", "attachment", "download", "trash", "newFolder", "draft", "send",
         "idle")

ATTACHMENT_SUBJECT = "Report 1 with attachment"
TRASH_SUBJECT = "Plain note 0"
PROJECT_SUBJECT = "Newsletter 2"
IDLE_INDEX = COUNT
IDLE_SUBJECT = f"Plain note {IDLE_INDEX}"

PREFS = """user_pref("mail.account.account1.identities", "id1");
user_pref("mail.account.account1.server", "server1");
user_pref("mail.account.account2.server", "server2");
user_pref("mail.accountmanager.accounts", "account1,account2");
user_pref("mail.accountmanager.defaultaccount", "account1");
user_pref("mail.accountmanager.localfoldersserver", "server2");
user_pref("mail.identity.id1.fullName", "Alice");
user_pref("mail.identity.id1.useremail", "{address}");
user_pref("mail.identity.id1.valid", true);
user_pref("mail.identity.id1.smtpServer", "smtp1");
user_pref("mail.identity.id1.fcc", true);
user_pref("mail.identity.id1.fcc_folder", "imap://{user}@localhost/Sent");
user_pref("mail.identity.id1.draft_folder", "imap://{user}@localhost/Drafts");
user_pref("mail.identity.id1.compose_html", false);
user_pref("mail.server.server1.type", "imap");
user_pref("mail.server.server1.hostname", "localhost");
user_pref("mail.server.server1.port", {imap_port});
user_pref("mail.server.server1.socketType", 3);
user_pref("mail.server.server1.authMethod", 3);
user_pref("mail.server.server1.userName", "{address}");
user_pref("mail.server.server1.name", "{address}");
user_pref("mail.server.server1.login_at_startup", false);
user_pref("mail.server.server1.check_new_mail", false);
user_pref("mail.server.server1.use_idle", true);
user_pref("mail.server.server1.offline_download", true);
user_pref("mail.server.server1.trash_folder_name", "Trash");
user_pref("mail.server.server2.type", "none");
user_pref("mail.server.server2.hostname", "Local Folders");
user_pref("mail.server.server2.userName", "nobody");
user_pref("mail.server.server2.name", "Local Folders");
user_pref("mail.smtpservers", "smtp1");
user_pref("mail.smtp.defaultserver", "smtp1");
user_pref("mail.smtpserver.smtp1.hostname", "localhost");
user_pref("mail.smtpserver.smtp1.port", {smtp_port});
user_pref("mail.smtpserver.smtp1.try_ssl", 2);
user_pref("mail.smtpserver.smtp1.authMethod", 3);
user_pref("mail.smtpserver.smtp1.username", "{address}");
user_pref("mailnews.imap.jsmodule", false);
user_pref("mail.shell.checkDefaultClient", false);
user_pref("mailnews.start_page.enabled", false);
user_pref("mail.provider.suppress_dialog_on_startup", true);
user_pref("mail.biff.show_alert", false);
user_pref("mail.biff.play_sound", false);
user_pref("app.update.disabledForTesting", true);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("mail.inappnotifications.enabled", false);
"""

AUTOCONFIG = """pref("general.config.filename", "mozilla.cfg");
pref("general.config.obscure_value", 0);
pref("general.config.sandbox_enabled", false);
"""


def fingerprint(cert):
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    return out.strip().split("=", 1)[1]


class ThunderbirdTest(unittest.TestCase):
    def setUp(self):
        self.box = mailfixture.Mailbox(LUMEND, COUNT, tag="tb")
        self.addCleanup(self.box.close)
        work = tempfile.TemporaryDirectory(prefix="lumend-thunderbird-")
        self.addCleanup(work.cleanup)
        self.dir = work.name
        self.overlay_install()
        self.profile = os.path.join(self.dir, "profile")
        os.makedirs(self.profile)
        user = mailfixture.ADDRESS.replace("@", "%40")
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            f.write(PREFS.format(address=mailfixture.ADDRESS, user=user,
                                 imap_port=daemon.IMAP_PORT, smtp_port=daemon.SMTP_PORT))
        # The daemon's self-signed certificate, accepted for both services
        # as a person would accept it once.
        with open(os.path.join(self.profile, "cert_override.txt"), "w") as f:
            f.write("# PSM Certificate Override Settings file\n"
                    "# This is a generated file!  Do not edit.\n")
            print_ = fingerprint(self.box.cert)
            for port in (daemon.IMAP_PORT, daemon.SMTP_PORT):
                f.write(f"localhost:{port}:\tOID.2.16.840.1.101.3.4.2.1\t{print_}\t\n")

    def overlay_install(self):
        """The install directory with autoconfig.js and mozilla.cfg, seen
        only in this mount namespace."""
        upper, scratch = os.path.join(self.dir, "upper"), os.path.join(self.dir, "scratch")
        os.makedirs(upper)
        os.makedirs(scratch)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={INSTALL},upperdir={upper},workdir={scratch}", INSTALL],
                       check=True, capture_output=True, timeout=30)
        self.addCleanup(subprocess.run, ["umount", "-l", INSTALL], capture_output=True,
                        timeout=30)
        # A link on the way out of the install directory is replaced by a
        # copy of what it names, so that nothing outside the overlay is written.
        prefs = INSTALL
        for part in ("defaults", "pref"):
            prefs = os.path.join(prefs, part)
            if os.path.islink(prefs):
                target = os.path.realpath(prefs)
                os.unlink(prefs)
                shutil.copytree(target, prefs, symlinks=True)
        os.makedirs(prefs, exist_ok=True)
        with open(os.path.join(prefs, "autoconfig.js"), "w") as f:
            f.write(AUTOCONFIG)
        shutil.copy(os.path.join(HERE, "thunderbird", "driver.js"),
                    os.path.join(INSTALL, "mozilla.cfg"))

    def run_client(self, steps):
        """Starts the client, answers its idle step with a delivery, and
        returns its reports by step; the client's processes are gone after."""
        results = os.path.join(self.dir, "results.jsonl")
        self.log = os.path.join(self.dir, "imap.log")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.dir,
            "LANG": "C.UTF-8",
            "MOZ_LOG": "IMAP:5,timestamp,sync",
            "MOZ_LOG_FILE": self.log,
            "MOZ_CRASHREPORTER_DISABLE": "1",
            "LUMEND_TB_RESULT": results,
            "LUMEND_TB_PASSWORD": mailfixture.PASSWORD,
            "LUMEND_TB_STEPS": ",".join(steps),
            "LUMEND_TB_ATTACHMENT": ATTACHMENT_SUBJECT,
            "LUMEND_TB_TRASH": TRASH_SUBJECT,
            "LUMEND_TB_PROJECT": PROJECT_SUBJECT,
            "LUMEND_TB_IDLE": IDLE_SUBJECT,
        }
        output = open(os.path.join(self.dir, "client.out"), "wb")
        self.addCleanup(output.close)
        proc = subprocess.Popen(
            ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "thunderbird", "--profile",
             self.profile, "--no-remote"],
            env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
            start_new_session=True)
        reports = {}
        delivered = False
        deadline = time.monotonic() + RUN_TIMEOUT
        try:
            while "done" not in reports and proc.poll() is None:
                if time.monotonic() > deadline:
                    raise AssertionError(f"the client did not finish within {RUN_TIMEOUT}s; "
                                         f"its reports: {reports}\n{self.client_output()}")
                reports = self.read_reports(results)
                errors = [r for r in reports.values() if "error" in r]
                if errors:
                    break
                if "idle-ready" in reports and not delivered:
                    mailfixture.deliver([mailfixture.varied_message(IDLE_INDEX, "tb")])
                    delivered = True
                time.sleep(0.2)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                pass  # a client slow to quit is ended below
        finally:
            # The client, its helpers and the X server share the session.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(30)
        reports = self.read_reports(results)
        errors = [r for r in reports.values() if "error" in r]
        self.assertEqual(errors, [], self.client_output())
        self.assertIn("done", reports, self.client_output())
        return reports

    @staticmethod
    def read_reports(path):
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return {r["step"]: r for r in (json.loads(line) for line in f if line.strip())}

    def client_output(self):
        with open(os.path.join(self.dir, "client.out"), errors="replace") as f:
            return f.read()[-4000:]

    def imap_log(self):
        text = ""
        for path in sorted(glob.glob(self.log + "*")):
            with open(path, errors="replace") as f:
                text += f.read()
        return text

    def test_client_session(self):
        reports = self.run_client(STEPS)
        log = self.imap_log()
        self.assertIn("CreateNewLineFromSocket", log, "no IMAP exchange in the client's log")
        refused = re.findall(r"CreateNewLineFromSocket: (?:\S+ (?:NO|BAD)\b.*)", log)
        self.assertEqual(refused, [])

        names = {n.lower() for n in reports["folders"]["names"]}
        self.assertLessEqual({"inbox", "sent", "drafts", "trash"}, names)

        self.assertEqual(reports["headers"]["total"], COUNT)
        self.assertEqual(reports["download"]["offline"], COUNT)

        opened = reports["attachment"]
        self.assertEqual(opened["subject"], ATTACHMENT_SUBJECT)
        self.assertEqual(opened["attachments"],
                         [{"name": "report-1.pdf", "type": "application/pdf"}])
        self.assertIn("The report 1 is attached.", opened["body"])

        # The moved messages are in their new folders and gone from the INBOX,
        # or at most left there marked deleted.
        self.assertIn(TRASH_SUBJECT, self.box.subjects("Trash"))
        self.assertEqual(reports["newFolder"]["folder"], "Projects")
        self.assertIn(PROJECT_SUBJECT, self.box.subjects("Projects"))
        inbox_flags = self.box.contents("INBOX")
        for index in (0, 2):
            flags = inbox_flags.get(mailfixture.message_id("tb", index))
            self.assertTrue(flags is None or "\\Deleted" in flags, flags)

        self.assertIn("Draft from the client", self.box.subjects("Drafts"))
        self.assertIn("Sent from the client", self.box.subjects("Sent"))
        inbox = self.box.subjects("INBOX")
        # Submission files the message for its local recipient at once.
        self.assertIn("Sent from the client", inbox)

        self.assertEqual(reports["idle"]["arrived"], IDLE_SUBJECT)
        self.assertIn(IDLE_SUBJECT, inbox)
        self.assertRegex(log, r"SendData: \S+ IDLE")


if __name__ == "__main__":
    unittest.main()
