"""Reprojection of an 8192 x 8192 Float32 DEM from UTM to EPSG:4326, bilinear,
into a Float32 tiled DEFLATE GeoTIFF: velmorin against gdalwarp in the same
run, on the same target grid (the one get_info() reports), gdalwarp once with
every speed option a careful user sets (-multi -wo NUM_THREADS=ALL_CPUS
-wm 2048, multi-threaded compression) and once without them. Every tool runs
in a process of its own, so its peak memory is its own.
Usage: bench/reproject_dem.py [size]"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()
SIZE = int(sys.argv[1]) if len(sys.argv) > 1 else 8192
HERE = Path(__file__).resolve().parent
DATA = HERE / "data"
SRC = DATA / f"dem_{SIZE}_f32_utm.tif"
PY = sys.executable
OUTPUT_OPTIONS = ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "COMPRESS=DEFLATE", "PREDICTOR=3", "BIGTIFF=YES"]
NODATA = -9999


def make_source():
    if SRC.exists():
        return
    DATA.mkdir(exist_ok=True)
    rng = np.random.default_rng(11)
    ds = gdal.GetDriverByName("GTiff").Create(str(SRC), SIZE, SIZE, 1, gdal.GDT_Float32,
                                              ["TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=3",
                                               "NUM_THREADS=ALL_CPUS"])
    ds.SetGeoTransform((400000.0, 30.0, 0.0, 5200000.0, 0.0, -30.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    step = 1024
    for y in range(0, SIZE, step):
        yy, xx = np.mgrid[y:y + step, 0:SIZE].astype(np.float32)
        hills = 800 + 600 * np.sin(xx / 700) * np.cos(yy / 900) + 150 * np.sin((xx + yy) / 97)
        ds.GetRasterBand(1).WriteArray((hills + rng.normal(0, 2, hills.shape)).astype(np.float32), 0, y)
    ds = None


VELMORIN = """
import sys, time, velmorin
src, out = sys.argv[1], sys.argv[2]
chain = velmorin.open(src).reproject("EPSG:4326", resampling="bilinear").algebra("B1")
t = time.perf_counter(); chain.save_local(out); cold = time.perf_counter() - t
t = time.perf_counter(); chain.save_local(out); warm = time.perf_counter() - t
t = time.perf_counter(); chain.to_memory(); memory = time.perf_counter() - t
print(f"{cold} {warm} {memory}")
"""

# Reading the source alone, on every core: what any tool pays before it warps.
READ = """
import sys, time, os
from concurrent.futures import ThreadPoolExecutor
from osgeo import gdal
gdal.UseExceptions()
src = sys.argv[1]
size = gdal.Open(src).RasterYSize
workers = os.cpu_count()
rows = (size + workers - 1) // workers
def read(i):
    ds = gdal.Open(src)
    y = i * rows
    return ds.ReadAsArray(0, y, None, min(rows, size - y), buf_type=gdal.GDT_Float32).sum()
t = time.perf_counter()
with ThreadPoolExecutor(workers) as pool:
    list(pool.map(read, range(workers)))
print(time.perf_counter() - t)
"""


def run(cmd):
    """Runs one tool in a process of its own: its output, wall time and peak resident MiB."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        t = time.perf_counter()
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, text=True)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - t
        out.seek(0)
        err.seek(0)
        if os.waitstatus_to_exitcode(status):
            raise SystemExit(f"{cmd[:3]} failed:\n{err.read()}")
        return out.read().strip(), wall, usage.ru_maxrss / 1024


def gdalwarp_cmd(info, out, fast):
    gt, w, h = info["geotransform"], info["width"], info["height"]
    cmd = ["gdalwarp", "-q", "-overwrite", "-t_srs", "EPSG:4326", "-r", "bilinear", "-ot", "Float32",
           "-dstnodata", str(NODATA), "-tr", repr(gt[1]), repr(-gt[5]),
           "-te", repr(gt[0]), repr(gt[3] + h * gt[5]), repr(gt[0] + w * gt[1]), repr(gt[3])]
    options = OUTPUT_OPTIONS + (["NUM_THREADS=ALL_CPUS"] if fast else [])
    cmd += [a for o in options for a in ("-co", o)]
    if fast:
        cmd += ["-multi", "-wo", "NUM_THREADS=ALL_CPUS", "-wm", "2048", "--config", "GDAL_NUM_THREADS", "ALL_CPUS",
                "--config", "GDAL_CACHEMAX", "1024"]
    return cmd + [str(SRC), str(out)]


def main():
    import velmorin

    t = time.perf_counter()
    make_source()
    print(f"source: {SRC.name}, {SIZE} x {SIZE} Float32, UTM 33N, tiled DEFLATE "
          f"({SRC.stat().st_size >> 20} MiB; made or found in {time.perf_counter() - t:.1f} s)")
    info = velmorin.open(str(SRC)).reproject("EPSG:4326", resampling="bilinear").algebra("B1").get_info()
    print(f"target: {info['width']} x {info['height']} in EPSG:4326 (the grid get_info() reports)")
    out = DATA / "reprojected.tif"

    v_out, _, v_peak = run([PY, "-c", VELMORIN, str(SRC), str(out)])
    cold, warm, memory = map(float, v_out.split())
    ours = gdal.Open(str(out)).ReadAsArray()
    results = {"velmorin save_local (warm caches)": (warm, v_peak)}
    print(f"velmorin: save_local {cold:.2f} s cold (first run of the process), {warm:.2f} s warm; "
          f"to_memory (read + warp, no compression) {memory:.2f} s")

    for name, fast in [("gdalwarp, every speed option", True), ("gdalwarp, defaults", False)]:
        _, wall, peak = run(gdalwarp_cmd(info, out, fast))
        results[name] = (wall, peak)
        theirs = gdal.Open(str(out)).ReadAsArray()
        assert theirs.shape == ours.shape
        both = (ours != NODATA) & (theirs != NODATA)
        print(f"{name}: nodata agrees on {np.mean((ours == NODATA) == (theirs == NODATA)):.4%} of pixels, "
              f"values within 0.5 on {np.mean(np.abs(ours[both] - theirs[both]) <= 0.5):.4%}")

    read_out, _, _ = run([PY, "-c", READ, str(SRC)])
    read_s = float(read_out)
    print(f"where velmorin's time goes: read + warp {memory:.2f} s (reading the source alone on every core "
          f"takes {read_s:.2f} s), compression and write {max(warm - memory, 0):.2f} s (of {warm:.2f} s)")

    print(f"\n{'tool':40s} {'seconds':>8s} {'peak MiB':>9s} {'peer / velmorin':>16s}")
    for name, (seconds, peak) in results.items():
        print(f"{name:40s} {seconds:8.2f} {peak:9.0f} {seconds / warm:16.2f}")
    best_peer = min(s for n, (s, _) in results.items() if not n.startswith("velmorin"))
    print(f"\nratio best peer / velmorin: {best_peer / warm:.2f}  (target > 1)")
    out.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
