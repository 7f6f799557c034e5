"""Test support: the little Internet the black-box tests run in.

Inside the private network and mount namespace of run_in_netns.sh this
module adds test addresses to the loopback interface, serves test zones with
nsd on 127.0.0.1:53 and points the system's resolv.conf at it (a bind mount
that only this namespace sees), and runs Postfix as the remote mail exchanger
of a test domain, with STARTTLS under a throw-away CA.

Every peer is started with a deadline and stopped by close(); the tests
register close() as a cleanup as soon as the peer exists.
"""

import os
import pwd
import socket
import subprocess
import tempfile
import time

import dns.message
import dns.query
import dns.rdatatype


def _poll(predicate, timeout, what, interval=0.05):
    """Waits until predicate() returns something true; a peer gives no
    signal of readiness other than answering, so it is asked again."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} within {timeout}s")
        time.sleep(interval)


def add_addresses(addresses):
    """Adds IPv4 addresses (each alone, /32) to the loopback interface."""
    for address in addresses:
        subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"], check=True,
                       capture_output=True, timeout=10)


def use_name_server(address, directory):
    """Makes the system's resolver ask address and nothing else. Needs the
    private mount namespace: the bind mount is gone when it ends."""
    path = os.path.join(directory, "resolv.conf")
    with open(path, "w") as f:
        f.write(f"nameserver {address}\noptions timeout:2 attempts:2\n")
    subprocess.run(["mount", "--bind", path, "/etc/resolv.conf"], check=True,
                   capture_output=True, timeout=10)


def txt_strings(text):
    """A TXT record's data as master-file strings of at most 255 bytes."""
    return " ".join(f'"{text[i:i + 255]}"' for i in range(0, len(text), 255))


class Nsd:
    """nsd serving one root zone, so every name the tests do not define is
    a clean NXDOMAIN rather than a refusal. records: master-file lines with
    absolute names. Names under failing_zones get SERVFAIL, as from a server
    that lost its zone: nsd is told to serve them from files that are not
    there."""

    def __init__(self, records, address="127.0.0.1", port=53, failing_zones=()):
        self.dir = tempfile.TemporaryDirectory(prefix="lumend-nsd-")
        self.address, self.port = address, port
        d = self.dir.name
        with open(os.path.join(d, "root.zone"), "w") as f:
            f.write("$ORIGIN .\n$TTL 300\n"
                    ". SOA ns.root. hostmaster.root. 1 3600 600 86400 300\n"
                    ". NS ns.root.\n"
                    f"ns.root. A {address}\n")
            f.write("\n".join(records) + "\n")
        # As root nsd would change to its own user and chroot; both are off
        # so that it stays in this directory.
        with open(os.path.join(d, "nsd.conf"), "w") as f:
            f.write(f"""server:
  ip-address: {address}@{port}
  username: ""
  chroot: ""
  zonesdir: "{d}"
  pidfile: "{d}/nsd.pid"
  xfrdfile: "{d}/xfrd.state"
  zonelistfile: "{d}/zone.list"
  database: ""
  logfile: "{d}/nsd.log"
  server-count: 1
  verbosity: 1
  rrl-ratelimit: 0
  rrl-whitelist-ratelimit: 0
remote-control:
  control-enable: no
zone:
  name: "."
  zonefile: "{d}/root.zone"
""")
            for zone in failing_zones:
                f.write(f'zone:\n  name: "{zone}"\n  zonefile: "{d}/missing/{zone}.zone"\n')
        check = subprocess.run(["nsd-checkzone", ".", os.path.join(d, "root.zone")],
                               capture_output=True, text=True, timeout=30)
        if check.returncode != 0:
            raise AssertionError(f"test zone does not load: {check.stdout}{check.stderr}")
        self.proc = subprocess.Popen(["nsd", "-d", "-c", os.path.join(d, "nsd.conf")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        _poll(self._answers, 20, "nsd did not answer")

    def _answers(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"nsd exited: {self.log()}")
        try:
            reply = dns.query.udp(dns.message.make_query(".", dns.rdatatype.SOA), self.address,
                                  port=self.port, timeout=0.2)
            return reply.rcode() == 0
        except (dns.exception.Timeout, OSError):
            return False

    def log(self):
        try:
            with open(os.path.join(self.dir.name, "nsd.log")) as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        try:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(10)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
        finally:
            self.dir.cleanup()


def make_ca(directory):
    """A throw-away CA: (certificate path, key path)."""
    cert, key = os.path.join(directory, "ca.pem"), os.path.join(directory, "ca.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=lumend test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", key,
                    "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key


def make_leaf(directory, ca, name):
    """A server certificate for name signed by ca: (certificate, key) paths."""
    ca_cert, ca_key = ca
    cert, key = os.path.join(directory, "leaf.pem"), os.path.join(directory, "leaf.key")
    csr, ext = os.path.join(directory, "leaf.csr"), os.path.join(directory, "leaf.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{name}\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-subj", f"/CN={name}",
                    "-keyout", key, "-out", csr], check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert],
                   check=True, capture_output=True, timeout=60)
    return cert, key


_MASTER_CF = """{address}:{port} inet n - n - - smtpd
pickup    unix  n - n 60 1 pickup
cleanup   unix  n - n -  0 cleanup
qmgr      unix  n - n 300 1 qmgr
tlsmgr    unix  - - n 1000? 1 tlsmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
flush     unix  n - n 1000? 0 flush
proxymap  unix  - - n - - proxymap
proxywrite unix - - n - 1 proxymap
smtp      unix  - - n - - smtp
relay     unix  - - n - - smtp
showq     unix  n - n - - showq
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
local     unix  - n n - - local
virtual   unix  - n n - - virtual
lmtp      unix  - - n - - lmtp
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
"""


class Postfix:
    """Postfix as the mail exchanger of domain on address:port, offering
    STARTTLS with a certificate for host_name from ca, or with the given cert
    and key. Every message for the domain is filed into one maildir (inbox/
    under mail/); its virtual delivery agent records the envelope sender as
    Return-Path. extra_main_cf is added to main.cf."""

    def __init__(self, domain, address, host_name, ca=None, *, port=25, cert=None, key=None,
                 extra_main_cf=""):
        # Postfix's processes may still be leaving files when it is removed.
        self.dir = tempfile.TemporaryDirectory(prefix="lumend-postfix-",
                                               ignore_cleanup_errors=True)
        self.started = False
        d = self.dir.name
        self.address, self.port = address, port
        self.conf = os.path.join(d, "conf")
        owner = pwd.getpwnam("postfix")
        os.chmod(d, 0o755)
        for sub in ("conf", "queue", "data", "mail"):
            os.makedirs(os.path.join(d, sub))
        for sub in ("data", "mail"):
            os.chown(os.path.join(d, sub), owner.pw_uid, owner.pw_gid)
        if cert is None:
            cert, key = make_leaf(self.conf, ca, host_name)
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write(f"""compatibility_level = 3.6
queue_directory = {d}/queue
data_directory = {d}/data
mail_owner = postfix
setgid_group = postdrop
myhostname = {host_name}
mydestination =
inet_interfaces = {address}
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
maillog_file_prefixes = {d}
maillog_file = {d}/maillog
smtpd_tls_cert_file = {cert}
smtpd_tls_key_file = {key}
smtpd_tls_security_level = may
smtpd_tls_received_header = yes
virtual_mailbox_domains = {domain}
virtual_mailbox_base = {d}/mail
virtual_mailbox_maps = static:inbox/
virtual_uid_maps = static:{owner.pw_uid}
virtual_gid_maps = static:{owner.pw_gid}
virtual_minimum_uid = 1
local_header_rewrite_clients =
alias_maps =
alias_database =
biff = no
""" + extra_main_cf)
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(_MASTER_CF.format(address=address, port=port))
        self._postfix("start")
        self.started = True
        _poll(self._listening, 30, "Postfix did not listen")

    def _postfix(self, command):
        # The master it starts lives on: its output goes to a file, not to a
        # pipe of ours that it would hold open.
        with open(os.path.join(self.dir.name, "postfix-command.log"), "a") as out:
            result = subprocess.run(["postfix", "-c", self.conf, command],
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, timeout=60)
        if result.returncode != 0:
            raise AssertionError(f"postfix {command} failed:\n{self.log()}")

    def _listening(self):
        with socket.socket() as s:
            s.settimeout(1)
            return s.connect_ex((self.address, self.port)) == 0

    def messages(self):
        """The messages filed so far, as bytes, oldest first."""
        inbox = os.path.join(self.dir.name, "mail", "inbox", "new")
        if not os.path.isdir(inbox):
            return []
        paths = [os.path.join(inbox, name) for name in os.listdir(inbox)]
        out = []
        for path in sorted(paths, key=os.path.getmtime):
            with open(path, "rb") as f:
                out.append(f.read())
        return out

    def await_messages(self, count, timeout):
        return _poll(lambda: len(self.messages()) >= count and self.messages(), timeout,
                     f"Postfix did not receive {count} message(s); its log:\n{self.log()}",
                     interval=0.2)

    def log(self):
        text = ""
        for name in ("postfix-command.log", "maillog"):
            try:
                with open(os.path.join(self.dir.name, name)) as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def close(self):
        try:
            if self.started:
                try:
                    self._postfix("stop")
                except (AssertionError, subprocess.TimeoutExpired):
                    self._postfix("abort")
        finally:
            self.dir.cleanup()
