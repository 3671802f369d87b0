"""Tests of the report and what it rests on: the renderings against the command line's products, the error profile
against numpy, the report's contents, its writing and its errors."""
import base64
import dataclasses
import html.parser
import io
import os
import re
import subprocess
import struct
import sys
import zlib

import numpy as np
import pytest

from conftest import BUILD, copy_tree, run_cli, write_png

import grendlock
from grendlock import _report

PIL = pytest.importorskip("PIL.Image", reason="python3-pil reads the command line's products")  # in deps.sh
html5lib = pytest.importorskip("html5lib", reason="python3-html5lib validates the report")  # in deps.sh


def rgb_of(path):
    with PIL.open(path) as image:
        return np.asarray(image.convert("RGB"))


def decoded(uri, mode="RGB"):
    """The pixels of a PNG data URI (str or bytes), of PIL's `mode`."""
    uri = uri.encode("ascii") if isinstance(uri, str) else uri
    assert uri.startswith(b"data:image/png;base64,")
    with PIL.open(io.BytesIO(base64.b64decode(uri.split(b",", 1)[1]))) as picture:
        assert picture.mode == mode
        return np.asarray(picture)


def pair_sets(example_data, make_examples, tmp_path):
    """The example data, two generated sets (one of odd size, with holes in the prediction)."""
    sets = [(os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction"))]
    sets.append(make_examples(4, 97, 41, 3))
    sets.append(make_examples(3, 64, 48, 9))
    return sets


# ---------------------------------------------------------------------------------------------- renderings


def test_renderings_have_the_command_lines_product_pixels(binary, example_data, make_examples, tmp_path):
    for k, (gt_dir, pred_dir) in enumerate(pair_sets(example_data, make_examples, tmp_path)):
        pred_copy = copy_tree(pred_dir, tmp_path / f"run{k}")
        status, _ = run_cli(binary, gt_dir, pred_copy)
        assert status == 0
        names = sorted(n for n in os.listdir(gt_dir) if n.endswith(".png"))[:20]
        for name in names:
            gt = grendlock.load(os.path.join(gt_dir, name))
            pred = grendlock.load(os.path.join(pred_dir, name))
            scale = float(gt.max())
            products = {
                "depth_orig": grendlock.color_image(pred, scale),
                "depth_ipol": grendlock.color_image(grendlock.fill_holes(pred), scale),
                "errors_img": grendlock.error_image(gt, pred),
            }
            for product, picture in products.items():
                assert picture.dtype == np.uint8 and picture.shape == gt.shape + (3,)
                expected = rgb_of(os.path.join(pred_copy, product, name))
                assert np.array_equal(picture, expected), (product, name)


def test_color_image_scale_rule_and_holes():
    depth = np.array([[0.0, 2.0, 4.0], [-1.0, np.nan, 8.0]], dtype=np.float32)
    own = grendlock.color_image(depth, 1.0)
    assert np.array_equal(own, grendlock.color_image(depth, 0.0))  # 1.0 or less: the map's own largest, 8 m
    assert np.array_equal(own, grendlock.color_image(depth, 8.0))
    assert not np.array_equal(own, grendlock.color_image(depth, 16.0))
    assert (own[0, 0] == 0).all() and (own[1, 0] == 0).all() and (own[1, 1] == 0).all()  # holes are black
    assert (own[1, 2] == 255).all()  # the largest depth is white
    samples = np.array([[0, 512, 1024], [0, 0, 2048]], dtype=np.uint16)  # PNG samples, as metrics takes them
    assert np.array_equal(grendlock.color_image(samples, 0.0), own)


def test_error_image_fills_a_copy_and_refuses_other_shapes():
    gt = np.full((5, 6), 10.0, dtype=np.float32)
    pred = np.full((5, 6), 10.0, dtype=np.float32)
    pred[2, 3] = 0.0  # a hole, filled from its neighbours: no error there
    picture = grendlock.error_image(gt, pred)
    assert pred[2, 3] == 0.0  # the caller's array stays as it was
    assert (picture == (49, 54, 149)).all()  # the smallest class, each inner pixel painting its 3 x 3 block
    assert (grendlock.error_image(np.zeros_like(gt), pred) == 0).all()  # nothing scored: black
    far = pred.copy()
    far[2, 3] = 30.0  # 20 m off: min(20 * 20 / 10, 20 / 3) is in the class [4, 8)
    picture = grendlock.error_image(gt, far)
    # Blocks are painted in row order, later pixels over earlier ones: only (1, 2) keeps the far pixel's class.
    assert (picture[1, 2] == (244, 109, 67)).all() and (picture == (244, 109, 67)).all(axis=2).sum() == 1
    with pytest.raises(ValueError, match="shape"):
        grendlock.error_image(gt, pred[:, :5])


def test_report_pictures_are_the_command_lines_products(binary, tmp_path):
    # A prediction reaching past the ground truth's largest depth: the pair's scale is the ground truth's.
    gt_dir, pred_dir = tmp_path / "gt", tmp_path / "pred"
    gt_dir.mkdir(), pred_dir.mkdir()
    rng = np.random.default_rng(5)
    gt = rng.integers(256, 2561, (12, 20))
    pred = rng.integers(256, 5121, (12, 20))
    pred[rng.random((12, 20)) < 0.3] = 0
    write_png(gt_dir / "0.png", gt)
    write_png(pred_dir / "0.png", pred)
    pred_copy = copy_tree(pred_dir, tmp_path / "run")
    assert run_cli(binary, str(gt_dir), pred_copy)[0] == 0
    uris = _report._pictures(str(gt_dir / "0.png"), str(pred_dir / "0.png"))
    for uri, product in zip(uris[1:], ("depth_orig", "depth_ipol", "errors_img")):
        with PIL.open(io.BytesIO(base64.b64decode(uri.split(b",", 1)[1]))) as picture:
            drawn = np.asarray(picture.convert("RGB"))
        assert np.array_equal(drawn, rgb_of(os.path.join(pred_copy, product, "0.png"))), product


def test_report_pictures_drawn_natively_are_the_packages_renderings(example_data, make_examples, tmp_path):
    # Files of several sizes and kinds: the example data, generated sets, a prediction of holes only, a
    # ground truth with a single depth below 1 m (its own scale then), an 8-bit gray prediction.
    odd_gt, odd_pred = tmp_path / "odd" / "gt", tmp_path / "odd" / "pred"
    odd_gt.mkdir(parents=True), odd_pred.mkdir(parents=True)
    rng = np.random.default_rng(8)
    write_png(odd_gt / "holes.png", rng.integers(256, 9000, (9, 14)))
    write_png(odd_pred / "holes.png", np.zeros((9, 14), np.int64))
    near = np.zeros((5, 7), np.int64)
    near[2, 3] = 100
    write_png(odd_gt / "near.png", near)
    write_png(odd_pred / "near.png", rng.integers(0, 700, (5, 7)))
    write_png(odd_gt / "gray8.png", rng.integers(256, 4000, (6, 6)))
    write_png(odd_pred / "gray8.png", rng.integers(0, 256, (6, 6)), bit_depth=8)
    paths = []
    for gt_dir, pred_dir in pair_sets(example_data, make_examples, tmp_path) + [(str(odd_gt), str(odd_pred))]:
        names = sorted(n for n in os.listdir(gt_dir) if n.endswith(".png"))[:4]
        paths += [(os.path.join(gt_dir, n), os.path.join(pred_dir, n)) for n in names]
    for workers in (1, 3):
        drawn = _report._drawn(paths, workers)
        assert len(drawn) == len(paths)
        for (gt_path, pred_path), uris in zip(paths, drawn):
            gt, pred = grendlock.load(gt_path), grendlock.load(pred_path)
            scale = float(gt.max())
            expected = (grendlock.color_image(gt, scale), grendlock.color_image(pred, scale),
                        grendlock.color_image(grendlock.fill_holes(pred), scale), grendlock.error_image(gt, pred))
            for uri, picture in zip(uris, expected):
                assert uri.startswith(b"data:image/png;base64,")
                with PIL.open(io.BytesIO(base64.b64decode(uri.split(b",", 1)[1]))) as image:
                    assert image.mode == "RGB"
                    assert np.array_equal(np.asarray(image), picture), (gt_path, pred_path)


def test_report_pictures_fail_as_loading_their_files_does(tmp_path):
    good = tmp_path / "good.png"
    write_png(good, np.full((4, 5), 512))
    small = tmp_path / "small.png"
    write_png(small, np.full((4, 4), 512))
    short = tmp_path / "short.png"
    write_png(short, np.full((3, 5), 512))
    (tmp_path / "text.png").write_bytes(b"not a picture")
    missing = str(tmp_path / "missing.png")
    for pair, kind in (((missing, str(good)), FileNotFoundError), ((str(good), missing), FileNotFoundError),
                       ((str(good), str(tmp_path / "text.png")), grendlock.Error)):
        with pytest.raises(kind) as raised:
            _report._drawn([(str(good), str(good)), pair], 2)
        with pytest.raises(kind) as loaded:
            grendlock.load(next(p for p in pair if p != str(good)))
        assert str(raised.value) == str(loaded.value)
    for pair in ((good, small), (short, good)):  # in width, in height
        with pytest.raises(ValueError) as raised:
            _report._drawn([(str(good), str(good)), tuple(map(str, pair))], 2)
        assert type(raised.value) is ValueError  # no file's failure: not a grendlock.Error
        assert str(raised.value) == "the ground truth and the prediction differ in size"
    assert _report._drawn([], 4) == []


# ---------------------------------------------------------------------------------------------- profile


def numpy_profile(result, gt_dir, pred_dir, width):
    pixels, within, absolute, relative = {}, {}, {}, {}
    maps = {}
    for gt_name, pred_name in zip(result.ground_truth_files, result.prediction_files):
        gt = grendlock.load(os.path.join(gt_dir, gt_name))
        pred = grendlock.fill_holes(grendlock.load(os.path.join(pred_dir, pred_name)))
        valid = gt >= 0
        g, p = gt[valid].astype(np.float64), pred[valid].astype(np.float64)
        a = np.abs(gt[valid] - pred[valid]).astype(np.float64)  # the metrics' float difference
        bins = np.minimum(np.floor(g / width).astype(np.int64), int(np.ceil(256 / width)) - 1)
        hit = (p > 0) & (np.maximum(g, p) < 1.25 * np.minimum(g, p))
        for b in np.unique(bins):
            at = bins == b
            pixels[b] = pixels.get(b, 0) + int(at.sum())
            within[b] = within.get(b, 0) + int(hit[at].sum())
            absolute[b] = absolute.get(b, 0.0) + float(a[at].sum())
            relative[b] = relative.get(b, 0.0) + float((a[at] / g[at]).sum())
        error = np.where(valid, np.abs(gt - pred).astype(np.float64), 0.0)
        total, count = maps.get(gt.shape, (np.zeros(gt.shape), np.zeros(gt.shape, np.int64)))
        maps[gt.shape] = (total + error, count + valid)  # in pair order, as the core adds them
    return pixels, within, absolute, relative, maps


@pytest.mark.parallel
def test_profile_equals_numpy_and_leaves_the_numbers_alone(example_data, make_examples, tmp_path):
    for gt_dir, pred_dir in pair_sets(example_data, make_examples, tmp_path):
        plain = grendlock.evaluate(gt_dir, pred_dir)
        assert plain.by_depth is None and plain.error_map is None
        for width in (5.0, 0.75):
            result = grendlock.evaluate(gt_dir, pred_dir, profile=True, bin_width=width, workers=3)
            assert result.table.tobytes() == plain.table.tobytes() and result.extra.tobytes() == plain.extra.tobytes()
            pixels, within, absolute, relative, maps = numpy_profile(result, gt_dir, pred_dir, width)
            by = result.by_depth
            last = max(pixels) + 1
            assert len(by.pixels) == last and len(by.edges) == last + 1
            assert np.array_equal(by.edges[:-1], np.arange(last) * width)
            for b in range(last):
                assert by.pixels[b] == pixels.get(b, 0)
                if b not in pixels:
                    assert np.isnan(by.mae[b]) and np.isnan(by.delta1[b])
                    continue
                assert by.mae[b] == absolute[b] / pixels[b]  # sums of 1/256 multiples: exact in any order
                assert by.delta1[b] == within[b] / pixels[b]
                assert by.abs_relative[b] == pytest.approx(relative[b] / pixels[b], rel=1e-12)
            assert by.pixels.sum() == result.pixels.sum()
            shapes = [grendlock.load(os.path.join(gt_dir, n)).shape for n in result.ground_truth_files]
            shape = max(set(shapes), key=shapes.count)
            total, count = maps[shape]
            em = result.error_map
            assert em.size == shape and em.pairs == shapes.count(shape)
            with np.errstate(invalid="ignore"):
                assert np.array_equal(em.mae, total / count, equal_nan=True)
            assert np.array_equal(em.share, count / em.pairs)


def test_error_map_takes_the_most_common_size(tmp_path):
    gt_dir, pred_dir = tmp_path / "gt", tmp_path / "pred"
    gt_dir.mkdir(), pred_dir.mkdir()
    sizes = [(4, 6), (5, 3), (5, 3), (4, 6), (5, 3)]
    for k, (h, w) in enumerate(sizes):
        gt = np.full((h, w), 2560, dtype=np.uint16)
        gt[0, 0] = 0 if k == 1 else 2560  # one pair of the common size leaves a position unscored
        write_png(gt_dir / f"{k}.png", gt)
        write_png(pred_dir / f"{k}.png", np.full((h, w), 2560 + 256 * k, dtype=np.uint16))
    em = grendlock.evaluate(gt_dir, pred_dir, profile=True).error_map
    assert em.size == (5, 3) and em.pairs == 3
    assert em.share[0, 0] == pytest.approx(2 / 3) and em.share[1, 1] == 1.0
    assert em.mae[1, 1] == (1 + 2 + 4) / 3 and em.mae[0, 0] == (2 + 4) / 2


@pytest.mark.parametrize("sizes, common, pairs", [
    ([(4, 6), (5, 3), (5, 3), (4, 6)], (4, 6), 2),  # equals: the first seen
    ([(1, k) for k in range(1, 17)] + [(2, 1), (2, 1)], (1, 1), 1),  # a 17th size is never counted
])
def test_error_map_ties_and_the_sizes_counted(tmp_path, sizes, common, pairs):
    gt_dir, pred_dir = tmp_path / "gt", tmp_path / "pred"
    gt_dir.mkdir(), pred_dir.mkdir()
    for k, (h, w) in enumerate(sizes):
        write_png(gt_dir / f"{k:02d}.png", np.full((h, w), 2560, dtype=np.uint16))
        write_png(pred_dir / f"{k:02d}.png", np.full((h, w), 2816, dtype=np.uint16))
    em = grendlock.evaluate(gt_dir, pred_dir, profile=True).error_map
    assert em.size == common and em.pairs == pairs
    assert (em.mae == 1.0).all() and (em.share == 1.0).all()


@pytest.mark.parametrize("samples, bins, last_edge", [
    ([1280, 2560, 2559], 3, 15.0),  # 5 m and 10 m open the bins above them; the last edge is the bin's end
    ([1280, 65535], 52, np.inf),  # 255.996 m: the open bin past every depth a PNG holds, of 52
])
def test_by_depth_edges_and_the_open_last_bin(tmp_path, samples, bins, last_edge):
    gt_dir, pred_dir = tmp_path / "gt", tmp_path / "pred"
    gt_dir.mkdir(), pred_dir.mkdir()
    gt = np.array([samples], dtype=np.uint16)
    write_png(gt_dir / "0.png", gt)
    write_png(pred_dir / "0.png", gt - 256)  # 1 m short everywhere
    by = grendlock.evaluate(gt_dir, pred_dir, profile=True, bin_width=5.0).by_depth
    assert len(by.pixels) == bins and len(by.edges) == bins + 1
    assert by.edges[-1] == last_edge and np.array_equal(by.edges[:-1], np.arange(bins) * 5.0)
    depths = np.array(samples) / 256.0
    expected = np.bincount(np.minimum(depths // 5.0, 51).astype(np.int64), minlength=bins)
    assert np.array_equal(by.pixels, expected)
    assert np.array_equal(by.mae[expected > 0], np.ones(int((expected > 0).sum())))
    assert np.isnan(by.mae[expected == 0]).all() and np.isnan(by.delta1[expected == 0]).all()


def test_profile_leaves_failed_pairs_out(tmp_path):
    # A pair with no valid ground truth reaches the metrics' pass, but is no scored pair of its size.
    gt_dir, pred_dir = tmp_path / "gt", tmp_path / "pred"
    gt_dir.mkdir(), pred_dir.mkdir()
    for k in range(3):
        write_png(gt_dir / f"{k}.png", np.full((2, 3), 0 if k == 1 else 2560, dtype=np.uint16))
        write_png(pred_dir / f"{k}.png", np.full((2, 3), 2816, dtype=np.uint16))
    result = grendlock.evaluate(gt_dir, pred_dir, profile=True, errors="skip")
    assert [f.name for f in result.failures] == ["1"]
    assert result.error_map.pairs == 2 and (result.error_map.share == 1.0).all()
    assert result.by_depth.pixels.sum() == 12


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(profile=True, bin_width=0.0), ValueError, "bin_width"),
    (dict(profile=True, bin_width=float("inf")), ValueError, "bin_width"),
    (dict(profile=True, bin_width="5"), ValueError, "bin_width"),
    (dict(profile="yes"), TypeError, "profile"),
])
def test_profile_arguments_are_checked(example_data, kwargs, error, text):
    with pytest.raises(error, match=text):
        grendlock.evaluate(os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction"),
                           **kwargs)


# ---------------------------------------------------------------------------------------------- the report


class _Page(html.parser.HTMLParser):
    """The parts of a report the tests read: the pair table's cells, the summary's, ids, images and links."""

    def __init__(self):
        super().__init__()
        self.tables, self.ids, self.images, self.links, self.scripts = {}, set(), [], [], 0
        self._table, self._row, self._cell = None, None, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "table":
            self._table = self.tables.setdefault(attrs.get("id") or attrs.get("class") or len(self.tables), [])
        elif tag == "tr" and self._table is not None:
            self._row = []
            self._table.append(self._row)
        elif tag in ("td", "th") and self._row is not None:
            self._cell = ""
        elif tag == "img":
            self.images.append(attrs)
        elif tag == "a":
            self.links.append(attrs.get("href"))
        elif tag == "script":
            self.scripts += 1

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self._row.append(self._cell)
            self._cell = None
        elif tag == "table":
            self._table = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data


def read_page(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    html5lib.HTMLParser(strict=True).parse(text)  # raises on any parse error: valid HTML5 syntax
    page = _Page()
    page.feed(text)
    return text, page


def test_report_holds_the_evaluation_with_the_command_lines_formats(example_data, make_examples, tmp_path):
    for gt_dir, pred_dir in pair_sets(example_data, make_examples, tmp_path):
        path = tmp_path / "report.html"
        grendlock.report(gt_dir, pred_dir, path, worst=2)
        result = grendlock.evaluate(gt_dir, pred_dir)
        text, page = read_page(path)
        assert "http://" not in text and "https://" not in text and "src=\"data:image/png;base64," in text
        rows = page.tables["pairs"]
        assert len(rows) == 1 + len(result)
        header = rows[0]
        assert header[2:11] == list(grendlock.METRIC_NAMES) and header[11:16] == list(grendlock.EXTRA_NAMES)
        for k, row in enumerate(rows[1:]):
            assert row[1] == result.names[k]
            assert row[2:11] == ["%f" % v for v in result.table[k]]  # errors_out's "%f"
            assert row[11:16] == ["%f" % v for v in result.extra[k]]
            assert row[16] == str(result.pixels[k])
        summary = page.tables["summary"]
        for k, name in enumerate(grendlock.METRIC_NAMES):
            assert summary[1 + k][0] == name
            assert summary[1 + k][2:5] == ["%f" % result.mean[k], "%f" % result.min[k], "%f" % result.max[k]]
        # The worst two and the best three by abs_relative, each with four pictures of the pair's size.
        order = np.argsort(-result.table[:, grendlock.METRIC_NAMES.index("abs_relative")], kind="stable")
        chosen = list(order[:2]) + [k for k in order[::-1] if k not in order[:2]][:3]
        assert [i for i in page.ids if i.startswith("pair-")] and {f"pair-{k}" for k in chosen} <= page.ids
        assert {f"#pair-{k}" for k in chosen} <= set(page.links)
        pictures = [im for im in page.images if " of " in im.get("alt", "") and "position" not in im["alt"]]
        assert len(pictures) == 4 * len(chosen)
        assert "grendlock.check found no problem" in text
        assert f"{len(result)} scored" in text and str(int(result.pixels.sum())) in text


def test_report_stats_match_the_command_lines_file(binary, example_data, tmp_path):
    pred = copy_tree(os.path.join(example_data, "prediction"), tmp_path / "pred")
    gt = os.path.join(example_data, "groundtruth")
    assert run_cli(binary, gt, pred)[0] == 0
    with open(os.path.join(pred, "stats_depth.txt")) as f:
        lines = f.read().splitlines()
    grendlock.report(gt, os.path.join(example_data, "prediction"), tmp_path / "r.html")
    _, page = read_page(tmp_path / "r.html")
    summary = page.tables["summary"]
    for k, name in enumerate(grendlock.METRIC_NAMES):
        cli_name = name.replace("_", " ")
        for column, kind in ((2, "mean"), (3, "min "), (4, "max ")):
            assert f"{kind} {cli_name}: {summary[1 + k][column]} " in lines


def test_report_shows_the_checks_problems_and_skipped_pairs(example_data, tmp_path):
    gt = copy_tree(os.path.join(example_data, "groundtruth"), tmp_path / "gt")
    pred = copy_tree(os.path.join(example_data, "prediction"), tmp_path / "pred")
    broken = sorted(os.listdir(pred))[2]
    with open(os.path.join(pred, broken), "wb") as f:
        f.write(b"not a png")
    with pytest.raises(grendlock.Error, match="can't be read"):
        grendlock.report(gt, pred, tmp_path / "r.html")
    assert not os.path.exists(tmp_path / "r.html")
    grendlock.report(gt, pred, tmp_path / "r.html", errors="skip", worst=50)
    text, page = read_page(tmp_path / "r.html")
    assert "unreadable" in text and broken in text
    assert "Pairs not scored" in text and broken[:-4] in text
    assert len(page.tables["pairs"]) == 1 + 5
    # Every pair failing: the report still lists them all, with an empty table of pairs.
    for name in os.listdir(pred):
        with open(os.path.join(pred, name), "wb") as f:
            f.write(b"not a png")
    grendlock.report(gt, pred, tmp_path / "none.html", errors="skip")
    text, page = read_page(tmp_path / "none.html")
    assert "Pairs not scored" in text and broken[:-4] in text
    assert len(page.tables["pairs"]) == 1


def test_report_writes_whole_files_only_and_never_through_a_link(example_data, tmp_path):
    gt, pred = os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")
    victim = tmp_path / "victim"
    victim.write_text("keep")
    link = tmp_path / "r.html"
    os.symlink(victim, link)
    grendlock.report(gt, pred, link)
    assert victim.read_text() == "keep" and not os.path.islink(link)
    assert sorted(os.listdir(tmp_path)) == ["r.html", "victim"]  # no temporary left
    with pytest.raises(OSError):
        grendlock.report(gt, pred, tmp_path / "missing" / "r.html")
    with pytest.raises(OSError):
        grendlock.report(gt, tmp_path / "nowhere", tmp_path / "s.html")
    assert sorted(os.listdir(tmp_path)) == ["r.html", "victim"]


@pytest.mark.parametrize("kwargs, error", [
    (dict(worst=-1), ValueError), (dict(worst=2.5), TypeError), (dict(by="accuracy"), ValueError),
    (dict(bin_width=0), ValueError), (dict(errors="ignore"), ValueError),
])
def test_report_arguments_are_checked(example_data, tmp_path, kwargs, error):
    with pytest.raises(error):
        grendlock.report(os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction"),
                         tmp_path / "r.html", **kwargs)
    assert not os.path.exists(tmp_path / "r.html")


def test_worst_pairs_rank_nan_first_and_deltas_by_their_lowest():
    values = np.array([0.3, np.nan, 0.1, 0.5, 0.1])
    assert _report._ranked(values, False) == [1, 3, 0, 2, 4]
    assert _report._ranked(values, True) == [1, 2, 4, 0, 3]


@pytest.mark.parametrize("values, worst, chosen", [
    # A NaN pair is the worst; with too few numbers left, the best are fewer than three, never a NaN.
    ([np.nan, 0.2, np.nan, 0.1], 1, [(0, "worst 1"), (3, "best 1"), (1, "best 2")]),
    ([np.nan, np.nan, 0.4], 0, [(2, "best 1")]),
    ([0.3, 0.1, 0.2, 0.5, 0.4], 2, [(3, "worst 1"), (4, "worst 2"), (1, "best 1"), (2, "best 2"), (0, "best 3")]),
    ([0.3, 0.1], 5, [(0, "worst 1"), (1, "worst 2")]),
])
def test_worst_and_best_pairs_drawn(values, worst, chosen):
    assert _report._chosen(np.array(values), False, worst) == chosen


def cli(*args):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    return subprocess.run([sys.executable, "-m", "grendlock", *args], capture_output=True, text=True, env=env)


def test_report_command_statuses_and_messages(example_data, tmp_path):
    gt, pred = os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")
    done = cli("report", gt, pred, "-o", str(tmp_path / "r.html"), "--worst", "1", "--by", "delta1")
    assert done.returncode == 0 and done.stdout == "" and done.stderr == ""
    text, page = read_page(tmp_path / "r.html")
    assert "report " + gt in text and "--by delta1" in text  # the command that made it
    assert "worst 1 by delta1" in text
    for args, message in (
        (["-o", str(tmp_path / "no" / "r.html")], "can't write"),
        (["-o", str(tmp_path / "s.html"), "--by", "accuracy"], "--by must be one of"),
        (["-o", str(tmp_path / "s.html"), "--bin-width", "0"], "bin_width"),
        (["-o", str(tmp_path / "s.html"), "--worst", "-1"], "--worst"),
    ):
        done = cli("report", gt, pred, *args)
        assert done.returncode == 2 and message in done.stderr, done.stderr
    done = cli("report", gt, pred, "-o", str(tmp_path / "c.html"), "--compare", pred, "--skip-bad", "--bin-width", "2")
    assert done.returncode == 0, done.stderr
    text, page = read_page(tmp_path / "c.html")
    assert len(page.tables["comparison"]) == 1 + 14 and "holds 0" in text and "bins of 2 m" in text
    done = cli("report", gt, str(tmp_path / "nowhere"), "-o", str(tmp_path / "s.html"))
    assert done.returncode == 2 and "No such file or directory" in done.stderr
    assert not os.path.exists(tmp_path / "s.html")


def test_evaluation_shows_its_summary_in_a_notebook(example_data):
    result = grendlock.evaluate(os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction"))
    shown = result._repr_html_()
    assert shown.startswith("<table") and "%f" % result.mean[0] in shown and "6 pairs" in shown


def test_report_compares_with_another_prediction_set(make_examples, tmp_path):
    gt, pred = make_examples(6, 48, 20, 4)
    other = tmp_path / "other"
    other.mkdir()
    for k, name in enumerate(sorted(os.listdir(pred))):
        samples = np.rint(np.maximum(grendlock.load(os.path.join(pred, name)), 0) * 256).astype(np.uint16)
        write_png(other / name, samples // (1 + k % 2) if k != 3 else samples)  # some pairs far worse, one equal
    grendlock.report(gt, pred, tmp_path / "r.html", compare=other, worst=1)
    comparison = grendlock.compare(gt, pred, other, top=3)
    text, page = read_page(tmp_path / "r.html")
    rows = page.tables["comparison"]
    assert len(rows) == 1 + len(comparison)
    for row, (name, expected) in zip(rows[1:], comparison.items()):
        assert row[:5] == [name, "%f" % expected.mean_a, "%f" % expected.mean_b, "%f" % expected.difference,
                           f"[{'%f' % expected.low}, {'%f' % expected.high}]"]
    assert f"{comparison.resamples} resamples, seed 0" in text
    changes = comparison.gains + comparison.losses
    assert changes and all(f"errors of B of {c.name}" in text for c in changes)
    assert "B worse" in text and "largest loss: " in text



# A NaN with its sign bit set, as 0/0 and the like leave it on this processor: "%f" prints it "-nan".
NEGATIVE_NAN = np.copysign(np.nan, -1.0)


def evaluation_of(tmp_path, names):
    """A real evaluation of as many pairs as ``names``, named so, for its numbers to be replaced."""
    gt_dir, pred_dir = tmp_path / "gt", tmp_path / "pred"
    gt_dir.mkdir(), pred_dir.mkdir()
    for k in range(len(names)):
        write_png(gt_dir / f"{k}.png", np.full((4, 5), 2560 + 256 * k))
        write_png(pred_dir / f"{k}.png", np.full((4, 5), 2816))
    return dataclasses.replace(grendlock.evaluate(gt_dir, pred_dir), names=list(names))


def test_summary_and_pairs_table_print_nan_by_its_sign_skip_it_in_extremes_and_escape_names(tmp_path):
    names = ["<b>x</b> &lt; y", "plain", "z"]
    result = evaluation_of(tmp_path, names)
    table, extra, mean = result.table.copy(), result.extra.copy(), result.mean.copy()
    table[0, :2] = NEGATIVE_NAN, np.nan
    mean[:2] = NEGATIVE_NAN, np.nan
    extra[:, 0] = 0.25, NEGATIVE_NAN, 0.75
    extra[:, 1] = np.nan, 0.5, np.nan
    result = dataclasses.replace(result, table=table, extra=extra, mean=mean)
    page = _Page()
    page.feed(_report.summary_html(result) + _report._pairs_table(result, {0: True}))
    summary = page.tables["summary"]
    assert [row[2] for row in summary[1:3]] == ["-nan", "nan"]  # the nine's means
    first = 1 + len(grendlock.METRIC_NAMES)
    assert summary[first][3:5] == ["0.250000", "0.750000"]  # an extra's min and max over its numbers only
    assert summary[first + 1][3:5] == ["0.500000", "0.500000"]
    rows = page.tables["pairs"]
    assert [row[1] for row in rows[1:]] == names  # shown as written: escaped, never read as markup
    assert rows[1][2:4] == ["-nan", "nan"] and rows[2][11] == "-nan" and rows[2][12] == "0.500000"
    assert rows[1][4] == "%f" % result.table[0, 2]


def test_check_section_escapes_problem_messages_and_files():
    problem = grendlock.Problem("mispaired", "pred/<i>a</i>.png &amp; gt/b.png", ("pred/<i>a</i>.png",))
    section = _report._check_section([problem])
    assert "<i>" not in section
    assert "pred/&lt;i&gt;a&lt;/i&gt;.png &amp;amp; gt/b.png" in section
    assert "<code>pred/&lt;i&gt;a&lt;/i&gt;.png</code>" in section


@pytest.mark.parametrize("values", [[2.5] * 4, [0.0] * 4, [7.0], [3.0, 3.0, np.nan]])
def test_a_metric_with_one_value_keeps_a_range_and_its_mean_mark(values):
    values = np.array(values)
    mean = float(values[0])
    figure = _report._histogram("mae", values, mean)
    assert figure.count('class="mark"') == 1 and f"mean {_report.number(mean)}" in figure
    assert sum(int(n) for n in re.findall(r": (\d+) pairs</title>", figure)) == np.isfinite(values).sum()
    low, high = re.findall(r"<text [^>]*>([^<]*)</text>", figure)[:2]  # the axis's two ends
    assert low == _report.number(mean) and float(high) > float(low)


def test_comparison_verdicts_follow_each_metrics_better_side(make_examples):
    gt, pred = make_examples(4, 16, 8, 1)
    real = grendlock.compare(gt, pred, pred, resamples=100, top=1)
    cases = {  # B - A's interval: lower is better, higher for the deltas
        "mae": (0.1, 0.3, "B worse"), "rmse": (-0.3, -0.1, "B better"),
        "delta1": (0.01, 0.02, "B better"), "delta2": (-0.02, -0.01, "B worse"),
        "abs_relative": (-0.1, 0.2, "holds 0"), "log_mae": (0.0, 0.2, "holds 0"), "log_rmse": (-0.2, 0.0, "holds 0"),
        "inverse_mae": (np.nan, np.nan, ""),
    }
    rows = {name: real[name]._replace(low=low, high=high) for name, (low, high, _) in cases.items()}
    comparison = dataclasses.replace(real, rows=rows, gains=[], losses=[])
    page = _Page()
    page.feed(_report._comparison_section(comparison, pred, pred, gt))
    shown = {row[0]: row[-1] for row in page.tables["comparison"][1:]}
    assert shown == {name: verdict for name, (_, _, verdict) in cases.items()}


def test_the_frame_maps_ramp_is_np_interps_per_channel():
    # The ramp as first written, channel by channel through np.interp: its pixels must not move.
    def interpolated(values, top):
        share = np.clip(np.nan_to_num(values / top if top > 0 else values * 0.0, nan=0.0), 0.0, 1.0)
        rgb = np.stack([np.interp(share, _report._KNOTS, _report._RAMP[:, c]) for c in range(3)], axis=-1)
        rgb[np.isnan(values)] = (224, 224, 224)
        return np.rint(rgb).astype(np.uint8)

    knots = _report._KNOTS
    edges = np.concatenate([knots, np.nextafter(knots, 2.0), np.nextafter(knots, -1.0)])
    rng = np.random.default_rng(3)
    for values, top in ((rng.random(100_000) * 1.2, 1.0), (edges, 1.0), (edges * 3.5, 3.5),
                        (np.array([np.nan, np.inf, -np.inf, -1.0, 0.0, 1e300, 5e-324]), 1.0),
                        # a channel exactly halfway (178.5, 0.5, 154.5): rounded to even, not up
                        (np.array([0.40625, 0.1875, 0.3125]), 1.0),
                        (rng.random((40, 30)) * 2.0, 0.0), (np.full((3, 4), np.nan), 2.0)):
        expected = interpolated(values, top)
        # The core's drawing of the frame map, decoded: the same pixels.
        grid = values.reshape(values.shape[0], -1) if values.ndim == 2 else values.reshape(1, -1)
        assert np.array_equal(decoded(_report.ramp_uri(grid, top)), expected.reshape(grid.shape + (3,))), (values, top)


def test_the_frame_maps_ramp_keeps_its_order_in_grey():
    rgb = decoded(_report.ramp_uri(np.linspace(0.0, 2.0, 200)[None, :], 1.0))[0].astype(np.float64)
    lightness = rgb @ np.array([0.2126, 0.7152, 0.0722])  # what a grey-scale print keeps
    assert (np.diff(lightness[:101]) > 0).all() and (lightness[100:] == lightness[100]).all()  # 1.0 and beyond: the top
    assert (decoded(_report.ramp_uri(np.array([[np.nan]]), 1.0)) == 224).all()


def test_png_uris_decode_to_their_pixels():
    # Sizes around the encoder's and the filter's edges, noise and flat runs, RGB and grey.
    rng = np.random.default_rng(5)
    for h, w in ((1, 1), (1, 2), (2, 1), (3, 5), (12, 256), (97, 41), (300, 700)):
        noise = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
        flat = np.zeros((h, w, 3), np.uint8)
        flat[h // 2:] = (13, 200, 7)
        for rgb in (noise, flat, np.ascontiguousarray(noise[:, ::-1])):
            assert np.array_equal(decoded(_report.png_uri(rgb)), rgb), (h, w)
        grey = rng.integers(0, 256, (h, w), dtype=np.uint8)
        assert np.array_equal(decoded(_report.png_uri(grey), "L"), grey), (h, w)
    for bad in (np.zeros((2, 3, 4), np.uint8), np.zeros(5, np.uint8)):
        with pytest.raises(ValueError):
            _report.png_uri(bad)
    for empty in (np.zeros((0, 4, 3), np.uint8), np.zeros((3, 0), np.uint8)):
        with pytest.raises(RuntimeError):
            _report.png_uri(empty)


def test_the_reports_pictures_are_encoded_quickly():
    # Every picture of the report is "sub"-filtered at the fastest level, as its size and time were measured:
    # libpng's defaults would read back as the same pixels, but make the report larger and slower.
    rows = np.tile(np.random.default_rng(2).integers(0, 256, (1, 40, 3), dtype=np.uint8), (9, 1, 1))  # "up" would win
    for uri, row_bytes in ((_report.png_uri(rows), 120), (_report.png_uri(rows[..., 0]), 40),
                           (_report.ramp_uri(np.tile(np.linspace(0.0, 1.0, 40), (9, 1)), 1.0), 120)):
        png = base64.b64decode(uri.split(",", 1)[1])
        stream, at = b"", 8
        while at < len(png):
            (length,) = struct.unpack(">I", png[at:at + 4])
            stream += png[at + 8:at + 8 + length] if png[at + 4:at + 8] == b"IDAT" else b""
            at += 12 + length
        assert stream[0] == 0x78 and stream[1] >> 6 == 0  # the fastest level
        raw = zlib.decompress(stream)
        assert len(raw) == 9 * (row_bytes + 1) and set(raw[::row_bytes + 1]) == {1}


def test_the_frame_maps_scale_ends_at_the_99th_percentile():
    # One far position (a reflection, a sky pixel) must not wash out the colours of all the others.
    mae = np.arange(1000, dtype=np.float64).reshape(20, 50) / 100.0
    mae[0, 0] = 500.0
    section = _report._map_section(grendlock.ErrorMap((20, 50), 4, mae, np.ones((20, 50))))
    top = float(section.split("<span>0 m</span><span>")[1].split(" m and more")[0])
    assert 9.8 < top < 10.0
