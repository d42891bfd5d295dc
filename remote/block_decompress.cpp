/*
 * Decodes one compressed block into a buffer of an exact expected size. The compression name picks
 * one of five decoders that share a signature: each writes at most capacity bytes and returns how
 * many it wrote. Because every decoder stops once the output is full, bytes a stream holds beyond
 * that are never decoded. decompress_block rejects a short result. Decoding failures raise
 * std::runtime_error with the reason, while allocation failures in zlib or zstd raise
 * std::bad_alloc.
 */
#include "remote/block_decompress.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "remote/lzw.h"

namespace velmorin {
namespace {

[[noreturn]] void reject(const std::string& reason) { throw std::runtime_error(reason); }

std::size_t inflate_into(const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                         std::size_t capacity) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
  // inflateEnd frees zlib's state on every exit, including the throws from reject.
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, inflateEnd);
  stream.next_in = const_cast<Bytef*>(data);
  stream.next_out = out;
  int result = Z_OK;
  // zlib counts in 32 bits: feed larger blocks in pieces.
  while (result == Z_OK) {
    // Both counts come from the pointers on each pass, because avail_in and avail_out are capped
    // at UINT_MAX. A 5 GiB block is therefore fed in pieces of at most UINT_MAX bytes.
    const std::size_t in_left = length - (stream.next_in - data);
    const std::size_t out_left = capacity - (stream.next_out - out);
    // With the output full the block is complete, even if the stream holds more.
    if (out_left == 0) break;
    // Input used up while the output is not full and no stream end has been seen means the block
    // is truncated.
    if (in_left == 0) reject("DEFLATE stream truncated");
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, UINT_MAX));
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out_left, UINT_MAX));
    result = inflate(&stream, Z_NO_FLUSH);
    if (result == Z_BUF_ERROR) result = Z_OK;  // no progress possible: caught above
  }
  if (result == Z_MEM_ERROR) throw std::bad_alloc();
  // Z_STREAM_END leaves the loop normally. Any other code, such as Z_DATA_ERROR or Z_NEED_DICT, is
  // rejected with zlib's own message.
  if (result != Z_OK && result != Z_STREAM_END) {
    reject(std::string("DEFLATE stream rejected: ") + (stream.msg ? stream.msg : zError(result)));
  }
  // The count can be short of capacity when the stream ends early; decompress_block checks it.
  return stream.next_out - out;
}

std::size_t zstd_into(const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                      std::size_t capacity) {
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(),
                                                                   ZSTD_freeDCtx);
  if (!context) throw std::bad_alloc();
  ZSTD_inBuffer in{data, length, 0};
  ZSTD_outBuffer out_buffer{out, capacity, 0};
  while (out_buffer.pos < capacity) {
    const std::size_t result = ZSTD_decompressStream(context.get(), &out_buffer, &in);
    if (ZSTD_isError(result)) {
      reject(std::string("ZSTD stream rejected: ") + ZSTD_getErrorName(result));
    }
    // Once all input is consumed and the output is not full, a result of 0 means the frame is
    // fully decoded and flushed. Any other result means the decoder still wants input.
    if (in.pos == in.size && out_buffer.pos < capacity) {
      if (result != 0) reject("ZSTD stream truncated");
      break;  // every frame complete
    }
  }
  return out_buffer.pos;
}

// TIFF PackBits; a run cut off by the end of the input is written as far as
// it goes.
std::size_t packbits_into(const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                          std::size_t capacity) {
  std::size_t in = 0, written = 0;
  while (in < length && written < capacity) {
    // The header byte is read as signed. 0 to 127 copies the next header+1 bytes. -1 to -127
    // repeats the next byte 1-header times, so 0xFD (-3) repeats it 4 times. -128 does nothing.
    const int header = static_cast<std::int8_t>(data[in++]);
    if (header >= 0) {
      // A literal run is clipped to both the input left and the output room.
      const std::size_t n = std::min({std::size_t(header) + 1, length - in, capacity - written});
      std::memcpy(out + written, data + in, n);
      in += n;
      written += n;
    } else if (header != -128) {
      // A repeat header with no byte after it ends decoding.
      if (in == length) break;
      const std::size_t n = std::min(std::size_t(1 - header), capacity - written);
      std::memset(out + written, data[in++], n);
      written += n;
    }
  }
  return written;
}

std::size_t copy_into(const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                      std::size_t capacity) {
  const std::size_t n = std::min(length, capacity);
  // The memcpy is skipped when there is nothing to copy.
  if (n) std::memcpy(out, data, n);
  return n;
}

using Decompressor = std::size_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*,
                                     std::size_t);

// Names are compared exactly, so "deflate" is unsupported. The null result serves both the support
// check and the error in decompress_block.
Decompressor decompressor_for(const std::string& compression) {
  if (compression == "NONE") return copy_into;
  if (compression == "DEFLATE") return inflate_into;
  if (compression == "ZSTD") return zstd_into;
  if (compression == "PACKBITS") return packbits_into;
  if (compression == "LZW") return lzw_decode;
  return nullptr;
}

}  // namespace

bool is_supported_compression(const std::string& compression) {
  return decompressor_for(compression) != nullptr;
}

std::vector<std::uint8_t> decompress_block(const std::uint8_t* data, std::size_t length,
                                           const std::string& compression, std::size_t expected) {
  const Decompressor decompress = decompressor_for(compression);
  if (!decompress) reject("unsupported compression \"" + compression + "\"");
  // The vector starts zero-filled at full size, and the decoder writes into it in place.
  std::vector<std::uint8_t> decoded(expected);
  const std::size_t produced = decompress(data, length, decoded.data(), expected);
  // For example, "DEFLATE block decodes to 1000 of 4096 bytes".
  if (produced < expected) {
    reject(compression + " block decodes to " + std::to_string(produced) + " of " +
           std::to_string(expected) + " bytes");
  }
  return decoded;
}

}  // namespace velmorin
