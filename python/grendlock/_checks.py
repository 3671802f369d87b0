"""The pre-flight check: every naming, format, scale and content mistake of a directory pair, before a long run."""

from __future__ import annotations

import os
import stat
from typing import Callable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from . import _native

_COLOURS = {0: "gray", 2: "RGB", 3: "palette", 4: "gray + alpha", 6: "RGBA"}

# The core's file rows and problems (src/runs/pair_check.h), and its pair columns.
_PROBLEM, _ERRNO, _WIDTH, _HEIGHT, _BIT_DEPTH, _COLOUR, _SIZE = range(7)
_NONE, _UNOPENABLE, _NOT_REGULAR, _NOT_PNG, _CUT_HEADER, _NO_HEADER, _UNDECODABLE, _NO_MEMORY = range(8)
(_MEASURED, _HAS_DEPTH, _PIXELS, _GT_VALID, _PRED_VALID, _SAMPLED, _COPIED, _RATIO, _FIT, _MIRRORED,
 _UPSIDE_DOWN, _TURNED, _BYTE_SWAPPED, _LOG_CORRELATION, _GT_NEAR, _GT_FAR, _PRED_NEAR, _PRED_FAR) = range(18)

# Far better: a fit under half the prediction's own. Honest predictions, even weak ones, fit
# best as they are; a mirror, a byte swap or a neighbour's ground truth fits them worse.
_FAR_BETTER = 0.5
_NEIGHBOUR_BETTER = 0.75  # a neighbour's ground truth, on thumbnails, which blur a frame's change
_AS_WELL = 0.7  # own thumbnail fit over the others': honest ones are at most 0.4
_INVERSE = -0.5  # log correlation: honest predictions are above +0.5, inverse depth near -1
_CROSS_SAMPLE = 200  # pairs the cross-pair tests look at, at most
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
    if ratio <= 2 / 256:
        return "metres stored without the x 256"
    if 0.75 * 256 <= ratio <= 1.25 * 256:
        return "ground truth stored without the x 256, or predictions x 256 once too often"
    return "a unit or scale that differs from the ground truth's"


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
    their ground truth's size, unreadable files, ground truths without any valid depth, a wrong
    unit (with its likely cause), byte-swapped samples, inverse depth, mirrored predictions,
    predictions one pair off, of other scenes or copied from the ground truth, and directories
    that look swapped. An empty list means that the command line will pair and read every file,
    and that the predictions look like predictions of their ground truths.
    ``progress(done, total)`` is called on the calling thread, about ten times a second, with the
    pairs (and files without a partner) read; an exception it raises, or Ctrl-C, stops the check
    and propagates.
    """
    from . import _resolve_workers

    workers = _resolve_workers(workers)
    gt_bytes, pred_bytes = os.fsencode(gt_dir), os.fsencode(pred_dir)
    return problems_of(_native.check(gt_bytes, pred_bytes, workers, progress), gt_bytes, pred_bytes)


def problems_of(run: dict, gt_bytes: bytes, pred_bytes: bytes) -> List[Problem]:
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
    problems += _content_problems(gt, pred, numbers, run["thumbnails"], use, gt_paths, pred_paths)
    return problems


class _Paths:
    """A directory's files by position, as display paths, made only for the few that a message names."""

    def __init__(self, directory: str, names: Sequence[bytes]) -> None:
        self.directory, self.names = directory, names

    def __len__(self) -> int:
        return len(self.names)

    def __getitem__(self, k: int) -> str:
        return os.path.join(self.directory, os.fsdecode(self.names[k]))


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


def _most(flags: np.ndarray) -> bool:
    return flags.size > 0 and int(flags.sum()) * 2 > flags.size


def _row_medians(values: np.ndarray) -> np.ndarray:
    """Each row's upper middle finite value (as the core takes its medians), NaN for a row without any."""
    ordered = np.sort(values, axis=1)  # NaN last
    count = np.sum(np.isfinite(values), axis=1)
    middle = ordered[np.arange(len(values)), np.minimum(count // 2, values.shape[1] - 1)]
    return np.where(count > 0, middle, np.nan)


def _thumbnail_fits(pred: np.ndarray, gt: np.ndarray) -> np.ndarray:
    """Scale-free fits of prediction thumbnails to ground-truth thumbnails, row by row (as the pixel fits)."""
    with np.errstate(invalid="ignore", divide="ignore"):
        q = pred / gt
        q[~(np.isfinite(q) & (gt > 0))] = np.nan
        m = _row_medians(q)
        fits = _row_medians(np.abs(q / m[:, None] - 1.0))
    fits[np.sum(np.isfinite(q), axis=1) < 8] = np.nan
    return fits


def _sample(count: int, limit: int) -> np.ndarray:
    return np.unique(np.linspace(0, count - 1, min(count, limit)).round().astype(int))


def _content_problems(gt, pred, numbers, thumbnails, use, gt_paths, pred_paths) -> List[Problem]:
    if use.size == 0:
        return []
    problems = []
    m = numbers[use]
    n = use.size
    copied = use[m[:, _COPIED] == 1]
    if copied.size:
        problems.append(Problem(
            "copied_ground_truth",
            f"{copied.size} of {n} predictions equal their ground truth at every scored pixel, the first "
            f"{pred_paths[copied[0]]}: the ground truth copied as the prediction? It scores a perfect 0",
            tuple(pred_paths[k] for k in copied)))

    fit = m[:, _FIT]
    with np.errstate(invalid="ignore"):
        correlation = m[:, _LOG_CORRELATION]
        known = np.isfinite(correlation)
        inverse = _most(correlation[known] < _INVERSE)
        swapped_fit = m[:, _BYTE_SWAPPED]
        both = np.isfinite(fit) & np.isfinite(swapped_fit)
        byte_swapped = _most(swapped_fit[both] < _FAR_BETTER * fit[both])
    if inverse:
        problems.append(Problem(
            "inverse_depth",
            f"the depth of the predictions in {pred} falls where their ground truth's rises in {int((correlation[known] < _INVERSE).sum())} "
            f"of {int(known.sum())} pairs looked at (correlation of the logarithms {np.median(correlation[known]):.2f}): "
            "likely disparity or inverse depth saved as depth; save depth (metres x 256)",
            (pred,)))
    if byte_swapped:
        problems.append(Problem(
            "byte_swapped",
            f"the predictions in {pred} fit their ground truth far better with each sample's two bytes exchanged in "
            f"{int((swapped_fit[both] < _FAR_BETTER * fit[both]).sum())} of {int(both.sum())} pairs looked at "
            f"(fit {np.median(swapped_fit[both]):.3g} against {np.median(fit[both]):.3g} as they are): likely samples "
            "written little-endian, where PNG wants big-endian",
            (pred,)))
    values_wrong = inverse or byte_swapped

    flipped = False
    if not values_wrong:
        found = []  # a turned street fits upside down too, if less well: the best fit tells
        for column, how in ((_MIRRORED, "mirrored left-right"), (_UPSIDE_DOWN, "upside down"),
                            (_TURNED, "turned half a turn (mirrored both ways)")):
            other = m[:, column]
            both = np.isfinite(fit) & np.isfinite(other)
            better = other[both] < _FAR_BETTER * fit[both]
            if _most(better):
                found.append((float(np.median(other[both])), how, int(better.sum()), int(both.sum()),
                              float(np.median(fit[both]))))
        if found:
            flipped = True
            best, how, count, total, own = min(found)
            problems.append(Problem(
                "flipped",
                f"the predictions in {pred} fit their ground truth far better {how} in {count} of {total} pairs "
                f"looked at (fit {best:.3g} against {own:.3g} as they are): likely saved {how}",
                (pred,)))

    if not values_wrong and not flipped:  # a mirrored prediction's ratios compare other places
        problems += _scale_problems(pred, use, m, pred_paths)
    problems += _swapped_problems(gt, pred, m)
    if not values_wrong and not flipped:
        shifted = _shifted_problems(gt, pred, thumbnails, use, gt_paths, pred_paths)
        problems += shifted or _unrelated_problems(pred, thumbnails, use)
    return problems


def _scale_problems(pred, use, m, pred_paths) -> List[Problem]:
    ratios = m[:, _RATIO]
    finite = np.isfinite(ratios)
    if not finite.any():
        return []
    overall = float(np.median(ratios[finite]))
    if not 0.5 <= overall <= 2.0:
        return [Problem(
            "scale",
            f"the predictions in {pred} are {overall:.3g} times their ground truth (median over scored pixels): "
            f"likely {_likely_cause(overall)}",
            (pred,))]
    return [Problem(
        "scale",
        f"prediction {pred_paths[k]} is {r:.3g} times its ground truth (median over scored pixels): likely "
        f"{_likely_cause(r)}",
        (pred_paths[k],)) for k, r in zip(use[finite], ratios[finite]) if not 0.5 <= r <= 2.0]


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


def _shifted_problems(gt, pred, thumbnails, use, gt_paths, pred_paths) -> List[Problem]:
    n = use.size
    if n < 3:
        return []
    positions = _sample(n, _CROSS_SAMPLE)
    offsets = [k for k in range(-3, 4) if k != 0]
    preds = thumbnails[use[positions], 1].reshape(positions.size, -1)
    own = _thumbnail_fits(preds, thumbnails[use[positions], 0].reshape(positions.size, -1))
    fits = np.full((positions.size, len(offsets)), np.nan)
    for c, k in enumerate(offsets):
        inside = (positions + k >= 0) & (positions + k < n)
        target = use[np.clip(positions + k, 0, n - 1)]
        column = _thumbnail_fits(preds, thumbnails[target, 0].reshape(positions.size, -1))
        fits[inside, c] = column[inside]
    looked = np.isfinite(own)
    if not looked.any():
        return []
    with np.errstate(invalid="ignore"):
        filled = np.where(np.isfinite(fits), fits, np.inf)
        best = np.argmin(filled, axis=1)
        best_fit = filled[np.arange(positions.size), best]
        votes = looked & (best_fit < _NEIGHBOUR_BETTER * own)
    counts = [int(np.sum(votes & (best == c))) for c in range(len(offsets))]
    c = int(np.argmax(counts))
    total = int(looked.sum())
    if counts[c] * 2 <= total:
        return []
    k = offsets[c]
    first = int(positions[np.flatnonzero(votes & (best == c))[0]])
    p_path, g_path = pred_paths[use[first]], gt_paths[use[first + k]]
    later = "later" if k > 0 else "earlier"
    return [Problem(
        "shifted",
        f"{counts[c]} of {total} predictions looked at in {pred} fit the ground truth {abs(k)} pair"
        f"{'s' if abs(k) != 1 else ''} {later} better than their own (offset {k:+d}), the first {p_path} fits "
        f"{g_path}: likely predictions of a sequence saved one frame off",
        (p_path, g_path))]


def _unrelated_problems(pred, thumbnails, use) -> List[Problem]:
    n = use.size
    if n < 5:
        return []
    positions = _sample(n, _CROSS_SAMPLE)
    preds = thumbnails[use[positions], 1].reshape(positions.size, -1)
    own = _thumbnail_fits(preds, thumbnails[use[positions], 0].reshape(positions.size, -1))
    others = np.full((positions.size, _OTHERS), np.nan)
    for c in range(_OTHERS):
        # Others at least four pairs away, so that a sequence's neighbours don't count as others.
        target = (positions + 4 + (c * max(n - 7, 1)) // _OTHERS) % n
        far = np.abs(target - positions) > 3
        column = _thumbnail_fits(preds, thumbnails[use[target], 0].reshape(positions.size, -1))
        others[far, c] = column[far]
    with np.errstate(invalid="ignore"):
        known = np.isfinite(others).any(axis=1) & np.isfinite(own)
        if not known.any():
            return []
        other = np.nanmedian(others[known], axis=1)
        as_well = own[known] > _AS_WELL * other
    if not _most(as_well):
        return []
    return [Problem(
        "unrelated",
        f"the predictions in {pred} fit other pairs' ground truths about as well as their own in "
        f"{int(as_well.sum())} of {int(known.sum())} pairs looked at (fit {np.median(own[known]):.3g} to their own, "
        f"{np.median(other):.3g} to others'): likely predictions of other scenes under the same names",
        (pred,))]
