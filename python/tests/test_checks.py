"""grendlock.check: each naming, format, scale and content mistake found with its message, and no false alarm."""
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import grendlock
from conftest import BUILD, write_png


def samples(path):
    depth = grendlock.load(path)
    return np.where(depth < 0, 0, np.rint(depth * 256)).astype(np.uint16)


def rescale(directory, factor):
    """Rewrites every file as if its depths had been saved with another scale."""
    for name in os.listdir(directory):
        s = samples(os.path.join(directory, name)).astype(np.float64)
        write_png(os.path.join(directory, name), np.where(s > 0, np.clip(np.rint(s * factor), 1, 65535), 0))


def short_names(gt, pred):
    for k, name in enumerate(sorted(os.listdir(pred))):
        os.rename(os.path.join(pred, name), os.path.join(pred, f"{k}.png"))


def missing_and_stray(gt, pred):
    os.remove(os.path.join(pred, "000003.png"))
    write_png(os.path.join(pred, "zz_vis.png"), np.zeros((24, 64, 3)), bit_depth=8, color_type=2)


def rgb_ground_truth(gt, pred):
    for name in os.listdir(gt):
        write_png(os.path.join(gt, name), np.full((24, 64, 3), 7), bit_depth=8, color_type=2)


MISTAKES = {
    "short_names": (short_names, {"names_differ", "mispaired"}, "joins 12 of 12"),
    "missing_and_stray": (missing_and_stray, {"missing_prediction", "extra_prediction", "mispaired",
                                              "prediction_format"}, "000003.png has no prediction"),
    "swapped": (None, {"swapped"}, "swapped?"),
    "ground_truth_copied": (lambda gt, pred: [shutil.copy(os.path.join(gt, n), os.path.join(pred, n))
                                              for n in os.listdir(gt)],
                            {"copied_ground_truth"}, "12 of 12 predictions equal their ground truth"),
    "millimetres": (lambda gt, pred: rescale(pred, 1000 / 256), {"scale"}, "millimetres"),
    "metres_without_256": (lambda gt, pred: rescale(pred, 1 / 256), {"scale"}, "without the x 256"),
    "rgb_ground_truth": (rgb_ground_truth, {"ground_truth_format"}, "is 8-bit RGB, 64 x 24, not 16-bit gray"),
    "last_prediction_8_bit": (
        lambda gt, pred: write_png(os.path.join(pred, "000011.png"), np.full((24, 64), 3), bit_depth=8),
        {"prediction_format"}, "000011.png is 8-bit gray, 64 x 24; the command line stops there: it needs "
        "16-bit gray of 64 x 24"),
    "cut_in_header": (lambda gt, pred: os.truncate(os.path.join(pred, "000004.png"), 20),
                      {"unreadable"}, "000004.png can't be read: cut short in its PNG header, after 20 bytes"),
    "first_chunk_not_header": (
        lambda gt, pred: open(os.path.join(gt, "000001.png"), "wb").write(b"\x89PNG\r\n\x1a\n" + bytes(4) + b"IDAT"
                                                                         + bytes(30)),
        {"unreadable"}, "000001.png can't be read: its first chunk is 'IDAT', not the header chunk IHDR"),
    "ignored_upper_case": (
        lambda gt, pred: [os.rename(os.path.join(d, "000007.png"), os.path.join(d, "000007.PNG")) for d in (gt, pred)],
        {"ignored_files"}, "end in another case of \".png\" (000007.PNG)"),
    "wrong_size": (lambda gt, pred: write_png(os.path.join(pred, "000005.png"), np.full((20, 64), 300)),
                   {"prediction_size"}, "is 64 x 20, its ground truth"),
    "unreadable": (lambda gt, pred: open(os.path.join(gt, "000004.png"), "w").write("nope"),
                   {"unreadable"}, "000004.png can't be read: not a PNG file"),
    "truncated": (lambda gt, pred: os.truncate(os.path.join(pred, "000004.png"), 60),
                  {"unreadable"}, "prediction " ),
    "empty_ground_truth": (lambda gt, pred: write_png(os.path.join(gt, "000002.png"), np.zeros((24, 64))),
                           {"no_valid_depth"}, "000002.png has no valid depth"),
    "one_more_prediction": (lambda gt, pred: shutil.copy(os.path.join(pred, "000000.png"),
                                                         os.path.join(pred, "000000b.png")),
                            {"count_mismatch", "extra_prediction"}, "holds 12 PNG files and"),
}


@pytest.mark.parametrize("mistake", sorted(MISTAKES))
@pytest.mark.parallel
def test_each_mistake_is_found(mistake, make_examples):
    make, kinds, text = MISTAKES[mistake]
    gt, pred = make_examples(12, 64, 24, 4)
    if make is None:
        gt, pred = pred, gt
    else:
        make(gt, pred)
    problems = grendlock.check(gt, pred, workers=3)
    assert {p.kind for p in problems} == kinds, problems
    assert any(text in p.message for p in problems), problems
    assert all(p.files and all(isinstance(f, str) for f in p.files) for p in problems)


def test_file_problems_at_their_edges(make_examples):
    """An empty file, a prediction's format beside an unreadable ground truth, an unreadable extra prediction."""
    gt, pred = make_examples(12, 64, 24, 4)
    open(os.path.join(pred, "000004.png"), "wb").close()
    open(os.path.join(gt, "000002.png"), "w").write("nope")
    write_png(os.path.join(pred, "000002.png"), np.full((24, 64), 3), bit_depth=8)
    open(os.path.join(pred, "zz_extra.png"), "w").write("nope")  # after every paired name
    messages = {p.files[0]: p.message for p in grendlock.check(gt, pred)}
    assert messages[os.path.join(pred, "000004.png")].endswith("can't be read: not a PNG file (it is empty)")
    # The ground truth's size is unknown: none is named, least of all 0 x 0.
    assert messages[os.path.join(pred, "000002.png")].endswith("the command line stops there: it needs 16-bit gray")
    assert messages[os.path.join(gt, "000002.png")].endswith("can't be read: not a PNG file")
    assert messages[os.path.join(pred, "zz_extra.png")] == f"{os.path.join(pred, 'zz_extra.png')} can't be read: " \
        "not a PNG file"


def test_the_first_crossed_pair_is_named(make_examples):
    gt, pred = make_examples(12, 64, 24, 4)
    missing_and_stray(gt, pred)
    (mispaired,) = [p for p in grendlock.check(gt, pred) if p.kind == "mispaired"]
    first = (os.path.join(gt, "000003.png"), os.path.join(pred, "000004.png"))
    assert mispaired.files == first
    assert f"joins 9 of 12 ground truths with a prediction of another name, the first {first[0]} with {first[1]}" \
        in mispaired.message


def transform(directory, change):
    """Rewrites every file with change(samples, name) (uint16 in, any numbers out, 0 = no depth)."""
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        s = samples(path)
        out = np.asarray(change(s, name), dtype=np.float64)
        write_png(path, np.where(s > 0, np.clip(np.rint(out), 0, 65535), 0) if out.shape == s.shape else out)


def sequence(directory_gt, directory_pred, count, offset, seed, width=320, height=96, step=20):
    """A camera sliding along a street, step pixels a frame: each prediction shows frame k + offset."""
    rng = np.random.default_rng(seed)
    wide = width + step * (count + 4)
    v = np.arange(height)[:, None]
    horizon = 0.4 * height
    scene = np.broadcast_to(np.where(v > horizon + 1, 0.59 * width * 1.65 / np.maximum(v - horizon, 1), 80.0),
                            (height, wide)).copy()
    u = 0
    while u < wide:  # boxes at their own depths along the street
        span = int(rng.integers(width // 16, width // 5))
        block = scene[max(int(horizon - rng.uniform(0.05, 0.35) * height), 0):, u:u + span]
        np.minimum(block, rng.uniform(4, 60) * (1 + 0.002 * np.arange(block.shape[1])), out=block)
        u += span + int(rng.integers(0, width // 8))
    frames = [scene[:, t * step:t * step + width] for t in range(count + 4)]  # offsets up to +3
    os.makedirs(directory_gt)
    os.makedirs(directory_pred)
    for k in range(count):
        d = frames[k]
        keep = (rng.random(d.shape) < 0.11) & (v >= height // 3) & (d < 80)
        write_png(os.path.join(directory_gt, f"{k:06d}.png"),
                  np.where(keep, np.clip(np.rint(d * (1 + 0.003 * rng.standard_normal(d.shape)) * 256), 1, 65535), 0))
        p = frames[k + offset]
        write_png(os.path.join(directory_pred, f"{k:06d}.png"),
                  np.clip(np.rint(p * (1 + 0.02 * rng.standard_normal(p.shape)) * 256), 1, 65535))
    return str(directory_gt), str(directory_pred)


def disparity(s, name):
    return 389.6 * 65536.0 / np.maximum(s, 1)  # focal length x baseline of a common stereo rig, x 256


CONTENT = {
    "mirrored": (lambda s, n: s[:, ::-1], "flipped", "far better mirrored left-right in 16 of 16 pairs looked at"),
    "upside_down": (lambda s, n: s[::-1], "flipped", "far better upside down in 16 of 16 pairs looked at"),
    "turned": (lambda s, n: s[::-1, ::-1], "flipped", "turned half a turn"),
    "byte_swapped": (lambda s, n: s.byteswap(), "byte_swapped", "two bytes exchanged in 16 of 16 pairs looked at"),
    "inverse_depth": (lambda s, n: 65536.0 / np.maximum(s, 1), "inverse_depth", "disparity or inverse depth"),
    "disparity": (disparity, "inverse_depth", "falls where their ground truth's rises in 16 of 16 pairs looked at"),
}


@pytest.mark.parametrize("mistake", sorted(CONTENT))
@pytest.mark.parallel
def test_each_content_mistake_is_found(mistake, make_examples):
    change, kind, text = CONTENT[mistake]
    gt, pred = make_examples(16, 240, 96, 5)
    transform(pred, change)
    problems = grendlock.check(gt, pred, workers=4)
    assert [p.kind for p in problems] == [kind], problems
    assert text in problems[0].message and pred in problems[0].message
    assert "millimetres" not in problems[0].message


def shifted(right, down):
    """The picture moved by whole pixels, its edge repeated into the space it leaves."""
    def change(s, n):
        rows = np.clip(np.arange(s.shape[0]) - down, 0, s.shape[0] - 1)
        cols = np.clip(np.arange(s.shape[1]) - right, 0, s.shape[1] - 1)
        return s[rows][:, cols]
    return change


def relative(s, n):
    return s * [0.03, 0.2, 1.0, 0.08][int(n[:6]) % 4]  # a factor a pair, unknown to the model


MORE_CONTENT = {
    "shifted_right": (shifted(8, 0), "misaligned", "shifted 8 px right in the frame"),
    "shifted_up_left": (shifted(-3, -4), "misaligned", "shifted 3 px left and 4 px up in the frame"),
    "constant": (lambda s, n: np.full(s.shape, 2560), "constant", "16 of 16 predictions in"),
    "three_values": (lambda s, n: np.select([s < 2000, s < 6000], [1000, 4000], 9000), "constant", "a handful"),
    "centimetres": (lambda s, n: s.astype(np.float64) * 100 / 256, "scale", "likely centimetres stored as they are (x 100 / 256)"),
    "relative_depth": (relative, "scale", "one factor a pair, different between pairs: relative depth"),
}
SQUARE = {
    "clockwise": (lambda s, n: np.rot90(s, -1), "turned a quarter clockwise"),
    "anticlockwise": (lambda s, n: np.rot90(s, 1), "turned a quarter anticlockwise"),
    "transposed": (lambda s, n: s.T, "transposed (mirrored across the diagonal from the top left)"),
    "other_diagonal": (lambda s, n: s[::-1, ::-1].T, "mirrored across the diagonal from the top right"),
    "turned": (lambda s, n: s[::-1, ::-1], "turned half a turn (mirrored both ways)"),
}


@pytest.mark.parametrize("mistake", sorted(MORE_CONTENT))
@pytest.mark.parallel
def test_each_geometric_and_value_mistake_is_named(mistake, make_examples):
    change, kind, text = MORE_CONTENT[mistake]
    gt, pred = make_examples(16, 240, 96, 5)
    transform(pred, change)
    problems = grendlock.check(gt, pred, workers=4)
    assert [p.kind for p in problems] == [kind], problems
    assert text in problems[0].message, problems[0]


@pytest.mark.parametrize("mistake", sorted(SQUARE))
@pytest.mark.parallel
def test_square_frames_name_each_symmetry(mistake, make_examples):
    """A quarter turn or a transposition is what it is, not other scenes, a scale or inverse depth."""
    change, how = SQUARE[mistake]
    gt, pred = make_examples(16, 96, 96, 6)
    transform(pred, change)
    problems = grendlock.check(gt, pred, workers=4)
    assert [p.kind for p in problems] == ["flipped"], problems
    assert f"far better {how} in 16 of 16 pairs looked at" in problems[0].message, problems[0]


@pytest.mark.parametrize("mistake", ["mirrored", "byte_swapped", "inverse_depth", "constant"])
@pytest.mark.parallel
def test_a_few_bad_pairs_are_named_each_and_most_are_one_line(mistake, make_examples, tmp_path):
    change, kind, _ = {**CONTENT, **MORE_CONTENT}[mistake]
    gt, pred = make_examples(40, 240, 96, 5)
    names = sorted(os.listdir(pred))
    few = shutil.copytree(pred, tmp_path / "few")
    transform(few, lambda s, n: change(s, n) if n in (names[7], names[31]) else s)
    problems = grendlock.check(gt, str(few), workers=4)
    assert [p.kind for p in problems] == [kind, kind], problems
    assert [p.files for p in problems] == [(os.path.join(few, names[7]),), (os.path.join(few, names[31]),)]
    assert all("(2 of 40 pairs looked at)" in p.message and p.files[0] in p.message for p in problems)
    changed = [n for k, n in enumerate(names) if k % 4 != 3]
    transform(pred, lambda s, n: change(s, n) if n in changed else s)
    (problem,) = grendlock.check(gt, pred, workers=4)
    # A scene about as wide one way as the other may hide its mirror: most, never an unchanged one.
    count = len(problem.files)
    assert problem.kind == kind and 27 <= count <= 30, problem
    assert set(problem.files) <= {os.path.join(pred, n) for n in changed}
    assert f"{count} of 40" in problem.message and f", ... and {count - 10} more)" in problem.message


UNITS = [(1000 / 256, 2, "millimetres stored as they are"), (100 / 256, 3, "centimetres stored as they are"),
         (1 / 256, 2, "metres stored without the x 256"), (256, 3, "samples not divided by 256")]


@pytest.mark.parametrize("factor, count, cause", UNITS)
@pytest.mark.parallel
def test_a_few_pairs_in_another_unit_are_no_relative_depth(factor, count, cause, make_examples):
    """More than a tenth of the pairs in a unit of their own spread the ratios as relative depth would."""
    gt, pred = make_examples(16, 240, 96, 5)
    names = sorted(os.listdir(pred))[3:3 + count]
    # x 256 would clip the predictions: their ground truths lose the x 256 instead.
    side, factor = (gt, 1 / factor) if factor > 1 else (pred, factor)
    transform(side, lambda s, n: s.astype(np.float64) * factor if n in names else s)
    problems = grendlock.check(gt, pred, workers=4)
    assert [p.files for p in problems] == [(os.path.join(pred, n),) for n in names], problems
    assert all(p.kind == "scale" and cause in p.message and f"({count} of 16 pairs looked at)" in p.message
               for p in problems), problems


def test_every_pair_means_every_pair_of_the_directory(make_examples):
    """Millimetres in the 14 pairs a scale tells of, and two constant ones: 14 are named, not "every pair"."""
    gt, pred = make_examples(16, 240, 96, 5)
    names = sorted(os.listdir(pred))
    transform(pred, lambda s, n: np.full(s.shape, 2560) if n in names[:2] else s.astype(np.float64) * 1000 / 256)
    problems = {p.kind: p for p in grendlock.check(gt, pred, workers=4)}
    assert sorted(problems) == ["constant", "scale"], problems
    assert "in 14 of 14 pairs looked at" in problems["scale"].message
    assert "(every pair)" not in problems["scale"].message and names[2] in problems["scale"].message


def test_half_the_pairs_are_named_each(make_examples):
    """Ten of twenty is not most, and ten is not more than ten: a line each."""
    gt, pred = make_examples(20, 240, 96, 5)
    names = sorted(os.listdir(pred))[::2]
    transform(pred, lambda s, n: s[::-1] if n in names else s)
    problems = grendlock.check(gt, pred, workers=4)
    assert [p.files for p in problems] == [(os.path.join(pred, n),) for n in names], problems
    assert all(p.kind == "flipped" and "(10 of 20 pairs looked at)" in p.message for p in problems)


@pytest.mark.parametrize("values, text", [(1, "holds one depth"), (3, "holds only 3 depths"),
                                          (4, "holds only 4 depths"), (5, None)])
def test_a_handful_of_depths_in_one_pair(values, text, make_examples):
    gt, pred = make_examples(16, 240, 96, 5)
    name = sorted(os.listdir(pred))[6]
    levels = np.linspace(1000, 9000, values).round()
    transform(pred, lambda s, n: levels[np.minimum(s // 2000, values - 1)] if n == name else s)
    problems = grendlock.check(gt, pred, workers=4)
    if text is None:
        assert "constant" not in [p.kind for p in problems], problems
    else:
        (problem,) = problems
        assert problem.kind == "constant" and problem.files == (os.path.join(pred, name),), problem
        assert text in problem.message and "(1 of 16 pairs looked at)" in problem.message, problem


def test_a_scene_of_a_few_planes_predicted_as_such_is_not_constant(tmp_path):
    """Three planes at 2, 5 and 10 m, predicted as three planes: a handful on both sides, honest."""
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    os.makedirs(gt)
    os.makedirs(pred)
    planes = np.repeat(np.array([2.0, 5.0, 10.0]), [32, 32, 32])[:, None] * np.ones((1, 128))
    for k in range(8):
        write_png(gt / f"{k:06d}.png", np.rint(np.roll(planes, 4 * k, axis=0) * 256))
        write_png(pred / f"{k:06d}.png", np.rint(np.roll(planes, 4 * k, axis=0) * 256 * 1.05))
    assert "constant" not in [p.kind for p in grendlock.check(str(gt), str(pred), workers=4)]


def test_a_scale_that_wobbles_by_a_fifth_is_no_relative_depth(make_examples):
    """A metric model's scale off by up to a fifth, frame by frame: the 90th percentile 1.56 times the 10th."""
    gt, pred = make_examples(16, 240, 96, 5)
    transform(pred, lambda s, n: s.astype(np.float64) * [0.8, 0.9, 1.1, 1.25][int(n[:6]) % 4])
    assert grendlock.check(gt, pred, workers=4) == []


def test_one_scale_among_constant_pairs_counts_the_pairs_a_scale_tells(make_examples):
    gt, pred = make_examples(16, 240, 96, 5)
    names = sorted(os.listdir(pred))
    transform(pred, lambda s, n: np.full(s.shape, 2560) if n in names[:2]
              else s.astype(np.float64) * 1000 / 256 if n == names[9] else s)
    problems = {p.kind: p for p in grendlock.check(gt, pred, workers=4)}
    assert problems["scale"].files == (os.path.join(pred, names[9]),), problems
    assert "(1 of 14 pairs looked at)" in problems["scale"].message, problems["scale"]


def test_one_mirrored_pair_among_a_hundred_is_named(make_examples):
    gt, pred = make_examples(100, 120, 40, 8)
    name = sorted(os.listdir(pred))[63]
    transform(pred, lambda s, n: s[:, ::-1] if n == name else s)
    (problem,) = grendlock.check(gt, pred)
    assert problem.kind == "flipped" and problem.files == (os.path.join(pred, name),), problem
    assert "(1 of 100 pairs looked at)" in problem.message


def test_one_misaligned_pair_among_forty_is_named(make_examples):
    gt, pred = make_examples(40, 240, 96, 5)
    name = sorted(os.listdir(pred))[31]
    transform(pred, lambda s, n: shifted(8, 0)(s, n) if n == name else s)
    (problem,) = grendlock.check(gt, pred)
    assert problem.kind == "misaligned" and problem.files == (os.path.join(pred, name),), problem
    assert "shifted 8 px right in the frame" in problem.message and "(1 of 40 pairs looked at)" in problem.message


def test_predictions_of_other_scenes(make_examples):
    gt, _ = make_examples(16, 240, 96, 1)
    _, pred = make_examples(16, 240, 96, 2)  # the same names, other scenes
    (problem,) = grendlock.check(gt, pred)
    assert problem.kind == "unrelated"
    assert re.search(r"as well as their own in 1[0-6] of 16 pairs looked at", problem.message), problem
    gt, honest = make_examples(16, 240, 96, 1)
    stranger = os.path.join(honest, "000009.png")
    shutil.copy(os.path.join(pred, "000009.png"), stranger)
    (problem,) = grendlock.check(gt, honest)  # another scene, or its neighbour's by chance: named either way
    assert problem.kind in ("unrelated", "shifted") and problem.files[0] == stranger, problem


def test_past_500_pairs_the_cross_pair_tests_say_they_sampled(make_examples):
    gt, _ = make_examples(520, 64, 24, 1)
    _, pred = make_examples(520, 64, 24, 2)  # other scenes
    (problem,) = grendlock.check(gt, pred)
    assert problem.kind == "unrelated", problem
    assert re.search(r"in \d+ of 500 pairs looked at, evenly spread over all 520 ", problem.message), problem
    assert len(problem.files) > 250


def test_thumbnails_not_kept_are_read_again_to_the_same_verdicts(make_examples):
    # The core keeps only the thumbnails the cross-pair tests ask for when every pair takes part;
    # where some don't (a first ground truth without depth moves every sampled position), any
    # other asked for is read again.
    gt, _ = make_examples(530, 64, 24, 1)
    _, pred = make_examples(530, 64, 24, 2)  # other scenes
    write_png(os.path.join(gt, sorted(os.listdir(gt))[0]), np.zeros((24, 64)))
    gt_bytes, pred_bytes = os.fsencode(gt), os.fsencode(pred)
    every = grendlock._native.check_and_score(gt_bytes, pred_bytes, 2, None)["check"]
    assert np.all(every["thumbnail_slot"] >= 0)
    expected = grendlock._checks.problems_of(every, gt_bytes, pred_bytes)
    assert [p.kind for p in expected] == ["no_valid_depth", "unrelated"], expected
    assert "of 500 pairs looked at, evenly spread over all 529 " in expected[1].message, expected
    assert grendlock._checks.problems_of(grendlock._native.check(gt_bytes, pred_bytes, 2, None), gt_bytes,
                                         pred_bytes) == expected
    few = dict(every, thumbnail_slot=every["thumbnail_slot"].copy())
    few["thumbnail_slot"][1::3] = -1
    few["thumbnails"] = np.full_like(every["thumbnails"], np.nan)  # what was kept, only where kept
    few["thumbnails"][few["thumbnail_slot"][few["thumbnail_slot"] >= 0]] = \
        every["thumbnails"][few["thumbnail_slot"][few["thumbnail_slot"] >= 0]]
    assert grendlock._checks.problems_of(few, gt_bytes, pred_bytes) == expected


@pytest.mark.parametrize("seed", [1, 2])
def test_predictions_one_frame_off(seed, tmp_path):
    gt, pred = sequence(tmp_path / "gt", tmp_path / "pred", 16, 1, seed)
    (problem,) = grendlock.check(gt, pred)
    assert problem.kind == "shifted", problem
    assert "fit the ground truth 1 pair later better than their own (offset +1)" in problem.message
    assert re.search(r"^1[0-6] of 16 predictions looked at", problem.message)
    first, fits = problem.files
    assert int(os.path.basename(fits)[:6]) == int(os.path.basename(first)[:6]) + 1
    gt, pred = sequence(tmp_path / "gt2", tmp_path / "pred2", 16, -1, seed)
    assert [p.kind for p in grendlock.check(gt, pred)] == ["shifted"]


def test_shifted_needs_most_predictions_and_enough_blocks(tmp_path):
    # Predictions of frames 0, 2, 3, 3: two of four fit the next ground truth, not most.
    gt, pred = sequence(tmp_path / "gt", tmp_path / "pred", 4, 0, 3)
    _, ahead = sequence(tmp_path / "gt1", tmp_path / "pred1", 4, 1, 3)
    assert [p.kind for p in grendlock.check(gt, ahead)] == ["shifted"]
    names = sorted(os.listdir(pred))
    for k, frame in ((1, 2), (2, 3), (3, 3)):
        shutil.copy(os.path.join(pred, names[frame]), os.path.join(ahead, names[k]))
    shutil.copy(os.path.join(pred, names[0]), os.path.join(ahead, names[0]))
    assert "shifted" not in [p.kind for p in grendlock.check(gt, ahead)]
    # Ground truths with depth in only 5 blocks of their thumbnail are too few to tell a frame.
    _, ahead = sequence(tmp_path / "gt2", tmp_path / "pred2", 4, 1, 3)
    blocks = np.zeros((96, 320), bool)
    for c in (3, 9, 15, 21, 27):  # in the boxes' band, where frames differ most
        blocks[42:48, 10 * c:10 * c + 10] = True
    transform(gt, lambda s, n: np.where(blocks, s, 0))
    assert "shifted" not in [p.kind for p in grendlock.check(gt, ahead)]


def sparse(rng):
    return lambda s, n: np.where(rng.random(s.shape) < 0.04, s, 0)  # 4 % of the pixels: the filling does the rest


def weak(rng):
    return lambda s, n: np.maximum(s * (1 + 0.3 * rng.standard_normal(s.shape)), 1)


def blurred(s, n):
    """A 5 x 5 box blur of the depths (a model's soft edges), holes left as they are."""
    d = np.pad(s.astype(np.float64), 2, mode="edge")
    out = sum(d[i:i + s.shape[0], j:j + s.shape[1]] for i in range(5) for j in range(5)) / 25
    return np.maximum(out, 1)


def heavy_blur(size, gaussian=False):
    """A size x size box or gaussian blur: a model far softer than its ground truth, whose blur mixes
    the far background into the near side of each edge, where a sensor's ground truth lies."""
    r = size // 2
    weights = np.exp(-0.5 * (np.arange(-r, r + 1) / (size / 4)) ** 2) if gaussian else np.ones(size)
    weights /= weights.sum()

    def change(s, n):
        d = np.pad(s.astype(np.float64), r, mode="edge")
        rows = sum(weights[j] * d[:, j:j + s.shape[1]] for j in range(size))
        return np.maximum(sum(weights[i] * rows[i:i + s.shape[0]] for i in range(size)), 1)
    return change


def half_pixel(s, n):
    """The picture moved half a pixel right and down: each depth the mean of its four neighbours."""
    d = s.astype(np.float64)
    left, up = np.concatenate([d[:, :1], d[:, :-1]], 1), np.concatenate([d[:1], d[:-1]], 0)
    corner = np.concatenate([left[:1], left[:-1]], 0)
    return (d + left + up + corner) / 4


def clipped(s, n):
    return np.minimum(s, 20 * 256)  # nothing beyond 20 m


def bad_pixels(rng):
    def change(s, n):
        wild = rng.random(s.shape) < 0.005
        return np.where(wild, rng.integers(1, 65535, s.shape), s)
    return change


def honest_changes(rng):
    return (("sparse", sparse(rng)), ("weak", weak(rng)), ("blurred", blurred), ("half_pixel", half_pixel),
            ("clipped", clipped), ("bad_pixels", bad_pixels(rng)), ("box_9", heavy_blur(9)),
            ("box_13", heavy_blur(13)), ("gaussian_9", heavy_blur(9, True)), ("gaussian_13", heavy_blur(13, True)))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_no_false_alarm_on_honest_predictions(seed, make_examples, tmp_path):
    rng = np.random.default_rng(seed)
    gt, pred = make_examples(16, 240, 96, seed)
    assert grendlock.check(gt, pred) == []
    for name, change in honest_changes(rng):
        other = shutil.copytree(pred, tmp_path / f"{name}{seed}")
        transform(other, change)
        assert grendlock.check(gt, str(other)) == [], name
    # A dense ground truth with sparse predictions of it: no swap.
    dense = shutil.copytree(pred, tmp_path / f"dense{seed}")
    transform(pred, lambda s, n: np.where(rng.random(s.shape) < 0.04, s * 1.02, 0))
    assert grendlock.check(str(dense), pred) == []
    gt, pred = sequence(tmp_path / "seq_gt", tmp_path / "seq_pred", 16, 0, seed)
    assert grendlock.check(gt, pred) == []
    # Square frames try their quarter turns too; their ground truth sparse as a sensor's, once.
    # (Predictions filled from 4 % of a 96 x 96 frame are too coarse to tell their scene from
    # others of this generator, which look alike: that case is left to the wider frames above.)
    for name, change in honest_changes(rng)[1:] + (("sparse_ground_truth", None),):
        gt, pred = make_examples(16, 96, 96, seed + 10)
        transform(*((gt, sparse(rng)) if change is None else (pred, change)))
        assert grendlock.check(gt, pred) == [], name


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parallel
def test_a_pair_with_a_dozen_depths_is_not_named_alone(seed, make_examples):
    """A ground truth of a dozen valid pixels fits some turn, inversion or neighbour far better by chance."""
    rng = np.random.default_rng(seed)
    for share in (0.03, 0.05):  # about 12 and 20 of a 64 x 64 frame's sensor pixels
        gt, pred = make_examples(16, 64, 64, seed)
        transform(gt, lambda s, n: np.where(rng.random(s.shape) < share, s, 0))
        assert grendlock.check(gt, pred, workers=4) == [], share
        shutil.rmtree(gt)
        shutil.rmtree(pred)
    # All of them one way still tells: a handful of depths each, where the ground truth holds more.
    gt, pred = make_examples(16, 64, 64, seed)
    transform(gt, lambda s, n: np.where(rng.random(s.shape) < 0.03, s, 0))
    transform(pred, lambda s, n: np.full(s.shape, 2560))
    assert [p.kind for p in grendlock.check(gt, pred, workers=4)][:1] == ["constant"]


@pytest.mark.parametrize("tilt", [0.0, 0.004, 0.012])  # metres across the frame: 1 to 4 samples
def test_walls_seen_square_on_are_neither_constant_nor_other_scenes(tilt, tmp_path):
    """A sensor's noisy wall predicted smooth: a handful of samples, every frame alike, and honest."""
    rng = np.random.default_rng(3)
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    os.makedirs(gt)
    os.makedirs(pred)
    across = np.arange(128)[None, :] / 128
    for k in range(16):
        z = 2.0 + 0.1 * k
        wall = np.rint(z * (1 + 0.01 * rng.standard_normal((96, 128))) * 256)
        write_png(gt / f"{k:06d}.png", np.where(rng.random(wall.shape) < 0.3, wall, 0))
        write_png(pred / f"{k:06d}.png", np.broadcast_to(np.rint((z * 1.02 + tilt * across) * 256), (96, 128)))
    assert grendlock.check(str(gt), str(pred), workers=4) == []


@pytest.mark.parametrize("seed", [1, 2])
def test_no_false_alarm(seed, make_examples, example_data):
    assert grendlock.check(os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")) == []
    gt, pred = make_examples(16, 120, 40, seed)
    assert grendlock.check(gt, pred) == []


def test_the_swapped_message_puts_each_number_in_its_place(make_examples):
    real_gt, real_pred = make_examples(12, 120, 40, 3)
    problems = grendlock.check(real_pred, real_gt)
    assert [p.kind for p in problems] == ["swapped"]
    share = {d: np.mean([np.mean(samples(os.path.join(d, n)) > 0) for n in os.listdir(d)]) for d in (real_gt, real_pred)}
    reach = {d: np.median([np.percentile(samples(os.path.join(d, n))[samples(os.path.join(d, n)) > 0] / 256, 95)
                           for n in os.listdir(d)]) for d in (real_gt, real_pred)}
    found = re.fullmatch(
        rf"the predictions in {re.escape(real_gt)} have a depth at (\d+) % of their pixels and reach ([\d.]+) m, "
        rf"the ground truths in {re.escape(real_pred)} at (\d+) % and ([\d.]+) m \(95th percentiles\): "
        r"are the two directories swapped\?", problems[0].message)
    assert found, problems[0].message
    assert int(found[1]) == round(100 * share[real_gt]) and int(found[3]) == round(100 * share[real_pred])
    # The percentiles come to an eighth of an octave.
    assert float(found[2]) == pytest.approx(reach[real_gt], rel=0.1)
    assert float(found[4]) == pytest.approx(reach[real_pred], rel=0.1)


def test_swapped_needs_the_ground_truth_to_reach_a_quarter_farther(make_examples, tmp_path):
    """The denser side reaching 1.1 times as far as the sparser is no swap; 1.5 times is."""
    real_gt, real_pred = make_examples(12, 120, 40, 3)

    def reach(d):
        return np.median([np.percentile(samples(os.path.join(d, n))[samples(os.path.join(d, n)) > 0], 95)
                          for n in os.listdir(d)])

    for factor, found in ((1.1, False), (1.5, True)):
        dense = shutil.copytree(real_pred, tmp_path / f"dense{factor}")
        scale = factor * reach(real_gt) / reach(dense)
        transform(dense, lambda s, n: np.maximum(s.astype(np.float64) * scale, 1))
        kinds = [p.kind for p in grendlock.check(str(dense), real_gt)]
        assert ("swapped" in kinds) == found, (factor, kinds)


def test_three_frames_off_and_a_cycle_of_three_scenes(make_examples, tmp_path):
    gt, pred = sequence(tmp_path / "gt", tmp_path / "pred", 16, 3, 1)
    (problem,) = grendlock.check(gt, pred)
    assert problem.kind == "shifted" and "(offset +3)" in problem.message, problem
    # Scenes 0, 1, 2, 0, 1, 2, ...: a pair three away shows the same scene, which an honest
    # prediction fits as well as its own; only pairs four or more away are others.
    one_gt, one_pred = make_examples(3, 240, 96, 4)
    for side, source in (("cycle_gt", one_gt), ("cycle_pred", one_pred)):
        os.makedirs(tmp_path / side)
        for k in range(12):
            shutil.copy(os.path.join(source, f"{k % 3:06d}.png"), tmp_path / side / f"{k:06d}.png")
    assert grendlock.check(str(tmp_path / "cycle_gt"), str(tmp_path / "cycle_pred")) == []


def test_a_prediction_without_any_depth_is_no_scale(make_examples):
    gt, pred = make_examples(12, 64, 24, 4)
    write_png(os.path.join(pred, "000006.png"), np.zeros((24, 64)))  # its ratio is not a number
    assert grendlock.check(gt, pred) == []


def test_a_missing_side_is_one_line(tmp_path, make_examples):
    gt, pred = make_examples(30, 16, 16, 1)
    empty = tmp_path / "empty"
    empty.mkdir()
    for a, b, text in ((gt, str(empty), f"{empty} holds no PNG file and {gt} 30"),
                       (str(empty), pred, f"{empty} holds no PNG file and {pred} 30")):
        (problem,) = grendlock.check(a, b)
        assert problem.kind == "empty" and text in problem.message
    for name in os.listdir(pred):
        os.rename(os.path.join(pred, name), os.path.join(pred, name[:-4] + ".PNG"))
    problems = grendlock.check(gt, pred)
    assert [p.kind for p in problems] == ["empty", "ignored_files"]
    assert "30 files in the prediction directory" in problems[1].message and len(problems[1].files) == 30


def test_many_missing_predictions_are_one_line(make_examples):
    gt, pred = make_examples(30, 16, 16, 1)
    for k in range(12):
        os.remove(os.path.join(pred, f"{k:06d}.png"))
    missing = [p for p in grendlock.check(gt, pred) if p.kind == "missing_prediction"]
    assert len(missing) == 1 and len(missing[0].files) == 12
    assert missing[0].message.startswith("12 ground truths have no prediction of their name in")


def test_ignored_names_reach_evaluate_and_table(make_examples):
    gt, pred = make_examples(6, 32, 16, 1)
    for d in (gt, pred):
        os.rename(os.path.join(d, "000002.png"), os.path.join(d, "000002.Png"))
    result = grendlock.evaluate(gt, pred)
    assert len(result) == 5
    assert result.ignored == [os.path.join(gt, "000002.Png"), os.path.join(pred, "000002.Png")]
    done = subprocess.run([sys.executable, "-m", "grendlock", "table", gt, pred], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python")))
    assert done.returncode == 0
    assert done.stderr.startswith("note: 2 files ending in another case of \".png\" left out by the pairing: ")
    assert os.path.join(gt, "000002.Png") in done.stderr


def test_names_in_no_encoding(tmp_path, make_examples):
    gt, pred = make_examples(2, 32, 16, 1)
    odd = os.fsencode(gt) + b"/\xff.png", os.fsencode(pred) + b"/\xff.png"
    os.rename(os.path.join(gt, "000001.png"), odd[0])
    os.rename(os.path.join(pred, "000001.png"), odd[1])
    assert grendlock.check(gt, pred) == []
    assert grendlock.check(os.fsencode(gt), os.fsencode(pred)) == []
    os.rename(odd[1], os.fsencode(pred) + b"/\xfe.png")
    problems = grendlock.check(gt, pred)
    assert {p.kind for p in problems} == {"missing_prediction", "extra_prediction", "mispaired"}
    assert os.fsdecode(odd[0]) in problems[0].message


def run_python(code, *args, **kwargs):
    return subprocess.Popen([sys.executable, "-c", code, *args], env=dict(os.environ, PYTHONPATH=os.path.join(
        BUILD, "python")), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def test_special_files_are_reported_at_once(make_examples):
    gt, pred = make_examples(4, 32, 16, 1)
    for d, name in ((gt, "000001.png"), (pred, "000002.png")):
        os.remove(os.path.join(d, name))
        os.mkfifo(os.path.join(d, name))
    os.remove(os.path.join(pred, "000003.png"))
    os.mkdir(os.path.join(pred, "000003.png"))
    child = run_python("import sys, grendlock\nfor p in grendlock.check(sys.argv[1], sys.argv[2]): print(p.message)",
                       gt, pred)
    out, err = child.communicate(timeout=60)  # a blocking open would never return
    assert child.returncode == 0, err
    assert f"ground truth {gt}/000001.png can't be read: a FIFO, not a regular file" in out
    assert f"prediction {pred}/000002.png can't be read: a FIFO, not a regular file" in out
    assert f"prediction {pred}/000003.png can't be read: a directory, not a regular file" in out


@pytest.mark.parallel
def test_progress_is_serialised_with_steady_totals(make_examples):
    gt, pred = make_examples(40, 64, 32, 1)
    os.remove(os.path.join(pred, "000039.png"))
    calls, inside = [], [False]

    def progress(done, total):
        assert not inside[0], "progress entered twice at once"
        inside[0] = True
        calls.append((done, total, threading.get_ident()))
        time.sleep(0.002)
        inside[0] = False

    grendlock.check(gt, pred, workers=4, progress=progress)
    assert calls and {t for _, t, _ in calls} == {40}  # 39 pairs and the ground truth without a partner
    assert [d for d, _, _ in calls] == sorted(d for d, _, _ in calls) and calls[-1][0] == 40
    assert {i for _, _, i in calls} == {threading.get_ident()}
    with pytest.raises(ZeroDivisionError):
        grendlock.check(gt, pred, workers=2, progress=lambda done, total: 1 / 0)
    with pytest.raises(ValueError, match="workers"):
        grendlock.check(gt, pred, workers=0)


def test_ctrl_c_ends_a_long_check(tmp_path):
    generator = os.path.join(BUILD, "make_examples")
    if not os.access(generator, os.X_OK):
        pytest.skip("no generator built")
    gt, pred = str(tmp_path / "gt"), str(tmp_path / "pred")
    subprocess.run([generator, gt, pred, "400", "640", "480", "1"], check=True, capture_output=True)
    code = """import os, sys, grendlock
started = []
def progress(done, total):
    if not started:
        started.append(1)
        print("started", flush=True)
try:
    grendlock.check(sys.argv[1], sys.argv[2], workers=2, progress=progress)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", len(os.listdir("/proc/self/task")), flush=True)
"""
    child = run_python(code, gt, pred)
    assert child.stdout.readline().strip() == "started"
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    line = child.stdout.readline().split()
    waited = time.monotonic() - sent
    child.communicate(timeout=30)
    assert line == ["interrupted", "1"]  # no native thread left behind
    assert waited < 0.5


def test_directories_that_cannot_be_read(tmp_path):
    (problem,) = grendlock.check(tmp_path / "nowhere", tmp_path)
    assert problem.kind == "unlistable" and str(tmp_path / "nowhere") in problem.message
    (problem,) = grendlock.check(tmp_path, tmp_path)
    assert problem.kind == "empty"
