/*
 * Reads a pixel window of a GeoTIFF straight from object storage. The constructor derives the
 * block grid and which band tables to use. read then collects every block that overlaps the window
 * and fetches all their byte ranges in one fetch_tile_ranges call. It decodes the blocks in
 * parallel and copies each block's overlap into the caller's band planes. The blocks and requests
 * vectors stay index-aligned, so decode task i pairs block i with request i. A process-wide count
 * of reads in progress divides the cores among concurrent reads.
 */
#include "engine/block_window_read.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "remote/range_fetch.h"
#include "remote/tile_decoder.h"

namespace velmorin {

struct BlockWindowReader::Block {
  std::int32_t band;    // 0-based; meaningless when pixel-interleaved
  std::int32_t x0;      // origin in the raster
  std::int32_t y0;
  std::int32_t height;  // rows the block holds: a last strip holds the rest
};

namespace {

// Direct reads in progress in the process. A read decodes its blocks on
// its share of the cores, so that a run of one large chunk (the object-
// storage sizing) uses every core while many concurrent chunks use one each.
std::atomic<int> reads_in_progress{0};

struct ReadInProgress {
  ReadInProgress() { ++reads_in_progress; }
  ~ReadInProgress() { --reads_in_progress; }
};

// Runs body(i) for i in [0, count) on up to `threads` threads, this one
// included; the first failure is raised after all have ended.
template <typename Body>
void for_each_block(std::size_t count, unsigned threads, const Body& body) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        body(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        // Setting next to count sends every thread's next fetch_add past the end, so no new block
        // starts after a failure; blocks already running still finish.
        next = count;
      }
    }
  };
  std::vector<std::thread> helpers;
  // The calling thread works too, so it starts min(threads, count) - 1 helpers: 4 threads and 2
  // blocks give one helper, and 0 blocks give none.
  for (unsigned t = 1; t < std::min<std::size_t>(threads, count); ++t) helpers.emplace_back(work);
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// The nodata value as a block of the band's type holds it: integers round
// to nearest and clamp to the type's range, NaN becomes 0.
float nodata_in_type(double nodata, std::int32_t data_type) {
  auto integer = [nodata](double lowest, double highest) {
    // For example, -9999 in a Byte band clamps to 0, and 300.6 in a UInt16 band rounds to 301;
    // float types fall to the default case.
    return std::isnan(nodata) ? 0.0f : static_cast<float>(std::clamp(std::round(nodata), lowest, highest));
  };
  switch (data_type) {
    case kTileByte: return integer(0, 255);
    case kTileInt8: return integer(-128, 127);
    case kTileUInt16: return integer(0, 65535);
    case kTileInt16: return integer(-32768, 32767);
    case kTileUInt32: return integer(0, 4294967295.0);
    case kTileInt32: return integer(-2147483648.0, 2147483647.0);
    default: return static_cast<float>(nodata);
  }
}

unsigned decode_threads() {
  // hardware_concurrency may report 0, hence the floor of 1. With 8 cores and 3 reads in progress,
  // each read gets 8 / 3 = 2 threads; with 2 cores and 5 reads, 0 becomes 1.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1u, cores / std::max(1, reads_in_progress.load()));
}

}  // namespace

bool BlockWindowReader::reads(const RasterInfo& source) {
  // Striped files are checked through their strip tables and tiled files through their tile
  // tables.
  const bool filled = source.tiled ? !source.tile_offsets.empty() : !source.strip_offsets.empty();
  return filled && is_decodable_tile(source.compression, source.data_type, source.predictor);
}

BlockWindowReader::BlockWindowReader(const RasterInfo& source, const std::vector<std::int32_t>& bands,
                                     S3Location location)
    : source_(source),
      bands_(bands),
      location_(std::move(location)),
      block_width_(source.tiled ? source.block_width : source.width),
      block_height_(source.tiled ? source.block_height : source.rows_per_strip),
      across_((source.width + block_width_ - 1) / block_width_),
      down_((source.height + block_height_ - 1) / block_height_),
      pixel_interleaved_(source.interleave == "PIXEL") {
  // A pixel-interleaved block holds all bands per pixel, while a band-separate block holds one.
  // Only band-separate files keep their own table list, so each stored band is fetched once even
  // if bands repeats it.
  samples_ = pixel_interleaved_ ? source.band_count : 1;
  if (!pixel_interleaved_) {
    table_bands_ = bands_;
    std::sort(table_bands_.begin(), table_bands_.end());
    table_bands_.erase(std::unique(table_bands_.begin(), table_bands_.end()), table_bands_.end());
  }
}

void BlockWindowReader::read(const PixelWindow& w, float* planes, std::size_t plane_stride) const {
  // The read is counted before decode_threads is asked, so the count there is at least 1.
  const ReadInProgress in_progress;
  const std::size_t pixels = static_cast<std::size_t>(w.width) * w.height;
  // Pixels that no block covers, such as blocks whose index lies past the tables, keep this 0.
  for (std::size_t j = 0; j < bands_.size(); ++j) std::fill_n(planes + j * plane_stride, pixels, 0.0f);

  const auto& offsets = source_.tiled ? source_.tile_offsets : source_.strip_offsets;
  const auto& byte_counts = source_.tiled ? source_.tile_byte_counts : source_.strip_byte_counts;

  std::vector<Block> blocks;
  std::vector<TileRangeRequest> requests;
  // Block rows run from the window's first row to its last: with y0 300, height 100 and 256-row
  // blocks, only block row 1.
  for (std::int64_t r = w.y0 / block_height_; r <= (w.y0 + w.height - 1) / block_height_; ++r) {
    for (std::int64_t c = w.x0 / block_width_; c <= (w.x0 + w.width - 1) / block_width_; ++c) {
      for (std::int32_t band : table_bands_) {
        // Band-separate tables store each band's whole grid after the previous band's. With band
        // 0, as when pixel-interleaved, this reduces to r * across + c.
        const std::int64_t index = (band * down_ + r) * across_ + c;
        if (index >= static_cast<std::int64_t>(offsets.size()) ||
            index >= static_cast<std::int64_t>(byte_counts.size())) {
          continue;
        }
        const auto y0 = static_cast<std::int32_t>(r * block_height_);
        // A last strip holds only the remaining rows: with 1000 rows and 256 per strip, the strip
        // at 768 holds 232. A tile always decodes to its full height.
        const std::int32_t rows =
            source_.tiled ? block_height_ : std::min(block_height_, source_.height - y0);
        blocks.push_back({band, static_cast<std::int32_t>(c * block_width_), y0, rows});
        TileRangeRequest request;
        request.tile_index = index;
        request.offset = static_cast<std::int64_t>(offsets[index]);
        request.byte_count = static_cast<std::int64_t>(byte_counts[index]);
        requests.push_back(std::move(request));
      }
    }
  }
  fetch_tile_ranges(location_, requests);

  const ByteOrder order = source_.big_endian ? ByteOrder::big : ByteOrder::little;
  for_each_block(blocks.size(), decode_threads(), [&](std::size_t i) {
    const Block& block = blocks[i];
    const TileRangeRequest& request = requests[i];
    // A zero byte count marks a block the file does not hold, so it is filled rather than fetched
    // data being decoded.
    if (request.byte_count == 0) {
      place(block, empty_block(block), w, planes, plane_stride);
      return;
    }
    try {
      // A failed or short range is turned into a runtime_error here, so it gets the same
      // block-index wrapping as a decode error.
      if (request.failed || request.data.size() != static_cast<std::size_t>(request.byte_count)) {
        throw std::runtime_error("the block's bytes did not arrive");
      }
      place(block,
            decode_tile(request.data.data(), request.data.size(), block_width_, block.height,
                        samples_, source_.compression, source_.predictor, source_.data_type, order),
            w, planes, plane_stride);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("Read failed: " + location_.path + " (block " +
                               std::to_string(request.tile_index) + "): " + e.what());
    }
  });
}

// What GDAL reads for a block the file does not hold: the band's nodata
// value in the band's type, else 0.
std::vector<float> BlockWindowReader::empty_block(const Block& block) const {
  // Values are laid out as decode_tile returns them: row-major, with samples_ consecutive values
  // per pixel.
  std::vector<float> values(static_cast<std::size_t>(block_width_) * block.height * samples_);
  for (std::int32_t s = 0; s < samples_; ++s) {
    const std::size_t band = pixel_interleaved_ ? s : block.band;
    const bool known = band < source_.band_nodata.size() && source_.band_nodata[band];
    const float fill = known ? nodata_in_type(*source_.band_nodata[band], source_.data_type) : 0.0f;
    // Sample s of every pixel sits at s, s + samples_, and so on. When pixel-interleaved, sample s
    // is band s, with its own nodata.
    for (std::size_t k = s; k < values.size(); k += samples_) values[k] = fill;
  }
  return values;
}

void BlockWindowReader::place(const Block& block, const std::vector<float>& values,
                              const PixelWindow& w, float* planes, std::size_t plane_stride) const {
  // This is the overlap of block and window. A block at x0 256 that is 256 wide and a window at x0
  // 300 that is 100 wide share columns 300 to 399, so 100 columns. Blocks of one band cover
  // distinct areas, so parallel calls write disjoint pixels.
  const std::int32_t first_row = std::max(w.y0, block.y0);
  const std::int32_t end_row = std::min(block.y0 + block.height, w.y0 + w.height);
  const std::int32_t first_column = std::max(w.x0, block.x0);
  const std::int32_t end_column = std::min(block.x0 + block_width_, w.x0 + w.width);
  if (first_row >= end_row || first_column >= end_column) return;
  const std::size_t columns = static_cast<std::size_t>(end_column - first_column);

  for (std::size_t j = 0; j < bands_.size(); ++j) {
    // This loop walks bands_, not table_bands_, so a band listed twice fills both of its planes
    // from one decoded block.
    if (!pixel_interleaved_ && bands_[j] != block.band) continue;
    const std::size_t sample = pixel_interleaved_ ? static_cast<std::size_t>(bands_[j]) : 0;
    float* plane = planes + j * plane_stride;
    for (std::int32_t y = first_row; y < end_row; ++y) {
      // The offset is the pixel's index within the block times samples_, plus the wanted sample's
      // position inside the pixel.
      const float* from = values.data() +
                          (static_cast<std::size_t>(y - block.y0) * block_width_ + (first_column - block.x0)) *
                              samples_ + sample;
      float* to = plane + static_cast<std::size_t>(y - w.y0) * w.width + (first_column - w.x0);
      // One sample per pixel makes a row contiguous; otherwise every samples_-th value is
      // gathered.
      if (samples_ == 1) {
        std::memcpy(to, from, columns * sizeof(float));
      } else {
        for (std::size_t x = 0; x < columns; ++x) to[x] = from[x * samples_];
      }
    }
  }
}

}  // namespace velmorin
