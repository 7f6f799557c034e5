"""Black-box tests of `lumend serve`: the built daemon with real clients.

Run through run_in_netns.sh, which gives the test a private network
namespace with only its loopback interface up.
"""

import os
import imaplib
import json
import signal
import smtplib
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon  # noqa: E402

LUMEND = os.environ.get("LUMEND", "")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSWORD = "Correct-Horse-7-battery"


def message(sender, recipient, subject, body="Hello there.\r\n"):
    return (f"From: {sender}\r\nTo: {recipient}\r\nSubject: {subject}\r\n"
            f"Message-ID: <{subject.replace(' ', '.')}@example.org>\r\n\r\n{body}")


def insecure_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def port_open(port):
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class ServeTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.isfile(LUMEND), f"LUMEND={LUMEND!r} is not the built binary")
        self.daemon = daemon.Daemon(LUMEND)
        self.addCleanup(self.daemon.close)
        self.daemon.admin("domain", "add", "local.test")
        self.daemon.add_account("alice@local.test", PASSWORD)

    def send_mx(self, recipient, subject):
        with smtplib.SMTP("127.0.0.1", daemon.MX_PORT, local_hostname="client.example.org",
                          timeout=30) as smtp:
            smtp.ehlo()
            smtp.starttls(context=insecure_context())
            smtp.ehlo()
            refused = smtp.sendmail("someone@example.org", [recipient],
                                    message("someone@example.org", recipient, subject))
            self.assertEqual(refused, {})

    def test_mx_delivers_and_sigterm_stops_every_listener(self):
        self.daemon.start()
        log = self.daemon.log_text()
        for line in ("[lumend] loaded 1 domain(s), 1 account(s)",
                     "[lumend] MX listening on 127.0.0.1:2525",
                     "[lumend] serving as localhost (db "):
            self.assertIn(line, log)
        self.assertIn("tls static)", log)

        self.send_mx("alice@local.test", "first message")
        stored = daemon.inbox_messages(self.daemon.mail_root, "local.test", "alice")
        self.assertEqual(len(stored), 1)
        self.assertIn(b"Subject: first message", stored[0])
        self.assertTrue(stored[0].startswith(b"Authentication-Results: "), stored[0][:200])

        with smtplib.SMTP("127.0.0.1", daemon.MX_PORT, timeout=30) as smtp:
            smtp.ehlo("client.example.org")
            code, _ = smtp.docmd("MAIL FROM:<someone@example.org>")
            self.assertEqual(code, 250)
            code, _ = smtp.docmd("RCPT TO:<nobody@local.test>")
            self.assertEqual(code, 550)

        self.assertEqual(self.daemon.stop(), 0)
        lines = [line for line in self.daemon.log_text().splitlines() if line]
        self.assertTrue(lines[-1].endswith("[lumend] shutting down"), lines[-3:])
        self.assertFalse(port_open(daemon.MX_PORT))

    def test_start_warns_of_groups_with_outside_members_without_srs(self):
        self.daemon.admin("domain", "add", "other.test")
        self.daemon.admin("group", "add", "team@local.test", "alice@local.test,bob@remote.example")
        self.daemon.admin("group", "add", "inside@local.test", "alice@local.test,x@other.test")
        self.daemon.start()
        log = self.daemon.log_text()
        self.assertIn("[lumend] WARNING: group team@local.test has outside member(s) "
                      "bob@remote.example but no SRS secret is set (TOLVEN_MAIL_SRS_SECRET): "
                      "mail to them is dropped", log)
        self.assertNotIn("group inside@local.test", log)
        self.assertEqual(self.daemon.stop(), 0)

    def test_account_added_while_running_receives_mail_after_sighup(self):
        self.daemon.start()
        with smtplib.SMTP("127.0.0.1", daemon.MX_PORT, timeout=30) as smtp:
            smtp.ehlo("client.example.org")
            smtp.docmd("MAIL FROM:<someone@example.org>")
            code, _ = smtp.docmd("RCPT TO:<bob@local.test>")
            self.assertEqual(code, 550, "bob is unknown before he is added")

        self.daemon.add_account("bob@local.test", PASSWORD)
        mark = self.daemon.log_length()
        self.daemon.signal(signal.SIGHUP)
        self.daemon.wait_for_log("[lumend] reloaded 1 domain(s), 2 account(s)", after=mark)

        self.send_mx("bob@local.test", "after reload")
        stored = daemon.inbox_messages(self.daemon.mail_root, "local.test", "bob")
        self.assertEqual(len(stored), 1)
        self.assertEqual(self.daemon.stop(), 0)

    def served_certificate_subject(self, port):
        """The subject of the certificate a TLS client is given, as openssl shows it."""
        shown = subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-servername", "localhost"],
            input="", capture_output=True, text=True, timeout=30)
        for line in shown.stdout.splitlines():
            if line.startswith("subject="):
                return line
        self.fail(f"no certificate shown:\n{shown.stdout}{shown.stderr}")

    def test_certificate_files_replaced_on_disk_are_served_after_a_reload(self):
        self.daemon.env["TOLVEN_MAIL_METRICS_ADDR"] = "127.0.0.1:9325"
        self.daemon.start()
        self.assertIn("CN = localhost", self.served_certificate_subject(daemon.IMAP_PORT))

        def renew(common_name, key_path=None):
            # Written as a renewal tool would: new files renamed into place.
            new_cert, new_key = self.daemon.cert + ".new", self.daemon.key + ".new"
            subprocess.run(
                ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "45",
                 "-subj", f"/CN={common_name}", "-addext", f"subjectAltName=DNS:{common_name}",
                 "-keyout", new_key, "-out", new_cert],
                check=True, capture_output=True, timeout=60)
            os.rename(new_cert, self.daemon.cert)
            if key_path is None:
                os.rename(new_key, self.daemon.key)
            else:
                os.unlink(new_key)

        renew("renewed.local.test")
        mark = self.daemon.log_length()
        self.daemon.signal(signal.SIGHUP)
        self.daemon.wait_for_log("[mailtls] static serving: sans=[renewed.local.test]", after=mark)
        for port in (daemon.IMAP_PORT, daemon.SMTPS_PORT):
            self.assertIn("CN = renewed.local.test", self.served_certificate_subject(port))
        with urllib.request.urlopen("http://127.0.0.1:9325/metrics", timeout=10) as reply:
            body = reply.read().decode()
        self.assertIn('lumend_certificate_expiry_seconds{name="renewed.local.test"} ', body)
        self.assertNotIn('lumend_certificate_expiry_seconds{name="localhost"}', body)

        # A certificate whose key was not replaced is refused; the renewed
        # one stays in service.
        renew("broken.local.test", key_path="keep")
        mark = self.daemon.log_length()
        self.daemon.signal(signal.SIGHUP)
        self.daemon.wait_for_log("not loaded, still serving the certificate loaded before",
                                 after=mark)
        self.assertIn("CN = renewed.local.test", self.served_certificate_subject(daemon.IMAP_PORT))
        self.assertEqual(self.daemon.stop(), 0)

    def test_tells_the_service_manager_ready_reloading_and_stopping(self):
        # The service manager's side of the notify protocol: a datagram
        # socket named in NOTIFY_SOCKET.
        with tempfile.TemporaryDirectory(prefix="lumend-notify-") as d:
            path = os.path.join(d, "notify")
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
                manager.bind(path)
                manager.settimeout(30)
                self.daemon.env["NOTIFY_SOCKET"] = path
                self.daemon.start()
                self.assertEqual(manager.recv(4096),
                                 b"READY=1\nSTATUS=serving 1 domain(s), 1 account(s)")
                self.daemon.add_account("bob@local.test", PASSWORD)
                self.daemon.signal(signal.SIGHUP)
                self.assertEqual(manager.recv(4096), b"RELOADING=1")
                self.assertEqual(manager.recv(4096),
                                 b"READY=1\nSTATUS=serving 1 domain(s), 2 account(s)")
                self.assertEqual(self.daemon.stop(), 0)
                self.assertEqual(manager.recv(4096), b"STOPPING=1\nSTATUS=shutting down")

    def test_failed_logins_are_logged_for_fail2ban(self):
        self.daemon.start()
        self.send_mx("alice@local.test", "ordinary traffic")
        attempts = [
            ("imap", "alice@local.test", "wrong"),
            ("imap", "nobody@local.test", "wrong"),
            # A name that tries to make the line name another address.
            ("imap", 'x" from 6.6.6.6 service=imap reason=y', "wrong"),
            ("smtp", "alice@local.test", "wrong"),
            ("imap", "alice@local.test", PASSWORD),
            ("smtp", "alice@local.test", PASSWORD),
        ]
        for service, name, password in attempts:
            ok = password == PASSWORD
            if service == "imap":
                imap = imaplib.IMAP4_SSL("127.0.0.1", daemon.IMAP_PORT,
                                         ssl_context=insecure_context(), timeout=30)
                # imaplib sends the name as it is: quote it as a client must.
                quoted = '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'
                try:
                    if ok:
                        imap.login(quoted, password)
                    else:
                        self.assertRaises(imaplib.IMAP4.error, imap.login, quoted, password)
                finally:
                    imap.shutdown()
            else:
                with smtplib.SMTP_SSL("127.0.0.1", daemon.SMTPS_PORT,
                                      context=insecure_context(), timeout=30) as smtp:
                    # One mechanism: login() would try LOGIN after PLAIN failed.
                    smtp.ehlo()
                    smtp.user, smtp.password = name, password
                    if ok:
                        smtp.auth("PLAIN", smtp.auth_plain)
                    else:
                        self.assertRaises(smtplib.SMTPAuthenticationError, smtp.auth, "PLAIN",
                                          smtp.auth_plain)
        self.assertEqual(self.daemon.stop(), 0)
        log = self.daemon.log_text()
        for line in ('[auth] login failed for "alice@local.test" from 127.0.0.1 service=imap '
                     'reason=wrong_password',
                     '[auth] login failed for "nobody@local.test" from 127.0.0.1 service=imap '
                     'reason=unknown_user',
                     '[auth] login failed for "x\\" from 6.6.6.6 service=imap reason=y" from '
                     '127.0.0.1 service=imap reason=unknown_user',
                     '[auth] login failed for "alice@local.test" from 127.0.0.1 service=smtp '
                     'reason=wrong_password'):
            self.assertIn(line, log)

        # The filter we ship finds every failed login and only those, and
        # bans only the client's own address.
        with tempfile.NamedTemporaryFile("w", suffix=".log") as written:
            written.write(log)
            written.flush()
            found = subprocess.run(
                ["fail2ban-regex", "-o", "ip", written.name,
                 os.path.join(REPO, "dist", "fail2ban", "filter.d", "lumend.conf")],
                capture_output=True, text=True, timeout=120)
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual(found.stdout.split(), ["127.0.0.1"] * 4, found.stdout)

    def test_metrics_are_scraped_by_prometheus(self):
        self.daemon.env["TOLVEN_MAIL_METRICS_ADDR"] = "127.0.0.1:9325"
        self.daemon.start()
        self.assertIn("[lumend] metrics listening on 127.0.0.1:9325", self.daemon.log_text())
        self.send_mx("alice@local.test", "counted")
        imap = imaplib.IMAP4_SSL("127.0.0.1", daemon.IMAP_PORT, ssl_context=insecure_context(),
                                 timeout=30)
        self.assertRaises(imaplib.IMAP4.error, imap.login, "alice@local.test", "wrong")
        imap.shutdown()

        with urllib.request.urlopen("http://127.0.0.1:9325/healthz", timeout=10) as reply:
            self.assertEqual(reply.read(), b"ok\n")

        # One session open and in IDLE while the endpoint is read.
        idler = imaplib.IMAP4_SSL("127.0.0.1", daemon.IMAP_PORT, ssl_context=insecure_context(),
                                  timeout=30)
        idler.login("alice@local.test", PASSWORD)
        idler.select("INBOX")
        tag = idler._new_tag().decode()
        idler.send(f"{tag} IDLE\r\n".encode())
        self.assertTrue(idler.readline().startswith(b"+ "))
        with urllib.request.urlopen("http://127.0.0.1:9325/metrics", timeout=10) as reply:
            self.assertTrue(reply.headers["Content-Type"].startswith("text/plain; version=0.0.4"))
            body = reply.read().decode()
        idler.send(b"DONE\r\n")
        self.assertEqual(idler.readline(), f"{tag} OK IDLE completed\r\n".encode())
        idler.logout()
        for sample in ('lumend_connections_total{listener="imap"} 2',
                       "lumend_imap_sessions 1\n", "lumend_imap_idle_sessions 1\n",
                       'lumend_logins_total{service="imap",outcome="ok"} 1'):
            self.assertIn(sample, body)
        for sample in ('lumend_messages_accepted_total{listener="mx"} 1',
                       'lumend_logins_total{service="imap",outcome="failed"} 1',
                       'lumend_auth_verdicts_total{check="dmarc",result="none"} 1',
                       'lumend_queue_rows{status="queued"} 0',
                       'lumend_connections_total{listener="mx"} 1',
                       'lumend_data_reply_seconds_count{listener="mx"} 1',
                       'lumend_certificate_expiry_seconds{name="localhost"} ',
                       'lumend_build_info{version="'):
            self.assertIn(sample, body)
        # Prometheus's own checker reads the format.
        checked = subprocess.run(["promtool", "check", "metrics"], input=body,
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        # A real Prometheus scrapes the endpoint, and its query API returns
        # the counters.
        with tempfile.TemporaryDirectory(prefix="lumend-prometheus-") as d:
            config = os.path.join(d, "prometheus.yml")
            with open(config, "w") as f:
                f.write("global:\n  scrape_interval: 1s\n"
                        "scrape_configs:\n  - job_name: lumend\n"
                        "    static_configs:\n      - targets: ['127.0.0.1:9325']\n")
            with open(os.path.join(d, "prometheus.log"), "w") as log:
                server = subprocess.Popen(
                    ["prometheus", f"--config.file={config}",
                     f"--storage.tsdb.path={os.path.join(d, 'data')}",
                     "--web.listen-address=127.0.0.1:9390"],
                    stdout=log, stderr=subprocess.STDOUT)
            try:
                query = ("http://127.0.0.1:9390/api/v1/query?query="
                         + urllib.parse.quote('lumend_messages_accepted_total{listener="mx"}'))
                deadline = time.monotonic() + 60
                result = []
                while not result:
                    self.assertLess(time.monotonic(), deadline, "Prometheus has no sample")
                    try:
                        with urllib.request.urlopen(query, timeout=5) as reply:
                            result = json.load(reply)["data"]["result"]
                    except OSError:
                        pass
                    if not result:
                        time.sleep(0.5)
                self.assertEqual(result[0]["value"][1], "1")
                self.assertEqual(result[0]["metric"]["job"], "lumend")
            finally:
                server.terminate()
                server.wait(30)
        self.assertEqual(self.daemon.stop(), 0)

    def test_submission_on_both_ports_then_imap_reads_and_keeps_flags(self):
        self.daemon.start()
        for line in ("[lumend] submission listening on 127.0.0.1:2587",
                     "[lumend] submission (implicit TLS) listening on 127.0.0.1:2465",
                     "[lumend] imap listening on 127.0.0.1:2993"):
            self.assertIn(line, self.daemon.log_text())

        with smtplib.SMTP("127.0.0.1", daemon.SMTP_PORT, timeout=30) as smtp:
            smtp.ehlo("laptop")
            self.assertFalse(smtp.has_extn("auth"), "no AUTH before TLS")
            smtp.starttls(context=insecure_context())
            smtp.ehlo("laptop")
            smtp.login("alice@local.test", PASSWORD)
            smtp.sendmail("alice@local.test", ["alice@local.test"],
                          "From: alice@local.test\r\nTo: alice@local.test\r\n"
                          "Subject: via 587\r\n\r\nfirst\r\n")
        with smtplib.SMTP_SSL("127.0.0.1", daemon.SMTPS_PORT, context=insecure_context(),
                              timeout=30) as smtp:
            smtp.login("alice@local.test", PASSWORD)
            smtp.sendmail("alice@local.test", ["alice@local.test"],
                          "From: alice@local.test\r\nTo: alice@local.test\r\n"
                          "Subject: via 465\r\n\r\nsecond\r\n")

        imap = imaplib.IMAP4_SSL("127.0.0.1", daemon.IMAP_PORT, ssl_context=insecure_context(),
                                 timeout=30)
        imap.login("alice@local.test", PASSWORD)
        typ, data = imap.select("INBOX")
        self.assertEqual((typ, data), ("OK", [b"2"]))
        typ, data = imap.uid("FETCH", "1:*", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT DATE MESSAGE-ID)])")
        self.assertEqual(typ, "OK")
        headers = b"".join(part[1] for part in data if isinstance(part, tuple))
        self.assertIn(b"Subject: via 587", headers)
        self.assertIn(b"Subject: via 465", headers)
        self.assertEqual(headers.count(b"Message-ID: <"), 2, "submission adds Message-ID")
        self.assertEqual(headers.count(b"Date: "), 2, "submission adds Date")
        typ, _ = imap.store("2", "+FLAGS", "(\\Seen)")
        self.assertEqual(typ, "OK")
        typ, before = imap.uid("FETCH", "1:*", "(UID)")
        imap.logout()

        imap = imaplib.IMAP4_SSL("127.0.0.1", daemon.IMAP_PORT, ssl_context=insecure_context(),
                                 timeout=30)
        imap.login("alice@local.test", PASSWORD)
        imap.select("INBOX")
        typ, after = imap.uid("FETCH", "1:*", "(UID)")
        self.assertEqual(before, after, "UIDs stay the same across sessions")
        typ, data = imap.search(None, "SEEN")
        self.assertEqual(data, [b"2"])
        imap.logout()
        self.assertEqual(self.daemon.stop(), 0)
        for port in (daemon.SMTP_PORT, daemon.SMTPS_PORT, daemon.IMAP_PORT):
            self.assertFalse(port_open(port), port)

    def test_port_in_use_stops_only_that_listener(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("127.0.0.1", daemon.MX_PORT))
        blocker.listen()
        self.addCleanup(blocker.close)
        self.daemon.start()
        line = self.daemon.wait_for_log("[lumend] mx stopped: ")
        self.assertIn("2525", line)
        self.assertTrue(port_open(daemon.IMAP_PORT), "the other listeners keep serving")
        self.assertEqual(self.daemon.stop(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
