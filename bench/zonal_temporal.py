"""Zonal statistics of an 8192 x 8192 Float32 band under a few thousand
polygons, against GDAL's rasterizer + numpy bincount (and exactextract when
it is installed); temporal mean, std and trend of ten 4096 x 4096 Float32
scenes, against GDAL reads + numpy. Inputs are tiled DEFLATE with the
floating-point predictor; every tool runs in a process of its own, so its
peak memory is its own, the peers with GDAL_NUM_THREADS=ALL_CPUS and a 2 GiB
block cache.
Usage: bench/zonal_temporal.py [size]  (zonal size; the scenes are half of it)"""
import json
import time

import numpy as np

from common import DATA, GDAL_FAST, print_table, run_script, size_argument
from scenes import geotransform, write_raster

SIZE = size_argument()
SCENE_SIZE = SIZE // 2
SCENES = 10
POLYGONS = 3000
BAND = DATA / f"zonal_band_{SIZE}.tif"
ZONES = DATA / f"zones_{SIZE}.geojson"
STACK = [DATA / f"scene_{SCENE_SIZE}_{k}.tif" for k in range(SCENES)]
GT = geotransform(10.0)
CREATE = ["TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=3", "NUM_THREADS=ALL_CPUS"]


def write_band(path, size, rows_of):
    write_raster(path, size, GT[1], CREATE, lambda band, y, rows: rows_of(y, rows), nodata=-9999.0)


def make_inputs():
    DATA.mkdir(exist_ok=True)
    rng = np.random.default_rng(11)

    def band_rows(y, rows):
        yy, xx = np.mgrid[y:y + rows, 0:SIZE].astype(np.float32)
        v = 3000 + 800 * np.sin(xx / 300) * np.cos(yy / 410) + rng.normal(0, 25, xx.shape)
        v[rng.random(v.shape) < 0.01] = -9999.0
        return v.astype(np.float32)
    write_band(BAND, SIZE, band_rows)
    if not ZONES.exists():
        # Irregular hexagons scattered over the raster, some overlapping.
        features = []
        for i in range(POLYGONS):
            cx, cy = rng.uniform(0, SIZE, 2)
            r = rng.uniform(20, SIZE / 40)
            angles = np.sort(rng.uniform(0, 2 * np.pi, 6))
            ring = [[GT[0] + (cx + r * np.cos(a)) * GT[1], GT[3] + (cy + r * np.sin(a)) * GT[5]] for a in angles]
            features.append({"type": "Feature", "properties": {"id": i + 1},
                             "geometry": {"type": "Polygon", "coordinates": [ring + [ring[0]]]}})
        ZONES.write_text(json.dumps({"type": "FeatureCollection", "features": features}))
    for k, path in enumerate(STACK):
        write_band(path, SCENE_SIZE, lambda y, rows: (
            10000 + 0.05 * k + rng.normal(0, 3, (rows, SCENE_SIZE))).astype(np.float32))


VELMORIN_ZONAL = """
import json, sys, time, velmorin
features = json.load(open(sys.argv[2]))["features"]
multi = json.dumps({"type": "MultiPolygon", "coordinates": [f["geometry"]["coordinates"] for f in features]})
chain = velmorin.open(sys.argv[1])
t = time.perf_counter(); chain.zonal_stats(multi); cold = time.perf_counter() - t
t = time.perf_counter(); zones = chain.zonal_stats(multi); warm = time.perf_counter() - t
json.dump([z.to_dict() for z in zones], open(sys.argv[3], "w"))
print(cold, warm)
"""

GDAL_NUMPY_ZONAL = """
import json, sys, time, numpy as np
from osgeo import gdal, ogr
gdal.UseExceptions()
t0 = time.perf_counter()
src = gdal.Open(sys.argv[1])
values = src.GetRasterBand(1).ReadAsArray()
nodata = src.GetRasterBand(1).GetNoDataValue()
t1 = time.perf_counter()
zones_ds = gdal.GetDriverByName("MEM").Create("", src.RasterXSize, src.RasterYSize, 1, gdal.GDT_UInt16)
zones_ds.SetGeoTransform(src.GetGeoTransform())
vector = ogr.Open(sys.argv[2])
gdal.RasterizeLayer(zones_ds, [1], vector.GetLayer(0), options=["ATTRIBUTE=id"])
zones = zones_ds.GetRasterBand(1).ReadAsArray()
t2 = time.perf_counter()
keep = (zones > 0) & (values != nodata) & ~np.isnan(values)
z, v = zones[keep], values[keep].astype(np.float64)
n = int(zones.max()) + 1
count = np.bincount(z, minlength=n)
total = np.bincount(z, v, minlength=n)
squares = np.bincount(z, v * v, minlength=n)
low = np.full(n, np.inf); np.minimum.at(low, z, v)
high = np.full(n, -np.inf); np.maximum.at(high, z, v)
mean = total / np.maximum(count, 1)
std = np.sqrt(np.maximum(squares / np.maximum(count, 1) - mean * mean, 0))
t3 = time.perf_counter()
json.dump({"count": count[1:].tolist(), "mean": mean[1:].tolist(), "std": std[1:].tolist()}, open(sys.argv[3], "w"))
print(t3 - t0, t1 - t0, t2 - t1, t3 - t2)
"""

EXACTEXTRACT = """
import sys, time
from exactextract import exact_extract
t = time.perf_counter()
exact_extract(sys.argv[1], sys.argv[2], ["count", "sum", "mean", "stdev", "min", "max"])
print(time.perf_counter() - t)
"""

VELMORIN_TEMPORAL = """
import sys, time, numpy as np, velmorin
stack = velmorin.open_stack(sys.argv[2:])
times = {}
for op in ("mean", "std", "trend"):
    t = time.perf_counter(); stack.temporal(op); times[op] = time.perf_counter() - t
t = time.perf_counter(); chain = stack.temporal("trend"); warm = time.perf_counter() - t
np.save(sys.argv[1], chain.to_memory().data())
print(times["mean"], times["std"], times["trend"], warm)
"""

GDAL_NUMPY_TEMPORAL = """
import sys, time, numpy as np
from concurrent.futures import ThreadPoolExecutor
from osgeo import gdal
gdal.UseExceptions()
paths = sys.argv[2:]
def read(path):
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    v = band.ReadAsArray()
    v[v == band.GetNoDataValue()] = np.nan
    return v
t0 = time.perf_counter()
with ThreadPoolExecutor(len(paths)) as pool:
    stack = np.stack(list(pool.map(read, paths)))
t1 = time.perf_counter()
mean = stack.mean(axis=0)
t2 = time.perf_counter()
std = stack.std(axis=0)
t3 = time.perf_counter()
c = np.arange(len(paths), dtype=np.float32)
c -= c.mean()
slope = np.tensordot(c, stack - stack[0], axes=1) / np.float32((c * c).sum())
t4 = time.perf_counter()
np.save(sys.argv[1], slope)
print(t4 - t0, t1 - t0, t2 - t1, t3 - t2, t4 - t3)
"""


def zonal():
    v_json, p_json = DATA / "zonal_velmorin.json", DATA / "zonal_peer.json"
    (cold, warm), _, v_peak = run_script(VELMORIN_ZONAL, BAND, ZONES, v_json)
    (total, read, rasterize, reduce), _, p_peak = run_script(GDAL_NUMPY_ZONAL, BAND, ZONES, p_json, env=GDAL_FAST)
    mine, peer = json.loads(v_json.read_text()), json.loads(p_json.read_text())
    assert [z["count"] for z in mine] == peer["count"], "counts differ"
    assert np.allclose([z["std_dev"] for z in mine], peer["std"], rtol=1e-6, atol=1e-9), "std differs"
    print(f"\n== zonal: {SIZE} x {SIZE} Float32, {POLYGONS} polygons (counts and stds agree)")
    print(f"velmorin: {cold:.2f} s cold (first run of the process), {warm:.2f} s warm")
    print(f"GDAL + numpy: read {read:.2f} s, rasterize {rasterize:.2f} s, bincount and min/max {reduce:.2f} s")
    rows = {"velmorin zonal_stats (warm)": (warm, v_peak), "GDAL RasterizeLayer + numpy bincount": (total, p_peak)}
    try:
        import exactextract  # noqa: F401
        (seconds,), _, e_peak = run_script(EXACTEXTRACT, BAND, ZONES, env=GDAL_FAST)
        rows["exactextract (coverage-weighted)"] = (seconds, e_peak)
    except ImportError:
        print("exactextract is not installed (pip install exactextract): skipped")
    print_table(rows, warm, width=44)
    print(f"ratio GDAL + numpy / velmorin: {total / warm:.2f}; velmorin / read alone: {warm / read:.2f}")


def temporal():
    v_out, p_out = DATA / "trend_velmorin.npy", DATA / "trend_peer.npy"
    (mean, std, trend, warm), _, v_peak = run_script(VELMORIN_TEMPORAL, v_out, *STACK)
    (total, read, p_mean, p_std, p_trend), _, p_peak = run_script(GDAL_NUMPY_TEMPORAL, p_out, *STACK, env=GDAL_FAST)
    mine, peer = np.load(v_out), np.load(p_out)
    assert np.allclose(mine, peer, rtol=1e-3, atol=2e-3, equal_nan=True), "trends differ"
    print(f"\n== temporal: {SCENES} scenes of {SCENE_SIZE} x {SCENE_SIZE} Float32 (trends agree)")
    print(f"velmorin: mean {mean:.2f} s, std {std:.2f} s, trend {trend:.2f} s, trend again {warm:.2f} s "
          f"(each reads every scene and writes the in-memory result)")
    print(f"GDAL + numpy: read all scenes {read:.2f} s (in memory at once), mean {p_mean:.2f} s, "
          f"std {p_std:.2f} s, trend {p_trend:.2f} s")
    velmorin_three = mean + std + trend
    # The peer reads once for all three; velmorin reads for each.
    print_table({"velmorin mean + std + trend": (velmorin_three, v_peak),
                 "GDAL reads + numpy mean, std, trend": (total, p_peak)}, velmorin_three, width=44)
    print(f"ratio GDAL + numpy / velmorin (one op, read included): {(read + p_trend) / warm:.2f}; "
          f"velmorin trend / peer read alone: {warm / read:.2f}")


def main():
    t = time.perf_counter()
    make_inputs()
    print(f"inputs made or found in {time.perf_counter() - t:.1f} s under {DATA}")
    zonal()
    temporal()


if __name__ == "__main__":
    main()
