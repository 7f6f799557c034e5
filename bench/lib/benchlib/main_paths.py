"""Where the benchmarks keep what outlives one run."""

import os

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RESULTS = os.path.join(BENCH_DIR, "results")
