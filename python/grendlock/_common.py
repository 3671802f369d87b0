"""What the package's modules share: its errors, the metrics' names, units and definitions, the number formats, the
conventions of published tables and the rules of the arguments."""

from __future__ import annotations

import math
import numbers
import operator
import os
from dataclasses import dataclass
from typing import Dict, Optional, Tuple, Union

import numpy as np

from . import _native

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

#: The metrics where a higher value is the better one; lower is better for every other.
HIGHER_IS_BETTER = frozenset({"delta1", "delta2", "delta3"})

#: What each column means and its unit, as the report's hover texts say it (g ground truth, p filled prediction).
DEFINITIONS = {
    "mae": ("m", "mean |g - p| over the scored pixels"),
    "rmse": ("m", "square root of the mean (g - p)^2"),
    "inverse_mae": ("1/m", "mean |1/g - 1/p|"),
    "inverse_rmse": ("1/m", "square root of the mean (1/g - 1/p)^2"),
    "log_mae": ("", "mean |ln g - ln p|"),
    "log_rmse": ("", "square root of the mean (ln g - ln p)^2"),
    "scale_invariant_log": ("", "square root of mean d^2 - (mean d)^2, d = ln g - ln p"),
    "abs_relative": ("", "mean |g - p| / g"),
    "squared_relative": ("", "mean (g - p)^2 / g^2"),
    "delta1": ("share", "share of pixels where max(g / p, p / g) < 1.25"),
    "delta2": ("share", "share of pixels where max(g / p, p / g) < 1.25^2"),
    "delta3": ("share", "share of pixels where max(g / p, p / g) < 1.25^3"),
    "log10_mae": ("", "mean |log10 g - log10 p|"),
    "sq_rel": ("m", "mean (g - p)^2 / g"),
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


class InputWarning(UserWarning):
    """Input that scores, but likely not as meant: arguments swapped, negative depths filled."""


def _format32(value: float) -> str:
    # The shortest text that reads back as the same float32.
    return str(np.float32(value))


def _json_number(value: float, single: bool) -> Union[float, None]:
    if not math.isfinite(value):
        return None
    return float(_format32(value)) if single else float(value)


def _protocol_json(protocol: Optional[Protocol]) -> Optional[dict]:
    if protocol is None:
        return None
    crop = protocol.crop
    return dict(min_depth=protocol.min_depth, max_depth=protocol.max_depth,
                crop=crop if crop is None or isinstance(crop, str) else list(crop), text=str(protocol))


def number(value: float) -> str:
    """``value`` as the command line prints it (C's "%f": "nan" and "-nan" by the sign, "inf")."""
    value = float(value)
    if math.isnan(value):
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return "%f" % value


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
