# Type stubs of the grendlock package, for type checkers and editors.
import os
from typing import IO, Any, Callable, Dict, Hashable, Iterator, List, Mapping, NamedTuple, Optional, Sequence, SupportsIndex, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

PathLike = Union[str, os.PathLike[str]]

class Error(ValueError):
    # Set on the failure of one pair of evaluate(), not on other failures.
    pair: str
    reason: str

class InputWarning(UserWarning): ...

METRIC_NAMES: Tuple[str, ...]
EXTRA_NAMES: Tuple[str, ...]
CROPS: Dict[str, Tuple[float, float, float, float]]
PUBLISHED_UNITS: Dict[str, Tuple[str, float]]

class Protocol:
    min_depth: Optional[float]
    max_depth: Optional[float]
    crop: Union[None, str, Tuple[float, float, float, float]]
    def __init__(
        self,
        min_depth: Optional[float] = ...,
        max_depth: Optional[float] = ...,
        crop: Union[None, str, Sequence[float]] = ...,
    ) -> None: ...
    @property
    def box(self) -> Optional[Tuple[float, float, float, float]]: ...

class Extra(NamedTuple):
    delta1: float
    delta2: float
    delta3: float
    log10_mae: float
    sq_rel: float

class Metrics:
    mae: float
    rmse: float
    inverse_mae: float
    inverse_rmse: float
    log_mae: float
    log_rmse: float
    scale_invariant_log: float
    abs_relative: float
    squared_relative: float
    extra: Optional[Extra]
    protocol: Optional[Protocol]
    def __init__(
        self,
        mae: float,
        rmse: float,
        inverse_mae: float,
        inverse_rmse: float,
        log_mae: float,
        log_rmse: float,
        scale_invariant_log: float,
        abs_relative: float,
        squared_relative: float,
        extra: Optional[Extra] = ...,
        protocol: Optional[Protocol] = ...,
    ) -> None: ...
    def as_array(self) -> npt.NDArray[np.float32]: ...

class FailedPair(NamedTuple):
    name: str
    ground_truth: str
    prediction: str
    reason: str

class Evaluation:
    names: List[str]
    table: npt.NDArray[np.float32]
    extra: npt.NDArray[np.float64]
    ground_truth_files: List[str]
    prediction_files: List[str]
    pixels: npt.NDArray[np.int64]
    hole_share: npt.NDArray[np.float64]
    protocol: Optional[Protocol]
    mean: npt.NDArray[np.float32]
    min: npt.NDArray[np.float32]
    max: npt.NDArray[np.float32]
    failures: List[FailedPair]
    ignored: List[str]
    def __len__(self) -> int: ...
    def metrics(self, index: int) -> Metrics: ...
    @property
    def extra_mean(self) -> npt.NDArray[np.float64]: ...
    def to_csv(self, path: Union[PathLike, IO[str]], *, units: str = ...) -> None: ...
    def to_json(self, path: Union[PathLike, IO[str]]) -> None: ...

def load(path: Union[PathLike, bytes]) -> npt.NDArray[np.float32]: ...
def fill_holes(depth: npt.ArrayLike) -> npt.NDArray[np.float32]: ...
def metrics(
    gt: npt.ArrayLike,
    pred: npt.ArrayLike,
    *,
    quantize: bool = ...,
    extra: bool = ...,
    min_depth: Optional[float] = ...,
    max_depth: Optional[float] = ...,
    crop: Union[None, str, Sequence[float]] = ...,
) -> Metrics: ...
class Batch(NamedTuple):
    table: npt.NDArray[np.float32]
    extra: Optional[npt.NDArray[np.float64]]
    # Beside the fields, not one of them: the result still unpacks as (table, extra).
    @property
    def protocol(self) -> Optional[Protocol]: ...

def metrics_batch(
    gt: npt.ArrayLike,
    pred: npt.ArrayLike,
    *,
    quantize: bool = ...,
    extra: bool = ...,
    workers: Optional[SupportsIndex] = ...,
    min_depth: Optional[float] = ...,
    max_depth: Optional[float] = ...,
    crop: Union[None, str, Sequence[float]] = ...,
) -> Batch: ...
def default_workers() -> int: ...
def evaluate(
    gt_dir: Union[PathLike, bytes],
    pred_dir: Union[PathLike, bytes],
    *,
    errors: str = ...,
    workers: Optional[SupportsIndex] = ...,
    progress: Optional[Callable[[int, int], None]] = ...,
    min_depth: Optional[float] = ...,
    max_depth: Optional[float] = ...,
    crop: Union[None, str, Sequence[float]] = ...,
    client: Any = ...,
    chunk_size: Optional[SupportsIndex] = ...,
) -> Evaluation: ...

class Problem(NamedTuple):
    kind: str
    message: str
    files: Tuple[str, ...]

def check(
    gt_dir: Union[PathLike, bytes],
    pred_dir: Union[PathLike, bytes],
    *,
    workers: Optional[SupportsIndex] = ...,
    progress: Optional[Callable[[int, int], None]] = ...,
) -> List[Problem]: ...

class MetricComparison(NamedTuple):
    mean_a: float
    mean_b: float
    difference: float
    low: float
    high: float
    relative: float
    better: float
    worse: float
    equal: float
    pairs: int

class PairChange(NamedTuple):
    name: str
    a: float
    b: float
    difference: float

class SkippedPair(NamedTuple):
    name: str
    reason_a: Optional[str]
    reason_b: Optional[str]

class Comparison(Mapping[str, MetricComparison]):
    rows: Dict[str, MetricComparison]
    names: List[str]
    groups: Optional[List[Hashable]]
    method: str
    resamples: int
    seed: int
    confidence: float
    by: str
    gains: List[PairChange]
    losses: List[PairChange]
    skipped: List[SkippedPair]
    a: Evaluation
    b: Evaluation
    protocol: Optional[Protocol]
    def __getitem__(self, metric: str) -> MetricComparison: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    @property
    def pairs(self) -> int: ...
    @property
    def group_count(self) -> Optional[int]: ...
    def to_csv(self, path: Union[PathLike, IO[str]]) -> None: ...
    def to_json(self, path: Union[PathLike, IO[str]]) -> None: ...

def compare(
    gt_dir: Union[PathLike, bytes],
    pred_a_dir: Union[PathLike, bytes],
    pred_b_dir: Union[PathLike, bytes],
    *,
    resamples: SupportsIndex = ...,
    seed: SupportsIndex = ...,
    confidence: float = ...,
    workers: Optional[SupportsIndex] = ...,
    progress: Optional[Callable[[int, int], None]] = ...,
    errors: str = ...,
    groups: Union[None, Callable[[str], Hashable], Sequence[Hashable]] = ...,
    by: str = ...,
    top: SupportsIndex = ...,
    min_depth: Optional[float] = ...,
    max_depth: Optional[float] = ...,
    crop: Union[None, str, Sequence[float]] = ...,
) -> Comparison: ...
