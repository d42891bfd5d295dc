#include <gtest/gtest.h>

#include <vector>

#include "remote/range_groups.h"

namespace velmorin {
namespace {

std::vector<TileRangeRequest> requests_of(const std::vector<std::pair<long, long>>& ranges) {
  std::vector<TileRangeRequest> requests;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    requests.push_back({static_cast<std::int64_t>(i), ranges[i].first, ranges[i].second, {}, 0});
  }
  return requests;
}

struct MergeCase {
  const char* name;
  std::vector<std::pair<long, long>> ranges;  // offset, byte count
  std::vector<std::pair<long, long>> groups;  // start, end
};

TEST(MergeRanges, JoinsBlocksAtMost128KiBApart) {
  const MergeCase cases[] = {
      {"gap of exactly 131072 joins", {{0, 100}, {131172, 100}}, {{0, 131272}}},
      {"gap of 131073 splits", {{0, 100}, {131173, 100}}, {{0, 100}, {131173, 131273}}},
      {"nested", {{1000, 500}, {1000, 10}, {1200, 50}}, {{1000, 1500}}},
      {"out of order", {{500000, 10}, {0, 10}, {200, 10}}, {{0, 210}, {500000, 500010}}},
      {"zero-byte requests need no range", {{0, 0}, {10, 0}}, {}},
      {"zero-byte request among others", {{5, 0}, {300000, 4}}, {{300000, 300004}}},
      {"empty", {}, {}},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RangeGroup> groups = merge_ranges(requests_of(c.ranges));
    ASSERT_EQ(groups.size(), c.groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
      EXPECT_EQ(groups[g].start, c.groups[g].first);
      EXPECT_EQ(groups[g].end, c.groups[g].second);
    }
  }
  const std::vector<RangeGroup> groups =
      merge_ranges(requests_of({{500000, 10}, {0, 10}, {200, 10}}));
  EXPECT_EQ(groups[0].members, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(groups[1].members, (std::vector<std::int32_t>{0}));
}

TEST(SliceGroup, HandsEachMemberItsBytesOrMarksItFailed) {
  std::vector<std::uint8_t> received(300);
  for (std::size_t i = 0; i < received.size(); ++i) received[i] = static_cast<std::uint8_t>(i);
  struct Case {
    long offset, count;
    std::size_t received;
    bool failed;
  };
  const Case cases[] = {
      {100, 50, 300, false}, {100, 300, 300, false}, {100, 301, 300, true},
      {350, 50, 300, false}, {350, 51, 300, true},   {100, 10, 0, true},
      {120, 30, 50, false},  {120, 31, 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset * 1000 + c.count);
    std::vector<TileRangeRequest> requests = requests_of({{c.offset, c.count}});
    const RangeGroup group{100, c.offset + c.count, {0}};
    slice_group(group, std::vector<std::uint8_t>(received.begin(), received.begin() + c.received),
                requests);
    EXPECT_EQ(requests[0].failed, c.failed ? 1 : 0);
    if (c.failed) {
      EXPECT_TRUE(requests[0].data.empty());
      continue;
    }
    ASSERT_EQ(requests[0].data.size(), static_cast<std::size_t>(c.count));
    for (long i = 0; i < c.count; ++i) {
      EXPECT_EQ(requests[0].data[i], static_cast<std::uint8_t>(c.offset - 100 + i));
    }
  }
}

}  // namespace
}  // namespace velmorin
