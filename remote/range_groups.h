// Blocks to fetch from an object and their merging into few byte ranges.
#pragma once

#include <cstdint>
#include <vector>

namespace velmorin {

struct TileRangeRequest {
  std::int64_t tile_index = 0;  // the caller's, never read here
  std::int64_t offset = 0;      // in the object
  std::int64_t byte_count = 0;
  std::vector<std::uint8_t> data;  // out: byte_count bytes
  std::int32_t failed = 0;         // out: 1 when the bytes did not all arrive
};

// One merged range [start, end) and the requests it serves, by offset.
struct RangeGroup {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<std::int32_t> members;
};

// Requests whose gap to the range so far is at most this join it: fetching
// the gap costs less than another request.
inline constexpr std::int64_t kRangeMergeGap = 131072;

// Groups the requests by ascending offset; overlapping and nested requests
// share a group. Requests of 0 bytes need no bytes and join no group.
std::vector<RangeGroup> merge_ranges(const std::vector<TileRangeRequest>& requests);

// Hands each member its slice of `received` (the bytes from group.start on);
// a member reaching past the bytes received is marked failed.
void slice_group(const RangeGroup& group, const std::vector<std::uint8_t>& received,
                 std::vector<TileRangeRequest>& requests);

}  // namespace velmorin
