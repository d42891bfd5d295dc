// Writers of stored GeoTIFF blocks for the decoder tests: the compressions
// and predictors as a TIFF writer applies them.
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmorin::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes deflate_bytes(const Bytes& raw) {
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  if (compress2(out.data(), &size, raw.data(), raw.size(), 6) != Z_OK) {
    throw std::runtime_error("compress2");
  }
  out.resize(size);
  return out;
}

inline Bytes zstd_bytes(const Bytes& raw, bool with_content_size = true) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, with_content_size ? 1 : 0);
  Bytes out(ZSTD_compressBound(raw.size()));
  const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), raw.data(), raw.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(size)) throw std::runtime_error("ZSTD_compress2");
  out.resize(size);
  return out;
}

// Runs of 3 to 128 equal bytes as repeats, the rest as literals of up to 128.
inline Bytes packbits_bytes(const Bytes& raw) {
  Bytes out;
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t run = 1;
    while (i + run < raw.size() && run < 128 && raw[i + run] == raw[i]) ++run;
    if (run >= 3) {
      out.push_back(static_cast<std::uint8_t>(1 - static_cast<int>(run)));
      out.push_back(raw[i]);
      i += run;
      continue;
    }
    std::size_t literal = 0;
    while (i + literal < raw.size() && literal < 128) {
      const std::size_t k = i + literal;
      if (k + 2 < raw.size() && raw[k] == raw[k + 1] && raw[k] == raw[k + 2]) break;
      ++literal;
    }
    out.push_back(static_cast<std::uint8_t>(literal - 1));
    out.insert(out.end(), raw.begin() + i, raw.begin() + i + literal);
    i += literal;
  }
  return out;
}

// TIFF LZW as a TIFF writer emits it: Clear first, codes MSB first, the width
// growing when the next entry would not fit (one code early for the reader),
// Clear again before the table passes 4094 entries, EndOfInformation last.
inline Bytes lzw_bytes(const Bytes& raw) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  int width = 9;
  auto put = [&](int code) {
    buffer = (buffer << width) | static_cast<std::uint32_t>(code);
    bits += width;
    while (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  };
  std::map<std::pair<int, int>, int> table;
  int next = 258;
  put(256);
  int current = -1;
  auto grow = [&] {
    if (next++ == 4094) {
      put(256);
      table.clear();
      next = 258;
      width = 9;
    } else if (next > (1 << width) - 1) {
      ++width;
    }
  };
  for (std::uint8_t byte : raw) {
    if (current < 0) {
      current = byte;
      continue;
    }
    const auto found = table.find({current, byte});
    if (found != table.end()) {
      current = found->second;
      continue;
    }
    put(current);
    table[{current, byte}] = next;
    grow();
    current = byte;
  }
  if (current >= 0) {
    put(current);
    grow();
  }
  put(257);
  if (bits > 0) out.push_back(static_cast<std::uint8_t>(buffer << (8 - bits)));
  return out;
}

// Horizontal differencing of unsigned samples of `size` bytes, row by row.
inline void apply_predictor2(Bytes& bytes, std::size_t size, std::size_t values,
                             std::size_t samples) {
  auto get = [&](std::size_t i) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + i * size, size);
    return v;
  };
  const std::size_t rows = bytes.size() / (values * size);
  for (std::size_t y = 0; y < rows; ++y) {
    for (std::size_t k = values; k-- > samples;) {
      const std::size_t i = y * values + k;
      const std::uint64_t v = get(i) - get(i - samples);
      std::memcpy(bytes.data() + i * size, &v, size);
    }
  }
}

// Floating-point predictor (Adobe TIFF Technical Note 3): per row, byte
// planes most significant first, then bytes differenced.
inline void apply_predictor3(Bytes& bytes, std::size_t size, std::size_t values,
                             std::size_t samples) {
  const std::size_t row_bytes = values * size;
  for (std::size_t start = 0; start < bytes.size(); start += row_bytes) {
    std::uint8_t* row = bytes.data() + start;
    Bytes planes(row_bytes);
    for (std::size_t j = 0; j < values; ++j) {
      for (std::size_t p = 0; p < size; ++p) planes[p * values + j] = row[j * size + size - 1 - p];
    }
    for (std::size_t k = row_bytes; k-- > samples;) planes[k] -= planes[k - samples];
    std::copy(planes.begin(), planes.end(), row);
  }
}

inline void swap_samples(Bytes& bytes, std::size_t size) {
  for (std::size_t i = 0; i + size <= bytes.size(); i += size) {
    std::reverse(bytes.begin() + i, bytes.begin() + i + size);
  }
}

}  // namespace velmorin::testing
