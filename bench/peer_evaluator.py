"""A plain evaluator of the kind researchers write, as the package's peer in bench/evaluate.sh.

PIL reads each pair of 16-bit PNGs, numpy fills the prediction's holes from the left and computes
the nine metrics over the valid ground truth, and multiprocessing.Pool(4) spreads the pairs.
Usage: peer_evaluator.py <ground-truth dir> <prediction dir> [workers (4)]; prints the means.
"""
import multiprocessing
import os
import sys

import numpy as np
from PIL import Image


def depths(path):
    with Image.open(path) as image:
        samples = np.asarray(image, dtype=np.float64)
    return samples / 256.0


def nine(paths):
    gt, pred = depths(paths[0]), depths(paths[1])
    # Holes of the prediction filled with the nearest valid depth to their left (else the right).
    valid = pred > 0
    index = np.where(valid, np.arange(pred.shape[1]), 0)
    np.maximum.accumulate(index, axis=1, out=index)
    filled = pred[np.arange(pred.shape[0])[:, None], index]
    filled = np.where(filled > 0, filled, np.max(pred, axis=1, keepdims=True))
    filled = np.maximum(filled, 1e-3)
    mask = gt > 0
    g, p = gt[mask], filled[mask]
    e = p - g
    ig, ip = 1.0 / g, 1.0 / p
    lg, lp = np.log(g), np.log(p)
    d = lp - lg
    return np.array([
        np.mean(np.abs(e)), np.sqrt(np.mean(e * e)),
        np.mean(np.abs(ip - ig)), np.sqrt(np.mean((ip - ig) ** 2)),
        np.mean(np.abs(d)), np.sqrt(np.mean(d * d)),
        np.sqrt(np.mean(d * d) - np.mean(d) ** 2) * 100,
        np.mean(np.abs(e) / g), np.mean(e * e / g),
    ])


def main():
    gt_dir, pred_dir = sys.argv[1], sys.argv[2]
    workers = int(sys.argv[3]) if len(sys.argv) > 3 else 4
    names = sorted(n for n in os.listdir(gt_dir) if n.endswith(".png"))
    pairs = [(os.path.join(gt_dir, n), os.path.join(pred_dir, n)) for n in names]
    with multiprocessing.Pool(workers) as pool:
        rows = pool.map(nine, pairs, chunksize=8)
    print(" ".join(f"{v:.4f}" for v in np.mean(rows, axis=0)))


if __name__ == "__main__":
    main()
