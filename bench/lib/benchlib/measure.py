"""What the benchmarks measure and how they report it: server CPU and
memory read from /proc, the rows of figures, the table and the JSON file."""

import json
import os
import statistics
import time

CLOCK_TICK = os.sysconf("SC_CLK_TCK")


class BenchFailure(Exception):
    """A benchmark that could not account for its work (lost mail, a peer
    that did not start, a client that failed). Never swallowed."""


def _stat_fields(pid):
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    # The command name may hold spaces and parentheses; fields follow the last ")".
    return text[text.rindex(")") + 2:].split()


def _children_map():
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            ppid = int(_stat_fields(name)[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(name))
    return children


def process_tree(root):
    """The pid root and every live descendant."""
    children = _children_map()
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_seconds(root):
    """User plus system time of a process tree: every live process's own
    time and that of the children it has already reaped (so processes that
    came and went during a run are counted once, through their parent)."""
    total = 0
    for pid in process_tree(root):
        try:
            f = _stat_fields(pid)
        except OSError:
            continue
        # utime, stime, cutime, cstime are fields 14-17 (1-based) of stat.
        total += sum(int(x) for x in f[11:15])
    return total / CLOCK_TICK


def pss_kib(root):
    """Proportional set size of a process tree, in KiB: shared pages count
    in part, so the sum over processes is the tree's true share."""
    total = 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_until(predicate, timeout, what, interval=0.01):
    """Polls predicate until it holds; a benchmark that outlives timeout fails."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return
        if time.monotonic() > deadline:
            raise BenchFailure(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class Row:
    """One figure of one case, measured for lumend and its peer run after run."""

    def __init__(self, bench, case, metric, unit, better, peer):
        self.bench, self.case, self.metric, self.unit = bench, case, metric, unit
        self.better = better  # "higher" or "lower"
        self.peer = peer
        self.lumend_values, self.peer_values = [], []
        self.notes = []

    @staticmethod
    def _summary(values):
        if not values:
            return None
        return {"median": statistics.median(values), "min": min(values), "max": max(values),
                "runs": values}

    def ratio(self):
        a, b = self._summary(self.lumend_values), self._summary(self.peer_values)
        if not a or not b or not b["median"]:
            return None
        return a["median"] / b["median"]

    def to_json(self):
        return {"bench": self.bench, "case": self.case, "metric": self.metric, "unit": self.unit,
                "better": self.better, "peer": self.peer,
                "lumend": self._summary(self.lumend_values),
                "peer_figures": self._summary(self.peer_values),
                "ratio_lumend_to_peer": self.ratio(), "notes": self.notes}


def _fmt(v):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return f"{v:.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3g}"


def _cell(values):
    if not values:
        return "-"
    return f"{_fmt(statistics.median(values))} ({_fmt(min(values))}-{_fmt(max(values))})"


def table(rows):
    head = ["benchmark", "case", "metric", "lumend median (min-max)", "peer", "peer median (min-max)",
            "ratio"]
    lines = [head]
    for r in rows:
        ratio = r.ratio()
        lines.append([r.bench, r.case, f"{r.metric} [{r.unit}, {r.better} is better]",
                      _cell(r.lumend_values), r.peer or "-", _cell(r.peer_values),
                      "-" if ratio is None else f"{ratio:.2f}x"])
    widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
    out = []
    for i, line in enumerate(lines):
        out.append("  ".join(cell.ljust(widths[j]) for j, cell in enumerate(line)).rstrip())
        if i == 0:
            out.append("  ".join("-" * w for w in widths))
    notes = [f"  {r.bench}/{r.case}/{r.metric}: {n}" for r in rows for n in r.notes]
    if notes:
        out.append("")
        out.append("notes:")
        out.extend(notes)
    return "\n".join(out)


def write_json(path, rows, meta):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump({"meta": meta, "rows": [r.to_json() for r in rows]}, f, indent=2)
        f.write("\n")
    os.replace(path + ".tmp", path)
