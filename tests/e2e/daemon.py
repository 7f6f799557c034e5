"""Test support for the black-box tests: the built lumend binary, run as an
operator would run it, with its own database, mail tree and self-signed
certificate in a temporary directory.

The tests run inside a private network namespace (see run_in_netns.sh), so
the daemon's fixed test ports never collide with anything on the machine and
no lookup leaves it.
"""

import os
import signal
import subprocess
import tempfile
import threading
import time

MX_PORT = 2525
SMTP_PORT = 2587
SMTPS_PORT = 2465
IMAP_PORT = 2993


class Daemon:
    """bind and the ports say where the four listeners are; hostname is the
    daemon's own mail host name, also the name in its self-signed certificate."""

    def __init__(self, binary, extra_env=None, bind="127.0.0.1", mx_port=MX_PORT,
                 smtp_port=SMTP_PORT, smtps_port=SMTPS_PORT, imap_port=IMAP_PORT,
                 hostname="localhost"):
        self.binary = binary
        self.host = bind
        self.mx_port, self.smtp_port = mx_port, smtp_port
        self.smtps_port, self.imap_port = smtps_port, imap_port
        self.dir = tempfile.TemporaryDirectory(prefix="lumend-e2e-")
        root = self.dir.name
        self.cert = os.path.join(root, "cert.pem")
        self.key = os.path.join(root, "key.pem")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
             "-subj", f"/CN={hostname}", "-addext", f"subjectAltName=DNS:{hostname},IP:{bind}",
             "-keyout", self.key, "-out", self.cert],
            check=True, capture_output=True, timeout=60)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "TOLVEN_MAIL_DB": os.path.join(root, "mail.db"),
            "TOLVEN_MAIL_MAILDIR": os.path.join(root, "mail"),
            "TOLVEN_MAIL_HOSTNAME": hostname,
            "TOLVEN_MAIL_BIND": bind,
            "TOLVEN_MAIL_MX_PORT": str(mx_port),
            "TOLVEN_MAIL_SMTP_PORT": str(smtp_port),
            "TOLVEN_MAIL_SMTPS_PORT": str(smtps_port),
            "TOLVEN_MAIL_IMAP_PORT": str(imap_port),
            "TOLVEN_MAIL_TLS_CERT": self.cert,
            "TOLVEN_MAIL_TLS_KEY": self.key,
            "TOLVEN_MAIL_DNSBL_ENABLE": "false",
        }
        self.env.update(extra_env or {})
        self.proc = None
        self.lines = []
        self.lock = threading.Condition()

    @property
    def mail_root(self):
        return self.env["TOLVEN_MAIL_MAILDIR"]

    def admin(self, *args, env=None, check=True):
        """Runs an administration command against the daemon's state."""
        full_env = dict(self.env)
        full_env.update(env or {})
        result = subprocess.run([self.binary, *args], env=full_env, capture_output=True,
                                text=True, timeout=120)
        if check and result.returncode != 0:
            raise AssertionError(f"lumend {' '.join(args)} exited {result.returncode}: "
                                 f"{result.stdout}{result.stderr}")
        return result

    def add_account(self, address, password):
        return self.admin("account", "add", address, env={"TOLVEN_MAIL_ACCOUNT_PASS": password})

    def start(self):
        """Starts the daemon (again, after stop or kill) and waits until it serves."""
        mark = self.log_length()
        self.proc = subprocess.Popen([self.binary, "serve"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True, errors="replace")
        self.reader = threading.Thread(target=self._read_log, args=(self.proc.stderr,),
                                       daemon=True)
        self.reader.start()
        self.wait_for_log("serving as", timeout=30, after=mark)

    def _read_log(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))
                self.lock.notify_all()
        with self.lock:
            self.lines.append(None)  # end of the log
            self.lock.notify_all()

    def _reap(self):
        """After the process ended: its whole log is read, so a restart's log starts clean."""
        self.reader.join(30)
        with self.lock:
            if self.lines and self.lines[-1] is None:
                self.lines.pop()
        self.proc.stderr.close()

    def kill(self):
        """SIGKILL, as a crash or power loss would end it."""
        self.proc.kill()
        self.proc.wait(30)
        self._reap()

    def log_text(self):
        with self.lock:
            return "\n".join(line for line in self.lines if line is not None)

    def wait_for_log(self, text, timeout=30, after=0):
        """Waits for a log line holding text, among the lines from index after."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for line in self.lines[after:]:
                    if line is None:
                        raise AssertionError(f"daemon ended before {text!r}:\n{self.log_text()}")
                    if text in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no log line {text!r} within {timeout}s:\n"
                                         f"{self.log_text()}")
                self.lock.wait(left)

    def log_length(self):
        with self.lock:
            return len(self.lines)

    def signal(self, signum):
        self.proc.send_signal(signum)

    def stop(self, timeout=30):
        """SIGTERM, then the exit code."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"daemon did not stop within {timeout}s:\n{self.log_text()}")
        self._reap()
        return code

    def close(self):
        try:
            if self.proc is not None:
                if self.proc.poll() is None:
                    self.proc.kill()
                    self.proc.wait()
                if not self.proc.stderr.closed:
                    self.proc.stderr.close()
        finally:
            self.dir.cleanup()


def inbox_messages(root, domain, user, folder="new"):
    """The message files of an INBOX sub-directory (new or cur), as bytes."""
    path = os.path.join(root, domain, user, "Maildir", folder)
    if not os.path.isdir(path):
        return []
    out = []
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            out.append(f.read())
    return out
