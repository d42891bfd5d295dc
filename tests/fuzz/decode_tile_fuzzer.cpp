// Any stored bytes under any decodable combination: decode_tile returns
// the block's floats or throws std::runtime_error, and never reads or writes
// outside its buffers.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "remote/tile_decoder.h"

namespace {

const char* const kCompressions[] = {"NONE", "DEFLATE", "ZSTD", "PACKBITS", "LZW"};
const std::int32_t kTypes[] = {velmorin::kTileByte,    velmorin::kTileInt8,
                               velmorin::kTileUInt16,  velmorin::kTileInt16,
                               velmorin::kTileUInt32,  velmorin::kTileInt32,
                               velmorin::kTileFloat32, velmorin::kTileFloat64};

}  // namespace

// The first four bytes choose the block's shape and kind, the rest is the block.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int width = 1 + data[0] % 64;
  const int height = 1 + data[1] % 64;
  const int samples = 1 + (data[2] & 3);
  const std::string compression = kCompressions[(data[2] >> 2) % 5];
  const std::int32_t type = kTypes[data[3] & 7];
  const std::int32_t predictor = 1 + (data[3] >> 3) % 3;
  const auto order = (data[3] & 0x80) ? velmorin::ByteOrder::big : velmorin::ByteOrder::little;
  try {
    const auto values = velmorin::decode_tile(data + 4, size - 4, width, height, samples,
                                              compression, predictor, type, order);
    if (values.size() != std::size_t(width) * height * samples) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
