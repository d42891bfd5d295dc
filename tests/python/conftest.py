"""Fixtures: small GeoTIFFs written through GDAL by the tests themselves."""
import numpy as np
import pytest
from osgeo import gdal, osr

gdal.UseExceptions()

UTM33 = 32633
ORIGIN = (500000.0, 30.0, 0.0, 4100000.0, 0.0, -30.0)


def write_tiff(path, bands, *, tiled=False, block=(256, 256), interleave="BAND",
               compress="NONE", dtype=gdal.GDT_Float32, geotransform=ORIGIN, epsg=UTM33,
               options=()):
    """Writes `bands` (a (b, h, w) array) as a GeoTIFF and returns its path."""
    bands = np.asarray(bands)
    if bands.ndim == 2:
        bands = bands[None]
    b, h, w = bands.shape
    opts = [f"INTERLEAVE={interleave}", f"COMPRESS={compress}", *options]
    if tiled:
        opts += ["TILED=YES", f"BLOCKXSIZE={block[0]}", f"BLOCKYSIZE={block[1]}"]
    else:
        opts += [f"BLOCKYSIZE={block[1]}"]
    ds = gdal.GetDriverByName("GTiff").Create(str(path), w, h, b, dtype, opts)
    if geotransform is not None:
        ds.SetGeoTransform(geotransform)
    if epsg is not None:
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(epsg)
        ds.SetProjection(srs.ExportToWkt())
    for i in range(b):
        ds.GetRasterBand(i + 1).WriteArray(bands[i])
    ds = None
    return str(path)


def read_tiff(path):
    ds = gdal.Open(str(path))
    data = ds.ReadAsArray()
    return ds, data


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


@pytest.fixture
def four_bands(rng):
    """A 4-band reflectance-like cube of an odd size, so chunks and tiles straddle edges."""
    return rng.uniform(1.0, 1000.0, size=(4, 301, 257)).astype(np.float32)
