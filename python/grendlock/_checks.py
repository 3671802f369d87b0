"""The pre-flight check: every naming, format, scale and content mistake of a directory pair, before a long run."""

from __future__ import annotations

import os
import stat
from typing import Callable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from . import _native
from ._common import _resolve_workers

_COLOURS = {0: "gray", 2: "RGB", 3: "palette", 4: "gray + alpha", 6: "RGBA"}

# The core's file rows, their problems and its pair columns, read by the names the core gives
# them, so that a column it adds or moves can't shift these (a name it drops fails here).
_FILE_COLUMNS = ("problem", "errno", "width", "height", "bit_depth", "colour_type", "size")
_FILE_PROBLEMS = ("none", "unopenable", "not_regular", "not_png", "cut_header", "no_header", "undecodable",
                  "out_of_memory")
_PAIR_COLUMNS = ("measured", "ground_truth_has_depth", "pixels", "ground_truth_valid", "prediction_valid", "sampled",
                 "copied", "ratio", "fit", "mirrored_fit", "upside_down_fit", "turned_fit", "byte_swapped_fit",
                 "log_correlation", "ground_truth_near", "ground_truth_far", "prediction_near", "prediction_far",
                 "clockwise_fit", "anticlockwise_fit", "transposed_fit", "anti_transposed_fit", "inverse_fit",
                 "shift_fit", "shift_right", "shift_down", "prediction_values", "ground_truth_values", "edge_fit")
_PROBLEM, _ERRNO, _WIDTH, _HEIGHT, _BIT_DEPTH, _COLOUR, _SIZE = map(_native.file_columns.index, _FILE_COLUMNS)
(_NONE, _UNOPENABLE, _NOT_REGULAR, _NOT_PNG, _CUT_HEADER, _NO_HEADER, _UNDECODABLE,
 _NO_MEMORY) = map(_native.file_problems.index, _FILE_PROBLEMS)
(_MEASURED, _HAS_DEPTH, _PIXELS, _GT_VALID, _PRED_VALID, _SAMPLED, _COPIED, _RATIO, _FIT, _MIRRORED,
 _UPSIDE_DOWN, _TURNED, _BYTE_SWAPPED, _LOG_CORRELATION, _GT_NEAR, _GT_FAR, _PRED_NEAR, _PRED_FAR,
 _CLOCKWISE, _ANTICLOCKWISE, _TRANSPOSED, _ANTI_TRANSPOSED, _INVERSE_FIT, _SHIFT_FIT, _SHIFT_RIGHT, _SHIFT_DOWN,
 _PRED_VALUES, _GT_VALUES, _EDGE_FIT) = map(_native.pair_columns.index, _PAIR_COLUMNS)

# Far better: a fit under half the prediction's own. Honest predictions, even weak ones, fit
# best as they are; a mirror, a byte swap or a neighbour's ground truth fits them worse.
_FAR_BETTER = 0.5
_NEIGHBOUR_BETTER = 0.75  # a neighbour's ground truth, on thumbnails, which blur a frame's change
_AS_WELL = 0.7  # own thumbnail fit over the others': honest ones are at most 0.4
# A thumbnail fit to its own ground truth within this is of that scene, however alike the others
# are (a wall, a floor): honest predictions fit from about 0.02, other scenes from about 0.1.
_SAME_SCENE = 0.02
_INVERSE = -0.5  # log correlation: honest predictions are above +0.5, inverse depth near -1
_CROSS_SAMPLE = 500  # pairs the cross-pair tests look at, at most: evenly spread beyond
_FEW_VALUES = 4  # a prediction with this many distinct depths or fewer is "constant"
_SPANNED = 1.25  # "constant" needs a ground truth whose 95th percentile is this far past its 5th
_SHORTEST_SHIFT = 3  # pixels: a shift of the frame named, at least
# A shift that few pairs hold: a heavy blur on a small frame, against a ground truth on one side of
# its edges, fits some shift of 3 px nearly half as well; a crop moves every frame alike.
_LONE_SHIFT = 0.4
# Sampled pixels a pair needs to be named alone for a relation or a handful of depths: a median of
# a dozen fits some turn of the frame far better by chance, and a dozen depths round to a handful.
_FEWEST_SAMPLED = 32
_RELATIVE = 2.0  # the pairs' ratios' 90th over 10th percentile beyond which depth is relative
_OTHERS = 8  # other pairs' ground truths each of them is set against
_LISTED = 10  # names that a folded problem spells out


class Problem(NamedTuple):
    """One mistake that ``check`` found: a short ``kind``, a one-line ``message`` naming the files."""

    kind: str
    message: str
    files: Tuple[str, ...]


def _describe(row: np.ndarray) -> str:
    colour = _COLOURS.get(int(row[_COLOUR]), f"colour type {int(row[_COLOUR])}")
    return f"{int(row[_BIT_DEPTH])}-bit {colour}, {int(row[_WIDTH])} x {int(row[_HEIGHT])}"


def _is_depth_map(row: np.ndarray) -> bool:
    return row[_PROBLEM] == _NONE and row[_BIT_DEPTH] == 16 and row[_COLOUR] == 0


def _file_type(path: str) -> str:
    try:
        mode = os.lstat(path).st_mode
    except OSError:
        return "not a regular file"
    for test, what in ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
                       (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")):
        if test(mode):
            return f"{what}, not a regular file"
    return "not a regular file"


def _unreadable_reason(row: np.ndarray, reason: bytes, path: str) -> str:
    problem = int(row[_PROBLEM])
    if problem == _UNOPENABLE:
        return os.strerror(int(row[_ERRNO]))
    if problem == _NOT_REGULAR:
        return _file_type(path)
    if problem == _NOT_PNG:
        return "not a PNG file (it is empty)" if row[_SIZE] == 0 else "not a PNG file"
    if problem == _CUT_HEADER:
        return f"cut short in its PNG header, after {int(row[_SIZE])} bytes"
    if problem == _NO_HEADER:
        return f"its first chunk is {os.fsdecode(reason)!r}, not the header chunk IHDR"
    if problem == _NO_MEMORY:
        return "out of memory"
    return os.fsdecode(reason)


def ignored_files(directory: bytes) -> List[bytes]:
    """Names that end in ".png" in another case (".PNG", ".Png"): the pairing never reads them."""
    return _native.ignored_names(directory)


def _likely_cause(ratio: float) -> str:
    if 0.75 * 1000 / 256 <= ratio <= 1.25 * 1000 / 256:
        return "millimetres stored as they are, where the format wants metres x 256"
    if 0.75 * 100 / 256 <= ratio <= 1.25 * 100 / 256:
        return "centimetres stored as they are (x 100 / 256), where the format wants metres x 256"
    if ratio <= 2 / 256:
        return "metres stored without the x 256"
    if 0.75 * 256 <= ratio <= 1.25 * 256:
        return ("samples not divided by 256: ground truth stored without the x 256, or predictions x 256 "
                "once too often")
    return _OTHER_SCALE


_OTHER_SCALE = "a unit or scale that differs from the ground truth's"


def check(
    gt_dir: "os.PathLike[str] | str | bytes",
    pred_dir: "os.PathLike[str] | str | bytes",
    *,
    workers: Optional[int] = None,
    progress: Optional[Callable[[int, int], None]] = None,
) -> List[Problem]:
    """Every problem that would make the command line fail or score the wrong thing, not only the first.

    Reads every file of both directories once, on ``workers`` native threads (default: the CPUs
    this process may use), as the command line reads them (a FIFO or device named ``*.png`` is
    reported, never waited on): names present on one side only and the mispairing they cause,
    names the pairing never reads, files that aren't 16-bit gray (with what they are) or not of
    their ground truth's size, unreadable files, ground truths without any valid depth, and
    directories that look swapped; and pair by pair: a wrong unit (with its likely cause:
    millimetres, centimetres, metres without the x 256, samples not divided by 256, or relative
    depth, one factor a pair), byte-swapped samples, inverse depth, predictions mirrored, turned
    or (on square frames) transposed, moved in their frame (``misaligned``, "shifted 8 px right
    in the frame"), of one depth or a handful (``constant``), a frame or more off in a sequence
    (``shifted``, "offset +1"), of other scenes, or copied from the ground truth. A kind held by
    a few pairs names each on a line of its own; one held by most, or by more than 10, is one
    line. An empty list means that the command line will pair and read every file, and that the
    predictions look like predictions of their ground truths.
    ``progress(done, total)`` is called on the calling thread, about ten times a second, with the
    pairs (and files without a partner) read; an exception it raises, or Ctrl-C, stops the check
    and propagates.
    """
    workers = _resolve_workers(workers)
    gt_bytes, pred_bytes = os.fsencode(gt_dir), os.fsencode(pred_dir)
    return problems_of(_native.check(gt_bytes, pred_bytes, workers, progress), gt_bytes, pred_bytes, workers)


def problems_of(run: dict, gt_bytes: bytes, pred_bytes: bytes, workers: Optional[int] = None) -> List[Problem]:
    """``check``'s problems from the core's arrays of a check of these directories."""
    gt, pred = os.fsdecode(gt_bytes), os.fsdecode(pred_bytes)
    if run["failure"] in ("ground_truth_listing", "prediction_listing"):
        side, directory = ("ground-truth", gt) if run["failure"] == "ground_truth_listing" else ("prediction", pred)
        return [Problem("unlistable", f"{side} directory {directory} can't be listed: "
                        f"{os.strerror(run['listing_error'])}", (directory,))]
    gt_files, pred_files = run["ground_truth_files"], run["prediction_files"]
    problems = _ignored_problems(gt_bytes, pred_bytes)
    if not gt_files or not pred_files:
        if not gt_files and not pred_files:
            return [Problem("empty", f"no PNG files in {gt} and {pred}", (gt, pred))] + problems
        empty, full, count = (gt, pred, len(pred_files)) if not gt_files else (pred, gt, len(gt_files))
        return [Problem("empty", f"{empty} holds no PNG file and {full} {count}: the command line stops at once "
                        "(\"Number of groundtruth ... mismatch!\")", (empty,))] + problems
    problems += _naming_problems(gt, pred, gt_files, pred_files)
    gt_paths, pred_paths = _Paths(gt, gt_files), _Paths(pred, pred_files)
    problems += _file_problems(run, gt_paths, pred_paths)
    numbers = run["pairs"]
    pairs = len(numbers)
    matched = np.fromiter((gt_files[k] == pred_files[k] for k in range(pairs)), dtype=bool, count=pairs)
    use = np.flatnonzero(matched & (numbers[:, _MEASURED] == 1) & (numbers[:, _HAS_DEPTH] == 1))
    thumbnails = _Thumbnails(run, gt_bytes, pred_bytes, workers)
    problems += _content_problems(gt, pred, numbers, thumbnails, use, gt_paths, pred_paths)
    return problems


class _Thumbnails:
    """The pairs' thumbnails by pair and side (0 ground truth, 1 prediction), as ``thumbnails[pairs, side]``.

    The core keeps those the cross-pair tests ask for when every pair takes part; where some don't,
    the others asked for are read again, once each.
    """

    def __init__(self, run: dict, gt_bytes: bytes, pred_bytes: bytes, workers: Optional[int]) -> None:
        # Pair k's are row slot[k] of chunks[chunk[k]]: chunk 0 the core's, each later one read again.
        self.chunks = [run["thumbnails"]]
        self.slot = run["thumbnail_slot"].copy()
        self.chunk = np.where(self.slot >= 0, 0, -1)
        self.gt, self.pred = gt_bytes, pred_bytes
        self.gt_files, self.pred_files = run["ground_truth_files"], run["prediction_files"]
        self.workers = workers

    def __getitem__(self, key: Tuple[np.ndarray, int]) -> np.ndarray:
        pairs, side = key
        pairs = np.asarray(pairs)
        missing = np.unique(pairs[self.chunk[pairs] < 0])
        if missing.size:
            self.chunks.append(_native.check_thumbnails(
                [os.path.join(self.gt, self.gt_files[k]) for k in missing],
                [os.path.join(self.pred, self.pred_files[k]) for k in missing], _resolve_workers(self.workers)))
            self.chunk[missing] = len(self.chunks) - 1
            self.slot[missing] = np.arange(missing.size)
        out = np.empty((pairs.size,) + self.chunks[0].shape[2:], dtype=np.float32)
        for c in np.unique(self.chunk[pairs]):
            at = self.chunk[pairs] == c
            out[at] = self.chunks[c][self.slot[pairs[at]], side]
        return out


class _Paths:
    """A directory's files by position, as display paths, made only for the few that a message names."""

    def __init__(self, directory: str, names: Sequence[bytes]) -> None:
        self.directory, self.names = directory, names

    def __len__(self) -> int:
        return len(self.names)

    def __getitem__(self, k: int) -> str:
        return os.path.join(self.directory, os.fsdecode(self.names[k]))


class _Picked:
    """Some of a sequence's items, by their position among those picked, made only when asked for."""

    def __init__(self, items: Sequence[str], picked: np.ndarray) -> None:
        self.items, self.picked = items, picked

    def __len__(self) -> int:
        return len(self.picked)

    def __getitem__(self, k: int) -> str:
        return self.items[int(self.picked[k])]


def _ignored_problems(gt: bytes, pred: bytes) -> List[Problem]:
    problems = []
    for side, directory in (("ground-truth", gt), ("prediction", pred)):
        names = [os.fsdecode(n) for n in ignored_files(directory)]
        if names:
            shown = ", ".join(names[:_LISTED]) + (", ..." if len(names) > _LISTED else "")
            paths = tuple(os.path.join(os.fsdecode(directory), n) for n in names)
            problems.append(Problem(
                "ignored_files",
                f"{len(names)} file{'s' if len(names) != 1 else ''} in the {side} directory {os.fsdecode(directory)} "
                f"end in another case of \".png\" ({shown}): the pairing reads only names ending in \".png\" "
                "and leaves them out; rename them",
                paths))
    return problems


def _folded(kind: str, paths: Sequence[str], one: Callable[[str], str], many: str) -> List[Problem]:
    if len(paths) <= _LISTED:
        return [Problem(kind, one(p), (p,)) for p in paths]
    names = ", ".join(os.path.basename(p) for p in paths[:_LISTED])
    return [Problem(kind, f"{len(paths)} {many} ({names}, ...)", tuple(paths))]


def _naming_problems(gt: str, pred: str, gt_files: Sequence[bytes], pred_files: Sequence[bytes]) -> List[Problem]:
    problems = []
    gt_set, pred_set = set(gt_files), set(pred_files)

    def path(directory: str, name: bytes) -> str:
        return os.path.join(directory, os.fsdecode(name))

    if len(gt_files) != len(pred_files):
        problems.append(Problem(
            "count_mismatch",
            f"{gt} holds {len(gt_files)} PNG files and {pred} {len(pred_files)}: the command line stops "
            "at once (\"Number of groundtruth ... mismatch!\")",
            (gt, pred)))
    if not (gt_set & pred_set):
        problems.append(Problem(
            "names_differ",
            f"no name is on both sides: ground truth {os.fsdecode(gt_files[0])} ... {os.fsdecode(gt_files[-1])}, "
            f"prediction {os.fsdecode(pred_files[0])} ... {os.fsdecode(pred_files[-1])}",
            (gt, pred)))
    else:
        problems += _folded("missing_prediction", [path(gt, n) for n in gt_files if n not in pred_set],
                            lambda p: f"{p} has no prediction of that name in {pred}",
                            f"ground truths have no prediction of their name in {pred}")
        problems += _folded("extra_prediction", [path(pred, n) for n in pred_files if n not in gt_set],
                            lambda p: f"{p} has no ground truth of that name in {gt}",
                            f"predictions have no ground truth of their name in {gt}")
    if len(gt_files) == len(pred_files):
        crossed = [k for k, (g, p) in enumerate(zip(gt_files, pred_files)) if g != p]
        if crossed:
            g, p = path(gt, gt_files[crossed[0]]), path(pred, pred_files[crossed[0]])
            problems.append(Problem(
                "mispaired",
                f"pairing by sorted position joins {len(crossed)} of {len(gt_files)} ground truths with a prediction "
                f"of another name, the first {g} with {p}",
                (g, p)))
    return problems


def _file_problems(run: dict, gt_paths: Sequence[str], pred_paths: Sequence[str]) -> List[Problem]:
    files, reasons, numbers = run["files"], run["reasons"], run["pairs"]
    pairs = len(numbers)
    gt_rows, pred_rows = files[0:2 * pairs:2], files[1:2 * pairs:2]

    def depth(rows):
        return (rows[:, _PROBLEM] == _NONE) & (rows[:, _BIT_DEPTH] == 16) & (rows[:, _COLOUR] == 0)

    same_size = (gt_rows[:, _WIDTH] == pred_rows[:, _WIDTH]) & (gt_rows[:, _HEIGHT] == pred_rows[:, _HEIGHT])
    fine = depth(gt_rows) & depth(pred_rows) & same_size
    no_depth = (numbers[:, _MEASURED] == 1) & (numbers[:, _HAS_DEPTH] == 0)
    problems = []
    for k in np.flatnonzero(~fine | no_depth):
        g, p = gt_rows[k], pred_rows[k]
        gt_path, pred_path = gt_paths[k], pred_paths[k]
        if g[_PROBLEM] != _NONE:
            why = _unreadable_reason(g, reasons.get(2 * int(k), b""), gt_path)
            problems.append(Problem("unreadable", f"ground truth {gt_path} can't be read: {why}", (gt_path,)))
        elif not _is_depth_map(g):
            problems.append(Problem("ground_truth_format", f"ground truth {gt_path} is {_describe(g)}, not 16-bit "
                                    "gray: its values are not depths x 256", (gt_path,)))
        elif no_depth[k]:
            problems.append(Problem("no_valid_depth", f"ground truth {gt_path} has no valid depth: the command line "
                                    "stops there", (gt_path,)))
        if p[_PROBLEM] != _NONE:
            why = _unreadable_reason(p, reasons.get(2 * int(k) + 1, b""), pred_path)
            problems.append(Problem("unreadable", f"prediction {pred_path} can't be read: {why}", (pred_path,)))
        elif not _is_depth_map(p):
            size = f" of {int(g[_WIDTH])} x {int(g[_HEIGHT])}" if g[_PROBLEM] == _NONE else ""
            problems.append(Problem("prediction_format", f"prediction {pred_path} is {_describe(p)}; the command "
                                    f"line stops there: it needs 16-bit gray{size}", (pred_path,)))
        elif g[_PROBLEM] == _NONE and not same_size[k]:
            problems.append(Problem("prediction_size", f"prediction {pred_path} is {int(p[_WIDTH])} x "
                                    f"{int(p[_HEIGHT])}, its ground truth {gt_path} {int(g[_WIDTH])} x "
                                    f"{int(g[_HEIGHT])}", (pred_path, gt_path)))
    longer = gt_paths if len(gt_paths) > pairs else pred_paths
    for j in np.flatnonzero(files[2 * pairs:, _PROBLEM] != _NONE):
        row, path = files[2 * pairs + j], longer[pairs + int(j)]
        why = _unreadable_reason(row, reasons.get(2 * pairs + int(j), b""), path)
        problems.append(Problem("unreadable", f"{path} can't be read: {why}", (path,)))
    return problems


def _row_medians(values: np.ndarray) -> np.ndarray:
    """Each row's upper middle finite value (as the core takes its medians), NaN for a row without any."""
    ordered = np.sort(values, axis=1)  # NaN last
    count = np.sum(np.isfinite(values), axis=1)
    middle = ordered[np.arange(len(values)), np.minimum(count // 2, values.shape[1] - 1)]
    return np.where(count > 0, middle, np.nan)


def _thumbnail_fits(pred: np.ndarray, gt: np.ndarray) -> np.ndarray:
    """Scale-free fits of prediction thumbnails to ground-truth thumbnails, row by row.

    The mean of |q / median(q) - 1| over the blocks, each capped at 1, q being the prediction's block
    over the ground truth's: scenes alike in their layout differ in a minority of blocks (their
    things), which a median would leave out, as it does a misaligned frame's edges.
    """
    with np.errstate(invalid="ignore", divide="ignore"):
        q = pred / gt
        q[~(np.isfinite(q) & (gt > 0))] = np.nan
        m = _row_medians(q)
        errors = np.minimum(np.abs(q / m[:, None] - 1.0), 1.0)
        counts = np.sum(np.isfinite(errors), axis=1)
        fits = np.where(counts > 0, np.nansum(errors, axis=1) / np.maximum(counts, 1), np.nan)
    fits[np.sum(np.isfinite(q), axis=1) < 8] = np.nan
    return fits


def _sample(count: int, limit: int) -> np.ndarray:
    return np.unique(np.linspace(0, count - 1, min(count, limit)).round().astype(int))


def _names(paths: Sequence[str], total: int) -> str:
    if len(paths) == total:
        return "every pair"
    shown = ", ".join(os.path.basename(p) for p in paths[:_LISTED])
    return shown + (f", ... and {len(paths) - _LISTED} more" if len(paths) > _LISTED else "")


def _per_pair(kind: str, holds: Sequence[int], looked: int, one: Callable[[int], str],
              many: Callable[[int], str], paths: Sequence[str]) -> List[Problem]:
    """A kind's problems: one a pair, each naming its pair, or one line when it holds for most pairs or many.

    ``holds`` are the positions (into ``paths``) it holds for, of ``looked`` pairs looked at;
    ``one(k)`` says it of the pair at k, ``many(count)`` of all of them (the names are added).
    """
    if not holds:
        return []
    count = len(holds)
    if count * 2 > looked or count > _LISTED:
        files = tuple(paths[k] for k in holds)
        return [Problem(kind, f"{many(count)} ({_names(files, len(paths))})", files)]
    return [Problem(kind, f"{one(k)} ({count} of {looked} pairs looked at)", (paths[k],)) for k in holds]


# The relations a prediction may hold to its ground truth, each with its fit's column: the
# symmetries of the frame (the last four on square frames only), then the values' own.
_SYMMETRIES = ((_MIRRORED, "mirrored left-right"), (_UPSIDE_DOWN, "upside down"),
               (_TURNED, "turned half a turn (mirrored both ways)"), (_CLOCKWISE, "turned a quarter clockwise"),
               (_ANTICLOCKWISE, "turned a quarter anticlockwise"),
               (_TRANSPOSED, "transposed (mirrored across the diagonal from the top left)"),
               (_ANTI_TRANSPOSED, "mirrored across the diagonal from the top right"))
_RELATIONS = tuple(c for c, _ in _SYMMETRIES) + (_SHIFT_FIT, _BYTE_SWAPPED, _INVERSE_FIT)


def _shift_text(right: int, down: int) -> str:
    parts = []
    if right:
        parts.append(f"{abs(right)} px {'right' if right > 0 else 'left'}")
    if down:
        parts.append(f"{abs(down)} px {'down' if down > 0 else 'up'}")
    return "shifted " + " and ".join(parts) + " in the frame"


def _most_of(flags: np.ndarray) -> bool:
    return int(flags.sum()) * 2 > flags.size


def _others(thumbnails, use, positions) -> Tuple[np.ndarray, np.ndarray]:
    """Each sampled prediction's thumbnail fit to its own ground truth and the median to others at least 4 away."""
    n = use.size
    preds = thumbnails[use[positions], 1].reshape(positions.size, -1)
    own = _thumbnail_fits(preds, thumbnails[use[positions], 0].reshape(positions.size, -1))
    others = np.full((positions.size, _OTHERS), np.nan)
    for c in range(_OTHERS):
        # Others at least four pairs away, so that a sequence's neighbours don't count as others.
        target = (positions + 4 + (c * max(n - 7, 1)) // _OTHERS) % n
        away = np.abs(target - positions) > 3
        column = _thumbnail_fits(preds, thumbnails[use[target], 0].reshape(positions.size, -1))
        others[away, c] = column[away]
    other = np.full(positions.size, np.nan)
    known = np.isfinite(others).any(axis=1)
    with np.errstate(invalid="ignore"):
        other[known] = np.nanmedian(others[known], axis=1)
    return own, other


def _mostly_unrelated(positions, own, other, plain) -> bool:
    """Whether most of the ``plain`` pairs' predictions fit other pairs' ground truths about as well as their own."""
    if plain.size < 5:
        return False
    known = np.isfinite(own) & np.isfinite(other) & plain[positions]
    with np.errstate(invalid="ignore"):
        return bool(known.any()) and _most_of((own[known] > _AS_WELL * other[known]) & (own[known] > _SAME_SCENE))


def _content_problems(gt, pred, numbers, thumbnails, use, gt_paths, pred_paths) -> List[Problem]:
    if use.size == 0:
        return []
    problems = []
    m = numbers[use]
    n = use.size
    paths = _Picked(pred_paths, use)  # by position among the pairs looked at
    fit = m[:, _FIT]

    copied = m[:, _COPIED] == 1
    problems += _per_pair(
        "copied_ground_truth", np.flatnonzero(copied).tolist(), n,
        lambda k: f"prediction {paths[k]} equals its ground truth at every scored pixel: the ground truth copied "
                  "as the prediction? It scores a perfect 0",
        lambda c: f"{c} of {n} predictions equal their ground truth at every scored pixel, the first "
                  f"{paths[int(np.flatnonzero(copied)[0])]}: the ground truth copied as the prediction? "
                  "It scores a perfect 0",
        paths)
    # One depth, or a handful, where the ground truth holds more: no fit tells anything of it.
    enough = m[:, _SAMPLED] >= _FEWEST_SAMPLED
    # A wall seen square on spans a sensor's noise, more values than a handful but no range that a
    # handful of samples (4 / 256 m) could not hold honestly.
    few = (~copied & (m[:, _PRED_VALUES] >= 1) & (m[:, _PRED_VALUES] <= _FEW_VALUES)
           & (m[:, _GT_VALUES] > _FEW_VALUES) & (m[:, _GT_FAR] > _SPANNED * m[:, _GT_NEAR]))
    constant = few & (enough | _most_of(few))

    def values(k: int) -> str:
        v = int(m[k, _PRED_VALUES])
        return "one depth" if v == 1 else f"only {v} depths"

    problems += _per_pair(
        "constant", np.flatnonzero(constant).tolist(), n,
        lambda k: f"prediction {paths[k]} holds {values(k)} at the {int(m[k, _SAMPLED])} scored pixels looked at, "
                  "where its ground truth holds many: likely an output never written, or a model that collapsed",
        lambda c: f"{c} of {n} predictions in {pred} hold one depth or a handful (at most {_FEW_VALUES}) at the "
                  "scored pixels looked at, where their ground truth holds many: likely outputs never written, "
                  "or a model that collapsed",
        paths)

    # Each pair's best relation, when it fits far better than the prediction as it is; a few pairs
    # alone only where most predictions fit their own ground truth better than others': a
    # prediction of another scene fits some turn or shift of its frame far better by chance.
    with np.errstate(invalid="ignore", divide="ignore"):
        fits = m[:, list(_RELATIONS)].copy()
        # A blurred prediction against a ground truth on one side of its edges (a sensor's, which
        # misses the sky) fits a pixel or two off better: shorter shifts are not named.
        short = np.maximum(np.abs(m[:, _SHIFT_RIGHT]), np.abs(m[:, _SHIFT_DOWN])) < _SHORTEST_SHIFT
        fits[short, _RELATIONS.index(_SHIFT_FIT)] = np.nan
        # The shift's fit is of the edges, set against the prediction's own edge fit.
        base = np.repeat(fit[:, None], len(_RELATIONS), axis=1)
        base[:, _RELATIONS.index(_SHIFT_FIT)] = m[:, _EDGE_FIT]
        gains = np.where(np.isfinite(fits) & (base > 0), fits / base, np.inf)
        best = np.argmin(gains, axis=1)
        gain = gains[np.arange(n), best]
        candidate = np.where(~copied & ~constant & np.isfinite(fit) & (gain < _FAR_BETTER),
                             np.asarray(_RELATIONS)[best], -1)
        correlation = m[:, _LOG_CORRELATION]
        # Depth falling where the ground truth's rises, better fitted inverted if not far better.
        inverse_only = (~copied & ~constant & (candidate == -1) & (correlation < _INVERSE)
                        & (m[:, _INVERSE_FIT] < fit))
    candidate[inverse_only & _most_of(inverse_only)] = _INVERSE_FIT
    common = [c for c in set(candidate[candidate >= 0].tolist()) if int(np.sum(candidate == c)) * 2 > n]
    if _SHIFT_FIT not in common:
        candidate[(candidate == _SHIFT_FIT) & ~(gain < _LONE_SHIFT)] = -1
    positions = _sample(n, _CROSS_SAMPLE)
    own, other = _others(thumbnails, use, positions)
    alone = _mostly_unrelated(positions, own, other, ~copied & ~constant & ~np.isin(candidate, common))
    relation = np.where(np.isin(candidate, common) | ((not alone) & enough), candidate, -1)
    # Where most pairs hold one symmetry, the rest that fit clearly better under it hold it too (not
    # a shift: some shift of the many tried fits any pair a little better).
    for c in common:
        if c != _SHIFT_FIT:
            with np.errstate(invalid="ignore"):
                relation[(relation == -1) & ~copied & ~constant & (m[:, c] < _NEIGHBOUR_BETTER * fit)] = c

    for column, how in _SYMMETRIES:
        holds = np.flatnonzero(relation == column).tolist()
        problems += _per_pair(
            "flipped", holds, n,
            lambda k, how=how, column=column:
                f"prediction {paths[k]} fits its ground truth far better {how} (fit {m[k, column]:.3g} against "
                f"{fit[k]:.3g} as it is): likely saved {how}",
            lambda c, how=how, holds=holds, column=column:
                f"the predictions in {pred} fit their ground truth far better {how} in {c} of {n} pairs looked at "
                f"(fit {np.median(m[holds, column]):.3g} against {np.median(fit[holds]):.3g} as they are): "
                f"likely saved {how}",
            paths)

    # A camera moving along a sequence shifts its frame too: where a neighbour's ground truth fits
    # as well, the pair is a frame off, not misaligned.
    plain = ~copied & ~constant & (relation == -1)
    directories_swapped = _swapped_problems(gt, pred, m)
    cross, neighbours = [], np.zeros(n, dtype=bool)
    if not directories_swapped:  # swapped directories set a sensor's depths against a model's: no fit to others tells
        cross, neighbours = _cross_pair_problems(gt, pred, thumbnails, use, plain | (relation == _SHIFT_FIT), alone,
                                                 enough, gt_paths, paths, positions, own, other)
    # Most pairs a frame off: the camera's motion is what shifts their frames.
    relation[(neighbours if 2 * int(neighbours.sum()) <= n else True) & (relation == _SHIFT_FIT)] = -1
    shifted = np.flatnonzero(relation == _SHIFT_FIT).tolist()

    def amount(k: int) -> str:
        return _shift_text(int(m[k, _SHIFT_RIGHT]), int(m[k, _SHIFT_DOWN]))

    def most_amount(c: int) -> str:
        texts = [amount(k) for k in shifted]
        common = max(set(texts), key=lambda t: (texts.count(t), t))
        return common if texts.count(common) == c else f"most often {common}, in {texts.count(common)}"

    problems += _per_pair(
        "misaligned", shifted, n,
        lambda k: f"prediction {paths[k]} fits its ground truth far better {amount(k)} (fit {m[k, _SHIFT_FIT]:.3g} "
                  f"against {m[k, _EDGE_FIT]:.3g} as it is, means near edges): likely cropped, padded or resized off its ground truth's frame",
        lambda c: f"the predictions in {pred} fit their ground truth far better shifted in the frame in {c} of {n} "
                  f"pairs looked at ({most_amount(c)}; fit {np.median(m[shifted, _SHIFT_FIT]):.3g} against "
                  f"{np.median(m[shifted, _EDGE_FIT]):.3g} as they are, means near edges): likely cropped, padded or resized off the ground "
                  "truth's frame",
        paths)

    swapped = np.flatnonzero(relation == _BYTE_SWAPPED).tolist()
    problems += _per_pair(
        "byte_swapped", swapped, n,
        lambda k: f"prediction {paths[k]} fits its ground truth far better with each sample's two bytes exchanged "
                  f"(fit {m[k, _BYTE_SWAPPED]:.3g} against {fit[k]:.3g} as it is): likely samples written "
                  "little-endian, where PNG wants big-endian",
        lambda c: f"the predictions in {pred} fit their ground truth far better with each sample's two bytes "
                  f"exchanged in {c} of {n} pairs looked at (fit {np.median(m[swapped, _BYTE_SWAPPED]):.3g} against "
                  f"{np.median(fit[swapped]):.3g} as they are): likely samples written little-endian, where PNG "
                  "wants big-endian",
        paths)

    inverse = np.flatnonzero(relation == _INVERSE_FIT).tolist()
    problems += _per_pair(
        "inverse_depth", inverse, n,
        lambda k: f"the depth of prediction {paths[k]} falls where its ground truth's rises (correlation of the "
                  f"logarithms {correlation[k]:.2f}): likely disparity or inverse depth saved as depth; save depth "
                  "(metres x 256)",
        lambda c: f"the depth of the predictions in {pred} falls where their ground truth's rises in {c} of {n} "
                  f"pairs looked at (correlation of the logarithms {np.median(correlation[inverse]):.2f}): likely "
                  "disparity or inverse depth saved as depth; save depth (metres x 256)",
        paths)

    # A turned, shifted or inverted prediction's ratios compare other places: only the rest tell a scale.
    problems += _scale_problems(pred, m, plain & ~neighbours, paths)
    return problems + directories_swapped + cross


def _scale_problems(pred, m, plain, paths) -> List[Problem]:
    ratios = m[:, _RATIO]
    looked = np.flatnonzero(plain & np.isfinite(ratios))
    if looked.size == 0:
        return []
    n = looked.size
    r = ratios[looked]
    low, high = np.quantile(r, 0.1), np.quantile(r, 0.9)
    # A few pairs in millimetres among many in metres spread the ratios too: only the pairs that no
    # unit explains tell relative depth.
    rest = np.array([0.5 <= x <= 2.0 or _likely_cause(float(x)) == _OTHER_SCALE for x in r])
    if int(rest.sum()) >= 4 and np.quantile(r[rest], 0.9) > _RELATIVE * np.quantile(r[rest], 0.1):
        files = tuple(paths[k] for k in looked)
        return [Problem(
            "scale",
            f"the predictions in {pred} are between {low:.3g} and {high:.3g} times their ground truth in the {n} pairs "
            "looked at (10th and 90th percentiles of each pair's median over scored pixels): one factor a pair, "
            "different between pairs: relative depth; scale each prediction to metres before it is saved",
            files)]
    problems = []
    wrong = [int(k) for k in looked if not 0.5 <= ratios[k] <= 2.0]
    causes = {}
    for k in wrong:
        causes.setdefault(_likely_cause(float(ratios[k])), []).append(k)
    for cause, holds in causes.items():
        problems += _per_pair(
            "scale", holds, n,
            lambda k, cause=cause: f"prediction {paths[k]} is {ratios[k]:.3g} times its ground truth (median over "
                                   f"scored pixels): likely {cause}",
            lambda c, cause=cause, holds=holds:
                f"the predictions in {pred} are {np.median(ratios[holds]):.3g} times their ground truth (median over "
                f"scored pixels) in {c} of {n} pairs looked at: likely {cause}",
            paths)
    return problems


def _swapped_problems(gt, pred, m) -> List[Problem]:
    pixels = m[:, _PIXELS]
    gt_share = float(np.mean(m[:, _GT_VALID] / pixels))
    pred_share = float(np.mean(m[:, _PRED_VALID] / pixels))
    gt_far, pred_far = m[:, _GT_FAR], m[:, _PRED_FAR]
    both = np.isfinite(gt_far) & np.isfinite(pred_far)
    if not both.any():
        return []
    gt_reach, pred_reach = float(np.median(gt_far[both])), float(np.median(pred_far[both]))
    # A dense prediction fills the sky and the far background, where a sensor returns nothing: the
    # side that is denser and reaches farther holds the predictions.
    if pred_share < 0.5 * gt_share and gt_reach > 1.25 * pred_reach:
        return [Problem(
            "swapped",
            f"the predictions in {pred} have a depth at {100 * pred_share:.0f} % of their pixels and reach "
            f"{pred_reach:.3g} m, the ground truths in {gt} at {100 * gt_share:.0f} % and {gt_reach:.3g} m "
            "(95th percentiles): are the two directories swapped?",
            (gt, pred))]
    return []


def _cross_pair_problems(gt, pred, thumbnails, use, plain, alone, enough, gt_paths, paths, positions, own,
                         other) -> Tuple[List[Problem], np.ndarray]:
    """Predictions of a neighbouring frame (``shifted``) or of other scenes (``unrelated``), pair by pair.

    Thumbnails of the pairs' ground truths set against each prediction's, of at most _CROSS_SAMPLE
    pairs evenly spread; only pairs no relation of their own explains take part. With ``alone`` (most
    predictions fit others as well as their own) a few pairs' better neighbour is chance, not named;
    so is that of a pair without ``enough`` sampled pixels (by position into ``use``). Also gives the pairs (positions into ``use``) found a frame off. ``own`` and ``other`` are the
    sampled ``positions``' fits to their own ground truth and to others' (``_others``).
    """
    n = use.size
    lone = enough[positions] & (not alone)
    sampled = "" if positions.size == n else f", evenly spread over all {n}"
    preds = thumbnails[use[positions], 1].reshape(positions.size, -1)
    looked = np.isfinite(own) & plain[positions]
    total = int(looked.sum())
    off = np.zeros(n, dtype=bool)
    if total == 0:
        return [], off
    problems = []
    neighbour = np.zeros(positions.size, dtype=bool)
    sequence_off = False
    if n >= 3:
        offsets = [k for k in range(-3, 4) if k != 0]
        fits = np.full((positions.size, len(offsets)), np.nan)
        for c, k in enumerate(offsets):
            inside = (positions + k >= 0) & (positions + k < n)
            target = use[np.clip(positions + k, 0, n - 1)]
            column = _thumbnail_fits(preds, thumbnails[target, 0].reshape(positions.size, -1))
            fits[inside, c] = column[inside]
        with np.errstate(invalid="ignore"):
            filled = np.where(np.isfinite(fits), fits, np.inf)
            best = np.argmin(filled, axis=1)
            best_fit = filled[np.arange(positions.size), best]
            votes = looked & (best_fit < _NEIGHBOUR_BETTER * own)
            far = looked & (best_fit < _FAR_BETTER * own)
        counts = [int(np.sum(votes & (best == c))) for c in range(len(offsets))]
        top = int(np.argmax(counts))
        for c, k in enumerate(offsets):
            # Most pairs one way: a sequence saved off by k; fewer: only those that fit far better.
            holds = votes & (best == c) if c == top and counts[c] * 2 > total else far & (best == c) & lone
            at = np.flatnonzero(holds)
            if at.size == 0:
                continue
            neighbour |= holds
            sequence_off |= at.size * 2 > total
            later = "later" if k > 0 else "earlier"
            pairs = f"{abs(k)} pair{'s' if abs(k) != 1 else ''} {later}"
            if at.size * 2 > total or at.size > _LISTED:
                first = int(positions[at[0]])
                p_path, g_path = paths[first], gt_paths[use[first + k]]
                files = (p_path, g_path)  # the first and the ground truth it fits; the message names the rest
                problems.append(Problem(
                    "shifted",
                    f"{at.size} of {total} predictions looked at{sampled} in {pred} fit the ground truth {pairs} "
                    f"better than their own (offset {k:+d}), the first {p_path} fits {g_path}: likely predictions "
                    f"of a sequence saved {abs(k)} frame{'s' if abs(k) != 1 else ''} off "
                    f"({_names([paths[int(positions[j])] for j in at], n)})",
                    files))
            else:
                for j in at:
                    at_k = int(positions[j])
                    p_path, g_path = paths[at_k], gt_paths[use[at_k + k]]
                    problems.append(Problem(
                        "shifted",
                        f"prediction {p_path} fits the ground truth {pairs}, {g_path}, far better than its own "
                        f"(offset {k:+d}; {at.size} of {total} pairs looked at{sampled}): likely a frame missing or "
                        "doubled before it in a sequence",
                        (p_path, g_path)))
    if n >= 5 and not sequence_off:  # most predictions a frame off fit no pair 4 away either
        with np.errstate(invalid="ignore"):
            known = np.isfinite(other) & looked & ~neighbour
            if known.any():
                as_well = known & (own > _AS_WELL * other) & (own > _SAME_SCENE)
                if int(as_well.sum()) * 2 <= int(known.sum()):
                    as_well = known & (own > 1.2 * other) & enough[positions]  # a few: those that fit others better
                at = np.flatnonzero(as_well)
                total = int(known.sum())
                problems += _per_pair(
                    "unrelated", [int(positions[j]) for j in at], total,
                    lambda k: f"prediction {paths[k]} fits other pairs' ground truths as well as its own (fit "
                              f"{own[np.searchsorted(positions, k)]:.3g} to its own, "
                              f"{other[np.searchsorted(positions, k)]:.3g} to others'{sampled}): likely a "
                              "prediction of another scene under this name",
                    lambda c: f"the predictions in {pred} fit other pairs' ground truths about as well as their own "
                              f"in {c} of {total} pairs looked at{sampled} (fit {np.median(own[at]):.3g} to their "
                              f"own, {np.median(other[at]):.3g} to others'): likely predictions of other scenes "
                              "under the same names",
                    paths)
    off[positions[neighbour]] = True
    return problems, off
