"""How long `compare` takes to stop after Ctrl-C (SIGINT) in the middle of a large bootstrap."""
# Usage: PYTHONPATH=build/python /usr/bin/python3 bench/compare_interrupt.py [rounds (default 10)] [pairs (default 1000)]
# A tiny generated set of PAIRS pairs, `compare --resamples 3000000` on 1 and on 4 threads, SIGINT
# sent at a random moment once the bootstrap has started (1.5 to 4 CPU seconds into the run).
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests"))
from test_compare import cpu_seconds, write_sets  # noqa: E402


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    pairs = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    chosen = random.Random(0)
    with tempfile.TemporaryDirectory() as root:
        dirs = write_sets(root, count=pairs)
        for workers in (1, 4):
            times = []
            for _ in range(rounds):
                process = subprocess.Popen([sys.executable, "-m", "grendlock", "compare", *dirs, "--resamples",
                                            "3000000", "--workers", str(workers)], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
                moment = chosen.uniform(1.5, 4.0)
                while cpu_seconds(process.pid) < moment:
                    time.sleep(0.005)
                start = time.monotonic()
                process.send_signal(signal.SIGINT)
                _, err = process.communicate()
                times.append(time.monotonic() - start)
                assert process.returncode == 130, err
            print(f"{pairs} pairs, --workers {workers}, {rounds} rounds: Ctrl-C to exit median "
                  f"{statistics.median(times):.3f} s, longest {max(times):.3f} s")


if __name__ == "__main__":
    main()
