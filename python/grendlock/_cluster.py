"""Scores pairs on a Dask cluster: chunks run by the native pool on its workers, rows gathered in pair order."""

from __future__ import annotations

import hashlib
import math
import os
import threading
import time
import uuid
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

# Only what runs on the caller imports distributed, and only once a client is given: importing
# grendlock must never need it.
_PACKAGE = "python3-distributed"
#: The most pairs a chunk holds, and the fewest chunks a run is cut into (see chunk_size).
LARGEST_CHUNK = 100
FEWEST_CHUNKS = 100
#: Chunks a run gives each worker thread at least, so that the last ones leave no thread idle long.
CHUNKS_PER_THREAD = 8
#: The prefix of this package's task keys, as the dashboard groups them.
KEY_PREFIX = "grendlock-score"
#: How long a failed exchange with the cluster waits for the client to see whether its scheduler is gone.
NOTICE_SECONDS = 5.0


def _build_identity() -> str:
    """What this process scores with, as a hash: the native module's bytes and the sources of the
    package's modules that run on a worker. Two builds of one version may give other numbers (another
    compiler, other flags, a patched source): the version string alone can't tell them apart."""
    from grendlock import _native

    digest = hashlib.sha256()
    here = os.path.dirname(os.path.abspath(__file__))
    for path in (_native.__file__, os.path.join(here, "_common.py"), os.path.abspath(__file__)):
        with open(path, "rb") as file:
            digest.update(hashlib.sha256(file.read()).digest())
    return digest.hexdigest()[:16]


#: This process's build, hashed once when the package's cluster route is first imported (on the
#: caller and on each worker), so that the loaded module's file is read before it can be replaced.
BUILD = _build_identity()


def distributed_module():
    """The distributed package, or an ImportError that says how to install it."""
    try:
        import distributed
    except ImportError as e:
        raise ImportError(
            f"client= needs Dask's distributed package: install the Debian package {_PACKAGE} "
            f"(apt-get install {_PACKAGE})"
        ) from e
    return distributed


def connect(address: str):
    """A client of the scheduler at ``address`` (e.g. tcp://host:8786), within Dask's connect timeout
    (its configuration's distributed.comm.timeouts.connect)."""
    return distributed_module().Client(address)


def chunk_size(pairs: int, threads: int) -> int:
    """Pairs a chunk for a run of ``pairs`` on ``threads`` worker threads: at least FEWEST_CHUNKS
    chunks and CHUNKS_PER_THREAD a thread, so that a thousand pairs spread over every thread and
    the last chunks end close together, but at most LARGEST_CHUNK pairs, so that a lost worker
    costs little and progress keeps coming."""
    chunks = max(FEWEST_CHUNKS, CHUNKS_PER_THREAD * threads)
    return max(1, min(LARGEST_CHUNK, math.ceil(pairs / chunks)))


#: A worker thread's buffers, kept from task to task: each task is a run of its own, and without
#: them its first pairs would map their images afresh (Dask's nanny fixes glibc's thresholds, so
#: that every block of an image's size is mapped at malloc and unmapped at free). A pool holds at
#: most KEPT_PER_THREAD buffers of each kind for each of the task's native threads; it goes with
#: its thread.
KEPT_PER_THREAD = 3
_kept = threading.local()


def _thread_buffers(threads: int):
    from grendlock import _native

    buffers = getattr(_kept, "buffers", None)
    if buffers is None or _kept.threads != threads:
        _kept.buffers = buffers = _native.PairBuffers(KEPT_PER_THREAD * threads)
        _kept.threads = threads
    return buffers


def score_chunk(gt_paths: List[bytes], pred_paths: List[bytes], stop: bool, workers: Optional[int],
                protocol: dict) -> Tuple[str, str, str, dict]:
    """Runs on a worker: the rows of one chunk, with grendlock's version, the build that scored them
    and the worker's address."""
    from grendlock import _native
    from grendlock._common import _resolve_workers

    # Each of the worker's threads runs a task: one native thread a task unless asked otherwise.
    threads = 1 if workers is None else _resolve_workers(workers)
    rows = _native.score_pairs(gt_paths, pred_paths, stop, threads, None, **protocol,
                               buffers=_thread_buffers(threads))
    try:
        where = distributed_module().get_worker().address
    except (ImportError, ValueError):
        where = "a process that is no Dask worker"
    return _native.version, BUILD, where, rows


def _scheduler_lost(client, error: BaseException, comm_error: type) -> bool:
    """Whether ``client`` lost its scheduler. A client that is no longer running lost it, and with it every
    task: distributed cancels them all once it gives up reconnecting (distributed.comm.timeouts.connect). But an
    exchange with a dying scheduler may fail first, while the client still counts itself running: a comm error
    waits a little for the client to notice."""
    if client.status != "running":
        return True
    if not isinstance(error, (ConnectionError, comm_error)):
        return False
    until = time.monotonic() + NOTICE_SECONDS
    while client.status == "running" and time.monotonic() < until:
        time.sleep(0.05)
    return client.status != "running"


def _absolute(path: bytes, here: bytes) -> bytes:
    # A worker has its own working directory; the caller's relative paths are joined to the
    # caller's, not normalised: ".." after a link must still mean what the kernel makes of it.
    return path if os.path.isabs(path) else os.path.join(here, path)


def _not_reached(count: int, like: dict) -> dict:
    # Rows of chunks never scored after an earlier failure stopped the run, as the native pool
    # marks the pairs it never started.
    rows = {key: np.zeros((count,) + value.shape[1:], dtype=value.dtype) for key, value in like.items()
            if isinstance(value, np.ndarray)}
    rows["failure"][:] = -1
    rows["reasons"] = [b""] * count
    rows["profile"] = None
    return rows


def score_rows(client, gt_paths: Sequence[bytes], pred_paths: Sequence[bytes], errors: str,
               workers: Optional[int], progress: Optional[Callable[[int, int], None]], protocol: dict,
               size: Optional[int], version: str, concat: Callable[[Sequence[dict]], dict]) -> dict:
    """The rows of every pair, scored in chunks on ``client``'s cluster and put in pair order.

    With ``errors="raise"`` a chunk stops at its first failure and chunks after the first failing
    one are cancelled; the rows of those are marked not reached, so that the assembly raises the
    first failure in pair order, as a local run does. ``progress(done, total)`` is called on this
    thread as chunks come back. Anything raised meanwhile (Ctrl-C, ``progress``, a chunk's task)
    cancels this run's tasks that are still pending and propagates; a lost scheduler raises
    ConnectionError, and rows of another build RuntimeError.
    """
    distributed = distributed_module()
    if not isinstance(client, distributed.Client):
        raise TypeError(f"client must be a distributed.Client, not {client!r}")
    total = len(gt_paths)
    address = client.scheduler.address
    if size is None:
        size = chunk_size(total, sum(client.nthreads().values()))
    here = os.fsencode(os.getcwd())
    gt = [_absolute(p, here) for p in gt_paths]
    pred = [_absolute(p, here) for p in pred_paths]
    starts = list(range(0, total, size))
    token = uuid.uuid4().hex
    stop = errors == "raise"
    count = len(starts)
    futures = client.map(score_chunk, [gt[s:s + size] for s in starts], [pred[s:s + size] for s in starts],
                         [stop] * count, [workers] * count, [protocol] * count,
                         key=[f"{KEY_PREFIX}-{token}-{k}" for k in range(count)], pure=False)
    index = {future.key: k for k, future in enumerate(futures)}
    chunks: Dict[int, dict] = {}
    needed = count  # the chunks up to the first one known to hold a failure
    done = 0
    try:
        # Gathered a batch at a time, as they come back; never a cancelled one.
        for batch in distributed.as_completed(futures).batches():
            wanted = [future for future in batch if index[future.key] < needed]
            for future, (their_version, their_build, where, rows) in zip(wanted, client.gather(wanted)):
                k = index[future.key]
                if their_version != version or their_build != BUILD:
                    raise RuntimeError(
                        f"the Dask worker at {where} runs grendlock {their_version} (build {their_build}), this "
                        f"process grendlock {version} (build {BUILD}): every worker must import the very build "
                        "the caller imports, or the numbers may differ")
                if len(rows["failure"]) != min(size, total - starts[k]):  # never a shift of rows
                    raise RuntimeError(f"the Dask worker at {where} gave {len(rows['failure'])} rows for "
                                       f"{min(size, total - starts[k])} pairs")
                chunks[k] = rows
                done += len(rows["failure"])
                if stop and k < needed and np.any(rows["failure"] > 0):
                    needed = k + 1
                    client.cancel(futures[needed:])
                if progress is not None:
                    progress(done, total)
            if len(chunks) >= needed and all(j in chunks for j in range(needed)):
                break
    except BaseException as e:
        if not isinstance(e, KeyboardInterrupt) and _scheduler_lost(client, e, distributed.comm.CommClosedError):
            raise ConnectionError(f"the Dask scheduler at {address} was lost after {done} of {total} pairs") from e
        try:
            client.cancel(futures)
        except Exception:  # a closed client: what was raised matters more
            pass
        raise
    rows = concat([chunks[k] for k in range(needed)])
    reached = len(rows["failure"])
    return rows if reached == total else concat([rows, _not_reached(total - reached, rows)])
