"""Reprojection: centre sampling against numpy and gdalwarp, nodata, algebra and clip after the warp."""
import json

import numpy as np
import pytest
from osgeo import gdal, ogr, osr

import velmorin
from conftest import ORIGIN, UTM33, write_tiff

NODATA = -9999.0


def field(h, w):
    """Smooth values that change by at most about 7 per pixel, so bilinear results can be compared."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    return (np.sin(x / 17) * 50 + np.cos(y / 11) * 40 + x * 0.3 + 500).astype(np.float32)


def extent(chain):
    info = chain.get_info()
    gt, w, h = info["geotransform"], info["width"], info["height"]
    return info, (gt[0], gt[3] + h * gt[5], gt[0] + w * gt[1], gt[3])


def reproject(path, crs, resampling="nearest", res=(0, 0), te=None, nodata=NODATA, expression="B1"):
    bounds = dict(te_xmin=te[0], te_ymin=te[1], te_xmax=te[2], te_ymax=te[3]) if te else {}
    return velmorin.open(path).reproject(crs, res_x=res[0], res_y=res[1], resampling=resampling, nodata=nodata,
                                         **bounds).algebra(expression)


def centre_sampling(src, gt_src, gt_dst, shape, resampling):
    """Target pixel centres in source pixels (same CRS, no rotation), sampled the way a texture does."""
    r, c = np.mgrid[0:shape[0], 0:shape[1]] + 0.5
    sx = (gt_dst[0] + c * gt_dst[1] - gt_src[0]) / gt_src[1]
    sy = (gt_dst[3] + r * gt_dst[5] - gt_src[3]) / gt_src[5]
    h, w = src.shape
    inside = (sx >= 0) & (sy >= 0) & (sx < w) & (sy < h)
    if resampling == "nearest":
        out = src[np.clip(np.floor(sy).astype(int), 0, h - 1), np.clip(np.floor(sx).astype(int), 0, w - 1)]
    else:
        u, v = sx - 0.5, sy - 0.5
        i, j = np.floor(u).astype(int), np.floor(v).astype(int)
        fx, fy = u - i, v - j
        at = lambda jj, ii: src[np.clip(jj, 0, h - 1), np.clip(ii, 0, w - 1)].astype(np.float64)
        out = ((1 - fx) * (1 - fy) * at(j, i) + fx * (1 - fy) * at(j, i + 1) + (1 - fx) * fy * at(j + 1, i)
               + fx * fy * at(j + 1, i + 1))
    return np.where(inside, out, NODATA).astype(np.float32)


@pytest.mark.parametrize("resampling", ["nearest", "bilinear"])
def test_identity_reproduces_the_source(tmp_path, four_bands, resampling):
    path = write_tiff(tmp_path / "src.tif", four_bands, tiled=True, block=(64, 64))
    h, w = four_bands.shape[1:]
    te = (ORIGIN[0], ORIGIN[3] - 30 * h, ORIGIN[0] + 30 * w, ORIGIN[3])
    out = reproject(path, "EPSG:32633", resampling, (30, 30), te, expression="B3").to_memory().data()
    np.testing.assert_array_equal(out, four_bands[2])


# Origins a third of a source pixel off, so no centre falls on a pixel edge,
# and the first and last target pixels outside the source.
@pytest.mark.parametrize("factor", [2.0, 0.5, 0.37])
@pytest.mark.parametrize("resampling", ["nearest", "bilinear"])
def test_other_resolutions_sample_at_pixel_centres(tmp_path, resampling, factor):
    data = field(301, 257)
    path = write_tiff(tmp_path / "src.tif", data, block=(257, 16))
    te = (ORIGIN[0] - 40, ORIGIN[3] - 30 * 301 - 40, ORIGIN[0] + 30 * 257 + 40, ORIGIN[3] + 40)
    chain = reproject(path, "EPSG:32633", resampling, (30 * factor, 30 * factor), te)
    info = chain.get_info()
    out = chain.to_memory().data()
    ref = centre_sampling(data, ORIGIN, info["geotransform"], out.shape, resampling)
    if resampling == "nearest":
        np.testing.assert_array_equal(out, ref)
    else:  # the texture unit's weights have 8 fractional bits
        np.testing.assert_allclose(out, ref, atol=0.05)
    assert (out == NODATA).any() and (out != NODATA).any()


def test_a_target_taller_than_one_launch_is_warped_whole(tmp_path):
    data = np.arange(16, dtype=np.float32).reshape(4, 4)
    path = write_tiff(tmp_path / "src.tif", data)
    rows = 1_100_000  # beyond the 1,048,560 rows of one launch
    te = (ORIGIN[0], ORIGIN[3] - 120, ORIGIN[0] + 120, ORIGIN[3])
    chain = reproject(path, "EPSG:32633", "nearest", (120, 120 / rows), te)
    out = chain.to_memory().data()
    assert out.shape == (rows, 1)
    np.testing.assert_array_equal(out, centre_sampling(data, ORIGIN, chain.get_info()["geotransform"], out.shape,
                                                       "nearest"))


def test_a_second_run_reuses_the_pool_and_agrees(tmp_path, four_bands):
    path = write_tiff(tmp_path / "src.tif", four_bands)
    chain = reproject(path, "EPSG:4326", "bilinear", expression="B1 + B2")
    first = chain.to_memory().data()
    np.testing.assert_array_equal(chain.to_memory().data(), first)
    # After another engine's run and a run of another shape the pool is rebuilt.
    velmorin.open(path).algebra("B1").to_memory()
    reproject(path, "EPSG:4326", "nearest", expression="B4").to_memory()
    np.testing.assert_array_equal(chain.to_memory().data(), first)


def test_a_clipped_run_of_taller_chunks_of_the_same_size_rebuilds_the_pool(tmp_path):
    # 2,000 x 512 and 1,000 x 1,024 targets: chunks of the same pixel count
    # and windows of the whole source, but twice the span rows of a clip.
    data = field(100, 100)
    path = write_tiff(tmp_path / "src.tif", data)
    x0, y0 = ORIGIN[0], ORIGIN[3]
    ring = [[x0, y0], [x0 + 3000, y0], [x0 + 3000, y0 - 1500], [x0, y0 - 1500], [x0, y0]]
    clip = json.dumps({"type": "Polygon", "coordinates": [ring]})

    def clipped(w, h):
        return reproject(path, "EPSG:32633", "nearest", (30, 30), (x0, y0 - 30 * h, x0 + 30 * w, y0)).clip(clip)

    clipped(2000, 512).to_memory()
    out = clipped(1000, 1024).to_memory().data()
    expected = np.zeros((1024, 1000), np.float32)
    expected[:50, :100] = data[:50]
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("nodata", [NODATA, 7.5])
def test_pixels_without_data_are_the_nodata_value_the_file_declares(tmp_path, four_bands, nodata):
    bands = four_bands.copy()
    bands[0, 100:110, 50:60] = 0.0
    path = write_tiff(tmp_path / "src.tif", bands)
    ds = gdal.Open(path, gdal.GA_Update)
    ds.GetRasterBand(1).SetNoDataValue(0.0)
    ds = None
    h, w = bands.shape[1:]
    # The source's grid with 100 columns and 120 rows more on every side.
    ox, oy = 100, 120
    te = (ORIGIN[0] - 30 * ox, ORIGIN[3] - 30 * (h + oy), ORIGIN[0] + 30 * (w + ox), ORIGIN[3] + 30 * oy)
    out_path = str(tmp_path / "out.tif")
    reproject(path, "EPSG:32633", "nearest", (30, 30), te, nodata=nodata, expression="B1 * 2").save_local(out_path)
    out_ds = gdal.Open(out_path)
    assert out_ds.GetRasterBand(1).GetNoDataValue() == nodata
    out = out_ds.ReadAsArray()
    expected = np.full((h + 2 * oy, w + 2 * ox), nodata, np.float32)
    inner = bands[0] * 2
    inner[100:110, 50:60] = nodata
    expected[oy:oy + h, ox:ox + w] = inner
    np.testing.assert_array_equal(out, expected)


def test_algebra_and_clip_apply_after_the_warp(tmp_path, four_bands):
    path = write_tiff(tmp_path / "src.tif", four_bands)
    # The source's outline with a margin of a tenth on every side.
    _, (xmin, ymin, xmax, ymax) = extent(reproject(path, "EPSG:4326"))
    dx, dy = (xmax - xmin) / 10, (ymax - ymin) / 10
    xmin, ymin, xmax, ymax = xmin - dx, ymin - dy, xmax + dx, ymax + dy
    chain = reproject(path, "EPSG:4326", "nearest", te=(xmin, ymin, xmax, ymax), expression="B1 * 2")
    info, _ = extent(chain)
    plain = chain.to_memory().data()
    # A triangle in target coordinates, reaching outside the source.
    ring = [[xmin - 1, ymin - 1], [xmax, ymin + (ymax - ymin) / 3], [xmin + (xmax - xmin) / 2, ymax], [xmin - 1, ymin - 1]]
    clipped = chain.clip(json.dumps({"type": "Polygon", "coordinates": [ring]})).to_memory().data()
    # Inside the clip the warped values are doubled (nodata stays nodata); outside it is 0.
    ds = gdal.GetDriverByName("MEM").Create("", plain.shape[1], plain.shape[0], 1, gdal.GDT_Byte)
    ds.SetGeoTransform(info["geotransform"])
    geometry = ogr.CreateGeometryFromJson(json.dumps({"type": "Polygon", "coordinates": [ring]}))
    layer_ds = ogr.GetDriverByName("Memory").CreateDataSource("")
    layer = layer_ds.CreateLayer("clip")
    feature = ogr.Feature(layer.GetLayerDefn())
    feature.SetGeometry(geometry)
    layer.CreateFeature(feature)
    gdal.RasterizeLayer(ds, [1], layer, burn_values=[1])
    mask = ds.ReadAsArray().astype(bool)
    assert mask.any() and (~mask).any() and (plain == NODATA).any()
    np.testing.assert_array_equal(clipped, np.where(mask, plain, 0.0))
    inside = plain != NODATA
    nearest = reproject(path, "EPSG:4326", "nearest", te=(xmin, ymin, xmax, ymax)).to_memory().data()
    np.testing.assert_array_equal(plain[inside], nearest[inside] * 2)


def test_verbose_prints_the_thread_line_then_progress(tmp_path, four_bands, capfd):
    path = write_tiff(tmp_path / "src.tif", four_bands)
    reproject(path, "EPSG:4326").save_local(str(tmp_path / "out.tif"), verbose=True)
    out = capfd.readouterr().out
    first, rest = out.split("\n", 1)
    assert first.startswith("[Reproject] Using ") and first.endswith(" MB VRAM budget.")
    threads = int(first.split()[2])
    assert threads >= 1
    assert rest.startswith("0") and rest.rstrip().endswith("100 - done.")
    reproject(path, "EPSG:4326").save_local(str(tmp_path / "quiet.tif"))
    assert capfd.readouterr().out == ""


def test_a_source_geotransform_that_cannot_be_inverted_is_refused(tmp_path, four_bands):
    path = write_tiff(tmp_path / "src.tif", four_bands, geotransform=(500000, 30, 30, 4100000, 30, 30))
    with pytest.raises(RuntimeError, match="^reproject: the source's geotransform cannot be inverted$"):
        reproject(path, "EPSG:4326").to_memory()


# --- against gdalwarp, on the grid get_info() reports -------------------------------------------


def gdalwarp(path, info, bounds, resampling):
    ds = gdal.Warp("", path, format="MEM", dstSRS=info["crs"], outputBounds=bounds,
                   xRes=info["geotransform"][1], yRes=-info["geotransform"][5],
                   resampleAlg={"nearest": "near"}[resampling] if resampling == "nearest" else resampling,
                   dstNodata=NODATA, errorThreshold=0, outputType=gdal.GDT_Float32)
    return ds.ReadAsArray()


def exact_source_positions(path, info):
    """Source pixel coordinates of every target pixel centre, transformed one by one."""
    ds = gdal.Open(path)
    sgt = ds.GetGeoTransform()
    source, target = osr.SpatialReference(), osr.SpatialReference()
    source.ImportFromWkt(ds.GetProjection())
    target.ImportFromWkt(info["crs"])
    for ref in (source, target):
        ref.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
    gt = info["geotransform"]
    r, c = np.mgrid[0:info["height"], 0:info["width"]] + 0.5
    points = np.array(osr.CoordinateTransformation(target, source).TransformPoints(
        np.c_[(gt[0] + c * gt[1]).ravel(), (gt[3] + r * gt[5]).ravel()]))
    lon = points[:, 0]  # inf where a point does not transform
    with np.errstate(invalid="ignore"):
        if source.IsGeographic():
            west = min(sgt[0], sgt[0] + ds.RasterXSize * sgt[1])
            lon = (lon - west) % 360 + west
        return ((lon - sgt[0]) / sgt[1]).reshape(r.shape), ((points[:, 1] - sgt[3]) / sgt[5]).reshape(r.shape)


GEOGRAPHIC = (-180, 0.5, 0, 90, 0, -0.5)
GLOBE_0_360 = (0, 0.5, 0, 90, 0, -0.5)
EUROPE = (-20, 0.1, 0, 60, 0, -0.1)
WARP_CASES = [
    # name, source (geotransform, epsg, shape), target crs, res, extent, resampling
    ("utm-to-geographic-nearest", (ORIGIN, UTM33, (180, 200)), "EPSG:4326", (0, 0), None, "nearest"),
    ("utm-to-geographic-bilinear", (ORIGIN, UTM33, (180, 200)), "EPSG:4326", (0.00025, 0.00025), None, "bilinear"),
    ("geographic-to-web-mercator-nearest", (EUROPE, 4326, (300, 400)), "EPSG:3857", (0, 0), None, "nearest"),
    ("geographic-to-web-mercator-bilinear", (EUROPE, 4326, (300, 400)), "EPSG:3857", (8000, 8000), None, "bilinear"),
    ("0-360-globe-to-180-nearest", (GLOBE_0_360, 4326, (360, 720)), "EPSG:4326", (0.45, 0.45), (-180, -90, 180, 90),
     "nearest"),
    ("0-360-globe-to-180-bilinear", (GLOBE_0_360, 4326, (360, 720)), "EPSG:4326", (0.45, 0.45), (-180, -90, 180, 90),
     "bilinear"),
    ("orthographic-limb", (GEOGRAPHIC, 4326, (360, 720)), "+proj=ortho +lat_0=40 +lon_0=20 +datum=WGS84",
     (43333.3, 43333.3), (-6.5e6, -6.5e6, 6.5e6, 6.5e6), "nearest"),
    ("polar-stereographic", (GEOGRAPHIC, 4326, (360, 720)), "EPSG:3413", (20000, 20000), (-4e6, -4e6, 4e6, 4e6),
     "nearest"),
]


@pytest.mark.parametrize("name, source, crs, res, te, resampling", WARP_CASES, ids=[c[0] for c in WARP_CASES])
def test_matches_gdalwarp(tmp_path, name, source, crs, res, te, resampling):
    geotransform, epsg, shape = source
    path = write_tiff(tmp_path / "src.tif", field(*shape), tiled=True, block=(64, 64), geotransform=geotransform,
                      epsg=epsg)
    chain = reproject(path, crs, resampling, res, te)
    info, bounds = extent(chain)
    out = chain.to_memory().data()
    ref = gdalwarp(path, info, bounds, resampling)
    assert out.shape == ref.shape
    # Outside is decided at the centre, as gdalwarp does.
    np.testing.assert_array_equal(out == NODATA, ref == NODATA)
    assert (out == NODATA).mean() < 0.9
    both = out != NODATA
    if resampling == "nearest":
        # Control grids are within 0.125 source pixels of every centre: only
        # centres that close to a pixel edge may take its neighbour.
        differ = both & (out != ref)
        sx, sy = exact_source_positions(path, info)
        with np.errstate(invalid="ignore"):
            edge = np.minimum(np.abs(sx - np.round(sx)), np.abs(sy - np.round(sy)))
        assert np.all(edge[differ] <= 0.125), edge[differ].max()
        assert differ.mean() < 0.02
    else:
        # 8-bit weights and a grid error of a few hundredths of a pixel on a
        # field that changes by up to 7 per pixel.
        np.testing.assert_allclose(out[both], ref[both], atol=0.15)
