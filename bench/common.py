"""What the benchmarks share: their paths and output options, running a tool in
a process of its own, velmorin's timings, the parallel read floor and the
results table."""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
PY = sys.executable
OUTPUT_OPTIONS = ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE", "PREDICTOR=3", "BIGTIFF=YES"]
MT = ["NUM_THREADS=ALL_CPUS"]
# A peer's environment with what a careful user sets for GDAL: decoding on every core
# and a block cache that holds whatever a tool keeps in flight.
GDAL_FAST = dict(os.environ, GDAL_NUM_THREADS="ALL_CPUS", GDAL_CACHEMAX="2048")


def size_argument():
    """The benchmark's size: its first argument, 8192 without one."""
    return int(sys.argv[1]) if len(sys.argv) > 1 else 8192


def run(cmd, env=None):
    """Runs one tool in a process of its own: its output, wall time and peak resident MiB."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        t = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, text=True, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - t
        out.seek(0)
        err.seek(0)
        code = os.waitstatus_to_exitcode(status)
        if code:
            raise SystemExit(f"{cmd[:3]} failed ({code}):\n{err.read()}")
        return out.read().strip(), wall, usage.ru_maxrss / 1024


def run_script(script, *args, env=None):
    """Runs a Python script in a process of its own, with this folder on its path so it can
    import from here: the numbers it prints, wall time and peak resident MiB."""
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(HERE), env.get("PYTHONPATH")]))
    text, wall, peak = run([PY, "-c", script, *map(str, args)], env)
    return [float(v) for v in text.split()], wall, peak


VELMORIN = """
import sys, time, velmorin
src, out, build, saves = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
chain = eval(build, {"c": velmorin.open(src)})
times = []
for _ in range(saves):  # the first in the process, then with warm caches
    t = time.perf_counter(); chain.save_local(out); times.append(time.perf_counter() - t)
t = time.perf_counter(); chain.to_memory(); times.append(time.perf_counter() - t)
print(*times)
"""


def velmorin_times(build, src, out, saves=2):
    """Builds the chain `build` on `c = velmorin.open(src)` in a process of its own: the seconds
    of each save_local to `out` and of to_memory, and the peak resident MiB."""
    times, _, peak = run_script(VELMORIN, src, out, build, saves)
    return times, peak


def make_source(path, description, write):
    """Writes the source (unless it exists) and says what it is."""
    t = time.perf_counter()
    write()
    print(f"source: {path.name}, {description} "
          f"({path.stat().st_size >> 20} MiB; made or found in {time.perf_counter() - t:.1f} s)")


def read_strips(src, bands=None):
    """Reads `src` as Float32 on every core, one strip of rows a core, each through its own
    dataset: what any tool pays before it computes. The strips, top to bottom."""
    from concurrent.futures import ThreadPoolExecutor

    from osgeo import gdal
    gdal.UseExceptions()
    height = gdal.Open(src).RasterYSize
    workers = os.cpu_count()
    rows = (height + workers - 1) // workers

    def read(y):
        return gdal.Open(src).ReadAsArray(0, y, None, min(rows, height - y), band_list=bands,
                                          buf_type=gdal.GDT_Float32)
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(read, range(0, height, rows)))


def print_table(results, reference, width=40):
    """One row a tool of `results` (name: (seconds, peak MiB)), its seconds also over `reference`'s."""
    print(f"{'tool':{width}s} {'seconds':>8s} {'peak MiB':>9s} {'peer / velmorin':>16s}")
    for name, (seconds, peak) in results.items():
        print(f"{name:{width}s} {seconds:8.2f} {peak:9.0f} {seconds / reference:16.2f}")


def print_best_peer_ratio(results, reference):
    best_peer = min(s for name, (s, _) in results.items() if not name.startswith("velmorin"))
    print(f"\nratio best peer / velmorin: {best_peer / reference:.2f}  (target > 1)")
