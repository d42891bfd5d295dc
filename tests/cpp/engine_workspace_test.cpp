#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "engine/standard_path.h"
#include "engine/workspace.h"

namespace velmorin {
namespace {

struct ArenaFixture : ::testing::Test {
  PinnedArena arena;
  void TearDown() override { release_pinned_arena(arena); }
};

TEST_F(ArenaFixture, BumpAllocatesOn256ByteBoundaries) {
  arena.ensure_capacity(1000);
  EXPECT_EQ(arena.alloc(0), nullptr);
  EXPECT_EQ(arena.used, 0u);
  EXPECT_EQ(arena.alloc(100), arena.base);
  EXPECT_EQ(arena.alloc(100), arena.base + 256);
  // 512 + 700 > 1,000 although only 200 bytes are in use; nothing changes.
  EXPECT_THROW(arena.alloc(700), std::runtime_error);
  EXPECT_EQ(arena.used, 356u);
  // Ending exactly at the capacity succeeds.
  EXPECT_EQ(arena.alloc(1000 - 512), arena.base + 512);
  arena.reset();
  EXPECT_EQ(arena.alloc(1), arena.base);
}

TEST_F(ArenaFixture, OutOfMemoryMessageGivesPositionAndCapacityInMiB) {
  arena.ensure_capacity(100ull << 20);
  try {
    arena.alloc(150ull << 20);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PinnedArena: out of pinned memory (150 MB requested, 100 MB capacity)");
  }
}

TEST_F(ArenaFixture, KeepsABlockThatIsLargeEnough) {
  arena.ensure_capacity(4096);
  std::uint8_t* first = arena.base;
  arena.ensure_capacity(1024);
  EXPECT_EQ(arena.base, first);
  EXPECT_EQ(arena.capacity, 4096u);
  arena.ensure_capacity(8192);
  EXPECT_EQ(arena.capacity, 8192u);
}

TEST(HostMemory, ReadsMemAvailableAndBudgetsNinetyPercent) {
  const std::string path = ::testing::TempDir() + "/meminfo";
  std::ofstream(path) << "MemTotal:       16000000 kB\nMemFree:         1000000 kB\n"
                         "MemAvailable:    8000000 kB\nBuffers:          100 kB\n";
  EXPECT_EQ(available_host_memory_from(path.c_str()), 8192000000ull);
  EXPECT_EQ(budget_of(8192000000ull), 7372800000ull);
  std::ofstream(path) << "MemTotal: 16000000 kB\n";
  EXPECT_GT(available_host_memory_from(path.c_str()), 0u);  // falls back to the page counts
  EXPECT_GT(available_host_memory_from("/nonexistent/meminfo"), 0u);
  std::remove(path.c_str());
}

TEST(ThreadSlot, FillAndReleaseLeaveItEmpty) {
  ThreadSlot slot;
  alloc_thread_slot(slot, 4096, 2, 0);
  EXPECT_EQ(slot.span_rows_host, nullptr);
  EXPECT_EQ(slot.span_rows_dev, nullptr);
  ASSERT_EQ(slot.plane_ptrs_host.size(), 2u);
  EXPECT_EQ(reinterpret_cast<std::uint8_t*>(slot.plane_ptrs_host[1]) -
                reinterpret_cast<std::uint8_t*>(slot.plane_ptrs_host[0]),
            4096);
  EXPECT_NE(slot.stream, nullptr);
  release_thread_slot(slot);
  EXPECT_EQ(slot.planes_host, nullptr);
  EXPECT_EQ(slot.stream, nullptr);

  alloc_thread_slot(slot, 4096, 1, 3);
  EXPECT_NE(slot.span_rows_host, nullptr);
  EXPECT_EQ(slot.span_rows_host[2].span_count, 0);
  release_thread_slot(slot);
}

TEST(StandardChunkRows, FollowsTheSizingRules) {
  constexpr std::uint64_t kAmple = 1ull << 40;
  struct Case {
    const char* name;
    StandardChunkSizing sizing;
    std::int32_t rows;
  };
  const Case cases[] = {
      {"two chunks per thread, whole blocks", {kAmple, kAmple, 4, 1, 1000, 10000, 256, false}, 1280},
      {"shorter than one block", {kAmple, kAmple, 4, 1, 1000, 100, 256, false}, 256},
      {"budget below one block", {1000, 1000, 4, 1, 1000, 10000, 256, false}, 256},
      {"budget caps whole blocks", {4ull * 2 * 1000 * 4 * 600, kAmple, 4, 1, 1000, 10000, 256, false}, 512},
      {"device memory caps", {kAmple, static_cast<std::uint64_t>(4 * 1000 * 4 * 300 / 0.8) + 16, 4, 1, 1000,
                              10000, 256, false}, 256},
      {"object storage, as large as the budgets allow", {kAmple, kAmple, 4, 1, 1000, 1000, 512, true}, 1000},
      {"object storage, whole blocks below the budget", {4ull * 2 * 1000 * 4 * 1300, kAmple, 4, 1, 1000, 5000,
                                                         512, true}, 1024},
  };
  for (const Case& c : cases) EXPECT_EQ(standard_chunk_rows(c.sizing), c.rows) << c.name;
}

}  // namespace
}  // namespace velmorin
