/*
 * Decodes TIFF LZW into a fixed buffer. Its dictionary of up to 4096 entries is kept as prefix
 * links: each entry stores its prefix code, its last and first byte and its length, so no entry
 * stores a string. Writing an entry walks its prefix chain, filling its slot in the output from
 * the end backwards. CodeReader pulls codes of the current width, MSB first. The main loop resets
 * on Clear, adds one entry for each code after the first, and widens codes as the table fills.
 */
#include "remote/lzw.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velmorin {
namespace {

constexpr int kClear = 256;
constexpr int kEndOfInformation = 257;
constexpr int kFirstCode = 258;
constexpr int kTableSize = 4096;

class CodeReader {
 public:
  CodeReader(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}
  // -1 once fewer than `width` bits remain.
  int next(int width) {
    // The buffer holds at most width+7 bits, 19 at most, so 32 bits suffice. Older bits above them
    // are masked off below.
    while (bits_ < width) {
      if (position_ == length_) return -1;
      buffer_ = (buffer_ << 8) | data_[position_++];
      bits_ += 8;
    }
    bits_ -= width;
    return static_cast<int>((buffer_ >> bits_) & ((1u << width) - 1));
  }

 private:
  const std::uint8_t* data_;
  std::size_t length_;
  std::size_t position_ = 0;
  std::uint32_t buffer_ = 0;
  int bits_ = 0;
};

// Each entry is a shorter entry (its prefix) followed by one byte.
struct Table {
  std::uint16_t prefix[kTableSize];
  std::uint8_t last[kTableSize];
  std::uint8_t first[kTableSize];
  std::uint16_t length[kTableSize];
};

}  // namespace

std::size_t lzw_decode(const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                       std::size_t capacity) {
  Table table;
  for (int c = 0; c < 256; ++c) {
    // Codes 0 to 255 are single bytes. Their prefix is never read, because emit stops at any code
    // below 256.
    table.last[c] = table.first[c] = static_cast<std::uint8_t>(c);
    table.length[c] = 1;
  }
  CodeReader reader(data, length);
  std::size_t written = 0;
  int next_code = kFirstCode;
  int width = 9;
  int previous = -1;  // none right after a Clear

  // Writes entry `code` (clipped at capacity), from its last byte backwards.
  auto emit = [&](int code) {
    const std::size_t n = table.length[code];
    // position starts just past the entry's slot and moves back one byte per step. An entry of
    // length 3 at written 10 fills 12, 11 and 10.
    std::size_t position = written + n;
    for (int c = code;; c = table.prefix[c]) {
      --position;
      // Bytes past capacity are skipped, and written is then clipped to capacity.
      if (position < capacity) out[position] = table.last[c];
      if (c < 256) break;
    }
    written = std::min(written + n, capacity);
  };

  while (written < capacity) {
    const int code = reader.next(width);
    if (code < 0 || code == kEndOfInformation) break;
    if (code == kClear) {
      next_code = kFirstCode;
      width = 9;
      previous = -1;
      continue;
    }
    if (previous < 0) {
      if (code >= 256) {
        throw std::runtime_error("LZW stream rejected: code " + std::to_string(code) +
                                 " where a literal must stand");
      }
      emit(code);
      previous = code;
      continue;
    }
    // A code equal to next_code is the entry about to be defined. Once the table holds 4096
    // entries, no such code can be defined.
    if (code > next_code || (code == next_code && next_code == kTableSize)) {
      throw std::runtime_error("LZW stream rejected: code " + std::to_string(code) +
                               " beyond the table's " + std::to_string(next_code));
    }
    // With a full table no more entries are added. Codes are still decoded until a Clear resets
    // the table.
    if (next_code < kTableSize) {
      // code == next_code: the entry being defined is previous + its own first byte.
      const std::uint8_t first = code == next_code ? table.first[previous] : table.first[code];
      table.prefix[next_code] = static_cast<std::uint16_t>(previous);
      table.last[next_code] = first;
      table.first[next_code] = table.first[previous];
      table.length[next_code] = static_cast<std::uint16_t>(table.length[previous] + 1);
      ++next_code;
      // Width grows one code early: 10 bits once next_code reaches 511, 11 at 1023 and 12 at 2047.
      if (next_code >= (1 << width) - 1 && width < 12) ++width;
    }
    emit(code);
    previous = code;
  }
  return written;
}

}  // namespace velmorin
