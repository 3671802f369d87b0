"""grendlock.check: each naming, format and scale mistake found with its message, and no false alarm."""
import os
import shutil

import numpy as np
import pytest

import grendlock
from conftest import write_png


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
    "millimetres": (lambda gt, pred: rescale(pred, 1000 / 256), {"scale"}, "millimetres"),
    "metres_without_256": (lambda gt, pred: rescale(pred, 1 / 256), {"scale"}, "without the x 256"),
    "rgb_ground_truth": (rgb_ground_truth, {"ground_truth_format"}, "is 8-bit RGB, 64 x 24, not 16-bit gray"),
    "last_prediction_8_bit": (
        lambda gt, pred: write_png(os.path.join(pred, "000011.png"), np.full((24, 64), 3), bit_depth=8),
        {"prediction_format"}, "000011.png is 8-bit gray, 64 x 24; the command line stops there"),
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


@pytest.mark.parametrize("seed", [1, 2])
def test_no_false_alarm(seed, make_examples, example_data):
    assert grendlock.check(os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")) == []
    gt, pred = make_examples(16, 120, 40, seed)
    assert grendlock.check(gt, pred) == []


def test_directories_that_cannot_be_read(tmp_path):
    (problem,) = grendlock.check(tmp_path / "nowhere", tmp_path)
    assert problem.kind == "unlistable" and str(tmp_path / "nowhere") in problem.message
    (problem,) = grendlock.check(tmp_path, tmp_path)
    assert problem.kind == "empty"
