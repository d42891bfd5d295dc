"""Focal statistics, terrain metrics and GLCM texture against independent references:
scipy.ndimage, gdaldem, the curvature formulas and a numpy GLCM of one window."""
import numpy as np
import pytest
import scipy.ndimage as ndi
from osgeo import gdal

import velmorin
from conftest import read_tiff, write_tiff

H, W = 57, 64  # odd sizes; 4-row strips make 8 and more chunks


def dem(rng, h=H, w=W):
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    z = 500 + 60 * np.sin(x / 6.0) * np.cos(y / 8.0) + 25 * np.cos((x + y) / 11.0)
    return (z + rng.normal(0, 2, (h, w))).astype(np.float32)


def strips(tmp_path, name, data, rows=4, **kw):
    return write_tiff(tmp_path / name, data, block=(data.shape[-1], rows), **kw)


def with_nodata(path, value):
    ds = gdal.Open(path, gdal.GA_Update)
    for b in range(ds.RasterCount):
        ds.GetRasterBand(b + 1).SetNoDataValue(value)
    ds = None
    return path


def footprint(radius, shape):
    dy, dx = np.mgrid[-radius:radius + 1, -radius:radius + 1]
    return np.ones_like(dx, bool) if shape == "square" else dx * dx + dy * dy <= radius * radius


# ---- focal statistics ------------------------------------------------------------------------

def histogram_median(lo, hi, kth):
    """The kernel's median for radius 2 and more: the centre of the 256-bin bin of the k-th value."""
    lo, hi, kth = (np.float32(v) for v in (lo, hi, kth))
    rng = hi - lo
    b = np.clip(np.floor((kth - lo) / np.where(rng > 0, rng, 1) * 256), 0, 255)
    return np.where(rng < 1e-10, lo, lo + rng * ((b + 0.5) / 256)).astype(np.float32)


def scipy_focal(a, stat, radius, shape):
    """Edges repeated (mode "nearest"), as clamp_border=True asks."""
    fp = footprint(radius, shape)
    n = fp.sum()
    x = a.astype(np.float64)
    s = ndi.correlate(x, fp.astype(float), mode="nearest")
    s2 = ndi.correlate(x * x, fp.astype(float), mode="nearest")
    lo = ndi.minimum_filter(x, footprint=fp, mode="nearest")
    hi = ndi.maximum_filter(x, footprint=fp, mode="nearest")
    var = (s2 - s * s / n) / (n - 1)
    if stat == "median":
        if radius == 1:
            return ndi.median_filter(x, size=3, mode="nearest")
        kth = ndi.rank_filter(x, (n + 1) // 2 - 1, footprint=fp, mode="nearest")
        return histogram_median(lo, hi, kth)
    return {"mean": s / n, "sum": s, "min": lo, "max": hi, "range": hi - lo,
            "variance": var, "std": np.sqrt(np.maximum(var, 0))}[stat]


def sample(spread, v):
    """Sample spread; 0 for a single value, NaN for none."""
    n = np.count_nonzero(~np.isnan(v))
    return spread(v, ddof=1) if n > 1 else (0.0 if n == 1 else np.nan)


NAN_STATS = {"mean": np.nanmean, "sum": np.nansum, "min": np.nanmin, "max": np.nanmax,
             "range": lambda v: np.nanmax(v) - np.nanmin(v),
             "variance": lambda v: sample(np.nanvar, v), "std": lambda v: sample(np.nanstd, v)}


def nan_aware_focal(a, stat, radius, shape, mode):
    """Window pixels that are NaN, or beyond the image with mode "constant", are left out."""
    with np.errstate(all="ignore"):
        return ndi.generic_filter(a.astype(np.float64), NAN_STATS[stat],
                                  footprint=footprint(radius, shape), mode=mode, cval=np.nan)


@pytest.mark.parametrize("stat,radius,shape", [
    ("mean", 1, "square"), ("sum", 2, "circle"), ("min", 3, "square"), ("max", 4, "circle"),
    ("std", 1, "square"), ("variance", 2, "square"), ("range", 5, "circle"), ("mean", 0, "square"),
    ("median", 1, "square"), ("median", 2, "circle"), ("mean", 11, "square"),
])
def test_focal_with_repeated_edges_matches_scipy(tmp_path, rng, stat, radius, shape):
    a = rng.uniform(0, 100, (H, W)).astype(np.float32)
    got = velmorin.open(strips(tmp_path, "src.tif", a)).focal(stat, radius, shape).to_memory().data()
    if radius == 0:
        want = np.zeros_like(a) if stat in ("std", "variance", "range") else a
    else:
        want = scipy_focal(a, stat, radius, shape)
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-3)


@pytest.mark.parametrize("stat", ["mean", "sum", "min", "max", "std", "variance", "range"])
@pytest.mark.parametrize("clamp_border,shape", [(False, "square"), (False, "circle"), (True, "square")])
def test_focal_leaves_out_nodata_and_without_clamp_the_outside(tmp_path, rng, stat, clamp_border, shape):
    a = rng.uniform(0, 100, (23, 19)).astype(np.float32)
    a[rng.random(a.shape) < 0.1] = -9999
    a[5:9, 6:10] = -9999  # a hole larger than the 3 x 3 windows inside it
    src = with_nodata(strips(tmp_path, "src.tif", a, rows=3), -9999)
    got = velmorin.open(src).focal(stat, 2, shape, clamp_border).to_memory().data()
    want = nan_aware_focal(np.where(a == -9999, np.nan, a), stat, 2, shape,
                           "nearest" if clamp_border else "constant")
    np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-3)


def test_focal_window_without_data_is_nan(tmp_path):
    a = np.full((9, 9), 5.0, np.float32)
    a[2:7, 2:7] = -9999
    src = with_nodata(strips(tmp_path, "src.tif", a, rows=2), -9999)
    got = velmorin.open(src).focal("mean", 1).to_memory().data()
    assert np.isnan(got[3:6, 3:6]).all()
    assert (got[np.isfinite(got)] == 5.0).all() and np.isfinite(got[2, 2])


# ---- terrain metrics -------------------------------------------------------------------------

def gdaldem(tmp_path, src, processing, **options):
    """gdaldem's values and where it has them (it leaves the edges nodata)."""
    out = str(tmp_path / f"gdaldem_{processing}.tif")
    gdal.DEMProcessing(out, src, processing, format="GTiff", **options)
    ds = gdal.Open(out)
    band = ds.GetRasterBand(1)
    values = band.ReadAsArray().astype(np.float64)
    nodata = band.GetNoDataValue()
    return values, (values != nodata) if nodata is not None else np.ones(values.shape, bool)


def angle_difference(a, b):
    return np.abs((a - b + 180.0) % 360.0 - 180.0)


TERRAIN_CASES = [
    # (metric, terrain arguments, gdaldem processing, gdaldem options, tolerance)
    ("slope", {}, "slope", {}, 1e-3),
    ("slope", {"unit": "percent"}, "slope", {"slopeFormat": "percent"}, 1e-3),
    ("slope", {"method": "zevenbergen"}, "slope", {"alg": "ZevenbergenThorne"}, 1e-3),
    ("aspect", {}, "aspect", {}, 1e-2),
    ("aspect", {"method": "zevenbergen"}, "aspect", {"alg": "ZevenbergenThorne"}, 1e-2),
    # gdaldem shades 1 + 254 cos and stores bytes: within 1.5 of 255 cos.
    ("hillshade", {}, "hillshade", {}, 1.5),
    ("hillshade", {"sun_azimuth": 45.0}, "hillshade", {"azimuth": 45}, 1.5),
    ("hillshade", {"sun_azimuth": 135.0, "sun_altitude": 30.0}, "hillshade",
     {"azimuth": 135, "altitude": 30}, 1.5),
    ("hillshade", {"sun_azimuth": 200.0, "sun_altitude": 60.0}, "hillshade",
     {"azimuth": 200, "altitude": 60}, 1.5),
    ("tri", {}, "TRI", {"alg": "Riley"}, 1e-3),
    ("tpi", {}, "TPI", {}, 1e-3),
    ("roughness", {}, "roughness", {}, 1e-3),
]


@pytest.mark.parametrize("metric,args,processing,options,tolerance", TERRAIN_CASES)
def test_terrain_matches_gdaldem(tmp_path, rng, metric, args, processing, options, tolerance):
    src = strips(tmp_path, "dem.tif", dem(rng))
    got = velmorin.open(src).terrain([metric], **args).to_memory().data()
    want, valid = gdaldem(tmp_path, src, processing, **options)
    assert valid.sum() >= (H - 2) * (W - 2)
    diff = angle_difference(got, want) if metric == "aspect" else np.abs(got - want)
    assert diff[valid].max() <= tolerance


def test_aspect_faces_down_slope_and_hillshade_is_lit_from_the_compass_azimuth(tmp_path):
    y, x = np.mgrid[0:12, 0:12].astype(np.float32)
    rises_east = write_tiff(tmp_path / "east.tif", 10 * x)  # faces west
    rises_north = write_tiff(tmp_path / "north.tif", -10 * y)  # rows run south; faces south
    for src, facing in ((rises_east, 270.0), (rises_north, 180.0)):
        chain = velmorin.open(src)
        np.testing.assert_allclose(chain.terrain(["aspect"]).to_memory().data(), facing, atol=1e-3)
        lit = chain.terrain(["hillshade"], sun_azimuth=facing).to_memory().data()
        dark = chain.terrain(["hillshade"], sun_azimuth=(facing + 180) % 360).to_memory().data()
        assert (lit > dark + 50).all()


def test_curvatures_match_their_formulas_on_a_quadratic_surface(tmp_path):
    cx, cy = 2.0, 3.0  # x eastwards along columns, y southwards along rows
    y, x = np.mgrid[-10:11, -12:13].astype(np.float64)
    X, Y = x * cx, y * cy
    a, b, c, g, h = 0.004, -0.003, 0.002, 0.3, -0.2
    z = a * X * X + b * Y * Y + c * X * Y + g * X + h * Y
    src = write_tiff(tmp_path / "quadratic.tif", z.astype(np.float32), epsg=None,
                     geotransform=(0.0, cx, 0.0, 0.0, 0.0, -cy))
    got = velmorin.open(src).terrain(["prof_curv", "plan_curv", "total_curv"]).to_memory().data()
    zx, zy = 2 * a * X + c * Y + g, 2 * b * Y + c * X + h
    zxx, zyy, zxy = 2 * a, 2 * b, c
    s = zx * zx + zy * zy
    profile = -(zxx * zx * zx + zyy * zy * zy + 2 * zxy * zx * zy) / s
    plan = -(zxx * zy * zy + zyy * zx * zx - 2 * zxy * zx * zy) / s
    total = np.full_like(z, zxx + zyy)
    inner = (slice(1, -1), slice(1, -1))  # edge windows repeat rows and columns
    for plane, want in zip(got, (profile, plan, total)):
        np.testing.assert_allclose(plane[inner], want[inner], rtol=2e-3, atol=2e-5)


def test_terrain_window_with_nodata_is_nan(tmp_path, rng):
    z = dem(rng, 16, 16)
    z[7, 9] = -32768
    src = with_nodata(strips(tmp_path, "dem.tif", z), -32768)
    got = velmorin.open(src).terrain(["slope", "tpi"]).to_memory().data()
    near = np.zeros(z.shape, bool)
    near[6:9, 8:11] = True
    assert np.isnan(got[:, near]).all() and np.isfinite(got[:, ~near]).all()


# ---- GLCM texture ----------------------------------------------------------------------------

DIRECTIONS = [(1, 0), (1, 1), (0, 1), (-1, 1)]
EPS = 1e-10


def glcm_counts(a, x, y, window, levels, val_min, val_max, d):
    """Co-occurrence counts of the window centred on (x, y), pairs with no data not counted.
    Rows beyond the image are copies of its edge rows (a chunk's halo); a column is clamped
    to the image, and its neighbour clamped again after the offset."""
    h = window // 2
    rows, cols = a.shape
    scale = 1.0 / (val_max - val_min) if val_max > val_min else 1.0
    def level(v):
        return int(np.clip((v - val_min) * scale * levels, 0, levels - 1))
    counts = np.zeros((levels, levels))
    for wy in range(window):
        for wx in range(window):
            r, r2 = (np.clip(y - h + wy + dy, 0, rows - 1) for dy in (0, d[1]))
            c = np.clip(x - h + wx, 0, cols - 1)
            c2 = np.clip(c + d[0], 0, cols - 1)
            va, vb = a[r, c], a[r2, c2]
            if np.isnan(va) or np.isnan(vb):
                continue
            counts[level(va), level(vb)] += 1
            counts[level(vb), level(va)] += 1
    return counts


def glcm_features(counts):
    """The 18 features, in band order, in float64."""
    L = counts.shape[0]
    P = counts / counts.sum()
    i, j = np.mgrid[0:L, 0:L].astype(np.float64)
    px, py = P.sum(1), P.sum(0)
    k = np.arange(L, dtype=np.float64)
    mx, my = (k * px).sum(), (k * py).sum()
    sx = np.sqrt(max(((k - mx) ** 2 * px).sum(), EPS))
    sy = np.sqrt(max(((k - my) ** 2 * py).sum(), EPS))
    p_sum = np.bincount((i + j).astype(int).ravel(), P.ravel(), 2 * L)
    p_diff = np.bincount(np.abs(i - j).astype(int).ravel(), P.ravel(), L)
    def entropy(q):
        q = q[q > EPS]
        return -(q * np.log2(q)).sum()
    hxy, hx, hy = entropy(P.ravel()), entropy(px), entropy(py)
    pxy = np.outer(px, py) + EPS
    hxy1 = -(P * np.log2(pxy)).sum()
    hxy2 = -(pxy * np.log2(pxy)).sum()
    sum_average = (np.arange(2 * L) * p_sum).sum()
    imc2 = 1 - np.exp(-2 * (hxy2 - hxy))
    return np.array([
        (P * P).sum(), ((i - j) ** 2 * P).sum(),
        ((i * j * P).sum() - mx * my) / (sx * sy) if sx * sy > EPS else 0.0,
        ((i - mx) ** 2 * P).sum(), (P / (1 + (i - j) ** 2)).sum(), sum_average,
        ((np.arange(2 * L) - sum_average) ** 2 * p_sum).sum(), entropy(p_sum), hxy,
        (k * k * p_diff).sum(), entropy(p_diff), (np.abs(i - j) * P).sum(), (i * j * P).sum(),
        P.max(), ((i + j - mx - my) ** 3 * P).sum(), ((i + j - mx - my) ** 4 * P).sum(),
        (hxy - hxy1) / max(hx, hy) if max(hx, hy) > EPS else 0.0,
        np.sqrt(imc2) if imc2 > 0 else 0.0,
    ])


def close_features(got, want):
    np.testing.assert_allclose(got, want, rtol=2e-3, atol=2e-3)


PIXELS = [(10, 20), (0, 0), (W - 1, H - 1), (33, 3), (5, H - 2)]  # inside, corners, near edges


@pytest.mark.parametrize("window,levels,val_range", [(5, 8, (0.0, 100.0)), (3, 16, (20.0, 80.0)),
                                                     (7, 5, (0.0, 0.0))])
def test_glcm_features_match_a_numpy_glcm_of_one_window(tmp_path, rng, window, levels, val_range):
    a = rng.uniform(0, 100, (H, W)).astype(np.float32)
    a[rng.random(a.shape) < 0.05] = -1  # no data
    src = with_nodata(strips(tmp_path, "src.tif", a, rows=4), -1)
    vmin, vmax = val_range
    chain = velmorin.open(src)
    average = chain.texture([], window, levels, "average", False, vmin, vmax).to_memory().data()
    separate = chain.texture([], window, levels, "separate", False, vmin, vmax).to_memory().data()
    assert average.shape == (18, H, W) and separate.shape == (72, H, W)
    values = np.where(a == -1, np.nan, a)
    if vmin == vmax == 0.0:  # the band's own range, without its no data
        vmin, vmax = float(np.nanmin(values)), float(np.nanmax(values))
    for x, y in PIXELS:
        per_direction = [glcm_features(glcm_counts(values, x, y, window, levels, vmin, vmax, d))
                         for d in DIRECTIONS]
        for d, want in enumerate(per_direction):
            close_features(separate[18 * d:18 * d + 18, y, x], want)
        close_features(average[:, y, x], np.mean(per_direction, axis=0))


@pytest.mark.parametrize("val_range", [(0.0, 30.0), (0.0, 0.0)])
def test_glcm_log_scale_and_a_window_without_data(tmp_path, rng, val_range):
    a = rng.uniform(0.5, 1000, (20, 21)).astype(np.float32)
    a[8:15, 8:15] = -1
    src = with_nodata(strips(tmp_path, "src.tif", a, rows=3), -1)
    got = velmorin.open(src).texture([], 3, 8, "average", True, *val_range).to_memory().data()
    assert np.isnan(got[:, 10:13, 10:13]).all()
    logged = np.where(a == -1, np.nan, 10 * np.log10(np.abs(a)))
    vmin, vmax = val_range
    if vmin == vmax == 0.0:  # the automatic range is that of the values quantised: logged
        vmin, vmax = float(np.nanmin(logged)), float(np.nanmax(logged))
    for x, y in [(3, 3), (7, 9), (20, 19)]:
        want = np.mean([glcm_features(glcm_counts(logged, x, y, 3, 8, vmin, vmax, d))
                        for d in DIRECTIONS], axis=0)
        close_features(got[:, y, x], want)



def test_glcm_automatic_range_is_the_band_stored_statistics_when_it_has_them(tmp_path, rng):
    a = rng.uniform(0, 100, (H, W)).astype(np.float32)
    src = strips(tmp_path, "src.tif", a, rows=4)
    ds = gdal.Open(src, gdal.GA_Update)
    ds.GetRasterBand(1).SetStatistics(20.0, 80.0, 50.0, 10.0)
    ds = None
    chain = velmorin.open(src)
    automatic = chain.texture([], 3, 8, "average", False, 0.0, 0.0).to_memory().data()
    stored = chain.texture([], 3, 8, "average", False, 20.0, 80.0).to_memory().data()
    np.testing.assert_array_equal(automatic, stored)

# ---- chunks, outputs and refusals ------------------------------------------------------------

NEIGHBOURHOODS = {
    "focal": lambda c: c.focal("median", 3, "circle"),
    "focal without clamp": lambda c: c.focal("std", 2, "square", False),
    "terrain": lambda c: c.terrain(["slope", "aspect", "hillshade", "tri", "tpi", "roughness",
                                    "prof_curv", "plan_curv", "total_curv"]),
    "texture": lambda c: c.texture([], 7, 16, "separate"),
}


@pytest.mark.parametrize("name", NEIGHBOURHOODS)
def test_one_chunk_and_many_chunks_agree(tmp_path, rng, name):
    z = dem(rng)
    z[rng.random(z.shape) < 0.02] = -1
    one = with_nodata(strips(tmp_path, "one.tif", z, rows=H), -1)  # one block: one chunk
    many = with_nodata(strips(tmp_path, "many.tif", z, rows=2), -1)  # 2-row blocks: many chunks
    build = NEIGHBOURHOODS[name]
    a = build(velmorin.open(one)).to_memory().data()
    b = build(velmorin.open(many)).to_memory().data()
    np.testing.assert_allclose(a, b, rtol=1e-6, atol=1e-6)


def streamed(chain):
    queue = chain.iter_begin(buf_chunks=2)
    strips_by_row = {}
    while (chunk := queue.next()) is not None:
        strips_by_row[chunk["y_offset"]] = chunk["data"]
    parts = [strips_by_row[row] for row in sorted(strips_by_row)]
    return np.concatenate(parts, axis=-2)


@pytest.mark.parametrize("bands,build", [
    (3, lambda c: c.terrain(["hillshade", "slope", "tpi"])),
    (18, lambda c: c.texture(["entropy"], 3, 8)),
    (1, lambda c: c.focal("max", 1)),
])
def test_every_output_holds_every_band(tmp_path, rng, bands, build):
    src = strips(tmp_path, "dem.tif", dem(rng), rows=4)
    chain = build(velmorin.open(src))
    memory = chain.to_memory().data()
    out = tmp_path / "out.tif"
    chain.save_local(str(out))
    ds, saved = read_tiff(out)
    assert ds.RasterCount == bands
    assert memory.shape == ((bands, H, W) if bands > 1 else (H, W))
    np.testing.assert_array_equal(saved, memory)
    np.testing.assert_array_equal(streamed(chain), memory)


def test_terrain_planes_come_in_metric_bit_order(tmp_path, rng):
    src = strips(tmp_path, "dem.tif", dem(rng))
    both = velmorin.open(src).terrain(["hillshade", "slope"]).to_memory().data()
    for plane, metric in zip(both, ["slope", "hillshade"]):
        np.testing.assert_array_equal(plane, velmorin.open(src).terrain([metric]).to_memory().data())


def test_nodata_of_the_source_makes_nan_the_nodata_of_the_output(tmp_path, rng):
    z = dem(rng)
    z[3, 3] = -9999
    src = with_nodata(strips(tmp_path, "dem.tif", z), -9999)
    out = tmp_path / "out.tif"
    velmorin.open(src).terrain(["slope", "aspect"]).save_local(str(out))
    ds, saved = read_tiff(out)
    assert all(np.isnan(ds.GetRasterBand(b).GetNoDataValue()) for b in (1, 2))
    assert np.isnan(saved[:, 2:5, 2:5]).all()


@pytest.mark.parametrize("build,message", [
    (lambda c: c.focal("mean", -1), "focal: radius must be 0 or more"),
    (lambda c: c.texture([], 10), "texture: window must be an odd number of 1 or more"),
    (lambda c: c.texture([], 0), "texture: window must be an odd number of 1 or more"),
    (lambda c: c.texture([], 11, 0), "texture: levels must be from 1 to 128"),
    (lambda c: c.texture([], 11, 129), "texture: levels must be from 1 to 128"),
])
def test_arguments_the_engine_cannot_serve_are_refused_when_built(tmp_path, rng, build, message):
    chain = velmorin.open(strips(tmp_path, "dem.tif", dem(rng)))
    with pytest.raises(RuntimeError) as info:
        build(chain)
    assert str(info.value) == message


COMBINED = "cannot be combined with {} in one chain: focal, terrain and texture operations run alone"


@pytest.mark.parametrize("build,other", [
    (lambda c: c.algebra("B1 * 2").focal(), 'algebra("B1 * 2")'),
    (lambda c: c.terrain().algebra("B1 + 1"), 'algebra("B1 + 1")'),
    (lambda c: c.terrain(["slope", "tpi"]).algebra("B1"), 'algebra("B1")'),
    (lambda c: c.texture().clip('{"type": "Point", "coordinates": [0, 0]}'), "clip()"),
    (lambda c: c.focal().reproject("EPSG:4326"), "reproject()"),
    (lambda c: c.focal().terrain(), "terrain()"),
])
def test_chains_the_engine_would_compute_wrongly_are_refused_before_any_file(tmp_path, rng, build,
                                                                              other):
    chain = build(velmorin.open(strips(tmp_path, "dem.tif", dem(rng))))
    out = tmp_path / "never.tif"
    for run in (lambda: chain.save_local(str(out)), chain.to_memory, lambda: chain.iter_begin().next()):
        with pytest.raises(RuntimeError) as info:
            run()
        assert COMBINED.format(other) in str(info.value)
        assert "Save the result of" in str(info.value)
    assert not out.exists()


def test_a_band_reference_chooses_the_band(tmp_path, rng):
    bands = rng.uniform(0, 100, (3, 17, 15)).astype(np.float32)
    src = write_tiff(tmp_path / "three.tif", bands)
    got = velmorin.open(src).algebra("B2").focal("max", 1).to_memory().data()
    np.testing.assert_array_equal(got, ndi.maximum_filter(bands[1], size=3, mode="nearest"))
