"""The report's one reading of the files: the same problems as check and the same bits as evaluate(profile=True)."""
import dataclasses
import os
import shutil

import numpy as np
import pytest

import grendlock
from grendlock._evaluation import checked_evaluation
from conftest import write_png
from test_checks import CONTENT, MISTAKES, sequence, transform


def same_value(a, b):
    """Equal to the bit: arrays by dtype, shape and bytes, tuples field by field."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        a, b = np.asarray(a), np.asarray(b)
        return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()
    if isinstance(a, tuple) and isinstance(b, tuple):
        return type(a) is type(b) and len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float):
        return np.float64(a).tobytes() == np.float64(b).tobytes()
    return a == b


def outcome(call):
    try:
        return "returned", call()
    except Exception as e:  # the very error evaluate raises, compared below
        return "raised", (type(e), str(e))


def assert_one_reading_matches(gt, pred, errors, workers=3):
    problems = grendlock.check(gt, pred, workers=workers)
    expected = outcome(lambda: grendlock.evaluate(gt, pred, errors=errors, workers=workers, profile=True))
    got = outcome(lambda: checked_evaluation(gt, pred, errors=errors, workers=workers))
    assert got[0] == expected[0], (got, expected)
    if expected[0] == "raised":
        assert got[1] == expected[1]
        return None
    got_problems, result = got[1]
    assert got_problems == problems
    for field in dataclasses.fields(grendlock.Evaluation):
        assert same_value(getattr(result, field.name), getattr(expected[1], field.name)), field.name
    return problems, result


def make_set(case, make_examples):
    """A generated set with the given mistake made in it, as test_checks makes each one."""
    if case in MISTAKES:
        make, _, _ = MISTAKES[case]
        gt, pred = make_examples(12, 64, 24, 4)
        if make is None:
            return pred, gt
        make(gt, pred)
        return gt, pred
    gt, pred = make_examples(16, 240, 96, 5)
    transform(pred, CONTENT[case][0])
    return gt, pred


@pytest.mark.parametrize("case", sorted(MISTAKES) + sorted(CONTENT))
@pytest.mark.parametrize("errors", ["skip", "raise"])
@pytest.mark.parallel
def test_every_problem_kind_the_same_from_one_reading(case, errors, make_examples):
    gt, pred = make_set(case, make_examples)
    assert_one_reading_matches(gt, pred, errors)


def test_example_data(example_data):
    gt, pred = os.path.join(example_data, "groundtruth"), os.path.join(example_data, "prediction")
    if not os.path.isdir(gt):
        pytest.skip(f"no example data at {example_data}")
    problems, result = assert_one_reading_matches(gt, pred, "raise")
    assert len(result) > 0 and result.by_depth is not None


def test_a_sequence_one_frame_off_and_failing_pairs(tmp_path):
    # A cross-pair finding (from the thumbnails) and failures of every kind evaluate knows, in one set:
    # the failing pairs last, so that the pairs the finding looks at stay neighbours.
    gt, pred = sequence(tmp_path / "gt", tmp_path / "pred", 22, 1, 1)
    open(os.path.join(gt, "000017.png"), "w").write("nope")  # ground truth unreadable
    write_png(os.path.join(pred, "000018.png"), np.full((96, 320), 300), bit_depth=8)  # prediction format
    os.truncate(os.path.join(pred, "000019.png"), 80)  # prediction unreadable after its header
    write_png(os.path.join(gt, "000020.png"), np.zeros((96, 320)))  # no valid depth
    write_png(os.path.join(gt, "000021.png"), np.full((96, 320, 3), 7), bit_depth=8, color_type=2)  # scored anyway
    problems, result = assert_one_reading_matches(gt, pred, "skip", workers=4)
    assert {"shifted", "unreadable", "prediction_format", "no_valid_depth", "ground_truth_format"} <= {
        p.kind for p in problems}, problems
    assert len(result.failures) == 4 and "000021" in result.names
    assert_one_reading_matches(gt, pred, "raise", workers=4)


def test_a_prediction_directory_that_does_not_pair(make_examples, tmp_path):
    gt, pred = make_examples(6, 64, 24, 4)
    shutil.rmtree(pred)
    os.mkdir(pred)
    assert_one_reading_matches(gt, pred, "skip")
    assert_one_reading_matches(gt, str(tmp_path / "absent"), "skip")


def test_progress_counts_every_pair_once(make_examples):
    gt, pred = make_examples(40, 64, 24, 4)
    seen = []
    checked_evaluation(gt, pred, workers=3, progress=lambda done, total: seen.append((done, total)))
    assert seen and seen[-1] == (40, 40) and {total for _, total in seen} == {40}


def test_each_sides_ignored_files(make_examples):
    # Names the pairing leaves out on the prediction side only, and others on the ground truth's.
    gt, pred = make_examples(6, 64, 24, 4)
    os.rename(os.path.join(gt, "000001.png"), os.path.join(gt, "000001.PNG"))
    os.rename(os.path.join(pred, "000001.png"), os.path.join(pred, "scan.v2.PNG"))
    write_png(os.path.join(pred, "000009.Png"), np.ones((24, 64)))
    _, result = assert_one_reading_matches(gt, pred, "raise")
    assert result.ignored == [os.path.join(gt, "000001.PNG"), os.path.join(pred, "000009.Png"),
                              os.path.join(pred, "scan.v2.PNG")]
