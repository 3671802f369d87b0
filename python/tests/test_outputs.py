"""What a researcher joins and cites: per-pair files, pixels and hole shares, published units, and the protocols."""
import csv
import io
import json
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import grendlock
from conftest import BUILD, write_png

ENV = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
ODD_FRAME = (47, 93)  # a frame size where rounding a crop's fractions would give other indices than truncating


def bits(array):
    return np.asarray(array, dtype=np.float32).view(np.uint32).tolist()


def bits64(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


def depths(samples):
    return np.where(samples == 0, np.float32(-1), samples.astype(np.float32) * np.float32(0.00390625))


@pytest.fixture
def named_set(tmp_path):
    """Pairs whose files differ in name (numeric-looking, with a comma) and whose predictions have holes; pair 2 fails."""
    rng = np.random.default_rng(11)
    gt_dir, pred_dir = tmp_path / "gt", tmp_path / "pred"
    gt_dir.mkdir()
    pred_dir.mkdir()
    samples = []
    for i, name in enumerate(["007", "01e5", "2,b", "3_x", "40"]):
        gt = np.where(rng.random(ODD_FRAME) < 0.4, rng.integers(1, 30000, ODD_FRAME), 0).astype(np.uint16)
        pred = rng.integers(1, 30000, ODD_FRAME).astype(np.uint16)
        pred[rng.random(ODD_FRAME) < 0.1 * i] = 0
        write_png(gt_dir / f"{name}.png", gt)
        write_png(pred_dir / f"pred_{name}.png", pred)
        samples.append((f"{name}.png", f"pred_{name}.png", gt, pred))
    (pred_dir / "pred_2,b.png").write_bytes(b"no png")
    del samples[2]
    return str(gt_dir), str(pred_dir), samples


def test_pairs_carry_their_files_pixels_and_hole_share(named_set):
    gt_dir, pred_dir, samples = named_set
    result = grendlock.evaluate(gt_dir, pred_dir, errors="skip")
    assert result.protocol is None and [f.name for f in result.failures] == ["2,b"]
    assert result.ground_truth_files == [g for g, _, _, _ in samples]
    assert result.prediction_files == [p for _, p, _, _ in samples]
    assert result.pixels.dtype == np.int64 and result.hole_share.dtype == np.float64
    assert result.pixels.tolist() == [int(np.count_nonzero(gt)) for _, _, gt, _ in samples]
    shares = [np.count_nonzero((gt > 0) & (pred == 0)) / np.count_nonzero(gt) for _, _, gt, pred in samples]
    assert bits64(result.hole_share) == bits64(shares)
    assert result.hole_share[0] == 0 and result.hole_share[-1] > 0.3


def read_csv(text):
    lines = text.splitlines(keepends=True)
    comment = lines[0] if lines[0].startswith("#") else None
    rows = list(csv.reader(lines[1:] if comment else lines))
    return comment, rows[0], rows[1:]


def test_csv_and_json_round_trip(named_set):
    gt_dir, pred_dir, _ = named_set
    result = grendlock.evaluate(gt_dir, pred_dir, errors="skip")
    out = io.StringIO()
    result.to_csv(out)
    comment, header, rows = read_csv(out.getvalue())
    assert comment is None
    assert header == ["name", "ground_truth_file", "prediction_file", "pixels", "hole_share",
                      *grendlock.METRIC_NAMES, *grendlock.EXTRA_NAMES]
    assert [r[:3] for r in rows] == [list(t) for t in zip(result.names, result.ground_truth_files,
                                                          result.prediction_files)]
    assert [r[0] for r in rows] == ["007", "01e5", "3_x", "40"]  # text, not the numbers 7, 100000, 40
    assert [int(r[3]) for r in rows] == result.pixels.tolist()
    assert bits64([float(r[4]) for r in rows]) == bits64(result.hole_share)
    assert bits([[np.float32(v) for v in r[5:14]] for r in rows]) == bits(result.table)
    assert bits64([[float(v) for v in r[14:]] for r in rows]) == bits64(result.extra)

    out = io.StringIO()
    result.to_json(out)
    document = json.loads(out.getvalue())
    assert document["protocol"] is None
    pairs = document["pairs"]
    assert [(p["name"], p["ground_truth_file"], p["prediction_file"], p["pixels"]) for p in pairs] == list(
        zip(result.names, result.ground_truth_files, result.prediction_files, result.pixels.tolist()))
    assert bits64([p["hole_share"] for p in pairs]) == bits64(result.hole_share)
    assert bits64([document["mean"][n] for n in grendlock.EXTRA_NAMES]) == bits64(result.extra_mean)
    assert bits([document["mean"][n] for n in grendlock.METRIC_NAMES]) == bits(result.mean)


def test_published_units(example_data):
    import os
    result = grendlock.evaluate(os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction"))
    native, published = io.StringIO(), io.StringIO()
    result.to_csv(native)
    result.to_csv(published, units="published")
    _, native_header, native_rows = read_csv(native.getvalue())
    _, header, rows = read_csv(published.getvalue())
    factors = {"mae_mm": 1000, "rmse_mm": 1000, "inverse_mae_per_km": 1000, "inverse_rmse_per_km": 1000,
               "scale_invariant_log_x100": 100}
    converted = 0
    for k, (old, new) in enumerate(zip(native_header, header)):
        column = [r[k] for r in rows]
        if new in factors:
            converted += 1
            metric = grendlock.METRIC_NAMES.index(old)
            expected = [float(np.float32(v)) * factors[new] for v in result.table[:, metric]]
            assert bits64([float(v) for v in column]) == bits64(expected), new
        else:
            assert new == old and column == [r[k] for r in native_rows]
    assert converted == len(factors) and header[5] == "mae_mm" and header[11] == "scale_invariant_log_x100"
    with pytest.raises(ValueError, match="units"):
        result.to_csv(io.StringIO(), units="mm")


def protocol_by_hand(gt, pred, min_depth=None, max_depth=None, crop=None):
    """The protocol as published evaluation code writes it, on the arrays fed to metrics."""
    g = depths(gt)
    keep = g > 0
    if min_depth is not None:
        keep &= g > np.float32(min_depth)
    if max_depth is not None:
        keep &= g < np.float32(max_depth)
    if crop is not None:
        top, bottom, left, right = grendlock.CROPS.get(crop, crop) if isinstance(crop, str) else crop
        h, w = g.shape
        box = np.zeros(g.shape, bool)
        box[int(top * h):int(bottom * h), int(left * w):int(right * w)] = True
        keep &= box
    filled = grendlock.fill_holes(pred)
    lo = None if min_depth is None else np.float32(min_depth)
    hi = None if max_depth is None else np.float32(max_depth)
    if lo is not None or hi is not None:
        filled = np.clip(filled, lo, hi)
    return np.where(keep, g, np.float32(0)), filled, keep


PROTOCOLS = [
    dict(min_depth=20.0),
    dict(max_depth=50.0),
    dict(min_depth=1e-3, max_depth=80),
    dict(crop="garg"),
    dict(crop="eigen"),
    dict(crop=(0.25, 0.75, 0.1, 0.9)),
    dict(min_depth=5, max_depth=60.5, crop="garg"),
]


@pytest.mark.parametrize("kwargs", PROTOCOLS, ids=lambda k: " ".join(f"{a}={b}" for a, b in k.items()))
def test_protocol_is_plain_masking_and_clamping(kwargs, tmp_path):
    rng = np.random.default_rng(2)
    gt = np.where(rng.random(ODD_FRAME) < 0.5, rng.integers(1, 90 * 256, ODD_FRAME), 0).astype(np.uint16)
    pred = rng.integers(256, 85 * 256, ODD_FRAME).astype(np.uint16)
    pred[rng.random(ODD_FRAME) < 0.15] = 0
    pred[10] = 0  # a row of holes that the filling leaves open: the clamp's lower bound, or a hole
    gt[30, 20:25] = [5 * 256, 20 * 256, 50 * 256, 60.5 * 256, 80 * 256]  # on the bounds: left out
    masked, clamped, keep = protocol_by_hand(gt, pred, **kwargs)
    expected = grendlock.metrics(masked, clamped)
    got = grendlock.metrics(gt, pred, **kwargs)
    assert bits(got.as_array()) == bits(expected.as_array()) and bits64(got.extra) == bits64(expected.extra)
    assert got.protocol == grendlock.Protocol(**kwargs) and expected.protocol is None
    assert bits(got.as_array()) != bits(grendlock.metrics(gt, pred).as_array())
    # A batch applies it to every item, as metrics applies it to each.
    flipped = pred[::-1].copy()
    batch = grendlock.metrics_batch(np.stack([gt, gt]), np.stack([pred, flipped]), workers=2, **kwargs)
    other = grendlock.metrics(gt, flipped, **kwargs)
    assert batch.table.view(np.uint32).tolist() == [bits(m.as_array()) for m in (got, other)]
    assert batch.extra.view(np.uint64).tolist() == [bits64(m.extra) for m in (got, other)]
    assert batch.protocol == got.protocol
    # The directory route agrees bit for bit, counting pixels and holes where the protocol keeps them.
    for side, array in (("gt", gt), ("pred", pred)):
        (tmp_path / side).mkdir()
        write_png(tmp_path / side / "a.png", array)
    result = grendlock.evaluate(tmp_path / "gt", tmp_path / "pred", **kwargs)
    assert bits(result.table[0]) == bits(got.as_array()) and bits64(result.extra[0]) == bits64(got.extra)
    assert result.protocol == got.protocol == result.metrics(0).protocol
    assert result.pixels.tolist() == [int(keep.sum())]
    assert result.hole_share.tolist() == [np.count_nonzero(keep & (pred == 0)) / keep.sum()]


def test_an_open_protocol_keeps_the_default_bits(tmp_path):
    """A crop of the whole image scores on the protocol's path (a converted copy) yet gives the default bits."""
    rng = np.random.default_rng(8)
    gt = np.where(rng.random((30, 41)) < 0.5, rng.uniform(0.5, 80, (30, 41)), np.nan).astype(np.float32)
    pred = rng.uniform(0.5, 80, (30, 41)).astype(np.float32)
    plain = grendlock.metrics(gt, pred)
    whole = grendlock.metrics(gt, pred, crop=(0, 1, 0, 1))
    assert bits(whole.as_array()) == bits(plain.as_array()) and bits64(whole.extra) == bits64(plain.extra)
    assert whole.protocol is not None and plain.protocol is None


@pytest.mark.parametrize("kwargs", [dict(max_depth=40), dict(min_depth=30), dict(crop=(0.5, 1, 0, 1))],
                         ids=lambda k: " ".join(f"{a}={b}" for a, b in k.items()))
def test_protocol_restricts_a_ground_truth_that_could_be_read_in_place(kwargs):
    """A contiguous float32 ground truth without holes is read where it lies, unless a protocol restricts it."""
    rng = np.random.default_rng(11)
    gt = rng.uniform(1, 80, (40, 60)).astype(np.float32)
    pred = (gt * rng.uniform(0.8, 1.25, gt.shape)).astype(np.float32)
    got = grendlock.metrics(gt, pred, **kwargs)
    copied = grendlock.metrics(gt.astype(np.float64), pred, **kwargs)
    assert bits(got.as_array()) == bits(copied.as_array()) and bits64(got.extra) == bits64(copied.extra)
    assert bits(got.as_array()) != bits(grendlock.metrics(gt, pred).as_array())
    batch = grendlock.metrics_batch(np.stack([gt, gt[::-1]]), np.stack([pred, pred]), workers=2, **kwargs)
    other = grendlock.metrics(gt[::-1].astype(np.float64), pred, **kwargs)
    assert batch.table.view(np.uint32).tolist() == [bits(m.as_array()) for m in (got, other)]


def test_protocol_is_written_with_the_results(named_set):
    gt_dir, pred_dir, _ = named_set
    result = grendlock.evaluate(gt_dir, pred_dir, errors="skip", min_depth=1e-3, max_depth=80, crop="garg")
    assert str(result.protocol) == "min_depth=0.001 max_depth=80 crop=garg"
    out = io.StringIO()
    result.to_csv(out)
    comment, header, rows = read_csv(out.getvalue())
    assert comment == "# protocol: min_depth=0.001 max_depth=80 crop=garg\n"
    assert header[0] == "name" and len(rows) == len(result)
    out = io.StringIO()
    result.to_json(out)
    assert json.loads(out.getvalue())["protocol"] == dict(
        min_depth=1e-3, max_depth=80.0, crop="garg", text="min_depth=0.001 max_depth=80 crop=garg")
    boxed = grendlock.evaluate(gt_dir, pred_dir, errors="skip", crop=[0.1, 0.9, 0, 1])
    assert str(boxed.protocol) == "crop=0.1,0.9,0,1" and boxed.protocol.box == (0.1, 0.9, 0.0, 1.0)
    assert grendlock.CROPS == {"garg": (0.40810811, 0.99189189, 0.03594771, 0.96405229),
                               "eigen": (0.3324324, 0.91351351, 0.0359477, 0.96405229)}


@pytest.mark.parametrize("kwargs, message", [
    (dict(min_depth=80, max_depth=80), "must be below max_depth"),
    (dict(min_depth=10, max_depth=1), "must be below max_depth"),
    (dict(min_depth=1.0, max_depth=1.00000001), "must be below max_depth"),  # equal in float32
    (dict(min_depth=-1), "min_depth must be a finite depth at least 0"),
    (dict(max_depth=0), "max_depth must be a finite depth above 0"),
    (dict(max_depth=math.inf), "max_depth must be a finite depth"),
    (dict(max_depth=1e39), "max_depth must be a finite depth"),  # no float32
    (dict(min_depth=math.nan), "min_depth must be a finite depth"),
    (dict(min_depth="1"), "min_depth must be a number"),
    (dict(max_depth=True), "max_depth must be a number"),
    (dict(crop="square"), "unknown crop 'square'"),
    (dict(crop="Garg"), "unknown crop"),
    (dict(crop=(0.1, 0.9, 0.0)), "four fractions"),
    (dict(crop=(0.1, 0.9, 0.0, "1")), "four fractions"),
    (dict(crop=5), "four fractions"),
    (dict(crop=(-0.1, 0.9, 0.0, 1.0)), "within \\[0, 1\\]"),
    (dict(crop=(0.1, 1.5, 0.0, 1.0)), "within \\[0, 1\\]"),
    (dict(crop=(0.1, 0.9, 0.0, math.nan)), "within \\[0, 1\\]"),
    (dict(crop=(0.5, 0.5, 0.0, 1.0)), "top < bottom"),
    (dict(crop=(0.1, 0.9, 0.7, 0.2)), "left < right"),
])
def test_bad_protocols_are_refused(kwargs, message, tmp_path):
    with pytest.raises(ValueError, match=message):
        grendlock.metrics(np.ones((4, 4), np.float32), np.ones((4, 4), np.float32), **kwargs)
    with pytest.raises(ValueError, match=message):
        grendlock.metrics_batch(np.ones((2, 4, 4), np.float32), np.ones((2, 4, 4), np.float32), **kwargs)
    with pytest.raises(ValueError, match=message):
        grendlock.compare(tmp_path / "nowhere", tmp_path / "nowhere", tmp_path / "nowhere", **kwargs)
    with pytest.raises(ValueError, match=message):  # before any directory is read
        grendlock.evaluate(tmp_path / "nowhere", tmp_path / "nowhere", **kwargs)


@pytest.mark.parametrize("kwargs, within", [
    ({}, ""),
    (dict(min_depth=50), " within the protocol min_depth=50"),
    (dict(max_depth=1.5, crop="eigen"), " within the protocol max_depth=1.5 crop=eigen"),
    (dict(crop=(0, 0.25, 0, 1)), " within the protocol crop=0,0.25,0,1"),
])
def test_a_protocol_that_leaves_no_depth_is_named(kwargs, within, tmp_path):
    """Depths only in the bottom rows, between 2 and 40 m: each protocol removes them all."""
    gt = np.zeros((16, 24), np.uint16)
    if kwargs:
        gt[12:] = np.linspace(2 * 256, 40 * 256, 4 * 24).reshape(4, 24)
    pred = np.full(gt.shape, 10 * 256, np.uint16)
    with pytest.raises(ValueError, match=f"^the ground truth has no valid depth{re.escape(within)}$"):
        grendlock.metrics(gt, pred, **kwargs)
    with pytest.raises(ValueError, match=f"^the ground truth has no valid depth in items 0, 1 \\(of 2\\)"
                                         f"{re.escape(within)}$"):
        grendlock.metrics_batch(np.stack([gt, gt]), np.stack([pred, pred]), **kwargs)
    for side, array in (("gt", gt), ("pred", pred)):
        (tmp_path / side).mkdir()
        write_png(tmp_path / side / "a.png", array)
    path = os.path.join(tmp_path / "gt", "a.png")
    with pytest.raises(grendlock.Error, match=f"^pair a \\(1 of 1\\): ground truth {re.escape(path)} has no valid "
                                              f"depth{re.escape(within)}$"):
        grendlock.evaluate(tmp_path / "gt", tmp_path / "pred", **kwargs)
    result = grendlock.evaluate(tmp_path / "gt", tmp_path / "pred", errors="skip", **kwargs)
    assert [f.reason for f in result.failures] == [f"ground truth {path} has no valid depth{within}"]


# Names a CSV must carry whole: (what they hold, the name). Each is a file name of both sides too.
HOSTILE_NAMES = [
    ("carriage return", "a\rb"),
    ("line feed", "a\nb"),
    ("CRLF", "a\r\nb"),
    ("carriage return last", "x\r"),
    ("quotes", 'say "hi"'),
    ("comma", "a,b"),
    ("tab", "a\tb"),
    ("not UTF-8", "b\udce9d"),
    ("formula =", "=1+2"),
    ("formula +", "+1"),
    ("formula -", "-2"),
    ("formula @", "@SUM(A1)"),
    ("leading tab", "\tx"),
    ("leading carriage return", "\rx"),
    ("leading quote", "'x"),
    ("a quote alone", "'"),
    ("number-like", "007"),
]
TEXT_COLUMNS = ("name", "ground_truth_file", "prediction_file")


def unmarked(field):
    """The read-back docs/python.md gives: a text field's leading ' is the writer's mark, dropped."""
    return field[1:] if field.startswith("'") else field


@pytest.fixture
def hostile_set(tmp_path):
    gt_dir, pred_dir = tmp_path / "gt", tmp_path / "pred"
    gt_dir.mkdir()
    pred_dir.mkdir()
    for k, (_, name) in enumerate(HOSTILE_NAMES):
        write_png(os.fsencode(gt_dir / f"{name}.png"), np.arange(24).reshape(4, 6) * 30 + 512 + k)
        write_png(os.fsencode(pred_dir / f"{name}.png"), np.arange(24).reshape(4, 6) * (29 + k) + 400)
    return str(gt_dir), str(pred_dir)


def assert_reads_back(path, result, skip):
    """csv.reader and pandas both give the result's names, files and numbers, one row a pair."""
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        rows = list(csv.reader(f))[skip + 1:]
    assert len(rows) == len(result)
    for row in rows:  # what a spreadsheet would open: no text cell starts a formula
        assert not any(field[:1] in ("=", "+", "-", "@", "\t", "\r") for field in row[:3]), row
    texts = [[unmarked(field) for field in row[:3]] for row in rows]
    assert texts == [list(t) for t in zip(result.names, result.ground_truth_files, result.prediction_files)]
    assert bits([[np.float32(v) for v in row[5:14]] for row in rows]) == bits(result.table)
    assert bits64([[float(v) for v in row[14:]] for row in rows]) == bits64(result.extra)

    pandas = pytest.importorskip("pandas", reason="pandas (python3-pandas) reads the CSV back as a user would")
    table = pandas.read_csv(path, skiprows=skip, dtype=dict.fromkeys(TEXT_COLUMNS, str), float_precision="round_trip",
                            encoding_errors="surrogateescape")
    for column in TEXT_COLUMNS:
        table[column] = table[column].str.replace("^'", "", regex=True)
    assert [list(table[c]) for c in TEXT_COLUMNS] == [result.names, result.ground_truth_files,
                                                       result.prediction_files]
    assert table["pixels"].tolist() == result.pixels.tolist()
    assert bits(table[list(grendlock.METRIC_NAMES)].to_numpy()) == bits(result.table)
    assert bits64(table[list(grendlock.EXTRA_NAMES)].to_numpy()) == bits64(result.extra)


def test_every_hostile_name_reads_back_whole(hostile_set, tmp_path):
    result = grendlock.evaluate(*hostile_set)
    assert sorted(result.names) == sorted(name for _, name in HOSTILE_NAMES)
    result.to_csv(tmp_path / "t.csv")
    assert_reads_back(tmp_path / "t.csv", result, skip=0)
    raw = (tmp_path / "t.csv").read_bytes()
    assert b'"a\rb"' in raw and b'"x\r"' in raw and b"'=1+2," in raw and b"''x," in raw

    # Names given apart from the files, under a protocol's comment line, and from the command line.
    pairs = list(zip(result.ground_truth_files, result.prediction_files))
    named = grendlock.evaluate_pairs([(os.path.join(hostile_set[0], g), os.path.join(hostile_set[1], p))
                                      for g, p in pairs], names=list(reversed(result.names)), max_depth=80)
    named.to_csv(tmp_path / "named.csv")
    assert_reads_back(tmp_path / "named.csv", named, skip=1)
    done = subprocess.run([sys.executable, "-m", "grendlock", "table", *hostile_set, "--csv", "-"],
                          capture_output=True, env=ENV, stdin=subprocess.DEVNULL, timeout=60)
    assert done.returncode == 0 and done.stdout == raw


def test_a_comparison_csv_reads_back(hostile_set, tmp_path):
    comparison = grendlock.compare(hostile_set[0], hostile_set[1], hostile_set[1], resamples=20)
    comparison.to_csv(tmp_path / "c.csv")
    pandas = pytest.importorskip("pandas", reason="pandas (python3-pandas) reads the CSV back as a user would")
    table = pandas.read_csv(tmp_path / "c.csv")
    assert list(table["metric"]) == list(comparison.rows)
    assert bits64(table["difference"].to_numpy()) == bits64([r.difference for r in comparison.rows.values()])
