"""The package under stress: Ctrl-C at any moment, the interpreter lock, the workers rule, names that aren't UTF-8."""
import os
import pty
import random
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import grendlock
from conftest import BUILD, write_png

ENV = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"), OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")


def linked_set(root, sources, count):
    """`count` pairs made of hard links to the `sources` pairs: a long run that costs no disk."""
    gt, pred = os.path.join(root, "gt"), os.path.join(root, "pred")
    os.makedirs(gt)
    os.makedirs(pred)
    for k in range(count):
        name = f"{k:06d}.png"
        source_gt, source_pred = sources[k % len(sources)]
        os.link(source_gt, os.path.join(gt, name))
        os.link(source_pred, os.path.join(pred, name))
    return gt, pred


@pytest.fixture(scope="module")
def full_size(tmp_path_factory):
    """Eight pairs of full-size images, and where to link sets made of them."""
    generator = os.path.join(BUILD, "make_examples")
    if not os.access(generator, os.X_OK):
        pytest.skip(f"no generator built at {generator}")
    root = tmp_path_factory.mktemp("full_size")
    subprocess.run([generator, str(root / "gt"), str(root / "pred"), "8", "1216", "352", "5"], check=True,
                   capture_output=True)
    names = sorted(os.listdir(root / "gt"))
    return root, [(str(root / "gt" / n), str(root / "pred" / n)) for n in names]


@pytest.fixture(scope="module")
def long_set(full_size):
    """Several seconds of work even on four threads."""
    root, sources = full_size
    return linked_set(str(root / "long"), sources, 3000)


@pytest.fixture(scope="module")
def short_set(full_size):
    root, sources = full_size
    return linked_set(str(root / "short"), sources, 30)


def wait_for_native_threads(process, timeout=30.0):
    # The evaluation has begun once the process runs more than its one thread.
    task = f"/proc/{process.pid}/task"
    end = time.monotonic() + timeout
    while time.monotonic() < end and process.poll() is None:
        if len(os.listdir(task)) > 1:
            return
        time.sleep(0.01)
    raise AssertionError("the evaluation never started")


def interrupt(process, started):
    """SIGINT at a random moment of the run; the seconds the process took to end after it."""
    started()
    time.sleep(random.uniform(0.05, 0.6))
    sent = time.monotonic()
    process.send_signal(signal.SIGINT)
    try:
        process.wait(timeout=2.0)  # the work left would take many seconds
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise AssertionError("still running 2 s after SIGINT")
    return time.monotonic() - sent


EVALUATE_UNTIL_INTERRUPTED = """
import sys, threading, grendlock
print("go", flush=True)
try:
    grendlock.evaluate(sys.argv[1], sys.argv[2], workers=int(sys.argv[3]),
                       progress=(lambda done, total: None) if sys.argv[4] == "1" else None)
    print("finished")
except KeyboardInterrupt:
    print("interrupted", threading.active_count())
"""


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("with_progress", [False, True])
def test_ctrl_c_stops_evaluate_at_once(long_set, workers, with_progress):
    gt, pred = long_set
    process = subprocess.Popen(
        [sys.executable, "-c", EVALUATE_UNTIL_INTERRUPTED, gt, pred, str(workers), str(int(with_progress))],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    took = interrupt(process, lambda: process.stdout.readline())
    out, err = process.communicate()
    assert (out, err) == ("interrupted 1\n", "")
    assert took < 2.0


@pytest.mark.parametrize("workers", ["1", "4"])
def test_ctrl_c_ends_the_command_line_with_130(long_set, workers):
    gt, pred = long_set
    process = subprocess.Popen([sys.executable, "-m", "grendlock", "table", gt, pred, "--workers", workers],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
    interrupt(process, lambda: wait_for_native_threads(process))
    out, err = process.communicate()
    assert (process.returncode, out, err) == (130, "", "python3 -m grendlock: interrupted\n")


def test_other_threads_run_while_evaluating(short_set):
    # Native threads exist only while the core works: a Python thread that sees them ran meanwhile.
    saw_native_threads = threading.Event()
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            if len(os.listdir("/proc/self/task")) > 2:
                saw_native_threads.set()

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        grendlock.evaluate(*short_set, workers=1)
    finally:
        stop.set()
        watcher.join()
    assert saw_native_threads.is_set()


WORKER_VALUES = [
    (None, None), (1, None), (np.int64(4), None), (10000, None),
    (0, ValueError), (-1, ValueError), (2.5, TypeError), (True, TypeError), ("4", TypeError),
]


@pytest.mark.parametrize("entry", ["evaluate", "check"])
@pytest.mark.parametrize("workers, refused", WORKER_VALUES)
def test_one_workers_rule_for_every_entry_point(example_data, entry, workers, refused):
    gt, pred = os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")
    call = getattr(grendlock, entry)
    if refused is None:
        call(gt, pred, workers=workers)
    else:
        with pytest.raises(refused, match="workers"):
            call(gt, pred, workers=workers)
        with pytest.raises(refused, match="workers"):  # refused before anything is read
            call("/nonexistent", "/nonexistent", workers=workers)


def test_workers_are_capped_at_the_cpus(example_data, monkeypatch):
    cpus = grendlock.default_workers()
    seen = []
    native = grendlock._native.score_pairs

    def recording(gt, pred, stop, workers, progress):
        seen.append(workers)
        return native(gt, pred, stop, workers, progress)

    monkeypatch.setattr(grendlock._native, "score_pairs", recording)
    gt, pred = os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")
    for workers in (None, 10000, np.uint8(200), 1):
        grendlock.evaluate(gt, pred, workers=workers)
    assert seen == [cpus, cpus, min(200, cpus), 1]


@pytest.fixture
def byte_names(tmp_path):
    """A pair set whose names aren't UTF-8, and its copy with plain names."""
    root = os.fsencode(tmp_path)
    dirs = {}
    for kind, names in (("odd", [b"a\xe9b.png", b"\xff.png"]), ("plain", [b"x.png", b"y.png"])):
        gt, pred = os.path.join(root, kind.encode() + b"_gt"), os.path.join(root, kind.encode() + b"_pred")
        os.mkdir(gt)
        os.mkdir(pred)
        for k, name in enumerate(names):
            write_png(os.path.join(gt, name), np.full((4, 6), 512 + k))
            write_png(os.path.join(pred, name), np.arange(24).reshape(4, 6) * 40 + k)
        dirs[kind] = (gt, pred)
    return dirs


def test_names_that_are_not_utf8(byte_names):
    plain = grendlock.evaluate(*byte_names["plain"])
    gt, pred = byte_names["odd"]
    for given in ((gt, pred), (os.fsdecode(gt), os.fsdecode(pred))):
        result = grendlock.evaluate(*given, workers=1)
        assert result.names == [os.fsdecode(b"a\xe9b"), os.fsdecode(b"\xff")]
        assert result.table.tobytes() == plain.table.tobytes()
    path = os.path.join(gt, b"\xff.png")
    assert grendlock.load(path).tobytes() == grendlock.load(os.fsdecode(path)).tobytes()

    with open(path, "wb") as out:
        out.write(b"not a PNG")
    with pytest.raises(grendlock.Error) as error:
        grendlock.load(path)
    assert os.fsdecode(path) in str(error.value)
    with pytest.raises(FileNotFoundError) as missing:
        grendlock.load(os.path.join(gt, b"\xfe.png"))
    assert missing.value.filename == os.fsdecode(os.path.join(gt, b"\xfe.png"))
    result = grendlock.evaluate(gt, pred, errors="skip")
    assert [f.name for f in result.failures] == [os.fsdecode(b"\xff")]
    assert os.fsdecode(path) in result.failures[0].reason
    with pytest.raises(grendlock.Error, match="pair \udcff "):
        grendlock.evaluate(gt, pred)


def test_command_line_writes_names_as_their_bytes(byte_names):
    gt, pred = byte_names["odd"]
    done = subprocess.run([sys.executable, "-m", "grendlock", "table", gt, pred, "--csv", "-"], capture_output=True,
                          env=ENV)
    assert done.returncode == 0
    assert [line.split(b",")[0] for line in done.stdout.splitlines()] == [b"name", b"a\xe9b", b"\xff"]


def on_a_terminal(*args):
    """Runs the package's command line with standard error on a pseudo-terminal: status and what it showed."""
    main, terminal = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "grendlock", *args], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=terminal, env=ENV)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # EIO: the process and its terminal are gone
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    return process.wait(), shown.decode()


# Enough pairs for a few updates a tenth of a second apart, however fast one worker scores them.
PROGRESS_PAIRS = 400
UPDATE = re.compile(r"\rscoring: (\d+) / 400 pairs, [0-9.]+ pairs/s, (\d+ s left|time left unknown)  ")


def test_progress_on_a_terminal(full_size):
    root, sources = full_size
    gt, pred = linked_set(str(root / "progress"), sources, PROGRESS_PAIRS)
    status, shown = on_a_terminal("table", gt, pred, "--workers", "1")
    updates = UPDATE.findall(shown)
    assert status == 0 and len(updates) >= 3 and shown.endswith("\r\x1b[K")
    assert UPDATE.sub("", shown) == "\r\x1b[K"  # nothing else on the terminal, the line cleared
    done = [int(d) for d, _ in updates]
    assert done == sorted(done) and done[-1] == PROGRESS_PAIRS and any(left.endswith("s left") for _, left in updates)

    last = f"{PROGRESS_PAIRS - 1:06d}"
    os.unlink(os.path.join(pred, last + ".png"))
    write_png(os.path.join(pred, last + ".png"), np.zeros((352, 1216)), bit_depth=8)
    status, shown = on_a_terminal("table", gt, pred, "--workers", "1")
    assert status == 2 and len(UPDATE.findall(shown)) >= 3
    error = shown[shown.rindex("\r\x1b[K") + 4:]  # cleared first, then the reason
    which = f"pair {last} ({PROGRESS_PAIRS} of {PROGRESS_PAIRS})"
    assert error.startswith(f"python3 -m grendlock: {which}: prediction ") and "\x1b" not in error
