"""The package's command line (`python3 -m grendlock`, `grendlock-py`): check or table a directory pair, compare two."""

from __future__ import annotations

import argparse
import math
import os
import re
import sys
import time
from typing import Callable, List, Optional

import grendlock
from grendlock._compare import HIGHER_IS_BETTER


class _Progress:
    """Pairs done, total, rate and time left on standard error, only when it is a terminal."""

    def __init__(self, what: str) -> None:
        self.what = what
        self.start = time.monotonic()
        self.shown = False
        self.last = 0.0

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        if now - self.last < 0.1 and done < total:
            return
        self.last = now
        elapsed = now - self.start
        rate = done / elapsed if elapsed > 0 else 0.0
        left = (total - done) / rate if rate > 0 else float("nan")
        left_text = f"{left:.0f} s left" if left == left else "time left unknown"
        sys.stderr.write(f"\r{self.what}: {done} / {total} pairs, {rate:.1f} pairs/s, {left_text}  ")
        sys.stderr.flush()
        self.shown = True

    def close(self) -> None:
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def _progress(what: str) -> Optional[_Progress]:
    return _Progress(what) if sys.stderr.isatty() else None


def _workers(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, not {text!r}")
    return value


def _parser(prog: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Checks and scores predicted depth maps against ground truth with the grendlock core "
        "(the command line's very numbers).",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {grendlock.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    check = commands.add_parser(
        "check", help="find every naming, format and scale mistake before a run",
        description="Reads both directories and prints one line per problem that would make the command line "
        "fail or score the wrong thing. Exit status 0 when there is none, 1 when there are problems.")
    check.add_argument("gt_dir", metavar="GT")
    check.add_argument("pred_dir", metavar="PRED")
    check.add_argument("--workers", type=_workers, default=None, metavar="N",
                       help="threads (default: the CPUs this process may use)")
    table = commands.add_parser(
        "table", help="score every pair, print the means and write the per-pair table",
        description="Scores every pair as the command line does (writing nothing into the directories), prints "
        "the mean of each metric and writes the per-pair table. Exit status 0, or 2 when the evaluation fails.")
    table.add_argument("gt_dir", metavar="GT")
    table.add_argument("pred_dir", metavar="PRED")
    table.add_argument("--csv", metavar="FILE", help="the per-pair table as CSV; - for standard output")
    table.add_argument("--json", metavar="FILE", help="the pairs, statistics and failures as JSON")
    table.add_argument("--workers", type=_workers, default=None, metavar="N",
                       help="threads (default: the CPUs this process may use)")
    table.add_argument("--skip-bad", action="store_true",
                       help="score every pair that can be, list the others, instead of stopping at the first")
    compare = commands.add_parser(
        "compare", help="is B better than A? paired differences with bootstrap confidence intervals",
        description="Scores both prediction sets against the same ground truth, pair by pair, and prints for "
        "each metric both means, the mean difference B - A with its paired bootstrap percentile interval, the "
        "relative change and the shares of pairs where B is better, worse or equal. Exit status 0, or 2 when "
        "the comparison fails.")
    compare.add_argument("gt_dir", metavar="GT")
    compare.add_argument("pred_a_dir", metavar="PRED_A")
    compare.add_argument("pred_b_dir", metavar="PRED_B")
    compare.add_argument("--csv", metavar="FILE", help="one row a metric as CSV; - for standard output")
    compare.add_argument("--json", metavar="FILE",
                         help="the rows, settings, gains, losses and skipped pairs as JSON; - for standard output")
    compare.add_argument("--resamples", type=int, default=10000, metavar="N",
                         help="bootstrap resamples (default 10000)")
    compare.add_argument("--seed", type=int, default=0, metavar="N", help="the resampling's seed (default 0)")
    compare.add_argument("--confidence", type=float, default=0.95, metavar="C",
                         help="the interval's confidence, between 0 and 1 (default 0.95)")
    compare.add_argument("--groups", metavar="REGEX",
                         help="resample groups of pairs instead of pairs: a pair's group is the part of its name "
                         "that REGEX matches (its first group, if it has one), e.g. the sequence")
    compare.add_argument("--by", default="abs_relative", metavar="METRIC",
                         help="the metric of the largest gains and losses (default abs_relative)")
    compare.add_argument("--top", type=int, default=5, metavar="N", help="gains and losses shown (default 5)")
    compare.add_argument("--workers", type=_workers, default=None, metavar="N",
                         help="threads (default: the CPUs this process may use)")
    compare.add_argument("--skip-bad", action="store_true",
                         help="leave out every pair that fails on either side, list them, instead of stopping")
    return parser


def _check(args: argparse.Namespace) -> int:
    progress = _progress("reading")
    try:
        problems = grendlock.check(args.gt_dir, args.pred_dir, workers=args.workers, progress=progress)
    finally:
        if progress:
            progress.close()
    for problem in problems:
        print(f"{problem.kind}: {problem.message}")
    if problems:
        print(f"{len(problems)} problem{'s' if len(problems) != 1 else ''} found")
        return 1
    print(f"no problems: the command line will pair and read every file of {args.gt_dir} and {args.pred_dir}")
    return 0


def _table(args: argparse.Namespace, prog: str) -> int:
    progress = _progress("scoring")
    try:
        result = grendlock.evaluate(args.gt_dir, args.pred_dir, errors="skip" if args.skip_bad else "raise",
                                    workers=args.workers, progress=progress)
    except (grendlock.Error, OSError, MemoryError) as e:
        if progress:
            progress.close()
        print(f"{prog}: {e}", file=sys.stderr)
        return 2
    if progress:
        progress.close()
    # With the CSV on standard output, the means go to standard error.
    out = sys.stderr if args.csv == "-" else sys.stdout
    for name, value in zip(grendlock.METRIC_NAMES, result.mean):
        print(f"mean {name}: {float(value):g}", file=out)
    for name, value in zip(grendlock.EXTRA_NAMES, result.extra_mean):
        print(f"mean {name}: {float(value):g}", file=out)
    print(f"{len(result)} pairs scored", file=out)
    for failure in result.failures:
        print(f"skipped {failure.name}: {failure.reason}", file=sys.stderr)
    if args.csv == "-":
        result.to_csv(sys.stdout)
    elif args.csv:
        result.to_csv(args.csv)
    if args.json:
        result.to_json(args.json)
    return 0


def _group_of(pattern: "re.Pattern[str]") -> Callable[[str], str]:
    def group(name: str) -> str:
        match = pattern.search(name)
        if match is None:
            raise ValueError(f"pair {name} has no group: --groups {pattern.pattern} doesn't match its name")
        return match.group(1) if pattern.groups else match.group(0)

    return group


def _verdict(name: str, row: "grendlock.MetricComparison") -> str:
    if not (row.low <= row.high):
        return ""
    if row.low <= 0 <= row.high:
        return "holds 0"
    higher = name in HIGHER_IS_BETTER
    return "B better" if (row.low > 0) == higher else "B worse"


def _compare_table(result: "grendlock.Comparison", args: argparse.Namespace, out) -> None:
    interval = f"{result.confidence * 100:g}% interval"
    groups = f" in {result.group_count} groups" if result.groups is not None else ""
    print(f"B = {args.pred_b_dir} against A = {args.pred_a_dir} on {args.gt_dir}: {result.pairs} pairs{groups}",
          file=out)
    print(f"{result.method}: {result.resamples} resamples, seed {result.seed}", file=out)
    print(f"{'metric':<20} {'mean A':>11} {'mean B':>11} {'B - A':>12} {interval:>27} {'relative':>10} "
          f"{'better':>7} {'worse':>7} {'equal':>7} {'pairs':>6}", file=out)
    for name, row in result.items():
        span = f"[{row.low:.6g}, {row.high:.6g}]"
        relative = f"{row.relative * 100:+.2f}%" if math.isfinite(row.relative) else "nan"
        print(f"{name:<20} {row.mean_a:>11.6g} {row.mean_b:>11.6g} {row.difference:>12.6g} {span:>27} "
              f"{relative:>10} {row.better * 100:>6.1f}% {row.worse * 100:>6.1f}% "
              f"{row.equal * 100:>6.1f}% {row.pairs:>6}  {_verdict(name, row)}".rstrip(), file=out)
    for title, verb, changes in (("gains", "gains", result.gains), ("losses", "loses", result.losses)):
        if args.top == 0:
            break
        if not changes:
            print(f"no pair where B {verb} on {result.by}", file=out)
            continue
        print(f"largest {title} of B on {result.by} (A -> B):", file=out)
        for change in changes:
            print(f"  {change.name}: {change.a:.6g} -> {change.b:.6g}", file=out)


def _compare(args: argparse.Namespace, prog: str) -> int:
    progress = _progress("scoring")
    try:
        groups = None if args.groups is None else _group_of(re.compile(args.groups))
        result = grendlock.compare(args.gt_dir, args.pred_a_dir, args.pred_b_dir, resamples=args.resamples,
                                   seed=args.seed, confidence=args.confidence, workers=args.workers,
                                   progress=progress, errors="skip" if args.skip_bad else "raise", groups=groups,
                                   by=args.by, top=args.top)
    except (ValueError, OSError, MemoryError, re.error) as e:
        if progress:
            progress.close()
        print(f"{prog}: {e}" if not isinstance(e, re.error) else f"{prog}: --groups {args.groups}: {e}",
              file=sys.stderr)
        return 2
    if progress:
        progress.close()
    # With the CSV or the JSON on standard output, the table goes to standard error.
    _compare_table(result, args, sys.stderr if "-" in (args.csv, args.json) else sys.stdout)
    for skipped in result.skipped:
        sides = [f"{side}: {reason}" for side, reason in (("A", skipped.reason_a), ("B", skipped.reason_b)) if reason]
        print(f"skipped {skipped.name}: {'; '.join(sides)}", file=sys.stderr)
    for path, write in ((args.csv, result.to_csv), (args.json, result.to_json)):
        if path == "-":
            write(sys.stdout)
        elif path:
            try:
                write(path)
            except OSError as e:
                print(f"{prog}: can't write {path}: {e.strerror or e}", file=sys.stderr)
                return 2
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line; returns its exit status."""
    prog = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "grendlock-py"
    if prog in ("__main__.py", "-c", ""):
        prog = "python3 -m grendlock"
    args = _parser(prog).parse_args(argv)
    try:
        if args.command == "check":
            return _check(args)
        if args.command == "compare":
            return _compare(args, prog)
        return _table(args, prog)
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
