"""bench/cluster.sh's measurements: a local Dask cluster against the local pool, and the estimate's figures."""
import os, pickle, statistics, sys, time
import numpy as np
import dask
import distributed
import grendlock
from grendlock import _cluster, _native

gt, pred, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])


def bits(result):
    return (result.names, result.table.tobytes(), result.extra.tobytes(), result.mean.tobytes())


if __name__ == "__main__":
    # Dask starts its workers with MALLOC_TRIM_THRESHOLD_ set, which makes every image buffer a
    # fresh mapping (page faults, and the threads of a worker wait on its address space): without it.
    # --dask-environ keeps Dask's, for the comparison.
    if "--dask-environ" not in sys.argv:
        environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
        environ.pop("MALLOC_TRIM_THRESHOLD_", None)
        dask.config.set({"distributed.nanny.pre-spawn-environ": environ})
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=4, processes=True, host="127.0.0.1",
                                       dashboard_address=None, silence_logs=50)
    client = distributed.Client(cluster)
    client.wait_for_workers(3, timeout=60)
    reference = bits(grendlock.evaluate(gt, pred, workers=12))
    assert bits(grendlock.evaluate(gt, pred, client=client)) == reference  # and a warm-up of both
    local, remote = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        grendlock.evaluate(gt, pred, workers=12)
        local.append(time.perf_counter() - start)
        start = time.perf_counter()
        result = grendlock.evaluate(gt, pred, client=client)
        remote.append(time.perf_counter() - start)
        assert bits(result) == reference
    count = len(result)
    size = _cluster.chunk_size(count, 12)
    t_local, t_remote = statistics.median(local), statistics.median(remote)
    print(f"evaluate(workers=12): {t_local:.3f} s, {count / t_local:.0f} pairs/s")
    print(f"evaluate(client=3 x 4): {t_remote:.3f} s, {count / t_remote:.0f} pairs/s, "
          f"{-(-count // size)} tasks of {size} pairs; speed {statistics.median(a / b for a, b in zip(local, remote)):.3f} "
          "of the local pool's (median of the rounds' ratios)")

    # The estimate's figures.
    pairs = _native.pair_directories(os.fsencode(gt), os.fsencode(pred))
    some = 100
    start = time.perf_counter()
    rows = grendlock._score_rows(pairs["ground_truth_paths"][:some], pairs["prediction_paths"][:some], "skip", 1,
                                 None, None)
    per_pair = (time.perf_counter() - start) / some
    print(f"a pair on one thread: {per_pair * 1e3:.2f} ms")
    tasks = 2000
    start = time.perf_counter()
    client.gather(client.map(lambda k: k, range(tasks), pure=False))
    per_task = (time.perf_counter() - start) / tasks
    print(f"a task's overhead (no-op tasks, submitted and gathered): {per_task * 1e3:.3f} ms")
    chunk = grendlock._score_rows(pairs["ground_truth_paths"][:100], pairs["prediction_paths"][:100], "skip", 4,
                                  None, None)
    gathered = len(pickle.dumps(chunk, protocol=5)) / 100
    print(f"bytes gathered a pair: {gathered:.0f}")
    million = grendlock._concat_rows([chunk] * 10000)
    names = [f"{k:07}" for k in range(10 ** 6)]
    start = time.perf_counter()
    grendlock._assemble(million, names, names, names, names, names, "skip", None)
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
