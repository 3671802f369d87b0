"""Explicit pair lists: evaluate_pairs against evaluate to the bit, rows scored apart, and the arguments it refuses."""
import errno
import io
import os
import resource
import subprocess
import sys
import threading

import numpy as np
import pytest

import grendlock
from conftest import write_png
from grendlock._evaluation import _assemble, _concat_rows, _score_rows


def evaluation_bits(result):
    """Every field of an Evaluation but the file names, the floats by their bits."""
    return dict(
        names=result.names,
        table=result.table.view(np.uint32).tobytes(),
        extra=result.extra.view(np.uint64).tobytes(),
        pixels=result.pixels.tobytes(),
        hole_share=result.hole_share.view(np.uint64).tobytes(),
        stats=np.stack([result.mean, result.min, result.max]).view(np.uint32).tobytes(),
        failures=[(f.name, f.reason) for f in result.failures],
        protocol=result.protocol,
    )


@pytest.fixture
def pair_set(tmp_path):
    """Pairs of different sizes, four of them failing at different stages, one name ignored."""
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    gt.mkdir()
    pred.mkdir()
    rng = np.random.default_rng(7)
    for i in range(14):
        h, w = 5 + (i * 7) % 23, 6 + (i * 5) % 31
        samples = rng.integers(1, 65535, (h, w)) * (rng.random((h, w)) < 0.6)
        write_png(gt / f"{i:03}.png", samples)
        write_png(pred / f"{i:03}.png", rng.integers(0, 65535, (h, w)) * (rng.random((h, w)) < 0.9))
    (pred / "003.png").write_bytes((pred / "003.png").read_bytes()[:-30])  # cut near its end
    write_png(pred / "006.png", np.ones((3, 3)))  # of another size
    write_png(gt / "009.png", np.zeros((4, 4)))  # no valid depth
    (gt / "012.png").write_bytes(b"not a PNG")
    write_png(gt / "013.PNG", np.ones((2, 2)))  # never paired
    return str(gt), str(pred)


def directory_pairs(gt, pred):
    gt_names = sorted(n for n in os.listdir(gt) if n.endswith(".png"))
    pred_names = sorted(n for n in os.listdir(pred) if n.endswith(".png"))
    return [(os.path.join(gt, a), os.path.join(pred, b)) for a, b in zip(gt_names, pred_names)]


@pytest.mark.parallel
@pytest.mark.parametrize("workers", [1, 4])
def test_evaluate_is_evaluate_pairs_of_the_pairing(pair_set, workers):
    gt, pred = pair_set
    pairs = directory_pairs(gt, pred)
    names = [os.path.basename(g)[:-4] for g, _ in pairs]
    clean = pairs[:3]
    assert evaluation_bits(grendlock.evaluate_pairs(clean, workers=workers)) == evaluation_bits(
        grendlock.evaluate_pairs(clean, workers=1))
    skipped = grendlock.evaluate(gt, pred, errors="skip", workers=workers)
    by_pairs = grendlock.evaluate_pairs(pairs, errors="skip", workers=workers, names=names)
    assert evaluation_bits(skipped) == evaluation_bits(by_pairs)
    assert [f.name for f in skipped.failures] == ["003", "006", "009", "012"]
    assert by_pairs.ground_truth_files == [g for g, _ in pairs if os.path.basename(g)[:-4] in skipped.names]
    assert skipped.ignored == [os.path.join(gt, "013.PNG")] and by_pairs.ignored == []
    for protocol in ({}, dict(min_depth=1.0, max_depth=100.0, crop="garg")):
        assert evaluation_bits(grendlock.evaluate(gt, pred, errors="skip", **protocol)) == evaluation_bits(
            grendlock.evaluate_pairs(pairs, errors="skip", names=names, **protocol))
    with pytest.raises(grendlock.Error) as by_dir:
        grendlock.evaluate(gt, pred, workers=workers)
    with pytest.raises(grendlock.Error) as listed:
        grendlock.evaluate_pairs(pairs, workers=workers, names=names)
    assert str(by_dir.value) == str(listed.value)
    assert by_dir.value.pair == listed.value.pair == "003"
    assert str(listed.value).startswith("pair 003 (4 of 14): prediction ")


@pytest.mark.parametrize("errors, count, cut", [("skip", 14, [0, 1, 2, 5, 14]), ("raise", 3, [0, 2, 3])])
def test_rows_scored_in_chunks_assemble_to_the_same_bits(pair_set, errors, count, cut):
    pairs = directory_pairs(*pair_set)[:count]
    names = [str(k) for k in range(count)]
    whole = grendlock.evaluate_pairs(pairs, errors=errors, names=names, workers=1)
    gt_paths, pred_paths = [g for g, _ in pairs], [p for _, p in pairs]
    chunks = [_score_rows([os.fsencode(g) for g in gt_paths[a:b]], [os.fsencode(p) for p in pred_paths[a:b]],
                          errors, 2, None, None) for a, b in zip(cut, cut[1:])]
    assembled = _assemble(_concat_rows(chunks), names, gt_paths, pred_paths, gt_paths, pred_paths, errors, None)
    assert evaluation_bits(assembled) == evaluation_bits(whole)
    assert assembled.failures == whole.failures


def test_a_failure_stops_the_chunk_and_the_assembly_raises_it(pair_set):
    gt, pred = pair_set
    pairs = directory_pairs(gt, pred)
    gt_paths, pred_paths = [os.fsencode(g) for g, _ in pairs], [os.fsencode(p) for _, p in pairs]
    rows = _score_rows(gt_paths, pred_paths, "raise", 1, None, None)
    kinds = [grendlock._native.pair_failures[k] if k >= 0 else None for k in rows["failure"]]
    assert kinds[:4] == ["none"] * 3 + ["prediction_unreadable"] and kinds[4:] == [None] * 10
    names = [str(k) for k in range(len(pairs))]
    plain = [g for g, _ in pairs], [p for _, p in pairs]
    with pytest.raises(grendlock.Error, match=r"^pair 3 \(4 of 14\)"):
        _assemble(rows, names, *plain, *plain, "raise", None)
    # Rows never reached are no result: skipping must not pass them over as if scored.
    with pytest.raises(RuntimeError, match="never scored"):
        _assemble(rows, names, *plain, *plain, "skip", None)


def test_raise_starts_no_pair_after_the_failing_one(pair_set):
    pairs = directory_pairs(*pair_set)
    calls = []
    with pytest.raises(grendlock.Error, match=r"^pair 3 \(4 of 14\)"):
        grendlock.evaluate_pairs(pairs, workers=1, names=[str(k) for k in range(len(pairs))],
                                 progress=lambda done, total: calls.append((done, total)))
    assert calls[-1] == (4, 14)  # pairs 0 to 3, the failing one included, and no other


def test_statistics_are_the_command_lines_sums():
    rng = np.random.default_rng(3)
    table = rng.random((1000, 9), dtype=np.float32) * np.float32(1e4)
    table[5, 2] = np.nan
    stats = grendlock._native.statistics(table)
    total = np.float32(0)
    for v in table[:, 0]:  # float32 sums in row order, then one division
        total = np.float32(total + v)
    assert stats[0, 0].view(np.uint32) == np.float32(total / np.float32(1000)).view(np.uint32)
    assert np.isnan(stats[0, 2]) and stats[1, 2] == np.nanmin(table[:, 2]) and stats[2, 2] == np.nanmax(table[:, 2])
    assert np.isnan(grendlock._native.statistics(np.zeros((0, 9), np.float32))).all()


def test_default_names_are_the_ground_truths_below_their_shared_folder(tmp_path):
    for seq in ("seq_0", "seq_1"):
        (tmp_path / "gt" / seq).mkdir(parents=True)
        (tmp_path / "pred" / seq).mkdir(parents=True)
        for frame in ("000", "001"):
            write_png(tmp_path / "gt" / seq / f"{frame}.png", np.full((3, 4), 300))
            write_png(tmp_path / "pred" / seq / f"{frame}.png", np.full((3, 4), 310))
    pairs = [(tmp_path / "gt" / s / f"{f}.png", tmp_path / "pred" / s / f"{f}.png")
             for s in ("seq_1", "seq_0") for f in ("001", "000")]
    result = grendlock.evaluate_pairs(pairs, workers=1)
    assert result.names == ["seq_1/001", "seq_1/000", "seq_0/001", "seq_0/000"]  # the order given
    assert result.ground_truth_files == [str(g) for g, _ in pairs]
    assert grendlock.evaluate_pairs(pairs[:1]).names == ["001"]
    assert grendlock.evaluate_pairs([(os.fsencode(g), str(p)) for g, p in pairs[:2]]).names == ["001", "000"]
    assert grendlock.evaluate_pairs(pairs[:2], names=["a", "a"]).names == ["a", "a"]


@pytest.mark.parametrize("pairs, names, refused, message", [
    ([], None, grendlock.Error, "no pairs"),
    ("gt.png", None, TypeError, "sequence of"),
    ([("a.png",)], None, TypeError, "pair 0"),
    ([("a.png", "b.png", "c.png")], None, TypeError, "pair 0"),
    ([("a.png", "b.png"), "ab"], None, TypeError, "pair 1"),
    ([("a.png", 3)], None, TypeError, "str, bytes or os.PathLike"),
    ([("a.png", "b.png")], ["a", "b"], ValueError, "2 names for 1 pairs"),
    ([("a.png", "b.png")], [1], TypeError, "name 0"),
])
def test_arguments_refused(pairs, names, refused, message):
    with pytest.raises(refused, match=message):
        grendlock.evaluate_pairs(pairs, names=names)


NUL_PATHS = [
    # the call on the set's paths g (ground truth) and p (prediction), the message it must raise
    (lambda g, p: grendlock.evaluate_pairs([(g, p), (g + "\0.x", p)]),
     r"^pair 1: the ground-truth path '.*/0\.png\\x00\.x' holds a NUL byte, which no file name can hold$"),
    (lambda g, p: grendlock.evaluate_pairs([(g, os.fsencode(p) + b"\0")]), r"^pair 0: the prediction path '.*\\x00'"),
    (lambda g, p: grendlock.load(g + "\0"), r"^path '.*/gt/0\.png\\x00' holds a NUL byte"),
    (lambda g, p: grendlock.evaluate(os.path.dirname(g) + "\0x", os.path.dirname(p)),
     r"^ground-truth directory '.*/gt\\x00x' holds a NUL byte"),
    (lambda g, p: grendlock.pairs_from_glob(os.path.dirname(g) + "/*.png\0", os.path.dirname(p) + "/*.png"),
     r"^ground-truth pattern '.*/gt/\*\.png\\x00' holds a NUL byte"),
    (lambda g, p: grendlock._native.score_pairs([os.fsencode(g)], [os.fsencode(p) + b"\0"], True, 1, None, None, None,
                                               None, 0.0), r"^pair 0: the prediction path"),
]


@pytest.mark.parametrize("call, message", NUL_PATHS)
def test_a_path_holding_a_nul_is_refused_never_cut(tmp_path, call, message):
    # Cut at the NUL, each path would name a file that is there and would be scored.
    for side in ("gt", "pred"):
        (tmp_path / side).mkdir()
        write_png(tmp_path / side / "0.png", np.full((3, 4), 300))
    with pytest.raises(ValueError, match=message):
        call(str(tmp_path / "gt" / "0.png"), str(tmp_path / "pred" / "0.png"))


def test_unreadable_paths_are_pair_failures(tmp_path):
    write_png(tmp_path / "gt.png", np.full((3, 4), 300))
    pairs = [(tmp_path / "gt.png", tmp_path / "missing.png"), (tmp_path / "nowhere.png", tmp_path / "gt.png"),
             (tmp_path, tmp_path / "gt.png")]
    result = grendlock.evaluate_pairs(pairs, errors="skip")
    assert len(result) == 0 and np.isnan(result.mean).all()
    assert [f.reason.split(" can't be read")[0] for f in result.failures] == [
        f"prediction {tmp_path / 'missing.png'}", f"ground truth {tmp_path / 'nowhere.png'}", f"ground truth {tmp_path}"]


# ---------------------------------------------------------------- pairs_from_glob

@pytest.fixture
def nested(tmp_path, monkeypatch):
    """One folder per sequence: gt/<seq>/proj/<frame>.png beside pred/<seq>/<frame>.png."""
    monkeypatch.chdir(tmp_path)
    for seq, frames in (("seq_0", ("000", "001")), ("seq_1", ("000",)), ("seq_1-b", ("000",)), ("seq_10", ("000",))):
        os.makedirs(f"gt/{seq}/proj")
        os.makedirs(f"pred/{seq}")
        for frame in frames:
            write_png(f"gt/{seq}/proj/{frame}.png", np.full((3, 4), 300 + len(frame)))
            write_png(f"pred/{seq}/{frame}.png", np.full((3, 4), 310))
    return tmp_path


# Folder by folder, each by its bytes: "seq_1" < "seq_1-b" < "seq_10" (as joined paths, "seq_1-b/" would sort first).
KEYS = ["seq_0/000", "seq_0/001", "seq_1/000", "seq_1-b/000", "seq_10/000"]


@pytest.mark.parametrize("gt_pattern, pred_pattern, keys", [
    ("gt/*/proj/*.png", "pred/*/*.png", KEYS),
    ("gt/*/proj/*.png", "pred/*/*", KEYS),  # the extension is never part of a match
    ("gt/**/proj/*.png", "pred/**/*.png", KEYS),
    ("gt/seq_[01]/proj/*.png", "pred/seq_[!2-9]/*.png", KEYS[:3]),
    ("gt/seq_[]01]/proj/*.png", "pred/seq_[!]2-9]/*.png", KEYS[:3]),  # a "]" first is one of the class
    ("gt/seq_?/proj/00?.png", "pred/seq_?/00?.png", ["seq_0/000", "seq_0/001", "seq_1/000"]),
    ("gt/seq_0/proj/001.png", "pred/seq_0/001.png", ["seq_0/001"]),  # no wildcard: one pair
])
def test_globs_pair_by_what_their_wildcards_match(nested, gt_pattern, pred_pattern, keys):
    pairs = grendlock.pairs_from_glob(gt_pattern, pred_pattern)
    seq_frame = [k.split("/") for k in keys]
    assert pairs == [(f"gt/{s}/proj/{f}.png", f"pred/{s}/{f}.png") for s, f in seq_frame]


def test_globs_pair_across_depths_and_sorts_deep_keys(nested):
    os.makedirs("deep/a/b")
    write_png("deep/a/b/c.png", np.ones((2, 2)))
    write_png("deep/top.png", np.ones((2, 2)))
    os.makedirs("flat/a")
    write_png("flat/a/b_c.png", np.ones((2, 2)))
    write_png("flat/top.png", np.ones((2, 2)))
    assert grendlock.pairs_from_glob("deep/*/*/*.png", "flat/*/*_*.png") == [("deep/a/b/c.png", "flat/a/b_c.png")]
    assert grendlock.pairs_from_glob(os.fsencode(nested / "deep/**/top.png"), nested / "flat/top.png") == [
        (str(nested / "deep/top.png"), str(nested / "flat/top.png"))]


@pytest.mark.parametrize("change, gt_pattern, pred_pattern, message", [
    (lambda: os.remove("pred/seq_1/000.png"), "gt/*/proj/*.png", "pred/*/*.png",
     r"^1 name of the ground-truth pattern gt/\*/proj/\*\.png only: seq_1/000 \(names are"),
    (lambda: [write_png(f"pred/seq_0/{k:03}.png", np.ones((2, 2))) for k in range(2, 9)], "gt/*/proj/*.png",
     "pred/*/*.png", r"^7 names of the prediction pattern pred/\*/\*\.png only: seq_0/002, seq_0/003, seq_0/004, "
     r"seq_0/005, seq_0/006, \.\.\. \("),
    (lambda: None, "gt/*/proj/*.png", "pred/*.png", r"^no file matches the prediction pattern pred/\*\.png$"),
    (lambda: write_png("pred/seq_0/000.jpg", np.ones((2, 2))), "gt/*/proj/*.png", "pred/*/*",
     r"^prediction pattern pred/\*/\* matches 1 name more than once .*'seq_0/000': pred/seq_0/000\.jpg, "
     r"pred/seq_0/000\.png"),
    (lambda: None, "gt/*/proj/*png", "pred/*/*.png", r"only with its extension"),
    # A wildcard follows a link to a folder, as glob does; the files so reached twice are named.
    (lambda: os.symlink("seq_0", "gt/seq_9"), "gt/*/proj/*.png", "pred/*/*.png",
     r"^ground-truth pattern gt/\*/proj/\*\.png reaches one file twice, as gt/seq_0/proj/000\.png and "
     r"gt/seq_9/proj/000\.png \(a link to it or to a folder above it\?\): it would be counted twice$"),
    (lambda: os.link("pred/seq_0/000.png", "pred/seq_1-b/001.png"), "gt/**/*.png", "pred/**/*.png",
     r"^prediction pattern pred/\*\*/\*\.png reaches one file twice, as pred/seq_0/000\.png and pred/seq_1-b/001"),
    (lambda: None, "gt/seq_[9-0]/proj/*.png", "pred/*/*.png",
     r"^ground-truth pattern gt/seq_\[9-0\]/proj/\*\.png can't be read: bad character range 9-0"),
])
def test_globs_that_dont_pair_say_why(nested, change, gt_pattern, pred_pattern, message):
    change()
    with pytest.raises(grendlock.Error, match=message):
        grendlock.pairs_from_glob(gt_pattern, pred_pattern)


LINKED_FOLDERS = [
    # links planted in the trees, which ** must not descend through
    [("pred/self", ".")],  # a loop
    [("gt/seq_0/proj/up", "../.."), ("pred/seq_1/up", "..")],  # folders above
    [("gt/seq_0/again", "../seq_1"), ("pred/seq_0/again", "../seq_1")],  # a folder beside
]


@pytest.mark.parametrize("links", LINKED_FOLDERS)
def test_double_star_counts_each_file_once_whatever_links_there_are(nested, links):
    for name, target in links:
        os.symlink(target, name)
    pairs = grendlock.pairs_from_glob("gt/**/proj/*.png", "pred/**/*.png")
    assert pairs == [(f"gt/{s}/proj/{f}.png", f"pred/{s}/{f}.png") for s, f in (k.split("/") for k in KEYS)]


@pytest.mark.parametrize("hidden", ["gt/.old/proj/000.png", "pred/seq_0/.000.png", "pred/.old/seq_0/000.png"])
def test_wildcards_and_double_star_leave_hidden_entries_out(nested, hidden):
    # As glob: a backup folder or a hidden file is no pair of its own.
    os.makedirs(os.path.dirname(hidden), exist_ok=True)
    write_png(hidden, np.full((3, 4), 300))
    pairs = grendlock.pairs_from_glob("gt/**/proj/*.png", "pred/**/*.png")
    assert pairs == [(f"gt/{s}/proj/{f}.png", f"pred/{s}/{f}.png") for s, f in (k.split("/") for k in KEYS)]


def test_a_folder_the_pattern_cannot_read_is_an_error(nested, monkeypatch):
    # glob leaves such a folder's files out without a word. Root reads every folder: the refusal is made.
    listdir = os.listdir

    def refusing(path):
        if os.path.normpath(path) == "gt/seq_1":
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), path)
        return listdir(path)

    monkeypatch.setattr(os, "listdir", refusing)
    with pytest.raises(grendlock.Error, match=r"^the ground-truth pattern's folder gt/seq_1 can't be read: "
                                              r"Permission denied$"):
        grendlock.pairs_from_glob("gt/**/proj/*.png", "pred/**/*.png")


@pytest.mark.parametrize("files, gt_pattern, pred_pattern", [
    # Only the last extension of a pattern is cut: "*.depth.png" keys a.depth.png as "a".
    ([("gt/a.depth.png", "pred/a.png"), ("gt/b.depth.png", "pred/b.png")], "gt/*.depth.png", "pred/*.png"),
    # A leading "." is no extension: ".*" keys the hidden file .a as "a", as ".*.png" keys .a.png.
    ([("gt/.a", "pred/.a.png")], "gt/.*", "pred/.*.png"),
])
def test_globs_cut_only_a_patterns_last_extension(tmp_path, monkeypatch, files, gt_pattern, pred_pattern):
    monkeypatch.chdir(tmp_path)
    os.makedirs("gt"), os.makedirs("pred")
    for gt, pred in files:
        write_png(gt, np.ones((2, 2)))
        write_png(pred, np.ones((2, 2)))
    assert grendlock.pairs_from_glob(gt_pattern, pred_pattern) == files


@pytest.mark.parametrize("files, folders, gt_pattern, pred_pattern, pairs", [
    # A class opening with "^" means what glob makes of it: "^" one of its characters, no negation.
    (["gt/^.png", "gt/a.png", "gt/b.png", "pred/^.png", "pred/a.png"], [], "gt/[^a].png", "pred/*.png",
     [("gt/^.png", "pred/^.png"), ("gt/a.png", "pred/a.png")]),
    # A "**" that matches no folder adds nothing to the key: gt/x.png is "x", as pred/x.png is.
    (["gt/x.png", "pred/x.png"], [], "gt/**/*.png", "pred/*.png", [("gt/x.png", "pred/x.png")]),
    (["gt/s/x.png", "pred/s_x.png"], ["gt/s/t"], "gt/*/**/*.png", "pred/*_*.png", [("gt/s/x.png", "pred/s_x.png")]),
    # A folder the pattern matches is no file of it.
    (["gt/a.png", "pred/a.png"], ["gt/d.png", "pred/e.png", "gt/s.png/t.png"], "gt/*.png", "pred/*.png",
     [("gt/a.png", "pred/a.png")]),
], ids=["caret class", "double star of no folder", "double star of no folder inside", "folders matched"])
def test_globs_read_classes_double_stars_and_folders_as_glob_does(tmp_path, monkeypatch, files, folders, gt_pattern,
                                                                  pred_pattern, pairs):
    monkeypatch.chdir(tmp_path)
    for folder in folders:
        os.makedirs(folder)
    for name in files:
        os.makedirs(os.path.dirname(name), exist_ok=True)
        write_png(name, np.ones((2, 2)))
    assert grendlock.pairs_from_glob(gt_pattern, pred_pattern) == pairs


def test_glob_pairs_score_as_their_link_farm(nested):
    """The nested set scored from its globs is the flat set that links would make of it, to the bit."""
    pairs = grendlock.pairs_from_glob("gt/*/proj/*.png", "pred/*/*.png")
    os.makedirs("flat/gt")
    os.makedirs("flat/pred")
    for k, (gt, pred) in enumerate(pairs):
        os.symlink(os.path.abspath(gt), f"flat/gt/{k:03}.png")
        os.symlink(os.path.abspath(pred), f"flat/pred/{k:03}.png")
    by_glob = grendlock.evaluate_pairs(pairs, names=[f"{k:03}" for k in range(len(pairs))])
    assert evaluation_bits(by_glob) == evaluation_bits(grendlock.evaluate("flat/gt", "flat/pred"))
    assert grendlock.evaluate_pairs(pairs).names == [f"{seq}/proj/{frame}" for seq, frame in
                                                     (k.split("/") for k in KEYS)]


# ---------------------------------------------------------------- table --pairs

def run_table(*args):
    from test_cli import run
    return run("table", *args)


def test_table_of_a_pair_file(nested):
    os.makedirs("lists")
    pairs = grendlock.pairs_from_glob("gt/*/proj/*.png", "pred/*/*.png")
    # Relative to the file's folder; an absolute path stays as it is; a header and blank lines are fine.
    rows = [f"../{pairs[0][0]},{os.path.abspath(pairs[0][1])},first"] + [f"../{g},../{p},n{k}" for k, (g, p) in
                                                                         enumerate(pairs[1:])]
    with open("lists/pairs.csv", "w") as f:
        f.write("gt,pred,name\n" + "\n".join(rows[:2]) + "\n\n" + "\n".join(rows[2:]) + "\n")
    status, out, err = run_table("--pairs", "lists/pairs.csv", "--csv", "-", "--workers", "2")
    assert (status, err.splitlines()[-1]) == (0, "5 pairs scored")
    expected = io.StringIO()
    grendlock.evaluate_pairs([(os.path.join("lists", "..", g), os.path.join("lists", "..", p)) for g, p in pairs],
                             names=["first"] + [f"n{k}" for k in range(4)]).to_csv(expected)
    lines = out.splitlines()
    assert lines[0] == expected.getvalue().splitlines()[0]
    assert [line.split(",", 1)[0] for line in lines[1:]] == ["first", "n0", "n1", "n2", "n3"]
    assert [line.split(",")[5:] for line in lines] == [line.split(",")[5:] for line in expected.getvalue().splitlines()]
    # Without names, the pairs are named by evaluate_pairs; a failing pair fails the table as table GT PRED does.
    with open("lists/two.csv", "w") as f:
        f.write(f"../{pairs[0][0]},../{pairs[0][1]}\n../{pairs[1][0]},../gt/missing.png\n")
    status, out, err = run_table("--pairs", "lists/two.csv")
    assert status == 2 and err.startswith("python3 -m grendlock: pair 001 (2 of 2): prediction lists/../gt/missing.png")
    status, out, err = run_table("--pairs", "lists/two.csv", "--skip-bad")
    assert status == 0 and "1 pairs scored" in out and err.startswith("skipped 001: prediction ")


@pytest.mark.parametrize("text, message", [
    ("a.png,b.png\nc.png\n", "bad.csv:2: 1 field where a line holds gt,pred or gt,pred,name"),
    ("gt,pred\na.png,b.png,x\n", "bad.csv:2: 3 fields where the lines above hold 2"),
    ("a.png,b.png,x\n\n\nc.png,d.png\n", "bad.csv:4: 2 fields where the lines above hold 3"),
    ("a.png,b.png,c,d\n", "bad.csv:1: 4 fields"),
    ("a.png,,x\n", "bad.csv:1: the pred field is empty"),
    (",b.png,\n", "bad.csv:1: the gt and name field is empty"),
    ('a.png,"b.png\n', "bad.csv:1: unexpected end of data"),
    ("gt,pred,name\n\n", "bad.csv holds no pairs"),
    ("a.png,b.png\nc.png,d.png\0e\n", "bad.csv:2: the pred field holds a NUL byte, which no file name can hold"),
    pytest.param("a.png,b.png\n" + "c" * (1 << 20) + ",d.png\n",
                 "bad.csv:2: a line longer than 1048576 characters (1 MiB)", id="line_too_long"),
    pytest.param("a.png," + "\xe9" * (1 << 20) + "\n", "bad.csv:1: a line longer than 1048576 characters (1 MiB)",
                 id="line_too_long_in_characters"),
])
def test_malformed_pair_files(tmp_path, text, message):
    (tmp_path / "bad.csv").write_text(text)
    status, out, err = run_table("--pairs", tmp_path / "bad.csv")
    assert status == 2 and out == ""
    assert err.startswith(f"python3 -m grendlock: {tmp_path}/{message}"), err


def test_a_pair_file_without_line_ends_fails_at_once_in_bounded_memory():
    from test_cli import BUILD
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"), OPENBLAS_NUM_THREADS="1")

    def cap():  # a reader that takes the whole line first runs out here, with another message
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))

    done = subprocess.run([sys.executable, "-m", "grendlock", "table", "--pairs", "/dev/zero"], capture_output=True,
                          text=True, env=env, stdin=subprocess.DEVNULL, preexec_fn=cap, timeout=60)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == "python3 -m grendlock: /dev/zero:1: a line longer than 1048576 characters (1 MiB)\n"



@pytest.mark.parametrize("end", ["\n", "\r\n", ""], ids=["LF", "CRLF", "at the end"])
@pytest.mark.parametrize("over", [0, 1], ids=["at the bound", "one past it"])
def test_the_line_bound_counts_the_line_without_its_end(tmp_path, end, over):
    # Short fields, so that a line at the bound reaches the field count's own message.
    from grendlock._pairs import LINE_LIMIT, read_pair_file

    path = tmp_path / "pairs.csv"
    path.write_bytes((("x," * LINE_LIMIT)[:LINE_LIMIT - 1 + over] + "y" + end).encode())
    with pytest.raises(grendlock.Error) as caught:
        read_pair_file(str(path))
    message = str(caught.value)
    assert message.startswith(f"{path}:1: ")
    assert ("a line longer than 1048576 characters" in message) == bool(over), message

def test_a_pair_file_from_a_fifo(nested, tmp_path):
    pairs = grendlock.pairs_from_glob("gt/*/proj/*.png", "pred/*/*.png")
    fifo = tmp_path / "pairs.fifo"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "w") as f:
            for g, p in pairs:
                f.write(f"{os.path.abspath(g)},{os.path.abspath(p)}\n")
                f.flush()

    writer = threading.Thread(target=feed)
    writer.start()
    try:
        status, out, err = run_table("--pairs", fifo, "--csv", "-")
    finally:
        writer.join(timeout=30)
    expected = io.StringIO()
    grendlock.evaluate_pairs([(os.path.abspath(g), os.path.abspath(p)) for g, p in pairs]).to_csv(expected)
    assert (status, out) == (0, expected.getvalue())


def test_table_takes_directories_or_a_pair_file(tmp_path):
    (tmp_path / "p.csv").write_text("a.png,b.png\n")
    for args in (("--pairs", tmp_path / "p.csv", "gt"), ("--pairs", tmp_path / "p.csv", "gt", "pred"), ("gt",), ()):
        status, _, err = run_table(*args)
        assert status == 2 and "give GT and PRED, or --pairs FILE without them" in err
    status, _, err = run_table("--pairs", tmp_path / "none.csv")
    assert status == 2 and "No such file or directory" in err
