"""Terrain metrics, focal statistics and GLCM texture of an 8192 x 8192 Float32
DEM (tiled 512, DEFLATE with the floating-point predictor) into Float32 tiled
DEFLATE GeoTIFFs: velmorin against gdaldem with decoding and compression on
every core (terrain), scipy.ndimage read and written through GDAL with every
core (focal), both with a 2 GiB block cache, and scikit-image's graycomatrix
/ graycoprops per pixel (texture). Every tool runs in a process of its own, so
its peak memory is its own.
Usage: bench/neighbourhood.py [size]"""
import numpy as np
from osgeo import gdal

from common import DATA, GDAL_FAST, MT, OUTPUT_OPTIONS, make_source, run, run_script, size_argument, velmorin_times
from scenes import write_raster

gdal.UseExceptions()
SIZE = size_argument()
SRC = DATA / f"dem_{SIZE}_f32.tif"
# GLCM costs about 200 times a terrain metric per pixel: it runs on the top rows only.
GLCM_ROWS = max(64, SIZE // 8)
GLCM_SAMPLE = 400  # pixels timed through scikit-image


def write_dem():
    rng = np.random.default_rng(11)

    def rows_of(band, y, rows):
        yy, xx = np.mgrid[y:y + rows, 0:SIZE].astype(np.float32)
        z = 900 + 400 * np.sin(xx / 700) * np.cos(yy / 900) + 60 * np.sin((xx + 2 * yy) / 97)
        return (z + rng.normal(0, 1.5, z.shape)).astype(np.float32)
    write_raster(SRC, SIZE, 30.0, OUTPUT_OPTIONS + MT, rows_of)


SCIPY = """
import sys, time, numpy as np, scipy.ndimage as ndi
from osgeo import gdal
gdal.UseExceptions()
src, out, stat, size, options = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
t = time.perf_counter()
ds = gdal.Open(src)
z = ds.GetRasterBand(1).ReadAsArray()
read_s = time.perf_counter() - t
t = time.perf_counter()
if stat == "mean":
    r = ndi.uniform_filter(z, size, mode="nearest")
elif stat == "median":
    r = ndi.median_filter(z, size, mode="nearest")
else:  # sample standard deviation
    n = size * size
    m = ndi.uniform_filter(z.astype(np.float64), size, mode="nearest")
    m2 = ndi.uniform_filter(z.astype(np.float64) ** 2, size, mode="nearest")
    r = np.sqrt(np.maximum(m2 - m * m, 0) * (n / (n - 1))).astype(np.float32)
compute_s = time.perf_counter() - t
t = time.perf_counter()
o = gdal.GetDriverByName("GTiff").Create(out, z.shape[1], z.shape[0], 1, gdal.GDT_Float32,
                                         options.split(","))
o.SetGeoTransform(ds.GetGeoTransform()); o.SetProjection(ds.GetProjection())
o.GetRasterBand(1).WriteArray(r)
o = None
print(f"{read_s} {compute_s} {time.perf_counter() - t}")
"""

SKIMAGE = """
import sys, time, numpy as np
from osgeo import gdal
from skimage.feature import graycomatrix, graycoprops
gdal.UseExceptions()
src, rows, sample = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ds = gdal.Open(src)
z = ds.GetRasterBand(1).ReadAsArray(0, 0, ds.RasterXSize, rows)
lo, hi = float(z.min()), float(z.max())
levels = np.clip((z - lo) / (hi - lo) * 32, 0, 31).astype(np.uint8)
rng = np.random.default_rng(3)
ys = rng.integers(5, rows - 5, sample)
xs = rng.integers(5, z.shape[1] - 5, sample)
props = ["contrast", "dissimilarity", "homogeneity", "ASM", "correlation", "entropy"]
t = time.perf_counter()
for y, x in zip(ys, xs):
    m = graycomatrix(levels[y - 5:y + 6, x - 5:x + 6], [1], [0, np.pi / 4, np.pi / 2, 3 * np.pi / 4],
                     levels=32, symmetric=True, normed=True)
    [graycoprops(m, p).mean() for p in props]
print((time.perf_counter() - t) / sample)
"""


def gdaldem_cmd(processing, out, options):
    creation = OUTPUT_OPTIONS + MT
    if processing == "hillshade":  # gdaldem shades into bytes, where the float predictor does not apply
        creation = [o.replace("PREDICTOR=3", "PREDICTOR=2") for o in creation]
    cmd = ["gdaldem", processing, str(SRC), str(out), "-of", "GTiff", "-q", *options]
    for o in creation:
        cmd += ["-co", o]
    return cmd


COMPARE = """
import sys, numpy as np
from osgeo import gdal
a, b = (gdal.Open(p).ReadAsArray().astype(np.float64)[1:-1, 1:-1] for p in sys.argv[1:3])
d = np.abs((a - b + 180) % 360 - 180) if sys.argv[3] == "1" else np.abs(a - b)
print(d[(b != -9999) & (a != -9999)].max())
"""


def interior_max_difference(a_path, b_path, angles=False):
    """In a process of its own: a child starts with its parent's peak memory as its own."""
    (difference,), _, _ = run_script(COMPARE, a_path, b_path, "1" if angles else "0")
    return difference


def main():
    make_source(SRC, f"{SIZE} x {SIZE} Float32 DEM, tiled 512 DEFLATE predictor 3", write_dem)
    out, peer_out = DATA / "neighbourhood_out.tif", DATA / "neighbourhood_peer.tif"
    rows = []  # (name, velmorin warm s, velmorin peak, peer s, peer peak, note)

    terrain = [("slope", "slope", []), ("aspect", "aspect", []), ("hillshade", "hillshade", []),
               ("tri", "TRI", ["-alg", "Riley"]), ("tpi", "TPI", []), ("roughness", "roughness", [])]
    for metric, processing, options in terrain:
        (cold, warm, memory), peak = velmorin_times(f"c.terrain([{metric!r}])", SRC, out)
        _, peer_s, peer_peak = run(gdaldem_cmd(processing, peer_out, options), GDAL_FAST)
        diff = interior_max_difference(out, peer_out, angles=metric == "aspect")
        rows.append((f"terrain {metric} / gdaldem", warm, peak, peer_s, peer_peak,
                     f"compute {memory:.2f} s, cold {cold:.2f} s; max |diff| {diff:.3g}"))

    focal = [("mean", 11), ("median", 5), ("std", 3)]
    for stat, size in focal:
        (cold, warm, memory), peak = velmorin_times(f"c.focal({stat!r}, {size // 2})", SRC, out)
        (read_s, compute_s, write_s), _, peer_peak = run_script(SCIPY, SRC, peer_out, stat, size,
                                                                ",".join(OUTPUT_OPTIONS + MT), env=GDAL_FAST)
        peer_s = read_s + compute_s + write_s  # without the interpreter's start
        note = (f"compute {memory:.2f} s; scipy read {read_s:.2f} + filter {compute_s:.2f} + "
                f"write {write_s:.2f} s")
        if stat == "median":
            note += " (velmorin: 256-bin estimate)"
        rows.append((f"focal {stat} {size}x{size} / scipy.ndimage", warm, peak, peer_s, peer_peak, note))

    print(f"\n{'case':40s} {'velmorin s':>10s} {'peak MiB':>9s} {'peer s':>8s} {'peak MiB':>9s} "
          f"{'peer / velmorin':>16s}  where the time goes")
    for name, v_s, v_peak, p_s, p_peak, note in rows:
        print(f"{name:40s} {v_s:10.2f} {v_peak:9.0f} {p_s:8.2f} {p_peak:9.0f} {p_s / v_s:16.2f}  {note}")

    crop = DATA / f"dem_{SIZE}_top_{GLCM_ROWS}.tif"
    gdal.Translate(str(crop), str(SRC), srcWin=[0, 0, SIZE, GLCM_ROWS],
                   creationOptions=["TILED=YES", "COMPRESS=DEFLATE", "PREDICTOR=3"])
    (seconds,), peak = velmorin_times("c.texture([], 11, 32)", crop, out, saves=0)
    per_pixel = seconds / (SIZE * GLCM_ROWS)
    print(f"\nGLCM window 11, 32 levels, 4 directions averaged, 18 features, {SIZE} x {GLCM_ROWS} to "
          f"memory: {seconds:.2f} s, {per_pixel * 1e6:.3f} us a pixel, peak {peak:.0f} MiB")
    try:
        import skimage  # noqa: F401
        (sk,), _, sk_peak = run_script(SKIMAGE, SRC, GLCM_ROWS, GLCM_SAMPLE)
        print(f"scikit-image graycomatrix + graycoprops (6 features), {GLCM_SAMPLE} pixels: "
              f"{sk * 1e6:.1f} us a pixel, peak {sk_peak:.0f} MiB; ratio per pixel {sk / per_pixel:.0f}")
        print("(scikit-image counts only the pairs inside each window, velmorin also the neighbours "
              "just outside it, so the values differ slightly)")
    except ImportError:
        print("scikit-image is not installed (pip install scikit-image): GLCM peer skipped")
    for path in (out, peer_out, crop):
        path.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
