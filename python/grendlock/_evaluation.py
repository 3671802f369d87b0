"""Directory pairs and lists of pairs scored into an Evaluation, here or on a cluster, with the checked evaluation
that the report makes of one reading."""

from __future__ import annotations

import html
import io
import json
import math
import os
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, Callable, List, NamedTuple, Optional, Sequence, SupportsIndex, Tuple, Union

import numpy as np

from . import _native
from ._arrays import Extra, Metrics
from ._common import (DEFINITIONS, EXTRA_NAMES, METRIC_NAMES, PUBLISHED_UNITS, Error, PathLike, Protocol, __version__,
                      _bound, _format32, _json_number, _protocol, _protocol_json, _resolve_workers, _whole, _within,
                      number)
from ._files import write_output

if TYPE_CHECKING:
    from ._checks import Problem

# The rows of the native statistics and the columns of a failed row's size, read by the names the
# core gives them.
_STATISTICS_ROWS = ("mean", "min", "max")
_MEAN, _MIN, _MAX = map(_native.statistics_rows.index, _STATISTICS_ROWS)
_SIZE_COLUMNS = ("width", "height")
_WIDTH, _HEIGHT = map(_native.size_columns.index, _SIZE_COLUMNS)

class FailedPair(NamedTuple):
    """A pair that ``evaluate(errors="skip")`` could not score."""

    name: str
    ground_truth: str
    prediction: str
    reason: str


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



def _header(name: str) -> str:
    unit, definition = DEFINITIONS[name]
    hover = f"{definition}" + (f" ({unit})" if unit else "")
    return f'<abbr title="{html.escape(hover)}">{name}</abbr>'


def summary_html(result: "Evaluation") -> str:
    """The summary table: the nine's mean, min and max as stats_depth.txt prints them, then the extras'."""
    rows = []
    for k, name in enumerate(METRIC_NAMES):
        unit = DEFINITIONS[name][0]
        rows.append(f'<tr><td class="n">{_header(name)}</td><td class="n">{unit}</td><td>{number(result.mean[k])}</td>'
                    f'<td>{number(result.min[k])}</td><td>{number(result.max[k])}</td></tr>')
    extra = np.asarray(result.extra, dtype=np.float64).reshape(-1, len(EXTRA_NAMES))
    for k, name in enumerate(EXTRA_NAMES):
        column = extra[:, k]
        finite = column[~np.isnan(column)]
        low = float(finite.min()) if len(finite) else math.nan
        high = float(finite.max()) if len(finite) else math.nan
        rows.append(f'<tr><td class="n">{_header(name)}</td><td class="n">{DEFINITIONS[name][0]}</td>'
                    f'<td>{number(result.extra_mean[k])}</td><td>{number(low)}</td><td>{number(high)}</td></tr>')
    return ('<table class="summary"><thead><tr><th class="n">metric</th><th class="n">unit</th><th>mean</th>'
            '<th>min</th><th>max</th></tr></thead><tbody>' + "".join(rows) + "</tbody></table>"
            f"<p>{len(result)} pairs, {int(np.sum(result.pixels))} scored pixels.</p>")


def checked_evaluation(gt: str, pred: str, *, errors: str = "raise", workers: Optional[int] = None,
                       progress: Optional[Callable[[int, int], None]] = None,
                       bin_width: float = 5.0) -> Tuple[List["Problem"], "Evaluation"]:
    """``grendlock.check(gt, pred)`` and ``grendlock.evaluate(gt, pred, errors=errors, profile=True,
    bin_width=bin_width)`` from one reading of every file: the same problems and the same bits, each pair
    scored from the images its check decoded. Directories that don't pair raise as ``evaluate`` does."""
    problems, result = _checked(gt, pred, errors=errors, workers=workers, progress=progress, bin_width=bin_width)
    return problems(), result


def _checked(gt: str, pred: str, *, errors: str, workers: Optional[int],
             progress: Optional[Callable[[int, int], None]],
             bin_width: float) -> Tuple[Callable[[], List["Problem"]], "Evaluation"]:
    """checked_evaluation's reading, the problems worded only when asked for: the report first sets its
    pictures drawing."""
    from . import _checks, _native

    threads = _resolve_workers(workers)
    width = _bound(bin_width, "bin_width", 0.0625, True)
    gt_bytes, pred_bytes = os.fsencode(gt), os.fsencode(pred)
    run = _native.check_and_score(gt_bytes, pred_bytes, threads, progress, width)
    listed = _listed_of(run["pairing"], os.fsdecode(gt_bytes), os.fsdecode(pred_bytes))
    result = _assemble(run["rows"], listed.names, listed.gt_files, listed.pred_files, listed.gt_shown,
                       listed.pred_shown, errors, None, listed.ignored)
    return lambda: _checks.problems_of(run["check"], gt_bytes, pred_bytes), result
