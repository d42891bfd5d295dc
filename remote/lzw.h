// TIFF LZW decompression (TIFF 6.0, section 13): MSB-first codes of 9 to 12
// bits, Clear 256, EndOfInformation 257, the code width growing one code
// early (at 511, 1023 and 2047 table entries).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmorin {

// Decodes into out[0 .. capacity) and returns the bytes written; stops at
// EndOfInformation, at the end of the input or once out is full. Throws
// std::runtime_error "LZW stream rejected: ..." for a code the table cannot
// hold at that point.
std::size_t lzw_decode(const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                       std::size_t capacity);

}  // namespace velmorin
