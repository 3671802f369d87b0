"""Explicit pair lists: evaluate_pairs against evaluate to the bit, rows scored apart, and the arguments it refuses."""
import os

import numpy as np
import pytest

import grendlock
from conftest import write_png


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
    chunks = [grendlock._score_rows([os.fsencode(g) for g in gt_paths[a:b]], [os.fsencode(p) for p in pred_paths[a:b]],
                                    errors, 2, None, None) for a, b in zip(cut, cut[1:])]
    assembled = grendlock._assemble(grendlock._concat_rows(chunks), names, gt_paths, pred_paths, gt_paths, pred_paths,
                                    errors, None)
    assert evaluation_bits(assembled) == evaluation_bits(whole)
    assert assembled.failures == whole.failures


def test_a_failure_stops_the_chunk_and_the_assembly_raises_it(pair_set):
    gt, pred = pair_set
    pairs = directory_pairs(gt, pred)
    gt_paths, pred_paths = [os.fsencode(g) for g, _ in pairs], [os.fsencode(p) for _, p in pairs]
    rows = grendlock._score_rows(gt_paths, pred_paths, "raise", 1, None, None)
    kinds = [grendlock._native.pair_failures[k] if k >= 0 else None for k in rows["failure"]]
    assert kinds[:4] == ["none"] * 3 + ["prediction_unreadable"] and kinds[4:] == [None] * 10
    names = [str(k) for k in range(len(pairs))]
    plain = [g for g, _ in pairs], [p for _, p in pairs]
    with pytest.raises(grendlock.Error, match=r"^pair 3 \(4 of 14\)"):
        grendlock._assemble(rows, names, *plain, *plain, "raise", None)
    # Rows never reached are no result: skipping must not pass them over as if scored.
    with pytest.raises(RuntimeError, match="never scored"):
        grendlock._assemble(rows, names, *plain, *plain, "skip", None)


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


def test_unreadable_paths_are_pair_failures(tmp_path):
    write_png(tmp_path / "gt.png", np.full((3, 4), 300))
    pairs = [(tmp_path / "gt.png", tmp_path / "missing.png"), (tmp_path / "nowhere.png", tmp_path / "gt.png"),
             (tmp_path, tmp_path / "gt.png")]
    result = grendlock.evaluate_pairs(pairs, errors="skip")
    assert len(result) == 0 and np.isnan(result.mean).all()
    assert [f.reason.split(" can't be read")[0] for f in result.failures] == [
        f"prediction {tmp_path / 'missing.png'}", f"ground truth {tmp_path / 'nowhere.png'}", f"ground truth {tmp_path}"]
