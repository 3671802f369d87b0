"""The package's command line (`python3 -m grendlock`, `grendlock-py`): check, table or report a directory pair, compare two."""

from __future__ import annotations

import argparse
import errno
import io
import logging
import math
import os
import re
import shlex
import signal
import sys
import time
from typing import Callable, List, Optional

from grendlock._checks import check
from grendlock._common import (CROPS, EXTRA_NAMES, HIGHER_IS_BETTER, METRIC_NAMES, PUBLISHED_UNITS, Error, Protocol,
                               __version__)
from grendlock._compare import Comparison, MetricComparison, compare, grouping_line, method_line
from grendlock._evaluation import evaluate, evaluate_pairs
from grendlock._files import write_output
from grendlock._pairs import read_pair_file

# The command line's own words when it has no pair to take the means of.
EMPTY_TABLE = "ERROR: Couldn't generate/store output statistics!"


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


class _Console:
    """Standard output that never raises: its first failure is kept, to be reported once at the end.

    Lost lines must fail the run, as they fail the C++ command line's, yet the files asked for are
    still written. A reader that goes away kills the process by SIGPIPE instead, as it kills a filter.
    """

    def __init__(self) -> None:
        self.error: Optional[OSError] = None

    def write(self, text: str) -> None:
        if self.error is not None:
            return
        try:
            if sys.stdout is None:  # the interpreter found descriptor 1 closed
                raise OSError(errno.EBADF, os.strerror(errno.EBADF))
            sys.stdout.write(text)
        except OSError as e:
            self.error = e

    def close(self) -> None:
        if self.error is None and sys.stdout is not None:
            try:
                sys.stdout.flush()
            except OSError as e:
                self.error = e
        if self.error is not None and sys.stdout is not None:
            # What stays buffered would fail again at exit, with the interpreter's own traceback.
            try:
                null = os.open(os.devnull, os.O_WRONLY)
                os.dup2(null, sys.stdout.fileno())
                os.close(null)
            except (OSError, ValueError):
                pass


# What a name may hold that a terminal would act on: C0 and C1 controls, DEL, and the bytes of C1
# that a name which isn't UTF-8 carries as surrogates.
_CONTROLS = re.compile("[\x00-\x1f\x7f-\x9f\udc80-\udc9f]")
_NAMED_CONTROLS = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}


def _escaped(match: "re.Match[str]") -> str:
    c = match.group()
    return _NAMED_CONTROLS.get(c) or f"\\x{ord(c) & 0xff:02x}"


def _for(stream: object, text: str) -> str:
    """``text`` as it may be printed on ``stream``: with its control characters escaped when that is
    a terminal, so that a name can neither forge a line nor steer the terminal; as it is elsewhere."""
    target = sys.stdout if isinstance(stream, _Console) else stream
    try:
        terminal = target is not None and target.isatty()  # type: ignore[attr-defined]
    except (AttributeError, OSError, ValueError):
        terminal = False
    return _CONTROLS.sub(_escaped, text) if terminal else text


def _print(text: str, file: object) -> None:
    print(_for(file, text), file=file)  # type: ignore[arg-type]


def _say(text: str) -> None:
    # print(file=None) would write to standard output.
    if sys.stderr is not None:
        try:
            print(_for(sys.stderr, text), file=sys.stderr)
        except OSError:
            pass


def _progress(what: str) -> Optional[_Progress]:
    return _Progress(what) if sys.stderr.isatty() else None


def _at_least(least: int) -> Callable[[str], int]:
    def whole(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = least - 1
        if value < least:
            raise argparse.ArgumentTypeError(f"must be a whole number of at least {least}, not {text!r}")
        return value

    return whole


_workers = _at_least(1)


def _confidence(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not 0.0 < value < 1.0:
        raise argparse.ArgumentTypeError(f"must be a number between 0 and 1 (both excluded), not {text!r}")
    return value


def _depth(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a depth in metres, not {text!r}") from None


def _crop(text: str) -> object:
    if text in CROPS:
        return text
    try:
        fractions = tuple(float(f) for f in text.split(","))
    except ValueError:
        fractions = ()
    if len(fractions) != 4:
        raise argparse.ArgumentTypeError(
            f"must be {' or '.join(CROPS)} or four fractions T,B,L,R, not {text!r}")
    return fractions


def _parser(prog: str) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=prog,
        description="Checks and scores predicted depth maps against ground truth with the grendlock core "
        "(the command line's very numbers).",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    check = commands.add_parser(
        "check", help="find every naming, format and scale mistake before a run",
        description="Reads both directories and prints one line per problem that would make the command line "
        "fail or score the wrong thing. Exit status 0 when there is none, 1 when there are problems, 2 when the "
        "output is lost, 130 when interrupted.")
    check.add_argument("gt_dir", metavar="GT")
    check.add_argument("pred_dir", metavar="PRED")
    check.add_argument("--workers", type=_workers, default=None, metavar="N",
                       help="threads (default: the CPUs this process may use)")
    table = commands.add_parser(
        "table", help="score every pair, print the means and write the per-pair table",
        description="Scores every pair as the command line does (writing nothing into the directories), prints "
        "the mean of each metric and writes the per-pair table. Exit status 0; 2 when the evaluation fails, the "
        "pair file is malformed or output is lost; 130 when interrupted.")
    table.add_argument("gt_dir", metavar="GT", nargs="?")
    table.add_argument("pred_dir", metavar="PRED", nargs="?")
    table.add_argument("--pairs", metavar="FILE",
                       help="score the pairs a CSV file lists, one gt,pred[,name] a line (paths relative to its "
                       "folder), in its order, instead of GT and PRED")
    table.set_defaults(table_usage=table)
    table.add_argument("--csv", metavar="FILE", help="the per-pair table as CSV; - for standard output")
    table.add_argument("--json", metavar="FILE",
                       help="the pairs, statistics and failures as JSON; - for standard output")
    table.add_argument("--workers", type=_workers, default=None, metavar="N",
                       help="threads (default: the CPUs this process may use)")
    table.add_argument("--skip-bad", action="store_true",
                       help="score every pair that can be, list the others, instead of stopping at the first")
    table.add_argument("--scheduler", metavar="ADDRESS",
                       help="score the pairs on the Dask cluster of this scheduler (e.g. tcp://host:8786), which "
                       "must read the files at the same paths; --workers is then the threads of each task")
    table.add_argument("--units", choices=("native", "published"), default="native",
                       help="published: mae and rmse in mm, their inverses in 1/km, scale invariant log x 100, "
                       "in the CSV and the means (default: native, as the command line's)")
    _add_conventions(table)
    compare = commands.add_parser(
        "compare", help="is B better than A? paired differences with confidence intervals",
        description="Scores both prediction sets against the same ground truth, pair by pair, and prints for "
        "each metric both means, the mean difference B - A with its paired interval (a t interval over the "
        "sequences the names carry or the groups given, else a bootstrap percentile interval over pairs), the "
        "relative change and the shares of pairs where B is better, worse or equal. Exit status 0; 2 when the "
        "comparison fails, for a usage error or when output is lost; 130 when interrupted.")
    compare.add_argument("gt_dir", metavar="GT")
    compare.add_argument("pred_a_dir", metavar="PRED_A")
    compare.add_argument("pred_b_dir", metavar="PRED_B")
    compare.add_argument("--csv", metavar="FILE", help="one row a metric as CSV; - for standard output")
    compare.add_argument("--json", metavar="FILE",
                         help="the rows, settings, gains, losses and skipped pairs as JSON; - for standard output")
    compare.add_argument("--resamples", type=_at_least(1), default=10000, metavar="N",
                         help="bootstrap resamples, for independent pairs (default 10000)")
    compare.add_argument("--seed", type=_at_least(0), default=0, metavar="N", help="the resampling's seed (default 0)")
    compare.add_argument("--confidence", type=_confidence, default=0.95, metavar="C",
                         help="the interval's confidence, between 0 and 1 (default 0.95)")
    compare.add_argument("--groups", metavar="REGEX|sequence|none",
                         help="judge groups of pairs (a t interval over the groups) instead of independent pairs: "
                         "a pair's group is the part of its name that REGEX matches (its first group, if it has "
                         "one); none: independent pairs (default: sequence, the sequence each name carries, when "
                         "they carry one)")
    compare.add_argument("--by", default="abs_relative", metavar="METRIC",
                         help="the metric of the largest gains and losses (default abs_relative)")
    compare.add_argument("--top", type=_at_least(0), default=5, metavar="N", help="gains and losses shown (default 5)")
    compare.add_argument("--workers", type=_workers, default=None, metavar="N",
                         help="threads (default: the CPUs this process may use)")
    compare.add_argument("--scheduler", metavar="ADDRESS",
                         help="score both sides on the Dask cluster of this scheduler, as table --scheduler does")
    compare.add_argument("--skip-bad", action="store_true",
                         help="leave out every pair that fails on either side, list them, instead of stopping")
    _add_conventions(compare)
    report = commands.add_parser(
        "report", help="one self-contained HTML report: check, summary, every pair, where the error lies, the worst",
        description="Checks and scores every pair as the command line does (writing nothing into the directories) "
        "and writes one HTML file that opens from disk in any browser: the check's result, the summary, a sortable "
        "table of every pair, each metric's distribution, the error by ground-truth depth and across the frame, "
        "and the worst and best pairs drawn as the command line's products. Exit status 0; 2 when the evaluation "
        "fails, for a usage error or when the report can't be written; 130 when interrupted.")
    report.add_argument("gt_dir", metavar="GT")
    report.add_argument("pred_dir", metavar="PRED")
    report.add_argument("-o", "--output", required=True, metavar="FILE", help="the report to write (HTML)")
    report.add_argument("--worst", type=_at_least(0), default=12, metavar="N",
                        help="the worst pairs drawn, with the best three (default 12)")
    report.add_argument("--by", default="abs_relative", metavar="METRIC",
                        help="the metric that ranks the pairs (default abs_relative)")
    report.add_argument("--bin-width", type=_depth, default=5.0, metavar="M",
                        help="the width of the depth bins of the error by distance, in metres (default 5)")
    report.add_argument("--workers", type=_workers, default=None, metavar="N",
                        help="threads (default: the CPUs this process may use)")
    report.add_argument("--skip-bad", action="store_true",
                        help="score every pair that can be and list the others in the report, instead of stopping")
    report.add_argument("--compare", metavar="PRED_B",
                        help="add the paired comparison of PRED_B against PRED (as the compare command makes it)")
    report.set_defaults(report_usage=report)
    comparison = report.add_argument_group(
        "the comparison's settings", "with --compare only, as the compare command takes them; the protocol "
        "scores the comparison only, the rest of the report keeps the command line's numbers")
    comparison.add_argument("--groups", metavar="REGEX|sequence|none",
                            help="the comparison's groups, as compare's --groups (default: sequence)")
    comparison.add_argument("--resamples", type=_at_least(1), metavar="N",
                            help="bootstrap resamples, for independent pairs (default 10000)")
    comparison.add_argument("--seed", type=_at_least(0), metavar="N", help="the resampling's seed (default 0)")
    _add_conventions(report, comparison)
    return parser


def _report(args: argparse.Namespace, prog: str) -> int:
    from grendlock import _report

    if args.by not in METRIC_NAMES + EXTRA_NAMES:
        _say(f"{prog} report: error: --by must be one of {', '.join(METRIC_NAMES + EXTRA_NAMES)}, "
             f"not {args.by!r}")
        return 2
    settings = {"--groups": args.groups, "--resamples": args.resamples, "--seed": args.seed,
                "--min-depth": args.min_depth, "--max-depth": args.max_depth, "--crop": args.crop}
    given = [option for option, value in settings.items() if value is not None]
    if given and args.compare is None:
        args.report_usage.error(f"{', '.join(given)} set{'s' if len(given) == 1 else ''} the comparison: "
                                "give --compare PRED_B")
    options = {key: value for key, value in (("resamples", args.resamples), ("seed", args.seed),
                                             ("min_depth", args.min_depth), ("max_depth", args.max_depth),
                                             ("crop", args.crop)) if value is not None}
    progress = _progress("reporting")
    command = " ".join([prog] + [shlex.quote(a) for a in sys.argv[1:]])
    try:
        try:
            if args.compare is not None:
                options["groups"] = _groups(args.groups)
            text = _report.pieces(args.gt_dir, args.pred_dir, worst=args.worst, by=args.by, workers=args.workers,
                                  progress=progress, errors="skip" if args.skip_bad else "raise",
                                  bin_width=args.bin_width, command=command, compare=args.compare,
                                  compare_options=options)
        finally:
            if progress:
                progress.close()
    except (Error, OSError, MemoryError) as e:
        _say(f"{prog}: {e}")
        return 2
    except re.error as e:
        _say(f"{prog}: --groups {args.groups}: {e}")
        return 2
    except ValueError as e:  # a bin width out of range
        _say(f"{prog} report: error: {e}")
        return 2
    try:
        write_output(args.output, text)
    except OSError as e:
        _say(f"{prog}: can't write {args.output}: {e.strerror or e}")
        return 2
    return 0


def _add_conventions(command: argparse.ArgumentParser, conventions: Optional[argparse._ArgumentGroup] = None) -> None:
    # Checked as a whole once parsed; the command's own usage goes with a refusal.
    command.set_defaults(conventions_usage=command)
    if conventions is None:
        conventions = command.add_argument_group(
            "published tables' conventions",
            "off by default; any of them makes the numbers differ from the command line's")
    conventions.add_argument("--min-depth", type=_depth, metavar="M",
                             help="score ground truth above M only; raise predictions to M")
    conventions.add_argument("--max-depth", type=_depth, metavar="M",
                             help="score ground truth below M only; lower predictions to M")
    conventions.add_argument("--crop", type=_crop, metavar="garg|eigen|T,B,L,R",
                             help="score ground truth inside the box only (fractions of height and width)")


def _check(args: argparse.Namespace, console: _Console) -> int:
    progress = _progress("reading")
    try:
        problems = check(args.gt_dir, args.pred_dir, workers=args.workers, progress=progress)
    finally:
        if progress:
            progress.close()
    for problem in problems:
        _print(f"{problem.kind}: {problem.message}", file=console)
    if problems:
        _print(f"{len(problems)} problem{'s' if len(problems) != 1 else ''} found", file=console)
        return 1
    _print(f"no problems: the command line will pair and read every file of {args.gt_dir} and {args.pred_dir}",
          file=console)
    return 0


def _abandoned_wait(record: logging.LogRecord) -> bool:
    """False for asyncio's word on a timed-out wait that Dask's client leaves unread when it closes on a busy
    machine ("Future exception was never retrieved ... TimeoutError"): it says nothing of the run, and a table
    made on a scheduler prints what one made here prints."""
    error = record.exc_info[1] if record.exc_info else None
    return not (str(record.msg).startswith("Future exception was never retrieved") and isinstance(error, TimeoutError))


def _client(address: str, prog: str):
    """A client of the Dask scheduler at ``address``, or None once the failure is said."""
    from grendlock import _cluster

    logging.getLogger("asyncio").addFilter(_abandoned_wait)
    try:
        return _cluster.connect(address)
    except ImportError as e:
        _say(f"{prog}: {e}")
    except (OSError, ValueError, TypeError) as e:  # unreachable, timed out, or no address
        _say(f"{prog}: can't reach the Dask scheduler at {address}: {e}")
    return None


def _table(args: argparse.Namespace, prog: str, console: _Console) -> int:
    client = None
    if args.scheduler is not None:
        client = _client(args.scheduler, prog)
        if client is None:
            return 2
    # On a cluster anything may come back from a task (a worker lost too often, another grendlock).
    cluster_errors = (Exception,) if client is not None else ()
    progress = _progress("scoring")
    settings = dict(errors="skip" if args.skip_bad else "raise", workers=args.workers, progress=progress,
                    min_depth=args.min_depth, max_depth=args.max_depth, crop=args.crop, client=client)
    try:
        try:
            if args.pairs is not None:
                pairs, names = read_pair_file(args.pairs)
                result = evaluate_pairs(pairs, names=names, **settings)
            else:
                result = evaluate(args.gt_dir, args.pred_dir, **settings)
        finally:
            if progress:
                progress.close()
            if client is not None:
                client.close()
    except (Error, OSError, MemoryError) as e:
        _say(f"{prog}: {e}")
        return 2
    except cluster_errors as e:
        _say(f"{prog}: the Dask cluster failed: {type(e).__name__}: {e}")
        return 2

    def show(line: str) -> None:
        # With the CSV or the JSON on standard output, the means go to standard error.
        if "-" in (args.csv, args.json):
            _say(line)
        else:
            _print(line, file=console)

    if len(result) == 0:  # every pair skipped: means of nothing are no result, as for the command line
        for failure in result.failures:
            _say(f"skipped {failure.name}: {failure.reason}")
        _say(f"{prog}: no pair could be scored ({len(result.failures)} skipped): {EMPTY_TABLE}")
        return 2
    if result.protocol is not None:
        show(f"protocol: {result.protocol} (not the command line's numbers)")
    for name, value in zip(METRIC_NAMES, result.mean):
        header, factor = PUBLISHED_UNITS.get(name, (name, None)) if args.units == "published" else (name, None)
        show(f"mean {header}: {float(value) * (factor or 1.0):g}")
    for name, value in zip(EXTRA_NAMES, result.extra_mean):
        show(f"mean {name}: {float(value):g}")
    show(f"{len(result)} pairs scored")
    for failure in result.failures:
        _say(f"skipped {failure.name}: {failure.reason}")
    if result.ignored:
        shown = ", ".join(result.ignored[:3]) + (", ..." if len(result.ignored) > 3 else "")
        _say(f"note: {len(result.ignored)} file{'s' if len(result.ignored) != 1 else ''} ending in another case of "
             f"\".png\" left out by the pairing: {shown}")
    if args.csv == "-":
        result.to_csv(console, units=args.units)
    if args.json == "-":
        result.to_json(console)
    status = 0
    for target, render in ((args.csv, lambda out: result.to_csv(out, units=args.units)), (args.json, result.to_json)):
        if target and target != "-":
            text = io.StringIO()
            render(text)
            try:
                write_output(target, text.getvalue())
            except OSError as e:
                _say(f"{prog}: can't write {target}: {e.strerror or e}")
                status = 2
    return status


def _groups(text: Optional[str]) -> object:
    """compare's groups of --groups: the sequence in the names by default, none, or a regular expression."""
    if text is None or text == "sequence":
        return "sequence"
    if text == "none":
        return None
    return _group_of(re.compile(text))


def _group_of(pattern: "re.Pattern[str]") -> Callable[[str], str]:
    def group(name: str) -> str:
        match = pattern.search(name)
        if match is None:
            raise ValueError(f"pair {name} has no group: --groups {pattern.pattern} doesn't match its name")
        return match.group(1) if pattern.groups else match.group(0)

    return group


def _verdict(name: str, row: "MetricComparison") -> str:
    if not (row.low <= row.high):
        return ""
    if row.low <= 0 <= row.high:
        return "holds 0"
    higher = name in HIGHER_IS_BETTER
    return "B better" if (row.low > 0) == higher else "B worse"


def _compare_table(result: "Comparison", args: argparse.Namespace, out) -> None:
    interval = f"{result.confidence * 100:g}% interval"
    groups = f" in {result.group_count} groups" if result.groups is not None else ""
    if result.protocol is not None:
        _print(f"protocol: {result.protocol} (not the command line's numbers)", file=out)
    _print(f"B = {args.pred_b_dir} against A = {args.pred_a_dir} on {args.gt_dir}: {result.pairs} pairs{groups}",
           file=out)
    hint = " (--groups REGEX gives each pair its group)" if result.grouping == "none" and not args.groups else ""
    _print(grouping_line(result) + hint, file=out)
    _print(method_line(result), file=out)
    _print(f"{'metric':<20} {'mean A':>11} {'mean B':>11} {'B - A':>12} {interval:>27} {'relative':>10} "
          f"{'better':>7} {'worse':>7} {'equal':>7} {'pairs':>6}", file=out)
    for name, row in result.items():
        span = f"[{row.low:.6g}, {row.high:.6g}]"
        relative = f"{row.relative * 100:+.2f}%" if math.isfinite(row.relative) else "nan"
        _print(f"{name:<20} {row.mean_a:>11.6g} {row.mean_b:>11.6g} {row.difference:>12.6g} {span:>27} "
              f"{relative:>10} {row.better * 100:>6.1f}% {row.worse * 100:>6.1f}% "
              f"{row.equal * 100:>6.1f}% {row.pairs:>6}  {_verdict(name, row)}".rstrip(), file=out)
    for title, verb, changes in (("gains", "gains", result.gains), ("losses", "loses", result.losses)):
        if args.top == 0:
            break
        if not changes:
            _print(f"no pair where B {verb} on {result.by}", file=out)
            continue
        _print(f"largest {title} of B on {result.by} (A -> B):", file=out)
        for change in changes:
            _print(f"  {change.name}: {change.a:.6g} -> {change.b:.6g}", file=out)


def _compare(args: argparse.Namespace, prog: str, console: _Console) -> int:
    client = None
    if args.scheduler is not None:
        client = _client(args.scheduler, prog)
        if client is None:
            return 2
    cluster_errors = (Exception,) if client is not None else ()  # as the table's
    progress = _progress("scoring")
    try:
        try:
            groups = _groups(args.groups)
            result = compare(args.gt_dir, args.pred_a_dir, args.pred_b_dir, resamples=args.resamples,
                             seed=args.seed, confidence=args.confidence, workers=args.workers,
                             progress=progress, errors="skip" if args.skip_bad else "raise",
                             groups=groups, by=args.by, top=args.top, min_depth=args.min_depth,
                             max_depth=args.max_depth, crop=args.crop, client=client)
        finally:
            if progress:
                progress.close()
            if client is not None:
                client.close()
    except (ValueError, OSError, MemoryError, re.error) as e:
        _say(f"{prog}: {e}" if not isinstance(e, re.error) else f"{prog}: --groups {args.groups}: {e}")
        return 2
    except cluster_errors as e:
        _say(f"{prog}: the Dask cluster failed: {type(e).__name__}: {e}")
        return 2
    # With the CSV or the JSON on standard output, the table goes to standard error.
    _compare_table(result, args, sys.stderr if "-" in (args.csv, args.json) else console)
    for skipped in result.skipped:
        sides = [f"{side}: {reason}" for side, reason in (("A", skipped.reason_a), ("B", skipped.reason_b)) if reason]
        _say(f"skipped {skipped.name}: {'; '.join(sides)}")
    status = 0
    for path, write in ((args.csv, result.to_csv), (args.json, result.to_json)):
        if path == "-":
            write(console)
        elif path:
            try:
                write(path)
            except OSError as e:
                _say(f"{prog}: can't write {path}: {e.strerror or e}")
                status = 2
    return status


def main(argv: Optional[List[str]] = None) -> int:
    """Runs the command line; returns its exit status."""
    prog = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "grendlock-py"
    if prog in ("__main__.py", "-c", ""):
        prog = "python3 -m grendlock"
    if hasattr(signal, "SIGPIPE"):
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    for stream in (sys.stdout, sys.stderr):
        if stream is not None and hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")  # names that aren't UTF-8, as their bytes
    console = _Console()
    try:
        parser = _parser(prog)
        args = parser.parse_args(argv)
        if hasattr(args, "conventions_usage"):
            try:  # bad conventions are a wrong command line, refused before anything is read
                Protocol(args.min_depth, args.max_depth, args.crop)
            except ValueError as e:
                args.conventions_usage.error(str(e))
        if args.command == "table":
            directories = [d for d in (args.gt_dir, args.pred_dir) if d is not None]
            if len(directories) != (0 if args.pairs is not None else 2):
                args.table_usage.error("give GT and PRED, or --pairs FILE without them")
        if args.command == "check":
            status = _check(args, console)
        elif args.command == "compare":
            status = _compare(args, prog, console)
        elif args.command == "report":
            status = _report(args, prog)
        else:
            status = _table(args, prog, console)
        console.close()
    except KeyboardInterrupt:
        _say(f"{prog}: interrupted")
        return 130
    if console.error is not None:
        _say(f"{prog}: can't write to standard output: {console.error.strerror or console.error}")
        return 2
    return status
