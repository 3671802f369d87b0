"""The array API: depth maps as numpy arrays, scored, filled and drawn by the core."""

from __future__ import annotations

import operator
import os
import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, List, NamedTuple, Optional, Sequence, SupportsIndex, Tuple, Union

import numpy as np

if TYPE_CHECKING:
    import numpy.typing as npt

from . import _native
from ._common import METRIC_NAMES, InputWarning, PathLike, Protocol, _protocol, _resolve_workers, _within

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
