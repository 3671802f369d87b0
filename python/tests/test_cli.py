"""`python3 -m grendlock` end to end: statuses, the printed means, the CSV and JSON against evaluate."""
import io
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import grendlock
from conftest import BUILD, write_png


def run(*args):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    done = subprocess.run([sys.executable, "-m", "grendlock", *map(str, args)], capture_output=True, text=True,
                          env=env, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


def test_version_and_help():
    assert run("--version")[:2] == (0, f"python3 -m grendlock {grendlock.__version__}\n")
    status, out, _ = run("--help")
    assert status == 0 and "check" in out and "table" in out
    assert run()[0] == 2 and run("table", "only_one")[0] == 2


def test_check_statuses(example_data, make_examples):
    gt, pred = os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")
    status, out, err = run("check", gt, pred)
    assert (status, err) == (0, "") and out.startswith("no problems")
    status, out, err = run("check", pred, gt, "--workers", "2")
    assert status == 1 and out.splitlines()[0].startswith("swapped: ") and out.endswith("1 problem found\n")


def test_table_writes_what_evaluate_holds(example_data, tmp_path):
    gt, pred = os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")
    result = grendlock.evaluate(gt, pred)
    status, out, err = run("table", gt, pred, "--csv", tmp_path / "t.csv", "--json", tmp_path / "t.json",
                           "--workers", "3")
    assert (status, err) == (0, "")  # no progress when standard error is not a terminal
    means = [f"mean {n}: {float(v):g}" for n, v in zip(grendlock.METRIC_NAMES + grendlock.EXTRA_NAMES,
                                                      list(result.mean) + list(result.extra_mean))]
    assert out.splitlines() == means + [f"{len(result)} pairs scored"]
    expected_csv = io.StringIO()
    result.to_csv(expected_csv)
    assert (tmp_path / "t.csv").read_text() == expected_csv.getvalue()
    expected_json = io.StringIO()
    result.to_json(expected_json)
    assert json.loads((tmp_path / "t.json").read_text()) == json.loads(expected_json.getvalue())
    status, out, err = run("table", gt, pred, "--csv", "-")
    assert status == 0 and out == expected_csv.getvalue() and err.splitlines()[0] == means[0]


def test_table_failure_and_skip(tmp_path):
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    gt.mkdir()
    pred.mkdir()
    for k in range(4):
        write_png(gt / f"{k}.png", np.full((4, 6), 512))
        write_png(pred / f"{k}.png", np.full((4, 6), 600))
    write_png(pred / "2.png", np.full((4, 6), 9), bit_depth=8)
    status, out, err = run("table", gt, pred)
    assert (status, out) == (2, "") and err.startswith("python3 -m grendlock: pair 2 (3 of 4): prediction ")
    status, out, err = run("table", gt, pred, "--skip-bad")
    assert status == 0 and "3 pairs scored" in out and err.startswith("skipped 2: prediction ")
