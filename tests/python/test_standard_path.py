"""Band algebra and clip through the standard path, checked against numpy."""
import json

import numpy as np
import pytest
from osgeo import gdal, ogr

import velmorin
from conftest import ORIGIN, write_tiff

LAYOUTS = [
    dict(tiled=False, block=(257, 16), interleave="BAND"),
    dict(tiled=False, block=(257, 7), interleave="PIXEL", compress="DEFLATE"),
    dict(tiled=True, block=(64, 64), interleave="BAND", compress="DEFLATE"),
    dict(tiled=True, block=(128, 32), interleave="PIXEL"),
]


def ndvi(b):
    b4, b3 = b[3], b[2]
    return (b4 - b3) / ((b4 + b3) + np.float32(1e-6))


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda l: f"{'tiled' if l['tiled'] else 'striped'}-{l['interleave']}")
def test_ndvi_matches_numpy_on_every_layout(tmp_path, four_bands, layout):
    path = write_tiff(tmp_path / "src.tif", four_bands, **layout)
    out = velmorin.open(path).algebra("(B4 - B3) / (B4 + B3)").to_memory().data()
    assert out.shape == (301, 257) and out.dtype == np.float32
    np.testing.assert_allclose(out, ndvi(four_bands), rtol=2e-6, atol=1e-7)


@pytest.mark.parametrize("expression, reference", [
    ("B1 + 2 * B3", lambda b: b[0] + 2 * b[2]),
    ("B1 - B2 - B3", lambda b: (b[0] - b[1]) - b[2]),
    ("(B1 + B2) * 0.5", lambda b: (b[0] + b[1]) * np.float32(0.5)),
    ("B2 > 500", lambda b: (b[1] > 500).astype(np.float32)),
    ("B1 + B2 > B3 * 2", lambda b: ((b[0] + b[1]) > b[2] * 2).astype(np.float32)),
    ("B4 / 0", lambda b: b[3] / np.float32(1e-6)),
    ("B4 * 1e-3 + 2.5E+1", lambda b: b[3] * np.float32(1e-3) + np.float32(25)),
    ("", lambda b: np.zeros_like(b[0])),
])
def test_expressions(tmp_path, four_bands, expression, reference):
    path = write_tiff(tmp_path / "src.tif", four_bands, tiled=True, block=(64, 64))
    out = velmorin.open(path).algebra(expression).to_memory().data()
    np.testing.assert_allclose(out, reference(four_bands), rtol=2e-6)


def test_identity_on_one_band_then_another_algebra(tmp_path, four_bands):
    # The chain that a temporal reduction returns carries "B1" already.
    path = write_tiff(tmp_path / "one.tif", four_bands[0])
    out = velmorin.open(path).algebra("B1").algebra("B1 * 0.0001").to_memory().data()
    np.testing.assert_allclose(out, four_bands[0] * np.float32(0.0001), rtol=1e-6)


def test_integer_source_is_read_as_float(tmp_path, rng):
    data = rng.integers(0, 65535, size=(2, 64, 96)).astype(np.uint16)
    path = write_tiff(tmp_path / "u16.tif", data, dtype=gdal.GDT_UInt16, compress="DEFLATE")
    out = velmorin.open(path).algebra("B2 - B1").to_memory().data()
    np.testing.assert_array_equal(out, data[1].astype(np.float32) - data[0].astype(np.float32))


def polygon_geojson(ring):
    return json.dumps({"type": "Polygon", "coordinates": [ring]})


def to_world(col, row):
    return ORIGIN[0] + col * ORIGIN[1], ORIGIN[3] + row * ORIGIN[5]


def gdal_mask(shape, geojsons):
    """GDAL's RasterizeLayer (default rule) of the polygons on the fixture grid."""
    ds = gdal.GetDriverByName("MEM").Create("", shape[1], shape[0], 1, gdal.GDT_Byte)
    ds.SetGeoTransform(ORIGIN)
    vectors = gdal.GetDriverByName("Memory").Create("", 0, 0, 0, gdal.GDT_Unknown)
    layer = vectors.CreateLayer("clip")  # lives as long as `vectors`
    for text in geojsons:
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetGeometry(ogr.CreateGeometryFromJson(text))
        layer.CreateFeature(feature)
    gdal.PushErrorHandler("CPLQuietErrorHandler")  # neither side has a CRS
    gdal.RasterizeLayer(ds, [1], layer, burn_values=[1])
    gdal.PopErrorHandler()
    return ds.ReadAsArray().astype(bool)


def polygons_of(geometry):
    """The rings of each polygon of a GeoJSON Polygon or MultiPolygon."""
    if geometry["type"] == "Polygon":
        return [geometry["coordinates"]]
    return geometry["coordinates"]


RECTANGLE = [to_world(10.5, 19.5), to_world(199.5, 19.5), to_world(199.5, 249.5),
             to_world(10.5, 249.5), to_world(10.5, 19.5)]
# Concave, with a hole, and partly outside the raster.
HOOK = [to_world(*p) for p in [(-20.3, 10.2), (240.7, 20.3), (250.1, 290.4), (130.6, 310.8),
                               (120.2, 80.9), (60.5, 280.1), (-20.3, 10.2)]]
HOOK_HOLE = [to_world(*p) for p in [(150.2, 60.7), (200.9, 60.1), (190.3, 200.4), (150.2, 60.7)]]
TRIANGLE = [to_world(*p) for p in [(5.2, 3.1), (240.7, 150.3), (30.4, 290.9), (5.2, 3.1)]]


@pytest.mark.parametrize("clips", [
    [json.dumps({"type": "Polygon", "coordinates": [RECTANGLE]})],
    [json.dumps({"type": "Polygon", "coordinates": [HOOK, HOOK_HOLE]})],
    # Two clips and two overlapping polygons of one MultiPolygon keep their union.
    [json.dumps({"type": "Polygon", "coordinates": [TRIANGLE]}),
     json.dumps({"type": "MultiPolygon", "coordinates": [[RECTANGLE], [HOOK_HOLE]]})],
], ids=["rectangle", "hook-with-hole", "union"])
def test_clip_keeps_what_gdal_rasterize_burns(tmp_path, four_bands, clips):
    path = write_tiff(tmp_path / "src.tif", four_bands, tiled=True, block=(64, 64))
    chain = velmorin.open(path).algebra("B2")
    for text in clips:
        chain = chain.clip(text)
    out = chain.to_memory().data()
    pieces = [json.dumps({"type": "Polygon", "coordinates": rings})
              for text in clips for rings in polygons_of(json.loads(text))]
    expected = np.where(gdal_mask(out.shape, pieces), four_bands[1], 0)
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("chain, error, message", [
    (lambda p: velmorin.open(p + ".missing").algebra("B1"), RuntimeError, "Cannot open: {p}.missing"),
    (lambda p: velmorin.open(p), RuntimeError,
     "Chain must contain at least one algebra(), focal(), terrain(), texture(), or zonal_stats() operation."),
    (lambda p: velmorin.open(p).clip("{}").algebra("B1"), RuntimeError, "Invalid GeoJSON for clip operation."),
    (lambda p: velmorin.open(p).algebra("B1 * ."), ValueError, "stof"),
    (lambda p: velmorin.open(p).algebra("B99999999999"), IndexError, "stoi"),
    (lambda p: velmorin.open(p).algebra("B5 - B1"), RuntimeError,
     "Algebra expression refers to band B5, but the source has 4 band(s)."),
    (lambda p: velmorin.open(p).algebra("B1 +"), RuntimeError,
     "Algebra expression has an operator without its operands: B1 +"),
    (lambda p: velmorin.open(p).algebra("B4 x 2"), RuntimeError,
     "Algebra expression has an unexpected character 'x' at position 3: B4 x 2"),
    (lambda p: velmorin.open(p).algebra("(B4 - B3"), RuntimeError,
     "Algebra expression has unbalanced parentheses: (B4 - B3"),
    (lambda p: velmorin.open(p).algebra("(B4 - B3) / (B4 + B3)").algebra("B1 > 0.3"), RuntimeError,
     'Chain has two algebra steps, "(B4 - B3) / (B4 + B3)" then "B1 > 0.3": each algebra replaces '
     "the one before, so one expression must say it all."),
])
def test_refused_chains(tmp_path, four_bands, chain, error, message):
    path = write_tiff(tmp_path / "src.tif", four_bands)
    with pytest.raises(error) as info:
        chain(path).to_memory()
    assert str(info.value) == message.format(p=path)


def test_a_damaged_block_is_an_error_not_zeros(tmp_path, four_bands):
    path = write_tiff(tmp_path / "src.tif", four_bands, tiled=True, block=(64, 64), compress="DEFLATE")
    raw = bytearray(open(path, "rb").read())
    mid = len(raw) // 2
    raw[mid:mid + 4096] = b"\x00" * 4096
    open(path, "wb").write(bytes(raw))
    with pytest.raises(RuntimeError, match="^Read failed: " + path):
        velmorin.open(path).algebra("B1 + B2 + B3 + B4").to_memory()


def test_verbose_runs_print_progress_from_zero_to_done(tmp_path, four_bands, capfd):
    path = write_tiff(tmp_path / "src.tif", four_bands)
    velmorin.open(path).algebra("B1").save_local(str(tmp_path / "out.tif"), verbose=True)
    out = capfd.readouterr().out
    assert out.startswith("0") and out.rstrip().endswith("100 - done.")
    velmorin.open(path).algebra("B1").save_local(str(tmp_path / "quiet.tif"))
    assert capfd.readouterr().out == ""
