"""The servers a benchmark runs, each private to the run and on loopback:
lumend (the release binary, configured with its own admin commands), nsd
serving the test zones on port 53 and Postfix delivering into a Maildir
(both as the e2e tests run them), and Dovecot reading one. Every one lives
in a temporary directory and is stopped by close()."""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import warnings

from .measure import BenchFailure, wait_until

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
import daemon  # noqa: E402  (the e2e tests' way of configuring and running lumend)
import testnet  # noqa: E402  (and their name server and Postfix)

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

# Every account in the benchmarks logs in with this password. Its hash is a
# cheap bcrypt ($2b$, cost 4) given to lumend and Dovecot alike: the
# benchmarks measure mail handling, not the password hash.
PASSWORD = "bench-Password-1"
_CHEAP_HASH = None


def cheap_hash():
    global _CHEAP_HASH
    if _CHEAP_HASH is None:
        _CHEAP_HASH = crypt.crypt(PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16))
    return _CHEAP_HASH


def run(cmd, timeout=300, **kw):
    result = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    if result.returncode != 0:
        raise BenchFailure(f"{' '.join(cmd)} exited {result.returncode}: "
                           f"{result.stdout}{result.stderr}")
    return result


def port_open(port, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex((host, port)) == 0


def make_cert(directory):
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-keyout", key, "-out", cert], timeout=60)
    os.chmod(key, 0o644)  # the peers' unprivileged processes read it too
    return cert, key


def make_ca_and_leaf(directory, name):
    """A private CA and a certificate for name signed by it: (ca, cert, key)."""
    ca_key, ca = os.path.join(directory, "ca-key.pem"), os.path.join(directory, "ca.pem")
    key, csr = os.path.join(directory, f"{name}-key.pem"), os.path.join(directory, f"{name}.csr")
    cert, ext = os.path.join(directory, f"{name}.pem"), os.path.join(directory, f"{name}.ext")
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
         "-subj", "/CN=Benchmark CA", "-keyout", ca_key, "-out", ca], timeout=60)
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
         "-keyout", key, "-out", csr], timeout=60)
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{name}\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-days", "30", "-extfile", ext, "-out", cert], timeout=60)
    os.chmod(key, 0o644)
    return ca, cert, key


class Lumend(daemon.Daemon):
    """The daemon under test, started afresh whenever start() is called
    (a fresh process also starts with fresh per-address rate limits)."""

    def __init__(self, binary, extra_env=None):
        super().__init__(binary, extra_env)
        self.log_path = os.path.join(self.dir.name, "lumend.log")
        self.pid = None

    def start(self, timeout=60):
        log = open(self.log_path, "a")
        start_at = log.tell()
        self.proc = subprocess.Popen([self.binary, "serve"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        self.pid = self.proc.pid

        def serving():
            if self.proc.poll() is not None:
                raise BenchFailure(f"lumend exited {self.proc.returncode}:\n{self.log_tail()}")
            with open(self.log_path) as f:
                f.seek(start_at)
                return "serving as" in f.read()

        wait_until(serving, timeout, "lumend to serve")

    def log_tail(self, lines=30):
        with open(self.log_path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def set_cheap_password(self, address):
        """Replaces the account's cost-12 hash (set by `account add`) with
        the cheap one; read at the daemon's next start."""
        import sqlite3
        local, domain = address.split("@")
        with sqlite3.connect(self.env["TOLVEN_MAIL_DB"]) as db:
            n = db.execute(
                "UPDATE email_accounts SET password_hash = ? WHERE local_part = ? AND domain_id = "
                "(SELECT id FROM domains WHERE name = ?)", (cheap_hash(), local, domain)).rowcount
        if n != 1:
            raise BenchFailure(f"no account row for {address}")

    def maildir(self, domain, user):
        return os.path.join(self.mail_root, domain, user, "Maildir")

    def stop(self, timeout=60):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise BenchFailure(f"lumend did not stop within {timeout}s:\n{self.log_tail()}")

    def close(self):
        try:
            if self.proc is not None and self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        finally:
            self.dir.cleanup()


def name_server(zones):
    """nsd answering on 127.0.0.1:53, the server the namespace's resolv.conf
    names, for the given zones ({origin: records with names relative to
    it})."""
    return testnet.Nsd([f"$ORIGIN {origin}.\n{records}" for origin, records in zones.items()])


class Postfix(testnet.Postfix):
    """A private Postfix: smtpd on host:port, mail for `domain` filed into
    one Maildir (inbox/ under mail/). extra_main_cf is added to main.cf (the
    outbound benchmark makes it a relay)."""

    def __init__(self, port, domain, cert, key, extra_main_cf="", host="127.0.0.1"):
        super().__init__(domain, host, f"mx.{domain}", port=port, cert=cert, key=key,
                         extra_main_cf=extra_main_cf)
        self.inbox = os.path.join(self.dir.name, "mail", "inbox")
        with open(os.path.join(self.dir.name, "queue", "pid", "master.pid")) as f:
            self.pid = int(f.read().split()[0])

    def make_inbox(self):
        owner = pwd.getpwnam("postfix")
        for sub in ("", "new", "cur", "tmp"):
            path = os.path.join(self.inbox, sub)
            os.makedirs(path, exist_ok=True)
            os.chown(path, owner.pw_uid, owner.pw_gid)
        return self.inbox

    def queue_empty(self):
        for sub in ("incoming", "active", "deferred", "hold", "maildrop"):
            for _, _, files in os.walk(os.path.join(self.dir.name, "queue", sub)):
                if files:
                    return False
        return True

    def postconf(self, setting):
        run(["/usr/sbin/postconf", "-c", self.conf, "-e", setting])

    def reload(self):
        self._postfix("reload")

    def postqueue(self, *args):
        return run(["/usr/sbin/postqueue", "-c", self.conf, *args])

    def log_tail(self, lines=30):
        try:
            with open(os.path.join(self.dir.name, "maillog"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


class Dovecot:
    """A private Dovecot serving IMAP over implicit TLS on 127.0.0.1:port
    from the Maildir mail/<user>/ (owned by nobody), with one account per
    name in users, all with the cheap password hash."""

    def __init__(self, port, cert, key, users, extra_conf=""):
        self.tmp = tempfile.TemporaryDirectory(prefix="lumend-bench-dovecot-")
        d = self.dir = self.tmp.name
        os.chmod(d, 0o755)
        self.port = port
        self.owner = pwd.getpwnam("nobody")
        for sub in ("run", "state", "mail"):
            os.makedirs(os.path.join(d, sub))
        os.chown(os.path.join(d, "mail"), self.owner.pw_uid, self.owner.pw_gid)
        with open(os.path.join(d, "passwd"), "w") as f:
            for user in users:
                f.write(f"{user}:{{BLF-CRYPT}}{cheap_hash()}\n")
        conf = f"""\
protocols = imap
listen = 127.0.0.1
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
ssl = required
ssl_cert = <{cert}
ssl_key = <{key}
auth_mechanisms = plain
first_valid_uid = 1
default_login_user = dovenull
default_internal_user = dovecot
mail_location = maildir:{d}/mail/%n
passdb {{
  driver = passwd-file
  args = scheme=BLF-CRYPT {d}/passwd
}}
userdb {{
  driver = static
  args = uid={self.owner.pw_uid} gid={self.owner.pw_gid} home={d}/mail/%n
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {port}
    ssl = yes
  }}
}}
protocol imap {{
  mail_max_userip_connections = 100000
}}
{extra_conf}
"""
        self.conf = os.path.join(d, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.pid = self.proc.pid

        def listening():
            if self.proc.poll() is not None:
                raise BenchFailure(f"dovecot exited: {self.proc.stderr.read()}{self.log_tail()}")
            return port_open(port)

        wait_until(listening, 30, "dovecot to listen")

    def maildir(self, user):
        return os.path.join(self.dir, "mail", user)

    def log_tail(self, lines=30):
        try:
            with open(os.path.join(self.dir, "dovecot.log"), errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def close(self):
        try:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(30)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc.stderr.close()
        finally:
            self.tmp.cleanup()


def chown_tree(path, uid, gid):
    os.chown(path, uid, gid)
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            os.lchown(os.path.join(root, name), uid, gid)


def clear_dir(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
