"""The native module's tables as the package reads them: by the names the core gives its columns."""
import os

import numpy as np
import pytest

from grendlock import _arrays, _checks, _evaluation, _native
from conftest import write_png

# Each reader's names against the core's tuple: a column added, dropped or renamed on one side
# fails here, where it would otherwise shift or break a reading elsewhere.
READERS = [
    pytest.param(lambda: _arrays._COUNT_COLUMNS, "count_columns", id="guards' counts"),
    pytest.param(lambda: _checks._FILE_COLUMNS, "file_columns", id="check's file rows"),
    pytest.param(lambda: _checks._FILE_PROBLEMS, "file_problems", id="check's file problems"),
    pytest.param(lambda: _checks._PAIR_COLUMNS, "pair_columns", id="check's pair columns"),
    pytest.param(lambda: _evaluation._SIZE_COLUMNS, "size_columns", id="rows' sizes"),
    pytest.param(lambda: _evaluation._STATISTICS_ROWS, "statistics_rows", id="statistics' rows"),
]


@pytest.mark.parametrize("reader, table", READERS)
def test_each_reader_names_exactly_the_core_columns(reader, table):
    native = getattr(_native, table)
    assert isinstance(native, tuple) and len(set(native)) == len(native)
    assert sorted(reader()) == sorted(native)
    assert len(reader()) == len(set(reader()))


def test_the_counts_are_where_their_names_say():
    # Eight different counts, so that two columns swapped in the core can't pass: one ground-truth
    # hole, 7 depths above the 16-bit grid, 2 masked, 3 negative and 1 -1 in the prediction, its
    # 9 depths scored (not the one on the ground truth's hole), 4 of them above the grid.
    gt = np.full(16, 5, np.float32)
    gt[0], gt[1:8] = 0, 300
    pred = np.full(16, 7, np.float32)
    pred[1:5], pred[10:13], pred[13] = 400, -3, -1
    mask = np.zeros(16, bool)
    mask[8:10] = True
    expected = dict(ground_truth_hole=1, ground_truth_above_grid=7, pixels=16, prediction_holes=6, masked=2,
                    negative=3, scored_depths=9, above_grid=4)
    gt, pred, mask = gt.reshape(4, 4), pred.reshape(4, 4), mask.reshape(4, 4)
    one = _native.metrics(gt, None, pred, mask, True, False)[2]
    batch = _native.metrics_batch(gt[None], None, pred[None], mask[None], True, False, 1)["counts"][0]
    for counts in (one, batch):
        assert dict(zip(_native.count_columns, (int(c) for c in counts))) == expected


def test_the_check_rows_are_where_their_names_say(tmp_path):
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    gt.mkdir()
    pred.mkdir()
    write_png(gt / "a.png", np.array([[256, 512, 0], [768, 1024, 1280]]))
    write_png(pred / "a.png", np.array([[256, 512, 768], [0, 1024, 1280]]))
    write_png(gt / "b.png", np.ones((5, 4)))
    write_png(pred / "b.png", np.ones((5, 4, 3)), bit_depth=8, color_type=2)
    (pred / "c.png").write_bytes(b"hello")
    write_png(gt / "c.png", np.ones((5, 4)))
    run = _native.check(os.fsencode(gt), os.fsencode(pred), 1, None)
    rows = [dict(zip(_native.file_columns, (int(v) for v in row))) for row in run["files"]]
    none, not_png = _native.file_problems.index("none"), _native.file_problems.index("not_png")
    assert rows[0] == dict(problem=none, errno=0, width=3, height=2, bit_depth=16, colour_type=0,
                           size=os.path.getsize(gt / "a.png"))
    assert (rows[3]["bit_depth"], rows[3]["colour_type"], rows[3]["width"], rows[3]["height"]) == (8, 2, 4, 5)
    assert (rows[5]["problem"], rows[5]["size"]) == (not_png, 5)
    pair = dict(zip(_native.pair_columns, run["pairs"][0]))
    # The prediction's one hole and the ground truth's are at different pixels: 4 depths of the
    # prediction are scored, 5 of the ground truth.
    assert {k: pair[k] for k in ("measured", "ground_truth_has_depth", "pixels", "ground_truth_valid",
                                 "prediction_valid", "prediction_values", "ground_truth_values")} == dict(
        measured=1, ground_truth_has_depth=1, pixels=6, ground_truth_valid=5, prediction_valid=5,
        prediction_values=4, ground_truth_values=5)
    assert not any(run["pairs"][1:, _native.pair_columns.index("measured")])
