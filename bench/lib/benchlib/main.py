"""bench/run: sets the machine up, enters a private network namespace
(loopback only, resolv.conf naming a loopback nsd on port 53), runs the
chosen benchmarks several times each against lumend and its peer, prints
the table and writes it as JSON under bench/results/."""

import argparse
import datetime
import os
import platform
import subprocess
import sys
import tempfile
import traceback

from . import measure, peers

BENCHMARKS = ["mx-accept", "imap-fetch", "startup", "imap-idle", "outbound"]
from .main_paths import BENCH_DIR, RESULTS
INSIDE = "LUMEND_BENCH_NETNS"


def parse(argv):
    p = argparse.ArgumentParser(prog="bench/run", description=__doc__)
    p.add_argument("--quick", action="store_true",
                   help="run each benchmark once and briefly: checks that it works")
    p.add_argument("--runs", type=int, help="runs per case (default 3, 1 with --quick)")
    p.add_argument("names", nargs="*", metavar="name", help=f"any of {', '.join(BENCHMARKS)}")
    args = p.parse_args(argv)
    for name in args.names:
        if name not in BENCHMARKS:
            p.error(f"unknown benchmark {name!r}; choose from {', '.join(BENCHMARKS)}")
    args.names = args.names or BENCHMARKS
    args.runs = args.runs or (1 if args.quick else 3)
    return args


def build():
    """The release binaries, unless the caller (ctest) names them."""
    lumend = os.environ.get("LUMEND")
    client = os.environ.get("LUMEND_IMAP_CLIENT")
    if lumend and client:
        return lumend, client
    build_dir = os.path.join(peers.REPO, "build", "release")
    env = dict(os.environ, CCACHE_BASEDIR=peers.REPO, CCACHE_NOHASHDIR="1")
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "-S", peers.REPO, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, env=env)
    subprocess.run(["cmake", "--build", build_dir, "--target", "lumend", "imap_client"],
                   check=True, env=env)
    return (os.path.join(build_dir, "cmd", "lumend", "lumend"),
            os.path.join(build_dir, "bench", "imap_client"))


def enter_namespace(argv, lumend, client):
    """Runs this script again in private network and mount namespaces."""
    env = dict(os.environ, **{INSIDE: "1", "LUMEND": lumend, "LUMEND_IMAP_CLIENT": client})
    script = os.path.join(BENCH_DIR, "run")
    return subprocess.run(["unshare", "--net", "--mount", "--", "/usr/bin/python3", script,
                           *argv], env=env).returncode


def prepare_namespace():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # A second loopback address of its own, for the Postfix that relays to
    # the sink on 127.0.0.1 (Postfix wants its interfaces listed).
    subprocess.run(["ip", "addr", "add", "127.0.0.2/32", "dev", "lo"], check=True)
    fd, path = tempfile.mkstemp(prefix="lumend-bench-resolv-")
    os.write(fd, b"nameserver 127.0.0.1\noptions attempts:1 timeout:2\n")
    os.close(fd)
    subprocess.run(["mount", "--bind", path, "/etc/resolv.conf"], check=True)
    os.unlink(path)


class Env:
    """What every benchmark gets: settings, binaries, a work directory and
    the DKIM key that sender.test publishes."""

    def __init__(self, args, work):
        self.quick, self.runs = args.quick, args.runs
        self.lumend = os.environ["LUMEND"]
        self.imap_client = os.environ["LUMEND_IMAP_CLIENT"]
        self.work = work
        key = os.path.join(work, "dkim.pem")
        peers.run(["openssl", "genrsa", "-out", key, "2048"])
        with open(key, "rb") as f:
            self.dkim_private_pem = f.read()
        der = subprocess.run(["openssl", "rsa", "-in", key, "-pubout", "-outform", "DER"],
                             capture_output=True, check=True).stdout
        import base64
        self.dkim_public_b64 = base64.b64encode(der).decode()

    def zones(self):
        record = f"v=DKIM1; k=rsa; p={self.dkim_public_b64}"
        chunks = " ".join(f'"{record[i:i + 200]}"' for i in range(0, len(record), 200))
        zones = {
            "sender.test": (
                '@ TXT "v=spf1 ip4:127.0.0.0/8 -all"\n'
                '_dmarc TXT "v=DMARC1; p=reject"\n'
                f"bench._domainkey TXT {chunks}\n"),
            "bench.test": "@ MX 10 mx\nmx A 127.0.0.1\n",
        }
        from . import outbound
        zones.update(outbound.zones())
        return zones


def run_inside(args):
    prepare_namespace()
    from . import imap_fetch, imap_idle, mx_accept, outbound, startup
    modules = {"mx-accept": mx_accept, "imap-fetch": imap_fetch, "startup": startup,
               "imap-idle": imap_idle, "outbound": outbound}
    rows, failures = [], []
    with tempfile.TemporaryDirectory(prefix="lumend-bench-") as work:
        env = Env(args, work)
        nsd = peers.name_server(env.zones())
        try:
            for name in args.names:
                print(f"== {name}", flush=True)
                try:
                    got = modules[name].run(env)
                    rows += got
                    print(measure.table(got), flush=True)
                except Exception as e:  # every failure is reported, the rest still run
                    failures.append(name)
                    print(f"FAILED {name}: {e}", file=sys.stderr, flush=True)
                    if not isinstance(e, measure.BenchFailure):
                        traceback.print_exc()
        finally:
            nsd.close()
    print()
    print(measure.table(rows))
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    meta = {"time": stamp, "quick": args.quick, "runs": args.runs, "benchmarks": args.names,
            "failed": failures, "cpus": os.cpu_count(), "kernel": platform.release(),
            "commit": subprocess.run(["git", "-C", peers.REPO, "rev-parse", "HEAD"],
                                     capture_output=True, text=True).stdout.strip()}
    path = os.path.join(RESULTS, f"{stamp}{'-quick' if args.quick else ''}.json")
    measure.write_json(path, rows, meta)
    print(f"\nwritten: {os.path.relpath(path, peers.REPO)}")
    if failures:
        print(f"FAILED: {', '.join(failures)}", file=sys.stderr)
        return 1
    return 0


def main(argv):
    args = parse(argv)
    if os.environ.get(INSIDE) == "1":
        return run_inside(args)
    if os.geteuid() != 0:
        print("bench/run needs root: it runs Postfix, Dovecot and nsd on port 53 in a private "
              "network namespace", file=sys.stderr)
        return 2
    subprocess.run([os.path.join(peers.REPO, "scripts", "setup")], check=True)
    lumend, client = build()
    return enter_namespace(argv, lumend, client)
