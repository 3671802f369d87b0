"""The report's picture encoding, this build's package against another's side by side: the frame map's section (its
ramp, share map and two scales) and the worst pairs' pictures, each timed in a process of its own a build, alternating.
Usage: /usr/bin/python3 bench/report_pictures.py GT_DIR PRED_DIR ROUNDS PYTHON_DIR [BASELINE_PYTHON_DIR]
(a PYTHON_DIR is a build's python/ folder, e.g. build-bench/python)."""
import os, statistics, subprocess, sys

gt, pred, rounds, builds = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
# The best of 5 calls after a warm-up, in CPU time of the process (its threads' included) and the bytes made.
RUN = """
import os, sys, time
import grendlock
from grendlock import _report
gt, pred = sys.argv[1], sys.argv[2]
names = sorted(n for n in os.listdir(gt) if n.endswith(".png"))[:15]
paths = [(os.path.join(gt, n), os.path.join(pred, n)) for n in names]
error_map = grendlock.evaluate(gt, pred, workers=4, profile=True).error_map
def best(call):
    call()
    times = []
    for _ in range(5):
        cpu = time.process_time()
        made = call()
        times.append(time.process_time() - cpu)
    return min(times), made
frame, section = best(lambda: _report._map_section(error_map))
pictures, drawn = best(lambda: _report._drawn(paths, 1))
print(frame, len(section), pictures, sum(len(u) for uris in drawn for u in uris))
"""

figures = {build: [] for build in builds}
for _ in range(rounds):
    for build in builds:
        env = dict(os.environ, PYTHONPATH=build)
        out = subprocess.run([sys.executable, "-c", RUN, gt, pred], env=env, check=True, capture_output=True, text=True)
        figures[build].append([float(x) for x in out.stdout.split()])
for build in builds:
    rows = figures[build]
    median = [statistics.median(r[k] for r in rows) for k in range(4)]
    print(f"{build}: frame map section {median[0] * 1e3:.1f} ms CPU, {median[1] / 1e3:.0f} kB; "
          f"15 pairs' 60 pictures on one worker {median[2] * 1e3:.0f} ms CPU, {median[3] / 1e6:.2f} MB of data URIs")
if len(builds) == 2:
    for k, what in ((0, "frame map section"), (2, "pairs' pictures")):
        ratios = sorted(a[k] / b[k] for a, b in zip(figures[builds[0]], figures[builds[1]]))
        print(f"{what}: this build / baseline, median of {rounds} paired ratios {statistics.median(ratios):.3f} "
              f"({ratios[0]:.3f} to {ratios[-1]:.3f})")
