/*
 * Decodes one stored GeoTIFF block into float samples. decode_tile checks the combination of
 * compression, type and predictor, and validates the dimensions. It computes sizes with overflow
 * checks and asks decompress_block for exactly count * sample-size bytes. It then brings the
 * samples into native byte order, undoes the predictor row by row, and converts each value to
 * float. The swap comes before the integer predictor because its additions need native values. The
 * floating-point predictor works on bytes and places them in native order itself.
 */
#include "remote/tile_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "remote/block_decompress.h"

namespace velmorin {
namespace {

struct SampleType {
  // A size of 0 marks an unsupported type, which is_decodable_tile rejects.
  std::size_t size = 0;  // bytes; 0 for a type not decoded
  bool floating = false;
};

SampleType sample_type(std::int32_t data_type) {
  switch (data_type) {
    case kTileByte:
    case kTileInt8: return {1, false};
    case kTileUInt16:
    case kTileInt16: return {2, false};
    case kTileUInt32:
    case kTileInt32: return {4, false};
    case kTileFloat32: return {4, true};
    case kTileFloat64: return {8, true};
    default: return {};
  }
}

template <typename T>
T load(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

template <typename T>
void store(std::uint8_t* p, T value) {
  std::memcpy(p, &value, sizeof value);
}

void swap_samples(std::vector<std::uint8_t>& bytes, std::size_t size) {
  // The bound i + size <= bytes.size() leaves a trailing partial sample untouched.
  for (std::size_t i = 0; i + size <= bytes.size(); i += size) {
    std::reverse(bytes.begin() + i, bytes.begin() + i + size);
  }
}

// Horizontal differencing: each sample adds the same sample of the pixel
// before it, modulo its width.
template <typename U>
void undo_horizontal(std::uint8_t* row, std::size_t values, std::size_t samples) {
  // The first pixel has no predecessor, so the loop starts at index `samples`. With 3 samples per
  // pixel, value 3 adds value 0. Unsigned arithmetic wraps, which gives the right bits for signed
  // types too.
  for (std::size_t k = samples; k < values; ++k) {
    const U sum = static_cast<U>(load<U>(row + k * sizeof(U)) +
                                 load<U>(row + (k - samples) * sizeof(U)));
    store<U>(row + k * sizeof(U), sum);
  }
}

// Floating-point predictor: bytes differenced across the row, the row held
// as `size` byte planes, most significant plane first.
void undo_floating(std::uint8_t* row, std::size_t values, std::size_t samples, std::size_t size,
                   std::vector<std::uint8_t>& scratch) {
  const std::size_t row_bytes = values * size;
  // Byte differencing runs over the whole row with a stride of one pixel's samples, before the
  // planes are regrouped.
  for (std::size_t k = samples; k < row_bytes; ++k) {
    row[k] = static_cast<std::uint8_t>(row[k] + row[k - samples]);
  }
  scratch.assign(row, row + row_bytes);
  for (std::size_t j = 0; j < values; ++j) {
    for (std::size_t plane = 0; plane < size; ++plane) {
      // Plane 0 is the most significant byte, so on a little-endian host it lands in the value's
      // last byte. Example: size 4 and 2 values gives scratch = [plane0 v0, plane0 v1, plane1 v0,
      // ...], and value j's byte from plane p sits at p * values + j.
      const std::size_t byte = std::endian::native == std::endian::little ? size - 1 - plane : plane;
      row[j * size + byte] = scratch[plane * values + j];
    }
  }
}

void undo_predictor(std::vector<std::uint8_t>& bytes, std::size_t rows, std::size_t values,
                    std::size_t samples, std::int32_t predictor, SampleType type) {
  // Predictor 1 means no prediction.
  if (predictor == 1) return;
  const std::size_t row_bytes = values * type.size;
  // One scratch buffer is reused across all rows.
  std::vector<std::uint8_t> scratch;
  for (std::size_t y = 0; y < rows; ++y) {
    std::uint8_t* row = bytes.data() + y * row_bytes;
    // Predictor 2 reaches only integer types of 1, 2 or 4 bytes, because is_decodable_tile allows
    // it with integer types only.
    if (predictor == 3) {
      undo_floating(row, values, samples, type.size, scratch);
    } else if (type.size == 1) {
      undo_horizontal<std::uint8_t>(row, values, samples);
    } else if (type.size == 2) {
      undo_horizontal<std::uint16_t>(row, values, samples);
    } else {
      undo_horizontal<std::uint32_t>(row, values, samples);
    }
  }
}

template <typename T>
void convert(const std::vector<std::uint8_t>& bytes, std::vector<float>& out) {
  // The length of `out` sets the number of values read, one every sizeof(T) bytes.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(load<T>(bytes.data() + i * sizeof(T)));
  }
}

void convert_samples(const std::vector<std::uint8_t>& bytes, std::int32_t data_type,
                     std::vector<float>& out) {
  // There is no default case: data_type was already checked by is_decodable_tile.
  switch (data_type) {
    case kTileByte: return convert<std::uint8_t>(bytes, out);
    case kTileInt8: return convert<std::int8_t>(bytes, out);
    case kTileUInt16: return convert<std::uint16_t>(bytes, out);
    case kTileInt16: return convert<std::int16_t>(bytes, out);
    case kTileUInt32: return convert<std::uint32_t>(bytes, out);
    case kTileInt32: return convert<std::int32_t>(bytes, out);
    case kTileFloat32: return convert<float>(bytes, out);
    case kTileFloat64: return convert<double>(bytes, out);
  }
}

std::size_t checked_product(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  // The GCC/Clang builtin returns true when the product does not fit in size_t.
  if (__builtin_mul_overflow(a, b, &product)) throw std::runtime_error("block size overflows");
  return product;
}

}  // namespace

bool is_decodable_tile(const std::string& compression, std::int32_t data_type,
                       std::int32_t predictor) {
  const SampleType type = sample_type(data_type);
  if (!is_supported_compression(compression) || type.size == 0) return false;
  return predictor == 1 || (predictor == 2 && !type.floating) ||
         (predictor == 3 && type.floating);
}

std::vector<float> decode_tile(const std::uint8_t* data, std::size_t length,
                               std::int32_t block_width, std::int32_t block_height,
                               std::int32_t samples, const std::string& compression,
                               std::int32_t predictor, std::int32_t data_type,
                               ByteOrder byte_order) {
  if (!is_decodable_tile(compression, data_type, predictor)) {
    throw std::runtime_error("not decodable: compression \"" + compression + "\", data type " +
                             std::to_string(data_type) + ", predictor " +
                             std::to_string(predictor));
  }
  if (block_width <= 0 || block_height <= 0 || samples <= 0) {
    throw std::runtime_error("invalid block of " + std::to_string(block_width) + " x " +
                             std::to_string(block_height) + " x " + std::to_string(samples));
  }
  const SampleType type = sample_type(data_type);
  // Values per row: block_width pixels of `samples` values each.
  const std::size_t values = checked_product(std::size_t(block_width), std::size_t(samples));
  const std::size_t count = checked_product(values, std::size_t(block_height));
  std::vector<std::uint8_t> bytes =
      decompress_block(data, length, compression, checked_product(count, type.size));

  // The floating-point predictor's planes are most significant first in
  // either byte order; otherwise samples are swapped before the predictor.
  const bool foreign_order =
      (byte_order == ByteOrder::big) != (std::endian::native == std::endian::big);
  // Single-byte samples have nothing to swap. Predictor 3 is left out because undo_floating
  // handles byte order through its planes.
  if (foreign_order && type.size > 1 && predictor != 3) {
    swap_samples(bytes, type.size);
  }
  undo_predictor(bytes, std::size_t(block_height), values, std::size_t(samples), predictor, type);
  std::vector<float> out(count);
  convert_samples(bytes, data_type, out);
  return out;
}

}  // namespace velmorin
