"""grendlock.compare against evaluate and against bootstraps written out here, and its command."""
import io
import csv
import faulthandler
import html
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import grendlock
from grendlock import _compare
from conftest import BUILD, write_png

NAMES = grendlock.METRIC_NAMES + grendlock.EXTRA_NAMES
HIGHER = {"delta1", "delta2", "delta3"}
SHAPE = (12, 20)
T_METHOD = "paired t interval over groups (cluster-robust standard error, groups - 1 degrees of freedom)"
# No test here takes a tenth of this: one that hangs fails the file with every thread's traceback.
TIMEOUT = 120


@pytest.fixture(autouse=True)
def _hang_fails():
    faulthandler.dump_traceback_later(TIMEOUT, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.uint64).tolist()


def write_sets(root, count=40, noise_a=0.2, noise_b=0.2, seed_a=1, seed_b=2, same=(), hole_rows=(), effect=None):
    """Ground truth and two prediction sets of `count` pairs of the same names.

    Each image has its own difficulty (shared by both sides); each side draws its own multiplicative
    noise of its level. Pairs in `same` get B = A, pairs in `hole_rows` a B with a row of holes that
    filling can't close, and `effect(i)` multiplies B's noise of pair i.
    """
    root = str(root)
    dirs = [os.path.join(root, d) for d in ("gt", "a", "b")]
    for d in dirs:
        os.makedirs(d, exist_ok=True)
    scene = np.random.default_rng(100)
    rng_a, rng_b = np.random.default_rng(seed_a), np.random.default_rng(seed_b)
    for i in range(count):
        depth = scene.uniform(5, 60, SHAPE)
        gt = np.where(scene.random(SHAPE) < 0.5, np.rint(depth * 256), 0)
        difficulty = scene.uniform(0.3, 1.7)
        noise_a_i = rng_a.normal(size=SHAPE) * noise_a * difficulty
        noise_b_i = rng_b.normal(size=SHAPE) * noise_b * difficulty * (effect(i) if effect else 1.0)
        a = np.clip(np.rint(depth * np.exp(noise_a_i) * 256), 1, 65535)
        b = a.copy() if i in same else np.clip(np.rint(depth * np.exp(noise_b_i) * 256), 1, 65535)
        if i in hole_rows:
            b[SHAPE[0] // 2] = 0
            gt[SHAPE[0] // 2, 3] = 2560
        name = f"{i:03d}.png"
        write_png(os.path.join(dirs[0], name), gt)
        write_png(os.path.join(dirs[1], name), a)
        write_png(os.path.join(dirs[2], name), b)
    return dirs


@pytest.fixture
def sets(tmp_path):
    return write_sets(tmp_path, same=(0, 1, 2, 3, 4))


def paired_values(gt, a, b):
    ea, eb = grendlock.evaluate(gt, a), grendlock.evaluate(gt, b)
    va = np.hstack([ea.table.astype(np.float64), ea.extra])
    vb = np.hstack([eb.table.astype(np.float64), eb.extra])
    return ea, eb, va, vb


@pytest.mark.parallel
def test_rows_hold_each_sides_bits_and_the_paired_statistics(sets):
    gt, a, b = sets
    calls = []
    result = grendlock.compare(gt, a, b, resamples=200, workers=3, progress=lambda *c: calls.append(c))
    assert calls[-1] == (80, 80) and all(t == 80 for _, t in calls)  # both sides' pairs
    assert [d for d, _ in calls] == sorted(d for d, _ in calls)
    ea, eb, va, vb = paired_values(gt, a, b)
    assert list(result) == list(NAMES) and result.names == ea.names and result.pairs == 40
    assert bits([result[n].mean_a for n in NAMES]) == bits(np.concatenate([ea.mean, ea.extra_mean]))
    assert bits([result[n].mean_b for n in NAMES]) == bits(np.concatenate([eb.mean, eb.extra_mean]))
    d = vb - va
    for m, name in enumerate(NAMES):
        row = result[name]
        gain = d[:, m] if name in HIGHER else -d[:, m]
        assert row.difference == np.mean(d[:, m]) and row.pairs == 40
        assert row.relative == row.difference / row.mean_a
        assert (row.better, row.worse, row.equal) == (np.mean(gain > 0), np.mean(gain < 0), np.mean(d[:, m] == 0))
        assert row.equal >= 5 / 40, name  # the pairs where B is A's very file
        assert row.better + row.worse + row.equal == 1.0
        assert row.low <= row.difference <= row.high
    assert result.skipped == [] and result.groups is None and result.group_count is None
    assert result.method == "paired bootstrap over pairs, percentile interval"


def plain_bootstrap(d, seed, resamples, confidence):
    """Resampling pairs with replacement: the textbook percentile bootstrap of the mean difference."""
    rng = np.random.Generator(np.random.PCG64(seed))
    index = np.floor(rng.random((resamples, len(d))) * len(d)).astype(int)
    means = d[index].mean(axis=1)
    return np.quantile(means, [(1 - confidence) / 2, (1 + confidence) / 2])


@pytest.mark.parallel
def test_interval_is_the_plain_bootstrap_whatever_the_workers(sets):
    gt, a, b = sets
    _, _, va, vb = paired_values(gt, a, b)
    results = [grendlock.compare(gt, a, b, resamples=3000, seed=11, confidence=0.9, workers=w) for w in (1, 3, 8)]
    for m, name in enumerate(NAMES):
        low, high = plain_bootstrap(vb[:, m] - va[:, m], 11, 3000, 0.9)
        for result in results:
            assert bits([result[name].low, result[name].high]) == bits([low, high]), name
    other = grendlock.compare(gt, a, b, resamples=3000, seed=12, confidence=0.9)
    assert other["mae"].low != results[0]["mae"].low and other["mae"].difference == results[0]["mae"].difference
    wider = grendlock.compare(gt, a, b, resamples=3000, seed=11, confidence=0.99)
    assert wider["mae"].low < results[0]["mae"].low and wider["mae"].high > results[0]["mae"].high


def test_a_planted_difference_is_found_and_equal_quality_holds_zero(tmp_path):
    gt, a, b = write_sets(tmp_path / "better", noise_b=0.12)
    result = grendlock.compare(gt, a, b, resamples=4000)
    for name in NAMES:
        # Less noise: lower errors, higher delta accuracies, every interval on that side of 0.
        row = result[name]
        assert (row.low > 0) if name in HIGHER else (row.high < 0), (name, row)
    # Equal quality, other noise on both sides: the 95 % interval holds 0 for about 95 % of the
    # seeds (a little less with 40 pairs, as percentile intervals do); one half as wide, for 68 %.
    seeds = range(30)
    holds = np.zeros(len(NAMES))
    for seed in seeds:
        sets = write_sets(tmp_path / f"s{seed}", seed_a=1000 + seed, seed_b=2000 + seed)
        result = grendlock.compare(*sets, resamples=1000)
        holds += [result[name].low < 0 < result[name].high for name in NAMES]
    coverage = holds / len(seeds)
    assert (coverage >= 0.75).all() and coverage.mean() >= 0.85 and (coverage < 1).any(), dict(zip(NAMES, coverage))


def test_groups_get_the_t_interval_of_their_means(tmp_path):
    # B's noise changes from one sequence of two images to the next: the pairs of a sequence move
    # together, which the interval over groups must see and the bootstrap of pairs can't.
    gt, a, b = write_sets(tmp_path, count=80, effect=lambda i: (0.4, 1.6)[(i // 2) % 2] * (1 + 0.05 * (i // 4)))
    _, _, va, vb = paired_values(gt, a, b)
    d = vb - va
    plain = grendlock.compare(gt, a, b, resamples=2000, seed=5, groups=None)
    # One pair a group: the textbook paired t interval.
    t79, t39 = _compare.t_quantile(0.95, 79), _compare.t_quantile(0.95, 39)
    for groups in (lambda name: name, [f"s{i}" for i in range(80)]):
        single = grendlock.compare(gt, a, b, resamples=2000, seed=5, groups=groups)
        assert (single.method, single.group_count, single.grouping) == (T_METHOD, 80, "given")
        for m, name in enumerate(NAMES):
            half = t79 * d[:, m].std(ddof=1) / math.sqrt(80)
            row = single[name]
            assert [row.low, row.high] == pytest.approx([row.difference - half, row.difference + half], rel=1e-12)
            assert row[:3] + row[5:] == plain[name][:3] + plain[name][5:]
    labels = [f"seq{i // 2:02d}" for i in range(80)]
    clustered = grendlock.compare(gt, a, b, groups=lambda name: f"seq{int(name) // 2:02d}")
    assert clustered.groups == labels and clustered.group_count == 40
    assert clustered.group_names == [f"seq{g:02d}" for g in range(40)]
    for m, name in enumerate(NAMES):
        row, means = clustered[name], d[:, m].reshape(40, 2).mean(axis=1)
        half = t39 * means.std(ddof=1) / math.sqrt(40)
        assert [row.low, row.high] == pytest.approx([row.difference - half, row.difference + half], rel=1e-12)
    assert clustered["abs_relative"].high - clustered["abs_relative"].low > \
        1.2 * (plain["abs_relative"].high - plain["abs_relative"].low)
    # Groups by position: the same labels as a sequence.
    assert grendlock.compare(gt, a, b, groups=labels).rows == clustered.rows


@pytest.mark.parametrize("name, sequence", [
    ("s007_f003", "s007_f"),
    ("seq_0/proj/000", "seq_0/proj"),  # the folder, when the last part is a number alone
    ("val/s007_f003", "val/s007_f"),
    ("drive_0002_sync_0000000005", "drive_0002_sync"),
    ("scene0000_00_000100", "scene0000_00"),
    ("img12_left", "img"),  # what follows the frame number is not part of the sequence
    ("a-b. 12", "a-b"),  # nor the separators before it
    ("frame.12.7", "frame.12"),  # the last run of digits is the frame number
    ("0000000005", None),
    ("bedroom", None),
    ("_0012", None),
])
def test_the_sequence_a_name_carries(name, sequence):
    assert grendlock.sequence_of(name) == sequence


@pytest.mark.parametrize("name, run, sequence", [
    ("s01_0005_v2", 2, "s01"),
    ("drive_0001_sync_0000000005_image_02", 2, "drive_0001_sync"),
    ("drive_0001_sync_0000000005_image_02", 3, "drive"),
    ("seq_0/cam_3_0007_2", 2, "seq_0/cam_3"),
    ("s01_0005", 3, None),  # fewer runs of digits than asked
    ("0005_v2", 2, None),  # nothing before the frame number
])
def test_the_sequence_before_an_earlier_run_of_digits(name, run, sequence):
    assert grendlock.sequence_of(name, run) == sequence


@pytest.mark.parametrize("names, labels, note", [
    (["s0_f0", "s0_f1", "s1_f0"], ["s0_f", "s0_f", "s1_f"], "the sequence in each name"),
    (["000", "001", "002"], None, "independent pairs: name 000 carries no sequence"),
    (["s0_f0", "0001", "s0_f1"], None, "independent pairs: name 0001 carries no sequence"),
    (["img1", "img2", "img3"], None, "independent pairs: every name is of the one sequence img"),
    (["a1", "b1", "c1"], None, "independent pairs: no two names share a sequence"),
    # A number after the frame's (a version, a camera) makes each frame its own sequence: the one before groups.
    (["s0_0001_v2", "s0_0002_v2", "s1_0001_v2"], ["s0", "s0", "s1"],
     "the sequence in each name (the frame number the 2nd run of digits from the end)"),
    (["d_1_s_0001_c_02", "d_1_s_0002_c_02", "d_2_s_0001_c_02"], ["d_1_s", "d_1_s", "d_2_s"],
     "the sequence in each name (the frame number the 2nd run of digits from the end)"),
    (["a_1_7_2", "a_2_7_2", "b_1_7_2"], ["a", "a", "b"],
     "the sequence in each name (the frame number the 3rd run of digits from the end)"),
    # No earlier run groups them either: the last run's reason is the one given.
    (["a1_2", "b1_2", "c1_2"], None, "independent pairs: no two names share a sequence"),
])
def test_names_group_the_pairs_only_when_they_share_sequences(names, labels, note):
    assert _compare._sequences(names) == (labels, note)


def test_t_quantiles():
    table = {(0.95, 1): 12.7062047361747, (0.95, 2): 4.30265272974946, (0.95, 3): 3.18244630528371,
             (0.95, 4): 2.77644510519779, (0.95, 7): 2.36462425159278, (0.95, 19): 2.09302405440831,
             (0.95, 29): 2.04522964213270, (0.9, 7): 1.89457860509001, (0.99, 7): 3.49948329735130}
    for (confidence, df), t in table.items():
        assert _compare.t_quantile(confidence, df) == pytest.approx(t, rel=1e-12), (confidence, df)
    for confidence in (0.5, 0.9, 0.95, 0.999):  # the two closed forms
        assert _compare.t_quantile(confidence, 1) == pytest.approx(math.tan(math.pi * confidence / 2), rel=1e-12)
        assert _compare.t_quantile(confidence, 2) == pytest.approx(
            math.sqrt(2 * confidence**2 / (1 - confidence**2)), rel=1e-12)


def test_the_t_interval_over_groups():
    d = np.random.default_rng(4).normal(size=10)
    t2, t9 = _compare.t_quantile(0.95, 2), _compare.t_quantile(0.95, 9)
    # One pair a group: the textbook t interval; groups of equal size: that of the groups' means.
    half = t9 * d.std(ddof=1) / math.sqrt(10)
    for sums, counts in ((d, np.ones(10)), (3 * d, np.full(10, 3.0))):
        interval = _compare._t_interval(sums, counts, float(d.mean()), 0.95)
        assert interval == pytest.approx((d.mean() - half, d.mean() + half), rel=1e-12)
    # Groups of 1, 2 and 1 pairs summing to 1, 5 and 0 around their mean 1.5: residuals -0.5, 2, -1.5.
    half = t2 * math.sqrt(3 / 2 * 6.5) / 4
    for sums, counts in (([1, 5, 0], [1, 2, 1]), ([1, 5, 0, 0], [1, 2, 1, 0])):  # a group without values
        interval = _compare._t_interval(np.array(sums, float), np.array(counts, float), 1.5, 0.95)
        assert interval == pytest.approx((1.5 - half, 1.5 + half), rel=1e-14)
    assert _compare._t_interval(np.array([2.0, 4.0]), np.array([1.0, 2.0]), 2.0, 0.95) == (2.0, 2.0)
    assert all(map(math.isnan, _compare._t_interval(np.array([2.0, 0.0]), np.array([3.0, 0.0]), 0.7, 0.95)))


def test_groups_of_unequal_sizes_with_pairs_without_a_value(tmp_path):
    # Groups of 3, 1, 8, 8 and 4 pairs, labelled out of sorted order; the holes of pairs 3, 10 and
    # 11 leave the log metrics without a value there, and so group "a" (pair 3 alone) without any.
    gt, a, b = write_sets(tmp_path, count=24, hole_rows=(3, 10, 11))
    _, _, va, vb = paired_values(gt, a, b)
    sizes = {"q": 3, "a": 1, "m": 8, "z": 8, "b": 4}
    labels = [label for label, size in sizes.items() for _ in range(size)]
    result = grendlock.compare(gt, a, b, groups=labels)
    assert result.group_names == list(sizes) and result.group_count == 5
    document = io.StringIO()
    result.to_json(document)
    assert json.loads(document.getvalue())["group_names"] == list(sizes)
    lost = 0
    for m, name in enumerate(NAMES):
        used = np.isfinite(va[:, m]) & np.isfinite(vb[:, m])
        d = (vb - va)[:, m]
        mean = d[used].mean()
        residuals = {}
        for i in np.flatnonzero(used):
            residuals[labels[i]] = residuals.get(labels[i], 0.0) + d[i] - mean
        g = len(residuals)
        lost += g < 5
        error = math.sqrt(g / (g - 1) * sum(r * r for r in residuals.values())) / used.sum()
        half = _compare.t_quantile(0.95, g - 1) * error
        row = result[name]
        assert row.pairs == used.sum() and row.difference == pytest.approx(mean, rel=1e-15, abs=1e-18)
        assert [row.low, row.high] == pytest.approx([mean - half, mean + half], rel=1e-12, abs=1e-15), name
    assert lost  # some metric's interval stands on 4 groups: 3 degrees of freedom, not 4


def sequence_depths(rng, sequences, frames, planted):
    """Ground truth and both sides' depths of `sequences` x `frames` pairs named s<sequence>_f<frame>.

    Each side's log error holds a bias drawn once a sequence, so that the frames of one sequence
    move together, and noise drawn per pixel; A and B are equal models, or with `planted` B's
    error is 0.8 of A's.
    """
    count = sequences * frames
    gt = rng.uniform(5, 60, (count,) + SHAPE)
    error_a = np.repeat(rng.normal(0, 0.1, sequences), frames)[:, None, None] + rng.normal(0, 0.1, gt.shape)
    if planted:
        error_b = 0.8 * error_a + rng.normal(0, 0.02, gt.shape)
    else:
        error_b = np.repeat(rng.normal(0, 0.1, sequences), frames)[:, None, None] + rng.normal(0, 0.1, gt.shape)
    names = [f"s{s:03d}_f{f:03d}" for s in range(sequences) for f in range(frames)]
    return names, gt, gt * np.exp(error_a), gt * np.exp(error_b)


def write_sequences(root, sequences, frames=6, planted=False, seed=0):
    dirs = [os.path.join(str(root), d) for d in ("gt", "a", "b")]
    for d in dirs:
        os.makedirs(d)
    names, *depths = sequence_depths(np.random.default_rng(seed), sequences, frames, planted)
    for d, depth in zip(dirs, depths):
        for name, item in zip(names, depth):
            write_png(os.path.join(d, name + ".png"), np.clip(np.rint(item * 256), 1, 65535))
    return dirs


def excluding_zero(sequences, replicates, planted, groups=_compare.SEQUENCE, resamples=1000):
    """How often each metric's interval excludes 0, and finds B better, over simulated comparisons.

    The pairs' values are scored from pixels in memory and go through the very steps of
    ``compare`` after the scoring: the grouping of the names and the rows.
    """
    rng = np.random.default_rng(1000 * sequences + planted)
    excluded, better, methods = np.zeros(len(NAMES)), np.zeros(len(NAMES)), set()
    for replicate in range(replicates):
        names, gt, a, b = sequence_depths(rng, sequences, 6, planted)
        sides = [grendlock.metrics_batch(gt.astype(np.float32), p.astype(np.float32), workers=1) for p in (a, b)]
        va, vb = (np.hstack([s.table.astype(np.float64), s.extra]) for s in sides)
        labels, _, _ = _compare._labels(groups, names)
        units = None if labels is None else _compare._units(labels)
        rows, method = _compare._rows(va, vb, va.mean(axis=0), vb.mean(axis=0), units, replicate, resamples, 0.95, 1)
        methods.add(method)
        for m, name in enumerate(NAMES):
            row = rows[name]
            excluded[m] += not row.low <= 0 <= row.high
            better[m] += (row.low > 0) if name in HIGHER else (row.high < 0)
    [method] = methods
    return excluded / replicates, better / replicates, method


@pytest.mark.parametrize("sequences", [8, 20, 40])
def test_equal_models_on_sequences_differ_in_5_percent_and_a_gain_is_found(sequences):
    rates, _, method = excluding_zero(sequences, 300, False)
    assert method == T_METHOD
    assert rates.max() <= 0.08 and rates[NAMES.index("abs_relative")] >= 0.01, dict(zip(NAMES, rates))
    _, found, _ = excluding_zero(sequences, 40, True)
    for name in ("mae", "rmse", "abs_relative", "log_rmse", "scale_invariant_log", "delta1"):
        assert found[NAMES.index(name)] >= 0.9, (name, found)


def test_independent_pairs_of_sequences_differ_far_too_often():
    # What the default grouping prevents: the simulation's frames of a sequence move together.
    rates, _, method = excluding_zero(20, 60, False, groups=None, resamples=400)
    assert method == "paired bootstrap over pairs, percentile interval"
    assert rates[NAMES.index("abs_relative")] >= 0.25, dict(zip(NAMES, rates))


def test_names_with_sequences_are_grouped_by_default(tmp_path):
    gt, a, b = write_sequences(tmp_path / "equal", 8)
    result = grendlock.compare(gt, a, b, resamples=200)
    labels = [f"s{s:03d}_f" for s in range(8) for _ in range(6)]
    assert (result.grouping, result.groups, result.group_count, result.method) == ("sequence", labels, 8, T_METHOD)
    assert result.grouping_note == "the sequence in each name"
    _, _, va, vb = paired_values(gt, a, b)
    t7 = _compare.t_quantile(0.95, 7)
    for m, name in enumerate(NAMES):
        row, means = result[name], (vb[:, m] - va[:, m]).reshape(8, 6).mean(axis=1)
        half = t7 * means.std(ddof=1) / math.sqrt(8)
        assert [row.low, row.high] == pytest.approx([row.difference - half, row.difference + half], rel=1e-9,
                                                    abs=1e-15), name
    assert grendlock.compare(gt, a, b, resamples=200, groups=grendlock.sequence_of).rows == result.rows
    alone = grendlock.compare(gt, a, b, resamples=200, groups=None)
    assert (alone.grouping, alone.grouping_note, alone.groups) == ("none", "independent pairs, as asked", None)
    assert alone["abs_relative"].high - alone["abs_relative"].low < \
        0.5 * (result["abs_relative"].high - result["abs_relative"].low)
    better = grendlock.compare(*write_sequences(tmp_path / "planted", 8, planted=True), resamples=200)
    assert better.grouping == "sequence"
    assert all(better[name].high < 0 for name in ("mae", "rmse", "abs_relative")) and better["delta1"].low > 0
    # A pair skipped may leave one sequence: independent pairs then, and the result says why.
    for name in os.listdir(b):
        if not name.startswith("s000_"):
            write_png(os.path.join(b, name), np.full(SHAPE, 9), bit_depth=8)
    left = grendlock.compare(gt, a, b, resamples=200, errors="skip")
    assert (left.pairs, left.grouping, left.groups) == (6, "none", None)
    assert left.grouping_note == "independent pairs: the pairs compared are all of the one sequence s000_f"


def test_pairs_without_a_value_are_left_out_of_their_rows(tmp_path):
    gt, a, b = write_sets(tmp_path, count=24, hole_rows=(3, 10))
    ea, eb, va, vb = paired_values(gt, a, b)
    result = grendlock.compare(gt, a, b, resamples=1500, seed=2)
    finite = np.isfinite(va) & np.isfinite(vb)
    assert not finite.all() and finite[[3, 10]].sum() < 2 * len(NAMES)  # the holes leave log metrics nan
    for m, name in enumerate(NAMES):
        row, used = result[name], finite[:, m]
        d = vb[:, m] - va[:, m]
        assert row.pairs == used.sum() and row.difference == np.mean(d[used])
        if used.all():
            continue
        assert math.isnan(row.mean_b)  # evaluate's own mean, nan as the command line prints it
        assert row.relative == row.difference / np.mean(va[used, m])
        rng = np.random.Generator(np.random.PCG64(2))
        index = np.floor(rng.random((1500, 24)) * 24).astype(int)
        means = np.where(used, d, 0.0)[index].sum(axis=1) / used[index].sum(axis=1)
        assert [row.low, row.high] == pytest.approx(np.quantile(means, [0.025, 0.975]), rel=1e-13)


@pytest.mark.parametrize("with_value", [1, 2])
def test_an_interval_needs_two_pairs_with_a_value(with_value, tmp_path):
    gt, a, b = write_sets(tmp_path, count=6, hole_rows=range(6 - with_value))
    result = grendlock.compare(gt, a, b, resamples=200, seed=2)
    few = [result[name] for name in NAMES if result[name].pairs < 6]
    assert few and all(row.pairs == with_value and math.isfinite(row.difference) for row in few)
    for row in few:
        assert math.isnan(row.low) == math.isnan(row.high) == (with_value == 1), row


@pytest.mark.parametrize("bad_sides", ["A", "B", "AB"])
def test_a_failing_pair_names_its_side_or_is_skipped_on_both(bad_sides, tmp_path):
    gt, a, b = write_sets(tmp_path, count=8)
    for side in bad_sides:
        write_png(os.path.join(a if side == "A" else b, "002.png"), np.full(SHAPE, 9), bit_depth=8)
    with pytest.raises(grendlock.Error) as raised:
        grendlock.compare(gt, a, b, resamples=50)
    side = bad_sides[0]
    assert str(raised.value).startswith(f"prediction set {side}: pair 002 (3 of 8): prediction ")
    assert os.path.join(a if side == "A" else b, "002.png") in str(raised.value)
    assert (raised.value.side, raised.value.pair) == (side, "002")
    with pytest.raises(grendlock.Error) as alone:
        grendlock.evaluate(gt, a if side == "A" else b)
    assert raised.value.reason == alone.value.reason and "not a 16-bit gray PNG" in raised.value.reason
    result = grendlock.compare(gt, a, b, resamples=50, errors="skip")
    assert "002" not in result.names and result.pairs == 7
    # Labels are given for every pair; the skipped one's is dropped with it.
    labels = ["x", "x", "skipped", "y", "y", "z", "z", "z"]
    grouped = grendlock.compare(gt, a, b, resamples=50, errors="skip", groups=labels)
    assert grouped.groups == ["x", "x", "y", "y", "z", "z", "z"] and grouped.group_count == 3
    # Given groups that the skipped pair leaves as one are refused, not taken for independent pairs.
    with pytest.raises(ValueError, match="^groups puts all 7 pairs into one group"):
        grendlock.compare(gt, a, b, resamples=50, errors="skip", groups=["x", "x", "y"] + ["x"] * 5)
    [skipped] = result.skipped
    assert skipped.name == "002"
    assert (skipped.reason_a is not None, skipped.reason_b is not None) == ("A" in bad_sides, "B" in bad_sides)
    # The side that scored the pair is averaged without it, by evaluate's own sums.
    for d in (gt, a, b):
        os.remove(os.path.join(d, "002.png"))
    without = grendlock.compare(gt, a, b, resamples=50)
    assert without.rows == result.rows
    # Each pair keeps its own group in the interval too, not the label of the position it moved to.
    assert grendlock.compare(gt, a, b, resamples=50, groups=labels[:2] + labels[3:]).rows == grouped.rows


def test_bad_input_is_refused_before_scoring(sets, tmp_path, capfd):
    gt, a, b = sets
    cases = [
        (dict(resamples=0), ValueError, "resamples must be at least 1, not 0"),
        (dict(seed=-1), ValueError, "seed must be at least 0, not -1"),
        (dict(confidence=0), ValueError, "confidence must be a number between 0 and 1"),
        (dict(confidence=1.0), ValueError, "confidence must be"),
        (dict(confidence=float("nan")), ValueError, "confidence must be"),
        (dict(confidence="0.9"), ValueError, "confidence must be"),
        (dict(by="abs_rel"), ValueError, "by must be one of mae, rmse, .*, sq_rel, not 'abs_rel'"),
        (dict(top=-1), ValueError, "top must be at least 0, not -1"),
        (dict(errors="ignore"), ValueError, "errors must be"),
        (dict(groups=["x"] * 39), ValueError, "groups holds 39 labels but there are 40 pairs"),
        (dict(groups="abc"), ValueError, 'groups must be "sequence", None, a function'),
        (dict(groups=[[1]] * 40), ValueError, "the group of pair 000 is \\[1\\]"),
        (dict(groups=lambda name: "all"), ValueError, "into one group"),
        (dict(workers=0), ValueError, "workers must be at least 1, not 0"),
    ]
    # Whole-number arguments share workers' rule: a non-integer is a TypeError, whatever its value.
    for name in ("resamples", "seed", "top", "workers"):
        for value in (2.5, 3.0, True, "3", np.float64(3)):
            message = f"^{name} must be an integer, not {re.escape(repr(value))}$"
            cases.append((dict([(name, value)]), TypeError, message))
    for kwargs, kind, message in cases:
        with pytest.raises(kind, match=message):
            grendlock.compare(gt, a, b, **kwargs)
    other = shutil.copytree(b, tmp_path / "renamed")
    os.rename(other / "017.png", other / "017b.png")
    with pytest.raises(grendlock.Error, match=re.escape(
            f"pair 017 (18 of 40): prediction A is {os.path.join(a, '017.png')} but prediction B is "
            f"{os.path.join(other, '017b.png')}: both sets must name their files alike")):
        grendlock.compare(gt, a, other)
    shutil.copy(other / "000.png", other / "zz.png")
    with pytest.raises(grendlock.Error, match=f"{re.escape(gt)} holds 40 PNG files but {re.escape(str(other))} "
                                              "holds 41"):
        grendlock.compare(gt, a, other)
    with pytest.raises(FileNotFoundError):
        grendlock.compare(gt, a, tmp_path / "nowhere")
    broken = shutil.copytree(a, tmp_path / "broken")
    for name in os.listdir(broken):
        write_png(broken / name, np.full(SHAPE, 9), bit_depth=8)
    with pytest.raises(grendlock.Error, match="no pair could be scored on both sides"):
        grendlock.compare(gt, broken, b, errors="skip")
    assert capfd.readouterr() == ("", "")


def test_gains_and_losses_on_the_chosen_metric(tmp_path):
    gt, a, b = write_sets(tmp_path, count=12, effect=lambda i: {7: 0.05, 3: 4.0, 9: 2.0}.get(i, 1.0))
    _, _, va, vb = paired_values(gt, a, b)
    result = grendlock.compare(gt, a, b, resamples=20, top=2)
    assert [c.name for c in result.losses] == ["003", "009"] and result.gains[0].name == "007"
    assert len(result.gains) == 2 and all(c.difference < 0 for c in result.gains)
    k = NAMES.index("abs_relative")
    assert result.losses[0] == ("003", va[3, k], vb[3, k], vb[3, k] - va[3, k])
    # delta1 is better higher: its gains are rises.
    deltas = grendlock.compare(gt, a, b, resamples=20, by="delta1", top=12)
    assert deltas.by == "delta1" and deltas.gains[0].name == "007" and deltas.losses[0].name == "003"
    assert all(c.difference > 0 for c in deltas.gains) and all(c.difference < 0 for c in deltas.losses)
    assert len(deltas.gains) + len(deltas.losses) <= 12


def test_csv_and_json_hold_the_rows(sets, tmp_path):
    gt, a, b = sets
    result = grendlock.compare(gt, a, b, resamples=100, groups=lambda n: int(n) // 5)
    result.to_csv(tmp_path / "c.csv")
    result.to_json(tmp_path / "c.json")
    with open(tmp_path / "c.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [r["metric"] for r in rows] == list(NAMES)
    def read(metric, values):
        # The nine's means are float32, written in as few digits as read back as the same float32.
        return [float(np.float32(v)) if metric in grendlock.METRIC_NAMES and i < 2 else float(v)
                for i, v in enumerate(values)]

    for r in rows:
        row = result[r["metric"]]
        assert bits(read(r["metric"], [r[f] for f in grendlock.MetricComparison._fields])) == bits(list(row))
        assert (r["method"], r["resamples"], r["seed"], r["confidence"], r["pairs_compared"], r["groups"],
                r["grouping"]) == (result.method, "100", "0", "0.95", "40", "8", "given")
    document = json.loads((tmp_path / "c.json").read_text())
    assert (document["method"], document["resamples"], document["pairs_compared"], document["groups"]) == (
        result.method, 100, 40, 8)
    assert (document["grouping"], document["grouping_note"], document["group_names"]) == (
        "given", "as given", list(range(8)))
    for name in NAMES:
        values = [document["metrics"][name][f] for f in grendlock.MetricComparison._fields]
        assert bits(read(name, values)) == bits(result[name])
    assert [g["name"] for g in document["gains"]] == [g.name for g in result.gains]
    out = io.StringIO()
    result.to_csv(out)
    assert out.getvalue() == (tmp_path / "c.csv").read_text()


def test_a_protocol_scores_both_sides_and_is_written_with_the_rows(sets):
    gt, a, b = sets
    conventions = dict(min_depth=10, max_depth=50.5, crop=(0.25, 1, 0, 0.5))
    result = grendlock.compare(gt, a, b, resamples=200, **conventions)
    protocol = grendlock.Protocol(**conventions)
    assert result.protocol == protocol == result.a.protocol == result.b.protocol
    for side, pred in ((result.a, a), (result.b, b)):
        alone = grendlock.evaluate(gt, pred, **conventions)
        assert side.table.tobytes() == alone.table.tobytes() and side.extra.tobytes() == alone.extra.tobytes()
    assert grendlock.compare(*map(os.fsencode, sets), resamples=200, **conventions).rows == result.rows
    plain = grendlock.compare(gt, a, b, resamples=200)
    assert plain.protocol is None and bits(plain["mae"]) != bits(result["mae"])
    out = io.StringIO()
    result.to_csv(out)
    first, header = out.getvalue().splitlines()[:2]
    assert first == "# protocol: min_depth=10 max_depth=50.5 crop=0.25,1,0,0.5" and header.startswith("metric,")
    out = io.StringIO()
    plain.to_csv(out)
    assert out.getvalue().startswith("metric,")
    document = io.StringIO()
    result.to_json(document)
    assert json.loads(document.getvalue())["protocol"] == dict(
        min_depth=10.0, max_depth=50.5, crop=[0.25, 1.0, 0.0, 0.5], text=str(protocol))
    document = io.StringIO()
    plain.to_json(document)
    assert json.loads(document.getvalue())["protocol"] is None


@pytest.mark.parametrize("names, listed", [
    # The pairing's own filter and byte order: the text from the last "." on is exactly ".png".
    ([b"b.png", b"a.png", b"B.png", b"a.PNG", b"c.png.bak", b".png", b"png", b"x.y.png"],
     [b".png", b"B.png", b"a.png", b"b.png", b"x.y.png"]),
    ([b"\xff.png", b"z.png", "\u00e9.png".encode()], [b"z.png", "\u00e9.png".encode(), b"\xff.png"]),
    ([], []),
])
def test_the_native_listing_is_the_pairings(names, listed, tmp_path):
    for name in names:
        (tmp_path / os.fsdecode(name)).write_bytes(b"")
    assert grendlock._native.png_names(os.fsencode(tmp_path)) == (listed, 0)


def test_a_listing_failure_names_the_directory(sets, tmp_path):
    import errno
    gt, a, b = sets
    assert grendlock._native.png_names(os.fsencode(tmp_path / "nowhere")) == ([], errno.ENOENT)
    with pytest.raises(FileNotFoundError) as caught:
        grendlock.compare(gt, a, tmp_path / "nowhere")
    assert caught.value.filename == str(tmp_path / "nowhere")
    with pytest.raises(NotADirectoryError):
        grendlock.compare(gt, os.path.join(a, "000.png"), b)


def test_files_are_replaced_whole_never_written_through_a_link(sets, tmp_path):
    result = grendlock.compare(*sets, resamples=20)
    (tmp_path / "victim").write_text("keep")
    os.symlink(tmp_path / "victim", tmp_path / "out.csv")
    result.to_csv(tmp_path / "out.csv")
    result.to_json(tmp_path / "out.json")
    assert (tmp_path / "victim").read_text() == "keep" and not os.path.islink(tmp_path / "out.csv")
    assert (tmp_path / "out.csv").read_text().startswith("metric,mean_a,")
    with pytest.raises(IsADirectoryError):
        result.to_json(tmp_path / "gt")
    with pytest.raises(FileNotFoundError):
        result.to_csv(tmp_path / "nowhere" / "c.csv")
    assert not [n for n in os.listdir(tmp_path) if n.endswith(".tmp")]


def command(*args):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    done = subprocess.run([sys.executable, "-m", "grendlock", *map(str, args)], capture_output=True,
                          text=True, env=env, stdin=subprocess.DEVNULL, timeout=TIMEOUT / 2)
    return done.returncode, done.stdout, done.stderr


def run(*args):
    return command("compare", *args)


def test_command_prints_and_writes_the_comparison(sets, tmp_path):
    gt, a, b = sets
    result = grendlock.compare(gt, a, b, resamples=500, seed=3, groups=lambda n: n[:2])
    status, out, err = run(gt, a, b, "--resamples", 500, "--seed", 3, "--groups", "^..", "--workers", 2,
                           "--csv", tmp_path / "c.csv", "--json", tmp_path / "c.json")
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == f"B = {b} against A = {a} on {gt}: 40 pairs in 4 groups"
    assert lines[1] == "groups: as given, 4 of them (00, 01, 02, 03)"
    assert lines[2] == f"{T_METHOD}: nothing resampled"
    assert lines[3].split()[:4] == ["metric", "mean", "A", "mean"]
    row = result["abs_relative"]
    [line] = [line for line in lines if line.startswith("abs_relative ")]
    assert line.split()[1:5] == [f"{row.mean_a:.6g}", f"{row.mean_b:.6g}", f"{row.difference:.6g}",
                                 f"[{row.low:.6g},"]
    for name, line in zip(NAMES, lines[4:]):
        row = result[name]
        side = "B better" if (row.low > 0) == (name in HIGHER) else "B worse"
        assert line.startswith(name + " ") and line.endswith("holds 0" if row.low <= 0 <= row.high else side)
    assert lines[4 + len(NAMES)] == "largest gains of B on abs_relative (A -> B):"
    expected = io.StringIO()
    result.to_csv(expected)
    assert (tmp_path / "c.csv").read_text() == expected.getvalue()
    status, out, err = run(gt, a, b, "--resamples", 500, "--seed", 3, "--groups", "^..", "--csv", "-")
    assert status == 0 and out == expected.getvalue() and err.splitlines()[0] == lines[0]
    status, out, err = run(gt, a, b, "--resamples", 500, "--seed", 3, "--groups", "^..", "--json", "-")
    assert status == 0 and json.loads(out) == json.loads((tmp_path / "c.json").read_text())
    status, out, err = run(gt, a, b, "--resamples", 20, "--top", 0, "--json", tmp_path / "nowhere" / "c.json")
    assert status == 2 and len(out.splitlines()) == 4 + len(NAMES)  # no gains and losses with --top 0
    assert err == f"python3 -m grendlock: can't write {tmp_path / 'nowhere' / 'c.json'}: No such file or directory\n"


def test_a_set_against_itself_holds_0_on_every_row(sets):
    gt, a, _ = sets
    status, out, err = run(gt, a, a, "--resamples", 50)
    assert (status, err) == (0, "")
    assert out.splitlines()[1] == "independent pairs: name 000 carries no sequence (--groups REGEX gives each pair " \
                                  "its group)"
    rows = out.splitlines()[4:4 + len(NAMES)]
    assert [line.split()[0] for line in rows] == list(NAMES)
    assert all(" [0, 0] " in line and line.endswith("  holds 0") for line in rows), rows


@pytest.mark.parametrize("args, message", [
    (["--by", "abs_rel"], "by must be one of"),
    (["--groups", "(unclosed"], "--groups (unclosed: "),
    (["--groups", "^x"], "pair 000 has no group: --groups ^x doesn't match its name"),
])
def test_command_refuses_bad_settings_in_one_line(args, message, sets):
    status, out, err = run(*sets, *args)
    assert (status, out) == (2, "") and err.startswith(f"python3 -m grendlock: {message}") and err.count("\n") == 1


@pytest.mark.parametrize("args, message", [
    (["--resamples", "0"], "argument --resamples: must be a whole number of at least 1, not '0'"),
    (["--resamples", "2.5"], "argument --resamples: must be a whole number of at least 1, not '2.5'"),
    (["--top", "-1"], "argument --top: must be a whole number of at least 0, not '-1'"),
    (["--seed", "-1"], "argument --seed: must be a whole number of at least 0, not '-1'"),
    (["--confidence", "1"], "argument --confidence: must be a number between 0 and 1 (both excluded), not '1'"),
    (["--confidence", "2"], "argument --confidence: must be a number between 0 and 1 (both excluded), not '2'"),
    (["--confidence", "95"], "argument --confidence: must be a number between 0 and 1 (both excluded), not '95'"),
    (["--confidence", "nan"], "argument --confidence: must be a number between 0 and 1 (both excluded), not 'nan'"),
    (["--workers", "0"], "argument --workers: must be a whole number of at least 1, not '0'"),
    (["--min-depth", "ten"], "argument --min-depth: must be a depth in metres, not 'ten'"),
    (["--crop", "square"], "argument --crop: must be garg or eigen or four fractions T,B,L,R, not 'square'"),
    (["--min-depth", "10", "--max-depth", "1"], "min_depth (10.0) must be below max_depth (1.0)"),
    (["--crop", "0.5,0.5,0,1"], "crop must have top < bottom and left < right, not (0.5, 0.5, 0.0, 1.0)"),
])
def test_command_usage_errors_are_argparses(args, message, tmp_path):
    # Refused before anything is read: the directories don't exist.
    status, out, err = run(tmp_path / "gt", tmp_path / "a", tmp_path / "b", *args)
    assert (status, out) == (2, "")
    assert err.startswith("usage: python3 -m grendlock compare ")
    assert err.splitlines()[-1] == f"python3 -m grendlock compare: error: {message}"


def test_command_applies_the_protocol(sets, tmp_path):
    gt, a, b = sets
    result = grendlock.compare(gt, a, b, resamples=100, min_depth=1e-3, max_depth=40, crop="garg")
    expected = io.StringIO()
    result.to_csv(expected)
    status, out, err = run(gt, a, b, "--resamples", 100, "--min-depth", "1e-3", "--max-depth", 40, "--crop", "garg",
                           "--csv", "-")
    assert status == 0 and out == expected.getvalue()
    assert err.splitlines()[0] == "protocol: min_depth=0.001 max_depth=40 crop=garg (not the command line's numbers)"
    status, out, err = run(gt, a, b, "--resamples", 20, "--crop", "0.5,1,0,1")
    assert (status, err) == (0, "") and out.splitlines()[0] == (
        "protocol: crop=0.5,1,0,1 (not the command line's numbers)")


def test_command_failure_and_skip(tmp_path):
    gt, a, b = write_sets(tmp_path, count=6)
    write_png(os.path.join(b, "004.png"), np.full(SHAPE, 9), bit_depth=8)
    status, out, err = run(gt, a, b, "--resamples", 50)
    assert (status, out) == (2, "") and err.startswith("python3 -m grendlock: prediction set B: pair 004 (5 of 6): ")
    status, out, err = run(gt, a, b, "--resamples", 50, "--skip-bad")
    assert status == 0 and ": 5 pairs" in out.splitlines()[0]
    assert err.startswith("skipped 004: B: prediction ") and err.count("\n") == 1


def test_command_groups_by_the_sequence_in_the_names_or_as_told(tmp_path):
    gt, a, b = write_sequences(tmp_path, 8)
    status, out, err = run(gt, a, b, "--resamples", 100, "--top", 0)
    assert (status, err) == (0, "")
    assert out.splitlines()[:3] == [
        f"B = {b} against A = {a} on {gt}: 48 pairs in 8 groups",
        "groups: the sequence in each name, 8 of them (s000_f, s001_f, s002_f, ..., s007_f)",
        f"{T_METHOD}: nothing resampled"]
    status, out, err = run(gt, a, b, "--resamples", 100, "--top", 0, "--groups", "none", "--csv", "-")
    assert status == 0 and err.splitlines()[:3] == [
        f"B = {b} against A = {a} on {gt}: 48 pairs", "independent pairs, as asked",
        "paired bootstrap over pairs, percentile interval: 100 resamples, seed 0"]
    expected = io.StringIO()
    grendlock.compare(gt, a, b, resamples=100, groups=None).to_csv(expected)
    assert out == expected.getvalue()
    # The expression's first group: the sequence's last digit, not the frame's nor the whole match.
    status, out, err = run(gt, a, b, "--resamples", 100, "--groups", "^s..(.)_f..(.)", "--csv", "-")
    expected = io.StringIO()
    grendlock.compare(gt, a, b, resamples=100, groups=lambda name: name[3]).to_csv(expected)
    assert status == 0 and out == expected.getvalue() and ": 48 pairs in 8 groups" in err.splitlines()[0]
    status, out, err = run(gt, a, b, "--groups", "^s")
    assert (status, out) == (2, "")
    assert err == "python3 -m grendlock: groups puts all 48 pairs into one group: an interval over groups needs " \
                  "at least two\n"


def test_a_grouping_of_one_group_is_refused_before_any_pair_is_scored(sets):
    gt, a, b = sets
    write_png(os.path.join(b, "003.png"), np.full(SHAPE, 9), bit_depth=8)  # scoring would fail here
    calls = []
    with pytest.raises(ValueError, match="^groups puts all 40 pairs into one group"):
        grendlock.compare(gt, a, b, groups=lambda name: "all", progress=lambda *c: calls.append(c))
    assert calls == []


def test_a_and_b_are_paired_by_their_own_names(tmp_path):
    # A fails on 002 and B on 005: each side's rows are at other positions, the pairs must meet by name.
    gt, a, b = write_sets(tmp_path, count=10, effect=lambda i: 0.3 + 0.2 * i)
    write_png(os.path.join(a, "002.png"), np.full(SHAPE, 9), bit_depth=8)
    write_png(os.path.join(b, "005.png"), np.full(SHAPE, 9), bit_depth=8)
    result = grendlock.compare(gt, a, b, resamples=100, errors="skip", top=10)
    assert result.a.names != result.b.names and [s.name for s in result.skipped] == ["002", "005"]
    ea, eb = (grendlock.evaluate(gt, d, errors="skip") for d in (a, b))
    va = dict(zip(ea.names, np.hstack([ea.table.astype(np.float64), ea.extra])))
    vb = dict(zip(eb.names, np.hstack([eb.table.astype(np.float64), eb.extra])))
    kept = [n for n in ea.names if n in vb]
    assert result.names == kept
    for m, name in enumerate(NAMES):
        assert result[name].difference == np.mean([vb[n][m] - va[n][m] for n in kept]), name
    k = NAMES.index("abs_relative")
    assert {c.name: (c.a, c.b) for c in result.gains + result.losses} == {n: (va[n][k], vb[n][k]) for n in kept}


def test_report_compares_with_the_comparisons_settings(tmp_path):
    gt, a, b = write_sequences(tmp_path, 8)
    page = tmp_path / "r.html"
    status, _, err = command("report", gt, a, "-o", page, "--compare", b, "--groups", "none", "--resamples", 300,
                             "--seed", 4, "--max-depth", 40, "--worst", 0)
    assert status == 0, err
    text = page.read_text()
    expected = grendlock.compare(gt, a, b, groups=None, resamples=300, seed=4, max_depth=40, top=3)
    assert "Independent pairs, as asked. Paired bootstrap over pairs, percentile interval: 300 resamples, seed 4." \
        in text
    assert "scored under the protocol max_depth=40: these numbers are not the command line's" in text
    for row in expected.values():
        assert f"<td>{row.difference:f}</td><td>[{row.low:f}, {row.high:f}]</td>" in text
    status, _, err = command("report", gt, a, "-o", page, "--compare", b, "--groups", "(", "--worst", 0)
    assert (status, err) == (2, "python3 -m grendlock: --groups (: missing ), unterminated subpattern at position 0\n")
    grendlock.report(gt, a, page, compare=b, worst=0, compare_options=dict(seed=4))
    made_by = "grendlock.report(" + ", ".join(map(repr, (gt, a, str(page)))) + \
        f", worst=0, by='abs_relative', errors='raise', compare={b!r}, compare_options={{'seed': 4}})"
    assert html.escape(made_by) in page.read_text()
    grendlock.report(gt, a, page, compare=b, worst=0)
    text = page.read_text()
    assert "on 48 pairs in 8 groups. Groups: the sequence in each name, 8 of them (s000_f, s001_f, s002_f, ..., " \
           f"s007_f). {T_METHOD[0].upper() + T_METHOD[1:]}: nothing resampled." in text
    for args, message in ((["--groups", "none"], "--groups sets the comparison: give --compare PRED_B"),
                          (["--seed", "1", "--crop", "garg"], "--seed, --crop set the comparison: give --compare PRED_B"),
                          (["--resamples", "5", "--min-depth", "1", "--max-depth", "9"],
                           "--resamples, --min-depth, --max-depth set the comparison: give --compare PRED_B"),
                          (["--compare", b, "--resamples", "0"], "argument --resamples: must be a whole number"),
                          (["--compare", b, "--min-depth", "9", "--max-depth", "2"], "min_depth (9.0) must be below")):
        status, out, err = command("report", tmp_path / "nowhere", tmp_path / "nowhere", "-o", page, *args)
        assert status == 2 and err.startswith("usage: python3 -m grendlock report ") and \
            err.splitlines()[-1].startswith(f"python3 -m grendlock report: error: {message}"), err
    # Refused as compare refuses them, before anything is read.
    nowhere = tmp_path / "nowhere"
    for options, kind, message in ((dict(resamples=0), ValueError, "resamples must be at least 1"),
                                   (dict(groups="abc"), ValueError, "groups must be"),
                                   (dict(top=2), TypeError, "compare options are groups, resamples, seed"),
                                   (dict(crop="nowhere"), ValueError, "crop")):
        with pytest.raises(kind, match=message):
            grendlock.report(nowhere, nowhere, page, compare=nowhere, compare_options=options)
    with pytest.raises(ValueError, match="compare_options set the comparison: give compare"):
        grendlock.report(nowhere, nowhere, page, compare_options=dict(seed=1))


def test_report_refuses_the_comparisons_pairing_and_groups_before_scoring(tmp_path):
    # A's pair 003 can't be scored: a refusal that comes after scoring would name it instead.
    gt, a, b = write_sets(tmp_path, count=6)
    write_png(os.path.join(a, "003.png"), np.full(SHAPE, 9), bit_depth=8)
    page, calls = tmp_path / "r.html", []
    with pytest.raises(ValueError, match="^groups puts all 6 pairs into one group"):
        grendlock.report(gt, a, page, compare=b, compare_options=dict(groups=lambda name: "all"),
                         progress=lambda *c: calls.append(c))
    status, out, err = command("report", gt, a, "-o", page, "--compare", b, "--groups", "^x")
    assert (status, out, err) == (2, "", "python3 -m grendlock report: error: pair 000 has no group: --groups ^x "
                                  "doesn't match its name\n")
    os.rename(os.path.join(b, "005.png"), os.path.join(b, "009.png"))
    with pytest.raises(grendlock.Error, match="^pair 005 \\(6 of 6\\): prediction A is "):
        grendlock.report(gt, a, page, compare=b, progress=lambda *c: calls.append(c))
    assert calls == [] and not page.exists()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@pytest.fixture(scope="module")
def many_pairs(tmp_path_factory):
    return write_sets(tmp_path_factory.mktemp("many"), count=1000)


@pytest.mark.parametrize("workers", [1, 4])
def test_ctrl_c_stops_a_long_bootstrap_at_once(workers, many_pairs):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    process = subprocess.Popen([sys.executable, "-m", "grendlock", "compare", *many_pairs, "--resamples", "3000000",
                                "--workers", str(workers)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, text=True, env=env)
    try:
        # Starting, reading and scoring the 2000 tiny pairs take well under a CPU second, the
        # bootstrap a minute: past 1.5 s it is resampling, whatever the machine's load.
        deadline = time.monotonic() + TIMEOUT / 2
        while cpu_seconds(process.pid) < 1.5:
            assert process.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        start = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=TIMEOUT / 2)
        elapsed = time.monotonic() - start
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert (process.returncode, out, err) == (130, "", "python3 -m grendlock: interrupted\n")
    # About 0.05 s alone (bench/compare_interrupt.py); the blocks that didn't look took seconds more.
    assert elapsed < 1.5, elapsed
