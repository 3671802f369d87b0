"""Scores depth maps from Python with the command line's own C++ core, so that the numbers are its bits.

Depth maps are 2-D numpy arrays: uint16 arrays are PNG samples (depth x 256, 0 = no depth), float32
and float64 arrays are depths, where a value that is not finite or not above 0 is a hole; the
masked cells of a numpy masked array are holes too. The nine
metrics are single-precision floats computed exactly as the command line computes them; the extra
accuracies (``delta1`` ... ``sq_rel``) are the package's additions, in double precision.
"""

from __future__ import annotations

from ._arrays import Batch, Extra, Metrics, color_image, error_image, fill_holes, load, metrics, metrics_batch
from ._checks import Problem, check
from ._common import (CROPS, EXTRA_NAMES, METRIC_NAMES, PUBLISHED_UNITS, Error, InputWarning, PathLike, Protocol,
                      __version__, default_workers)
from ._compare import Comparison, MetricComparison, PairChange, SkippedPair, compare, sequence_of
from ._evaluation import ByDepth, ErrorMap, Evaluation, FailedPair, evaluate, evaluate_pairs
from ._pairs import pairs_from_glob

__all__ = [
    "Batch",
    "Error",
    "InputWarning",
    "Evaluation",
    "Extra",
    "FailedPair",
    "Metrics",
    "Problem",
    "Protocol",
    "METRIC_NAMES",
    "EXTRA_NAMES",
    "CROPS",
    "PUBLISHED_UNITS",
    "check",
    "compare",
    "Comparison",
    "MetricComparison",
    "PairChange",
    "SkippedPair",
    "sequence_of",
    "default_workers",
    "evaluate",
    "evaluate_pairs",
    "ByDepth",
    "ErrorMap",
    "color_image",
    "error_image",
    "report",
    "fill_holes",
    "load",
    "metrics",
    "metrics_batch",
    "pairs_from_glob",
]

# Pickles, reprs and help name these as the package's own, whatever private module defines them, so that a
# pickle sent to a worker or kept on disk outlives a move inside the package.
for _public in (Batch, ByDepth, ErrorMap, Evaluation, Extra, FailedPair, InputWarning, Metrics, Protocol, color_image,
                default_workers, error_image, evaluate, evaluate_pairs, fill_holes, load, metrics, metrics_batch):
    _public.__module__ = __name__
del _public


def __getattr__(name: str) -> object:
    # The report's module is imported when first used, so that importing the package costs no more for it.
    if name == "report":
        from ._report import report

        return report
    raise AttributeError(f"module 'grendlock' has no attribute {name!r}")
