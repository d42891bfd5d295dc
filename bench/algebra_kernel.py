"""The host algebra kernel against numpy on the same NDVI-like expression,
over 100 million pixels in memory, in the same run."""
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

PIXELS = 100_000_000
bench = Path(__file__).resolve().parent.parent / "build" / "py" / "algebra_kernel_bench"

out = subprocess.run([str(bench), str(PIXELS), "3"], capture_output=True, text=True, check=True).stdout
print(out.strip())
rate = float(re.search(r"_algebra_pixels_per_second (\S+)", out).group(1))

rng = np.random.default_rng(1)
b4 = rng.uniform(1, 1000, PIXELS).astype(np.float32)
b3 = rng.uniform(1, 1000, PIXELS).astype(np.float32)
best = float("inf")
for _ in range(3):
    t = time.perf_counter()
    ndvi = (b4 - b3) / ((b4 + b3) + np.float32(1e-6))
    best = min(best, time.perf_counter() - t)
numpy_rate = PIXELS / best
print(f"numpy_pixels_per_second {numpy_rate:.4g}")
print(f"ratio velmorin/numpy {rate / numpy_rate:.2f}x")
sys.exit(0 if ndvi.size == PIXELS else 1)
