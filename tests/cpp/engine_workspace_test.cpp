/*
 * Tests the building blocks of the standard engine's memory handling. These are a pinned bump
 * arena that grows but never shrinks, host memory read from a meminfo file and budgeted at 90%,
 * per-thread slots of plane buffers with optional span rows, and standard_chunk_layout, which
 * turns budgets, threads and block height into rows, workers and chunk count.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "device/host_meminfo.h"
#include "engine/standard_path.h"
#include "engine/workspace.h"

namespace velmorin {
namespace {

struct ArenaFixture : ::testing::Test {
  PinnedArena arena;
  void TearDown() override { release_pinned_arena(arena); }
};

// Offsets round up to 256. The first 100 bytes take 0 to 100 and the next take 256 to 356. A
// request for 700 would start at 512 and end at 1,212, past 1,000, so it throws.
TEST_F(ArenaFixture, BumpAllocatesOn256ByteBoundaries) {
  arena.ensure_capacity(1000);
  // A zero-byte request returns null and leaves the arena where it was.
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
    // The sizes print in MB: 150 × 2^20 bytes reads as 150.
    EXPECT_STREQ(e.what(), "PinnedArena: out of pinned memory (150 MB requested, 100 MB capacity)");
  }
}

// ensure_capacity only grows. A smaller request keeps the block and its base, and a larger one
// raises the capacity.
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
  // 8,000,000 kB × 1,024 = 8,192,000,000 bytes, and 90% of that is 7,372,800,000.
  EXPECT_EQ(device::available_memory_from(path.c_str()), 8192000000ull);
  EXPECT_EQ(budget_of(8192000000ull), 7372800000ull);
  std::ofstream(path) << "MemTotal: 16000000 kB\n";
  // Without a MemAvailable line, or without the file, the result is still positive.
  EXPECT_GT(device::available_memory_from(path.c_str()), 0u);  // falls back to the page counts
  EXPECT_GT(device::available_memory_from("/nonexistent/meminfo"), 0u);
  std::remove(path.c_str());
}

TEST(ThreadSlot, FillAndReleaseLeaveItEmpty) {
  ThreadSlot slot;
  // With a last argument of 0, no span rows are allocated. The two plane pointers lie 4,096 bytes
  // apart.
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

  // A last argument of 3 allocates span rows, and the third one starts with no spans.
  alloc_thread_slot(slot, 4096, 1, 3);
  EXPECT_NE(slot.span_rows_host, nullptr);
  EXPECT_EQ(slot.span_rows_host[2].span_count, 0);
  release_thread_slot(slot);
}

TEST(StandardChunkLayout, FollowsTheSizingRules) {
  constexpr std::uint64_t kAmple = 1ull << 40;
  constexpr std::int32_t kTallest = 2147483647;
  struct Case {
    const char* name;
    StandardChunkSizing sizing;
    ChunkLayout layout;
  };
  // Two chunks per thread: 10,000 / 8 = 1,250 rows round up to 1,280 = 5 blocks, giving ceil(7.8)
  // = 8 chunks. A budget for one worker of 256 rows gives ceil(10,000 / 256) = 40 chunks.
  const Case cases[] = {
      {"two chunks per thread, whole blocks", {kAmple, kAmple, 4, 1, 1000, 10000, 256, false}, {1280, 4, 8}},
      {"shorter than one block", {kAmple, kAmple, 4, 1, 1000, 100, 256, false}, {256, 4, 1}},
      {"budget for one worker of one block", {2 * 1000 * 4 * 256, kAmple, 4, 1, 1000, 10000, 256, false},
       {256, 1, 40}},
      {"budget caps whole blocks", {4ull * 2 * 1000 * 4 * 600, kAmple, 4, 1, 1000, 10000, 256, false},
       {512, 4, 20}},
      {"device memory caps", {kAmple, static_cast<std::uint64_t>(4 * 1000 * 4 * 300 / 0.8) + 16, 4, 1, 1000,
                              10000, 256, false}, {256, 4, 40}},
      {"object storage, as large as the budgets allow", {kAmple, kAmple, 4, 1, 1000, 1000, 512, true},
       {1000, 4, 1}},
      {"object storage, whole blocks below the budget", {4ull * 2 * 1000 * 4 * 1300, kAmple, 4, 1, 1000, 5000,
                                                         512, true}, {1024, 4, 5}},
      // 8192-row tiles of 16384 columns: 1 GiB per worker, so 64 threads get 8 workers.
      {"huge blocks start fewer workers", {(8ull << 30) + (1ull << 29), kAmple, 64, 1, 16384, 8192, 8192, false},
       {8192, 8, 1}},
      // All workers' span rows stay within the span budget.
      {"long thin clip", {kAmple, kAmple, 8, 1, 1, 500000, 1, false, true}, {4094, 8, 123}},
      {"2^31 - 1 rows", {kAmple, kAmple, 8, 1, 1, kTallest, 1, false}, {134217728, 8, 16}},
  };
  for (const Case& c : cases) {
    const ChunkLayout layout = standard_chunk_layout(c.sizing);
    EXPECT_EQ(layout.rows, c.layout.rows) << c.name;
    EXPECT_EQ(layout.workers, c.layout.workers) << c.name;
    EXPECT_EQ(layout.count, c.layout.count) << c.name;
  }
}

TEST(StandardChunkLayout, RefusesARunWhoseSingleWorkerDoesNotFit) {
  try {
    // One 8,192-row tile of 16,384 four-byte columns needs 2 × 512 MiB = 1,024 MB. One byte under
    // 1 GiB reads as 1,023 MB.
    standard_chunk_layout({(1ull << 30) - 1, 1ull << 40, 4, 1, 16384, 8192, 8192, false});
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "MemoryError: one chunk of 8192 rows (one block of the source) requires 1024 MB but only "
                 "1023 MB of host memory is available for the run.");
  }
}

}  // namespace
}  // namespace velmorin
