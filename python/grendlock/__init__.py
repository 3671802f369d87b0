"""Scores depth maps from Python with the command line's own C++ core, so that the numbers are its bits.

Depth maps are 2-D numpy arrays: uint16 arrays are PNG samples (depth x 256, 0 = no depth), float32
and float64 arrays are depths, where a value that is not finite or not above 0 is a hole. The nine
metrics are single-precision floats computed exactly as the command line computes them; the extra
accuracies (``delta1`` ... ``sq_rel``) are the package's additions, in double precision.
"""

from __future__ import annotations

import csv
import io
import json
import math
import os
from dataclasses import dataclass
from typing import IO, Callable, List, NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _native

__all__ = [
    "Error",
    "Evaluation",
    "Extra",
    "FailedPair",
    "Metrics",
    "Problem",
    "METRIC_NAMES",
    "EXTRA_NAMES",
    "check",
    "compare",
    "Comparison",
    "MetricComparison",
    "PairChange",
    "SkippedPair",
    "default_workers",
    "evaluate",
    "fill_holes",
    "load",
    "metrics",
]

__version__: str = _native.version

Error = _native.Error
Error.__module__ = "grendlock"
Error.__qualname__ = Error.__name__ = "Error"
Error.__doc__ = (
    "A depth map or a pair that can't be scored: a file that isn't a readable PNG, a prediction of "
    "the wrong format, a ground truth without any valid depth. A ValueError."
)

#: The nine metrics' names, in the command line's order (its names with "_" for " ").
METRIC_NAMES: Tuple[str, ...] = tuple(name.replace(" ", "_") for name in _native.metric_names)
#: The package's extra accuracies, in double precision.
EXTRA_NAMES: Tuple[str, ...] = tuple(_native.extra_metric_names)

PathLike = Union[str, "os.PathLike[str]"]


class Extra(NamedTuple):
    """The accuracies that depth-estimation tables publish, on the nine's pixels, in double.

    ``deltaK`` is the share of scored pixels where max(g / p, p / g) < 1.25**K (a pixel still a
    hole after filling is outside), ``log10_mae`` the mean |log10 g - log10 p| and ``sq_rel`` the
    mean (g - p)**2 / g, which differs from ``squared_relative``'s division by g**2.
    """

    delta1: float
    delta2: float
    delta3: float
    log10_mae: float
    sq_rel: float


@dataclass(frozen=True)
class Metrics:
    """One pair's nine metrics (float32 values, held as Python floats) and its extra accuracies.

    ``extra`` is None when they were not asked for (``metrics(..., extra=False)``).
    """

    mae: float
    rmse: float
    inverse_mae: float
    inverse_rmse: float
    log_mae: float
    log_rmse: float
    scale_invariant_log: float
    abs_relative: float
    squared_relative: float
    extra: Optional[Extra] = None

    def as_array(self) -> np.ndarray:
        """The nine metrics as float32, in the command line's order (the extras left out)."""
        return np.array([getattr(self, name) for name in METRIC_NAMES], dtype=np.float32)


class FailedPair(NamedTuple):
    """A pair that ``evaluate(errors="skip")`` could not score."""

    name: str
    ground_truth: str
    prediction: str
    reason: str


def _depth_array(value: object, what: str) -> np.ndarray:
    array = np.asarray(value)
    if array.ndim != 2:
        raise ValueError(f"{what} must be a 2-D array (height, width), not one of shape {array.shape}")
    dtype = array.dtype
    if not ((dtype.kind == "u" and dtype.itemsize == 2) or (dtype.kind == "f" and dtype.itemsize in (4, 8))):
        raise ValueError(
            f"{what} has dtype {dtype}: give uint16 PNG samples (depth x 256, 0 = no depth) "
            "or float32/float64 depths"
        )
    if not dtype.isnative:
        array = array.astype(dtype.newbyteorder("="))
    return array


def load(path: PathLike) -> np.ndarray:
    """Loads a PNG as the command line does: a float32 array (height, width) of depths.

    Every PNG form is converted to 16-bit gray as the command line converts it; a sample of 0
    becomes the hole -1.0, any other sample s becomes s / 256. Raises OSError (with the path) when
    the file can't be opened and ``grendlock.Error`` (with the path and the decoder's reason) when
    it isn't a readable PNG.
    """
    return _native.load(os.fsdecode(path))


def fill_holes(depth: np.ndarray) -> np.ndarray:
    """A float32 copy of ``depth`` with its holes filled exactly as the command line fills them.

    Holes that the filling can't reach (rows of holes between rows with depths, or an image
    without any depth) stay -1.0.
    """
    return _native.fill_holes(_depth_array(depth, "depth"))


def metrics(gt: np.ndarray, pred: np.ndarray, *, quantize: bool = False, extra: bool = True) -> Metrics:
    """The nine metrics of one pair as the command line computes them, plus the extra accuracies.

    The prediction's copy is filled first; the ground truth is scored where it has a depth.
    ``quantize=True`` first rounds float depths to the 16-bit grid as a PNG writer does
    (depth x 256 rounded half to even, kept within 1 to 65535, holes 0), so that the result is
    what the command line prints once the arrays are saved as PNG files. ``extra=False`` leaves
    the extra accuracies out (``extra`` is then None), which saves a little time: they come
    from the nine's pass over the pixels.
    Raises ValueError for
    arrays that aren't 2-D, of another dtype, of unequal shapes, or a ground truth without any
    valid depth.
    """
    g = _depth_array(gt, "gt")
    p = _depth_array(pred, "pred")
    if g.shape != p.shape:
        raise ValueError(f"sizes differ: gt has shape {g.shape}, pred {p.shape}")
    nine, extras = _native.metrics(g, p, bool(quantize), bool(extra))
    return Metrics(*nine, extra=None if extras is None else Extra(*extras))


def _format32(value: float) -> str:
    # The shortest text that reads back as the same float32.
    return str(np.float32(value))


def _json_number(value: float, single: bool) -> Union[float, None]:
    if not math.isfinite(value):
        return None
    return float(_format32(value)) if single else float(value)


@dataclass
class Evaluation:
    """The scores of a directory pair, in the command line's pair order.

    ``names`` holds each scored pair's name (the ground truth's file name without ".png"),
    ``table`` its nine metrics (float32, one row a pair), ``extra`` its extra accuracies (float64).
    ``mean``, ``min`` and ``max`` hold each of the nine columns' statistics exactly as
    stats_depth.txt holds them (float32; ``min`` and ``max`` skip NaN). ``failures`` lists the pairs
    that ``errors="skip"`` left out.
    """

    names: List[str]
    table: np.ndarray
    extra: np.ndarray
    mean: np.ndarray
    min: np.ndarray
    max: np.ndarray
    failures: List[FailedPair]

    def __len__(self) -> int:
        return len(self.names)

    def metrics(self, index: int) -> Metrics:
        """The ``index``-th scored pair's metrics."""
        return Metrics(*(float(v) for v in self.table[index]), extra=Extra(*(float(v) for v in self.extra[index])))

    @property
    def extra_mean(self) -> np.ndarray:
        """The mean of each extra column over the scored pairs (each pair counts once), float64."""
        return self.extra.mean(axis=0) if len(self) else np.full(len(EXTRA_NAMES), np.nan)

    def _write(self, path: Union[PathLike, IO[str]], text: str) -> None:
        if hasattr(path, "write"):
            path.write(text)  # type: ignore[union-attr]
            return
        with open(os.fspath(path), "w", encoding="utf-8", newline="") as out:  # type: ignore[arg-type]
            out.write(text)

    def to_csv(self, path: Union[PathLike, IO[str]]) -> None:
        """Writes one line a pair: its name, the nine metrics and the extra accuracies.

        Values are written in the fewest digits that read back as the same float32 (the nine)
        or float64 (the extras).
        """
        buffer = io.StringIO()
        writer = csv.writer(buffer, lineterminator="\n")
        writer.writerow(("name",) + METRIC_NAMES + EXTRA_NAMES)
        for name, row, extra in zip(self.names, self.table, self.extra):
            writer.writerow([name] + [_format32(v) for v in row] + [repr(float(v)) for v in extra])
        self._write(path, buffer.getvalue())

    def to_json(self, path: Union[PathLike, IO[str]]) -> None:
        """Writes the pairs, the statistics and the failures as one JSON object.

        Non-finite values (a "nan" of the command line) are written as null.
        """
        def nine(values: np.ndarray) -> dict:
            return {n: _json_number(float(v), True) for n, v in zip(METRIC_NAMES, values)}

        document = {
            "version": __version__,
            "pairs": [
                dict(name=name, **nine(row), **{n: _json_number(float(v), False) for n, v in zip(EXTRA_NAMES, extra)})
                for name, row, extra in zip(self.names, self.table, self.extra)
            ],
            "mean": nine(self.mean),
            "min": nine(self.min),
            "max": nine(self.max),
            "failures": [f._asdict() for f in self.failures],
        }
        self._write(path, json.dumps(document, indent=1, allow_nan=False) + "\n")


def _pair_reason(kind: str, reason: str, gt_path: str, pred_path: str, width: int, height: int) -> str:
    if kind == "ground_truth_unreadable":
        return f"ground truth {gt_path} can't be read: {reason}"
    if kind == "prediction_format":
        return f"prediction {pred_path} is not a 16-bit gray PNG of the ground truth's size, {width} x {height} px"
    if kind == "prediction_unreadable":
        return f"prediction {pred_path} can't be read: {reason}"
    if kind == "wrong_size":
        return f"prediction {pred_path} is not of the ground truth's size, {width} x {height} px"
    if kind == "no_valid_ground_truth":
        return f"ground truth {gt_path} has no valid depth"
    return reason or kind


def default_workers() -> int:
    """The CPUs this process may run on: ``evaluate``'s and ``check``'s default number of workers."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def evaluate(
    gt_dir: PathLike,
    pred_dir: PathLike,
    *,
    errors: str = "raise",
    workers: Optional[int] = None,
    progress: Optional[Callable[[int, int], None]] = None,
) -> Evaluation:
    """Scores every pair of two directories as the command line pairs them, writing nothing.

    The PNG files of each directory (names ending in ".png") are sorted by byte order and paired
    by position; the counts must agree. With ``errors="raise"`` the first pair that can't be scored
    raises ``grendlock.Error`` naming the pair and the reason (``MemoryError`` when memory runs
    out), as the command line stops there; ``errors="skip"`` scores every pair it can and lists the
    others in ``failures``. A directory that can't be listed raises OSError.

    ``workers`` native threads score the pairs (default: the CPUs this process may use; 1 scores
    them on the calling thread); every number, the pair order and the first failure are the same
    whatever their number, and each holds one pair at a time. ``progress(done, total)``, when
    given, is called about ten times a second; an exception it raises, or Ctrl-C, stops the
    evaluation and propagates.
    """
    if errors not in ("raise", "skip"):
        raise ValueError(f'errors must be "raise" or "skip", not {errors!r}')
    if workers is None:
        workers = default_workers()
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a whole number of at least 1, not {workers!r}")
    gt = os.fsdecode(gt_dir)
    pred = os.fsdecode(pred_dir)
    run = _native.evaluate(gt, pred, errors == "raise", min(workers, 1024), progress)
    failure = run["failure"]
    if failure in ("ground_truth_listing", "prediction_listing"):
        code = run["listing_error"]
        raise OSError(code, os.strerror(code), gt if failure == "ground_truth_listing" else pred)
    if failure == "count_mismatch":
        raise Error(
            f"{gt} holds {run['ground_truth_count']} PNG files but {pred} holds "
            f"{run['prediction_count']}: pairs are made by position, so the counts must agree"
        )
    if failure == "no_pairs":
        raise Error(f"no PNG files in {gt} and {pred}")
    names = run["names"]
    failed = []
    for index, kind, reason, width, height in run["failed"]:
        gt_path = os.path.join(gt, run["ground_truth_files"][index])
        pred_path = os.path.join(pred, run["prediction_files"][index])
        text = _pair_reason(kind, reason, gt_path, pred_path, width, height)
        if failure == "pair_failed":
            if kind == "out_of_memory":
                raise MemoryError(f"pair {names[index] if index < len(names) else index}: out of memory")
            error = Error(f"pair {names[index]} ({index + 1} of {len(names)}): {text}")
            error.pair = names[index]
            error.reason = text
            raise error
        failed.append(FailedPair(names[index], gt_path, pred_path, text))
    stats = run["stats"]
    return Evaluation(
        names=[names[i] for i in run["scored"]],
        table=run["table"],
        extra=run["extra"],
        mean=stats[0].copy(),
        min=stats[1].copy(),
        max=stats[2].copy(),
        failures=failed,
    )


from ._checks import Problem, check  # noqa: E402  (it uses default_workers above)
from ._compare import Comparison, MetricComparison, PairChange, SkippedPair, compare  # noqa: E402  (it uses evaluate)
