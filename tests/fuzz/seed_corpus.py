"""Writes the seed corpus of decode_tile_fuzzer into the folder given: real
tiles, written by GDAL in every compression, data type, predictor, byte order
and interleave that decode_tile reads, each behind the four bytes by which
the fuzzer chooses the block's shape and kind (see decode_tile_fuzzer.cpp)."""
import pathlib
import sys
import tempfile

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

# In the fuzzer's order of its tables.
COMPRESSIONS = ["NONE", "DEFLATE", "ZSTD", "PACKBITS", "LZW"]
TYPES = {gdal.GDT_Byte: 0, gdal.GDT_UInt16: 2, gdal.GDT_Int16: 3, gdal.GDT_UInt32: 4, gdal.GDT_Int32: 5,
         gdal.GDT_Float32: 6, gdal.GDT_Float64: 7}
TILE_WIDTH, TILE_HEIGHT = 32, 16


def header(samples, compression, data_type, predictor, big_endian):
    # The predictor is 1 + (byte 3 >> 3) % 3 and bit 7 the byte order: 18 keeps the predictor.
    choice = predictor - 1 + (18 if big_endian else 0)
    return bytes([TILE_WIDTH - 1, TILE_HEIGHT - 1, (samples - 1) | (COMPRESSIONS.index(compression) << 2),
                  TYPES[data_type] | (choice << 3)])


def first_tile(path):
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    offset = int(band.GetMetadataItem("BLOCK_OFFSET_0_0", "TIFF"))
    size = int(band.GetMetadataItem("BLOCK_SIZE_0_0", "TIFF"))
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(size)


def main(folder):
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(5)
    with tempfile.TemporaryDirectory() as scratch:
        for data_type in TYPES:
            floating = data_type in (gdal.GDT_Float32, gdal.GDT_Float64)
            # Slowly rising rows, within every type's range: runs for PackBits, repeats for the dictionaries.
            values = rng.integers(0, 3, size=(3, 40, 40)).cumsum(axis=2) % 250 + (0.25 if floating else 0)
            for compression in COMPRESSIONS:
                for predictor in (1, 3 if floating else 2):
                    if predictor > 1 and compression in ("NONE", "PACKBITS"):
                        continue  # GDAL writes no predictor there
                    for big_endian in (False, True):
                        for samples in (1, 3):
                            path = f"{scratch}/tile.tif"
                            ds = gdal.GetDriverByName("GTiff").Create(
                                path, 40, 40, samples, data_type,
                                ["TILED=YES", f"BLOCKXSIZE={TILE_WIDTH}", f"BLOCKYSIZE={TILE_HEIGHT}",
                                 f"COMPRESS={compression}", f"PREDICTOR={predictor}",
                                 "INTERLEAVE=PIXEL", f"ENDIANNESS={'BIG' if big_endian else 'LITTLE'}"])
                            for b in range(samples):
                                ds.GetRasterBand(b + 1).WriteArray(values[b])
                            ds = None
                            name = f"{compression}_{data_type}_p{predictor}_{'be' if big_endian else 'le'}_s{samples}"
                            (folder / name).write_bytes(
                                header(samples, compression, data_type, predictor, big_endian) + first_tile(path))


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]))
