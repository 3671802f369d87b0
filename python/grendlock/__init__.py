"""Scores depth maps from Python with the command line's own C++ core, so that the numbers are its bits.

Depth maps are 2-D numpy arrays: uint16 arrays are PNG samples (depth x 256, 0 = no depth), float32
and float64 arrays are depths, where a value that is not finite or not above 0 is a hole; the
masked cells of a numpy masked array are holes too. The nine
metrics are single-precision floats computed exactly as the command line computes them; the extra
accuracies (``delta1`` ... ``sq_rel``) are the package's additions, in double precision.
"""

from __future__ import annotations

import io
import json
import math
import operator
import numbers
import os
import warnings
from dataclasses import dataclass, field
from typing import (IO, TYPE_CHECKING, Callable, Dict, List, NamedTuple, Optional, Sequence, SupportsIndex, Tuple,
                    Union)

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt

from . import _native
from ._files import write_output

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

#: The crops of driving-data tables by name: (top, bottom, left, right) as fractions of the
#: height and width.
CROPS: Dict[str, Tuple[float, float, float, float]] = dict(_native.crops)

#: ``to_csv(units="published")``'s columns: metric -> (header, factor). A value is the float32
#: metric times the factor, exact in float64: metres to mm, 1/m to 1/km, the root of the log
#: variance (natural logarithms) times 100.
PUBLISHED_UNITS: Dict[str, Tuple[str, float]] = {
    "mae": ("mae_mm", 1000.0),
    "rmse": ("rmse_mm", 1000.0),
    "inverse_mae": ("inverse_mae_per_km", 1000.0),
    "inverse_rmse": ("inverse_rmse_per_km", 1000.0),
    "scale_invariant_log": ("scale_invariant_log_x100", 100.0),
}


def _number_text(value: float) -> str:
    return np.format_float_positional(value, trim="-")


def _bound(value: object, name: str, least: float, inclusive: bool) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a number of metres, not {value!r}")
    number = float(value)
    below = number < least if inclusive else number <= least
    with np.errstate(over="ignore"):
        rounded = np.float32(number)
    if not math.isfinite(number) or below or not math.isfinite(rounded):
        raise ValueError(f"{name} must be a finite depth {'at least' if inclusive else 'above'} {least:g}, "
                         f"not {value!r}")
    return number


@dataclass(frozen=True)
class Protocol:
    """The conventions of published depth tables, which ``metrics``, ``evaluate`` and ``table`` apply when asked.

    Ground truth is scored only where ``min_depth < g < max_depth`` and inside ``crop``; the filled
    prediction is then clamped into [``min_depth``, ``max_depth``] (a hole the filling could not
    reach becomes ``min_depth``). The bounds are rounded to float32 and compared in float32. ``crop``
    is "garg", "eigen" (see ``CROPS``) or (top, bottom, left, right) fractions: rows
    ``int(top * height)`` to ``int(bottom * height)`` (the last one left out), columns likewise with
    the width, each product in float64 and truncated. Such numbers are not the command line's.
    Raises ValueError for a bound that is not a finite depth, ``min_depth >= max_depth``, fractions
    outside [0, 1] or out of order, or an unknown crop name.
    """

    min_depth: Optional[float] = None
    max_depth: Optional[float] = None
    crop: Union[None, str, Tuple[float, float, float, float]] = None

    def __post_init__(self) -> None:
        low = None if self.min_depth is None else _bound(self.min_depth, "min_depth", 0.0, True)
        high = None if self.max_depth is None else _bound(self.max_depth, "max_depth", 0.0, False)
        if low is not None and high is not None and not np.float32(low) < np.float32(high):
            raise ValueError(f"min_depth ({self.min_depth!r}) must be below max_depth ({self.max_depth!r})")
        object.__setattr__(self, "min_depth", low)
        object.__setattr__(self, "max_depth", high)
        object.__setattr__(self, "crop", _crop(self.crop))

    @property
    def box(self) -> Optional[Tuple[float, float, float, float]]:
        """The crop's (top, bottom, left, right) fractions, or None."""
        return CROPS[self.crop] if isinstance(self.crop, str) else self.crop

    def __str__(self) -> str:
        parts = []
        if self.min_depth is not None:
            parts.append(f"min_depth={_number_text(np.float32(self.min_depth))}")
        if self.max_depth is not None:
            parts.append(f"max_depth={_number_text(np.float32(self.max_depth))}")
        if self.crop is not None:
            text = self.crop if isinstance(self.crop, str) else ",".join(_number_text(f) for f in self.crop)
            parts.append(f"crop={text}")
        return " ".join(parts)

    def _native(self) -> dict:
        return dict(min_depth=self.min_depth, max_depth=self.max_depth, crop=self.box)


def _crop(crop: object) -> Union[None, str, Tuple[float, float, float, float]]:
    if crop is None:
        return None
    if isinstance(crop, str):
        if crop not in CROPS:
            raise ValueError(f"unknown crop {crop!r}: give {' or '.join(map(repr, CROPS))} or "
                             "(top, bottom, left, right) fractions")
        return crop
    try:
        fractions = tuple(crop)  # type: ignore[call-overload]
    except TypeError:
        fractions = ()
    if len(fractions) != 4 or any(isinstance(f, bool) or not isinstance(f, numbers.Real) for f in fractions):
        raise ValueError(f"crop must be a name or four fractions (top, bottom, left, right), not {crop!r}")
    top, bottom, left, right = (float(f) for f in fractions)
    if not all(0.0 <= f <= 1.0 for f in (top, bottom, left, right)):
        raise ValueError(f"crop fractions must lie within [0, 1], not {crop!r}")
    if not (top < bottom and left < right):
        raise ValueError(f"crop must have top < bottom and left < right, not {crop!r}")
    return (top, bottom, left, right)


def _within(protocol: Optional[Protocol]) -> str:
    # A ground truth with depths may have none left once the protocol restricts it: say which one did.
    return "" if protocol is None else f" within the protocol {protocol}"


def _protocol(min_depth: Optional[float], max_depth: Optional[float], crop: object) -> Optional[Protocol]:
    if min_depth is None and max_depth is None and crop is None:
        return None
    return Protocol(min_depth, max_depth, crop)  # type: ignore[arg-type]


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

    ``extra`` is None when they were not asked for (``metrics(..., extra=False)``); ``protocol``
    is the one the numbers were computed with, None for the command line's.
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
    protocol: Optional[Protocol] = None

    def as_array(self) -> np.ndarray:
        """The nine metrics as float32, in the command line's order (the extras left out)."""
        return np.array([getattr(self, name) for name in METRIC_NAMES], dtype=np.float32)


class FailedPair(NamedTuple):
    """A pair that ``evaluate(errors="skip")`` could not score."""

    name: str
    ground_truth: str
    prediction: str
    reason: str


class InputWarning(UserWarning):
    """Input that scores, but likely not as meant: arguments swapped, negative depths filled."""


class _BatchRows(NamedTuple):
    table: np.ndarray
    extra: Optional[np.ndarray]


class Batch(_BatchRows):
    """``metrics_batch``'s result: one row an item, each ``metrics`` of that item bit for bit.

    ``table`` holds the nine metrics (B x 9 float32, ``METRIC_NAMES``' order), ``extra`` the extra
    accuracies (B x 5 float64, ``EXTRA_NAMES``' order), or None with ``extra=False``. ``protocol``
    is the one the rows were computed with, None for the command line's.
    """

    # An attribute beside the two fields, so that ``table, extra = batch`` keeps working.
    protocol: Optional[Protocol] = None

    def __new__(cls, table: np.ndarray, extra: Optional[np.ndarray], protocol: Optional[Protocol] = None) -> "Batch":
        self = super().__new__(cls, table, extra)
        self.protocol = protocol
        return self

    def __getnewargs__(self) -> Tuple[np.ndarray, Optional[np.ndarray], Optional[Protocol]]:
        return (self.table, self.extra, self.protocol)

    def __repr__(self) -> str:
        return f"Batch(table={self.table!r}, extra={self.extra!r}, protocol={self.protocol!r})"


# The largest side of a depth map in the core.
_LARGEST_SIDE = 2**31 - 1
# The largest depth a 16-bit PNG holds, 65535 / 256 m.
_LARGEST_DEPTH = 65535 / 256
# The native conversion's counts of a pair, read by the names the core gives its columns.
_COUNT_COLUMNS = ("ground_truth_hole", "ground_truth_above_grid", "pixels", "prediction_holes", "masked", "negative",
                  "scored_depths", "above_grid")
_COUNTS = tuple(map(_native.count_columns.index, _COUNT_COLUMNS))
_counts_of = operator.itemgetter(*_COUNTS)  # the one pair's, in _COUNT_COLUMNS' order
# The rows of the native statistics and the columns of a failed row's size, by their names too.
_STATISTICS_ROWS = ("mean", "min", "max")
_MEAN, _MIN, _MAX = map(_native.statistics_rows.index, _STATISTICS_ROWS)
_SIZE_COLUMNS = ("width", "height")
_WIDTH, _HEIGHT = map(_native.size_columns.index, _SIZE_COLUMNS)


def _dtype_problem(what: str, dtype: np.dtype) -> Optional[str]:
    if (dtype.kind == "u" and dtype.itemsize == 2) or (dtype.kind == "f" and dtype.itemsize in (4, 8)):
        return None
    return (
        f"{what} has dtype {dtype}: give uint16 PNG samples (depth x 256, 0 = no depth) "
        "or float32/float64 depths"
    )


def _with_mask(value: object) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    # The array and its mask (True = a hole), None where nothing is masked. No copy: a huge
    # view must reach the shape check without being allocated.
    if isinstance(value, np.ma.MaskedArray):
        mask = np.ma.getmask(value)
        data = np.asarray(value.data)
        if mask is np.ma.nomask:
            return data, None
        return data, np.broadcast_to(np.asarray(mask, dtype=bool), data.shape)
    return np.asarray(value), None


def _check_sides(what: str, shape: Tuple[int, ...]) -> None:
    if any(side > _LARGEST_SIDE for side in shape[-2:]):
        raise ValueError(
            f"{what} has shape {shape}: a depth map has at most {_LARGEST_SIDE} rows and columns"
        )


def _depth_array(value: object, what: str) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    array, mask = _with_mask(value)
    if array.ndim != 2:
        raise ValueError(
            f"{what} must be a 2-D array (height, width), not one of shape {array.shape}: "
            "numpy.squeeze drops axes of length 1, grendlock.metrics_batch scores a stack (B, H, W)"
        )
    problem = _dtype_problem(what, array.dtype)
    if problem:
        raise ValueError(problem)
    _check_sides(what, array.shape)
    return array, mask


def _batch_array(value: object, what: str) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    array, mask = _with_mask(value)
    if array.ndim == 4 and array.shape[1] == 1:
        array = array[:, 0]
        mask = None if mask is None else mask[:, 0]
    elif array.ndim != 3:
        raise ValueError(f"{what} must be a batch of shape (B, H, W) or (B, 1, H, W), not {array.shape}")
    problem = _dtype_problem(what, array.dtype)
    if problem:
        raise ValueError(problem)
    _check_sides(what, array.shape)
    return array, mask


def _item_list(items: np.ndarray, count: int) -> str:
    shown = ", ".join(str(int(i)) for i in items[:10])
    more = f" and {len(items) - 10} more" if len(items) > 10 else ""
    return f"items {shown}{more} (of {count})"


def _guards(counts: np.ndarray, quantize: bool, batch: bool) -> List[str]:
    """Raises ValueError for depths that quantize would clamp wholesale; returns the warnings.

    ``counts`` holds a row of the native conversion's counts for each pair: whether the
    ground truth has a hole (-1: not looked for), its depths above the 16-bit grid, the pixels,
    the prediction's holes, masked pixels, negative values other than -1, its depths at scored
    pixels once rounded and those among them above the grid.
    """
    gt_hole, gt_above, pixels, holes, masked, negative, scored, above = (counts[:, k] for k in _COUNTS)
    unmasked = pixels - masked

    def say(items: np.ndarray, one: str, many: str, detail: str) -> str:
        # The one pair's counts, or the items of a batch with the first one's counts.
        if not batch:
            return one.format(detail)
        return f"{many}, in {_item_list(items, len(counts))[:-1]}; {detail} in item {items[0]})"

    grid = f"above {_LARGEST_DEPTH:.3f} m (65535 / 256), the largest depth a 16-bit PNG holds"
    unit = "the depths are likely in another unit (millimetres, or PNG samples not divided by 256)"
    if quantize:
        bad = np.flatnonzero(gt_above > 0)
        if len(bad):
            k = bad[0]
            raise ValueError(
                say(bad, "gt has {} valid depths " + grid, "gt has valid depths " + grid, f"{gt_above[k]}")
                + f": {unit}; quantize=True does not clamp a ground truth"
            )
        bad = np.flatnonzero(2 * above > scored)
        if len(bad):
            k = bad[0]
            raise ValueError(
                say(bad, "pred has {} depths at scored pixels " + grid,
                    "pred has most of its depths at scored pixels " + grid, f"{above[k]} of {scored[k]}")
                + f": {unit}; quantize=True clamps a few far depths, as a PNG writer would, not most of them"
            )
    messages = []
    swapped = np.flatnonzero((gt_hole == 0) & (2 * holes > pixels))
    if len(swapped):
        k = swapped[0]
        messages.append(
            say(swapped, "gt has no hole while pred has holes at {} pixels",
                "gt has no hole while pred is mostly holes", f"{holes[k]} of {pixels[k]}")
            + ": the arguments are likely swapped; the order is (gt, pred)"
        )
    negatives = np.flatnonzero(100 * negative > unmasked)
    if len(negatives):
        k = negatives[0]
        messages.append(
            say(negatives, "pred has {} values below 0 other than the hole -1",
                "pred has over 1 % of its values below 0 other than the hole -1", f"{negative[k]} of {unmasked[k]}")
            + ": they are holes and get filled from their neighbours, which "
            "flatters the prediction; to score them, clamp them instead, e.g. np.clip(pred, 1e-3, None)"
        )
    return messages


def load(path: Union[PathLike, bytes]) -> npt.NDArray[np.float32]:
    """Loads a PNG as the command line does: a float32 array (height, width) of depths.

    Every PNG form is converted to 16-bit gray as the command line converts it; a sample of 0
    becomes the hole -1.0, any other sample s becomes s / 256. Raises OSError (with the path) when
    the file can't be opened and ``grendlock.Error`` (with the path and the decoder's reason) when
    it isn't a readable PNG. A name that isn't UTF-8 works as ``os.fsencode`` and ``os.fsdecode``
    carry it.
    """
    return _native.load(os.fsencode(path))


def fill_holes(depth: npt.ArrayLike) -> npt.NDArray[np.float32]:
    """A float32 copy of ``depth`` with its holes filled exactly as the command line fills them.

    The masked cells of a numpy masked array are holes. Holes that the filling can't reach (rows
    of holes between rows with depths, or an image without any depth) stay -1.0.
    """
    return _native.fill_holes(*_depth_array(depth, "depth"))


def metrics(
    gt: npt.ArrayLike,
    pred: npt.ArrayLike,
    *,
    quantize: bool = False,
    extra: bool = True,
    min_depth: Optional[float] = None,
    max_depth: Optional[float] = None,
    crop: Union[None, str, Sequence[float]] = None,
) -> Metrics:
    """The nine metrics of one pair as the command line computes them, plus the extra accuracies.

    The prediction's copy is filled first; the ground truth is scored where it has a depth. The
    masked cells of numpy masked arrays are holes, on either side.
    ``quantize=True`` first rounds float depths to the 16-bit grid as a PNG writer does
    (depth x 256 rounded half to even, kept within 1 to 65535, holes 0), so that the result is
    what the command line prints once the arrays are saved as PNG files. ``extra=False`` leaves
    the extra accuracies out (``extra`` is then None), which saves a little time: they come
    from the nine's pass over the pixels. ``min_depth``, ``max_depth`` and ``crop`` apply a
    published table's conventions (see ``Protocol``), exactly as ``evaluate`` applies them; the
    result's ``protocol`` then says so.
    Raises ValueError for bad conventions and for
    arrays that aren't 2-D, of another dtype, of unequal shapes, a ground truth without any
    valid depth and, with ``quantize=True``, depths in another unit: a ground-truth depth, or
    most of the prediction's depths at scored pixels, above 65535 / 256 m. Warns with
    ``InputWarning`` when the arguments look swapped (a ground truth without holes, a prediction
    mostly holes) and when over 1 % of a float prediction lies below 0, to be filled as holes.
    """
    g, g_mask = _depth_array(gt, "gt")
    p, p_mask = _depth_array(pred, "pred")
    if g.shape != p.shape:
        raise ValueError(f"sizes differ: gt has shape {g.shape}, pred {p.shape}")
    protocol = _protocol(min_depth, max_depth, crop)
    scored = _native.metrics(g, g_mask, p, p_mask, bool(quantize), bool(extra),
                             **(protocol._native() if protocol else {}))
    if scored is None:
        raise ValueError(f"the ground truth has no valid depth{_within(protocol)}")
    nine, extras, counts = scored
    gt_hole, gt_above, pixels, holes, masked, negative, scored, above = _counts_of(counts)
    # The common case in plain integers: numpy's cost per call would show on small maps.
    if (
        (quantize and (gt_above > 0 or 2 * above > scored))
        or (gt_hole == 0 and 2 * holes > pixels)
        or 100 * negative > pixels - masked
    ):
        for message in _guards(np.array([counts], dtype=np.int64), bool(quantize), False):
            warnings.warn(message, InputWarning, stacklevel=2)
    return Metrics(*nine, extra=None if extras is None else Extra(*extras), protocol=protocol)


def metrics_batch(
    gt: npt.ArrayLike,
    pred: npt.ArrayLike,
    *,
    quantize: bool = False,
    extra: bool = True,
    workers: Optional[SupportsIndex] = None,
    min_depth: Optional[float] = None,
    max_depth: Optional[float] = None,
    crop: Union[None, str, Sequence[float]] = None,
) -> Batch:
    """``metrics`` of each item of two batches of shape (B, H, W) or (B, 1, H, W), as a table.

    Anything ``numpy.asarray`` takes will do, such as a CPU torch tensor. Row b of the result is
    ``metrics(gt[b], pred[b])`` bit for bit, with the same ``quantize``, ``extra`` and protocol
    (``min_depth``, ``max_depth``, ``crop``: see ``Protocol``; ``protocol`` then says so); the
    items are scored on ``workers`` native threads (default: the CPUs this process may use, and
    never more), without the interpreter lock. The same errors and warnings as ``metrics``' apply,
    naming the items they concern. A batch axis longer than the items' bookkeeping can hold in
    this machine's memory raises ValueError with the shape, before anything is allocated.
    """
    protocol = _protocol(min_depth, max_depth, crop)
    g, g_mask = _batch_array(gt, "gt")
    p, p_mask = _batch_array(pred, "pred")
    if g.shape != p.shape:
        raise ValueError(f"sizes differ: gt has shape {g.shape}, pred {p.shape}")
    run = _native.metrics_batch(g, g_mask, p, p_mask, bool(quantize), bool(extra), _resolve_workers(workers),
                                **(protocol._native() if protocol else {}))
    if run["failed"]:
        raise ValueError(f"the ground truth has no valid depth in {_item_list(run['failed'], len(g))}"
                         f"{_within(protocol)}")
    for message in _guards(run["counts"], bool(quantize), True):
        warnings.warn(message, InputWarning, stacklevel=2)
    return Batch(run["table"], run["extra"], protocol)


def color_image(depth: np.ndarray, scale: float) -> np.ndarray:
    """The command line's colour rendering of a depth map, as a uint8 (height, width, 3) array.

    ``depth`` is taken as given (a 2-D array as ``metrics`` takes it: holes stay holes, drawn black);
    depths run from black at 0 to white at ``scale`` metres and beyond. A ``scale`` of 1.0 or less picks
    the map's own largest depth (at least 1.0). ``color_image(load(p), load(gt).max())`` has the very
    pixels of the command line's ``depth_orig`` product, and with ``fill_holes(load(p))`` of ``depth_ipol``.
    """
    array, _ = _depth_array(depth, "depth")
    return _native.color_image(array, float(scale))


def error_image(gt: np.ndarray, pred: np.ndarray) -> np.ndarray:
    """The command line's error image of a pair (its ``errors_img`` product), a uint8 (height, width, 3) array.

    The prediction's holes are filled in a copy as ``metrics`` fills them; every pixel where the ground
    truth has a depth paints its 3 x 3 block in the colour of its error class (min(20 |e| / g, |e| / 3),
    classes from below 1/16 to 16 and more, blue to red); the border and unscored pixels stay black.
    Raises ValueError when the two shapes differ.
    """
    gt_array, _ = _depth_array(gt, "gt")
    pred_array, _ = _depth_array(pred, "pred")
    if gt_array.shape != pred_array.shape:
        raise ValueError(f"gt and pred differ in shape: {gt_array.shape} and {pred_array.shape}")
    return _native.error_image(gt_array, pred_array)


class ByDepth(NamedTuple):
    """The error by ground-truth depth over all scored pairs and pixels, in bins ``edges[k] <= g < edges[k + 1]``.

    ``pixels`` is each bin's scored-pixel count (int64); ``mae`` the mean |g - p| (metres), ``abs_relative``
    the mean |g - p| / g and ``delta1`` the share with max(g / p, p / g) < 1.25, each over the bin's pixels
    (float64, summed in double in pair order; NaN for an empty bin). The bins end at the last one holding a
    pixel; the last edge is inf when that bin is the open one past the largest depth a PNG holds.
    """

    edges: np.ndarray
    pixels: np.ndarray
    mae: np.ndarray
    abs_relative: np.ndarray
    delta1: np.ndarray


class ErrorMap(NamedTuple):
    """The error at each pixel position over the scored pairs of the most common size (the first of equals).

    ``size`` is (height, width) and ``pairs`` the pairs of that size; ``mae`` (float64, (height, width)) the
    mean |g - p| over the pairs that scored the position (NaN where none did), ``share`` the share of those
    pairs that scored it. Only the first 16 sizes met are counted.
    """

    size: Tuple[int, int]
    pairs: int
    mae: np.ndarray
    share: np.ndarray


def _profile(native: dict) -> Tuple[ByDepth, Optional[ErrorMap]]:
    if native["out_of_memory"]:  # a map that misses pairs would pass for the whole set's
        raise MemoryError("out of memory for the error map of the pixel positions")
    pixels = native["pixels"].astype(np.int64)
    used = np.flatnonzero(pixels)
    bins = int(used[-1]) + 1 if len(used) else 0
    width = native["bin_width"]
    edges = np.arange(bins + 1, dtype=np.float64) * width
    if bins == len(pixels) and bins:
        edges[-1] = np.inf
    count = pixels[:bins].astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        by_depth = ByDepth(edges, pixels[:bins], native["abs_error"][:bins] / count,
                           native["rel_error"][:bins] / count, native["within"][:bins] / count)
        error_map = None
        if native["pairs"]:
            scored = native["position_scored"].astype(np.float64)
            error_map = ErrorMap(tuple(native["size"]), int(native["pairs"]), native["position_error"] / scored,
                                 scored / native["pairs"])
    return by_depth, error_map


def _format32(value: float) -> str:
    # The shortest text that reads back as the same float32.
    return str(np.float32(value))


def _csv_text(text: str) -> str:
    """A name as a CSV field that a spreadsheet shows as text: one that begins like a formula (=,
    +, -, @, a tab or a carriage return), or with the ' that marks one, gets a ' in front."""
    return "'" + text if text[:1] in _FORMULA_STARTS else text


def _csv_field(value: object) -> str:
    # As csv.writer quotes, and a carriage return too: with a "\n" line end it leaves one bare,
    # which every reader takes for the end of the line.
    text = str(value)
    return '"' + text.replace('"', '""') + '"' if any(c in text for c in ',"\r\n') else text


def _csv_line(fields: Sequence[object]) -> str:
    return ",".join(map(_csv_field, fields)) + "\n"


_FORMULA_STARTS = frozenset("=+-@\t\r'")


def _json_number(value: float, single: bool) -> Union[float, None]:
    if not math.isfinite(value):
        return None
    return float(_format32(value)) if single else float(value)


@dataclass
class Evaluation:
    """The scores of a directory pair, in the command line's pair order (of a list of pairs, in its order).

    ``names`` holds each scored pair's name (the ground truth's file name without ".png"; for
    ``evaluate_pairs``, the names given or made), ``table`` its nine metrics (float32, one row a
    pair), ``extra`` its extra accuracies (float64), ``ground_truth_files`` and
    ``prediction_files`` the two file names it was made of (for ``evaluate_pairs``, the two paths
    as given, through ``os.fsdecode``), ``pixels``
    the pixels it scored (int64) and ``hole_share`` the share of those that were holes in the
    prediction before its filling (float64). ``protocol`` is the published table's conventions it
    was scored with, None for the command line's numbers. ``mean``, ``min`` and ``max`` hold each
    of the nine columns' statistics exactly as stats_depth.txt holds them (float32; ``min`` and
    ``max`` skip NaN). ``failures`` lists the pairs that ``errors="skip"`` left out.
    ``ignored`` holds the paths of files that end in another case of ".png" (".PNG"), which the
    pairing never reads (empty for ``evaluate_pairs``, which lists no directory). ``by_depth`` (a ``ByDepth``)
    and ``error_map`` (an ``ErrorMap``) are there when ``evaluate(profile=True)`` asked for them, else None.
    """

    names: List[str]
    table: np.ndarray
    extra: np.ndarray
    ground_truth_files: List[str]
    prediction_files: List[str]
    pixels: np.ndarray
    hole_share: np.ndarray
    protocol: Optional[Protocol]
    mean: np.ndarray
    min: np.ndarray
    max: np.ndarray
    failures: List[FailedPair]
    ignored: List[str] = field(default_factory=list)
    by_depth: Optional[ByDepth] = None
    error_map: Optional[ErrorMap] = None

    def __len__(self) -> int:
        return len(self.names)

    def _repr_html_(self) -> str:
        """The summary as a notebook shows it: the report's table of means, minima and maxima."""
        from ._report import summary_html

        return summary_html(self)

    def metrics(self, index: int) -> Metrics:
        """The ``index``-th scored pair's metrics."""
        return Metrics(*(float(v) for v in self.table[index]), extra=Extra(*(float(v) for v in self.extra[index])),
                       protocol=self.protocol)

    @property
    def extra_mean(self) -> np.ndarray:
        """The mean of each extra column over the scored pairs (each pair counts once), float64."""
        return self.extra.mean(axis=0) if len(self) else np.full(len(EXTRA_NAMES), np.nan)

    def _write(self, path: Union[PathLike, IO[str]], text: str) -> None:
        if hasattr(path, "write"):
            path.write(text)  # type: ignore[union-attr]
            return
        write_output(path, text)  # type: ignore[arg-type]

    def to_csv(self, path: Union[PathLike, IO[str]], *, units: str = "native") -> None:
        """Writes one line a pair: its name, its two file names, its scored pixels and hole share,
        the nine metrics and the extra accuracies.

        Values are written in the fewest digits that read back as the same float32 (the nine)
        or float64 (the others). ``units="published"`` writes the columns of ``PUBLISHED_UNITS``
        in their published units instead, each header naming its unit, in the fewest digits of the
        float64 product. With a protocol, the first line is a comment: ``# protocol: ...``.
        """
        if units not in ("native", "published"):
            raise ValueError(f'units must be "native" or "published", not {units!r}')
        columns = [(n, None) for n in METRIC_NAMES]
        if units == "published":
            columns = [PUBLISHED_UNITS.get(n, (n, None)) for n in METRIC_NAMES]
        buffer = io.StringIO()
        if self.protocol is not None:
            buffer.write(f"# protocol: {self.protocol}\n")
        buffer.write(_csv_line(("name", "ground_truth_file", "prediction_file", "pixels", "hole_share")
                               + tuple(header for header, _ in columns) + EXTRA_NAMES))
        for k, (name, row, extra) in enumerate(zip(self.names, self.table, self.extra)):
            nine = [_format32(v) if factor is None else repr(float(v) * factor) for v, (_, factor) in zip(row, columns)]
            buffer.write(_csv_line([_csv_text(name), _csv_text(self.ground_truth_files[k]),
                                    _csv_text(self.prediction_files[k]), int(self.pixels[k]),
                                    repr(float(self.hole_share[k]))] + nine + [repr(float(v)) for v in extra]))
        self._write(path, buffer.getvalue())

    def to_json(self, path: Union[PathLike, IO[str]]) -> None:
        """Writes the pairs, the statistics, the protocol and the failures as one JSON object.

        Each pair holds its name, file names, pixels, hole share and metrics; ``mean`` holds the
        extras' means too. Non-finite values (a "nan" of the command line) are written as null.
        """
        def nine(values: np.ndarray) -> dict:
            return {n: _json_number(float(v), True) for n, v in zip(METRIC_NAMES, values)}

        def extras(values: np.ndarray) -> dict:
            return {n: _json_number(float(v), False) for n, v in zip(EXTRA_NAMES, values)}

        document = {
            "version": __version__,
            "protocol": _protocol_json(self.protocol),
            "pairs": [
                dict(name=name, ground_truth_file=self.ground_truth_files[k], prediction_file=self.prediction_files[k],
                     pixels=int(self.pixels[k]), hole_share=_json_number(float(self.hole_share[k]), False),
                     **nine(row), **extras(extra))
                for k, (name, row, extra) in enumerate(zip(self.names, self.table, self.extra))
            ],
            "mean": dict(nine(self.mean), **extras(self.extra_mean)),
            "min": nine(self.min),
            "max": nine(self.max),
            "failures": [f._asdict() for f in self.failures],
        }
        self._write(path, json.dumps(document, indent=1, allow_nan=False) + "\n")


def _protocol_json(protocol: Optional[Protocol]) -> Optional[dict]:
    if protocol is None:
        return None
    crop = protocol.crop
    return dict(min_depth=protocol.min_depth, max_depth=protocol.max_depth,
                crop=crop if crop is None or isinstance(crop, str) else list(crop), text=str(protocol))


def _pair_reason(kind: str, reason: str, gt_path: str, pred_path: str, width: int, height: int,
                 protocol: Optional[Protocol]) -> str:
    if kind == "ground_truth_unreadable":
        return f"ground truth {gt_path} can't be read: {reason}"
    if kind == "prediction_format":
        return f"prediction {pred_path} is not a 16-bit gray PNG of the ground truth's size, {width} x {height} px"
    if kind == "prediction_unreadable":
        return f"prediction {pred_path} can't be read: {reason}"
    if kind == "wrong_size":
        return f"prediction {pred_path} is not of the ground truth's size, {width} x {height} px"
    if kind == "no_valid_ground_truth":
        return f"ground truth {gt_path} has no valid depth{_within(protocol)}"
    return reason or kind


def default_workers() -> int:
    """The CPUs this process may run on: ``evaluate``'s and ``check``'s default number of workers."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def _whole(value: object, name: str, least: int) -> int:
    """``value`` as an int, the one rule of every whole-number argument.

    Any integer (numpy's too, anything with ``__index__``) is taken; a bool, a float or a string
    raises TypeError, an integer below ``least`` ValueError.
    """
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer, not {value!r}")
    try:
        number = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {value!r}") from None
    if number < least:
        raise ValueError(f"{name} must be at least {least}, not {number}")
    return number


def _resolve_workers(workers: object) -> int:
    """The threads to run for a ``workers`` argument: None means ``default_workers()``, else an
    integer of at least 1 (``_whole``'s rule), capped at ``default_workers()``: more threads than
    CPUs would not run sooner and would each hold a pair's images.
    """
    cpus = default_workers()
    if workers is None:
        return cpus
    return min(_whole(workers, "workers", 1), cpus)


# An evaluation is made in two halves that may run apart: _score_rows scores pairs into rows
# (plain arrays, one row a pair, that pickle and concatenate), anywhere and in any chunks, and
# _assemble makes the Evaluation of all rows in pair order, the statistics by the core's own
# sums. evaluate, evaluate_pairs and any caller that scores chunks elsewhere share both, so that
# every number is the same bits however the rows were made.

def _score_rows(gt_paths: Sequence[bytes], pred_paths: Sequence[bytes], errors: str, workers: int,
                progress: Optional[Callable[[int, int], None]], protocol: Optional[Protocol],
                bin_width: float = 0.0) -> dict:
    """The rows of the pairs ``gt_paths[i]``, ``pred_paths[i]`` (bytes) on ``workers`` native threads;
    with ``errors="raise"`` no pair is started after a failing one (those rows are marked not reached).
    With ``bin_width`` above 0, "profile" holds the error profile of the scored pairs (else None)."""
    return _native.score_pairs(list(gt_paths), list(pred_paths), errors == "raise", workers, progress,
                               **(protocol._native() if protocol else {}),
                               **({"profile_bin_width": bin_width} if bin_width > 0 else {}))


def _rows_of(gt_paths: Sequence[bytes], pred_paths: Sequence[bytes], errors: str, workers: Optional[int],
             progress: Optional[Callable[[int, int], None]], protocol: Optional[Protocol], bin_width: float,
             client: object, chunk_size: Optional[int]) -> dict:
    """The rows of the pairs, here (``client`` None) or in chunks on a Dask cluster."""
    if client is None:
        if chunk_size is not None:
            raise ValueError("chunk_size is the pairs of a Dask task: give it with client=")
        return _score_rows(gt_paths, pred_paths, errors, _resolve_workers(workers), progress, protocol, bin_width)
    if bin_width > 0:
        raise ValueError("profile=True gathers all pairs in one pass: it is not available with client=")
    from . import _cluster

    if workers is not None:
        _whole(workers, "workers", 1)
    size = None if chunk_size is None else _whole(chunk_size, "chunk_size", 1)
    return _cluster.score_rows(client, gt_paths, pred_paths, errors, workers, progress,
                               protocol._native() if protocol else {}, size, __version__, _concat_rows)


def _concat_rows(chunks: Sequence[dict]) -> dict:
    """The rows of consecutive chunks as one set of rows, in the chunks' order (without a profile: a
    profile is made of all pairs in one pass, never of chunks)."""
    if any(chunk.get("profile") is not None for chunk in chunks):
        raise RuntimeError("an error profile can't be put together from chunks")
    return {key: None if key == "profile" else [r for chunk in chunks for r in chunk[key]] if key == "reasons"
            else np.concatenate([chunk[key] for chunk in chunks]) for key in chunks[0]}


def _assemble(rows: dict, names: Sequence[str], gt_files: Sequence[str], pred_files: Sequence[str],
              gt_paths: Sequence[str], pred_paths: Sequence[str], errors: str, protocol: Optional[Protocol],
              ignored: Sequence[str] = ()) -> Evaluation:
    """The Evaluation of every pair's row, in pair order: the first failure raised (``errors="raise"``)
    or each listed (``"skip"``), the statistics over the scored rows by the core's own sums."""
    failure = rows["failure"]
    if len(failure) != len(names):
        raise RuntimeError(f"{len(failure)} rows for {len(names)} pairs")
    failed = []
    for index in np.flatnonzero(failure != 0).tolist():
        code = int(failure[index])
        if code < 0:  # only after a failure that stops the run, which raised before
            raise RuntimeError(f"pair {names[index]} ({index + 1} of {len(names)}) was never scored")
        kind = _native.pair_failures[code]
        width, height = (int(rows["size"][index][k]) for k in (_WIDTH, _HEIGHT))
        text = _pair_reason(kind, os.fsdecode(rows["reasons"][index]), gt_paths[index], pred_paths[index],
                            width, height, protocol)
        if errors == "raise":
            if kind == "out_of_memory":
                raise MemoryError(f"pair {names[index]}: out of memory")
            error = Error(f"pair {names[index]} ({index + 1} of {len(names)}): {text}")
            error.pair = names[index]
            error.reason = text
            raise error
        failed.append(FailedPair(names[index], gt_paths[index], pred_paths[index], text))
    scored = np.flatnonzero(failure == 0)
    profile = rows.get("profile")
    by_depth, error_map = _profile(profile) if profile is not None else (None, None)
    table = np.ascontiguousarray(rows["table"][scored])
    stats = _native.statistics(table)
    pixels = rows["pixels"][scored]
    return Evaluation(
        names=[names[i] for i in scored],
        table=table,
        extra=np.ascontiguousarray(rows["extra"][scored]),
        ground_truth_files=[gt_files[i] for i in scored],
        prediction_files=[pred_files[i] for i in scored],
        pixels=pixels,
        hole_share=rows["prediction_holes"][scored].astype(np.float64) / pixels,
        protocol=protocol,
        mean=stats[_MEAN].copy(),
        min=stats[_MIN].copy(),
        max=stats[_MAX].copy(),
        failures=failed,
        ignored=list(ignored),
        by_depth=by_depth,
        error_map=error_map,
    )


class _Listed(NamedTuple):
    """The pairs of an evaluation, before any is scored: what to read and how to name it."""

    gt_paths: List[bytes]  # what the core opens
    pred_paths: List[bytes]
    names: List[str]
    gt_files: List[str]  # the Evaluation's ground_truth_files and prediction_files
    pred_files: List[str]
    gt_shown: List[str]  # the paths a failure names
    pred_shown: List[str]
    ignored: List[str]


def _evaluate_listed(listed: _Listed, errors: str, workers: Optional[int],
                     progress: Optional[Callable[[int, int], None]], protocol: Optional[Protocol], bin_width: float,
                     client: object, chunk_size: Optional[int]) -> Evaluation:
    rows = _rows_of(listed.gt_paths, listed.pred_paths, errors, workers, progress, protocol, bin_width, client,
                    chunk_size)
    return _assemble(rows, listed.names, listed.gt_files, listed.pred_files, listed.gt_shown, listed.pred_shown,
                     errors, protocol, listed.ignored)


def evaluate(
    gt_dir: Union[PathLike, bytes],
    pred_dir: Union[PathLike, bytes],
    *,
    errors: str = "raise",
    workers: Optional[SupportsIndex] = None,
    progress: Optional[Callable[[int, int], None]] = None,
    min_depth: Optional[float] = None,
    max_depth: Optional[float] = None,
    crop: Union[None, str, Sequence[float]] = None,
    profile: bool = False,
    bin_width: float = 5.0,
    client: object = None,
    chunk_size: Optional[int] = None,
) -> Evaluation:
    """Scores every pair of two directories as the command line pairs them, writing nothing.

    The PNG files of each directory (names ending in ".png") are sorted by byte order and paired
    by position; the counts must agree. With ``errors="raise"`` the first pair that can't be scored
    raises ``grendlock.Error`` naming the pair and the reason (``MemoryError`` when memory runs
    out), as the command line stops there; ``errors="skip"`` scores every pair it can and lists the
    others in ``failures``. A directory that can't be listed raises OSError.

    ``workers`` native threads score the pairs (default and most: the CPUs this process may use;
    an integer below 1 raises ValueError, anything else TypeError); every number, the pair order
    and the first failure are the same whatever their number, and each holds one pair at a time.
    The interpreter lock is released meanwhile. ``progress(done, total)``, when given, is called
    about ten times a second on the calling thread; an exception it raises, or Ctrl-C, stops the
    evaluation within a fraction of a second (the pairs being scored are finished) and propagates.
    Names that aren't UTF-8 come back as ``os.fsdecode`` gives them.

    ``min_depth``, ``max_depth`` and ``crop`` apply a published table's conventions to every pair
    (see ``Protocol``), exactly as ``metrics`` applies them; ``protocol`` then says so, and the
    numbers are not the command line's.

    ``profile=True`` gathers where the error lies in the same pass over the pixels: ``by_depth``, in bins of
    ``bin_width`` metres of ground-truth depth (default 5; at least 0.0625), and ``error_map``. It costs time,
    so it is off by default; the nine and the extras are the same bits with it. Its memory is the map's sums
    (12 bytes a pixel of the most common size) and about 1 MiB a pair in flight, whatever the pairs' size.
    It is not available with ``client``.

    It is ``evaluate_pairs`` of the command line's pairing, to the bit; ``client`` and ``chunk_size``
    score the pairs on a Dask cluster as ``evaluate_pairs`` does (the directories are listed here).
    """
    if errors not in ("raise", "skip"):
        raise ValueError(f'errors must be "raise" or "skip", not {errors!r}')
    if client is None:
        _resolve_workers(workers)
    protocol = _protocol(min_depth, max_depth, crop)
    if not isinstance(profile, (bool, np.bool_)):
        raise TypeError(f"profile must be True or False, not {profile!r}")
    width = _bound(bin_width, "bin_width", 0.0625, True) if profile else 0.0
    gt = os.fsdecode(gt_dir)
    pred = os.fsdecode(pred_dir)
    listed = _listed_of(_native.pair_directories(os.fsencode(gt), os.fsencode(pred)), gt, pred)
    return _evaluate_listed(listed, errors, workers, progress, protocol, width, client, chunk_size)


def _listed_of(pairing: dict, gt: str, pred: str) -> _Listed:
    """The pairs of ``pair_directories``' pairing, or the error of directories that don't pair."""
    failure = pairing["failure"]
    if failure in ("ground_truth_listing", "prediction_listing"):
        code = pairing["listing_error"]
        raise OSError(code, os.strerror(code), gt if failure == "ground_truth_listing" else pred)
    if failure == "count_mismatch":
        raise Error(
            f"{gt} holds {pairing['ground_truth_count']} PNG files but {pred} holds "
            f"{pairing['prediction_count']}: pairs are made by position, so the counts must agree"
        )
    if failure == "no_pairs":
        raise Error(f"no PNG files in {gt} and {pred}")
    gt_files = [os.fsdecode(name) for name in pairing["ground_truth_files"]]
    pred_files = [os.fsdecode(name) for name in pairing["prediction_files"]]
    return _Listed(pairing["ground_truth_paths"], pairing["prediction_paths"],
                     [os.fsdecode(name) for name in pairing["names"]], gt_files, pred_files,
                     [os.path.join(gt, f) for f in gt_files], [os.path.join(pred, f) for f in pred_files],
                     [os.path.join(directory, os.fsdecode(name)) for directory, key in
                      ((gt, "ground_truth_ignored"), (pred, "prediction_ignored")) for name in pairing[key]])


def _pair_list(pairs: object) -> Tuple[List[str], List[str]]:
    """The ground-truth and prediction paths of ``pairs``, each as ``os.fsdecode`` gives it."""
    if isinstance(pairs, (str, bytes, os.PathLike)):
        raise TypeError(f"pairs must be a sequence of (ground truth, prediction) paths, not {pairs!r}")
    gt_paths, pred_paths = [], []
    for k, pair in enumerate(pairs):  # type: ignore[attr-defined]
        if isinstance(pair, (str, bytes, os.PathLike)):
            raise TypeError(f"pair {k} is {pair!r}, not a (ground truth, prediction) pair of paths")
        try:
            gt, pred = pair
        except (TypeError, ValueError):
            raise TypeError(f"pair {k} is {pair!r}, not a (ground truth, prediction) pair of paths") from None
        try:
            gt_paths.append(os.fsdecode(gt))
            pred_paths.append(os.fsdecode(pred))
        except TypeError:
            raise TypeError(f"pair {k} is {pair!r}: its paths must be str, bytes or os.PathLike") from None
        for side, path in (("ground-truth", gt_paths[-1]), ("prediction", pred_paths[-1])):
            if "\0" in path:  # the system would read the name up to it: another file
                raise ValueError(f"pair {k}: the {side} path {path!r} holds a NUL byte, which no file name can hold")
    return gt_paths, pred_paths


def _pair_names(names: Optional[Sequence[str]], gt_paths: Sequence[str]) -> List[str]:
    """The names given (one a pair, each a str), or each ground truth's path from the folder all
    ground truths share, without its extension."""
    if names is not None:
        names = list(names)
        if len(names) != len(gt_paths):
            raise ValueError(f"{len(names)} names for {len(gt_paths)} pairs")
        for k, name in enumerate(names):
            if not isinstance(name, str):
                raise TypeError(f"name {k} must be a str, not {name!r}")
        return names
    paths = [os.path.normpath(p) for p in gt_paths]
    try:
        common = os.path.commonpath([os.path.dirname(p) or os.curdir for p in paths])
    except ValueError:  # absolute and relative paths together
        paths = [os.path.abspath(p) for p in paths]
        common = os.path.commonpath([os.path.dirname(p) for p in paths])
    return [os.path.splitext(os.path.relpath(p, common or os.curdir))[0] for p in paths]


def evaluate_pairs(
    pairs: Sequence[Tuple[PathLike, PathLike]],
    *,
    workers: Optional[int] = None,
    progress: Optional[Callable[[int, int], None]] = None,
    errors: str = "raise",
    names: Optional[Sequence[str]] = None,
    min_depth: Optional[float] = None,
    max_depth: Optional[float] = None,
    crop: Union[None, str, Sequence[float]] = None,
    client: object = None,
    chunk_size: Optional[int] = None,
) -> Evaluation:
    """Scores the pairs of ``pairs``, each (ground-truth path, prediction path), in the given order.

    Every pair is read, checked and scored as ``evaluate`` scores a pair, with the same failures,
    ``errors``, ``workers``, ``progress`` and protocol keywords, and the statistics are the same sums
    in the given order: ``evaluate(gt, pred)`` is ``evaluate_pairs`` of the command line's pairing.
    Paths may be str, bytes or os.PathLike, and need not end in ".png"; no pairs raises
    ``grendlock.Error``.

    ``names`` gives each pair's name (a str; as many as pairs; duplicates are kept as they are).
    By default a pair's name is its ground truth's path from the folder all ground truths share,
    without its extension: ``gt/seq_0/000.png`` and ``gt/seq_1/000.png`` are ``seq_0/000`` and
    ``seq_1/000``. In the Evaluation, ``ground_truth_files`` and ``prediction_files`` hold the
    paths as given (``os.fsdecode``), and ``ignored`` is empty: no directory was listed.

    ``client``, a ``distributed.Client``, scores the pairs on its Dask cluster instead: in tasks of
    ``chunk_size`` pairs each (by default as many as make at least 100 tasks and 8 for each of the
    cluster's worker threads, at most 100 pairs a task), each task on its worker's native pool of
    ``workers`` threads (default 1: each worker thread runs a task). The rows come back to this
    process and are put together in pair order by the same code as a local run's, so that every
    number, the order and the first failure are the same bits as here with one worker. Every worker
    must read the files at the same paths (shared storage; a relative path is taken from this
    process's working directory) and import the same grendlock. ``progress`` is called as tasks come
    back; Ctrl-C, an exception of ``progress`` or of a task cancels this run's pending tasks and
    propagates. A worker lost mid-run costs the recomputation of its tasks, as Dask reschedules
    them. Without the distributed package, ``client`` raises ImportError.
    """
    if errors not in ("raise", "skip"):
        raise ValueError(f'errors must be "raise" or "skip", not {errors!r}')
    if client is None:
        _resolve_workers(workers)
    protocol = _protocol(min_depth, max_depth, crop)
    gt_paths, pred_paths = _pair_list(pairs)
    if not gt_paths:
        raise Error("no pairs to evaluate")
    listed = _Listed([os.fsencode(p) for p in gt_paths], [os.fsencode(p) for p in pred_paths],
                     _pair_names(names, gt_paths), gt_paths, pred_paths, gt_paths, pred_paths, [])
    return _evaluate_listed(listed, errors, workers, progress, protocol, 0.0, client, chunk_size)


from ._checks import Problem, check  # noqa: E402  (it uses default_workers above)
from ._pairs import pairs_from_glob  # noqa: E402
from ._compare import Comparison, MetricComparison, PairChange, SkippedPair, compare  # noqa: E402  (it uses evaluate)
from ._compare import sequence_of  # noqa: E402


def __getattr__(name: str) -> object:
    # The report's module is imported when first used, so that importing the package costs no more for it.
    if name == "report":
        from ._report import report

        return report
    raise AttributeError(f"module 'grendlock' has no attribute {name!r}")
