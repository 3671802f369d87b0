# Type stubs of the compiled module, the package's C++ core as python/native/ binds it; the
# package's own modules carry their annotations in their code.
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, TypedDict, Union

import numpy as np
import numpy.typing as npt

class Error(ValueError):
    # Set by the package: on the failure of one pair of evaluate() (not on other failures), and
    # on compare()'s failures, the prediction set that failed.
    pair: str
    reason: str
    side: str

metric_names: List[str]
extra_metric_names: List[str]
version: str
# By name: (top, bottom, left, right) as fractions of the height and width.
crops: Dict[str, Tuple[float, float, float, float]]
held_signals: List[int]
temporary_attempts: int

_Path = Union[str, bytes]  # the file system's bytes, as the package passes them
_Mask = Optional[np.ndarray]  # bool cells, True for a hole, of the array's shape
_Progress = Optional[Callable[[int, int], object]]

def load(path: _Path) -> npt.NDArray[np.float32]: ...
def fill_holes(depth: np.ndarray, mask: _Mask) -> npt.NDArray[np.float32]: ...

# The nine, the five extras or None, and the counts of the package's guards (count_columns); None
# when the ground truth has no valid depth.
_PairScore = Tuple[Tuple[float, ...], Optional[Tuple[float, float, float, float, float]], Tuple[int, ...]]

def metrics(
    gt: np.ndarray,
    gt_mask: _Mask,
    pred: np.ndarray,
    pred_mask: _Mask,
    quantize: bool,
    extra: bool,
    min_depth: Optional[float] = ...,
    max_depth: Optional[float] = ...,
    crop: Optional[Sequence[float]] = ...,
) -> Optional[_PairScore]: ...

# The names of the columns of the tables below, in their order: the package reads them by name.
count_columns: Tuple[str, ...]  # metrics' counts, metrics_batch's "counts"
file_columns: Tuple[str, ...]  # check's "files"; "problem" is a position in file_problems
file_problems: Tuple[str, ...]
pair_columns: Tuple[str, ...]  # check's "pairs"

class _BatchRun(TypedDict):
    table: npt.NDArray[np.float32]  # (B, 9)
    counts: npt.NDArray[np.int64]  # (B, len(count_columns))
    failed: List[int]  # the items whose ground truth has no valid depth
    extra: Optional[npt.NDArray[np.float64]]  # (B, 5)

def metrics_batch(
    gt: np.ndarray,
    gt_mask: _Mask,
    pred: np.ndarray,
    pred_mask: _Mask,
    quantize: bool,
    extra: bool,
    workers: int,
    min_depth: Optional[float] = ...,
    max_depth: Optional[float] = ...,
    crop: Optional[Sequence[float]] = ...,
) -> _BatchRun: ...

# The command line's pairing of two directories; names and paths as the file system's bytes.
class _Pairing(TypedDict):
    failure: str  # "none", a listing failure, "count_mismatch" or "no_pairs"
    listing_error: int
    ground_truth_count: int
    prediction_count: int
    ground_truth_files: List[bytes]
    prediction_files: List[bytes]
    names: List[bytes]
    ground_truth_paths: List[bytes]
    prediction_paths: List[bytes]
    ground_truth_ignored: List[bytes]  # names ending in another case of ".png"
    prediction_ignored: List[bytes]

def pair_directories(gt_dir: _Path, pred_dir: _Path) -> _Pairing: ...
def ignored_names(dir: _Path) -> List[bytes]: ...

class _Profile(TypedDict):
    bin_width: float
    pixels: npt.NDArray[np.uint64]  # by depth bin
    within: npt.NDArray[np.uint64]  # of them, within delta1
    abs_error: npt.NDArray[np.float64]
    rel_error: npt.NDArray[np.float64]
    size: Tuple[int, int]  # (height, width) of the positions' pairs
    pairs: int
    position_error: npt.NDArray[np.float64]  # (height, width) sums of the absolute error
    position_scored: npt.NDArray[np.uint32]  # (height, width) pairs scored there
    out_of_memory: bool

# One row a pair, in the order given; rows of chunks concatenate.
class _Rows(TypedDict):
    table: npt.NDArray[np.float32]  # (pairs, 9), NaN where not scored
    extra: npt.NDArray[np.float64]  # (pairs, 5)
    pixels: npt.NDArray[np.int64]
    prediction_holes: npt.NDArray[np.int64]
    failure: npt.NDArray[np.int8]  # position in pair_failures; 0 scored, -1 not reached
    size: npt.NDArray[np.int32]  # (pairs, 2) the ground truth's width and height of a failure
    reasons: List[bytes]
    profile: Optional[_Profile]

class PairBuffers:
    def __init__(self, keep: int) -> None: ...

def score_pairs(
    gt_paths: List[bytes],
    pred_paths: List[bytes],
    stop_at_first_failure: bool,
    workers: int,
    progress: _Progress,
    min_depth: Optional[float] = ...,
    max_depth: Optional[float] = ...,
    crop: Optional[Sequence[float]] = ...,
    profile_bin_width: float = ...,
    buffers: Optional[PairBuffers] = ...,
) -> _Rows: ...

pair_failures: Tuple[str, ...]
size_columns: Tuple[str, ...]  # score_pairs' "size"
statistics_rows: Tuple[str, ...]  # statistics' rows

def statistics(table: np.ndarray) -> npt.NDArray[np.float32]: ...  # (statistics_rows, 9)
def color_image(depth: np.ndarray, scale: float) -> npt.NDArray[np.uint8]: ...  # (height, width, 3)
def error_image(gt: np.ndarray, pred: np.ndarray) -> npt.NDArray[np.uint8]: ...
def pair_pictures(paths: Sequence[Tuple[bytes, bytes]], workers: int) -> List[Tuple[bytes, bytes, bytes, bytes]]: ...  # data URIs
def png_uri(pixels: np.ndarray) -> bytes: ...  # a data URI of (height, width, 3) or (height, width) uint8
def ramp_picture(values: np.ndarray, top: float, knots: Sequence[float], colours: Sequence[Sequence[float]],
                 slopes: Sequence[Sequence[float]]) -> bytes: ...  # a data URI
def png_names(dir: _Path) -> Tuple[List[bytes], int]: ...
def remove_stale_temporaries(dir_fd: int) -> int: ...
def create_temporary(dir_fd: int) -> Tuple[int, str]: ...  # a held temporary's descriptor and name

class _CheckRun(TypedDict):
    failure: str
    listing_error: int
    ground_truth_files: List[bytes]
    prediction_files: List[bytes]
    files: npt.NDArray[np.int64]  # one row a file header (file_columns)
    reasons: Dict[int, bytes]  # by row of `files`
    pairs: npt.NDArray[np.float64]  # one row a pair's numbers (pair_columns)
    thumbnails: npt.NDArray[np.float32]  # (kept, 2, height, width): the pairs' that were kept
    thumbnail_slot: npt.NDArray[np.int64]  # a pair's row of `thumbnails`, -1 where not kept

def check(gt_dir: _Path, pred_dir: _Path, workers: int, progress: _Progress) -> _CheckRun: ...
def check_thumbnails(gt_paths: List[bytes], pred_paths: List[bytes], workers: int) -> npt.NDArray[np.float32]: ...

class _CheckAndScoreRun(TypedDict):
    pairing: Dict[str, Any]  # as pair_directories gives it
    check: Optional[_CheckRun]  # None, as rows, when the directories don't pair
    rows: Optional[Dict[str, Any]]  # as score_pairs gives them, every pair reached

def check_and_score(gt_dir: _Path, pred_dir: _Path, workers: int, progress: _Progress,
                    profile_bin_width: float = ...) -> _CheckAndScoreRun: ...
