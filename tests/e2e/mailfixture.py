"""Test support for the mail client tests: the daemon with one domain and
one account whose INBOX holds varied messages delivered through the MX, and
a look at the account's folders over IMAP for the server's side of each
check.
"""

import email.parser
import email.policy
import email.utils
import imaplib
import os
import re
import smtplib
import ssl
from email.message import EmailMessage
from email.headerregistry import Address

import daemon

DOMAIN = "local.test"
USER = "alice"
ADDRESS = f"{USER}@{DOMAIN}"
PASSWORD = "Correct-Horse-7-battery"
SENDER = "sender@example.org"

# The kinds of message every mailbox gets, in turn.
KINDS = ("plain", "attachment", "html", "non-ascii", "big")

# Bytes of a PDF-like attachment: binary, so that it is sent base64-encoded.
ATTACHMENT = bytes(range(256)) * 24


def message_id(tag, index):
    return f"<{tag}.{index}@example.org>"


def varied_message(index, tag="m", recipient=ADDRESS):
    """Message number index of a mailbox: its kind is KINDS[index % 5]. Its
    Message-ID is message_id(tag, index); every line is shorter than the MX's
    line limit."""
    kind = KINDS[index % len(KINDS)]
    msg = EmailMessage(policy=email.policy.SMTP)
    msg["From"] = Address("Sender Example", "sender", "example.org")
    msg["To"] = recipient
    msg["Date"] = email.utils.format_datetime(
        email.utils.localtime().replace(microsecond=0))
    msg["Message-ID"] = message_id(tag, index)
    if kind == "plain":
        msg["Subject"] = f"Plain note {index}"
        msg.set_content(f"Plain text message {index}.\nSecond line.\n")
    elif kind == "attachment":
        msg["Subject"] = f"Report {index} with attachment"
        msg.set_content(f"The report {index} is attached.\n")
        msg.add_attachment(ATTACHMENT, maintype="application", subtype="pdf",
                           filename=f"report-{index}.pdf")
    elif kind == "html":
        msg["Subject"] = f"Newsletter {index}"
        msg.set_content(f"Newsletter {index} as text.\n")
        msg.add_alternative(f"<html><body><h1>Newsletter {index}</h1>"
                            "<p>With <b>markup</b>.</p></body></html>\n", subtype="html")
    elif kind == "non-ascii":
        msg.replace_header("From", str(Address("Jürgen Müßig", "juergen", "example.org")))
        msg["Subject"] = f"Grüße aus Köln № {index} — ça va?"
        msg.set_content(f"Schöne Grüße, message {index}: naïve café, 日本語.\n", cte="8bit")
    else:
        msg["Subject"] = f"Big log {index}"
        line = "".join(chr(0x41 + (i % 26)) for i in range(72))
        msg.set_content("".join(f"{n:06d} {line}\n" for n in range(2500)))
    return msg.as_bytes()


def insecure_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def deliver(messages, recipient=ADDRESS):
    """Sends each message through the MX, in one session."""
    with smtplib.SMTP("127.0.0.1", daemon.MX_PORT, local_hostname="client.example.org",
                      timeout=60) as smtp:
        smtp.ehlo()
        smtp.starttls(context=insecure_context())
        smtp.ehlo()
        for data in messages:
            refused = smtp.sendmail(SENDER, [recipient], data)
            if refused:
                raise AssertionError(f"MX refused {recipient}: {refused}")


class Mailbox:
    """The daemon (started) with DOMAIN and ADDRESS, and count varied messages
    in the INBOX. close() stops it; register it as a cleanup."""

    def __init__(self, binary, count, tag="m"):
        self.daemon = daemon.Daemon(binary)
        self._checker = None
        try:
            self.daemon.admin("domain", "add", DOMAIN)
            self.daemon.add_account(ADDRESS, PASSWORD)
            self.daemon.start()
            self.tag = tag
            deliver(varied_message(i, tag) for i in range(count))
        except BaseException:
            self.daemon.close()
            raise

    @property
    def cert(self):
        return self.daemon.cert

    def maildir(self):
        return os.path.join(self.daemon.mail_root, DOMAIN, USER, "Maildir")

    def imap(self):
        """A new logged-in imaplib session; the caller logs out."""
        session = imaplib.IMAP4_SSL("localhost", daemon.IMAP_PORT,
                                    ssl_context=ssl.create_default_context(cafile=self.cert),
                                    timeout=60)
        session.login(ADDRESS, PASSWORD)
        return session

    def folders(self):
        """The folder names LIST shows."""
        typ, data = self.checker().list()
        check_ok(typ, data)
        names = []
        for line in data:
            match = re.match(rb'\(.*?\) (?:"."|NIL) (.*)$', line)
            if match is None:
                raise AssertionError(f"unreadable LIST line {line!r}")
            name = match.group(1).decode()
            names.append(name[1:-1] if name.startswith('"') else name)
        return names

    def contents(self, folder):
        """{Message-ID: set of flags} of the messages in folder, read with
        EXAMINE so nothing changes."""
        out = {}
        for meta, literal in self.examine(folder, "(FLAGS BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"):
            flags = re.search(rb"FLAGS \(([^)]*)\)", meta)
            mid = re.search(rb"<[^>]*>", literal)
            key = mid.group(0).decode() if mid else None
            if key in out:
                raise AssertionError(f"{folder} holds {key} twice")
            out[key] = set(flags.group(1).decode().split()) - {"\\Recent"} if flags else set()
        return out

    def subjects(self, folder):
        """The decoded subjects of the messages in folder, in order."""
        parser = email.parser.BytesHeaderParser(policy=email.policy.default)
        return [str(parser.parsebytes(literal)["Subject"])
                for _, literal in self.examine(folder, "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")]

    def checker(self):
        """One session for all the checks: the service takes a limited number
        of new connections a minute from one address."""
        if self._checker is None:
            self._checker = self.imap()
        return self._checker

    def examine(self, folder, items):
        """FETCH 1:* items (one literal among them) over a read-only
        selection of folder, as fetched() gives it."""
        session = self.checker()
        typ, data = session.select(quote(folder), readonly=True)
        check_ok(typ, data)
        if int(data[0]) == 0:
            return []
        typ, data = session.fetch("1:*", items)
        check_ok(typ, data)
        return fetched(data)

    def close(self):
        try:
            if self._checker is not None:
                self._checker.shutdown()
        finally:
            self.daemon.close()


def quote(folder):
    return '"' + folder.replace("\\", "\\\\").replace('"', '\\"') + '"'


def check_ok(typ, data):
    if typ != "OK":
        raise AssertionError(f"IMAP answered {typ} {data!r}")


def fetched(data):
    """imaplib's FETCH answer as (the response's text outside the literal,
    the literal), one pair per message with one literal item."""
    out = []
    for item in data:
        if isinstance(item, tuple):
            out.append([item[0], item[1]])
        elif out and item is not None:
            out[-1][0] += item
    return [(meta, literal) for meta, literal in out]
