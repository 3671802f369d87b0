#!/usr/bin/env bash
# The Python package's costs, side by side with the core's in one run on a shared machine:
# grendlock.metrics on one 1216 x 352 pair against the core's own copy, fill and metrics
# (bench/pair_timing.cpp, with and without the extra accuracies), then grendlock.evaluate on
# the run benchmark's 1000 pairs against the command line, with all CPUs and with one worker;
# then the report against table as commands (and against the report made with check and evaluate
# apart), the report's parts, evaluate with and without the error profile, the report's size, and
# sorting a report of 10000 small pairs in headless Chromium (bench/report_sort.py).
# Usage: bench/python.sh [rounds (default 3)]
# The pairs are made as bench/run.sh makes them, into $GRENDLOCK_BENCH_DATA (default
# /tmp/grendlock-bench); GRENDLOCK_BENCH_PAIRS and GRENDLOCK_BENCH_SIZE make a smaller set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
data=${GRENDLOCK_BENCH_DATA:-/tmp/grendlock-bench}
pairs=${GRENDLOCK_BENCH_PAIRS:-1000}
size=${GRENDLOCK_BENCH_SIZE:-1216 352}
python=/usr/bin/python3  # Debian's, with numpy; not the first python3 on PATH
build="$root/build-bench"
. "$root/bench/data_dir.sh"
build_bench_package "$root" "$python" grendlock make_examples pair_timing grendlock_python
export PYTHONPATH="$build/python"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-pybench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

echo "== One pair of 1216 x 352, per call (median of $rounds rounds, alternating)"
"$build/make_examples" "$scratch/gt" "$scratch/pred" 1 1216 352 3 >/dev/null
for i in $(seq "$rounds"); do
  "$build/pair_timing" "$scratch/gt/000000.png" "$scratch/pred/000000.png" 1 >"$scratch/core$i"
  "$build/pair_timing" "$scratch/gt/000000.png" "$scratch/pred/000000.png" 1 extra >"$scratch/corex$i"
  "$python" - "$scratch" >"$scratch/py$i.json" <<'PY'
import json, sys, time
import grendlock
gt = grendlock.load(sys.argv[1] + "/gt/000000.png")
pred = grendlock.load(sys.argv[1] + "/pred/000000.png")
samples = {}
for label, kwargs in (("nine", {"extra": False}), ("nine_and_extra", {})):
    grendlock.metrics(gt, pred, **kwargs)
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 1.0:
        grendlock.metrics(gt, pred, **kwargs)
        n += 1
    samples[label] = (time.perf_counter() - start) / n * 1e3
print(json.dumps(samples))
PY
done
"$python" - "$scratch" "$rounds" <<'PY'
import json, statistics, sys
d, rounds = sys.argv[1], int(sys.argv[2])
core, corex, nine, both = [], [], [], []
for i in range(1, rounds + 1):
    core.append(float(open(f"{d}/core{i}").read()))
    corex.append(float(open(f"{d}/corex{i}").read()))
    py = json.load(open(f"{d}/py{i}.json"))
    nine.append(py["nine"])
    both.append(py["nine_and_extra"])
print(f"core copy + fill + metrics: {statistics.median(core):.3f} ms")
print(f"grendlock.metrics(extra=False): {statistics.median(nine):.3f} ms, ratio "
      f"{statistics.median(a / b for a, b in zip(nine, core)):.3f}")
print(f"core copy + fill + metrics with the extras: {statistics.median(corex):.3f} ms")
print(f"grendlock.metrics (with the extras): {statistics.median(both):.3f} ms, ratio "
      f"{statistics.median(a / b for a, b in zip(both, corex)):.3f} to the core with the extras, "
      f"{statistics.median(a / b for a, b in zip(both, core)):.3f} to the core without")
PY

echo "== $pairs pairs of $size, whole run (median of $rounds rounds, alternating)"
claim_bench_data "$data" bench/python.sh
bench_pairs "$data" "$build" all "$pairs" "$size"
for i in $(seq "$rounds"); do
  rm -rf "$scratch/run" && mkdir -p "$scratch/run/pred"
  ln "$data/all/pred/"*.png "$scratch/run/pred/"  # the command line writes its products there
  "$python" -c 'import subprocess, sys, time
start = time.perf_counter(); subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL)
print("cli", time.perf_counter() - start)' "$build/grendlock" "$data/all/gt" "$scratch/run/pred" >>"$scratch/runs"
  "$python" -c 'import sys, time, grendlock
start = time.perf_counter(); grendlock.evaluate(sys.argv[1], sys.argv[2])
print("evaluate", time.perf_counter() - start)' "$data/all/gt" "$data/all/pred" >>"$scratch/runs"
  "$python" -c 'import sys, time, grendlock
start = time.perf_counter(); grendlock.evaluate(sys.argv[1], sys.argv[2], workers=1)
print("evaluate1", time.perf_counter() - start)' "$data/all/gt" "$data/all/pred" >>"$scratch/runs"
done
"$python" - "$scratch/runs" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
cli = [float(t) for k, t in rows if k == "cli"]
ev = [float(t) for k, t in rows if k == "evaluate"]
ev1 = [float(t) for k, t in rows if k == "evaluate1"]
print(f"command line: {statistics.median(cli):.2f} s; grendlock.evaluate: {statistics.median(ev):.2f} s; "
      f"ratio {statistics.median(a / b for a, b in zip(ev, cli)):.3f}")
print(f"grendlock.evaluate(workers=1): {statistics.median(ev1):.2f} s; "
      f"ratio {statistics.median(a / b for a, b in zip(ev1, cli)):.3f}")
PY

echo "== The report against table, as commands, and evaluate with and without the profile ($pairs pairs, all CPUs)"
for i in $(seq "$rounds"); do
  # "report_two_readings" is the report as it was made before its one reading: check, then evaluate.
  "$python" -c 'import subprocess, sys, time
two = ("import runpy, sys, grendlock, grendlock._evaluation as e\n"
       "e._checked = lambda gt, pred, **k: ((lambda p: lambda: p)(grendlock.check(gt, pred, "
       "workers=k[\"workers\"], progress=k[\"progress\"])), grendlock.evaluate(gt, pred, profile=True, **k))\n"
       "sys.argv[0] = \"grendlock\"; runpy.run_module(\"grendlock\", run_name=\"__main__\")")
for label, args in (("table", ["-m", "grendlock", "table", sys.argv[1], sys.argv[2]]),
                    ("report", ["-m", "grendlock", "report", sys.argv[1], sys.argv[2], "-o", sys.argv[3]]),
                    ("report_two_readings", ["-c", two, "report", sys.argv[1], sys.argv[2], "-o", sys.argv[3]])):
    start = time.perf_counter()
    subprocess.run([sys.executable] + args, check=True, stdout=subprocess.DEVNULL)
    print(label, time.perf_counter() - start)' "$data/all/gt" "$data/all/pred" "$scratch/report.html" >>"$scratch/report-runs"
  # The report's parts in one process: its one reading (check and scores), the rest of it (HTML,
  # pictures of the worst pairs, PNG encoding), and what the one reading replaces.
  "$python" -c 'import sys, time, grendlock, grendlock._evaluation as e, grendlock._report as r
def timed(label, call):
    start = time.perf_counter(); call(); print(label, time.perf_counter() - start)
gt, pred = sys.argv[1], sys.argv[2]
timed("plain", lambda: grendlock.evaluate(gt, pred))
timed("profile", lambda: grendlock.evaluate(gt, pred, profile=True))
timed("check", lambda: grendlock.check(gt, pred))
timed("one_reading", lambda: e.checked_evaluation(gt, pred))
timed("build", lambda: r.build(gt, pred))' "$data/all/gt" "$data/all/pred" >>"$scratch/report-runs"
done
"$python" - "$scratch/report-runs" "$scratch/report.html" <<'PY'
import os, statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
keys = ("table", "report", "report_two_readings", "plain", "profile", "check", "one_reading", "build")
times = {k: [float(t) for key, t in rows if key == k] for k in keys}
median = lambda k: statistics.median(times[k])
ratio = lambda a, b: statistics.median(x / y for x, y in zip(times[a], times[b]))
print(f"python3 -m grendlock table: {median('table'):.2f} s; report: {median('report'):.2f} s; "
      f"ratio {ratio('report', 'table'):.3f}")
print(f"the report with check and evaluate apart (two readings): {median('report_two_readings'):.2f} s; "
      f"ratio {ratio('report_two_readings', 'table'):.3f}")
print(f"grendlock.evaluate: {median('plain'):.2f} s; with profile=True: {median('profile'):.2f} s; "
      f"ratio {ratio('profile', 'plain'):.3f}")
print(f"grendlock.check: {median('check'):.2f} s, ratio {ratio('check', 'plain'):.3f} to evaluate")
print(f"report's one reading (check and scores with the profile): {median('one_reading'):.2f} s, ratio "
      f"{ratio('one_reading', 'profile'):.3f} to evaluate(profile=True); the whole report in process: "
      f"{median('build'):.2f} s, of it the one reading {100 * ratio('one_reading', 'build'):.0f} %")
print(f"report size: {os.path.getsize(sys.argv[2]) / 1e6:.2f} MB")
PY

echo "== Sorting the report's table of 10000 pairs in headless Chromium (median of $rounds clicks)"
bench_pairs "$data" "$build" small 10000 "64 32"
"$python" -m grendlock report "$data/small/gt" "$data/small/pred" -o "$scratch/sort.html" --worst 3
"$python" "$root/bench/report_sort.py" "$scratch/sort.html" "$rounds"
