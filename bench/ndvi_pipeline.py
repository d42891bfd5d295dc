"""NDVI of an 8192 x 8192 4-band UInt16 tiled DEFLATE image into a Float32
tiled DEFLATE GeoTIFF: velmorin against gdal_calc.py and rasterio + numpy in
the same run, each peer also with GDAL's multi-threaded compression, and
against the floor (reading the two bands and compressing the output with
every core). Every tool runs in a process of its own, so its peak memory is
its own. Usage: bench/ndvi_pipeline.py [size]"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from osgeo import gdal

from scenes import write_scene

gdal.UseExceptions()
SIZE = int(sys.argv[1]) if len(sys.argv) > 1 else 8192
HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
SRC = DATA / f"scene_{SIZE}_4band_u16.tif"
PY = sys.executable
OUTPUT_OPTIONS = ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE", "PREDICTOR=3", "BIGTIFF=YES"]
MT = ["NUM_THREADS=ALL_CPUS"]


def make_source():
    write_scene(SRC, SIZE, ["TILED=YES", "COMPRESS=DEFLATE", "NUM_THREADS=ALL_CPUS"])


VELMORIN = """
import sys, time, velmorin
src, out = sys.argv[1], sys.argv[2]
chain = velmorin.open(src).algebra("(B4 - B3) / (B4 + B3)")
t = time.perf_counter(); chain.save_local(out); cold = time.perf_counter() - t
t = time.perf_counter(); chain.save_local(out); warm = time.perf_counter() - t
t = time.perf_counter(); chain.to_memory(); memory = time.perf_counter() - t
print(f"{cold} {warm} {memory}")
"""

RASTERIO = """
import sys, time, numpy as np, rasterio
src, out, threads = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
t = time.perf_counter()
with rasterio.open(src) as s:
    b3, b4 = s.read([3, 4]).astype(np.float32)
    profile = s.profile
ndvi = (b4 - b3) / ((b4 + b3) + np.float32(1e-6))
profile.update(dtype="float32", count=1, tiled=True, blockxsize=512, blockysize=512, compress="deflate",
               predictor=3, BIGTIFF="YES", interleave="band")
if threads:
    profile["num_threads"] = "all_cpus"
with rasterio.open(out, "w", **profile) as d:
    d.write(ndvi, 1)
print(time.perf_counter() - t)
"""

FLOOR = """
import sys, time, os, numpy as np
from concurrent.futures import ThreadPoolExecutor
from osgeo import gdal
gdal.UseExceptions()
src, out = sys.argv[1], sys.argv[2]
size = gdal.Open(src).RasterXSize
workers = os.cpu_count()
rows = (size + workers - 1) // workers
def read(i):
    ds = gdal.Open(src)
    y = i * rows
    n = min(rows, size - y)
    return ds.ReadAsArray(0, y, size, n, band_list=[3, 4], buf_type=gdal.GDT_Float32)
t = time.perf_counter()
with ThreadPoolExecutor(workers) as pool:
    parts = list(pool.map(read, range(workers)))
read_s = time.perf_counter() - t
b3, b4 = np.concatenate(parts, axis=1)
data = (b4 - b3) / ((b4 + b3) + np.float32(1e-6))  # the same pixels every tool compresses
t = time.perf_counter()
ds = gdal.GetDriverByName("GTiff").Create(out, size, size, 1, gdal.GDT_Float32, sys.argv[3].split(","))
ds.GetRasterBand(1).WriteArray(data)
ds = None
print(f"{read_s} {time.perf_counter() - t}")
"""


def run(cmd):
    """Runs one tool in a process of its own: its output, wall time and peak resident MiB."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        t = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, text=True)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - t
        proc.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if proc.returncode:
            raise SystemExit(f"{cmd[:3]} failed:\n{err.read()}")
        return out.read().strip(), wall, usage.ru_maxrss / 1024


def main():
    t = time.perf_counter()
    make_source()
    print(f"source: {SRC.name}, {SIZE} x {SIZE}, 4 bands UInt16, tiled DEFLATE "
          f"({SRC.stat().st_size >> 20} MiB; made or found in {time.perf_counter() - t:.1f} s)")
    out = DATA / "out.tif"
    calc_expr = "(A.astype(float32) - B) / ((A.astype(float32) + B) + float32(1e-6))"
    gdal_calc = shutil.which("gdal_calc.py", path=str(Path(PY).parent)) or shutil.which("gdal_calc.py")

    def calc_cmd(options):
        cmd = [PY, gdal_calc, "-A", str(SRC), "--A_band=4", "-B", str(SRC), "--B_band=3", "--type=Float32",
               f"--outfile={out}", f"--calc={calc_expr}", "--overwrite", "--quiet"]
        return cmd + [f"--co={o}" for o in options]

    results = {}
    v_cmd = [PY, "-c", VELMORIN, str(SRC), str(out)]
    v_out, _, v_peak = run(v_cmd)
    cold, warm, memory = map(float, v_out.split())
    velmorin_out = gdal.Open(str(out)).ReadAsArray()
    results["velmorin save_local (warm caches)"] = (warm, v_peak)
    print(f"velmorin: save_local {cold:.2f} s cold (first run of the process), {warm:.2f} s warm; "
          f"to_memory (read + compute, no compression) {memory:.2f} s")

    peers = {
        "gdal_calc.py": calc_cmd(OUTPUT_OPTIONS),
        "gdal_calc.py NUM_THREADS=ALL_CPUS": calc_cmd(OUTPUT_OPTIONS + MT),
    }
    try:
        import rasterio  # noqa: F401
        peers["rasterio + numpy"] = [PY, "-c", RASTERIO, str(SRC), str(out), "0"]
        peers["rasterio + numpy NUM_THREADS=ALL_CPUS"] = [PY, "-c", RASTERIO, str(SRC), str(out), "1"]
    except ImportError:
        print("rasterio is not installed: pip install rasterio to compare with it")
    for name, cmd in peers.items():
        _, wall, peak = run(cmd)
        results[name] = (wall, peak)
        if name.startswith("rasterio"):
            peer_out = gdal.Open(str(out)).ReadAsArray()
            assert np.allclose(peer_out, velmorin_out, rtol=1e-5, atol=1e-6), "outputs differ"

    floor_out, _, _ = run([PY, "-c", FLOOR, str(SRC), str(out), ",".join(OUTPUT_OPTIONS + MT)])
    read_s, compress_s = map(float, floor_out.split())
    floor = read_s + compress_s
    print(f"floor: read bands 3 and 4 on every core {read_s:.2f} s + compress one Float32 band with every "
          f"core {compress_s:.2f} s = {floor:.2f} s")
    print(f"where velmorin's time goes: read + compute {memory:.2f} s, compression and write "
          f"{max(warm - memory, 0):.2f} s (of {warm:.2f} s)")

    print(f"\n{'tool':40s} {'seconds':>8s} {'peak MiB':>9s} {'peer / velmorin':>16s}")
    for name, (seconds, peak) in results.items():
        print(f"{name:40s} {seconds:8.2f} {peak:9.0f} {seconds / warm:16.2f}")
    best_peer = min(s for n, (s, _) in results.items() if not n.startswith("velmorin"))
    print(f"\nratio best peer / velmorin: {best_peer / warm:.2f}  (target > 1)")
    print(f"ratio velmorin / floor: {warm / floor:.2f}  (target <= 1.5)")
    out.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
