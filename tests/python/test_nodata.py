"""Source nodata is read as NaN and declared by the output."""
import json
import math

import numpy as np
import pytest
from osgeo import gdal

import velmorin
from conftest import ORIGIN, write_tiff


def with_nodata(path, value):
    ds = gdal.Open(path, gdal.GA_Update)
    for b in range(1, ds.RasterCount + 1):
        ds.GetRasterBand(b).SetNoDataValue(value)
    ds = None
    return path


@pytest.mark.parametrize("dtype, nodata, interleave", [
    (gdal.GDT_Int16, -32768, "BAND"),
    (gdal.GDT_UInt16, 0, "PIXEL"),
    (gdal.GDT_Float32, -9999.0, "BAND"),
    (gdal.GDT_Float64, 1e20, "PIXEL"),
], ids=["int16", "uint16-pixel-interleaved", "float32", "float64-pixel-interleaved"])
def test_nodata_pixels_become_nan_and_the_output_declares_nan(tmp_path, rng, dtype, nodata, interleave):
    data = rng.integers(1, 3000, size=(2, 67, 45)).astype(np.float64)
    holes = rng.random(data.shape) < 0.1
    data[holes] = nodata
    src = with_nodata(write_tiff(tmp_path / "src.tif", data, dtype=dtype, interleave=interleave), nodata)
    chain = velmorin.open(src).algebra("B1 / 1000 + B2")
    expected = np.where(holes[0] | holes[1], np.nan, data[0] / 1000 + data[1]).astype(np.float32)

    got = chain.to_memory().data()
    np.testing.assert_array_equal(np.isnan(got), holes[0] | holes[1])
    np.testing.assert_allclose(got, expected, rtol=1e-6)

    out = str(tmp_path / "out.tif")
    chain.save_local(out)
    ds = gdal.Open(out)
    band = ds.GetRasterBand(1)
    assert math.isnan(band.GetNoDataValue())
    np.testing.assert_array_equal(np.isnan(band.ReadAsArray()), holes[0] | holes[1])


def test_a_source_without_nodata_is_read_as_it_is(tmp_path):
    data = np.array([[-32768, 0, 5], [7, -9999, 1]], np.float32)
    src = write_tiff(tmp_path / "src.tif", data)
    chain = velmorin.open(src).algebra("B1")
    np.testing.assert_array_equal(chain.to_memory().data(), data)
    out = str(tmp_path / "out.tif")
    chain.save_local(out)
    ds = gdal.Open(out)
    assert ds.GetRasterBand(1).GetNoDataValue() is None


def test_pixels_outside_a_clip_are_zero_also_where_the_source_has_nodata(tmp_path):
    data = np.full((4, 4), -1.0, np.float32)  # every pixel is nodata
    src = with_nodata(write_tiff(tmp_path / "src.tif", data, geotransform=(0, 1, 0, 0, 0, -1)), -1.0)
    square = json.dumps({"type": "Polygon", "coordinates": [[[1, -1], [3, -1], [3, -3], [1, -3], [1, -1]]]})
    got = velmorin.open(src).algebra("B1 * 2").clip(square).to_memory().data()
    inside = np.zeros((4, 4), bool)
    inside[1:3, 1:3] = True
    assert np.isnan(got[inside]).all()
    assert (got[~inside] == 0.0).all()
