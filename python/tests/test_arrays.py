"""The array entry points against inputs that would fake a score: refused, warned about, or read right."""
import pickle
import threading
import time
import warnings

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import grendlock
from conftest import samples_of


def bits(metrics):
    return metrics.as_array().view(np.uint32).tolist()


def all_bits(m):
    return bits(m), np.asarray(m.extra, np.float64).view(np.uint64).tolist()


def scene(seed, shape=(48, 160), valid=0.35):
    """A sparse ground truth in metres (0 = none) and the dense depth it samples."""
    rng = np.random.default_rng(seed)
    truth = rng.uniform(2.0, 80.0, shape)
    gt = np.where(rng.random(shape) < valid, truth, 0.0)
    return gt, truth, rng


def honest(seed, noise=0.05):
    gt, truth, rng = scene(seed)
    return gt, truth * rng.uniform(1 - noise, 1 + noise, truth.shape)


def no_warnings(call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return call()


def input_warnings(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [w for w in caught if issubclass(w.category, grendlock.InputWarning)]


# ---------------------------------------------------------------- quantize and units


@pytest.mark.parametrize("unit, side, match", [
    ("mm", "both", r"gt has \d+ valid depths above 255.996 m"),
    ("samples", "both", r"gt has \d+ valid depths above 255.996 m"),
    ("mm", "pred", r"pred has (\d+) of \1 depths at scored pixels above 255.996 m"),
    ("samples", "pred", r"pred has (\d+) of \1 depths at scored pixels above 255.996 m"),
])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_quantize_refuses_depths_in_another_unit(unit, side, match, dtype):
    gt, pred = honest(1)
    scale = 1000.0 if unit == "mm" else 256.0
    bad_pred = (pred * scale).astype(dtype)
    bad_gt = (gt * scale).astype(dtype) if side == "both" else gt.astype(dtype)
    with pytest.raises(ValueError, match=match) as raised:
        grendlock.metrics(bad_gt, bad_pred, quantize=True)
    assert "likely in another unit" in str(raised.value)
    # Taken as they are, the same arrays score (the units agree or not: the user's choice).
    grendlock.metrics(bad_gt, bad_pred)


def test_quantize_clamps_a_few_far_depths_as_a_writer_would():
    gt, pred = honest(2)
    pred[:3, :] = 1e4  # sky, far beyond the grid: under half of the scored depths
    assert np.count_nonzero((pred > 256) & (gt > 0)) > 0
    m = no_warnings(lambda: grendlock.metrics(gt, pred, quantize=True))
    assert all_bits(m) == all_bits(grendlock.metrics(samples_of(gt), samples_of(pred)))
    # Past half of the scored depths it is another unit, even where the ground truth has none.
    pred[: pred.shape[0] * 2 // 3] = 1e4
    with pytest.raises(ValueError, match="pred has .* depths at scored pixels above"):
        grendlock.metrics(gt, pred, quantize=True)
    far = pred.copy()
    far[gt > 0] = 9.0
    no_warnings(lambda: grendlock.metrics(gt, far, quantize=True))


def test_honest_inputs_pass_without_a_word():
    gt, truth, rng = scene(3)
    weak = truth * rng.uniform(0.7, 1.3, truth.shape)  # 30 % noise
    sparse = np.where(rng.random(truth.shape) < 0.4, weak, 0.0)
    loaded_sparse = np.where(sparse > 0, sparse, -1.0).astype(np.float32)  # as load() gives holes
    sparse_nan = np.where(sparse > 0, sparse, np.nan)
    dense_gt = truth.astype(np.float32)
    for g, p, quantize in [
        (gt, weak, False), (gt, weak, True),
        (gt, sparse, False), (gt, loaded_sparse, True), (gt, sparse_nan, False),
        (samples_of(gt), samples_of(sparse), False),
        (dense_gt, weak, False),  # a dense ground truth with a dense prediction
        (gt, gt, False),          # a sparse ground truth scored against itself
    ]:
        no_warnings(lambda: grendlock.metrics(g, p, quantize=quantize))
    no_warnings(lambda: grendlock.metrics_batch(np.stack([gt, gt]), np.stack([weak, sparse])))


# ---------------------------------------------------------------- warnings


def test_swapped_arguments_warn_at_the_callers_line():
    gt, pred = honest(4)
    caught = input_warnings(lambda: grendlock.metrics(pred, gt))
    assert len(caught) == 1 and caught[0].filename == __file__
    holes = np.count_nonzero(gt == 0)
    assert f"gt has no hole while pred has holes at {holes} of {gt.size} pixels" in str(caught[0].message)
    assert "swapped" in str(caught[0].message)
    assert issubclass(grendlock.InputWarning, UserWarning)
    # Python's default rules show it once per call site, not once per call.
    with warnings.catch_warnings(record=True) as shown:
        warnings.resetwarnings()
        warnings.simplefilter("default")
        for _ in range(3):
            grendlock.metrics(pred, gt)
    assert len(shown) == 1


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_negative_network_outputs_warn_and_say_how_to_clamp(dtype):
    gt, pred = honest(5)
    net = (pred - 6.0).astype(dtype)  # about 5 % below 0
    negative = int(np.count_nonzero(net < 0))
    caught = input_warnings(lambda: grendlock.metrics(gt, net))
    assert len(caught) == 1
    text = str(caught[0].message)
    assert f"pred has {negative} of {net.size} values below 0" in text
    assert "np.clip(pred, 1e-3, None)" in text
    # The warning changes nothing: the values are still holes, filled.
    with pytest.warns(grendlock.InputWarning):
        filled = grendlock.metrics(gt, net)
    assert bits(filled) == bits(grendlock.metrics(gt, np.where(net < 0, np.nan, net)))
    # At 1 % or below, and for masked negatives, nothing is said.
    few = pred.astype(dtype)
    few.flat[: net.size // 100] = -2.0
    assert input_warnings(lambda: grendlock.metrics(gt, few)) == []
    assert input_warnings(lambda: grendlock.metrics(gt, np.ma.masked_less(net, 0))) == []


def test_negative_share_counts_only_the_unmasked_cells():
    """50 of the 100 cells left unmasked below 0: half the prediction seen, not 0.5 % of all its cells."""
    rng = np.random.default_rng(7)
    gt = np.where(rng.random((100, 100)) < 0.5, rng.uniform(1, 80, (100, 100)), 0.0)
    values = rng.uniform(1, 80, (100, 100))
    mask = np.ones((100, 100), bool)
    mask[40] = False
    values[40, ::2] = -5.0
    pred = np.ma.masked_array(values, mask)
    one = input_warnings(lambda: grendlock.metrics(gt, pred))
    assert [str(w.message) for w in one if "below 0" in str(w.message)][0].startswith(
        "pred has 50 of 100 values below 0")
    many = input_warnings(lambda: grendlock.metrics_batch(gt[None], np.ma.stack([pred])))
    assert any("below 0" in str(w.message) and "50 of 100 in item 0" in str(w.message) for w in many)


# ---------------------------------------------------------------- masked arrays


def test_masked_cells_are_holes_on_either_side():
    gt, pred = honest(6)
    rng = np.random.default_rng(6)
    mask = rng.random(gt.shape) < 0.3
    garbage_gt = np.where(mask, 1e3, gt)  # what a masked array often holds under its mask
    garbage_pred = np.where(mask, 0.01, pred)
    masked = grendlock.metrics(np.ma.masked_array(garbage_gt, mask), pred)
    assert all_bits(masked) == all_bits(grendlock.metrics(np.where(mask, 0.0, gt), pred))
    masked = grendlock.metrics(gt, np.ma.masked_array(garbage_pred, mask))
    assert all_bits(masked) == all_bits(grendlock.metrics(gt, np.where(mask, np.nan, pred)))
    assert all_bits(masked) != all_bits(grendlock.metrics(gt, garbage_pred))
    samples = np.ma.masked_array(samples_of(garbage_pred), mask)
    assert bits(grendlock.metrics(samples_of(gt), samples)) == bits(
        grendlock.metrics(samples_of(gt), samples_of(np.where(mask, 0.0, pred))))
    filled = grendlock.fill_holes(np.ma.masked_array(garbage_pred, mask))
    assert filled.tobytes() == grendlock.fill_holes(np.where(mask, np.nan, pred)).tobytes()
    # Nothing masked is no mask; a masked array's view (Fortran order, a slice) keeps its mask.
    assert bits(grendlock.metrics(np.ma.masked_array(gt), pred)) == bits(grendlock.metrics(gt, pred))
    view = np.ma.masked_array(np.asfortranarray(garbage_gt), np.asfortranarray(mask))[:, ::2]
    assert bits(grendlock.metrics(view, pred[:, ::2])) == bits(
        grendlock.metrics(np.where(mask, 0.0, gt)[:, ::2], pred[:, ::2]))


# ---------------------------------------------------------------- batches


class ArrayLike:
    """Only __array__, as a CPU torch tensor offers it."""

    def __init__(self, array):
        self._array = array

    def __array__(self, dtype=None, copy=None):
        return self._array if dtype is None else self._array.astype(dtype)


@pytest.fixture
def batch():
    pairs = [honest(10 + k, noise=0.2) for k in range(5)]
    gt = np.stack([g for g, _ in pairs]).astype(np.float32)
    pred = np.stack([p for _, p in pairs]).astype(np.float32)
    pred[1, :, :7] = np.nan
    pred[3, 10] = 0  # a row of holes
    return gt, pred


@pytest.mark.parametrize("form", ["float32", "channel_axis", "float64", "array_like", "samples", "masked"])
@pytest.mark.parametrize("quantize", [False, True])
@pytest.mark.parallel
def test_batch_rows_are_the_per_slice_metrics(batch, form, quantize):
    gt, pred = batch
    if form == "channel_axis":
        gt, pred = gt[:, None], pred[:, None]
    elif form == "float64":
        gt, pred = gt.astype(np.float64), pred.astype(np.float64)
    elif form == "array_like":
        gt, pred = ArrayLike(gt), ArrayLike(pred)
    elif form == "samples":
        gt, pred = samples_of(gt), samples_of(pred)
    elif form == "masked":
        gt = np.ma.masked_greater(gt, 60)
        pred = np.ma.masked_less(pred, 10)
    g, p = (np.asarray(a) if not isinstance(a, np.ma.MaskedArray) else a for a in (gt, pred))
    slices = [(g[b, 0], p[b, 0]) if form == "channel_axis" else (g[b], p[b]) for b in range(len(g))]
    expected = [grendlock.metrics(s, t, quantize=quantize) for s, t in slices]
    for workers in (1, 3, None):
        result = grendlock.metrics_batch(gt, pred, quantize=quantize, workers=workers)
        assert isinstance(result, grendlock.Batch)
        assert result.table.dtype == np.float32 and result.table.shape == (5, 9)
        assert result.extra.dtype == np.float64 and result.extra.shape == (5, 5)
        assert result.table.view(np.uint32).tolist() == [bits(m) for m in expected]
        assert result.extra.view(np.uint64).tolist() == [all_bits(m)[1] for m in expected]
    nine = grendlock.metrics_batch(gt, pred, quantize=quantize, extra=False, workers=2)
    assert nine.extra is None and nine.table.tobytes() == result.table.tobytes()
    # Still the pair it always was, with the protocol beside it, through a pickle too.
    table, extra = result
    assert table is result.table and extra is result.extra and result.protocol is None
    boxed = grendlock.metrics_batch(gt, pred, quantize=quantize, crop="garg")
    copy = pickle.loads(pickle.dumps(boxed))
    assert copy.protocol == boxed.protocol == grendlock.Protocol(crop="garg")
    assert copy.table.tobytes() == boxed.table.tobytes() and "protocol=Protocol(" in repr(boxed)


def test_batch_guards_name_the_items(batch):
    gt, pred = batch
    swapped, negative = pred.copy(), pred.copy()
    swapped[2] = gt[2]
    gt_swapped = gt.copy()
    gt_swapped[2] = pred[2]
    gt_swapped[2, :, :7] = 5.0
    caught = input_warnings(lambda: grendlock.metrics_batch(gt_swapped, swapped))
    assert [str(w.message).split(":")[0] for w in caught] == [
        "gt has no hole while pred is mostly holes, in items 2 (of 5; "
        f"{np.count_nonzero(gt[2] == 0)} of {gt[2].size} in item 2)"]
    assert caught[0].filename == __file__
    negative[4] = pred[4] - 9.0
    caught = input_warnings(lambda: grendlock.metrics_batch(gt, negative))
    assert len(caught) == 1 and "below 0 other than the hole -1, in items 4 (of 5;" in str(caught[0].message)
    millimetres = pred.copy()
    millimetres[[1, 3]] *= 1000
    with pytest.raises(ValueError, match=r"at scored pixels above .* in items 1, 3 \(of 5; \d+ of \d+ in item 1\)"):
        grendlock.metrics_batch(gt, millimetres, quantize=True)
    empty = gt.copy()
    empty[3] = 0
    with pytest.raises(ValueError, match=r"no valid depth in items 3 \(of 5\)"):
        grendlock.metrics_batch(empty, pred)


@pytest.mark.parametrize("gt_shape, pred_shape, kwargs, error, match", [
    ((4, 5), (4, 5), {}, ValueError, r"batch of shape \(B, H, W\) or \(B, 1, H, W\), not \(4, 5\)"),
    ((2, 3, 4, 5), (2, 3, 4, 5), {}, ValueError, r"not \(2, 3, 4, 5\)"),
    ((2, 4, 5), (3, 4, 5), {}, ValueError, "sizes differ"),
    ((2, 4, 5), (2, 1, 4, 5), {"workers": 0}, ValueError, "workers must be at least 1"),
    ((2, 4, 5), (2, 4, 5), {"workers": True}, TypeError, "workers must be an integer"),
])
def test_batch_refuses_bad_shapes_and_workers(gt_shape, pred_shape, kwargs, error, match):
    with pytest.raises(error, match=match):
        grendlock.metrics_batch(np.ones(gt_shape), np.ones(pred_shape), **kwargs)


def test_empty_batch():
    result = grendlock.metrics_batch(np.ones((0, 3, 4)), np.ones((0, 3, 4)))
    assert result.table.shape == (0, 9) and result.extra.shape == (0, 5)


@pytest.mark.parametrize("shape", [(1, 6, 7), (6, 7, 1)])
def test_the_2d_message_names_the_batch_and_squeeze(shape):
    with pytest.raises(ValueError, match=r"2-D .*numpy.squeeze.*grendlock.metrics_batch"):
        grendlock.metrics(np.ones(shape), np.ones(shape))


# ---------------------------------------------------------------- shapes and layouts


def huge(shape, dtype=np.uint16):
    """A view of one element as an array of `shape`: no memory behind it."""
    return as_strided(np.array([256], dtype), shape, (0,) * len(shape))


@pytest.mark.parametrize("shape", [(2**32 + 2, 3), (3, 2**32 + 2), (2**31, 1), (1, 2**31)])
def test_sizes_the_core_cant_hold_are_refused_with_the_shape(shape):
    a = huge(shape)
    text = rf"has shape \({shape[0]}, {shape[1]}\): a depth map has at most 2147483647 rows and columns"
    with pytest.raises(ValueError, match=text):
        grendlock.metrics(a, a)
    with pytest.raises(ValueError, match=text):
        grendlock.fill_holes(a)
    b = huge((2,) + shape, np.float32)
    with pytest.raises(ValueError, match=rf"has shape \(2, {shape[0]}, {shape[1]}\)"):
        grendlock.metrics_batch(b, b)
    masked = np.ma.masked_array(a, as_strided(np.array([True]), shape, (0, 0)))
    with pytest.raises(ValueError, match=text):
        grendlock.metrics(masked, a)


@pytest.mark.parametrize("items", [2**40, 2**58])
def test_a_batch_axis_beyond_memory_is_refused_before_any_allocation(items):
    b = huge((items, 2, 2))
    text = (rf"a batch of shape \({items}, 2, 2\) has more items than fit in this machine's memory "
            r"\(\d+ bytes at \d+ bytes an item, at most \d+ items\)")
    with pytest.raises(ValueError, match=text):
        grendlock.metrics_batch(b, b)
    with pytest.raises(ValueError, match=text):
        grendlock.metrics_batch(np.ma.masked_array(b, as_strided(np.array([False]), b.shape, (0, 0, 0))), b)


def test_native_entry_points_refuse_them_too():
    # No truncation below the package's checks either.
    a = huge((2**32 + 2, 1))
    with pytest.raises(ValueError, match=r"\(4294967298, 1\) is larger than a depth map"):
        grendlock._native.fill_holes(a, None)
    with pytest.raises(ValueError, match=r"\(4294967298, 1\)"):
        grendlock._native.metrics(a, None, a, None, False, False)
    b = huge((1, 2**32 + 2, 1))
    with pytest.raises(ValueError, match=r"\(1, 4294967298, 1\)"):
        grendlock._native.metrics_batch(b, None, b, None, False, False, 1)


def offset_view(array, offset=1):
    """`array`'s bytes one (or `offset`) byte into a uint8 buffer, viewed as its dtype."""
    raw = np.zeros(array.nbytes + offset, np.uint8)
    raw[offset:] = np.frombuffer(array.tobytes(), np.uint8)
    return raw[offset:].view(array.dtype).reshape(array.shape)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32, np.float64])
def test_misaligned_and_strided_arrays_read_as_an_aligned_copy(dtype):
    gt, pred = honest(7)
    pred[5, 3:9] = np.nan
    if dtype == np.uint16:
        gt, pred = samples_of(gt), samples_of(pred)
    gt, pred = gt.astype(dtype), pred.astype(dtype)
    swapped = pred.dtype.newbyteorder()
    layouts = {
        "one byte in": (offset_view(gt), offset_view(pred)),
        "three bytes in": (offset_view(gt, 3), offset_view(pred, 3)),
        "reversed": (gt[::-1, ::-1].copy()[::-1, ::-1], pred[::-1, ::-1].copy()[::-1, ::-1]),
        "other byte order": (gt.astype(gt.dtype.newbyteorder()), pred.astype(swapped)),
        "other byte order, one byte in": (offset_view(gt.astype(swapped)), offset_view(pred.astype(swapped))),
        "columns apart": (np.repeat(gt, 3, axis=1)[:, ::3], np.repeat(pred, 2, axis=1)[:, ::2]),
    }
    for quantize in (False, True):
        expected = all_bits(grendlock.metrics(gt, pred, quantize=quantize))
        for name, (g, p) in layouts.items():
            assert all_bits(grendlock.metrics(g, p, quantize=quantize)) == expected, name
    filled = grendlock.fill_holes(pred).tobytes()
    for name, (_, p) in layouts.items():
        assert grendlock.fill_holes(p).tobytes() == filled, name
    # Stride 0: one row seen as many.
    row = pred[:1]
    assert grendlock.fill_holes(np.broadcast_to(offset_view(row), pred.shape)).tobytes() == \
        grendlock.fill_holes(np.repeat(row, pred.shape[0], axis=0)).tobytes()
    expected = all_bits(grendlock.metrics(gt, pred))
    stacked = grendlock.metrics_batch(offset_view(np.stack([gt, gt])), np.stack([pred, pred]).astype(swapped))
    assert stacked.table.view(np.uint32).tolist() == [expected[0]] * 2


@pytest.mark.parametrize("call", ["metrics", "fill_holes", "metrics_batch"])
@pytest.mark.parallel
def test_other_threads_run_while_arrays_are_converted_and_scored(call):
    # Holding the lock through the conversion, the filling or the scoring would leave this counter
    # waiting for it the whole call, with next to no processor time; released, the counter gets about
    # as much as the thread that works (Python's switch interval alone gives it a few milliseconds).
    # Processor time, not ticks a second: on a loaded machine a thread's share of the wall clock
    # varies with the load, while two runnable threads of one process share it fairly.
    rng = np.random.default_rng(5)
    gt = rng.uniform(1, 80, (1, 3000, 3000))
    pred = np.where(rng.random(gt.shape) < 0.3, 0.0, gt * 1.1)
    run = {
        "metrics": lambda: grendlock.metrics(gt[0], pred[0]),
        "fill_holes": lambda: grendlock.fill_holes(pred[0]),
        "metrics_batch": lambda: grendlock.metrics_batch(gt, pred, workers=1),
    }[call]
    ticks, stop = [0], threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        clock = time.pthread_getcpuclockid(counter.ident)
        time.sleep(0.01)
        counted, spent, before = time.clock_gettime(clock), time.process_time(), ticks[0]
        run()
        counted, spent = time.clock_gettime(clock) - counted, time.process_time() - spent
        during = ticks[0] - before
    finally:
        stop.set()
        counter.join()
    working = spent - counted  # the calling thread's and the call's own threads'
    assert working > 0.03, "the call is too short to tell"
    assert during > 0 and counted > 0.3 * working, (during, counted, working)
