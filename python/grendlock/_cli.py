"""The package's command line (`python3 -m grendlock`, `grendlock-py`): check a directory pair, or table it."""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import Callable, List, Optional

import grendlock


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
    if result.ignored:
        shown = ", ".join(result.ignored[:3]) + (", ..." if len(result.ignored) > 3 else "")
        print(f"note: {len(result.ignored)} file{'s' if len(result.ignored) != 1 else ''} ending in another case of "
              f"\".png\" left out by the pairing: {shown}", file=sys.stderr)
    if args.csv == "-":
        result.to_csv(sys.stdout)
    elif args.csv:
        result.to_csv(args.csv)
    if args.json:
        result.to_json(args.json)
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
        return _table(args, prog)
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
