"""Scoring on a real local Dask cluster: the local run's bits in any chunks, a lost worker or scheduler, another build,
Ctrl-C, the command line."""
import contextlib
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import grendlock
import grendlock._cluster
from conftest import BUILD, write_png

# Distributed on this Python warns of its own use of tornado.
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")

# Every wait of this file is bounded: the cluster's start and close, each test (SIGALRM), each poll.
TEST_SECONDS = 120
CLOSE_SECONDS = 30
LOOPBACK = "127.0.0.1:0"


def bits(result):
    """Every field of an Evaluation, the floats by their bits."""
    return dict(
        names=result.names,
        files=(result.ground_truth_files, result.prediction_files, result.ignored),
        table=result.table.view(np.uint32).tobytes(),
        extra=result.extra.view(np.uint64).tobytes(),
        pixels=result.pixels.tobytes(),
        hole_share=result.hole_share.view(np.uint64).tobytes(),
        stats=np.stack([result.mean, result.min, result.max]).view(np.uint32).tobytes(),
        failures=list(result.failures),
        protocol=result.protocol,
    )


def grendlock_env():
    return dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))


def run_python(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=grendlock_env(),
                          stdin=subprocess.DEVNULL, timeout=TEST_SECONDS)


def test_distributed_is_imported_only_for_a_client(tmp_path):
    done = run_python("import sys, grendlock, grendlock._cli; print('distributed' in sys.modules)")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "False"
    # Without the package, client= says what to install; the command line says it and fails.
    hidden = "import sys; sys.modules['distributed'] = None; import grendlock\n"
    done = run_python(hidden + "grendlock.evaluate_pairs([('a.png', 'b.png')], client=object())")
    assert "ImportError: client= needs Dask's distributed package: install the Debian package python3-distributed" \
        in done.stderr
    done = run_python(hidden + "import grendlock._cli as c; sys.exit(c.main(['table', 'gt', 'pred', "
                      "'--scheduler', 'tcp://127.0.0.1:1']))")
    assert done.returncode == 2
    assert "python3-distributed" in done.stderr and "Traceback" not in done.stderr


@contextlib.contextmanager
def deadline(what):
    """Raises TimeoutError in what runs too long instead of hanging the suite (waits check signals)."""

    def expire(signum, frame):
        raise TimeoutError(f"{what} took more than {TEST_SECONDS} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(TEST_SECONDS)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


@pytest.fixture(autouse=True)
def bounded():
    with deadline("a cluster test"):
        yield


@pytest.fixture(scope="module")
def client():
    """Two worker processes of two threads on the loopback address, no dashboard, this build's grendlock.

    The workers are spawned interpreters: they find the build tree's package through PYTHONPATH.
    """
    distributed = pytest.importorskip("distributed")
    saved = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.join(BUILD, "python"), saved) if p)
    try:
        with deadline("starting the cluster"):
            # Every server on loopback: without a dashboard the scheduler and the workers still
            # serve HTTP, on every interface unless told where.
            cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                                               host="127.0.0.1", dashboard_address=LOOPBACK,
                                               worker_dashboard_address=LOOPBACK, silence_logs=50)
            client = distributed.Client(cluster, timeout=CLOSE_SECONDS)
            client.wait_for_workers(2, timeout=CLOSE_SECONDS)
    finally:
        if saved is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = saved
    yield client
    with deadline("closing the cluster"):
        client.close(timeout=CLOSE_SECONDS)
        cluster.close(timeout=CLOSE_SECONDS)


@pytest.fixture(autouse=True)
def two_workers(request):
    # A test that killed a worker leaves the nanny to restart it; the next one waits for it.
    if "client" in request.fixturenames:
        request.getfixturevalue("client").wait_for_workers(2, timeout=CLOSE_SECONDS)


@pytest.fixture(scope="module")
def pair_set(tmp_path_factory):
    """Pairs of different sizes, with failures at different stages (and one name the pairing ignores)."""
    root = tmp_path_factory.mktemp("set")
    gt, pred = root / "gt", root / "pred"
    gt.mkdir()
    pred.mkdir()
    rng = np.random.default_rng(11)
    for i in range(39):
        h, w = 5 + (i * 7) % 23, 6 + (i * 5) % 31
        write_png(gt / f"{i:03}.png", rng.integers(1, 65535, (h, w)) * (rng.random((h, w)) < 0.6))
        write_png(pred / f"{i:03}.png", rng.integers(0, 65535, (h, w)) * (rng.random((h, w)) < 0.9))
    (pred / "013.png").write_bytes((pred / "013.png").read_bytes()[:-30])  # cut near its end
    write_png(pred / "021.png", np.ones((3, 3)))  # of another size
    write_png(gt / "022.png", np.zeros((4, 4)))  # no valid depth
    (gt / "038.png").write_bytes(b"not a PNG")
    write_png(gt / "039.PNG", np.ones((2, 2)))
    return str(gt), str(pred)


@pytest.fixture(scope="module")
def large_set(tmp_path_factory):
    """Pairs of 640 x 480 that take long enough on the cluster to be interrupted mid-run."""
    tool = os.path.join(BUILD, "make_examples")
    if not os.access(tool, os.X_OK):
        pytest.skip(f"no generator built at {tool}")
    root = tmp_path_factory.mktemp("large")
    gt, pred = str(root / "gt"), str(root / "pred")
    subprocess.run([tool, gt, pred, "64", "640", "480", "5"], check=True, capture_output=True, timeout=TEST_SECONDS)
    return gt, pred


def pairs_of(gt, pred):
    names = sorted(n for n in os.listdir(gt) if n.endswith(".png"))
    return [(os.path.join(gt, n), os.path.join(pred, n)) for n in names]


def our_tasks(client):
    return client.run_on_scheduler(
        lambda dask_scheduler: [k for k in dask_scheduler.tasks if str(k).startswith("grendlock-score")])


def assert_no_task_left(client):
    """This package's tasks leave the scheduler soon after a run, cancelled or done."""
    until = time.monotonic() + CLOSE_SECONDS
    while our_tasks(client) and time.monotonic() < until:
        time.sleep(0.05)
    assert our_tasks(client) == []


@pytest.mark.parametrize("pairs, threads, size", [
    (39, 4, 1),  # fewer pairs than a hundred: one a task
    (1000, 4, 10),  # a hundred tasks at least
    (1001, 4, 11),  # pairs a task rounded up, never a task of none
    (1000, 20, 7),  # 8 a worker thread once they make more than a hundred: 160 tasks of 6.25, rounded up
    (16000, 25, 80),
    (50000, 2, 100),  # at most a hundred pairs a task
])
def test_the_default_chunk_size(pairs, threads, size):
    from grendlock import _cluster  # imported by the first run on a cluster

    assert _cluster.chunk_size(pairs, threads) == size


@pytest.mark.parametrize("chunk_size", [None, 1, 3, 16, 1000])
def test_the_cluster_gives_a_local_runs_bits(client, pair_set, chunk_size):
    gt, pred = pair_set
    seen = []
    far = grendlock.evaluate(gt, pred, errors="skip", client=client, chunk_size=chunk_size,
                             progress=lambda done, total: seen.append((done, total)))
    assert bits(far) == bits(grendlock.evaluate(gt, pred, errors="skip", workers=1))
    assert [f.name for f in far.failures] == ["013", "021", "022", "038"]
    size = chunk_size or grendlock._cluster.chunk_size(39, 4)
    assert len(seen) == -(-39 // size)  # once a chunk, as each comes back
    assert [d for d, _ in seen] == sorted(d for d, _ in seen) and seen[-1] == (39, 39)
    with pytest.raises(grendlock.Error) as local:
        grendlock.evaluate(gt, pred, workers=1)
    with pytest.raises(grendlock.Error) as remote:
        grendlock.evaluate(gt, pred, client=client, chunk_size=chunk_size)
    assert str(remote.value) == str(local.value) and remote.value.pair == "013"
    pairs = pairs_of(gt, pred)[:13]  # clean, through evaluate_pairs, with the protocol
    for protocol in ({}, dict(min_depth=1.0, max_depth=100.0, crop="garg")):
        assert bits(grendlock.evaluate_pairs(pairs, client=client, chunk_size=chunk_size, workers=2, **protocol)) \
            == bits(grendlock.evaluate_pairs(pairs, workers=1, **protocol))


def test_the_first_failure_in_pair_order_though_a_later_one_comes_back_first(client, tmp_path):
    # Pair 0 is large and fails late in its reading; pair 2 fails at once. With one pair a task the
    # second failure is back first and must not be the one raised.
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    gt.mkdir()
    pred.mkdir()
    rng = np.random.default_rng(3)
    for i, side in enumerate([1500, 1200, 8, 8, 8, 8]):
        write_png(gt / f"{i}.png", rng.integers(1, 65535, (side, side)))
        write_png(pred / f"{i}.png", rng.integers(1, 65535, (side, side)))
    (pred / "0.png").write_bytes((pred / "0.png").read_bytes()[:-100])
    write_png(pred / "2.png", np.ones((3, 3)))
    write_png(pred / "4.png", np.ones((3, 3)))
    with pytest.raises(grendlock.Error) as local:
        grendlock.evaluate(str(gt), str(pred), workers=1)
    for _ in range(3):
        with pytest.raises(grendlock.Error) as remote:
            grendlock.evaluate(str(gt), str(pred), client=client, chunk_size=1)
        assert str(remote.value) == str(local.value) and remote.value.pair == "0"
    assert_no_task_left(client)


def test_relative_paths_are_the_callers(client, pair_set, monkeypatch):
    gt, pred = pair_set
    monkeypatch.chdir(os.path.dirname(gt))
    pairs = [(os.path.relpath(g), os.path.relpath(p)) for g, p in pairs_of(gt, pred)]
    far = grendlock.evaluate_pairs(pairs, client=client, errors="skip")
    assert bits(far) == bits(grendlock.evaluate_pairs(pairs, errors="skip", workers=1))
    assert far.ground_truth_files[0] == os.path.join("gt", "000.png")


def test_a_worker_killed_mid_run_changes_no_number(client, large_set):
    gt, pred = large_set
    local = grendlock.evaluate(gt, pred, workers=1)
    before = client.run(os.getpid)
    killed = []

    def kill_one(done, total):
        if not killed:
            pid = sorted(before.values())[0]
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    far = grendlock.evaluate(gt, pred, client=client, chunk_size=1, progress=kill_one)
    assert bits(far) == bits(local)
    client.wait_for_workers(2, timeout=CLOSE_SECONDS)
    assert killed[0] not in client.run(os.getpid).values()


@pytest.mark.parametrize("how", ["raise", "signal"])
def test_ctrl_c_cancels_this_runs_tasks(client, large_set, how):
    gt, pred = large_set

    def interrupt(done, total):
        if how == "raise":
            raise KeyboardInterrupt
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(1)  # the handler raises in here, at once

    with pytest.raises(KeyboardInterrupt) as interrupted:
        grendlock.evaluate(gt, pred, client=client, chunk_size=1, progress=interrupt)
    assert_no_task_left(client)  # cancelled, though the traceback still holds the run's futures
    del interrupted
    # The cluster goes on serving the next run.
    assert bits(grendlock.evaluate(gt, pred, client=client)) == bits(grendlock.evaluate(gt, pred))


def test_a_tasks_exception_cancels_the_run_and_propagates(client, pair_set):
    def break_workers(broken):  # on each worker: its native scoring fails as a lost disk would
        import grendlock._native as native

        if broken:
            native.saved_score_pairs = native.score_pairs

            def fail(*args, **kwargs):
                raise OSError(5, "Input/output error")

            native.score_pairs = fail
        else:
            native.score_pairs = native.saved_score_pairs

    client.run(break_workers, True)
    try:
        with pytest.raises(OSError, match="Input/output error") as failed:
            grendlock.evaluate(*pair_set, client=client, chunk_size=1, errors="skip")
    finally:
        client.run(break_workers, False)
    assert_no_task_left(client)  # cancelled, though the traceback still holds the run's futures
    del failed
    assert len(grendlock.evaluate(*pair_set, client=client, errors="skip")) == 35


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(client=object()), TypeError, "client must be a distributed.Client"),
    (dict(chunk_size=4), ValueError, "give it with client="),
    (dict(client="cluster", chunk_size=0), ValueError, "chunk_size must be at least 1"),
    (dict(client="cluster", chunk_size=2.5), TypeError, "chunk_size must be an integer"),
    (dict(client="cluster", workers=0), ValueError, "workers must be at least 1"),
])
def test_arguments_refused(client, pair_set, kwargs, error, message):
    if kwargs.get("client") == "cluster":
        kwargs["client"] = client
    with pytest.raises(error, match=message):
        grendlock.evaluate_pairs(pairs_of(*pair_set)[:2], **kwargs)


def test_profile_is_refused_on_a_cluster(client, pair_set):
    # A profile is merged pair by pair in one pass; chunks would have to be merged differently.
    with pytest.raises(ValueError, match="not available with client="):
        grendlock.evaluate(*pair_set, client=client, profile=True)


@contextlib.contextmanager
def lone_scheduler(tmp_path, package=os.path.join(BUILD, "python")):
    """A scheduler and a worker (importing grendlock from ``package``) started by Dask's own commands on the
    loopback address, as processes of their own that the test may kill; each also stops by itself (the scheduler
    when idle, the worker without a scheduler)."""
    pytest.importorskip("distributed")
    file = tmp_path / "scheduler.json"
    env = dict(os.environ, PYTHONPATH=package)
    started = []
    try:
        started.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
             "--no-dashboard", "--dashboard-address", LOOPBACK, "--scheduler-file", str(file), "--idle-timeout",
             f"{TEST_SECONDS}s"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        until = time.monotonic() + CLOSE_SECONDS
        while not file.exists() or not file.read_text().endswith("}"):
            assert time.monotonic() < until and started[0].poll() is None, "the scheduler did not start"
            time.sleep(0.05)
        address = json.loads(file.read_text())["address"]
        started.append(subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", address, "--host", "127.0.0.1", "--nthreads", "2",
             "--no-dashboard", "--dashboard-address", LOOPBACK, "--death-timeout", "10s"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        yield address, started[0]
    finally:
        for process in started:
            process.kill()
            process.wait(timeout=CLOSE_SECONDS)


def test_workers_of_another_version_are_refused(client, pair_set, monkeypatch):
    monkeypatch.setattr(grendlock._evaluation, "__version__", "0.0.0-other")  # the one the run sends
    with pytest.raises(RuntimeError, match=r"runs grendlock .* \(build [0-9a-f]{16}\), this process grendlock "
                                           r"0\.0\.0-other \(build [0-9a-f]{16}\)"):
        grendlock.evaluate_pairs(pairs_of(*pair_set)[:2], client=client)


def test_workers_of_another_build_of_the_same_version_are_refused(pair_set, tmp_path):
    # A copy of this build whose native module has bytes after its end: it loads and scores as
    # this one does, but it is another file, as another compiler's build of the same sources is.
    distributed = pytest.importorskip("distributed")

    def build_here():  # defined here, so that it reaches the worker by value
        from grendlock import _cluster

        return _cluster.BUILD

    other = tmp_path / "other"
    shutil.copytree(os.path.join(BUILD, "python", "grendlock"), other / "grendlock")
    native, = (other / "grendlock").glob("_native*.so")
    with open(native, "ab") as out:
        out.write(b"another build")
    with lone_scheduler(tmp_path, str(other)) as (address, _):
        with distributed.Client(address, timeout=CLOSE_SECONDS) as other_client:
            other_client.wait_for_workers(1, timeout=CLOSE_SECONDS)
            (worker, theirs), = other_client.run(build_here).items()
            assert theirs != grendlock._cluster.BUILD
            with pytest.raises(RuntimeError) as refused:
                grendlock.evaluate_pairs(pairs_of(*pair_set)[:2], client=other_client)
    version = grendlock.__version__
    assert str(refused.value) == (
        f"the Dask worker at {worker} runs grendlock {version} (build {theirs}), this process grendlock {version} "
        f"(build {grendlock._cluster.BUILD}): every worker must import the very build the caller imports, or the "
        "numbers may differ")


def test_the_build_identity_follows_the_files(tmp_path):
    # The same files give the same identity wherever they lie; one changed source gives another.
    def identity(path):
        done = subprocess.run([sys.executable, "-c", "import grendlock._cluster as c; print(c.BUILD)"],
                              capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=str(path)),
                              stdin=subprocess.DEVNULL, timeout=TEST_SECONDS)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    copy = tmp_path / "copy"
    shutil.copytree(os.path.join(BUILD, "python", "grendlock"), copy / "grendlock")
    assert identity(copy) == grendlock._cluster.BUILD
    with open(copy / "grendlock" / "_cluster.py", "a") as out:
        out.write("# patched\n")
    assert identity(copy) != grendlock._cluster.BUILD


def test_a_lost_scheduler_is_named_with_the_pairs_done(large_set, tmp_path):
    distributed = pytest.importorskip("distributed")
    gt, pred = large_set
    with lone_scheduler(tmp_path) as (address, scheduler):
        # Distributed gives up on a lost scheduler after its connect timeout, which the client takes.
        with distributed.Client(address, timeout="2s") as lone:
            lone.wait_for_workers(1, timeout=CLOSE_SECONDS)
            killed, seen = [], []

            def kill(done, total):
                # Chunks gathered with the one that saw the kill still count: the message names the last.
                seen.append(done)
                if not killed:
                    scheduler.kill()
                    killed.append((done, time.monotonic()))

            with pytest.raises(ConnectionError) as lost:
                grendlock.evaluate(gt, pred, client=lone, chunk_size=1, progress=kill)
            waited = time.monotonic() - killed[0][1]
    assert str(lost.value) == f"the Dask scheduler at {address} was lost after {seen[-1]} of 64 pairs"
    assert 0 < killed[0][0] <= seen[-1] < 64
    assert waited < 2 + 10


def test_a_gather_that_fails_before_the_client_sees_the_scheduler_gone_is_a_lost_scheduler(large_set, tmp_path):
    # The exchange with a dying scheduler may fail first, while the client still counts itself
    # running (on a loaded machine the run then ended in "CommClosedError: in <TCP (closed)
    # ConnectionPool.gather ...>"): here the gather fails, and the scheduler dies just after.
    distributed = pytest.importorskip("distributed")
    gt, pred = large_set
    with lone_scheduler(tmp_path) as (address, scheduler):
        with distributed.Client(address, timeout="2s") as lone:
            lone.wait_for_workers(1, timeout=CLOSE_SECONDS)
            gather, seen, timers = lone.gather, [], []

            def failing_gather(futures, *args, **kwargs):
                if seen:
                    timers.append(threading.Timer(0.2, scheduler.kill))
                    timers[-1].start()
                    raise distributed.comm.CommClosedError("in <TCP (closed) ConnectionPool.gather>: reset by peer")
                return gather(futures, *args, **kwargs)

            lone.gather = failing_gather
            try:
                with pytest.raises(ConnectionError) as lost:
                    grendlock.evaluate(gt, pred, client=lone, chunk_size=1, progress=lambda done, _: seen.append(done))
            finally:
                for timer in timers:
                    timer.join(CLOSE_SECONDS)
    assert str(lost.value) == f"the Dask scheduler at {address} was lost after {seen[-1]} of 64 pairs"
    assert isinstance(lost.value.__cause__, distributed.comm.CommClosedError)


def test_ctrl_c_while_the_scheduler_is_lost_stays_ctrl_c(large_set, tmp_path):
    distributed = pytest.importorskip("distributed")
    gt, pred = large_set
    with lone_scheduler(tmp_path) as (address, scheduler):
        with distributed.Client(address, timeout="2s") as lone:
            lone.wait_for_workers(1, timeout=CLOSE_SECONDS)

            def interrupt(done, total):
                scheduler.kill()
                until = time.monotonic() + CLOSE_SECONDS
                while lone.status == "running" and time.monotonic() < until:
                    time.sleep(0.05)
                raise KeyboardInterrupt

            with pytest.raises(KeyboardInterrupt):
                grendlock.evaluate(gt, pred, client=lone, chunk_size=1, progress=interrupt)


def test_table_on_a_lost_scheduler_says_so(large_set, tmp_path):
    distributed = pytest.importorskip("distributed")
    gt, pred = large_set

    def kill_on_scoring(pid):  # on the worker: the scheduler dies as the first task starts
        import grendlock._native as native

        score = native.score_pairs

        def scoring(*args, **kwargs):
            os.kill(pid, signal.SIGKILL)
            return score(*args, **kwargs)

        native.score_pairs = scoring

    with lone_scheduler(tmp_path) as (address, scheduler):
        with distributed.Client(address, timeout=CLOSE_SECONDS) as setup:
            setup.wait_for_workers(1, timeout=CLOSE_SECONDS)
            setup.run(kill_on_scoring, scheduler.pid)
        env = dict(grendlock_env(), DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s")
        done = subprocess.run([sys.executable, "-m", "grendlock", "table", gt, pred, "--scheduler", address],
                              capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=TEST_SECONDS)
    assert done.returncode == 2 and done.stdout == ""
    last = done.stderr.strip().splitlines()[-1]
    assert re.fullmatch(rf"python3 -m grendlock: the Dask scheduler at {re.escape(address)} was lost after \d+ of 64 "
                        "pairs", last), done.stderr


def test_table_on_a_scheduler_prints_and_writes_the_same(client, pair_set, tmp_path):
    gt, pred = pair_set

    def table(*extra):
        csv = tmp_path / f"table{len(extra)}.csv"
        done = subprocess.run([sys.executable, "-m", "grendlock", "table", gt, pred, "--skip-bad", "--csv", str(csv),
                               *extra], capture_output=True, text=True, env=grendlock_env(),
                              stdin=subprocess.DEVNULL, timeout=TEST_SECONDS)
        return done.returncode, done.stdout, done.stderr, csv.read_bytes()

    here = table()
    assert here[0] == 0 and "skipped 013" in here[2]
    assert table("--scheduler", client.cluster.scheduler_address) == here
    env = dict(grendlock_env(), DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="1s")
    done = subprocess.run([sys.executable, "-m", "grendlock", "table", gt, pred, "--scheduler", "tcp://127.0.0.1:1"],
                          capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL, timeout=TEST_SECONDS)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("python3 -m grendlock: can't reach the Dask scheduler at tcp://127.0.0.1:1: ")


@pytest.fixture(scope="module")
def second_pred(pair_set, tmp_path_factory):
    """Predictions B of pair_set's names: other depths, and a failure of their own (004)."""
    gt, pred = pair_set
    other = tmp_path_factory.mktemp("second") / "pred"
    shutil.copytree(pred, other)
    rng = np.random.default_rng(12)
    for i in range(0, 39, 3):
        h, w = 5 + (i * 7) % 23, 6 + (i * 5) % 31
        write_png(other / f"{i:03}.png", rng.integers(0, 65535, (h, w)) * (rng.random((h, w)) < 0.8))
    (other / "004.png").write_bytes(b"no PNG either")
    return str(other)


def as_json(comparison):
    out = io.StringIO()
    comparison.to_json(out)
    return out.getvalue()


@pytest.mark.parametrize("groups", [None, "sequence"])
def test_compare_on_a_cluster_gives_the_local_bits(client, pair_set, second_pred, groups):
    gt, pred = pair_set
    settings = dict(errors="skip", resamples=200, seed=3, groups=groups, workers=2)
    here = grendlock.compare(gt, pred, second_pred, **settings)
    far = grendlock.compare(gt, pred, second_pred, client=client, **settings)
    assert as_json(far) == as_json(here)
    assert (bits(far.a), bits(far.b)) == (bits(here.a), bits(here.b))
    assert [s.name for s in far.skipped] == ["004", "013", "021", "022", "038"]
    # A failure on either side is named with its side, as locally.
    with pytest.raises(grendlock.Error) as local:
        grendlock.compare(gt, second_pred, pred, resamples=10)
    with pytest.raises(grendlock.Error) as remote:
        grendlock.compare(gt, second_pred, pred, resamples=10, client=client)
    assert str(remote.value) == str(local.value)


def test_compare_on_a_scheduler_prints_and_writes_the_same(client, pair_set, second_pred, tmp_path):
    gt, pred = pair_set

    def compare(*extra):
        csv = tmp_path / f"compare{len(extra)}.csv"
        done = subprocess.run([sys.executable, "-m", "grendlock", "compare", gt, pred, second_pred, "--skip-bad",
                               "--resamples", "100", "--csv", str(csv), *extra], capture_output=True, text=True,
                              env=grendlock_env(), stdin=subprocess.DEVNULL, timeout=TEST_SECONDS)
        return done.returncode, done.stdout, done.stderr, csv.read_bytes() if csv.exists() else None

    here = compare()
    assert here[0] == 0 and "skipped 004" in here[2]
    assert compare("--scheduler", client.cluster.scheduler_address) == here
    env = dict(grendlock_env(), DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="1s")
    done = subprocess.run([sys.executable, "-m", "grendlock", "compare", gt, pred, second_pred, "--scheduler",
                           "tcp://127.0.0.1:1"], capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL,
                          timeout=TEST_SECONDS)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("python3 -m grendlock: can't reach the Dask scheduler at tcp://127.0.0.1:1: ")
