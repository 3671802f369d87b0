"""The pre-flight check: every naming, format and scale mistake of a directory pair, before a long run."""

from __future__ import annotations

import os
import struct
import threading
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from . import _native

_COLOURS = {0: "gray", 2: "RGB", 3: "palette", 4: "gray + alpha", 6: "RGBA"}


class Problem(NamedTuple):
    """One mistake that ``check`` found: a short ``kind``, a one-line ``message`` naming the files."""

    kind: str
    message: str
    files: Tuple[str, ...]


class _Header(NamedTuple):
    width: int
    height: int
    bit_depth: int
    colour_type: int

    def describe(self) -> str:
        colour = _COLOURS.get(self.colour_type, f"colour type {self.colour_type}")
        return f"{self.bit_depth}-bit {colour}, {self.width} x {self.height}"

    def is_depth_map(self) -> bool:
        return self.bit_depth == 16 and self.colour_type == 0


def _png_names(directory: str) -> List[str]:
    # The command line's filter and order: the text from the last "." on is ".png", byte order.
    names = [n for n in os.listdir(directory) if "." in n and n[n.rfind(".") :] == ".png"]
    return sorted(names, key=os.fsencode)


def _header(path: str) -> Tuple[Optional[_Header], str]:
    try:
        with open(path, "rb") as f:
            start = f.read(33)
    except OSError as e:
        return None, e.strerror or str(e)
    if start[:8] != b"\x89PNG\r\n\x1a\n" or start[12:16] != b"IHDR" or len(start) < 33:
        return None, "not a PNG file"
    width, height, bit_depth, colour_type = struct.unpack(">IIBB", start[16:26])
    return _Header(width, height, bit_depth, colour_type), ""


def _likely_cause(ratio: float) -> str:
    if 0.75 * 1000 / 256 <= ratio <= 1.25 * 1000 / 256:
        return "millimetres stored as they are, where the format wants metres x 256"
    if ratio <= 2 / 256:
        return "metres stored without the x 256"
    if 0.75 * 256 <= ratio <= 1.25 * 256:
        return "ground truth stored without the x 256, or predictions x 256 once too often"
    return "a unit or scale that differs from the ground truth's"


class _PairStats(NamedTuple):
    gt_share: float  # share of pixels with a depth
    pred_share: float
    ratio: float  # median of prediction / ground truth over scored pixels with a prediction; nan if none


def _pair_stats(gt_path: str, pred_path: str) -> Tuple[Optional[_PairStats], List[Problem]]:
    problems = []
    images = []
    for side, path in (("ground truth", gt_path), ("prediction", pred_path)):
        try:
            images.append(_native.load(path))
        except (OSError, ValueError) as e:
            problems.append(Problem("unreadable", f"{side} {path} can't be read: {e}", (path,)))
    if problems:
        return None, problems
    gt, pred = images
    scored = gt >= 0
    if not scored.any():
        return None, [Problem("no_valid_depth", f"ground truth {gt_path} has no valid depth: the command line stops there", (gt_path,))]
    both = scored & (pred >= 0)
    ratio = float(np.median(pred[both].astype(np.float64) / gt[both])) if both.any() else float("nan")
    return _PairStats(float(scored.mean()), float((pred >= 0).mean()), ratio), []


def check(
    gt_dir: "os.PathLike[str] | str",
    pred_dir: "os.PathLike[str] | str",
    *,
    workers: Optional[int] = None,
    progress: Optional[Callable[[int, int], None]] = None,
) -> List[Problem]:
    """Every problem that would make the command line fail or score the wrong thing, not only the first.

    Reads both directories once, on ``workers`` threads (default: the CPUs this process may use):
    names present on one side only and the mispairing they cause, files that aren't 16-bit gray
    (with what they are) or not of their ground truth's size, unreadable files, ground truths
    without any valid depth, a depth scale that looks wrong (with its likely cause), and
    directories that look swapped. An empty list means that the command line will pair and read
    everything. ``progress(done, total)`` is called as pairs are read.
    """
    from . import _resolve_workers

    workers = _resolve_workers(workers)
    gt, pred = os.fsdecode(gt_dir), os.fsdecode(pred_dir)
    problems: List[Problem] = []
    listed = []
    for side, directory in (("ground-truth", gt), ("prediction", pred)):
        try:
            listed.append(_png_names(directory))
        except OSError as e:
            problems.append(Problem("unlistable", f"{side} directory {directory} can't be listed: {e.strerror}", (directory,)))
    if problems:
        return problems
    gt_names, pred_names = listed
    if not gt_names and not pred_names:
        return [Problem("empty", f"no PNG files in {gt} and {pred}", (gt, pred))]
    problems += _naming_problems(gt, pred, gt_names, pred_names)

    pairs = list(zip(gt_names, pred_names))
    gt_paths = [os.path.join(gt, n) for n in gt_names]
    pred_paths = [os.path.join(pred, n) for n in pred_names]
    with ThreadPoolExecutor(max_workers=workers) as pool:
        gt_headers = list(pool.map(_header, gt_paths))
        pred_headers = list(pool.map(_header, pred_paths))
        readable = []
        for k, (g, p) in enumerate(zip(gt_headers, pred_headers)):
            if k >= len(pairs):
                break
            problems += _format_problems(gt_paths[k], pred_paths[k], g, p)
            # Pairs whose files hold depths are read whole; a scale found against a ground truth of
            # another format would only repeat that problem.
            if g[0] and p[0] and g[0].is_depth_map() and p[0].is_depth_map() and (p[0].width, p[0].height) == (
                g[0].width, g[0].height):
                readable.append(k)
        for path, (header, reason) in list(zip(gt_paths, gt_headers))[len(pairs):] + list(zip(pred_paths, pred_headers))[len(pairs):]:
            if header is None:
                problems.append(Problem("unreadable", f"{path} can't be read: {reason}", (path,)))

        done = [0]
        lock = threading.Lock()

        def read(k: int):
            result = _pair_stats(gt_paths[k], pred_paths[k])
            with lock:
                done[0] += 1
                if progress is not None:
                    progress(done[0], len(readable))
            return result

        stats = list(pool.map(read, readable))
    good = []
    for k, (pair_stats, pair_problems) in zip(readable, stats):
        problems += pair_problems
        if pair_stats is not None:
            good.append((k, pair_stats))
    problems += _content_problems(gt, pred, good, pred_paths)
    return problems


def _naming_problems(gt: str, pred: str, gt_names: Sequence[str], pred_names: Sequence[str]) -> List[Problem]:
    problems = []
    gt_set, pred_set = set(gt_names), set(pred_names)
    only_gt = [n for n in gt_names if n not in pred_set]
    only_pred = [n for n in pred_names if n not in gt_set]
    if len(gt_names) != len(pred_names):
        problems.append(Problem(
            "count_mismatch",
            f"{gt} holds {len(gt_names)} PNG files and {pred} {len(pred_names)}: the command line stops "
            "at once (\"Number of groundtruth ... mismatch!\")",
            (gt, pred)))
    if gt_set and pred_set and not (gt_set & pred_set):
        problems.append(Problem(
            "names_differ",
            f"no name is on both sides: ground truth {gt_names[0]} ... {gt_names[-1]}, "
            f"prediction {pred_names[0]} ... {pred_names[-1]}",
            (gt, pred)))
    else:
        problems += [Problem("missing_prediction", f"{os.path.join(gt, n)} has no prediction of that name in {pred}",
                             (os.path.join(gt, n),)) for n in only_gt]
        problems += [Problem("extra_prediction", f"{os.path.join(pred, n)} has no ground truth of that name in {gt}",
                             (os.path.join(pred, n),)) for n in only_pred]
    if len(gt_names) == len(pred_names):
        crossed = [(g, p) for g, p in zip(gt_names, pred_names) if g != p]
        if crossed:
            g, p = crossed[0]
            problems.append(Problem(
                "mispaired",
                f"pairing by sorted position joins {len(crossed)} of {len(gt_names)} ground truths with a prediction "
                f"of another name, the first {os.path.join(gt, g)} with {os.path.join(pred, p)}",
                (os.path.join(gt, g), os.path.join(pred, p))))
    return problems


def _format_problems(gt_path, pred_path, gt_header, pred_header) -> List[Problem]:
    problems = []
    g, g_reason = gt_header
    p, p_reason = pred_header
    if g is None:
        problems.append(Problem("unreadable", f"ground truth {gt_path} can't be read: {g_reason}", (gt_path,)))
    elif not g.is_depth_map():
        problems.append(Problem("ground_truth_format", f"ground truth {gt_path} is {g.describe()}, not 16-bit gray: "
                                "its values are not depths x 256", (gt_path,)))
    if p is None:
        problems.append(Problem("unreadable", f"prediction {pred_path} can't be read: {p_reason}", (pred_path,)))
    elif not p.is_depth_map():
        size = f" of {g.width} x {g.height}" if g is not None else ""
        problems.append(Problem("prediction_format", f"prediction {pred_path} is {p.describe()}; the command line "
                                f"stops there: it needs 16-bit gray{size}", (pred_path,)))
    elif g is not None and (p.width, p.height) != (g.width, g.height):
        problems.append(Problem("prediction_size", f"prediction {pred_path} is {p.width} x {p.height}, its ground "
                                f"truth {gt_path} {g.width} x {g.height}", (pred_path, gt_path)))
    return problems


def _content_problems(gt: str, pred: str, good, pred_paths) -> List[Problem]:
    if not good:
        return []
    problems = []
    ratios = np.array([s.ratio for _, s in good])
    finite = ratios[np.isfinite(ratios)]
    overall = float(np.median(finite)) if finite.size else float("nan")
    if finite.size and not 0.5 <= overall <= 2.0:
        problems.append(Problem(
            "scale",
            f"the predictions in {pred} are {overall:.3g} times their ground truth (median over scored pixels): "
            f"likely {_likely_cause(overall)}",
            (pred,)))
    else:
        for k, s in good:
            if np.isfinite(s.ratio) and not 0.5 <= s.ratio <= 2.0:
                problems.append(Problem(
                    "scale",
                    f"prediction {pred_paths[k]} is {s.ratio:.3g} times its ground truth (median over scored "
                    f"pixels): likely {_likely_cause(s.ratio)}",
                    (pred_paths[k],)))
    gt_share = float(np.mean([s.gt_share for _, s in good]))
    pred_share = float(np.mean([s.pred_share for _, s in good]))
    if pred_share < 0.5 * gt_share:
        problems.append(Problem(
            "swapped",
            f"the predictions in {pred} have a depth at {100 * pred_share:.0f} % of their pixels, the ground truths "
            f"in {gt} at {100 * gt_share:.0f} %: are the two directories swapped?",
            (gt, pred)))
    return problems
