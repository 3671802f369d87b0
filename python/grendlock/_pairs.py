"""Explicit pair lists for evaluate_pairs: two globs paired by what their wildcards match, and pair files (CSV)."""

from __future__ import annotations

import csv
import errno
import fnmatch
import glob
import io
import os
import re
import stat
from typing import Iterator, List, Optional, Sequence, Tuple

from . import _native

# Names one side has and the other lacks, shown in an error before "...".
_LISTED = 5


def _class_end(text: str, start: int) -> int:
    """The index after the "]" that closes the character class opened at ``text[start]``, or -1."""
    k = start + 1
    if k < len(text) and text[k] == "!":
        k += 1
    if k < len(text) and text[k] == "]":  # a "]" first is one of the class's characters
        k += 1
    end = text.find("]", k)
    return -1 if end < 0 else end + 1


def _component(text: str) -> str:
    """A regular expression of one path component of a glob, each wildcard a group: as glob reads
    it, "*" any run of characters but "/", "?" one, "[...]" (and "[!...]") one of a class."""
    out, k = [], 0
    while k < len(text):
        c = text[k]
        if c == "*":
            while k < len(text) and text[k] == "*":  # "**" within a name is one "*"
                k += 1
            out.append("([^/]*)")
            continue
        if c == "?":
            out.append("([^/])")
        elif c == "[" and _class_end(text, k) > 0:
            end = _class_end(text, k)
            body = text[k + 1:end - 1]
            negate = body.startswith("!")
            body = body[1:] if negate else body
            # A "]" first is a member, which the expression must not read as the class's end.
            body = body.replace("\\", "\\\\").replace("^", "\\^").replace("[", "\\[").replace("]", "\\]")
            out.append(f"([{'^/' if negate else ''}{body}])")
            k = end
            continue
        else:
            out.append(re.escape(c))
        k += 1
    return "".join(out)


def _extension_start(name: str) -> int:
    """Where the extension of a glob's last component starts (its last "." outside a class, not
    leading, as os.path.splitext reads a name), or its length when it has none."""
    dot, k = -1, 0
    while k < len(name):
        if name[k] == "[" and _class_end(name, k) > 0:
            k = _class_end(name, k)
            continue
        if name[k] == ".":
            dot = k
        k += 1
    return dot if dot > 0 and name[:dot].strip(".") else len(name)


def _key_pattern(pattern: str) -> "re.Pattern[str]":
    """The expression a matched path, less its extension, must match; its groups make the key.

    The pattern's own extension (from the last "." of its last component, wildcards and all) is cut
    off first, so that what its wildcards match never holds the extension.
    """
    head, tail = os.path.split(pattern)
    stem = tail[:_extension_start(tail)]
    parts = (head.split("/") if head else []) + [stem]
    regex = ""
    for k, part in enumerate(parts):
        last = k == len(parts) - 1
        if part == "**":  # any number of directories, none included
            regex += "(.*)" if last else "((?:[^/]*/)*)"
        else:
            regex += _component(part) + ("" if last else "/")
    return re.compile(regex, re.DOTALL)


def _keyed(pattern: str, side: str) -> dict:
    """The files ``pattern`` matches, by the key of what its wildcards match."""
    if "\0" in pattern:
        raise _native.Error(f"{side} pattern {pattern!r} holds a NUL byte, which no file name can hold")
    try:
        regex = _key_pattern(pattern)
    except re.error as e:  # e.g. a class's range that runs backwards, "[9-0]"
        raise _native.Error(f"{side} pattern {pattern} can't be read: {e}") from None
    files: dict = {}
    duplicates: dict = {}
    reached: dict = {}  # (device, inode) -> the path that reached it first
    for path in sorted(_matches(pattern, side)):
        if os.path.isdir(path):
            continue
        try:
            st = os.stat(path)
        except OSError:  # a dangling link: its pair fails as a missing file does
            st = None
        if st is not None and (st.st_dev, st.st_ino) in reached:
            raise _native.Error(f"{side} pattern {pattern} reaches one file twice, as {reached[st.st_dev, st.st_ino]} "
                                f"and {path} (a link to it or to a folder above it?): it would be counted twice")
        if st is not None:
            reached[st.st_dev, st.st_ino] = path
        head, tail = os.path.split(path)
        match = regex.fullmatch(os.path.join(head, os.path.splitext(tail)[0]))
        if match is None:  # e.g. "*png" matching a.png: never left out unsaid
            raise _native.Error(f"{side} pattern {pattern} matches {path} only with its extension; write the "
                                "extension after a \".\" in the pattern (e.g. *.png)")
        key = "/".join(part.rstrip("/") for part in match.groups() if part != "")
        if key in files:
            duplicates.setdefault(key, [files[key]]).append(path)
        files[key] = path
    if duplicates:
        shown = "; ".join(f"{key!r}: {', '.join(sorted(paths))}" for key, paths in sorted(duplicates.items())[:_LISTED])
        raise _native.Error(f"{side} pattern {pattern} matches {len(duplicates)} name{'s' if len(duplicates) != 1 else ''}"
                            f" more than once (files that differ only in their extension?): {shown}"
                            f"{' ...' if len(duplicates) > _LISTED else ''}")
    if not files:
        raise _native.Error(f"no file matches the {side} pattern {pattern}")
    return files


def _matches(pattern: str, side: str) -> List[str]:
    """The paths ``pattern`` matches, as ``glob.glob(pattern, recursive=True)`` finds them, except
    that ``**`` never descends through a link to a folder: a loop, or a link to a folder above,
    would have it count the same files again and again."""
    parts = [part for part in pattern.split("/") if part]
    found = ["/" if pattern.startswith("/") else ""]
    for k, part in enumerate(parts):
        last = k == len(parts) - 1
        step: List[str] = []
        for prefix in found:
            if part == "**":
                step.extend(_below(prefix, last, side))
            elif glob.has_magic(part):
                hidden = part.startswith(".")
                for name in _names(prefix, side):
                    if (hidden or not name.startswith(".")) and fnmatch.fnmatchcase(name, part):
                        path = os.path.join(prefix, name)
                        if last or os.path.isdir(path):
                            step.append(path)
            else:
                path = os.path.join(prefix, part)
                if os.path.lexists(path) if last else os.path.isdir(path):
                    step.append(path)
        found = step
    return found


def _names(folder: str, side: str) -> List[str]:
    try:
        return os.listdir(folder or os.curdir)
    except (FileNotFoundError, NotADirectoryError):
        return []
    except OSError as e:  # a folder that can't be read would leave its files out unsaid
        raise _native.Error(f"the {side} pattern's folder {folder or os.curdir} can't be read: "
                            f"{e.strerror or errno.errorcode.get(e.errno, e)}") from None


def _below(folder: str, last: bool, side: str) -> List[str]:
    """``folder`` and every folder below it that isn't hidden, never through a link; with the
    other entries too when ``**`` ends the pattern."""
    out, pending = [], [folder]
    while pending:
        here = pending.pop()
        out.append(here)
        for name in _names(here, side):
            if name.startswith("."):
                continue
            path = os.path.join(here, name)
            try:
                mode = os.lstat(path).st_mode
            except OSError:
                continue
            if stat.S_ISDIR(mode):
                pending.append(path)
            elif last:
                out.append(path)
    return out


def _order(key: str) -> List[bytes]:
    # Component by component, each by its bytes: the command line's order within a folder.
    return [os.fsencode(part) for part in key.split("/")]


def pairs_from_glob(gt_pattern: "os.PathLike[str] | str | bytes",
                    pred_pattern: "os.PathLike[str] | str | bytes") -> List[Tuple[str, str]]:
    """The (ground truth, prediction) paths of two globs, paired by what their wildcards match.

    Each file that a pattern matches (as ``glob.glob(pattern, recursive=True)`` finds them;
    directories are left out) gets a key: the texts its wildcards matched, in order, joined by "/",
    the extension never part of it (the path's own extension, from the last "." of its name, and the
    pattern's are cut off before matching). So ``gt/*/proj/*.png`` and ``pred/*/*.png`` pair
    ``gt/seq_0/proj/000.png`` with ``pred/seq_0/000.png`` (key ``seq_0/000``), and the sides may
    differ in their extensions and their literal folders.

    Supported: ``*`` (any run of characters within a name), ``?`` (one character), ``[abc]``,
    ``[a-z]`` and ``[!abc]`` (one character of, or not of, a class; what a class matches is part of
    the key, as any wildcard's match), and ``**`` as a whole component (any number of folders, none
    included: ``gt/**/*.png`` keys ``gt/a/b/x.png`` as ``a/b/x`` and ``gt/x.png`` as ``x``). As in
    glob, wildcards don't match a leading "." (hidden files) and the patterns are relative to the
    working directory unless absolute. Unlike glob, ``**`` never descends through a link to a
    folder, so that a link loop or a link to a folder above counts nothing twice; the other
    wildcards and the literal folders of a pattern follow links. One file reached by two paths (a
    link, a hard link) raises ``grendlock.Error`` naming both; so does a folder that can't be read.

    The pairs are sorted by key, folder by folder, each by the bytes of its name (``seq_10`` before
    ``seq_2``, as the command line sorts). A key on one side only raises ``grendlock.Error``
    listing the first few of each side, never a silent shift; so does a pattern that matches
    nothing, or two files of one key (they differ only in their extension).
    """
    gt_pattern, pred_pattern = os.fsdecode(gt_pattern), os.fsdecode(pred_pattern)
    gt, pred = _keyed(gt_pattern, "ground-truth"), _keyed(pred_pattern, "prediction")
    lonely = [(side, pattern, sorted(set(mine) - set(other), key=_order))
              for side, pattern, mine, other in (("ground-truth", gt_pattern, gt, pred),
                                                 ("prediction", pred_pattern, pred, gt))]
    if any(keys for _, _, keys in lonely):
        said = "; ".join(f"{len(keys)} name{'s' if len(keys) != 1 else ''} of the {side} pattern {pattern} only: "
                         + ", ".join(keys[:_LISTED]) + (", ..." if len(keys) > _LISTED else "")
                         for side, pattern, keys in lonely if keys)
        raise _native.Error(f"{said} (names are what the wildcards match, without the extension)")
    return [(gt[key], pred[key]) for key in sorted(gt, key=_order)]


def _fields(count: int) -> str:
    return f"{count} field{'s' if count != 1 else ''}"


# Far beyond two paths and a name (a path is at most 4096 bytes), far below what memory notices.
LINE_LIMIT = 1 << 20


def _bounded_lines(lines: "io.TextIOBase", path: str) -> Iterator[str]:
    number = 0
    while True:
        line = lines.readline(LINE_LIMIT + 1)
        if not line:
            return
        number += 1
        if len(line) > LINE_LIMIT and len(line.rstrip("\r\n")) > LINE_LIMIT:
            raise _native.Error(f"{path}:{number}: a line longer than {LINE_LIMIT} characters (1 MiB)")
        yield line


def read_pair_file(path: str) -> Tuple[List[Tuple[str, str]], Optional[List[str]]]:
    """The pairs of a CSV file of ``gt,pred`` or ``gt,pred,name`` lines, with the names when it has them.

    Relative paths are relative to the file's folder. A line longer than ``LINE_LIMIT`` characters
    is refused as soon as that much of it is read, so that a file without line ends (/dev/zero)
    can't fill the memory; a FIFO is read as it comes. An optional first line ``gt,pred`` or
    ``gt,pred,name`` is a header; blank lines are skipped. Every line has two fields, or every line
    three; no field is empty. Anything else raises ``grendlock.Error`` with the file and the line.
    OSError when the file can't be read.
    """
    folder = os.path.dirname(path)
    pairs: List[Tuple[str, str]] = []
    names: List[str] = []
    width = None
    with open(path, newline="", encoding="utf-8-sig", errors="surrogateescape") as f:
        reader = csv.reader(_bounded_lines(f, path), strict=True)
        try:
            for row in reader:
                line = reader.line_num
                if not row or row == [""]:
                    continue
                if not pairs and width is None and row in (["gt", "pred"], ["gt", "pred", "name"]):
                    width = len(row)
                    continue
                if len(row) not in (2, 3):
                    raise _native.Error(f"{path}:{line}: {_fields(len(row))} where a line holds gt,pred or gt,pred,name")
                if width is not None and len(row) != width:
                    raise _native.Error(f"{path}:{line}: {_fields(len(row))} where the lines above hold {width}")
                width = len(row)
                empty = [what for what, field in zip(("gt", "pred", "name"), row) if field == ""]
                if empty:
                    raise _native.Error(f"{path}:{line}: the {' and '.join(empty)} field is empty")
                cut = [what for what, field in zip(("gt", "pred"), row) if "\0" in field]
                if cut:  # the system would read the path up to it: another file
                    raise _native.Error(f"{path}:{line}: the {' and '.join(cut)} field holds a NUL byte, which no "
                                        "file name can hold")
                pairs.append((os.path.join(folder, row[0]), os.path.join(folder, row[1])))
                if len(row) == 3:
                    names.append(row[2])
        except csv.Error as e:
            raise _native.Error(f"{path}:{reader.line_num}: {e}") from None
    if not pairs:
        raise _native.Error(f"{path} holds no pairs")
    return pairs, (names if width == 3 else None)
