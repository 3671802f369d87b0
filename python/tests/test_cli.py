"""`python3 -m grendlock` end to end: statuses, the printed means, the CSV and JSON against evaluate, lost output."""
import io
import json
import os
import resource
import signal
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


def test_skip_bad_that_scores_nothing_fails_as_the_command_line_fails_an_empty_table(tmp_path, binary):
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    gt.mkdir()
    pred.mkdir()
    for k in range(2):
        write_png(gt / f"{k}.png", np.full((4, 6), 512))
        write_png(pred / f"{k}.png", np.full((4, 6), 9), bit_depth=8)
    status, out, err = run("table", gt, pred, "--skip-bad", "--csv", tmp_path / "t.csv", "--json", tmp_path / "t.json")
    assert (status, out) == (2, "") and not (tmp_path / "t.csv").exists() and not (tmp_path / "t.json").exists()
    lines = err.splitlines()
    assert [line.split(":")[0] for line in lines[:2]] == ["skipped 0", "skipped 1"]
    assert lines[2:] == ["python3 -m grendlock: no pair could be scored (2 skipped): "
                         "ERROR: Couldn't generate/store output statistics!"]
    (tmp_path / "empty").mkdir()
    (tmp_path / "none").mkdir()
    done = subprocess.run([binary, tmp_path / "empty", tmp_path / "none"], capture_output=True, text=True)
    assert done.returncode == 2 and "ERROR: Couldn't generate/store output statistics!\n" in done.stdout


@pytest.mark.parametrize("value", ["0", "-1", "2.5", "four"])
def test_workers_below_one_or_not_whole_are_usage_errors(example_data, value):
    gt, pred = os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")
    for command in ("table", "check"):
        status, out, err = run(command, gt, pred, "--workers", value)
        assert (status, out) == (2, "") and f"argument --workers: must be a whole number of at least 1, not '{value}'" in err


def run_into(args, stdout=None, close_stdout=False, preexec=None):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    env.pop("PYTHONUNBUFFERED", None)  # buffered, as a user's: the failure may come only at the last flush

    def prepare():
        if close_stdout:
            os.close(1)
        if preexec:
            preexec()

    done = subprocess.run([sys.executable, "-m", "grendlock", *map(str, args)], stdout=stdout, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, text=True, env=env, preexec_fn=prepare)
    return done.returncode, done.stderr


LOST = [
    # arguments after GT PRED, where standard output goes, the one line on standard error
    ("table", [], "closed", "can't write to standard output: Bad file descriptor"),
    ("table", [], "/dev/full", "can't write to standard output: No space left on device"),
    ("table", ["--csv", "-"], "/dev/full", "can't write to standard output: No space left on device"),
    ("check", [], "/dev/full", "can't write to standard output: No space left on device"),
    ("check", [], "closed", "can't write to standard output: Bad file descriptor"),
    ("table", ["--csv", "{full}"], os.devnull, "can't write {full}: No space left on device"),
    ("table", ["--json", "{full}"], os.devnull, "can't write {full}: No space left on device"),
    ("table", ["--csv", "{tmp}/no/t.csv"], os.devnull, "can't write {tmp}/no/t.csv: No such file or directory"),
]


@pytest.mark.parametrize("command, extra, target, message", LOST)
def test_lost_output_fails_with_one_line(example_data, tmp_path, full_device, command, extra, target, message):
    gt, pred = os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")
    extra = [a.format(tmp=tmp_path, full=full_device) for a in extra]
    if target == "closed":
        status, err = run_into([command, gt, pred, *extra], close_stdout=True)
    else:
        with open(target, "w") as out:
            status, err = run_into([command, gt, pred, *extra], stdout=out)
    lines = err.splitlines()
    assert status == 2 and lines[-1:] == [f"python3 -m grendlock: {message.format(tmp=tmp_path, full=full_device)}"]
    if extra != ["--csv", "-"]:  # which puts the means on standard error
        assert len(lines) == 1


def test_a_reader_that_goes_away_ends_it_by_sigpipe(tmp_path):
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    gt.mkdir()
    pred.mkdir()
    write_png(tmp_path / "g.png", np.full((4, 6), 512))
    write_png(tmp_path / "p.png", np.full((4, 6), 600))
    for k in range(1000):  # a table far larger than a pipe holds
        os.link(tmp_path / "g.png", gt / f"{k:04d}.png")
        os.link(tmp_path / "p.png", pred / f"{k:04d}.png")
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    process = subprocess.Popen([sys.executable, "-m", "grendlock", "table", gt, pred, "--csv", "-"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    assert process.stdout.read(100).startswith(b"name,ground_truth_file,")
    process.stdout.close()
    err = process.stderr.read().decode()
    assert process.wait() == -signal.SIGPIPE and "Traceback" not in err


def test_a_table_file_is_replaced_whole_or_left_as_it_was(example_data, tmp_path):
    gt, pred = os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")
    target = tmp_path / "t.csv"
    target.write_text("old\n")
    target.chmod(0o640)

    def small_files():  # a disk that fills after 500 bytes
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (500, 500))

    with open(os.devnull, "w") as out:
        status, err = run_into(["table", gt, pred, "--csv", target], stdout=out, preexec=small_files)
    assert (status, err) == (2, f"python3 -m grendlock: can't write {target}: File too large\n")
    assert target.read_text() == "old\n" and os.listdir(tmp_path) == ["t.csv"]

    status, out, err = run("table", gt, pred, "--csv", target)
    expected = io.StringIO()
    grendlock.evaluate(gt, pred).to_csv(expected)
    assert (status, err) == (0, "") and target.read_text() == expected.getvalue()
    assert (target.stat().st_mode & 0o777, os.listdir(tmp_path)) == (0o640, ["t.csv"])


def test_table_units_and_protocol(example_data, tmp_path):
    gt, pred = os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")
    result = grendlock.evaluate(gt, pred, min_depth=1e-3, max_depth=80, crop="eigen")
    status, out, err = run("table", gt, pred, "--units", "published", "--min-depth", "1e-3", "--max-depth", "80",
                           "--crop", "eigen", "--csv", tmp_path / "t.csv")
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == "protocol: min_depth=0.001 max_depth=80 crop=eigen (not the command line's numbers)"
    assert lines[1] == f"mean mae_mm: {float(result.mean[0]) * 1000:g}" and lines[2].startswith("mean rmse_mm: ")
    expected = io.StringIO()
    result.to_csv(expected, units="published")
    assert (tmp_path / "t.csv").read_text() == expected.getvalue()
    status, out, _ = run("table", gt, pred, "--crop", "0.5,1,0,0.5", "--csv", "-")
    boxed = io.StringIO()
    grendlock.evaluate(gt, pred, crop=(0.5, 1, 0, 0.5)).to_csv(boxed)
    assert status == 0 and out == boxed.getvalue() and out.startswith("# protocol: crop=0.5,1,0,0.5\n")


@pytest.mark.parametrize("args, message", [
    (["--min-depth", "80", "--max-depth", "1"], "must be below max_depth"),
    (["--min-depth", "far"], "must be a depth in metres"),
    (["--crop", "square"], "must be garg or eigen or four fractions"),
    (["--crop", "0.1,0.9,0"], "four fractions"),
    (["--crop", "0.1,1.9,0,1"], "within [0, 1]"),
    (["--units", "km"], "invalid choice"),
])
def test_table_refuses_bad_conventions(args, message, tmp_path):
    status, out, err = run("table", tmp_path, tmp_path, *args)
    assert status == 2 and out == "" and message in err and "usage:" in err


# A name that would retitle a terminal's window and forge a line of its own.
HOSTILE = "bad\x1b]0;owned\x07\nforged line"
HOSTILE_SHOWN = "bad\\x1b]0;owned\\x07\\nforged line"


@pytest.fixture
def hostile_pair(tmp_path):
    for side in ("gt", "pred"):
        (tmp_path / side).mkdir()
        write_png(tmp_path / side / "ok.png", np.full((3, 4), 300))
    write_png(tmp_path / "gt" / f"{HOSTILE}.png", np.full((3, 4), 300))
    (tmp_path / "pred" / f"{HOSTILE}.png").write_bytes(b"no png")
    return str(tmp_path / "gt"), str(tmp_path / "pred")


def on_a_terminal(command):
    """Runs command with standard output and error on one terminal; its status and what it showed."""
    import pty

    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    master, slave = pty.openpty()
    with subprocess.Popen(command, stdout=slave, stderr=slave, stdin=subprocess.DEVNULL, env=env) as process:
        os.close(slave)
        shown = []
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the last writer is gone
                break
            if not chunk:
                break
            shown.append(chunk)
        os.close(master)
        return process.wait(timeout=60), b"".join(shown).decode("utf-8", "surrogateescape")


def run_on_a_terminal(*args):
    return on_a_terminal([sys.executable, "-m", "grendlock", *map(str, args)])


@pytest.mark.parametrize("args, status", [(["table", "--skip-bad"], 0), (["check"], 1)])
def test_names_on_a_terminal_have_their_controls_escaped_elsewhere_their_bytes(hostile_pair, tmp_path, args, status):
    shown_status, shown = run_on_a_terminal(args[0], *hostile_pair, *args[1:])
    assert shown_status == status and HOSTILE_SHOWN in shown and HOSTILE not in shown, shown
    piped_status, out, err = run(args[0], *hostile_pair, *args[1:])
    assert piped_status == status and HOSTILE in out + err and HOSTILE_SHOWN not in out + err
    if args[0] == "table":  # the files keep the name's bytes, whatever the console showed
        run_on_a_terminal("table", *hostile_pair, "--skip-bad", "--json", tmp_path / "t.json")
        assert json.loads((tmp_path / "t.json").read_text())["failures"][0]["name"] == HOSTILE


def test_the_cpp_command_line_escapes_names_on_a_terminal_only(hostile_pair, binary):
    _, shown = on_a_terminal([binary, *hostile_pair])
    assert f"ERROR: Couldn't read: {HOSTILE_SHOWN}.png" in shown and HOSTILE not in shown
    piped = subprocess.run([binary, *hostile_pair], capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert f"ERROR: Couldn't read: {HOSTILE}.png\n" in piped.stdout


class _Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("name, shown", [
    ("tab\there", "tab\\there"),
    ("del\x7f", "del\\x7f"),
    ("csi\x9b31m", "csi\\x9b31m"),  # C1 as a character
    ("csi b\udc9b31m", "csi b\\x9b31m"),  # C1 as the byte of a name that isn't UTF-8
    ("c1 last\x9f", "c1 last\\x9f"),
    ("nbsp\xa0 caf\xe9 \u20ac b\udce9", "nbsp\xa0 caf\xe9 \u20ac b\udce9"),  # kept as they are
])
def test_what_a_terminal_would_obey_is_escaped_and_the_rest_kept(name, shown):
    from grendlock._cli import _for

    assert (_for(_Terminal(), name), _for(io.StringIO(), name)) == (shown, name)
