"""Black-box tests of the mail flows through the built daemon: the checks on
inbound mail (SPF, DKIM, DMARC, blocklist), a group forwarded with a
rewritten sender, submitted mail delivered to a remote exchanger with our
DKIM signature, and IMAP IDLE.

Run through run_in_netns.sh: in the private network and mount namespace the
daemon listens on the standard ports of a test address, nsd answers for the
test zones through the system's resolv.conf, and Postfix is the remote
exchanger. Every client and peer is a real one: smtplib, imaplib, swaks,
dkimpy, nsd, Postfix.
"""

import email.utils
import imaplib
import os
import re
import secrets
import smtplib
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import dkim

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import daemon  # noqa: E402
import testnet  # noqa: E402

LUMEND = os.environ.get("LUMEND", "")
PASSWORD = "Correct-Horse-7-battery"

HOST = "mail.local.test"  # the daemon's name, and its authserv-id
DAEMON_IP = "192.0.2.1"
REMOTE_MX_IP = "192.0.2.2"  # Postfix, mx.remote.test
LOOP_MX_IP = "192.0.2.3"  # Postfix, mx.loop.test, which forwards back to us
GOOD_IP = "192.0.2.10"  # the senders' SPF records allow this client
BAD_IP = "192.0.2.20"  # and not this one
LISTED_IP = "192.0.2.66"  # on the test blocklist bl.test


def zone_records(local_dkim, signed_dkim):
    spf = '"v=spf1 ip4:192.0.2.10 -all"'
    return [
        f"local.test. MX 10 {HOST}.",
        f"{HOST}. A {DAEMON_IP}",
        f'local.test. TXT "v=spf1 ip4:{DAEMON_IP} -all"',
        f"mail._domainkey.local.test. TXT {testnet.txt_strings(local_dkim)}",
        f"sender.test. TXT {spf}",
        '_dmarc.sender.test. TXT "v=DMARC1; p=none"',
        f"signed.test. TXT {spf}",
        f"s1._domainkey.signed.test. TXT {testnet.txt_strings(signed_dkim)}",
        '_dmarc.signed.test. TXT "v=DMARC1; p=reject"',
        f"reject.test. TXT {spf}",
        '_dmarc.reject.test. TXT "v=DMARC1; p=reject"',
        f"quarantine.test. TXT {spf}",
        '_dmarc.quarantine.test. TXT "v=DMARC1; p=quarantine"',
        # The SPF record leans on a zone whose server fails.
        'strict.test. TXT "v=spf1 include:flaky.test -all"',
        '_dmarc.strict.test. TXT "v=DMARC1; p=reject"',
        "66.2.0.192.bl.test. A 127.0.0.2",
        "remote.test. MX 10 mx.remote.test.",
        f"mx.remote.test. A {REMOTE_MX_IP}",
        "loop.test. MX 10 mx.loop.test.",
        f"mx.loop.test. A {LOOP_MX_IP}",
    ]


def rsa_key(directory, name):
    """A PKCS#1 private key for dkimpy and the TXT record of its public half."""
    key = os.path.join(directory, f"{name}.key")
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", key, "2048"], check=True,
                   capture_output=True, timeout=60)
    public = subprocess.run(["openssl", "rsa", "-in", key, "-pubout", "-outform", "PEM"],
                            check=True, capture_output=True, text=True, timeout=60).stdout
    body = "".join(line for line in public.splitlines() if not line.startswith("-----"))
    with open(key, "rb") as f:
        return f.read(), f"v=DKIM1; k=rsa; p={body}"


# Lines the SMTP dialogue must carry unchanged: leading dots (stuffed on the
# wire), a line that is a lone dot once unstuffed, eight-bit text.
TRICKY_BODY = ".leading dot\r\n..two dots\r\n.\r\nGr\u00fc\u00dfe aus Z\u00fcrich\r\n\r\nend\r\n"


def message(sender, recipient, subject, body="Hello there.\r\n"):
    return (f"From: {sender}\r\nTo: {recipient}\r\nSubject: {subject}\r\n"
            f"Date: {email.utils.formatdate()}\r\n"
            f"Message-ID: {email.utils.make_msgid(domain='client.test')}\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            f"\r\n{body}").encode()


def insecure_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def send_mx(source_ip, mail_from, recipients, data):
    """One transaction on the MX port from source_ip, with STARTTLS."""
    with smtplib.SMTP(DAEMON_IP, 25, local_hostname="client.sender.test",
                      source_address=(source_ip, 0), timeout=30) as smtp:
        smtp.starttls(context=insecure_context())
        return smtp.sendmail(mail_from, recipients, data)


def first_header(data):
    return data.split(b"\r\n", 1)[0].decode()


def with_subject(messages, subject):
    found = [m for m in messages if f"\r\nSubject: {subject}\r\n".encode() in m]
    if len(found) != 1:
        raise AssertionError(f"{len(found)} messages with subject {subject!r}")
    return found[0]


class Imap:
    """A logged-in imaplib session over implicit TLS."""

    def __init__(self, user):
        self.conn = imaplib.IMAP4_SSL(DAEMON_IP, 993, ssl_context=insecure_context(),
                                      timeout=30)
        self.conn.login(user, PASSWORD)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.conn.logout()
        except (imaplib.IMAP4.error, OSError):
            pass

    def messages(self, folder="INBOX"):
        typ, data = self.conn.select(folder, readonly=True)
        if typ != "OK" and folder != "INBOX" and data == [b"[NONEXISTENT] Mailbox not found"]:
            return []  # Junk is made by the first message filed there
        if typ != "OK":
            raise AssertionError(f"SELECT {folder}: {data}")
        if data == [b"0"]:
            return []
        typ, data = self.conn.fetch("1:*", "(BODY.PEEK[])")
        if typ != "OK":
            raise AssertionError(f"FETCH: {data}")
        return [part[1] for part in data if isinstance(part, tuple)]


class MailFlowTest(unittest.TestCase):
    """One daemon, name server and remote exchanger for the whole class:
    each start costs seconds, and the delivery worker's first pass comes 30
    seconds after the daemon's start."""

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(LUMEND):
            raise AssertionError(f"LUMEND={LUMEND!r} is not the built binary")
        testnet.add_addresses([DAEMON_IP, REMOTE_MX_IP, LOOP_MX_IP, GOOD_IP, BAD_IP, LISTED_IP])
        work = tempfile.TemporaryDirectory(prefix="lumend-mail-")
        cls.addClassCleanup(work.cleanup)
        ca = testnet.make_ca(work.name)

        cls.daemon = daemon.Daemon(
            LUMEND, bind=DAEMON_IP, mx_port=25, smtp_port=587, smtps_port=465, imap_port=993,
            hostname=HOST,
            extra_env={
                "TOLVEN_MAIL_DNSBL_ENABLE": "true",
                "TOLVEN_MAIL_DNSBL_ZONES": "bl.test",
                "TOLVEN_MAIL_DMARC_ENFORCE": "true",
                "TOLVEN_MAIL_SRS_SECRET": secrets.token_hex(16),
                # The delivery worker trusts the CA of the remote exchanger.
                "SSL_CERT_FILE": ca[0],
            })
        cls.addClassCleanup(cls.daemon.close)
        d = cls.daemon
        d.admin("domain", "add", "local.test")
        for user in ("alice", "bob"):
            d.add_account(f"{user}@local.test", PASSWORD)
        d.admin("group", "add", "team@local.test",
                "alice@local.test,bob@local.test,carol@remote.test")
        # A group whose one member forwards back to it.
        d.admin("group", "add", "loop@local.test", "back@loop.test")
        shown = d.admin("dkim", "show", "local.test").stdout.splitlines()
        if shown[0] != "mail._domainkey.local.test TXT:":
            raise AssertionError(f"dkim show: {shown}")
        cls.signed_key, signed_record = rsa_key(work.name, "signed")

        nsd = testnet.Nsd(zone_records(shown[1], signed_record), failing_zones=["flaky.test"])
        cls.addClassCleanup(nsd.close)
        testnet.use_name_server("127.0.0.1", work.name)
        cls.postfix = testnet.Postfix("remote.test", REMOTE_MX_IP, "mx.remote.test", ca)
        cls.addClassCleanup(cls.postfix.close)
        # A forwarder that sends back@loop.test on to loop@local.test under
        # a sender of its own, as a forwarder that rewrites senders does, and
        # lets a message pass as often as it comes (Postfix would otherwise
        # stop the loop itself after 50 hops).
        cls.looper = testnet.Postfix(
            "loop.test", LOOP_MX_IP, "mx.loop.test", ca,
            extra_main_cf="virtual_alias_maps = inline:{ back@loop.test=loop@local.test }\n"
                          "sender_canonical_maps = static:forwarder@loop.test\n"
                          "hopcount_limit = 1000\n"
                          # It also relays for the good client. (No STARTTLS
                          # towards us: without it Postfix reuses its
                          # connections, and the loop's 51 laps stay under
                          # our per-address connection rate.)
                          "mynetworks = 127.0.0.0/8 192.0.2.10/32\n")
        cls.addClassCleanup(cls.looper.close)
        # ctest shows this only when the test fails.
        cls.addClassCleanup(lambda: sys.stderr.write(
            f"--- daemon log\n{d.log_text()}\n--- Postfix log\n{cls.postfix.log()}\n"
            f"--- forwarding Postfix log\n{cls.looper.log()}\n"))
        d.start()

    def assert_refused(self, source_ip, mail_from, data, code, text):
        with self.assertRaises(smtplib.SMTPDataError) as refused:
            send_mx(source_ip, mail_from, ["alice@local.test"], data)
        self.assertEqual((refused.exception.smtp_code, refused.exception.smtp_error.decode()),
                         (code, text))
        subject = re.search(rb"Subject: (.*)\r\n", data).group(1).decode()
        with Imap("alice@local.test") as imap:
            for folder in ("INBOX", "Junk"):
                self.assertFalse(any(subject.encode() in m for m in imap.messages(folder)))

    def test_spf_pass_and_fail_by_client_address(self):
        cases = [
            (GOOD_IP, "spf pass",
             f"{HOST}; spf=pass; dkim=none; dmarc=pass (p=NONE) header.from=sender.test"),
            (BAD_IP, "spf fail",
             f"{HOST}; spf=fail; dkim=none; dmarc=fail (p=NONE) header.from=sender.test"),
        ]
        for ip, subject, _ in cases:
            self.assertEqual(send_mx(ip, "news@sender.test", ["alice@local.test"],
                                     message("news@sender.test", "alice@local.test", subject)),
                             {})
        with Imap("alice@local.test") as imap:
            inbox = imap.messages()
        for ip, subject, results in cases:
            with self.subTest(ip=ip):
                self.assertEqual(first_header(with_subject(inbox, subject)),
                                 f"Authentication-Results: {results}")
                verdict = results.split("spf=")[1].split(";")[0]
                self.daemon.wait_for_log(f"[mx] SPF {verdict} for from=news@sender.test peer={ip}",
                                         timeout=5)

    def test_dkim_signature_passes_dmarc_where_spf_fails(self):
        data = message("news@signed.test", "alice@local.test", "signed",
                       body="Signed by the author's domain.\r\n")
        # Ours to remove: a result that claims to come from this server.
        data = f"Authentication-Results: {HOST}; dkim=pass header.d=forged.test\r\n".encode() + data
        signature = dkim.sign(data, b"s1", b"signed.test", self.signed_key,
                              include_headers=[b"from", b"to", b"subject", b"date",
                                               b"message-id"], linesep=b"\r\n")
        self.assertEqual(send_mx(BAD_IP, "news@signed.test", ["alice@local.test"],
                                 signature + data), {})
        with Imap("alice@local.test") as imap:
            stored = with_subject(imap.messages(), "signed")
        self.assertEqual(first_header(stored),
                         f"Authentication-Results: {HOST}; spf=fail; "
                         "dkim=pass header.d=signed.test header.s=s1; dmarc=pass (p=REJECT) "
                         "header.from=signed.test")
        self.assertNotIn(b"forged.test", stored)

        # The same signature over a changed body fails, and with it DMARC.
        tampered = signature + data.replace(b"Signed by", b"Changed by").replace(
            b"Subject: signed", b"Subject: tampered")
        self.assert_refused(BAD_IP, "news@signed.test", tampered, 550,
                            "5.7.1 message rejected: DMARC p=reject for signed.test")

    def test_dmarc_reject_is_refused_and_quarantine_goes_to_junk(self):
        self.assert_refused(BAD_IP, "boss@reject.test",
                            message("boss@reject.test", "alice@local.test", "dmarc reject"), 550,
                            "5.7.1 message rejected: DMARC p=reject for reject.test")
        # A failed lookup may hide a pass: the sender is asked to try again.
        self.assert_refused(GOOD_IP, "boss@strict.test",
                            message("boss@strict.test", "alice@local.test", "dns failure"), 451,
                            "4.7.5 DMARC check for strict.test failed temporarily, try later")
        self.assertEqual(send_mx(BAD_IP, "boss@quarantine.test", ["alice@local.test"],
                                 message("boss@quarantine.test", "alice@local.test",
                                         "dmarc quarantine")), {})
        with Imap("alice@local.test") as imap:
            junk = imap.messages("Junk")
            self.assertFalse(any(b"Subject: dmarc quarantine" in m for m in imap.messages()))
        self.assertEqual(first_header(with_subject(junk, "dmarc quarantine")),
                         f"Authentication-Results: {HOST}; spf=fail; dkim=none; "
                         "dmarc=fail (p=QUARANTINE dis=QUARANTINE) header.from=quarantine.test")

    def test_client_on_blocklist_is_refused(self):
        self.assert_refused(LISTED_IP, "news@sender.test",
                            message("news@sender.test", "alice@local.test", "listed"), 550,
                            "5.7.1 sending IP listed in bl.test")
        self.daemon.wait_for_log(f"[mx] DNSBL listed peer={LISTED_IP} zone=bl.test "
                                 "code=127.0.0.2 (rejected)", timeout=5)

    def test_group_forward_and_submitted_mail_reach_the_remote_exchanger(self):
        # A group of two local accounts and one outside member.
        self.assertEqual(send_mx(GOOD_IP, "news@sender.test", ["team@local.test"],
                                 message("news@sender.test", "team@local.test", "to the team")),
                         {})
        # Submission on 587 with STARTTLS (smtplib) and on 465 (swaks).
        with smtplib.SMTP(DAEMON_IP, 587, local_hostname="laptop.local.test",
                          timeout=30) as smtp:
            smtp.starttls(context=insecure_context())
            smtp.login("alice@local.test", PASSWORD)
            self.assertEqual(smtp.sendmail("alice@local.test", ["dave@remote.test"],
                                           message("alice@local.test", "dave@remote.test",
                                                   "submitted on 587", body=TRICKY_BODY),
                                           mail_options=["BODY=8BITMIME"]), {})
        swaks = subprocess.run(
            ["swaks", "--server", DAEMON_IP, "--port", "465", "--tls-on-connect",
             "--helo", "laptop.local.test", "--auth", "PLAIN", "--auth-user", "alice@local.test",
             "--auth-password", PASSWORD, "--from", "alice@local.test",
             # Named twice each: one copy each.
             "--to", "erin@remote.test,bob@local.test,Bob@Local.Test,ERIN@remote.test",
             "--header", "Subject: submitted on 465",
             "--body", "Sent with swaks.", "--timeout", "30"],
            capture_output=True, text=True, timeout=60)
        self.assertEqual(swaks.returncode, 0, swaks.stdout + swaks.stderr)

        for user in ("alice", "bob"):
            with Imap(f"{user}@local.test") as imap:
                inbox = imap.messages()
            self.assertTrue(first_header(with_subject(inbox, "to the team")).startswith(
                f"Authentication-Results: {HOST}; spf=pass;"))
            if user == "bob":
                self.assertIn(b"Sent with swaks.", with_subject(inbox, "submitted on 465"))

        # The worker's first pass comes 30 seconds after the daemon's start.
        received = self.postfix.await_messages(3, timeout=90)
        by_recipient = {}
        for data in received:
            data = data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
            to = re.search(rb"^Delivered-To: (\S+)\r$", data, re.M).group(1).decode()
            by_recipient[to] = data
        self.assertEqual(sorted(by_recipient),
                         ["carol@remote.test", "dave@remote.test", "erin@remote.test"])
        for to, data in by_recipient.items():
            with self.subTest(to=to):
                self.assertRegex(data, rb"\r\nReceived: from .*\r\n\s+\(using TLS",
                                 "the worker used STARTTLS with a verified certificate")
                return_path = re.search(rb"^Return-Path: <(.*)>\r$", data, re.M).group(1)
                if to == "carol@remote.test":
                    self.assertRegex(return_path,
                                     rb"^SRS0=[A-Za-z0-9_-]{4}=[0-9a-f]{8}="
                                     rb"sender\.test=news@local\.test$")
                    self.assertNotIn(b"DKIM-Signature:", data, "forwarded copies go unsigned")
                    self.assertNotIn(b"Authentication-Results:", data)
                else:
                    self.assertEqual(return_path, b"alice@local.test")
                    if to == "dave@remote.test":
                        self.assertTrue(data.endswith(b"\r\n\r\n" + TRICKY_BODY.encode()),
                                        data[-300:])
                    self.assertIn(b"DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; "
                                  b"d=local.test; s=mail;", data)
                    # dkimpy fetches our key through the test name server.
                    self.assertTrue(dkim.verify(data), f"signature does not verify:\n{data}")
        self.daemon.wait_for_log("[mx] group team@local.test: forwarded to carol@remote.test as "
                                 "SRS0=", timeout=5)

        # A bounce to the rewritten sender goes back to the original one; a
        # forged rewritten address is refused at once.
        srs = re.search(rb"^Return-Path: <(.*)>\r$", by_recipient["carol@remote.test"],
                        re.M).group(1).decode()
        bounce = (f"From: MAILER-DAEMON@remote.test\r\nTo: {srs}\r\n"
                  "Subject: Undelivered Mail Returned to Sender\r\n\r\nNo such user.\r\n").encode()
        mark = self.daemon.log_length()
        self.assertEqual(send_mx(REMOTE_MX_IP, "", [srs], bounce), {})
        self.daemon.wait_for_log(f"[mx] SRS relay {srs} -> news@sender.test", timeout=5,
                                 after=mark)
        hash_start = len("SRS0=")
        forged = srs[:hash_start] + ("A" if srs[hash_start] != "A" else "B") + srs[hash_start + 1:]
        with smtplib.SMTP(DAEMON_IP, 25, local_hostname="mx.remote.test",
                          source_address=(REMOTE_MX_IP, 0), timeout=30) as smtp:
            smtp.ehlo()
            self.assertEqual(smtp.mail("")[0], 250)
            code, _ = smtp.rcpt(forged)
            self.assertEqual(code, 550)
        self.assertEqual(len(self.postfix.messages()), 3, "one copy per recipient")

    def test_forwarding_loop_ends_at_the_hop_limit(self):
        # Our own name in the greeting and the EHLO reply, as senders compare it.
        with smtplib.SMTP(DAEMON_IP, 25, local_hostname="client.sender.test",
                          source_address=(GOOD_IP, 0), timeout=30) as smtp:
            code, text = smtp.ehlo()
            self.assertEqual((code, text.split(b"\n")[0]),
                             (250, f"{HOST} Hello client.sender.test".encode()))
            self.assertEqual(smtp.noop()[0], 250)
        self.assertEqual(send_mx(GOOD_IP, "news@sender.test", ["loop@local.test"],
                                 message("news@sender.test", "loop@local.test", "round and round")),
                         {})
        # Each lap adds two Received fields, ours and the forwarder's: the
        # 52nd arrival carries 102 and is refused.
        self.daemon.wait_for_log("[mx] REJECT from=forwarder@loop.test to=[loop@local.test] "
                                 "(too many hops)", timeout=180)
        forwarded = self.daemon.log_text().count(
            "[mx] group loop@local.test: forwarded to back@loop.test as ")
        self.assertEqual(forwarded, 51)
        # The forwarder returns the refusal to its sender.
        bounce = self.looper.await_messages(1, timeout=60)[0]
        self.assertIn(b"554 5.4.6 too many hops", bounce)
        self.assertRegex(bounce, rb"Received: from client\.sender\.test \(\[192\.0\.2\.10\]\)"
                                 rb"\r?\n\tby mail\.local\.test with ESMTPS\r?\n"
                                 rb"\tfor <loop@local\.test>; ")

    def test_postfix_relays_to_our_exchanger(self):
        # A real Postfix finds us by our MX record and hands the message on
        # with its own SMTP client: pipelining, eight-bit data and
        # the lines that need dot-stuffing arrive as sent.
        with smtplib.SMTP(LOOP_MX_IP, 25, local_hostname="client.sender.test",
                          source_address=(GOOD_IP, 0), timeout=30) as smtp:
            self.assertEqual(smtp.sendmail("news@loop.test", ["alice@local.test"],
                                           message("news@loop.test", "alice@local.test",
                                                   "relayed by Postfix", body=TRICKY_BODY),
                                           mail_options=["BODY=8BITMIME"]), {})
        deadline = time.monotonic() + 60
        while True:
            with Imap("alice@local.test") as imap:
                found = [m for m in imap.messages() if b"Subject: relayed by Postfix\r\n" in m]
            if found or time.monotonic() > deadline:
                break
            time.sleep(1)  # a new IMAP login each time: stay under the per-address rate
        self.assertEqual(len(found), 1, f"Postfix log:\n{self.looper.log()}")
        data = found[0]
        self.assertTrue(first_header(data).startswith(f"Authentication-Results: {HOST}; "),
                        data[:300])
        self.assertRegex(data, rb"\r\nReceived: from mx\.loop\.test \(\[192\.0\.2\.3\]\)"
                               rb"\r?\n\tby mail\.local\.test with ESMTP\r?\n"
                               rb"\tfor <alice@local\.test>; ")
        self.assertTrue(data.endswith(b"\r\n\r\n" + TRICKY_BODY.encode()), data[-300:])
        self.assertIn("status=sent", self.looper.log())

    def test_idle_reports_mail_delivered_meanwhile(self):
        with Imap("bob@local.test") as imap:
            conn = imap.conn
            typ, data = conn.select("INBOX")
            self.assertEqual(typ, "OK")
            before = int(data[0])
            tag = conn._new_tag().decode()
            conn.send(f"{tag} IDLE\r\n".encode())
            self.assertTrue(conn.readline().startswith(b"+ "))
            send_mx(GOOD_IP, "news@sender.test", ["bob@local.test"],
                    message("news@sender.test", "bob@local.test", "while idling"))
            deadline = time.monotonic() + 30
            exists = None
            while exists is None:
                self.assertLess(time.monotonic(), deadline, "no EXISTS during IDLE")
                line = conn.readline()
                self.assertTrue(line, "connection closed during IDLE")
                match = re.match(rb"\* (\d+) EXISTS\r\n", line)
                if match:
                    exists = int(match.group(1))
            self.assertEqual(exists, before + 1)
            conn.send(b"DONE\r\n")
            while True:
                line = conn.readline()
                self.assertTrue(line, "connection closed after DONE")
                if line.startswith(tag.encode()):
                    self.assertEqual(line, f"{tag} OK IDLE completed\r\n".encode())
                    break


if __name__ == "__main__":
    unittest.main(verbosity=2)
