/*
 * Merges block requests into few byte ranges and splits the fetched bytes back. merge_ranges sorts
 * request indices by offset, then joins each request to the previous group when it starts within
 * kRangeMergeGap of that group's end. slice_group copies each member's bytes out of its group's
 * buffer.
 */
#include "remote/range_groups.h"

#include <algorithm>
#include <numeric>

namespace velmorin {

std::vector<RangeGroup> merge_ranges(const std::vector<TileRangeRequest>& requests) {
  std::vector<std::int32_t> order(requests.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting indices rather than requests keeps the members pointing at the caller's positions.
  // std::sort is not stable, so requests with equal offsets come in no fixed order.
  std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    return requests[a].offset < requests[b].offset;
  });
  std::vector<RangeGroup> groups;
  for (std::int32_t index : order) {
    const TileRangeRequest& r = requests[index];
    if (r.byte_count == 0) continue;
    const std::int64_t end = r.offset + r.byte_count;
    if (!groups.empty() && r.offset <= groups.back().end + kRangeMergeGap) {
      RangeGroup& last = groups.back();
      // The max keeps the end of a group when a nested request ends earlier. A group [0, 1000) and
      // 500 bytes at 100000 (a gap of 99000) merge into [0, 100500).
      last.end = std::max(last.end, end);
      last.members.push_back(index);
    } else {
      groups.push_back({r.offset, end, {index}});
    }
  }
  return groups;
}

void slice_group(const RangeGroup& group, const std::vector<std::uint8_t>& received,
                 std::vector<TileRangeRequest>& requests) {
  for (std::int32_t index : group.members) {
    TileRangeRequest& r = requests[index];
    const std::int64_t begin = r.offset - group.start;
    // A body shorter than the group leaves this member failed and without data.
    if (begin + r.byte_count > static_cast<std::int64_t>(received.size())) {
      r.failed = 1;
      continue;
    }
    r.data.assign(received.begin() + begin, received.begin() + begin + r.byte_count);
    r.failed = 0;
  }
}

}  // namespace velmorin
