"""bench/cluster.sh's measurements: a local Dask cluster against the local pool, and the estimate's figures."""
import contextlib, json, os, pickle, statistics, subprocess, sys, tempfile, time
import distributed
import grendlock
from grendlock import _cluster, _evaluation, _native

gt, pred, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])


def bits(result):
    return (result.names, result.table.tobytes(), result.extra.tobytes(), result.mean.tobytes())


def timed(run):
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


@contextlib.contextmanager
def commands_cluster(directory):
    """A scheduler and 3 worker processes x 4 threads started by the dask commands, as a user starts them."""
    file = os.path.join(directory, "scheduler.json")
    started = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                 "--port", "0", "--no-dashboard", "--dashboard-address", "127.0.0.1:0", "--scheduler-file",
                                 file, "--idle-timeout", "600s"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        while not os.path.exists(file) or not open(file).read().endswith("}"):
            time.sleep(0.05)
        address = json.load(open(file))["address"]
        started.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--host",
                                         "127.0.0.1", "--nworkers", "3", "--nthreads", "4", "--no-dashboard",
                                         "--dashboard-address", "127.0.0.1:0", "--death-timeout", "30s"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        client = distributed.Client(address)
        client.wait_for_workers(3, timeout=60)
        yield client
        client.close()
    finally:
        for process in started:
            process.kill()
            process.wait()


if __name__ == "__main__":
    # Both clusters as Dask starts them: nothing of their environment changed (Dask's nanny sets
    # MALLOC_TRIM_THRESHOLD_ for its workers).
    # Every server on loopback (without a dashboard they still serve HTTP, on every interface).
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=4, processes=True, host="127.0.0.1",
                                       dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                                       silence_logs=50)
    client = distributed.Client(cluster)
    client.wait_for_workers(3, timeout=60)
    reference = bits(grendlock.evaluate(gt, pred, workers=12))

    def rounds_of(c):
        """The local pool and the cluster, in turn, with only this cluster up: the idle processes of
        another (its heartbeats, a few per cent of a core each) would slow this one's tasks on a loaded machine."""
        assert bits(grendlock.evaluate(gt, pred, client=c)) == reference  # and a warm-up
        local, far = [], []
        for _ in range(rounds):
            local.append(timed(lambda: grendlock.evaluate(gt, pred, workers=12))[0])
            elapsed, result = timed(lambda: grendlock.evaluate(gt, pred, client=c))
            far.append(elapsed)
            assert bits(result) == reference
        return local, far, len(result)

    local_a, remote, count = rounds_of(client)
    with tempfile.TemporaryDirectory() as directory, commands_cluster(directory) as commands:
        local_b, started, _ = rounds_of(commands)
    size = _cluster.chunk_size(count, 12)
    local = local_a + local_b
    t_local, t_remote = statistics.median(local), statistics.median(remote)
    print(f"evaluate(workers=12): {t_local:.3f} s, {count / t_local:.0f} pairs/s")
    for name, times, paired in (("a LocalCluster", remote, local_a),
                                ("workers of the dask worker command", started, local_b)):
        print(f"evaluate(client=) on {name}, 3 x 4: {statistics.median(times):.3f} s, "
              f"{count / statistics.median(times):.0f} pairs/s, {-(-count // size)} tasks of {size} pairs; speed "
              f"{statistics.median(a / b for a, b in zip(paired, times)):.3f} of the local pool's (median of the "
              "rounds' ratios)")

    # The estimate's figures.
    pairs = _native.pair_directories(os.fsencode(gt), os.fsencode(pred))
    some = 100
    start = time.perf_counter()
    rows = _evaluation._score_rows(pairs["ground_truth_paths"][:some], pairs["prediction_paths"][:some], "skip", 1,
                                   None, None)
    per_pair = (time.perf_counter() - start) / some
    print(f"a pair on one thread: {per_pair * 1e3:.2f} ms")
    tasks = 2000
    start = time.perf_counter()
    client.gather(client.map(lambda k: k, range(tasks), pure=False))
    per_task = (time.perf_counter() - start) / tasks
    print(f"a task's overhead (no-op tasks, submitted and gathered): {per_task * 1e3:.3f} ms")
    chunk = _evaluation._score_rows(pairs["ground_truth_paths"][:100], pairs["prediction_paths"][:100], "skip", 4,
                                    None, None)
    gathered = len(pickle.dumps(chunk, protocol=5)) / 100
    print(f"bytes gathered a pair: {gathered:.0f}")
    million = _evaluation._concat_rows([chunk] * 10000)
    names = [f"{k:07}" for k in range(10 ** 6)]
    start = time.perf_counter()
    _evaluation._assemble(million, names, names, names, names, names, "skip", None)
    assemble = time.perf_counter() - start
    print(f"assembling a million rows on the caller: {assemble:.2f} s")
    machines, threads = 10, 12
    scoring = 10 ** 6 / (machines * count / t_remote)
    transfer = 10 ** 6 * gathered / 110e6  # the caller's gigabit link
    overhead = 10 ** 6 / _cluster.chunk_size(10 ** 6, machines * threads) * per_task
    print(f"one million pairs on {machines} such machines: {scoring:.0f} s of scoring at this cluster's rate, "
          f"+ {transfer:.1f} s of gathering over 1 Gbit/s, + {assemble:.1f} s of assembly; the tasks' "
          f"overhead ({overhead:.0f} s if the scheduler did nothing else) overlaps the scoring: "
          f"about {scoring + transfer + assemble:.0f} s")
    client.close()
    cluster.close()
