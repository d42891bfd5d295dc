// The byte ranges of a GeoTIFF's stored blocks and its byte order, taken
// from its TIFF tags without reading any pixel.
#pragma once

#include <gdal_priv.h>

#include "model/raster_info.h"

namespace velmorin {

// Fills the tile tables (tiled) or the strip tables (not tiled) of `info`,
// already described from `dataset`, and `big_endian`. Index of the block at
// block row r and block column c: r * across + c for a pixel-interleaved
// file, (b * down + r) * across + c for 0-based band b otherwise, with
// across and down the blocks of one band (a strip is a block as wide as the
// raster). A block the file does not hold (sparse) gets offset 0 and byte
// count 0. Leaves the tables empty for a raster that is not a GeoTIFF or
// whose samples are not whole bytes (NBITS).
void read_block_tables(GDALDataset& dataset, RasterInfo& info);

}  // namespace velmorin
