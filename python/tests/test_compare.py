"""grendlock.compare against evaluate and against bootstraps written out here, and its command."""
import io
import csv
import json
import math
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import grendlock
from conftest import BUILD, write_png

NAMES = grendlock.METRIC_NAMES + grendlock.EXTRA_NAMES
HIGHER = {"delta1", "delta2", "delta3"}
SHAPE = (12, 20)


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


def cluster_bootstrap(d, labels, seed, resamples, confidence):
    """Whole groups drawn with replacement; a resample's statistic is the mean over all its pairs."""
    order = list(dict.fromkeys(labels))
    sums = np.array([d[[lab == g for lab in labels]].sum() for g in order])
    sizes = np.array([float(labels.count(g)) for g in order])
    rng = np.random.Generator(np.random.PCG64(seed))
    index = np.floor(rng.random((resamples, len(order))) * len(order)).astype(int)
    means = sums[index].sum(axis=1) / sizes[index].sum(axis=1)
    return np.quantile(means, [(1 - confidence) / 2, (1 + confidence) / 2])


def test_cluster_bootstrap(tmp_path):
    # B's noise changes from one sequence of two images to the next: the pairs of a sequence move
    # together, which the cluster bootstrap must see and the bootstrap of pairs can't.
    gt, a, b = write_sets(tmp_path, count=80, effect=lambda i: (0.4, 1.6)[(i // 2) % 2] * (1 + 0.05 * (i // 4)))
    _, _, va, vb = paired_values(gt, a, b)
    plain = grendlock.compare(gt, a, b, resamples=2000, seed=5, groups=None)
    # One pair a group is the bootstrap of pairs, bit for bit.
    for groups in (lambda name: name, [f"s{i}" for i in range(80)]):
        single = grendlock.compare(gt, a, b, resamples=2000, seed=5, groups=groups)
        assert single.method == "paired cluster bootstrap over groups, percentile interval"
        assert single.rows == plain.rows and single.group_count == 80 and single.grouping == "given"
    labels = [f"seq{i // 2:02d}" for i in range(80)]
    clustered = grendlock.compare(gt, a, b, resamples=2000, seed=5, groups=lambda name: f"seq{int(name) // 2:02d}")
    assert clustered.groups == labels and clustered.group_count == 40
    assert clustered.group_names == [f"seq{g:02d}" for g in range(40)]
    for m, name in enumerate(NAMES):
        row = clustered[name]
        expected = cluster_bootstrap(vb[:, m] - va[:, m], labels, 5, 2000, 0.95)
        assert bits([row.low, row.high]) == bits(expected), name
        assert (row.mean_a, row.mean_b, row.difference, row.better) == plain[name][:3] + (plain[name].better,)
    assert clustered["abs_relative"].high - clustered["abs_relative"].low > \
        1.2 * (plain["abs_relative"].high - plain["abs_relative"].low)
    # Groups by position: the same labels as a sequence.
    assert grendlock.compare(gt, a, b, resamples=2000, seed=5, groups=labels).rows == clustered.rows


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
    result = grendlock.compare(gt, a, b, resamples=50, errors="skip")
    assert "002" not in result.names and result.pairs == 7
    # Labels are given for every pair; the skipped one's is dropped with it.
    labels = ["x", "x", "skipped", "y", "y", "z", "z", "z"]
    grouped = grendlock.compare(gt, a, b, resamples=50, errors="skip", groups=labels)
    assert grouped.groups == ["x", "x", "y", "y", "z", "z", "z"] and grouped.group_count == 3
    [skipped] = result.skipped
    assert skipped.name == "002"
    assert (skipped.reason_a is not None, skipped.reason_b is not None) == ("A" in bad_sides, "B" in bad_sides)
    # The side that scored the pair is averaged without it, by evaluate's own sums.
    for d in (gt, a, b):
        os.remove(os.path.join(d, "002.png"))
    without = grendlock.compare(gt, a, b, resamples=50)
    assert without.rows == result.rows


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
        assert (r["method"], r["resamples"], r["seed"], r["confidence"], r["pairs_compared"], r["groups"]) == (
            result.method, "100", "0", "0.95", "40", "8")
    document = json.loads((tmp_path / "c.json").read_text())
    assert (document["method"], document["resamples"], document["pairs_compared"], document["groups"]) == (
        result.method, 100, 40, 8)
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


def run(*args):
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    done = subprocess.run([sys.executable, "-m", "grendlock", "compare", *map(str, args)], capture_output=True,
                          text=True, env=env, stdin=subprocess.DEVNULL)
    return done.returncode, done.stdout, done.stderr


def test_command_prints_and_writes_the_comparison(sets, tmp_path):
    gt, a, b = sets
    result = grendlock.compare(gt, a, b, resamples=500, seed=3, groups=lambda n: n[:2])
    status, out, err = run(gt, a, b, "--resamples", 500, "--seed", 3, "--groups", "^..", "--workers", 2,
                           "--csv", tmp_path / "c.csv", "--json", tmp_path / "c.json")
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == f"B = {b} against A = {a} on {gt}: 40 pairs in 4 groups"
    assert lines[1] == "groups: as given, 4 of them (00, 01, 02, 03)"
    assert lines[2] == ("paired t interval over groups (cluster-robust standard error, groups - 1 degrees of "
                        "freedom): fewer than 30 groups, nothing resampled")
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
    (["--confidence", "2"], "argument --confidence: must be a number between 0 and 1 (both excluded), not '2'"),
    (["--confidence", "95"], "argument --confidence: must be a number between 0 and 1 (both excluded), not '95'"),
    (["--confidence", "nan"], "argument --confidence: must be a number between 0 and 1 (both excluded), not 'nan'"),
    (["--workers", "0"], "argument --workers: must be a whole number of at least 1, not '0'"),
    (["--min-depth", "ten"], "argument --min-depth: must be a depth in metres, not 'ten'"),
    (["--crop", "kitti"], "argument --crop: must be garg or eigen or four fractions T,B,L,R, not 'kitti'"),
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
