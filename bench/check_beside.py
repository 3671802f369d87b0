"""grendlock.check of two builds beside evaluate (the table's scoring), alternating in one run, median of the ratios.

Usage: /usr/bin/python3 bench/check_beside.py PAIRS_DIR NEW_PYTHONPATH OLD_PYTHONPATH [rounds [workers]]
PAIRS_DIR holds gt/ and pred/ (bench/check.sh leaves its pairs in $GRENDLOCK_BENCH_DATA/all and
.../small); each PYTHONPATH is a build's python/ directory. Each run is a fresh interpreter, so
that neither build's caches help the other.
"""
import statistics
import subprocess
import sys

RUN = """
import sys, time
sys.path.insert(0, sys.argv[1])
import grendlock
d, what, workers = sys.argv[2], sys.argv[3], int(sys.argv[4])
start = time.perf_counter()
(grendlock.check if what == "check" else grendlock.evaluate)(d + "/gt", d + "/pred", workers=workers)
print(time.perf_counter() - start)
"""


def main() -> None:
    data, new, old = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    workers = sys.argv[5] if len(sys.argv) > 5 else "15"
    runs = (("table", new, "evaluate"), ("check", new, "check"), ("check before", old, "check"))
    times = {name: [] for name, _, _ in runs}
    for _ in range(rounds):
        for name, path, what in runs:
            out = subprocess.run([sys.executable, "-c", RUN, path, data, what, workers], capture_output=True,
                                 text=True, check=True).stdout
            times[name].append(float(out))
    medians = ", ".join(f"{name} {statistics.median(t):.3f} s" for name, t in times.items())
    ratios = [statistics.median(c / t for c, t in zip(times[name], times["table"])) for name in ("check", "check before")]
    print(f"{data}: {medians}; check / table {ratios[0]:.3f}, before {ratios[1]:.3f}")


if __name__ == "__main__":
    main()
