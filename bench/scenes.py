"""The benchmarks' source: a 4-band UInt16 reflectance-like scene in UTM."""
import numpy as np
from osgeo import gdal, osr

gdal.UseExceptions()


def write_scene(path, size, options):
    """Writes the size x size scene to `path` with the GTiff creation `options`, unless it exists."""
    if path.exists():
        return
    path.parent.mkdir(exist_ok=True)
    rng = np.random.default_rng(7)
    ds = gdal.GetDriverByName("GTiff").Create(str(path), size, size, 4, gdal.GDT_UInt16, options)
    ds.SetGeoTransform((400000.0, 10.0, 0.0, 5200000.0, 0.0, -10.0))
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    step = 1024
    for band in range(1, 5):
        for y in range(0, size, step):
            n = min(step, size - y)
            yy, xx = np.mgrid[y:y + n, 0:size].astype(np.float32)
            field = 1500 + 900 * band * np.sin(xx / (150 + 40 * band)) * np.cos(yy / 230)
            noise = rng.normal(0, 40, field.shape)
            ds.GetRasterBand(band).WriteArray(np.clip(field + noise, 0, 65535).astype(np.uint16), 0, y)
    ds = None
