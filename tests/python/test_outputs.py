"""save_local, to_memory and get_info."""
import re

import numpy as np
import pytest
from osgeo import gdal

import velmorin
from conftest import ORIGIN, write_tiff


def test_save_local_writes_a_tiled_deflate_float32_bigtiff(tmp_path, four_bands):
    src = write_tiff(tmp_path / "src.tif", four_bands, tiled=True, block=(64, 64))
    out = tmp_path / "ndvi.tif"
    velmorin.open(src).algebra("(B4 - B3) / (B4 + B3)").save_local(str(out))
    ds = gdal.Open(str(out))
    assert (ds.RasterXSize, ds.RasterYSize, ds.RasterCount) == (257, 301, 1)
    assert ds.GetGeoTransform() == ORIGIN
    assert ds.GetProjection() == gdal.Open(src).GetProjection()
    band = ds.GetRasterBand(1)
    assert band.DataType == gdal.GDT_Float32
    assert band.GetBlockSize() == [512, 512]
    structure = ds.GetMetadata("IMAGE_STRUCTURE")
    assert structure["COMPRESSION"] == "DEFLATE"
    assert structure["PREDICTOR"] == "3"
    assert open(out, "rb").read(4) in (b"II+\x00", b"MM\x00+")  # BigTIFF
    b4, b3 = four_bands[3], four_bands[2]
    np.testing.assert_allclose(band.ReadAsArray(), (b4 - b3) / ((b4 + b3) + np.float32(1e-6)), rtol=2e-6)


def test_output_without_projection_has_none(tmp_path, four_bands):
    src = write_tiff(tmp_path / "src.tif", four_bands, epsg=None)
    out = tmp_path / "out.tif"
    chain = velmorin.open(src).algebra("B1")
    chain.save_local(str(out))
    assert gdal.Open(str(out)).GetProjection() == ""
    assert chain.to_memory().proj == ""
    assert chain.get_info()["crs"] == ""


def test_save_local_into_a_missing_directory(tmp_path, four_bands):
    src = write_tiff(tmp_path / "src.tif", four_bands)
    target = str(tmp_path / "no" / "such" / "dir.tif")
    with pytest.raises(RuntimeError) as info:
        velmorin.open(src).algebra("B1").save_local(target)
    assert str(info.value) == "Cannot create output: " + target


def test_a_failed_write_is_an_error(tmp_path, four_bands):
    src = write_tiff(tmp_path / "src.tif", four_bands)
    with pytest.raises(RuntimeError, match="^Write failed: /dev/full"):
        velmorin.open(src).algebra("B1").save_local("/dev/full")


def test_refused_chain_creates_no_file(tmp_path, four_bands):
    src = write_tiff(tmp_path / "src.tif", four_bands)
    out = tmp_path / "never.tif"
    with pytest.raises(RuntimeError):
        velmorin.open(src).clip('{"type": "Point", "coordinates": [0, 0]}').save_local(str(out))
    assert not out.exists()


def test_to_memory_result(tmp_path, four_bands):
    src = write_tiff(tmp_path / "src.tif", four_bands)
    result = velmorin.open(src).algebra("B1 * 2").to_memory()
    assert (result.width, result.height, result.bands) == (257, 301, 1)
    assert "UTM zone 33N" in result.proj
    first = result.data()
    np.testing.assert_array_equal(first, four_bands[0] * 2)
    assert np.shares_memory(first, result.data())  # a view of the result, not a second copy
    with pytest.raises(AttributeError):
        result.width = 3
    del result
    np.testing.assert_array_equal(first, four_bands[0] * 2)  # the array keeps the pixels alive


def test_to_memory_refuses_an_output_larger_than_its_share(tmp_path):
    big = tmp_path / "big.tif"
    ds = gdal.GetDriverByName("GTiff").Create(str(big), 200000, 200000, 1, gdal.GDT_Byte,
                                              ["TILED=YES", "SPARSE_OK=YES", "BIGTIFF=YES"])
    ds = None
    with pytest.raises(RuntimeError) as info:
        velmorin.open(str(big)).algebra("B1").to_memory()
    m = re.fullmatch(r"MemoryError: raster requires (\d+) MB but only (\d+) MB is safely available for output "
                     r"allocation \(pipeline mode: standard\)\. Use iter_begin\(\) to stream chunks instead\.",
                     str(info.value))
    assert m, str(info.value)
    assert int(m.group(1)) == (200000 * 200000 * 4) >> 20


def test_get_info_describes_the_source_grid(tmp_path, four_bands):
    src = write_tiff(tmp_path / "src.tif", four_bands)
    info = velmorin.open(src).algebra("B1").get_info()
    assert list(info) == ["width", "height", "geotransform", "crs"]
    assert (info["width"], info["height"]) == (257, 301)
    assert info["geotransform"] == list(ORIGIN)
    assert "UTM zone 33N" in info["crs"]


def test_get_info_of_a_reprojection_reports_the_target_grid(tmp_path, four_bands):
    src = write_tiff(tmp_path / "src.tif", four_bands)
    info = velmorin.open(src).reproject("EPSG:32633", res_x=10, res_y=10, te_xmin=500000, te_ymin=4090000,
                                        te_xmax=500100, te_ymax=4090050).get_info()
    assert (info["width"], info["height"]) == (10, 5)
    assert info["geotransform"] == [500000.0, 10.0, 0.0, 4090050.0, 0.0, -10.0]
