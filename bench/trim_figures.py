"""bench/cluster.sh's heap figures: evaluate(workers=4) in processes with and without MALLOC_TRIM_THRESHOLD_=65536."""
import os, statistics, subprocess, sys

gt, pred, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
# One process a timing, since glibc reads the variable when the heap starts: the best of 3 runs
# after a warm-up.
RUN = """
import sys, time, grendlock
grendlock.evaluate(sys.argv[1], sys.argv[2], workers=4)
times = []
for _ in range(3):
    start = time.perf_counter()
    grendlock.evaluate(sys.argv[1], sys.argv[2], workers=4)
    times.append(time.perf_counter() - start)
print(min(times))
"""


def timing(**environ):
    env = dict(os.environ, **environ)
    return float(subprocess.check_output([sys.executable, "-c", RUN, gt, pred], env=env))


plain, trimmed = [], []
for _ in range(rounds):
    plain.append(timing())
    trimmed.append(timing(MALLOC_TRIM_THRESHOLD_="65536"))
print(f"evaluate(workers=4): {statistics.median(plain):.3f} s; with MALLOC_TRIM_THRESHOLD_=65536: "
      f"{statistics.median(trimmed):.3f} s, {statistics.median(t / p for p, t in zip(plain, trimmed)):.3f} times "
      "as long (median of the rounds' ratios)")
