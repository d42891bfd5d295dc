// Stored GeoTIFF tile or strip bytes to float samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmorin {

// GDAL data type codes that decode_tile converts.
enum TileDataType : std::int32_t {
  kTileByte = 1,
  kTileUInt16 = 2,
  kTileInt16 = 3,
  kTileUInt32 = 4,
  kTileInt32 = 5,
  kTileFloat32 = 6,
  kTileFloat64 = 7,
  kTileInt8 = 14,  // GDT_Int8 from GDAL 3.7 on
};

enum class ByteOrder { little, big };  // of the TIFF file

// Whether decode_tile reads blocks of this kind: compression NONE, DEFLATE,
// ZSTD, PACKBITS or LZW (exact case), one of the data types above, and
// predictor 1, 2 with an integer type or 3 with a floating-point type. Other
// sources are to be read through GDAL.
bool is_decodable_tile(const std::string& compression, std::int32_t data_type,
                       std::int32_t predictor);

// Decompresses one block, undoes its predictor and converts every sample by
// value to float: block_width x block_height x samples values, rows one after
// another, the samples of a pixel together. Bytes beyond the block are
// ignored. Throws std::runtime_error with the reason alone (the combination
// is not decodable, the stream is rejected, ends early or holds too few
// bytes); callers report it as "Read failed: <path> (block k): <reason>".
std::vector<float> decode_tile(const std::uint8_t* data, std::size_t length,
                               std::int32_t block_width, std::int32_t block_height,
                               std::int32_t samples, const std::string& compression,
                               std::int32_t predictor, std::int32_t data_type,
                               ByteOrder byte_order);

}  // namespace velmorin
