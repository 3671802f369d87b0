"""The grendlock package against the command line and the core: the same bits, and every error it names."""
import csv
import io
import json
import os
import re
import shutil
import struct
import zlib

import numpy as np
import pytest

import grendlock
from conftest import ROOT, run_cli, samples_of, write_png

CLI_NAMES = [name.replace("_", " ") for name in grendlock.METRIC_NAMES]


def bits(array):
    return np.asarray(array, dtype=np.float32).view(np.uint32)


def bits64(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


def depths(samples):
    """The loader's conversion, written out."""
    return np.where(samples == 0, np.float32(-1), samples.astype(np.float32) * np.float32(0.00390625))


def cli_stats_text(result):
    lines = []
    for j, name in enumerate(CLI_NAMES):
        lines.append("mean %s: %f \n" % (name, result.mean[j]))
        lines.append("min  %s: %f \n" % (name, result.min[j]))
        lines.append("max  %s: %f \n" % (name, result.max[j]))
    return "".join(lines)


def numpy_extras(gt, filled):
    """delta1..3, log10_mae and sq_rel by their textbook definitions, in float64."""
    g = gt.astype(np.float64)
    p = filled.astype(np.float64)
    scored = gt >= 0
    g, p = g[scored], p[scored]
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = np.where((p > 0) & (g > 0), np.maximum(g / p, p / g), np.inf)
        log10 = np.mean(np.abs(np.log10(g) - np.log10(p)))
    return [np.mean(ratio < 1.25), np.mean(ratio < 1.25 ** 2), np.mean(ratio < 1.25 ** 3), log10,
            np.mean((g - p) ** 2 / g)]


def assert_close(actual, expected):
    for a, e in zip(actual, expected):
        if np.isnan(e):
            assert np.isnan(a)
        else:
            assert abs(a - e) <= 1e-12 * abs(e), (a, e)


@pytest.fixture
def holey_set(tmp_path):
    """Pairs of other sizes whose predictions keep holes at scored pixels after filling."""
    rng = np.random.default_rng(7)
    gt_dir, pred_dir = tmp_path / "gt", tmp_path / "pred"
    gt_dir.mkdir()
    pred_dir.mkdir()
    for i, (h, w) in enumerate([(9, 13), (20, 7), (16, 16), (5, 40)]):
        gt = np.where(rng.random((h, w)) < 0.3, rng.integers(1, 65536, (h, w)), 0).astype(np.uint16)
        gt[h // 2, 0] = 65535
        pred = rng.integers(1, 65536, (h, w)).astype(np.uint16)
        pred[rng.random((h, w)) < 0.2] = 0
        if i == 1:
            pred[h // 2] = 0  # a row of holes between rows with depths stays a hole
            gt[h // 2, 1] = 300
        if i == 3:
            pred[:] = 0  # nothing to fill from: every scored pixel is a hole
        write_png(gt_dir / f"{i:03d}.png", gt)
        write_png(pred_dir / f"{i:03d}.png", pred)
    return str(gt_dir), str(pred_dir)


@pytest.mark.parametrize("source", ["examples", "generated", "holey"])
def test_evaluate_prints_as_the_command_line(source, binary, example_data, make_examples, holey_set, tmp_path):
    if source == "examples":
        gt, pred = os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")
    elif source == "generated":
        gt, pred = make_examples(24, 96, 40, 5)
    else:
        gt, pred = holey_set
    result = grendlock.evaluate(gt, pred)
    copy = shutil.copytree(pred, tmp_path / "cli")
    status, out = run_cli(binary, gt, str(copy))
    assert status == 0, out
    assert len(result) == len([n for n in os.listdir(gt) if n.endswith(".png")])
    with open(os.path.join(copy, "stats_depth.txt")) as stats:
        assert stats.read() == cli_stats_text(result)
    console = re.findall(r"^mean (.+): (\S+)$", out, re.M)
    assert console == [(name, "%g" % v) for name, v in zip(CLI_NAMES, result.mean)]
    for k, name in enumerate(result.names[:20]):
        with open(os.path.join(copy, "errors_out", name + ".txt")) as text:
            assert text.read() == "".join("%f " % v for v in result.table[k])
    # The file route and the array route of the core agree bit for bit, extras included.
    for k, name in enumerate(result.names):
        one = grendlock.metrics(grendlock.load(os.path.join(gt, name + ".png")),
                                grendlock.load(os.path.join(pred, name + ".png")))
        assert bits(one.as_array()).tolist() == bits(result.table[k]).tolist()
        assert bits64(one.extra) == bits64(result.extra[k])
    if source == "holey":
        assert np.isnan(result.table[1][4]) and np.isnan(result.mean[4])
        assert not np.isnan(result.min[4])  # min and max skip nan


def test_evaluate_reads_only(example_data, tmp_path):
    pred = shutil.copytree(os.path.join(example_data, "prediction"), tmp_path / "pred")
    before = sorted((e.name, e.stat().st_mtime_ns) for e in os.scandir(pred))
    grendlock.evaluate(os.path.join(example_data, "groundtruth"), pred)
    assert sorted((e.name, e.stat().st_mtime_ns) for e in os.scandir(pred)) == before


def test_load_converts_samples_as_the_loader(tmp_path):
    samples = np.array([[0, 1, 2, 255], [256, 65535, 12345, 0]], dtype=np.uint16)
    write_png(tmp_path / "s.png", samples)
    depth = grendlock.load(tmp_path / "s.png")
    expected = depths(samples)
    assert depth.dtype == np.float32 and depth.shape == (2, 4)
    assert bits(depth).tolist() == bits(expected).tolist()
    # uint16 arrays are the same samples, converted the same way.
    assert bits(grendlock.fill_holes(samples)).tolist() == bits(grendlock.fill_holes(depth)).tolist()


@pytest.mark.parametrize("depth, filled", [
    ([[1, -1, -1, 3]], [[1, 1, 1, 3]]),                     # an inner run takes the smaller side
    ([[5, -1, 2]], [[5, 2, 2]]),
    ([[-1, 4, -1]], [[4, 4, 4]]),                           # borders take the nearest depth
    ([[-1, -1], [2, 3], [-1, -1], [-1, 6], [-1, -1]],       # hole rows between depths stay
     [[2, 3], [2, 3], [-1, -1], [6, 6], [6, 6]]),
    ([[np.nan, 0, -np.inf]], [[-1, -1, -1]]),               # nothing to fill from
    (np.empty((0, 3)), []),                                 # no pixel: no buffer either
])
def test_fill_holes(depth, filled):
    result = grendlock.fill_holes(np.array(depth, dtype=np.float64))
    assert result.dtype == np.float32 and result.shape == np.shape(depth)
    assert result.tolist() == filled


@pytest.fixture
def depth_pair():
    rng = np.random.default_rng(3)
    gt = rng.uniform(0.5, 80, (37, 53))
    gt[rng.random(gt.shape) < 0.6] = 0
    pred = gt * rng.uniform(0.8, 1.25, gt.shape) + 0.3
    pred[rng.random(gt.shape) < 0.1] = np.nan
    pred[4] = -1  # a row of holes
    return gt, pred


def test_metrics_on_arrays_equal_evaluate_on_the_written_files(depth_pair, tmp_path):
    gt, pred = depth_pair
    pred = pred.copy()
    pred[0, :6] = [np.inf, 0.0, 1e-9, 1e6, 2.5 / 256, 3.5 / 256]  # writer's edge cases: clamp, half to even
    for side in ("gt", "pred"):
        os.mkdir(tmp_path / side)
    write_png(tmp_path / "gt" / "a.png", samples_of(gt))
    write_png(tmp_path / "pred" / "a.png", samples_of(pred))
    result = grendlock.evaluate(tmp_path / "gt", tmp_path / "pred")
    quantized = grendlock.metrics(gt, pred, quantize=True)
    assert bits(quantized.as_array()).tolist() == bits(result.table[0]).tolist()
    assert bits64(quantized.extra) == bits64(result.extra[0])
    # float32 depths round from their own value, as the writer rounds them.
    g32, p32 = gt.astype(np.float32), pred.astype(np.float32)
    f32 = grendlock.metrics(g32, p32, quantize=True)
    assert bits(f32.as_array()).tolist() == bits(grendlock.metrics(samples_of(g32), samples_of(p32)).as_array()).tolist()
    # Without quantize the depths are taken as they are: other bits.
    assert bits(grendlock.metrics(gt, pred).as_array()).tolist() != bits(result.table[0]).tolist()


def test_any_layout_gives_the_same_bits(depth_pair):
    gt, pred = (a.astype(np.float32) for a in depth_pair)
    expected = bits(grendlock.metrics(gt, pred).as_array()).tolist()
    wide_gt = np.zeros((gt.shape[0], gt.shape[1] * 2), np.float32)
    wide_gt[:, ::2] = gt
    read_only = pred.copy()
    read_only.flags.writeable = False
    layouts = [
        (np.asfortranarray(gt), np.asfortranarray(pred)),
        (wide_gt[:, ::2], pred),
        (gt, read_only),
        (gt.astype(">f4"), pred.astype(">f4")),
        (gt[::-1][::-1], pred.T.copy().T),
        (gt.tolist(), pred.astype(np.float64)),
    ]
    for g, p in layouts:
        assert bits(grendlock.metrics(g, p).as_array()).tolist() == expected
    # A float32 ground truth with zeros (either sign), infinities, NaN and negatives takes the
    # package's hole rule for each, not the raw value.
    with_zero = gt.copy()
    holes = np.array([0.0, -0.0, np.nan, -np.inf, -3.0], np.float32)
    with_zero[gt < 0] = np.resize(holes, int((gt < 0).sum()))
    with_zero[0, 0] = np.inf
    assert bits(grendlock.metrics(with_zero, pred).as_array()).tolist() == expected


def test_extras_follow_their_definitions(depth_pair):
    gt, pred = depth_pair
    samples_gt, samples_pred = samples_of(gt), samples_of(pred)
    m = grendlock.metrics(samples_gt, samples_pred)
    assert_close(m.extra, numpy_extras(depths(samples_gt), grendlock.fill_holes(samples_pred)))
    assert m.extra.log10_mae != m.extra.log10_mae  # the hole row is scored as -1: nan, like log mae
    assert np.isnan(m.log_mae)
    # Without unfilled holes everything is finite; a hole left after filling counts as outside.
    samples_pred[4] = samples_pred[5]
    m = grendlock.metrics(samples_gt, samples_pred)
    expected = numpy_extras(depths(samples_gt), grendlock.fill_holes(samples_pred))
    assert_close(m.extra, expected)
    assert 0 < m.extra.delta1 <= m.extra.delta2 <= m.extra.delta3 <= 1
    assert m.extra.sq_rel != m.squared_relative


@pytest.mark.parametrize("on_grid", [False, True], ids=["float_steps", "sample_steps"])
@pytest.mark.parametrize("width, lead", [(1, 0), (1, 1), (1, 2), (1, 3), (4, 0), (5, 0), (11, 0)])
def test_delta_counts_at_their_thresholds(width, lead, on_grid):
    # Ratios of exactly 1.25, 1.25^2 and 1.25^3 (outside), one step either side, both ways round:
    # float steps off the sample grid as float arrays give them, which the scalar terms score, or
    # sample steps on it, which the four-pixel terms score; the leading pixels and the widths put
    # them in every lane of those steps and in the tail. The shares are counts over n, exact, so
    # compared bit for bit.
    rng = np.random.default_rng(5)
    g, p = [np.float32(3.0)] * lead, [np.float32(2.0)] * lead
    for t in (1.25, 1.25 ** 2, 1.25 ** 3):
        for _ in range(4):
            # Few bits: base * t is exact, and on the grid when base is a multiple of 1/4.
            base = np.float32(rng.integers(8, 500) / 4 if on_grid else rng.integers(32, 2560) / 64)
            exact = np.float32(base * np.float32(t))
            assert np.float64(exact) == np.float64(base) * t
            below, above = ((exact - np.float32(1 / 256), exact + np.float32(1 / 256)) if on_grid else
                            (np.nextafter(exact, np.float32(0)), np.nextafter(exact, np.float32(np.inf))))
            for q in (below, exact, above):
                g += [base, q]
                p += [q, base]
    count = len(g) + (-len(g)) % width
    g += [np.float32(3.0)] * (count - len(g))
    p += [np.float32(3.0)] * (count - len(p))
    gt = np.array(g, np.float32).reshape(-1, width)
    pred = np.array(p, np.float32).reshape(-1, width)
    m = grendlock.metrics(gt, pred)
    expected = numpy_extras(gt, pred)
    assert bits64(m.extra[:3]) == bits64(expected[:3])
    assert_close(m.extra, expected)


def test_metrics_result_is_named_in_the_command_lines_order(depth_pair):
    m = grendlock.metrics(*depth_pair)
    assert grendlock.METRIC_NAMES == ("mae", "rmse", "inverse_mae", "inverse_rmse", "log_mae", "log_rmse",
                                      "scale_invariant_log", "abs_relative", "squared_relative")
    assert grendlock.EXTRA_NAMES == grendlock.Extra._fields
    array = m.as_array()
    assert array.dtype == np.float32 and array.shape == (9,)
    assert bits([getattr(m, n) for n in grendlock.METRIC_NAMES]).tolist() == bits(array).tolist()
    nine_only = grendlock.metrics(*depth_pair, extra=False)
    assert nine_only.extra is None and bits(nine_only.as_array()).tolist() == bits(array).tolist()


@pytest.mark.parametrize("gt, pred, message", [
    (np.zeros((2, 2, 2), np.float32), np.zeros((2, 2, 2), np.float32), "gt must be a 2-D array"),
    (np.ones(4, np.float32), np.ones((2, 2), np.float32), "gt must be a 2-D array"),
    (np.ones((2, 2), np.float32), np.ones((1, 2, 2), np.float32), "pred must be a 2-D array"),
    (np.ones((2, 2), np.int32), np.ones((2, 2), np.float32), "gt has dtype int32"),
    (np.ones((2, 2), np.float32), np.ones((2, 2), np.float16), "pred has dtype float16"),
    (np.ones((2, 2), bool), np.ones((2, 2), np.float32), "gt has dtype bool"),
    (np.ones((2, 3), np.float32), np.ones((3, 2), np.float32), "sizes differ"),
    (np.zeros((2, 2), np.uint16), np.ones((2, 2), np.uint16), "no valid depth"),
    (np.full((2, 2), np.nan), np.ones((2, 2)), "no valid depth"),
    (np.ones((0, 4), np.float32), np.ones((0, 4), np.float32), "no valid depth"),
])
def test_bad_arrays(gt, pred, message, capfd):
    with pytest.raises(ValueError, match=message):
        grendlock.metrics(gt, pred)
    assert capfd.readouterr() == ("", "")


def test_bad_files(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        grendlock.load(tmp_path / "missing.png")
    assert missing.value.filename == str(tmp_path / "missing.png")
    (tmp_path / "not_a_png.png").write_text("hello")
    write_png(tmp_path / "truncated.png", np.ones((30, 30), np.uint16))
    data = (tmp_path / "truncated.png").read_bytes()
    (tmp_path / "truncated.png").write_bytes(data[: len(data) // 2])
    for name in ("not_a_png.png", "truncated.png"):
        with pytest.raises(grendlock.Error, match=re.escape(str(tmp_path / name)) + ": .+"):
            grendlock.load(tmp_path / name)
    with pytest.raises((OSError, grendlock.Error), match=re.escape(str(tmp_path))):
        grendlock.load(tmp_path)
    # A reason that begins with the path already: the path said once.
    write_png(tmp_path / "bomb.png", np.ones((1, 1), np.uint16))
    data = bytearray((tmp_path / "bomb.png").read_bytes())
    data[16:24] = struct.pack(">II", 100000, 100000)
    data[29:33] = struct.pack(">I", zlib.crc32(bytes(data[12:29])))
    (tmp_path / "bomb.png").write_bytes(bytes(data))
    with pytest.raises(grendlock.Error) as claimed:
        grendlock.load(tmp_path / "bomb.png")
    assert str(claimed.value) == f"{tmp_path / 'bomb.png'}: header claims more pixels than the file can hold"


def good_pairs(tmp_path, count):
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    gt.mkdir()
    pred.mkdir()
    for i in range(count):
        write_png(gt / f"{i:02d}.png", np.full((6, 8), 256 + i, np.uint16))
        write_png(pred / f"{i:02d}.png", np.full((6, 8), 300, np.uint16))
    return gt, pred


@pytest.mark.parametrize("defect, side, reason", [
    ("eight_bit_prediction", "pred", "not a 16-bit gray PNG of the ground truth's size, 8 x 6 px"),
    ("rgb_prediction", "pred", "not a 16-bit gray PNG"),
    ("wrong_size_prediction", "pred", "not a 16-bit gray PNG of the ground truth's size"),
    ("truncated_prediction", "pred", "can't be read: "),
    ("not_a_png_ground_truth", "gt", "can't be read: "),
    ("empty_ground_truth", "gt", "has no valid depth"),
])
def test_bad_pairs(defect, side, reason, tmp_path, binary):
    gt, pred = good_pairs(tmp_path, 5)
    bad = (gt if side == "gt" else pred) / "02.png"
    if defect == "eight_bit_prediction":
        write_png(bad, np.full((6, 8), 9), bit_depth=8)
    elif defect == "rgb_prediction":
        write_png(bad, np.full((6, 8, 3), 9), bit_depth=16, color_type=2)
    elif defect == "wrong_size_prediction":
        write_png(bad, np.full((6, 9), 300))
    elif defect == "truncated_prediction":
        write_png(bad, np.arange(48).reshape(6, 8) * 97)
        bad.write_bytes(bad.read_bytes()[:-30])
    elif defect == "not_a_png_ground_truth":
        bad.write_text("no png")
    else:
        write_png(bad, np.zeros((6, 8)))
    (tmp_path / "pred" / "04.png").write_text("broken too, but later")
    with pytest.raises(grendlock.Error, match=re.escape(reason)) as raised:
        grendlock.evaluate(gt, pred)
    assert raised.value.pair == "02" and str(raised.value).startswith("pair 02 (3 of 5): ")
    assert str(bad) in str(raised.value)
    # The command line stops at the same pair.
    status, out = run_cli(binary, str(gt), str(shutil.copytree(pred, tmp_path / "cli")))
    assert status == 2 and re.findall(r"^Processing: (.*)$", out, re.M)[-1] == "02"
    skipped = grendlock.evaluate(gt, pred, errors="skip")
    assert skipped.names == ["00", "01", "03"]
    assert [(f.name, f.prediction) for f in skipped.failures] == [("02", str(pred / "02.png")),
                                                                   ("04", str(pred / "04.png"))]
    assert re.search(re.escape(reason), skipped.failures[0].reason)
    assert bits(skipped.mean).tolist() == bits(skipped.table.mean(axis=0, dtype=np.float32)).tolist()


def test_bad_directories(tmp_path):
    gt, pred = good_pairs(tmp_path, 3)
    with pytest.raises(FileNotFoundError) as missing:
        grendlock.evaluate(tmp_path / "nowhere", pred)
    assert missing.value.filename == str(tmp_path / "nowhere")
    with pytest.raises(NotADirectoryError):
        grendlock.evaluate(gt, pred / "00.png")
    (pred / "zz_vis.png").write_bytes(b"")
    with pytest.raises(grendlock.Error, match="holds 3 PNG files but .* holds 4"):
        grendlock.evaluate(gt, pred)
    (tmp_path / "e1").mkdir()
    (tmp_path / "e2").mkdir()
    (tmp_path / "e1" / "notes.txt").write_text("not a png")
    with pytest.raises(grendlock.Error, match="no PNG files"):
        grendlock.evaluate(tmp_path / "e1", tmp_path / "e2")
    with pytest.raises(ValueError, match="errors must be"):
        grendlock.evaluate(gt, pred, errors="ignore")


def test_csv_and_json_hold_the_same_bits(example_data, tmp_path):
    result = grendlock.evaluate(os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction"))
    result.to_csv(tmp_path / "t.csv")
    result.to_json(tmp_path / "t.json")
    with open(tmp_path / "t.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["name", "ground_truth_file", "prediction_file", "pixels", "hole_share",
                       *grendlock.METRIC_NAMES, *grendlock.EXTRA_NAMES]
    assert [r[0] for r in rows[1:]] == result.names
    table = np.array([[np.float32(v) for v in r[5:14]] for r in rows[1:]], dtype=np.float32)
    assert bits(table).tolist() == bits(result.table).tolist()
    assert np.array([[float(v) for v in r[14:]] for r in rows[1:]]).tolist() == result.extra.tolist()
    document = json.loads((tmp_path / "t.json").read_text())
    assert document["version"] == grendlock.__version__
    assert [p["name"] for p in document["pairs"]] == result.names
    for stat in ("mean", "min", "max"):
        got = np.array([document[stat][n] for n in grendlock.METRIC_NAMES], dtype=np.float32)
        assert bits(got).tolist() == bits(getattr(result, stat)).tolist()
    assert bits64([document["pairs"][0][n] for n in grendlock.EXTRA_NAMES]) == bits64(result.extra[0])
    out = io.StringIO()
    result.to_csv(out)
    assert out.getvalue() == (tmp_path / "t.csv").read_text()


def test_version_is_the_projects():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        assert re.search(r"project\(grendlock VERSION ([0-9.]+)", f.read()).group(1) == grendlock.__version__


@pytest.mark.parametrize("bad", [(), (7, 30), (0,)])
@pytest.mark.parallel
def test_workers_give_the_same_bits(bad, make_examples):
    gt, pred = make_examples(40, 64, 24, 9)
    for k in bad:
        write_png(os.path.join(pred, f"{k:06d}.png"), np.full((24, 64), 9), bit_depth=8)

    def outcome(workers, errors):
        try:
            r = grendlock.evaluate(gt, pred, workers=workers, errors=errors)
        except grendlock.Error as e:
            return str(e)
        return (r.names, bits(r.table).tolist(), bits64(r.extra.ravel()), bits(r.mean).tolist(),
                bits(r.min).tolist(), bits(r.max).tolist(), r.failures)

    for errors in ("raise", "skip"):
        serial = outcome(1, errors)
        if bad and errors == "raise":
            assert serial.startswith(f"pair {bad[0]:06d} ")
        for workers in (2, 3, 4, 8, 16):
            assert outcome(workers, errors) == serial, (workers, errors)


@pytest.mark.parallel
def test_progress_is_reported_and_its_exception_stops_the_run(make_examples):
    gt, pred = make_examples(12, 32, 16, 2)
    calls = []
    grendlock.evaluate(gt, pred, workers=3, progress=lambda done, total: calls.append((done, total)))
    assert calls[-1] == (12, 12) and all(t == 12 and 0 <= d <= 12 for d, t in calls)

    def stop(done, total):
        raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        grendlock.evaluate(gt, pred, workers=2, progress=stop)


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_loaded_arrays_free_their_buffers(tmp_path):
    rng = np.random.default_rng(11)
    write_png(tmp_path / "d.png", rng.integers(0, 65536, (352, 1216)))
    for _ in range(20):  # the heap grows to what one load needs
        depth = grendlock.load(tmp_path / "d.png")
    before = resident_bytes()
    for _ in range(300):
        depth = grendlock.load(tmp_path / "d.png")
    assert depth.shape == (352, 1216)
    # 300 buffers kept would be 500 MB.
    assert resident_bytes() - before < 40 * 2 ** 20


def test_strided_samples_give_the_same_bits():
    rng = np.random.default_rng(12)
    gt = np.where(rng.random((19, 37)) < 0.4, rng.integers(1, 65536, (19, 37)), 0).astype(np.uint16)
    pred = np.where(rng.random((19, 37)) < 0.9, rng.integers(1, 65536, (19, 37)), 0).astype(np.uint16)
    expected = bits(grendlock.metrics(gt, pred).as_array()).tolist()
    filled = bits(grendlock.fill_holes(pred)).tolist()

    def every_third_column(a):
        wide = np.zeros((a.shape[0] * 2, a.shape[1] * 3), np.uint16)
        wide[::2, ::3] = a
        return wide[::2, ::3]

    layouts = [every_third_column, lambda a: a[::-1, ::-1].copy()[::-1, ::-1], np.asfortranarray,
               lambda a: a.T.copy().T]
    for layout in layouts:
        g, p = layout(gt), layout(pred)
        assert not p.flags.c_contiguous
        assert bits(grendlock.metrics(g, p).as_array()).tolist() == expected
        assert bits(grendlock.metrics(g, pred).as_array()).tolist() == expected
        assert bits(grendlock.metrics(gt, p).as_array()).tolist() == expected
        assert bits(grendlock.fill_holes(p)).tolist() == filled


def test_float32_infinities_are_holes_in_long_rows():
    # Rows of 16 and more contiguous float32 values are converted four at a time: an infinity in
    # any lane of those steps and in the tail is a hole, as in the element by element conversion
    # of a float64 array.
    rng = np.random.default_rng(13)
    h, w = 6, 23
    gt = rng.uniform(0.5, 80, (h, w)).astype(np.float32)
    pred = (gt * rng.uniform(0.8, 1.25, (h, w))).astype(np.float32)
    for row, offsets in enumerate([(0, 5, 10, 15), (1, 6, 11, 16, 19), (2, 7, 12, 22), (3, 4, 13, 20, 21)]):
        pred[row, list(offsets)] = np.inf
        gt[(row + 2) % h, list(offsets)] = np.inf
    pred[4, 8] = -np.inf
    gt[5, 9] = -np.inf
    assert bits(grendlock.fill_holes(pred)).tolist() == bits(grendlock.fill_holes(pred.astype(np.float64))).tolist()
    assert np.isfinite(grendlock.fill_holes(pred)).all()
    scored = grendlock.metrics(gt, pred)
    assert np.isfinite(scored.as_array()).all()
    as_float64 = grendlock.metrics(gt.astype(np.float64), pred.astype(np.float64))
    assert bits(scored.as_array()).tolist() == bits(as_float64.as_array()).tolist()
    assert bits64(scored.extra) == bits64(as_float64.extra)


@pytest.mark.parametrize("side", ["gt", "pred"])
def test_skipped_pair_gives_the_decoders_reason(side, tmp_path):
    gt, pred = good_pairs(tmp_path, 3)
    cut = (gt if side == "gt" else pred) / "01.png"
    write_png(cut, np.arange(48).reshape(6, 8) * 97 + 1)
    cut.write_bytes(cut.read_bytes()[:-30])
    with pytest.raises(grendlock.Error) as loading:
        grendlock.load(cut)
    decoder = str(loading.value)
    assert decoder.startswith(f"{cut}: ")
    decoder = decoder[len(f"{cut}: "):]
    assert decoder
    skipped = grendlock.evaluate(gt, pred, errors="skip")
    assert skipped.names == ["00", "02"]
    which = "ground truth" if side == "gt" else "prediction"
    assert [f.reason for f in skipped.failures] == [f"{which} {cut} can't be read: {decoder}"]


def test_size_error_names_both_shapes():
    with pytest.raises(ValueError) as raised:
        grendlock.metrics(np.ones((2, 3), np.float32), np.ones((3, 5), np.uint16))
    assert str(raised.value) == "sizes differ: gt has shape (2, 3), pred (3, 5)"


@pytest.mark.parametrize("gt_is_file", [True, False])
def test_listing_failure_names_its_directory(gt_is_file, tmp_path):
    gt, pred = good_pairs(tmp_path, 2)
    if gt_is_file:  # the ground truth is listed first: its failure is the one reported
        gt, pred, error, named = gt / "00.png", tmp_path / "missing", NotADirectoryError, gt / "00.png"
    else:
        pred, error, named = tmp_path / "missing", FileNotFoundError, tmp_path / "missing"
    with pytest.raises(error) as raised:
        grendlock.evaluate(gt, pred)
    assert raised.value.filename == str(named)


@pytest.fixture
def evaluation(tmp_path):
    gt, pred = good_pairs(tmp_path, 3)
    return grendlock.evaluate(gt, pred)


def test_csv_writes_the_shortest_digits(evaluation):
    nine = np.array([0.1, 1 / 3, 1e-8, 123456.79, np.nan, np.inf, -0.0, 2.5, 7], np.float32)
    evaluation.table[0] = nine
    evaluation.extra[0] = [0.1, 1 / 3, np.nan, -np.inf, 7]
    out = io.StringIO()
    evaluation.to_csv(out)
    first = next(csv.DictReader(io.StringIO(out.getvalue())))
    assert [first[n] for n in grendlock.METRIC_NAMES] == [
        "0.1", "0.33333334", "1e-08", "123456.79", "nan", "inf", "-0.0", "2.5", "7.0"]
    assert [first[n] for n in grendlock.EXTRA_NAMES] == ["0.1", "0.3333333333333333", "nan", "-inf", "7.0"]


def test_json_writes_null_for_every_non_finite_value(evaluation):
    evaluation.table[0, :3] = [np.inf, -np.inf, np.nan]
    evaluation.extra[1, :3] = [np.inf, -np.inf, np.nan]
    evaluation.mean[:3] = [np.inf, -np.inf, np.nan]
    evaluation.max[3] = np.inf
    out = io.StringIO()
    evaluation.to_json(out)
    document = json.loads(out.getvalue())
    names = grendlock.METRIC_NAMES
    assert [document["pairs"][0][n] for n in names[:3]] == [None, None, None]
    assert np.float32(document["pairs"][0][names[3]]) == evaluation.table[0, 3]
    assert [document["pairs"][1][n] for n in grendlock.EXTRA_NAMES[:3]] == [None, None, None]
    assert document["pairs"][1][grendlock.EXTRA_NAMES[3]] == evaluation.extra[1, 3]
    assert [document["mean"][n] for n in names[:3]] == [None, None, None]
    assert np.float32(document["mean"][names[3]]) == evaluation.mean[3]
    assert document["max"][names[3]] is None


def test_extra_mean_is_each_columns_mean(evaluation, tmp_path):
    assert evaluation.extra.shape == (3, 5)
    evaluation.extra[:] = [[0.5, 1.0, 2.0, 4.0, 8.0], [1.5, 1.0, 0.0, 4.0, 1.0], [1.0, 0.25, 1.0, 1.0, 0.0]]
    assert evaluation.extra_mean.tolist() == [1.0, 0.75, 1.0, 3.0, 3.0]
    # No pair scored: NaN in every column, as the nine's means.
    (tmp_path / "none").mkdir()
    gt, pred = good_pairs(tmp_path / "none", 2)
    for name in ("00.png", "01.png"):
        (pred / name).write_text("not a png")
    nothing = grendlock.evaluate(gt, pred, errors="skip")
    assert len(nothing) == 0 and len(nothing.failures) == 2
    assert nothing.extra_mean.shape == (5,) and np.isnan(nothing.extra_mean).all()
    assert np.isnan(nothing.mean).all()
