/*
 * Exercises a bounded queue of raster strips between a producer and a consumer, plus the two sinks
 * that feed either a queue or a result held in memory. push blocks while the queue is full. finish
 * marks the end, optionally with an error that the consumer gets once, after the buffered strips.
 * cancel makes both waiting and later pushes throw StreamCancelled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/chunk_queue.h"
#include "engine/execute.h"
#include "engine/streaming.h"

namespace velmorin {
namespace {

using namespace std::chrono_literals;

// A one-pixel strip whose y_offset identifies it, so pop order can be checked.
Chunk strip(int row0) {
  Chunk c;
  c.data = {float(row0)};
  c.width = 1;
  c.height = 1;
  c.y_offset = row0;
  return c;
}

TEST(ChunkQueue, CapacityBelowOneActsAsOne) {
  EXPECT_EQ(ChunkQueue(0).capacity, 1);
  EXPECT_EQ(ChunkQueue(-5).capacity, 1);
  EXPECT_EQ(ChunkQueue(7).capacity, 7);
}

TEST(ChunkQueue, FullQueueHoldsTheProducerUntilAPop) {
  ChunkQueue q(1);
  q.push(strip(0));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.push(strip(1));
    pushed = true;
  });
  // The sleep gives the producer time to block on the full queue before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.pop()->y_offset, 0);
  producer.join();
  EXPECT_TRUE(pushed);
  // After finish with no error, the remaining strip comes out and every later pop returns empty.
  q.finish(std::nullopt);
  EXPECT_EQ(q.pop()->y_offset, 1);
  EXPECT_FALSE(q.pop().has_value());
  EXPECT_FALSE(q.pop().has_value());
}

TEST(ChunkQueue, AFailedRunHandsOutItsStripsThenRaisesOnce) {
  ChunkQueue q(4);
  q.push(strip(0));
  // The error is delivered only after the strip pushed before it.
  q.finish(std::string("Cannot open: x.tif"));
  EXPECT_EQ(q.pop()->y_offset, 0);
  try {
    q.pop();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot open: x.tif");
  }
  EXPECT_FALSE(q.pop().has_value());
}

TEST(ChunkQueue, CancelReleasesAWaitingProducerWithAnError) {
  ChunkQueue q(1);
  q.push(strip(0));
  std::atomic<bool> cancelled{false};
  std::thread producer([&] {
    try {
      q.push(strip(1));
    } catch (const StreamCancelled&) {
      cancelled = true;
    }
  });
  std::this_thread::sleep_for(20ms);
  q.cancel();
  producer.join();
  EXPECT_TRUE(cancelled);
  EXPECT_THROW(q.push(strip(2)), StreamCancelled);
}

TEST(StreamSink, CopiesEveryBandOfTheStrip) {
  auto q = std::make_shared<ChunkQueue>(4);
  ChunkSink sink = execute_stream_sink(q, 2);
  float data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // two bands of 3 x 2
  sink(3, 2, data, 40);
  // Changed after the sink returned, so the popped chunk must hold its own copy.
  data[0] = -1;  // the queue holds its own copy
  std::optional<Chunk> c = q->pop();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->width, 3);
  EXPECT_EQ(c->height, 2);
  EXPECT_EQ(c->y_offset, 40);
  EXPECT_EQ(c->data, std::vector<float>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(MemorySink, PlacesEachBandAtItsRowsAndIgnoresStripsOutsideTheResult) {
  RasterResult r;
  r.width = 2;
  r.height = 3;
  r.bands = 2;
  r.data.resize(12);
  ChunkSink sink = execute_memory_sink(&r);
  float strip_data[] = {1, 2, 3, 4};  // two bands of one row
  // Row 1 of a 2 × 3 result in each band: band 0 fills offsets 2 and 3, band 1 fills 6 + 2 and 6 +
  // 3.
  sink(2, 1, strip_data, 1);
  EXPECT_EQ(std::vector<float>(r.data.begin(), r.data.end()),
            std::vector<float>({0, 0, 1, 2, 0, 0, 0, 0, 3, 4, 0, 0}));
  float wide[6] = {9, 9, 9, 9, 9, 9};
  // A strip of another width and one starting at row 3 of a three-row result are both dropped,
  // leaving data unchanged.
  sink(3, 1, wide, 0);  // other width
  sink(2, 1, wide, 3);  // past the last row
  EXPECT_EQ(std::vector<float>(r.data.begin(), r.data.end()),
            std::vector<float>({0, 0, 1, 2, 0, 0, 0, 0, 3, 4, 0, 0}));
}

}  // namespace
}  // namespace velmorin
