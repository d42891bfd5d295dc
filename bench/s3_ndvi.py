"""NDVI of an 8192 x 8192 4-band UInt16 GeoTIFF (tiled 512 x 512, band-
interleaved, DEFLATE with predictor 2) served by moto's S3 server on
loopback, into memory: velmorin's direct reader (ranged requests for exactly
the blocks of bands 3 and 4, decoded without GDAL) against GDAL's /vsis3/
reads of the same bands with numpy, with every GDAL option a careful user
sets for a remote COG-like file and one reading thread per core. Same data,
same run, pairs in turn; every tool runs in a process of its own behind a
counting proxy, so its requests, bytes fetched and peak memory are its own.
Usage: bench/s3_ndvi.py [size]"""
import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from common import PY, run, size_argument
from scenes import scene_path, write_scene

NDVI = "(B4 - B3) / (B4 + B3)"
PAIRS = 2

VELMORIN = """
import sys, time, velmorin
t = time.perf_counter()
velmorin.open(sys.argv[1]).algebra(sys.argv[2]).to_memory()
print(time.perf_counter() - t)
"""

GDAL_NUMPY = """
import os, sys, time, numpy as np
from concurrent.futures import ThreadPoolExecutor
from osgeo import gdal
gdal.UseExceptions()
src = sys.argv[1]
t = time.perf_counter()
size = gdal.Open(src).RasterXSize
workers = os.cpu_count()
rows = (size + workers - 1) // workers // 512 * 512 or 512
def read(y):
    ds = gdal.Open(src)
    n = min(rows, size - y)
    return ds.ReadAsArray(0, y, size, n, band_list=[3, 4], buf_type=gdal.GDT_Float32)
with ThreadPoolExecutor(workers) as pool:
    parts = list(pool.map(read, range(0, size, rows)))
b3, b4 = np.concatenate(parts, axis=1)
with np.errstate(invalid="ignore", divide="ignore"):
    ndvi = (b4 - b3) / (b4 + b3)
print(time.perf_counter() - t)
"""

# The floor: the stored bytes of bands 3 and 4 (one range: band after band
# in the file) in one GET, nothing decoded.
TRANSFER = """
import sys, time, boto3
first, last = sys.argv[2], sys.argv[3]
client = boto3.client("s3", endpoint_url=sys.argv[1], region_name="us-east-1")
t = time.perf_counter()
client.get_object(Bucket="bench", Key="scene.tif", Range=f"bytes={first}-{last}")["Body"].read()
print(time.perf_counter() - t)
"""

# What a careful user sets for GDAL on object storage. Not GDAL_NUM_THREADS:
# with it GDAL 3.6.2 crashes (SIGSEGV) on /vsis3/ reads, even from one reading
# thread and with none of the options below; one reading thread per core
# already keeps every core decoding.
GDAL_SPEED = {"GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR",
              "GDAL_HTTP_MERGE_CONSECUTIVE_RANGES": "YES", "GDAL_HTTP_MULTIPLEX": "YES",
              "GDAL_HTTP_VERSION": "2", "CPL_VSIL_CURL_ALLOWED_EXTENSIONS": ".tif",
              "VSI_CACHE": "TRUE", "GDAL_CACHEMAX": "2048"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(port):
    for _ in range(600):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


def proxy_main(listen, target, stats_path):
    """Relays 127.0.0.1:listen to 127.0.0.1:target, counting requests (the
    ends of request heads: GETs carry no body) and the bytes sent back."""
    stats = {"requests": 0, "bytes": 0}

    async def pipe(reader, writer, upstream):
        tail = b""
        try:
            while data := await reader.read(1 << 16):
                if upstream:
                    stats["requests"] += (tail + data).count(b"\r\n\r\n")
                    tail = data[-3:]
                else:
                    stats["bytes"] += len(data)
                writer.write(data)
                await writer.drain()
        finally:
            writer.close()

    async def handle(client_reader, client_writer):
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
        await asyncio.gather(pipe(client_reader, server_writer, True), pipe(server_reader, client_writer, False),
                             return_exceptions=True)

    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", listen)
        stop = asyncio.Event()
        asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
        async with server:
            await stop.wait()
        Path(stats_path).write_text(json.dumps(stats))

    asyncio.run(main())


def run_counted(cmd, env, target):
    """Runs one tool behind a fresh proxy: its output, wall time, peak MiB, requests and bytes."""
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        stats = Path(tmp) / "stats.json"
        proxy = subprocess.Popen([PY, __file__, "--proxy", str(port), str(target), str(stats)])
        try:
            wait_for(port)
            text, wall, peak = run(cmd(port), env(port))
        finally:
            proxy.terminate()
            proxy.wait()
        counted = json.loads(stats.read_text())
    return {"time": float(text.splitlines()[-1]), "wall": wall, "mib": peak, **counted}


def bands_3_and_4_range(src):
    from osgeo import gdal
    ds = gdal.Open(str(src))
    b3, b4 = ds.GetRasterBand(3), ds.GetRasterBand(4)
    across, down = (ds.RasterXSize + 511) // 512, (ds.RasterYSize + 511) // 512
    last = f"{across - 1}_{down - 1}"
    return (int(b3.GetMetadataItem("BLOCK_OFFSET_0_0", "TIFF")),
            int(b4.GetMetadataItem(f"BLOCK_OFFSET_{last}", "TIFF")) + int(b4.GetMetadataItem(f"BLOCK_SIZE_{last}", "TIFF")) - 1)


def main():
    size = size_argument()
    src = scene_path(size)
    write_scene(size)
    first, last = bands_3_and_4_range(src)
    import boto3

    s3_port = free_port()
    moto = subprocess.Popen([PY, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(s3_port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(s3_port)
        client = boto3.client("s3", endpoint_url=f"http://127.0.0.1:{s3_port}", region_name="us-east-1",
                              aws_access_key_id="testing", aws_secret_access_key="testing")
        client.create_bucket(Bucket="bench")
        client.upload_file(str(src), "bench", "scene.tif")
        base = {k: v for k, v in os.environ.items() if not k.startswith(("AWS_", "GDAL_", "CPL_"))}
        base.update(AWS_ACCESS_KEY_ID="testing", AWS_SECRET_ACCESS_KEY="testing", AWS_DEFAULT_REGION="us-east-1")
        tools = {
            "velmorin, direct reads": (
                lambda port: [PY, "-c", VELMORIN, "s3://bench/scene.tif", NDVI],
                lambda port: {**base, "AWS_ENDPOINT_URL": f"http://127.0.0.1:{port}"}),
            "GDAL /vsis3/ + numpy": (
                lambda port: [PY, "-c", GDAL_NUMPY, "/vsis3/bench/scene.tif"],
                lambda port: {**base, **GDAL_SPEED, "AWS_S3_ENDPOINT": f"127.0.0.1:{port}", "AWS_HTTPS": "NO",
                              "AWS_VIRTUAL_HOSTING": "FALSE"}),
            "transfer floor, one GET": (
                lambda port: [PY, "-c", TRANSFER, f"http://127.0.0.1:{port}", str(first), str(last)],
                lambda port: base),
        }
        runs = {name: [] for name in tools}
        for _ in range(PAIRS):
            for name, (cmd, env) in tools.items():
                runs[name].append(run_counted(cmd, env, s3_port))
    finally:
        moto.terminate()
        moto.wait()

    compressed = src.stat().st_size >> 20
    print(f"NDVI of bands 3 and 4, {size} x {size} x 4 UInt16, {compressed} MiB stored, "
          f"{os.cpu_count()} cores, moto on loopback; best of {PAIRS} in turn")
    best = {name: min(r, key=lambda x: x["time"]) for name, r in runs.items()}
    for name, r in best.items():
        print(f"  {name:24s} {r['time']:7.2f} s  {r['requests']:6d} requests  {r['bytes'] / 2**20:8.1f} MiB "
              f"fetched  peak {r['mib']:7.0f} MiB")
    direct, peer = best["velmorin, direct reads"], best["GDAL /vsis3/ + numpy"]
    floor = best["transfer floor, one GET"]
    print(f"  ratio GDAL / velmorin: {peer['time'] / direct['time']:.2f}x time, "
          f"{peer['requests'] / max(direct['requests'], 1):.1f}x requests")
    print(f"  velmorin beyond the transfer (decoding, NDVI, result): {direct['time'] - floor['time']:.2f} s")
    print("  (GDAL without GDAL_NUM_THREADS: GDAL 3.6.2 crashes (SIGSEGV) with it on /vsis3/ reads, even from "
          "one reading thread)")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--proxy"]:
        proxy_main(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    else:
        main()
