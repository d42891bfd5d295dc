"""Makes a sample 4-band image and a polygon, then runs an NDVI chain with a
clip three ways: to a GeoTIFF (with progress), to memory and as a stream."""
import json
import os
import sys
import time

import numpy as np
from osgeo import gdal, osr

import velmorin

gdal.UseExceptions()
out_dir = sys.argv[1] if len(sys.argv) > 1 else "demo_out"
os.makedirs(out_dir, exist_ok=True)
W, H = 4096, 4096
src = os.path.join(out_dir, "sample_4band.tif")

t = time.perf_counter()
yy, xx = np.mgrid[0:H, 0:W].astype(np.float32)
red = 800 + 400 * np.sin(xx / 300) * np.cos(yy / 500)
nir = 2500 + 1500 * np.cos(xx / 700) * np.sin(yy / 350)
ds = gdal.GetDriverByName("GTiff").Create(src, W, H, 4, gdal.GDT_UInt16,
                                          ["TILED=YES", "COMPRESS=DEFLATE", "INTERLEAVE=BAND", "NUM_THREADS=ALL_CPUS"])
gt = (600000.0, 10.0, 0.0, 5000000.0, 0.0, -10.0)
ds.SetGeoTransform(gt)
srs = osr.SpatialReference()
srs.ImportFromEPSG(32632)
ds.SetProjection(srs.ExportToWkt())
for i, band in enumerate([red * 0.6, red * 0.8, red, nir]):
    ds.GetRasterBand(i + 1).WriteArray(band.astype(np.uint16))
ds = None
print(f"sample: {src} ({W} x {H}, 4 bands UInt16, tiled DEFLATE) in {time.perf_counter() - t:.2f} s")

# A field boundary in the raster's own CRS.
cx, cy = gt[0] + W * 5.0, gt[3] - H * 5.0
ring = [[cx + 15000 * np.cos(a), cy + 12000 * np.sin(a)] for a in np.linspace(0, 2 * np.pi, 64)]
ring[-1] = ring[0]
polygon = json.dumps({"type": "Polygon", "coordinates": [ring]})
chain = velmorin.open(src).algebra("(B4 - B3) / (B4 + B3)").clip(polygon)
print("output grid:", {k: v for k, v in chain.get_info().items() if k != "crs"})

out = os.path.join(out_dir, "ndvi_clipped.tif")
t = time.perf_counter()
chain.save_local(out, verbose=True)
print(f"save_local: {out} ({os.path.getsize(out) >> 10} KiB, Float32 tiled DEFLATE) in {time.perf_counter() - t:.2f} s")

t = time.perf_counter()
data = chain.to_memory().data()
inside = data != 0
print(f"to_memory: array {data.shape} {data.dtype}, {inside.mean():.1%} of pixels inside the polygon, "
      f"mean NDVI there {data[inside].mean():.3f}, in {time.perf_counter() - t:.2f} s")

t = time.perf_counter()
queue = chain.iter_begin(buf_chunks=2)
strips = rows = 0
while (chunk := queue.next()) is not None:
    strips += 1
    rows += chunk["height"]
print(f"iter_begin: {strips} strips, {rows} rows streamed in {time.perf_counter() - t:.2f} s")
