"""Band algebra and clip through the standard path, checked against numpy."""
import json

import numpy as np
import pytest
from osgeo import gdal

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
    ("", lambda b: np.zeros_like(b[0])),
])
def test_expressions(tmp_path, four_bands, expression, reference):
    path = write_tiff(tmp_path / "src.tif", four_bands, tiled=True, block=(64, 64))
    out = velmorin.open(path).algebra(expression).to_memory().data()
    np.testing.assert_allclose(out, reference(four_bands), rtol=2e-6)


def test_integer_source_is_read_as_float(tmp_path, rng):
    data = rng.integers(0, 65535, size=(2, 64, 96)).astype(np.uint16)
    path = write_tiff(tmp_path / "u16.tif", data, dtype=gdal.GDT_UInt16, compress="DEFLATE")
    out = velmorin.open(path).algebra("B2 - B1").to_memory().data()
    np.testing.assert_array_equal(out, data[1].astype(np.float32) - data[0].astype(np.float32))


def polygon_geojson(ring):
    return json.dumps({"type": "Polygon", "coordinates": [ring]})


def to_world(col, row):
    return ORIGIN[0] + col * ORIGIN[1], ORIGIN[3] + row * ORIGIN[5]


def test_clip_keeps_the_pixels_inside_the_polygon(tmp_path, four_bands):
    path = write_tiff(tmp_path / "src.tif", four_bands, tiled=True, block=(64, 64))
    # A rectangle of columns 10..199 (pixel x 10.5 to 199.5) and rows 20..249 (scan lines 20 to 249).
    ring = [to_world(10.5, 19.5), to_world(199.5, 19.5), to_world(199.5, 249.5),
            to_world(10.5, 249.5), to_world(10.5, 19.5)]
    out = velmorin.open(path).algebra("B1").clip(polygon_geojson(ring)).to_memory().data()
    expected = np.zeros_like(four_bands[0])
    expected[20:250, 10:200] = four_bands[0][20:250, 10:200]
    np.testing.assert_array_equal(out, expected)


def test_clip_of_a_triangle_matches_the_scanline_rule(tmp_path, four_bands):
    path = write_tiff(tmp_path / "src.tif", four_bands)
    world = [to_world(*p) for p in [(5.2, 3.1), (240.7, 150.3), (30.4, 290.9), (5.2, 3.1)]]
    out = velmorin.open(path).algebra("B2").clip(polygon_geojson(world)).to_memory().data()
    inverse = gdal.InvGeoTransform(ORIGIN)
    pts = [gdal.ApplyGeoTransform(inverse, x, y) for x, y in world]
    # Reference: rows scanned at their top edge y = r, half-open edges, columns truncated.
    expected = np.zeros_like(four_bands[1])
    for r in range(four_bands.shape[1]):
        xs = []
        for (x0, y0), (x1, y1) in zip(pts, pts[1:]):
            if (y0 <= r < y1) or (y1 <= r < y0):
                xs.append(x0 + (r - y0) / (y1 - y0) * (x1 - x0))
        if len(xs) >= 2:
            xs.sort()
            a, b = max(0, int(xs[0])), min(256, int(xs[1]))
            expected[r, a:b + 1] = four_bands[1][r, a:b + 1]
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


@pytest.mark.parametrize("call", [
    lambda c: c.reproject("EPSG:4326").algebra("B1").to_memory(),
    lambda c: c.focal().save_local("never.tif"),
    lambda c: c.zonal_stats('{"type": "Point", "coordinates": [0, 0]}'),
])
def test_operations_whose_engines_are_not_built_say_so(tmp_path, four_bands, call):
    path = write_tiff(tmp_path / "src.tif", four_bands)
    with pytest.raises(RuntimeError, match="^Not built yet in this version of velmorin: "):
        call(velmorin.open(path))
