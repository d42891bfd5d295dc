// Undoes the compression of one stored GeoTIFF block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmorin {

// "NONE", "DEFLATE", "ZSTD", "PACKBITS" and "LZW", compared exactly.
bool is_supported_compression(const std::string& compression);

// Returns exactly `expected` decoded bytes; bytes a stream holds beyond
// them are not decoded. Throws std::runtime_error with the reason when the
// stream is rejected, ends early or decodes to fewer bytes, or when the
// compression is not supported.
std::vector<std::uint8_t> decompress_block(const std::uint8_t* data, std::size_t length,
                                           const std::string& compression, std::size_t expected);

}  // namespace velmorin
