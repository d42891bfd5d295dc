/*
 * Fills RasterInfo's tile or strip offset and byte count tables for a GeoTIFF from GDAL's TIFF
 * metadata items, band after band and row-major within a band, then records the file's byte order.
 * Other drivers and bands with an NBITS item return early. read_block_tables expects info's
 * tiling, block sizes, rows_per_strip, interleave and band count already set, and appends to the
 * tables.
 */
#include "model/block_tables.h"

#include <cpl_vsi.h>

#include <cstdlib>
#include <string>

namespace velmorin {
namespace {

std::uint64_t tiff_item(GDALRasterBand& band, const char* item, int column, int row) {
  const std::string name = std::string(item) + "_" + std::to_string(column) + "_" + std::to_string(row);
  const char* value = band.GetMetadataItem(name.c_str(), "TIFF");
  // A missing item, or text strtoull cannot parse, reads as 0.
  return value ? std::strtoull(value, nullptr, 10) : 0;
}

// "MM" opens a big-endian TIFF, "II" a little-endian one.
bool file_is_big_endian(const char* path) {
  VSILFILE* file = VSIFOpenL(path, "rb");
  if (!file) return false;
  char order[2] = {};
  const bool read = VSIFReadL(order, 1, 2, file) == 2;
  VSIFCloseL(file);
  // A file that cannot be opened or is shorter than two bytes counts as little-endian.
  return read && order[0] == 'M' && order[1] == 'M';
}

}  // namespace

void read_block_tables(GDALDataset& dataset, RasterInfo& info) {
  GDALDriver* driver = dataset.GetDriver();
  if (!driver || std::string(driver->GetDescription()) != "GTiff") return;
  if (dataset.GetRasterBand(1)->GetMetadataItem("NBITS", "IMAGE_STRUCTURE")) return;

  const int block_width = info.tiled ? info.block_width : info.width;
  const int block_height = info.tiled ? info.block_height : info.rows_per_strip;
  const int across = (info.width + block_width - 1) / block_width;
  const int down = (info.height + block_height - 1) / block_height;
  // Pixel interleaving keeps one table for all bands, so only band 1 is read.
  const int table_bands = info.interleave == "PIXEL" ? 1 : info.band_count;
  auto& offsets = info.tiled ? info.tile_offsets : info.strip_offsets;
  auto& byte_counts = info.tiled ? info.tile_byte_counts : info.strip_byte_counts;
  offsets.reserve(static_cast<std::size_t>(table_bands) * across * down);
  byte_counts.reserve(offsets.capacity());
  for (int b = 1; b <= table_bands; ++b) {
    GDALRasterBand& band = *dataset.GetRasterBand(b);
    for (int r = 0; r < down; ++r) {
      for (int c = 0; c < across; ++c) {
        offsets.push_back(tiff_item(band, "BLOCK_OFFSET", c, r));
        byte_counts.push_back(tiff_item(band, "BLOCK_SIZE", c, r));
      }
    }
  }
  info.big_endian = file_is_big_endian(dataset.GetDescription());
}

}  // namespace velmorin
