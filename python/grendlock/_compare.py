"""Paired comparison of two prediction sets on one ground truth: differences, bootstrap intervals, shares."""

from __future__ import annotations

import csv
import functools
import io
import json
import math
import os
import re
import threading
from collections.abc import Mapping
from concurrent.futures import FIRST_EXCEPTION, ThreadPoolExecutor
from concurrent.futures import wait as _wait
from dataclasses import dataclass, field
from typing import (IO, Callable, Dict, Hashable, Iterator, List, NamedTuple, Optional, Sequence, SupportsIndex, Tuple,
                    Union)

import numpy as np

from . import _native
from ._common import (EXTRA_NAMES, HIGHER_IS_BETTER, METRIC_NAMES, Error, PathLike, Protocol, _format32, _json_number,
                      _protocol, _protocol_json, _resolve_workers, _whole)
from ._evaluation import Evaluation
from ._evaluation import evaluate as _evaluate
from ._files import write_output


_ALL_NAMES = METRIC_NAMES + EXTRA_NAMES
# Bounds the gathered values of one step of one thread (metrics x resamples x units) to 4 MiB.
_STEP_VALUES = 1 << 19
_BOOTSTRAP_THREADS = 4
# How long the bootstrap's thread waits on its blocks between looks at a pending Ctrl-C.
_POLL_SECONDS = 0.05

#: ``compare``'s default ``groups``: the sequence in each pair's name (``sequence_of``), if the names carry one.
SEQUENCE = "sequence"
# Groups get a t interval: a percentile bootstrap over groups is too narrow with few and, on a metric of few
# values, with many (two equal models over sequences: 0 excluded in up to 15 % of the comparisons over 8
# groups, 10 % over 20 and 9 % over 40, where the t interval kept 7, 5.6 and 4.6 %: bench/compare_level.py).
_T_METHOD = "paired t interval over groups (cluster-robust standard error, groups - 1 degrees of freedom)"

_DIGITS = re.compile(r"[0-9]+")
_SEPARATORS = "_-. "


def sequence_of(name: str, run: int = 1) -> Optional[str]:
    """The sequence a pair's name places it in, or None when the name carries none.

    A name's sequence is its folder (what comes before its last "/", as in ``seq_0/proj/000``)
    followed by the stem of its last part: what comes before the frame number, that part's last
    run of digits (``run`` 2 takes the one before it, and so on), with the separators ``_``, ``-``,
    ``.`` and space at its end left out (``s007_f003`` is of sequence ``s007_f``,
    ``drive_0002_0000000005`` of ``drive_0002``). When one of the two is empty the sequence is the
    other (``seq_0/proj/000`` is of ``seq_0/proj``); a name without a folder whose last part has
    fewer runs of digits than ``run``, or nothing before the frame number (``0000000005``),
    carries no sequence. ``compare`` tries ``run`` 2 and 3 when the last run groups no names, so
    that a number after the frame's (a camera, a version: ``s01_0005_v2``) does not hide the
    sequence.
    """
    if run < 1:
        raise ValueError(f"run must be 1 or more, not {run!r}")
    folder, _, last = name.rpartition("/")
    digits = list(_DIGITS.finditer(last))
    frame = digits[-run] if len(digits) >= run else None
    stem = last[:frame.start()].rstrip(_SEPARATORS) if frame else ""
    if folder and stem:
        return f"{folder}/{stem}"
    return folder or stem or None


_ORDINALS = {2: "2nd", 3: "3rd"}


def _sequences(names: Sequence[str]) -> Tuple[Optional[List[str]], str]:
    """Each name's sequence when the names carry sequences that group them, else None; and why not.

    The frame number is the last run of digits of each name, or else the one before it, or the
    one before that: the first that groups the names (a pair's later numbers are then a camera's
    or a version's). What the last run gives says why when none does.
    """
    first = None
    for run in (1, 2, 3):
        labels = [sequence_of(name, run) for name in names]
        missing = next((name for name, label in zip(names, labels) if label is None), None)
        distinct = set(labels)
        if missing is not None:
            why = f"independent pairs: name {missing} carries no sequence"
        elif len(distinct) < 2:
            why = f"independent pairs: every name is of the one sequence {labels[0]}"
        elif len(distinct) == len(labels):
            why = "independent pairs: no two names share a sequence"
        else:
            where = "" if run == 1 else f" (the frame number the {_ORDINALS[run]} run of digits from the end)"
            return labels, "the sequence in each name" + where  # type: ignore[return-value]
        first = first or why
    return None, first  # type: ignore[return-value]


class MetricComparison(NamedTuple):
    """One metric's paired comparison of B against A.

    ``mean_a`` and ``mean_b`` are each side's mean as ``evaluate`` gives it (float32 for the nine,
    float64 for the extras). ``difference`` is the mean of the per-pair differences B - A (float64)
    and ``low`` .. ``high`` its interval (the result's ``method`` names it); ``relative`` is ``difference`` over
    A's mean. ``better``, ``worse`` and ``equal`` are the shares of the pairs where B is better
    (lower, or higher for delta1..3), worse, or exactly equal. Pairs where either side's value is
    not finite are left out of the row; ``pairs`` counts the ones it used.
    """

    mean_a: float
    mean_b: float
    difference: float
    low: float
    high: float
    relative: float
    better: float
    worse: float
    equal: float
    pairs: int


class PairChange(NamedTuple):
    """A pair's values of the chosen metric on both sides, and B - A."""

    name: str
    a: float
    b: float
    difference: float


class SkippedPair(NamedTuple):
    """A pair that ``compare(errors="skip")`` left out: why each side failed (None: that side scored it)."""

    name: str
    reason_a: Optional[str]
    reason_b: Optional[str]


@dataclass(frozen=True, eq=False)
class Comparison(Mapping):
    """B against A, one ``MetricComparison`` a metric, indexed by its name (``result["abs_relative"]``).

    ``names`` are the pairs compared, in pair order, and ``pairs`` their number; ``groups`` each
    one's group when the pairs were judged by groups, None for independent pairs. ``grouping``
    says where the groups came from: "sequence" (the sequence in each name, ``sequence_of``),
    "given" (the ``groups`` argument) or "none"; ``grouping_note`` says it in words, and why the
    pairs were taken as independent. ``method`` names the interval. ``gains`` and ``losses`` are the pairs where
    B improves and worsens most on the metric ``by``; ``skipped`` the pairs that ``errors="skip"``
    left out on both sides. ``a`` and ``b`` are each side's own ``Evaluation``; ``protocol`` the
    published table's conventions both were scored with, None for the command line's numbers.
    """

    rows: Dict[str, MetricComparison]
    names: List[str]
    groups: Optional[List[Hashable]]
    method: str
    resamples: int
    seed: int
    confidence: float
    by: str
    gains: List[PairChange]
    losses: List[PairChange]
    skipped: List[SkippedPair]
    a: Evaluation = field(repr=False)
    b: Evaluation = field(repr=False)
    protocol: Optional[Protocol] = None
    grouping: str = "none"
    grouping_note: str = "independent pairs, as asked"

    def __getitem__(self, metric: str) -> MetricComparison:
        return self.rows[metric]

    def __iter__(self) -> Iterator[str]:
        return iter(self.rows)

    def __len__(self) -> int:
        return len(self.rows)

    @property
    def pairs(self) -> int:
        """The number of pairs compared."""
        return len(self.names)

    @property
    def group_count(self) -> Optional[int]:
        """The number of groups, or None without groups."""
        return None if self.groups is None else len(set(self.groups))

    @property
    def group_names(self) -> Optional[List[Hashable]]:
        """The groups, in order of their first pair, or None without groups."""
        return None if self.groups is None else list(dict.fromkeys(self.groups))

    def to_csv(self, path: Union[PathLike, IO[str]]) -> None:
        """Writes one line a metric: its row, then the method, resamples, seed, confidence, pairs, groups and
        grouping.

        Values are written in the fewest digits that read back as the same float32 (the nine's
        means) or float64 (everything else); nan as "nan". With a protocol, the first line is a
        comment: ``# protocol: ...``.
        """
        buffer = io.StringIO()
        if self.protocol is not None:
            buffer.write(f"# protocol: {self.protocol}\n")
        writer = csv.writer(buffer, lineterminator="\n")
        writer.writerow(("metric",) + MetricComparison._fields +
                        ("method", "resamples", "seed", "confidence", "pairs_compared", "groups", "grouping"))
        groups = "" if self.groups is None else self.group_count
        for name, row in self.rows.items():
            single = name in METRIC_NAMES
            values = [_format32(v) if single and i < 2 else repr(float(v)) for i, v in enumerate(row[:-1])]
            writer.writerow([name] + values + [row.pairs, self.method, self.resamples, self.seed,
                                               repr(self.confidence), self.pairs, groups, self.grouping])
        _write(path, buffer.getvalue())

    def to_json(self, path: Union[PathLike, IO[str]]) -> None:
        """Writes the rows, the method and its settings, the protocol, the gains, losses and skipped pairs
        as one object.

        Non-finite values are written as null.
        """
        def row(name: str, r: MetricComparison) -> dict:
            single = name in METRIC_NAMES
            out = {f: _json_number(float(v), single and i < 2) for i, (f, v) in enumerate(zip(r._fields, r))}
            out["pairs"] = r.pairs
            return out

        def changes(items: List[PairChange]) -> list:
            single = self.by in METRIC_NAMES
            return [dict(name=c.name, a=_json_number(c.a, single), b=_json_number(c.b, single),
                         difference=_json_number(c.difference, False)) for c in items]

        document = {
            "method": self.method,
            "resamples": self.resamples,
            "seed": self.seed,
            "confidence": self.confidence,
            "pairs_compared": self.pairs,
            "groups": self.group_count,
            "grouping": self.grouping,
            "grouping_note": self.grouping_note,
            "group_names": None if self.groups is None else [
                g if isinstance(g, (str, int)) else str(g) for g in self.group_names or []],
            "protocol": _protocol_json(self.protocol),
            "metrics": {name: row(name, r) for name, r in self.rows.items()},
            "by": self.by,
            "gains": changes(self.gains),
            "losses": changes(self.losses),
            "skipped": [s._asdict() for s in self.skipped],
        }
        _write(path, json.dumps(document, indent=1, allow_nan=False) + "\n")


def grouping_line(result: "Comparison") -> str:
    """How the pairs were grouped, in one line: the groups and their number, or why none."""
    if result.groups is None:
        return result.grouping_note
    shown = result.group_names or []
    names = ", ".join(map(str, shown if len(shown) <= 4 else shown[:3] + ["...", shown[-1]]))
    return f"groups: {result.grouping_note}, {len(shown)} of them ({names})"


def method_line(result: "Comparison") -> str:
    """The interval's method, with the bootstrap's settings when it resampled."""
    if result.method == _T_METHOD:
        return f"{result.method}: nothing resampled"
    return f"{result.method}: {result.resamples} resamples, seed {result.seed}"


def _write(path: Union[PathLike, IO[str]], text: str) -> None:
    if hasattr(path, "write"):
        path.write(text)  # type: ignore[union-attr]
        return
    write_output(path, text)  # type: ignore[arg-type]


def _png_names(directory: str) -> List[str]:
    # The core's own listing, so that the names checked here are the ones evaluate pairs.
    names, code = _native.png_names(os.fsencode(directory))
    if code:
        raise OSError(code, os.strerror(code), directory)
    return [os.fsdecode(n) for n in names]


def _check_listings(gt: str, pred_a: str, pred_b: str) -> List[str]:
    # Checked before any scoring, so that a mispaired set fails in a moment rather than after a run.
    gt_files, a_files, b_files = _png_names(gt), _png_names(pred_a), _png_names(pred_b)
    if not gt_files and not a_files and not b_files:
        raise Error(f"no PNG files in {gt}, {pred_a} and {pred_b}")
    for pred, files in ((pred_a, a_files), (pred_b, b_files)):
        if len(files) != len(gt_files):
            raise Error(f"{gt} holds {len(gt_files)} PNG files but {pred} holds {len(files)}: pairs are made "
                        "by position, so the counts must agree")
    for index, (a_name, b_name) in enumerate(zip(a_files, b_files)):
        if a_name != b_name:
            raise Error(
                f"pair {gt_files[index][:-4]} ({index + 1} of {len(gt_files)}): prediction A is "
                f"{os.path.join(pred_a, a_name)} but prediction B is {os.path.join(pred_b, b_name)}: both sets "
                "must name their files alike, so that each pair holds the same image on both sides")
    return [name[:-4] for name in gt_files]


def _labels(groups: object, names: List[str]) -> Tuple[Optional[List[Hashable]], str, str]:
    """Each pair's group (None: independent pairs), the grouping's kind and its note."""
    if groups is None:
        return None, "none", "independent pairs, as asked"
    if isinstance(groups, str) and groups == SEQUENCE:
        found, note = _sequences(names)
        return found, ("none" if found is None else "sequence"), note  # type: ignore[return-value]
    if callable(groups):
        labels = [groups(name) for name in names]
    else:
        if isinstance(groups, (str, bytes)) or not hasattr(groups, "__len__"):
            raise ValueError(f'groups must be "{SEQUENCE}", None, a function of the pair\'s name or a sequence of '
                             "one label a pair")
        labels = list(groups)  # type: ignore[call-overload]
        if len(labels) != len(names):
            raise ValueError(f"groups holds {len(labels)} labels but there are {len(names)} pairs: give one "
                             "label a pair, in pair order")
    for name, label in zip(names, labels):
        try:
            hash(label)
        except TypeError:
            raise ValueError(f"the group of pair {name} is {label!r}, which can't be a label: "
                             "give strings or numbers") from None
    if len(set(labels)) < 2:
        raise _one_group(len(names))
    return labels, "given", "as given"


def _one_group(pairs: int) -> ValueError:
    return ValueError(f"groups puts all {pairs} pairs into one group: an interval over groups needs at least two")


def _side(evaluation_error: Exception, side: str) -> Exception:
    error = Error(f"prediction set {side}: {evaluation_error}")
    for attribute in ("pair", "reason"):
        if hasattr(evaluation_error, attribute):
            setattr(error, attribute, getattr(evaluation_error, attribute))
    error.side = side
    return error


def _mean32(table: np.ndarray) -> np.ndarray:
    # The statistics file's mean: a float32 sum in pair order, divided by the count as float32.
    total = np.zeros(table.shape[1], np.float32)
    for row in table:
        total += row
    return total / np.float32(len(table))


def _side_values(evaluation: Evaluation, names: List[str]) -> Tuple[np.ndarray, np.ndarray]:
    """The compared pairs' values (pairs x 14, float64) and the side's means over them."""
    if evaluation.names == names:
        return (np.hstack([evaluation.table.astype(np.float64), evaluation.extra]),
                np.concatenate([evaluation.mean.astype(np.float64), evaluation.extra_mean]))
    position = {name: i for i, name in enumerate(evaluation.names)}
    rows = [position[name] for name in names]
    table, extra = evaluation.table[rows], evaluation.extra[rows]
    # evaluate's own means (the statistics file's and extra_mean's), on the pairs both sides scored.
    return (np.hstack([table.astype(np.float64), extra]),
            np.concatenate([_mean32(table).astype(np.float64), extra.mean(axis=0)]))


def _resample_block(sums: np.ndarray, counts: np.ndarray, seed: int, start: int, stop: int, out_sums: np.ndarray,
                    out_counts: np.ndarray, halt: threading.Event) -> None:
    """Resamples ``start`` to ``stop``, into those columns of ``out_sums`` and ``out_counts``; stops
    between two steps once ``halt`` is set."""
    # Resample r is drawn from the stream's values r * units to (r + 1) * units: a generator advanced
    # there gives a block the very indices that one sequential draw would.
    units = sums.shape[1]
    generator = np.random.Generator(np.random.PCG64(seed).advance(start * units))
    step = max(1, _STEP_VALUES // (units * (len(sums) + len(counts))))
    for first in range(start, stop, step):
        if halt.is_set():
            return
        last = min(stop, first + step)
        draws = generator.random((last - first, units))
        draws *= units
        # u < 1 makes u * units round below units: every index is in range.
        index = draws.astype(np.intp)
        np.take(sums, index, axis=1).sum(axis=2, out=out_sums[:, first:last])
        if len(counts):
            np.take(counts, index, axis=1).sum(axis=2, out=out_counts[:, first:last])


def _bootstrap(sums: np.ndarray, counts: np.ndarray, seed: int, resamples: int,
               workers: int) -> Tuple[np.ndarray, np.ndarray]:
    """Every resample's sum of each row of ``sums`` and ``counts`` over units drawn with replacement.

    A row's sum of a resample doesn't depend on how the resamples are split between threads. Ctrl-C
    stops it within a step of each block (a few milliseconds), whatever the number of resamples.
    """
    out_sums = np.empty((len(sums), resamples))
    out_counts = np.empty((len(counts), resamples))
    halt = threading.Event()
    # numpy's gathers and sums stop scaling beyond a few threads; two blocks a thread even out a slow one.
    threads = min(workers, _BOOTSTRAP_THREADS)
    blocks = min(resamples, 2 * threads) if threads > 1 else 1
    if blocks == 1:  # on this thread, where Ctrl-C lands between two steps
        _resample_block(sums, counts, seed, 0, resamples, out_sums, out_counts, halt)
        return out_sums, out_counts
    edges = [resamples * i // blocks for i in range(blocks + 1)]
    pool = ThreadPoolExecutor(threads)
    try:
        pending = {pool.submit(_resample_block, sums, counts, seed, edges[i], edges[i + 1], out_sums, out_counts,
                               halt) for i in range(blocks)}
        while pending:
            # A timed wait: the interpreter looks at a pending Ctrl-C between two, wherever it landed.
            done, pending = _wait(pending, timeout=_POLL_SECONDS, return_when=FIRST_EXCEPTION)
            for future in done:
                future.result()
    finally:
        halt.set()
        pool.shutdown(wait=True, cancel_futures=True)
    return out_sums, out_counts


def _interval(samples: np.ndarray, confidence: float) -> Tuple[float, float]:
    quantiles = [(1.0 - confidence) / 2.0, (1.0 + confidence) / 2.0]
    usable = samples[~np.isnan(samples)]  # resamples that drew no pair with a value
    if not len(usable):
        return math.nan, math.nan
    low, high = np.quantile(usable, quantiles)
    return float(low), float(high)


def _t_two_sided(t: float, df: int) -> float:
    """P(|T| < t) for Student's t with ``df`` degrees of freedom, by its closed form for whole ``df``."""
    x = t / math.sqrt(df)
    cos2 = 1.0 / (1.0 + x * x)
    sin = x * math.sqrt(cos2)
    if df % 2:
        theta = math.atan(x)
        term, total = math.sqrt(cos2), 0.0
        for k in range(1, (df - 1) // 2 + 1):  # cos, (2/3) cos^3, (2*4)/(3*5) cos^5 ...
            total += term
            term *= cos2 * (2 * k) / (2 * k + 1)
        return 2.0 / math.pi * (theta + sin * total)
    term, total = 1.0, 0.0
    for k in range(1, df // 2 + 1):  # 1, (1/2) cos^2, (1*3)/(2*4) cos^4 ...
        total += term
        term *= cos2 * (2 * k - 1) / (2 * k)
    return sin * total


@functools.lru_cache(maxsize=64)
def t_quantile(confidence: float, df: int) -> float:
    """The t with P(|T| < t) = ``confidence`` for Student's t with ``df`` (a whole number) degrees of
    freedom: the half-width of a two-sided interval, in standard errors."""
    low, high = 0.0, 1.0
    while _t_two_sided(high, df) < confidence:
        low, high = high, 2.0 * high
    while True:  # bisection down to neighbouring floats
        middle = 0.5 * (low + high)
        if middle <= low or middle >= high:
            return high
        if _t_two_sided(middle, df) < confidence:
            low = middle
        else:
            high = middle


def _t_interval(sums: np.ndarray, counts: np.ndarray, mean: float, confidence: float) -> Tuple[float, float]:
    """The t interval of a mean over pairs with the cluster-robust standard error of its groups.

    ``sums`` and ``counts`` are each group's sum of the differences and pairs with a value. With one
    pair a group it is the textbook t interval, with groups of equal size the t interval of the
    groups' means; the degrees of freedom are the groups with a value less one.
    """
    used = counts > 0
    groups = int(np.count_nonzero(used))
    if groups < 2:
        return math.nan, math.nan
    residuals = sums[used] - mean * counts[used]
    total = float(np.sum(counts[used]))
    error = math.sqrt(groups / (groups - 1) * float(np.sum(residuals * residuals))) / total
    half = t_quantile(confidence, groups - 1) * error
    return mean - half, mean + half


def _changes(names: List[str], a: np.ndarray, b: np.ndarray, metric: str,
             top: int) -> Tuple[List[PairChange], List[PairChange]]:
    difference = b - a
    gain = difference if metric in HIGHER_IS_BETTER else -difference
    finite = np.flatnonzero(np.isfinite(gain))
    order = finite[np.argsort(-gain[finite], kind="stable")]
    worst = finite[np.argsort(gain[finite], kind="stable")]

    def change(i: int) -> PairChange:
        return PairChange(names[i], float(a[i]), float(b[i]), float(difference[i]))

    gains = [change(i) for i in order[:top] if gain[i] > 0]
    losses = [change(i) for i in worst[:top] if gain[i] < 0]
    return gains, losses


def _rows(values_a: np.ndarray, values_b: np.ndarray, means_a: np.ndarray, means_b: np.ndarray,
          unit_of_pair: Optional[np.ndarray], seed: int, resamples: int, confidence: float,
          threads: int) -> Tuple[Dict[str, MetricComparison], str]:
    """Every metric's row from both sides' values of the compared pairs (pairs x 14) and their means,
    and the interval's method. ``unit_of_pair`` is each pair's group, numbered from 0 in order of
    first appearance (None: each pair its own, resampled independently)."""
    count_pairs = len(values_a)
    # nan and inf values are part of the data (a hole left after filling), never a warning to print.
    with np.errstate(all="ignore"):
        finite = np.isfinite(values_a) & np.isfinite(values_b)
        difference = values_b - values_a
        grouped = unit_of_pair is not None
        if unit_of_pair is None:
            unit_of_pair = np.arange(count_pairs)
        units = int(unit_of_pair.max()) + 1
        columns = len(_ALL_NAMES)
        used_values = np.where(finite, difference, 0.0)
        sums = np.empty((columns, units))
        unit_counts = np.empty((columns, units))
        for m in range(columns):
            sums[m] = np.bincount(unit_of_pair, weights=used_values[:, m], minlength=units)
            unit_counts[m] = np.bincount(unit_of_pair, weights=finite[:, m], minlength=units)
        if grouped:
            method = _T_METHOD
        else:
            method = "paired bootstrap over pairs, percentile interval"
            # Only the metrics whose drawn pairs vary in number need their counts resampled.
            constant = [bool(finite[:, m].all()) for m in range(columns)]
            count_rows = [m for m in range(columns) if not constant[m]]
            resampled, resampled_counts = _bootstrap(sums, unit_counts[count_rows], seed, resamples, threads)

        rows = {}
        for m, name in enumerate(_ALL_NAMES):
            used = finite[:, m]
            count = int(used.sum())
            mean_a, mean_b = float(means_a[m]), float(means_b[m])
            if count == 0:
                rows[name] = MetricComparison(mean_a, mean_b, *([math.nan] * 7), pairs=0)
                continue
            d = difference[used, m]
            mean_difference = float(np.mean(d))
            if grouped:
                low, high = _t_interval(sums[m], unit_counts[m], mean_difference, confidence)
            else:
                if constant[m]:
                    means = resampled[m] / units
                else:
                    means = resampled[m] / resampled_counts[count_rows.index(m)]
                enough = np.count_nonzero(unit_counts[m]) >= 2
                low, high = _interval(means, confidence) if enough else (math.nan, math.nan)
            reference = mean_a if count == count_pairs else float(np.mean(values_a[used, m]))
            relative = mean_difference / reference if reference != 0 else math.nan
            gain = d if name in HIGHER_IS_BETTER else -d
            rows[name] = MetricComparison(
                mean_a, mean_b, mean_difference, low, high, relative,
                np.count_nonzero(gain > 0) / count, np.count_nonzero(gain < 0) / count,
                np.count_nonzero(d == 0) / count, count)
    return rows, method


def _units(labels: List[Hashable]) -> np.ndarray:
    """Each pair's group numbered from 0 in order of first appearance."""
    first: Dict[Hashable, int] = {}
    return np.array([first.setdefault(label, len(first)) for label in labels], dtype=np.intp)


#: The keyword arguments of ``compare`` that set how it compares (``report``'s ``compare_options``).
OPTIONS = ("groups", "resamples", "seed", "confidence", "min_depth", "max_depth", "crop")


def check_options(options: Mapping) -> None:
    """Refuses what ``compare`` would refuse of these settings (``OPTIONS`` only), before anything is read."""
    unknown = [k for k in options if k not in OPTIONS]
    if unknown:
        raise TypeError(f"compare options are {', '.join(OPTIONS)}, not {', '.join(map(repr, unknown))}")
    _settings(options.get("resamples", 10000), options.get("seed", 0), options.get("confidence", 0.95),
              options.get("groups", SEQUENCE))
    _protocol(options.get("min_depth"), options.get("max_depth"), options.get("crop"))


def _settings(resamples: object, seed: object, confidence: object, groups: object) -> Tuple[int, int, float]:
    resamples = _whole(resamples, "resamples", 1)
    seed = _whole(seed, "seed", 0)
    if isinstance(confidence, bool) or not isinstance(confidence, (int, float, np.floating)) or \
            not 0.0 < float(confidence) < 1.0:
        raise ValueError(f"confidence must be a number between 0 and 1 (both excluded), not {confidence!r}")
    if groups is not None and not callable(groups) and (
            isinstance(groups, (str, bytes)) or not hasattr(groups, "__len__")) and groups != SEQUENCE:
        raise ValueError(f'groups must be "{SEQUENCE}", None, a function of the pair\'s name or a sequence of one '
                         "label a pair")
    return resamples, seed, float(confidence)  # type: ignore[arg-type]


def compare(
    gt_dir: Union[PathLike, bytes],
    pred_a_dir: Union[PathLike, bytes],
    pred_b_dir: Union[PathLike, bytes],
    *,
    resamples: int = 10000,
    seed: int = 0,
    confidence: float = 0.95,
    workers: Optional[SupportsIndex] = None,
    progress: Optional[Callable[[int, int], None]] = None,
    errors: str = "raise",
    groups: Union[None, str, Callable[[str], Hashable], Sequence[Hashable]] = SEQUENCE,
    by: str = "abs_relative",
    top: int = 5,
    min_depth: Optional[float] = None,
    max_depth: Optional[float] = None,
    crop: Union[None, str, Sequence[float]] = None,
    client: object = None,
) -> Comparison:
    """Compares predictions B with predictions A on the same ground truth, pair by pair.

    Each side is scored by ``evaluate`` (the same pairing, the same bits); the two prediction
    directories must hold files of the same names, so that position k is the same image on both
    sides. For every metric the result holds both means, the mean difference B - A with its
    paired interval at ``confidence``, the relative change and the shares of pairs where B is
    better, worse or equal (see ``MetricComparison``).

    Pairs of one sequence are not independent, and are judged together. ``groups`` gives each
    pair its group: by default (``"sequence"``) the sequence its name carries (``sequence_of``)
    when every name carries one and some share one, else none; a function of the pair's name; a
    sequence of labels in pair order; or None, for independent pairs. The result's ``grouping``
    and ``grouping_note`` say which. With groups the interval is Student's t around the mean
    difference, with the groups' cluster-robust standard error and one degree of freedom fewer
    than the groups (with one pair a group, the textbook paired t interval): it keeps its level
    where a bootstrap over groups is too narrow. Independent pairs get the bootstrap's percentile
    interval: ``resamples`` resamples of the pairs with replacement, resample r taking the pairs
    floor(u * n) for the values u of row r of
    ``numpy.random.Generator(numpy.random.PCG64(seed)).random((resamples, n))``, its statistic
    the mean difference over the pairs it drew. The same seed gives the same numbers with any
    number of ``workers`` (the threads of the scoring and of the bootstrap). ``method`` names the
    interval used.

    ``errors="raise"`` raises ``grendlock.Error`` for the first pair that can't be scored,
    naming the side; ``errors="skip"`` leaves a pair that fails on either side out of both and
    lists it in ``skipped``. ``gains`` and ``losses`` hold up to ``top`` pairs of the metric
    ``by``. ``progress(done, total)`` counts the pairs of both sides. ``min_depth``,
    ``max_depth`` and ``crop`` score both sides under a published table's conventions (see
    ``Protocol``), as ``evaluate`` does; the result's ``protocol`` says so. ``client``, a
    ``distributed.Client``, scores both sides on its Dask cluster, as ``evaluate`` does, to the
    same bits; the bootstrap runs here. Whole-number arguments
    follow ``workers``' rule: a non-integer raises TypeError, one below its least ValueError.
    Nothing is printed.
    """
    if errors not in ("raise", "skip"):
        raise ValueError(f'errors must be "raise" or "skip", not {errors!r}')
    resamples, seed, confidence = _settings(resamples, seed, confidence, groups)
    top = _whole(top, "top", 0)
    if by not in _ALL_NAMES:
        raise ValueError(f"by must be one of {', '.join(_ALL_NAMES)}, not {by!r}")
    protocol = _protocol(min_depth, max_depth, crop)
    conventions = {}
    if protocol is not None:
        conventions = dict(min_depth=protocol.min_depth, max_depth=protocol.max_depth, crop=protocol.crop)
    threads = _resolve_workers(workers)
    gt, pred_a, pred_b = os.fsdecode(gt_dir), os.fsdecode(pred_a_dir), os.fsdecode(pred_b_dir)
    all_names = _check_listings(gt, pred_a, pred_b)
    labels, grouping, note = _labels(groups, all_names)

    total = 2 * len(all_names)
    sides = []
    for side, pred, offset in (("A", pred_a, 0), ("B", pred_b, len(all_names))):
        report = None if progress is None else (lambda done, _, offset=offset: progress(offset + done, total))
        try:
            sides.append(_evaluate(gt, pred, errors=errors, workers=workers, progress=report, client=client,
                                   **conventions))
        except Error as e:
            raise _side(e, side) from e
    a, b = sides
    known = set(all_names)
    if not known.issuperset(a.names) or not known.issuperset(b.names):
        raise Error(f"the files of {gt}, {pred_a} or {pred_b} changed during the comparison")

    scored_b = set(b.names)
    names = [name for name in a.names if name in scored_b]
    if not names:
        raise Error(f"no pair could be scored on both sides of {pred_a} and {pred_b}")
    reasons_a = {f.name: f.reason for f in a.failures}
    reasons_b = {f.name: f.reason for f in b.failures}
    compared = set(names)
    skipped = [SkippedPair(name, reasons_a.get(name), reasons_b.get(name))
               for name in all_names if name not in compared]

    pair_labels = None
    if labels is not None:
        # Each pair keeps its own group, whatever the pairs skipped before it.
        by_name = dict(zip(all_names, labels))
        pair_labels = [by_name[name] for name in names]
        if len(set(pair_labels)) < 2:  # left so by the pairs skipped
            if grouping == "given":
                raise _one_group(len(names))
            pair_labels, grouping = None, "none"
            note = f"independent pairs: the pairs compared are all of the one sequence {by_name[names[0]]}"
    with np.errstate(all="ignore"):
        values_a, means_a = _side_values(a, names)
        values_b, means_b = _side_values(b, names)
    rows, method = _rows(values_a, values_b, means_a, means_b, None if pair_labels is None else _units(pair_labels),
                         seed, resamples, confidence, threads)
    column = _ALL_NAMES.index(by)
    with np.errstate(all="ignore"):
        gains, losses = _changes(names, values_a[:, column], values_b[:, column], by, top)
    return Comparison(rows=rows, names=names, groups=pair_labels, method=method, resamples=resamples, seed=seed,
                      confidence=confidence, by=by, gains=gains, losses=losses, skipped=skipped, a=a, b=b,
                      protocol=protocol, grouping=grouping, grouping_note=note)
