"""Reprojection of an 8192 x 8192 Float32 DEM from UTM to EPSG:4326, bilinear,
into a Float32 tiled DEFLATE GeoTIFF: velmorin against gdalwarp in the same
run, on the same target grid (the one get_info() reports), gdalwarp once with
every speed option a careful user sets (-multi -wo NUM_THREADS=ALL_CPUS
-wm 2048, decoding and compression on every core, a 2 GiB block cache) and
once without them. Every tool runs
in a process of its own, so its peak memory is its own.
Usage: bench/reproject_dem.py [size]"""
import numpy as np
from osgeo import gdal

from common import (DATA, GDAL_FAST, MT, OUTPUT_OPTIONS, make_source, print_best_peer_ratio, print_table, run,
                    run_script, size_argument, velmorin_times)
from scenes import write_raster

gdal.UseExceptions()
SIZE = size_argument()
SRC = DATA / f"dem_{SIZE}_f32_utm.tif"
NODATA = -9999
CHAIN = 'c.reproject("EPSG:4326", resampling="bilinear").algebra("B1")'


def write_dem():
    rng = np.random.default_rng(11)

    def rows_of(band, y, rows):
        yy, xx = np.mgrid[y:y + rows, 0:SIZE].astype(np.float32)
        hills = 800 + 600 * np.sin(xx / 700) * np.cos(yy / 900) + 150 * np.sin((xx + yy) / 97)
        return (hills + rng.normal(0, 2, hills.shape)).astype(np.float32)
    write_raster(SRC, SIZE, 30.0, ["TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=3", "NUM_THREADS=ALL_CPUS"], rows_of)


READ = """
import sys, time
from common import read_strips
t = time.perf_counter()
read_strips(sys.argv[1])
print(time.perf_counter() - t)
"""


def gdalwarp_cmd(info, out, fast):
    gt, w, h = info["geotransform"], info["width"], info["height"]
    cmd = ["gdalwarp", "-q", "-overwrite", "-t_srs", "EPSG:4326", "-r", "bilinear", "-ot", "Float32",
           "-dstnodata", str(NODATA), "-tr", repr(gt[1]), repr(-gt[5]),
           "-te", repr(gt[0]), repr(gt[3] + h * gt[5]), repr(gt[0] + w * gt[1]), repr(gt[3])]
    options = OUTPUT_OPTIONS + (MT if fast else [])
    cmd += [a for o in options for a in ("-co", o)]
    if fast:
        cmd += ["-multi", "-wo", "NUM_THREADS=ALL_CPUS", "-wm", "2048"]
    return cmd + [str(SRC), str(out)]


def main():
    import velmorin

    make_source(SRC, f"{SIZE} x {SIZE} Float32, UTM 33N, tiled DEFLATE", write_dem)
    info = eval(CHAIN, {"c": velmorin.open(str(SRC))}).get_info()
    print(f"target: {info['width']} x {info['height']} in EPSG:4326 (the grid get_info() reports)")
    out = DATA / "reprojected.tif"

    (cold, warm, memory), v_peak = velmorin_times(CHAIN, SRC, out)
    ours = gdal.Open(str(out)).ReadAsArray()
    results = {"velmorin save_local (warm caches)": (warm, v_peak)}
    print(f"velmorin: save_local {cold:.2f} s cold (first run of the process), {warm:.2f} s warm; "
          f"to_memory (read + warp, no compression) {memory:.2f} s")

    for name, fast in [("gdalwarp, every speed option", True), ("gdalwarp, defaults", False)]:
        _, wall, peak = run(gdalwarp_cmd(info, out, fast), GDAL_FAST if fast else None)
        results[name] = (wall, peak)
        theirs = gdal.Open(str(out)).ReadAsArray()
        assert theirs.shape == ours.shape
        both = (ours != NODATA) & (theirs != NODATA)
        print(f"{name}: nodata agrees on {np.mean((ours == NODATA) == (theirs == NODATA)):.4%} of pixels, "
              f"values within 0.5 on {np.mean(np.abs(ours[both] - theirs[both]) <= 0.5):.4%}")

    (read_s,), _, _ = run_script(READ, SRC)
    print(f"where velmorin's time goes: read + warp {memory:.2f} s (reading the source alone on every core "
          f"takes {read_s:.2f} s), compression and write {max(warm - memory, 0):.2f} s (of {warm:.2f} s)")

    print()
    print_table(results, warm)
    print_best_peer_ratio(results, warm)
    out.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
