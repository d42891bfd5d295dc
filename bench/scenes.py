"""The benchmarks' sources: square rasters in UTM 33N, and the 4-band UInt16
reflectance-like scene."""
import numpy as np
from osgeo import gdal, osr

from common import DATA

gdal.UseExceptions()
STRIP = 1024  # rows written at a time


def geotransform(pixel):
    """The sources' grid: `pixel` metre pixels from the same corner."""
    return (400000.0, pixel, 0.0, 5200000.0, 0.0, -pixel)


def write_raster(path, size, pixel, options, rows_of, bands=1, data_type=gdal.GDT_Float32, nodata=None):
    """Writes a size x size raster to `path` with the GTiff creation `options`, unless it
    exists. rows_of(band, y, rows) gives the rows y .. y + rows - 1 of the band (1-based)."""
    if path.exists():
        return
    path.parent.mkdir(exist_ok=True)
    ds = gdal.GetDriverByName("GTiff").Create(str(path), size, size, bands, data_type, options)
    ds.SetGeoTransform(geotransform(pixel))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    for band in range(1, bands + 1):
        out = ds.GetRasterBand(band)
        if nodata is not None:
            out.SetNoDataValue(nodata)
        for y in range(0, size, STRIP):
            out.WriteArray(rows_of(band, y, min(STRIP, size - y)), 0, y)
    ds = None


def scene_path(size):
    """The size x size scene: tiled 512 x 512, band-interleaved, DEFLATE with predictor 2."""
    return DATA / f"scene_{size}_4band_u16_p2.tif"


def write_scene(size):
    """Writes the size x size scene to scene_path(size), unless it exists."""
    rng = np.random.default_rng(7)

    def rows_of(band, y, rows):
        yy, xx = np.mgrid[y:y + rows, 0:size].astype(np.float32)
        field = 1500 + 900 * band * np.sin(xx / (150 + 40 * band)) * np.cos(yy / 230)
        noise = rng.normal(0, 40, field.shape)
        return np.clip(field + noise, 0, 65535).astype(np.uint16)
    options = ["TILED=YES", "BLOCKXSIZE=512", "BLOCKYSIZE=512", "INTERLEAVE=BAND", "COMPRESS=DEFLATE", "PREDICTOR=2",
               "NUM_THREADS=ALL_CPUS"]
    write_raster(scene_path(size), size, 10.0, options, rows_of, bands=4, data_type=gdal.GDT_UInt16)
