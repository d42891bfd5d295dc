"""Zonal statistics against GDAL's RasterizeLayer on the same grid and numpy."""
import json

import numpy as np
import pytest
from osgeo import gdal, ogr, osr

import velmorin
from conftest import ORIGIN, UTM33, write_tiff

FLT_MAX = 3.4028234663852886e38
NODATA = -9999.0
WIDTH, HEIGHT = 257, 301


def world(col, row):
    """The georeferenced point of pixel position (col, row) on the ORIGIN grid."""
    return [ORIGIN[0] + col * ORIGIN[1], ORIGIN[3] + row * ORIGIN[5]]


def ring(*points):
    pts = [world(c, r) for c, r in points]
    return [pts + [pts[0]]]


CONCAVE = ring((10.3, 12.7), (120.2, 12.7), (120.2, 140.4), (80.6, 140.4), (80.6, 40.1),
               (50.2, 40.1), (50.2, 140.4), (10.3, 140.4))
SQUARE = ring((100.4, 100.2), (200.7, 100.2), (200.7, 250.9), (100.4, 250.9))
TRIANGLE = ring((150.5, 20.5), (250.1, 180.3), (60.8, 290.2))
OUTSIDE = ring((300.5, 10.5), (320.5, 10.5), (320.5, 30.5))
CROSSING_EDGE = ring((-20.3, 280.6), (40.2, 280.6), (40.2, 330.1), (-20.3, 330.1))
WITH_HOLE = [SQUARE[0], ring((120.2, 120.1), (150.3, 120.1), (150.3, 200.2), (120.2, 200.2))[0]]

GEOMETRIES = {
    "concave polygon": {"type": "Polygon", "coordinates": CONCAVE},
    "polygon with a hole": {"type": "Polygon", "coordinates": WITH_HOLE},
    "several parts, overlapping and outside": {
        "type": "MultiPolygon",
        "coordinates": [CONCAVE, SQUARE, TRIANGLE, OUTSIDE, CROSSING_EDGE]},
    "collection: polygon members only": {
        "type": "GeometryCollection",
        "geometries": [{"type": "Point", "coordinates": world(5, 5)},
                       {"type": "Polygon", "coordinates": TRIANGLE},
                       {"type": "MultiPolygon", "coordinates": [SQUARE]},
                       {"type": "Polygon", "coordinates": CONCAVE}]},
}


def tiny_squares(n):
    """n triangles of a quarter pixel side by side on a unit grid."""
    return {"type": "MultiPolygon",
            "coordinates": [[[[i, 0], [i + 0.5, 0], [i + 0.5, -0.5], [i, 0]]] for i in range(n)]}


def zone_polygons(geometry):
    """The zones velmorin makes of a geometry, as GeoJSON polygons in id order."""
    if geometry["type"] == "Polygon":
        return [geometry]
    if geometry["type"] == "MultiPolygon":
        return [{"type": "Polygon", "coordinates": c} for c in geometry["coordinates"]]
    return [g for g in geometry["geometries"] if g["type"] == "Polygon"]


def gdal_zones(polygons):
    """Zone ids burnt by GDAL, polygon after polygon, so that later ones win."""
    ds = gdal.GetDriverByName("MEM").Create("", WIDTH, HEIGHT, 1, gdal.GDT_UInt16)
    ds.SetGeoTransform(ORIGIN)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(UTM33)
    source = ogr.GetDriverByName("Memory").CreateDataSource("")  # must outlive the layer
    layer = source.CreateLayer("z", srs)
    layer.CreateField(ogr.FieldDefn("id", ogr.OFTInteger))
    for i, polygon in enumerate(polygons):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField("id", i + 1)
        feature.SetGeometry(ogr.CreateGeometryFromJson(json.dumps(polygon)))
        layer.CreateFeature(feature)
    gdal.RasterizeLayer(ds, [1], layer, options=["ATTRIBUTE=id"])
    return ds.GetRasterBand(1).ReadAsArray()


def expected_stats(values, zones, z, nodata):
    v = values[zones == z].astype(np.float64)
    v = v[~np.isnan(v)]
    if nodata is not None:
        v = v[v != nodata]
    if v.size == 0:
        return dict(zone_id=z, count=0, sum=0.0, mean=0.0, std_dev=0.0, min=FLT_MAX, max=-FLT_MAX)
    return dict(zone_id=z, count=v.size, sum=v.sum(), mean=v.mean(), std_dev=v.std(),
                min=v.min(), max=v.max())


def assert_zone(got, want):
    got = got.to_dict()
    assert list(got) == ["zone_id", "mean", "min", "max", "std_dev", "count", "sum"]
    for key in ("zone_id", "count", "min", "max"):
        assert got[key] == want[key], key
    for key in ("sum", "mean", "std_dev"):
        assert got[key] == pytest.approx(want[key], rel=1e-9, abs=1e-9), key


@pytest.fixture
def values(rng):
    """Band 2 of the raster: values with nodata and NaN pixels scattered in."""
    v = rng.uniform(-100.0, 5000.0, size=(HEIGHT, WIDTH)).astype(np.float32)
    v.flat[::17] = NODATA
    v.flat[5::23] = np.nan
    return v


def write_zonal_raster(path, values, nodata):
    bands = np.stack([np.zeros_like(values), values])
    path = write_tiff(path, bands, block=(WIDTH, 16))
    if nodata is not None:
        ds = gdal.Open(path, gdal.GA_Update)
        ds.GetRasterBand(2).SetNoDataValue(nodata)
        ds = None
    return path


@pytest.mark.parametrize("name", GEOMETRIES)
@pytest.mark.parametrize("nodata", [NODATA, None], ids=["nodata", "no-nodata"])
def test_statistics_match_rasterize_and_numpy(tmp_path, values, name, nodata):
    path = write_zonal_raster(tmp_path / "z.tif", values, nodata)
    geometry = GEOMETRIES[name]
    polygons = zone_polygons(geometry)
    zones = gdal_zones(polygons)
    got = velmorin.open(path).zonal_stats(json.dumps(geometry), band=2)
    assert len(got) == len(polygons)
    for z, result in enumerate(got, start=1):
        assert_zone(result, expected_stats(values, zones, z, nodata))
    # Repeated, the cached buffers give the very same numbers.
    again = velmorin.open(path).zonal_stats(json.dumps(geometry), band=2)
    assert [r.to_dict() for r in again] == [r.to_dict() for r in got]


def test_an_empty_part_keeps_its_id_and_counts_nothing(tmp_path, values):
    path = write_zonal_raster(tmp_path / "z.tif", values, NODATA)
    geometry = {"type": "MultiPolygon", "coordinates": [SQUARE, [[]], TRIANGLE]}
    got = velmorin.open(path).zonal_stats(json.dumps(geometry), band=2)
    assert [r.zone_id for r in got] == [1, 2, 3]
    assert_zone(got[1], dict(zone_id=2, count=0, sum=0.0, mean=0.0, std_dev=0.0, min=FLT_MAX, max=-FLT_MAX))
    assert got[2].count > 0


@pytest.mark.parametrize("band, reads", [(0, 0), (1, 0), (2, 1), (99, 1)])
def test_band_is_clamped_to_the_source(tmp_path, values, band, reads):
    bands = np.stack([np.full_like(values, 7.0), np.full_like(values, 3.0)])
    path = write_tiff(tmp_path / "z.tif", bands)
    got = velmorin.open(path).zonal_stats(json.dumps({"type": "Polygon", "coordinates": SQUARE}), band=band)
    assert got[0].mean == [7.0, 3.0][reads]


def test_a_large_zone_keeps_its_spread(tmp_path, rng):
    # 10 million pixels of 3000 +- 5: a float sum of squares would lose all of it.
    values = (3000.0 + rng.uniform(-5.0, 5.0, size=(2500, 4000))).astype(np.float32)
    path = write_tiff(tmp_path / "big.tif", values, geotransform=(0, 1, 0, 0, 0, -1), epsg=None)
    whole = {"type": "Polygon", "coordinates": [[[-1, 1], [4001, 1], [4001, -2501], [-1, -2501], [-1, 1]]]}
    got = velmorin.open(path).zonal_stats(json.dumps(whole))[0]
    v = values.astype(np.float64)
    assert got.count == values.size
    assert got.mean == pytest.approx(v.mean(), rel=1e-9)
    assert got.std_dev == pytest.approx(v.std(), rel=1e-6)


def test_geometries_without_polygons_give_no_zones(tmp_path, values):
    path = write_zonal_raster(tmp_path / "z.tif", values, NODATA)
    point = {"type": "Point", "coordinates": world(3, 3)}
    assert velmorin.open(path).zonal_stats(json.dumps(point)) == []
    collection = {"type": "GeometryCollection", "geometries": [point, tiny_squares(2)]}
    assert velmorin.open(path).zonal_stats(json.dumps(collection)) == []


def test_the_identity_of_the_band_is_no_operation(tmp_path, values):
    path = write_zonal_raster(tmp_path / "z.tif", values, NODATA)
    square = json.dumps({"type": "Polygon", "coordinates": SQUARE})
    plain = velmorin.open(path).zonal_stats(square, band=2)
    same = velmorin.open(path).algebra("B2").zonal_stats(square, band=2)
    assert [r.to_dict() for r in same] == [r.to_dict() for r in plain]


@pytest.mark.parametrize("build, names", [
    (lambda c: c.algebra("B2 * 2"), 'algebra("B2 * 2")'),
    (lambda c: c.algebra("B1"), 'algebra("B1")'),  # another band than the one reduced
    (lambda c: c.clip(json.dumps({"type": "Polygon", "coordinates": SQUARE})), "clip()"),
    (lambda c: c.reproject("EPSG:4326").algebra("B2 + 1"), 'reproject(), algebra("B2 + 1")'),
    (lambda c: c.focal("mean", 2), "focal()"),
])
def test_operations_that_would_be_ignored_are_refused(tmp_path, values, build, names):
    path = write_zonal_raster(tmp_path / "z.tif", values, NODATA)
    with pytest.raises(RuntimeError, match=r"^zonal_stats reads the source band as it is;") as error:
        build(velmorin.open(path)).zonal_stats(json.dumps({"type": "Polygon", "coordinates": SQUARE}), band=2)
    assert f"the chain's {names} would be ignored" in str(error.value)
    assert "Save the chain" in str(error.value) and "open the result" in str(error.value)


@pytest.mark.parametrize("geojson, geotransform, message", [
    ("not json", ORIGIN, "zonal_stats: invalid GeoJSON"),
    (json.dumps(tiny_squares(65536)), ORIGIN, "zonal_stats: at most 65535 zones, the geometry has 65536"),
    (json.dumps({"type": "Polygon", "coordinates": SQUARE}), (10, 1, 1, 0, 2, 2),  # rows parallel
     "zonal_stats: the raster's geotransform cannot be inverted, so polygons have no pixel position."),
])
def test_refusals(tmp_path, values, geojson, geotransform, message):
    path = write_tiff(tmp_path / "z.tif", values, geotransform=geotransform)
    with pytest.raises(RuntimeError) as error:
        velmorin.open(path).zonal_stats(geojson)
    assert str(error.value) == message


def test_65535_zones_are_taken(tmp_path):
    path = write_tiff(tmp_path / "z.tif", np.ones((4, 70000), np.float32), geotransform=(0, 1, 0, 0, 0, -1),
                      epsg=None)
    got = velmorin.open(path).zonal_stats(json.dumps(tiny_squares(65535)))
    assert len(got) == 65535 and got[-1].zone_id == 65535


def test_missing_source_and_verbose_progress(tmp_path, values, capfd):
    square = json.dumps({"type": "Polygon", "coordinates": SQUARE})
    missing = str(tmp_path / "missing.tif")
    with pytest.raises(RuntimeError, match="^Cannot open: " + missing):
        velmorin.open(missing).zonal_stats(square)
    path = write_zonal_raster(tmp_path / "z.tif", values, NODATA)
    velmorin.open(path).zonal_stats(square, verbose=True)
    out = capfd.readouterr().out
    assert out.startswith("0") and out.rstrip().endswith("100 - done.")
