"""NDVI of an 8192 x 8192 4-band UInt16 image (tiled 512 x 512, band-
interleaved, DEFLATE with predictor 2) into a Float32 tiled DEFLATE GeoTIFF:
velmorin against gdal_calc.py and rasterio + numpy in the same run, each peer
also with every GDAL speed option a careful user sets (decoding and
compression on every core, a 2 GiB block cache), and against the floor
(reading the two bands and compressing the output with every core). Every
tool runs in a process of its own, so its peak memory is its own.
Usage: bench/ndvi_pipeline.py [size]"""
import shutil
from pathlib import Path

import numpy as np
from osgeo import gdal

from common import (DATA, GDAL_FAST, MT, OUTPUT_OPTIONS, PY, make_source, print_best_peer_ratio, print_table,
                    run, run_script, size_argument, velmorin_times)
from scenes import scene_path, write_scene

gdal.UseExceptions()
SIZE = size_argument()
SRC = scene_path(SIZE)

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
import sys, time, numpy as np
from osgeo import gdal
from common import read_strips
gdal.UseExceptions()
src, out = sys.argv[1], sys.argv[2]
t = time.perf_counter()
parts = read_strips(src, [3, 4])
read_s = time.perf_counter() - t
b3, b4 = np.concatenate(parts, axis=1)
data = (b4 - b3) / ((b4 + b3) + np.float32(1e-6))  # the same pixels every tool compresses
t = time.perf_counter()
ds = gdal.GetDriverByName("GTiff").Create(out, data.shape[1], data.shape[0], 1, gdal.GDT_Float32,
                                          sys.argv[3].split(","))
ds.GetRasterBand(1).WriteArray(data)
ds = None
print(f"{read_s} {time.perf_counter() - t}")
"""


def main():
    make_source(SRC, f"{SIZE} x {SIZE}, 4 bands UInt16, tiled 512, band-interleaved, DEFLATE predictor 2",
                lambda: write_scene(SIZE))
    out = DATA / "out.tif"
    calc_expr = "(A.astype(float32) - B) / ((A.astype(float32) + B) + float32(1e-6))"
    gdal_calc = shutil.which("gdal_calc.py", path=str(Path(PY).parent)) or shutil.which("gdal_calc.py")

    def calc_cmd(options):
        cmd = [PY, gdal_calc, "-A", str(SRC), "--A_band=4", "-B", str(SRC), "--B_band=3", "--type=Float32",
               f"--outfile={out}", f"--calc={calc_expr}", "--overwrite", "--quiet"]
        return cmd + [f"--co={o}" for o in options]

    results = {}
    (cold, warm, memory), v_peak = velmorin_times('c.algebra("(B4 - B3) / (B4 + B3)")', SRC, out)
    velmorin_out = gdal.Open(str(out)).ReadAsArray()
    results["velmorin save_local (warm caches)"] = (warm, v_peak)
    print(f"velmorin: save_local {cold:.2f} s cold (first run of the process), {warm:.2f} s warm; "
          f"to_memory (read + compute, no compression) {memory:.2f} s")

    peers = {  # name: (command, environment)
        "gdal_calc.py": (calc_cmd(OUTPUT_OPTIONS), None),
        "gdal_calc.py NUM_THREADS=ALL_CPUS": (calc_cmd(OUTPUT_OPTIONS + MT), GDAL_FAST),
    }
    try:
        import rasterio  # noqa: F401
        peers["rasterio + numpy"] = ([PY, "-c", RASTERIO, str(SRC), str(out), "0"], None)
        peers["rasterio + numpy NUM_THREADS=ALL_CPUS"] = ([PY, "-c", RASTERIO, str(SRC), str(out), "1"], GDAL_FAST)
    except ImportError:
        print("rasterio is not installed: pip install rasterio to compare with it")
    for name, (cmd, env) in peers.items():
        _, wall, peak = run(cmd, env)
        results[name] = (wall, peak)
        if name.startswith("rasterio"):
            peer_out = gdal.Open(str(out)).ReadAsArray()
            assert np.allclose(peer_out, velmorin_out, rtol=1e-5, atol=1e-6), "outputs differ"

    (read_s, compress_s), _, _ = run_script(FLOOR, SRC, out, ",".join(OUTPUT_OPTIONS + MT))
    floor = read_s + compress_s
    print(f"floor: read bands 3 and 4 on every core {read_s:.2f} s + compress one Float32 band with every "
          f"core {compress_s:.2f} s = {floor:.2f} s")
    print(f"where velmorin's time goes: read + compute {memory:.2f} s, compression and write "
          f"{max(warm - memory, 0):.2f} s (of {warm:.2f} s)")

    print()
    print_table(results, warm)
    print_best_peer_ratio(results, warm)
    print(f"ratio velmorin / floor: {warm / floor:.2f}  (target <= 1.5)")
    out.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
