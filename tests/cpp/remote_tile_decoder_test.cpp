#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "remote/lzw.h"
#include "remote/tile_decoder.h"
#include "remote_block_encoders.h"
#include "remote_gdal_blocks.h"

namespace velmorin {
namespace {

using testing::Bytes;

struct TypeCase {
  std::int32_t code;
  const char* name;
  std::size_t size;
  std::function<void(double, std::uint8_t*)> write;  // host order
  std::vector<double> extremes;
};

template <typename T>
std::function<void(double, std::uint8_t*)> writer() {
  return [](double v, std::uint8_t* p) {
    const T t = static_cast<T>(v);
    std::memcpy(p, &t, sizeof t);
  };
}

const std::vector<TypeCase>& type_cases() {
  static const std::vector<TypeCase> cases = {
      {kTileByte, "Byte", 1, writer<std::uint8_t>(), {0, 1, 254, 255}},
      {kTileInt8, "Int8", 1, writer<std::int8_t>(), {-128, -1, 0, 127}},
      {kTileUInt16, "UInt16", 2, writer<std::uint16_t>(), {0, 1, 65534, 65535}},
      {kTileInt16, "Int16", 2, writer<std::int16_t>(), {-32768, -1, 0, 32767}},
      {kTileUInt32, "UInt32", 4, writer<std::uint32_t>(), {0, 16777216, 4294967295.0}},
      {kTileInt32, "Int32", 4, writer<std::int32_t>(), {-2147483648.0, -1, 2147483647}},
      {kTileFloat32, "Float32", 4, writer<float>(), {-1.5, 0, 3.25e38, 1e-40}},
      {kTileFloat64, "Float64", 8, writer<double>(), {-2.5, 1e-300, 1e300, 0.1}},
  };
  return cases;
}

// Values of the type's range, extremes first, as a block's samples.
std::vector<double> sample_values(const TypeCase& t, std::size_t count, unsigned seed) {
  std::vector<double> values = t.extremes;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> any(0, 1);
  const double low = *std::min_element(t.extremes.begin(), t.extremes.end());
  const double high = *std::max_element(t.extremes.begin(), t.extremes.end());
  while (values.size() < count) {
    double v = low + any(random) * (high - low);
    if (t.code != kTileFloat32 && t.code != kTileFloat64) v = std::floor(v);
    values.push_back(v);
  }
  values.resize(count);
  return values;
}

Bytes host_bytes(const TypeCase& t, const std::vector<double>& values) {
  Bytes bytes(values.size() * t.size);
  for (std::size_t i = 0; i < values.size(); ++i) t.write(values[i], bytes.data() + i * t.size);
  return bytes;
}

float as_float(const TypeCase& t, double v) {
  return t.code == kTileFloat32 ? static_cast<float>(static_cast<float>(v))
                                : static_cast<float>(v);
}

Bytes compress(const std::string& compression, const Bytes& raw) {
  if (compression == "DEFLATE") return testing::deflate_bytes(raw);
  if (compression == "ZSTD") return testing::zstd_bytes(raw);
  if (compression == "PACKBITS") return testing::packbits_bytes(raw);
  if (compression == "LZW") return testing::lzw_bytes(raw);
  return raw;
}

std::vector<float> decode(const Bytes& stored, int width, int height, int samples,
                          const std::string& compression, int predictor, int type,
                          ByteOrder order = ByteOrder::little) {
  return decode_tile(stored.data(), stored.size(), width, height, samples, compression,
                     predictor, type, order);
}

std::string decode_error(const Bytes& stored, int width, int height, int samples,
                         const std::string& compression, int predictor, int type) {
  try {
    decode(stored, width, height, samples, compression, predictor, type);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

void expect_values(const TypeCase& t, const std::vector<double>& values,
                   const std::vector<float>& decoded) {
  ASSERT_EQ(decoded.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const float expected = as_float(t, values[i]);
    if (std::memcmp(&expected, &decoded[i], sizeof expected) != 0) {
      ADD_FAILURE() << "value " << i << ": " << decoded[i] << " instead of " << expected;
      return;
    }
  }
}

const char* const kCompressions[] = {"NONE", "DEFLATE", "ZSTD", "PACKBITS", "LZW"};

TEST(DecodeTile, ConvertsEveryTypeByValueUnderEveryCompressionAndByteOrder) {
  const int width = 13, height = 5, samples = 2;  // rows that straddle nothing
  for (const TypeCase& t : type_cases()) {
    const std::vector<double> values = sample_values(t, width * height * samples, t.code);
    for (const char* compression : kCompressions) {
      for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
        SCOPED_TRACE(std::string(t.name) + " " + compression +
                     (order == ByteOrder::big ? " big-endian" : ""));
        Bytes raw = host_bytes(t, values);
        if (order == ByteOrder::big) testing::swap_samples(raw, t.size);
        expect_values(t, values, decode(compress(compression, raw), width, height, samples,
                                        compression, 1, t.code, order));
      }
    }
  }
}

TEST(DecodeTile, UndoesHorizontalDifferencingOfIntegers) {
  const int width = 9, height = 4;
  for (const TypeCase& t : type_cases()) {
    if (t.code == kTileFloat32 || t.code == kTileFloat64) continue;
    for (int samples : {1, 3}) {
      for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
        SCOPED_TRACE(std::string(t.name) + " samples " + std::to_string(samples) +
                     (order == ByteOrder::big ? " big-endian" : ""));
        const std::vector<double> values = sample_values(t, width * height * samples, samples);
        Bytes stored = host_bytes(t, values);
        // Differences wrap around the sample width; the writer swaps after them.
        testing::apply_predictor2(stored, t.size, width * samples, samples);
        if (order == ByteOrder::big) testing::swap_samples(stored, t.size);
        expect_values(t, values, decode(testing::deflate_bytes(stored), width, height, samples,
                                        "DEFLATE", 2, t.code, order));
      }
    }
  }
}

TEST(DecodeTile, UndoesTheFloatingPointPredictorInEitherByteOrder) {
  const int width = 11, height = 3;
  for (const TypeCase& t : type_cases()) {
    if (t.code != kTileFloat32 && t.code != kTileFloat64) continue;
    for (int samples : {1, 2, 4}) {
      SCOPED_TRACE(std::string(t.name) + " samples " + std::to_string(samples));
      const std::vector<double> values = sample_values(t, width * height * samples, samples);
      Bytes stored = host_bytes(t, values);
      testing::apply_predictor3(stored, t.size, width * samples, samples);
      for (const char* compression : {"NONE", "ZSTD"}) {
        // The byte planes are most significant first whatever the file's order.
        for (ByteOrder order : {ByteOrder::little, ByteOrder::big}) {
          expect_values(t, values, decode(compress(compression, stored), width, height, samples,
                                          compression, 3, t.code, order));
        }
      }
    }
  }
}

TEST(DecodeTile, DecodesStreamsThatExpandFarBeyondTheirSize) {
  const std::vector<float> constant(512 * 512, 42.5f);
  Bytes raw(constant.size() * 4);
  std::memcpy(raw.data(), constant.data(), raw.size());
  for (const Bytes& stored : {testing::deflate_bytes(raw), testing::zstd_bytes(raw, false),
                              testing::zstd_bytes(raw, true)}) {
    ASSERT_LT(stored.size() * 4, raw.size());
    const std::string compression = stored[0] == 0x78 ? "DEFLATE" : "ZSTD";
    EXPECT_EQ(decode(stored, 512, 512, 1, compression, 1, kTileFloat32), constant) << compression;
  }
}

TEST(DecodeTile, IgnoresBytesBeyondTheBlock) {
  const Bytes raw = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (const char* compression : kCompressions) {
    EXPECT_EQ(decode(compress(compression, raw), 2, 3, 1, compression, 1, kTileByte),
              (std::vector<float>{1, 2, 3, 4, 5, 6}))
        << compression;
  }
}

TEST(DecodeTile, ReadsPackBitsRuns) {
  // -128 writes nothing; -3 repeats the next byte four times; 2 copies three bytes.
  const Bytes stored = {0x80, 0xfd, 0x41, 0x02, 7, 8, 9, 0x80, 0x00, 0x63};
  EXPECT_EQ(decode(stored, 8, 1, 1, "PACKBITS", 1, kTileByte),
            (std::vector<float>{0x41, 0x41, 0x41, 0x41, 7, 8, 9, 0x63}));
}

Bytes from_hex(const char* hex) {
  Bytes bytes;
  for (const char* p = hex; p[0] && p[1]; p += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  }
  return bytes;
}

// The pixel formulas of the rasters behind remote_gdal_blocks.h.
TEST(DecodeTile, ReadsBlocksThatGdalWrote) {
  struct Case {
    const char* name;
    const char* hex;
    int width, height, samples;
    const char* compression;
    int predictor, type;
    ByteOrder order;
    std::function<double(int, int, int)> pixel;
  };
  const Case cases[] = {
      {"LZW Byte predictor 2", testing::kGdalLzwBytePredictor2, 40, 32, 1, "LZW", 2, kTileByte,
       ByteOrder::little, [](int x, int y, int) { return (x * x * 7 + y * 13 + (x ^ y) * 5) & 255; }},
      {"LZW Int16 predictor 2 big-endian", testing::kGdalLzwInt16Predictor2BigEndian, 24, 8, 3,
       "LZW", 2, kTileInt16, ByteOrder::big,
       [](int x, int y, int k) {
         return ((x * x * 97 + y * y * 31 - x * y * 13 + k * 5000) % 65536) - 32768;
       }},
      {"LZW Float32 predictor 3", testing::kGdalLzwFloat32Predictor3, 16, 16, 2, "LZW", 3,
       kTileFloat32, ByteOrder::little,
       [](int x, int y, int k) {
         return static_cast<float>((x * 37 + y * 11 + k * 5) * 0.125 - 100 + x * y / 1024.0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> decoded = decode(from_hex(c.hex), c.width, c.height, c.samples,
                                              c.compression, c.predictor, c.type, c.order);
    ASSERT_EQ(decoded.size(), std::size_t(c.width * c.height * c.samples));
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        for (int k = 0; k < c.samples; ++k) {
          ASSERT_EQ(decoded[(y * c.width + x) * c.samples + k], c.pixel(x, y, k))
              << x << "," << y << "," << k;
        }
      }
    }
  }
}

TEST(LzwDecode, RoundTripsLongStreamsThroughEveryCodeWidth) {
  std::mt19937 random(3);
  struct Case {
    const char* name;
    std::function<std::uint8_t(std::size_t)> byte;
    std::size_t size;
  };
  const Case cases[] = {
      {"constant (KwKwK codes)", [](std::size_t) { return std::uint8_t(7); }, 100000},
      {"few symbols", [&](std::size_t) { return std::uint8_t(random() % 4); }, 200000},
      {"every byte", [&](std::size_t) { return std::uint8_t(random()); }, 50000},
      {"ramp", [](std::size_t i) { return std::uint8_t(i / 3); }, 3000},
      {"one byte", [](std::size_t) { return std::uint8_t(200); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes raw(c.size);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = c.byte(i);
    const Bytes stored = testing::lzw_bytes(raw);
    Bytes decoded(raw.size());
    EXPECT_EQ(lzw_decode(stored.data(), stored.size(), decoded.data(), decoded.size()),
              raw.size());
    EXPECT_EQ(decoded, raw);
  }
}

// Codes of 9 bits, most significant bit first, as a stream begins.
Bytes nine_bit_codes(std::initializer_list<int> codes) {
  Bytes stored;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (int code : codes) {
    buffer = (buffer << 9) | code;
    bits += 9;
    while (bits >= 8) stored.push_back(static_cast<std::uint8_t>(buffer >> (bits -= 8)));
  }
  if (bits > 0) stored.push_back(static_cast<std::uint8_t>(buffer << (8 - bits)));
  return stored;
}

// Clear, 'A', 'B', 258 ("AB"), 260 (defined by this very code: "ABA"),
// EndOfInformation.
TEST(LzwDecode, ReadsHandWrittenCodes) {
  const Bytes stored = nine_bit_codes({256, 'A', 'B', 258, 260, 257});
  Bytes decoded(7);
  EXPECT_EQ(lzw_decode(stored.data(), stored.size(), decoded.data(), decoded.size()), 7u);
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "ABABABA");
}

TEST(DecodeTile, RaisesForStreamsItCannotRead) {
  const Bytes raw(256, 3);
  const Bytes deflated = testing::deflate_bytes(raw);
  const Bytes zstd = testing::zstd_bytes(raw);
  const Bytes lzw = testing::lzw_bytes(raw);
  const Bytes garbage = {0x12, 0x34, 0x56, 0x78, 0x9a};
  struct Case {
    const char* name;
    Bytes stored;
    std::string compression;
    int predictor;
    int type;
    std::string reason;
  };
  const Case cases[] = {
      {"DEFLATE cut short", Bytes(deflated.begin(), deflated.begin() + 5), "DEFLATE", 1,
       kTileByte, "DEFLATE stream truncated"},
      {"DEFLATE empty", {}, "DEFLATE", 1, kTileByte, "DEFLATE stream truncated"},
      {"DEFLATE garbage", garbage, "DEFLATE", 1, kTileByte,
       "DEFLATE stream rejected: incorrect header check"},
      {"DEFLATE of fewer bytes", testing::deflate_bytes(Bytes(100, 1)), "DEFLATE", 1, kTileByte,
       "DEFLATE block decodes to 100 of 256 bytes"},
      {"ZSTD cut short", Bytes(zstd.begin(), zstd.end() - 3), "ZSTD", 1, kTileByte,
       "ZSTD stream truncated"},
      {"ZSTD garbage", garbage, "ZSTD", 1, kTileByte, "ZSTD stream rejected: Unknown frame descriptor"},
      {"LZW code beyond the table", nine_bit_codes({256, 'A', 'B', 300}), "LZW", 1, kTileByte,
       "LZW stream rejected: code 300 beyond the table's 259"},
      {"LZW string code after Clear", nine_bit_codes({256, 258}), "LZW", 1, kTileByte,
       "LZW stream rejected: code 258 where a literal must stand"},
      {"LZW without end", Bytes(lzw.begin(), lzw.begin() + 3),
       "LZW", 1, kTileByte, "LZW block decodes to 1 of 256 bytes"},
      {"PACKBITS expanding to less", {0x81, 5}, "PACKBITS", 1, kTileByte,
       "PACKBITS block decodes to 128 of 256 bytes"},
      {"PACKBITS run past the input", {0x7f, 1, 2}, "PACKBITS", 1, kTileByte,
       "PACKBITS block decodes to 2 of 256 bytes"},
      {"NONE too short", Bytes(255, 0), "NONE", 1, kTileByte, "NONE block decodes to 255 of 256 bytes"},
      {"letter case", raw, "deflate", 1, kTileByte,
       "not decodable: compression \"deflate\", data type 1, predictor 1"},
      {"JPEG", raw, "JPEG", 1, kTileByte, "not decodable: compression \"JPEG\", data type 1, predictor 1"},
      {"predictor 2 on floats", raw, "NONE", 2, kTileFloat32,
       "not decodable: compression \"NONE\", data type 6, predictor 2"},
      {"predictor 3 on integers", raw, "NONE", 3, kTileUInt16,
       "not decodable: compression \"NONE\", data type 2, predictor 3"},
      {"complex type", raw, "NONE", 1, 8, "not decodable: compression \"NONE\", data type 8, predictor 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_error(c.stored, 16, 16, 1, c.compression, c.predictor, c.type), c.reason)
        << c.name;
  }
  EXPECT_EQ(decode_error(raw, 0, 16, 1, "NONE", 1, kTileByte), "invalid block of 0 x 16 x 1");
  EXPECT_EQ(decode_error(raw, 2147483647, 2147483647, 2147483647, "NONE", 1, kTileByte),
            "block size overflows");
}

TEST(IsDecodableTile, NamesWhatTheDecoderReads) {
  struct Case {
    const char* compression;
    int type, predictor;
    bool decodable;
  };
  const Case cases[] = {
      {"DEFLATE", kTileFloat32, 3, true}, {"ZSTD", kTileFloat64, 3, true},
      {"LZW", kTileInt16, 2, true},       {"PACKBITS", kTileByte, 2, true},
      {"NONE", kTileInt8, 1, true},       {"DEFLATE", kTileFloat32, 2, false},
      {"DEFLATE", kTileUInt32, 3, false}, {"DEFLATE", kTileUInt16, 4, false},
      {"JPEG", kTileByte, 1, false},      {"LERC", kTileFloat32, 1, false},
      {"WEBP", kTileByte, 1, false},      {"LZMA", kTileByte, 1, false},
      {"Deflate", kTileByte, 1, false},   {"NONE", 12, 1, false},
      {"NONE", 0, 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_decodable_tile(c.compression, c.type, c.predictor), c.decodable)
        << c.compression << " " << c.type << " " << c.predictor;
  }
}

}  // namespace
}  // namespace velmorin
