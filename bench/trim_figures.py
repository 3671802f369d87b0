"""bench/cluster.sh's heap figures: evaluate(workers=4) in processes with and without MALLOC_TRIM_THRESHOLD_=65536,
and the same of another build's package when GRENDLOCK_BENCH_BASELINE_PYTHON names the directory that holds it."""
import os, statistics, subprocess, sys

gt, pred, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
# One process a timing, since glibc reads the variable when the heap starts: the best of 3 runs
# after a warm-up, in wall time and in the process's CPU time (which other work on a shared
# machine stretches less).
RUN = """
import sys, time, grendlock
grendlock.evaluate(sys.argv[1], sys.argv[2], workers=4)
times = []
for _ in range(3):
    wall, cpu = time.perf_counter(), time.process_time()
    grendlock.evaluate(sys.argv[1], sys.argv[2], workers=4)
    times.append((time.perf_counter() - wall, time.process_time() - cpu))
print(*min(times))
"""


def timing(path, **environ):
    env = dict(os.environ, **environ)
    if path is not None:
        env["PYTHONPATH"] = path
    return [float(v) for v in subprocess.check_output([sys.executable, "-c", RUN, gt, pred], env=env).split()]


builds = [("this build", None)]
if os.environ.get("GRENDLOCK_BENCH_BASELINE_PYTHON"):
    builds.append(("the baseline", os.environ["GRENDLOCK_BENCH_BASELINE_PYTHON"]))
times = {name: ([], []) for name, _ in builds}
for _ in range(rounds):
    for name, path in builds:
        times[name][0].append(timing(path))
        times[name][1].append(timing(path, MALLOC_TRIM_THRESHOLD_="65536"))
for name, (plain, trimmed) in times.items():
    for k, what in enumerate(("wall", "CPU")):
        print(f"{name}: evaluate(workers=4), {what} time: {statistics.median(p[k] for p in plain):.3f} s; with "
              f"MALLOC_TRIM_THRESHOLD_=65536: {statistics.median(t[k] for t in trimmed):.3f} s, "
              f"{statistics.median(t[k] / p[k] for p, t in zip(plain, trimmed)):.3f} times as long (median of the "
              "rounds' ratios)")
if len(builds) > 1:
    for k, what in enumerate(("wall", "CPU")):
        mine, base = times["this build"], times["the baseline"]
        print(f"this build / the baseline, {what} time: "
              f"{statistics.median(a[k] / b[k] for a, b in zip(mine[0], base[0])):.3f} without, "
              f"{statistics.median(a[k] / b[k] for a, b in zip(mine[1], base[1])):.3f} with the variable")
