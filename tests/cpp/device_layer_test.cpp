/*
 * Drives the device layer on its host backend and checks that it behaves as the CUDA runtime does:
 * allocation alignment, argument errors with the runtime's messages, frees that wait for earlier
 * work, in-order streams, and faults reported once at a wait. It also checks the host pool's core
 * limit, denormal flushing and error propagation, and textures over 2D arrays with point and
 * linear filtering. Memory info and error descriptions are checked last. Gate from the support
 * header holds a stream until opened, and threads with short sleeps show which calls block on
 * which work.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/host_backend.h"
#include "device_test_support.h"

namespace velmorin::test {
namespace {

using device::CopyKind;

TEST(DeviceBackend, HostIsForcedByTheEnvironment) {
  // The test environment sets VELMORIN_DEVICE=host, and the backend reports that variable as its
  // reason; new streams take the active backend.
  EXPECT_EQ(device::active_backend(), device::Backend::Host);
  EXPECT_EQ(device::backend_reason(), "VELMORIN_DEVICE=host");
  auto stream = make_stream();
  EXPECT_EQ(device::stream_backend(stream.get()), device::Backend::Host);
}

TEST(DeviceMemory, AllocationsAre256ByteAlignedAndAliasesAreTheirOwnAddress) {
  // Sizes on both sides of 256 show that odd lengths still come back 256-byte aligned.
  for (std::size_t bytes : {1, 3, 255, 257, 4099}) {
    void* d = device::device_alloc(bytes);
    void* h = device::host_alloc(bytes, device::kHostMapped | device::kHostWriteCombined);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d) % 256, 0u) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h) % 256, 0u) << bytes;
    // On the host backend a mapped pointer, interior pointers included, is its own device alias.
    EXPECT_EQ(device::host_device_alias(h), h);
    EXPECT_EQ(device::host_device_alias(static_cast<char*>(h) + bytes - 1),
              static_cast<char*>(h) + bytes - 1);
    device::device_free(d);
    device::host_free(h);
  }
}

TEST(DeviceMemory, RefusesWhatTheCudaRuntimeRefuses) {
  void* unmapped = device::host_alloc(64, device::kHostDefault);
  void* dev = device::device_alloc(64);
  int on_stack[16] = {};
  const std::string invalid = "CUDA error: invalid argument";
  // Default host memory has no device alias, and stack memory is not an allocation of the layer.
  EXPECT_EQ(error_of([&] { device::host_device_alias(unmapped); }), invalid);
  EXPECT_EQ(error_of([&] { device::host_device_alias(on_stack); }), invalid);
  // 65 bytes overrun both the 64-byte device buffer and the 64-byte stack array.
  EXPECT_EQ(error_of([&] { device::copy(dev, on_stack, 65, CopyKind::HostToDevice); }), invalid);
  EXPECT_EQ(error_of([&] { device::copy(on_stack, on_stack, 4, CopyKind::HostToDevice); }),
            invalid);
  // Starting one byte in, 64 bytes run one past the allocation.
  EXPECT_EQ(error_of([&] { device::fill(static_cast<char*>(dev) + 1, 0, 64); }), invalid);
  EXPECT_EQ(error_of([&] { device::fill(on_stack, 0, 4); }), invalid);
  // A release never fails: freeing through the wrong call frees nothing.
  EXPECT_EQ(error_of([&] { device::device_free(unmapped); }), "");
  EXPECT_EQ(error_of([&] { device::host_free(dev); }), "");
  // The device buffer is still usable, so host_free on it really did nothing.
  EXPECT_EQ(error_of([&] { device::fill(dev, 0, 64); }), "");
  device::host_free(unmapped);
  device::device_free(dev);
}

// As on a GPU, a release first waits for the work queued on every stream
// before it, which may still use the memory, but not for work queued later.
TEST(DeviceMemory, ReleasesWaitForTheWorkQueuedBeforeThem) {
  struct Case {
    const char* name;
    // Each case allocates and returns the matching release as a closure.
    std::function<std::function<void()>()> allocate;  // returns the release
  };
  const Case cases[] = {
      {"host_free",
       [] {
         void* p = device::host_alloc(64, device::kHostMapped);
         return [p] { device::host_free(p); };
       }},
      {"device_free",
       [] {
         void* p = device::device_alloc(64);
         return [p] { device::device_free(p); };
       }},
      {"array_free",
       [] {
         device::Array2D* a = device::array_create(4, 4);
         return [a] { device::array_free(a); };
       }},
  };
  for (const Case& c : cases) {
    auto stream = make_stream();
    const std::function<void()> release = c.allocate();
    std::atomic<bool> earlier_ran{false}, released{false}, ran_before_release{false};
    // The gate holds the stream, so the flag setter behind it cannot run until it opens.
    Gate earlier(stream.get());
    device::host_enqueue(stream.get(), [&] { earlier_ran = true; });
    // The release runs on its own thread because it is expected to block until the earlier work
    // drains.
    std::thread releaser([&] {
      release();
      ran_before_release = earlier_ran.load();
      released = true;
    });
    // 30 ms with the gate closed: the release must still be blocked.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(released) << c.name;
    Gate later(stream.get());  // queued after the release began
    earlier.open();
    // Polls for up to 10 s, since the release finishes only once the pool has run the earlier
    // work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!released && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(released) << c.name << " waited for later work";
    // Opens the later gate so the stream can drain before it is destroyed.
    later.open();
    releaser.join();
    EXPECT_TRUE(ran_before_release) << c.name;
  }
}

TEST(DeviceMemory, CopiesAndFillsSyncAndAsync) {
  auto stream = make_stream();
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    auto* dev = static_cast<std::uint8_t*>(device::device_alloc(100));
    std::vector<std::uint8_t> source(100), back(100, 0);
    // Byte pattern i x 7 mod 256, so no two neighbouring bytes match.
    for (int i = 0; i < 100; ++i) source[i] = static_cast<std::uint8_t>(i * 7);
    if (async) {
      device::copy_async(dev, source.data(), 100, CopyKind::HostToDevice, stream.get());
      // The fill is queued between the two copies, so bytes 10 to 29 must read 0xAB on the way
      // back.
      device::fill_async(dev + 10, 0xAB, 20, stream.get());
      device::copy_async(back.data(), dev, 100, CopyKind::DeviceToHost, stream.get());
      device::stream_synchronize(stream.get());
    } else {
      device::copy(dev, source.data(), 100, CopyKind::HostToDevice);
      device::fill(dev + 10, 0xAB, 20);
      // Default lets the layer infer the direction from the pointers.
      device::copy(back.data(), dev, 100, CopyKind::Default);
    }
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(back[i], i >= 10 && i < 30 ? 0xAB : source[i]) << i;
    }
    device::device_free(dev);
  }
}

TEST(DeviceStream, WorkRunsInOrderAndAfterTheCallReturns) {
  auto stream = make_stream();
  MappedBuffer<int> value(std::vector<int>{0});
  std::vector<int> seen(1, -1);
  {
    Gate gate(stream.get());
    // The sleep makes the write late, so the copy behind it sees 42 only if the stream runs work
    // in order.
    device::host_enqueue(stream.get(), [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      value[0] = 42;
    });
    device::copy_async(seen.data(), value.data(), sizeof(int), CopyKind::DeviceToHost,
                       stream.get());
    // Nothing has run yet: the gate holds the stream.
    EXPECT_EQ(value[0], 0);
    EXPECT_EQ(seen[0], -1);
  }
  // The gate's block has ended, so the queued work can run and the wait returns.
  device::stream_synchronize(stream.get());
  EXPECT_EQ(seen[0], 42);
}

TEST(DeviceStream, FaultIsRaisedOnceAtTheWaitAndSkipsTheWorkUntilThen) {
  auto stream = make_stream();
  std::atomic<int> ran_after_fault{0};
  device::host_enqueue(stream.get(),
                       [] { throw device::DeviceFault(device::kIllegalAddress); });
  // Queued behind the fault; a faulted stream skips it.
  device::host_enqueue(stream.get(), [&] { ++ran_after_fault; });
  EXPECT_EQ(error_of([&] { device::stream_synchronize(stream.get()); }),
            "CUDA error: an illegal memory access was encountered");
  EXPECT_EQ(ran_after_fault, 0);
  // Reported once; the stream then runs work again.
  EXPECT_EQ(error_of([&] { device::stream_synchronize(stream.get()); }), "");
  device::host_enqueue(stream.get(), [&] { ++ran_after_fault; });
  device::stream_synchronize(stream.get());
  EXPECT_EQ(ran_after_fault, 1);
}

// A thread held in this handler misses what happens meanwhile and looks again
// once released, as a thread scheduled late would.
std::atomic<bool> thread_held{false}, thread_released{false};
// Signal handler that spins until the test lets go, freezing the interrupted thread.
void hold_thread(int) {
  thread_held = true;
  while (!thread_released) {
  }
}

TEST(DeviceStream, AWaitLeavesTheFaultOfLaterWorkToTheNextWait) {
  thread_held = false;
  thread_released = false;
  // Zeroed actions: no flags, empty mask; the old action is saved and restored after the test.
  struct sigaction hold = {}, previous = {};
  hold.sa_handler = hold_thread;
  ASSERT_EQ(sigaction(SIGUSR1, &hold, &previous), 0);
  auto stream = make_stream();
  std::string first_wait = "not returned";
  {
    Gate gate(stream.get());
    std::thread waiter(
        [&] { first_wait = error_of([&] { device::stream_synchronize(stream.get()); }); });
    // After 200 ms the waiter is blocked in synchronize on the gate alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // waiting for the gate alone
    pthread_kill(waiter.native_handle(), SIGUSR1);
    while (!thread_held) std::this_thread::yield();
    device::host_enqueue(stream.get(), [] { throw device::DeviceFault(device::kIllegalAddress); });
    gate.open();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the gate and the fault run
    thread_released = true;
    waiter.join();
  }
  sigaction(SIGUSR1, &previous, nullptr);
  // The waiter returns clean because the work it was waiting for, the gate, finished without a
  // fault.
  EXPECT_EQ(first_wait, "");
  EXPECT_EQ(error_of([&] { device::stream_synchronize(stream.get()); }),
            "CUDA error: an illegal memory access was encountered");
}

TEST(DeviceStream, RecordedFaultIsRaisedByTheNextAsyncCopy) {
  auto stream = make_stream();
  void* dev = device::device_alloc(4);
  // Misaligned-address fault this time, so the test can tell which fault is raised.
  device::host_enqueue(stream.get(), [] { throw device::DeviceFault(device::kMisalignedAddress); });
  std::string error;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Retries until the queued work has run and its fault is recorded, for up to 10 s.
  while (error.empty() && std::chrono::steady_clock::now() < deadline) {
    error = error_of([&] { device::fill_async(dev, 0, 4, stream.get()); });
  }
  EXPECT_EQ(error, "CUDA error: misaligned address");
  // The copy consumed the fault, so the wait finds nothing to report.
  EXPECT_EQ(error_of([&] { device::stream_synchronize(stream.get()); }), "");
  device::device_free(dev);
}

// A job of one range runs on its caller, but in a core slot like any other.
TEST(DevicePool, KernelsOfManyStreamsShareTheCoresWithoutOversubscribing) {
  // hardware_concurrency may return 0, so at least one core is assumed.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  struct Load {
    int streams;
    std::uint64_t ranges;  // of each job
    int jobs;              // one after the other on each stream
  };
  struct Case {
    const char* name;
    std::vector<Load> loads;
  };
  const Case cases[] = {
      {"jobs of many ranges on four streams", {{4, 64, 1}}},
      {"one-range jobs beside a big job", {{1, 256, 1}, {2 * cores, 1, 20}}},
  };
  for (const Case& c : cases) {
    std::atomic<int> running{0}, most{0};
    auto body = [&](std::uint64_t, std::uint64_t) {
      const int now = ++running;
      // Raises most to now; a failed exchange reloads seen, and the loop ends once most is at
      // least now.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // 2 ms per range makes ranges overlap, so the peak reflects the pool's true width.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
    };
    std::vector<StreamPtr> streams;
    for (const Load& load : c.loads) {
      for (int s = 0; s < load.streams; ++s) {
        streams.push_back(make_stream());
        // load is captured by copy; body is captured by reference and outlives the work because
        // every stream is waited on below.
        device::host_enqueue(streams.back().get(), [&body, load] {
          for (int j = 0; j < load.jobs; ++j) device::host_parallel_for(load.ranges, 1, body);
        });
      }
    }
    for (auto& stream : streams) device::stream_synchronize(stream.get());
    EXPECT_LE(most.load(), cores) << c.name;
    // With more than one core some ranges must overlap.
    if (cores > 1) EXPECT_GT(most.load(), 1) << c.name;
  }
}

// Whichever thread runs a range, the caller's included, flushes denormals;
// the caller's own mode comes back afterwards.
TEST(DevicePool, RangesFlushDenormalsAndTheCallerKeepsItsMode) {
  // 1e-30 x 1e-10 = 1e-40 is below the smallest normal float, so it is 0 only when denormals are
  // flushed; volatile keeps the product out of compile time.
  volatile float tiny = 1e-30f;
  // A count of 1 runs on the caller; 1000 in ranges of 10 also spreads across pool threads.
  for (std::uint64_t count : {1, 1000}) {
    std::atomic<int> unflushed{0};
    device::host_parallel_for(count, 10, [&](std::uint64_t, std::uint64_t) {
      if (tiny * 1e-10f != 0.0f) ++unflushed;
    });
    EXPECT_EQ(unflushed.load(), 0) << count;
    // After the call the caller's own mode gives a non-zero product again.
    EXPECT_NE(tiny * 1e-10f, 0.0f) << count;
  }
}

TEST(DevicePool, ParallelForRethrowsTheFailureOfARange) {
  const std::string error = error_of([] {
    // Ranges of 10 over 100, so exactly one range starts at 50, and its exception surfaces from
    // the call with its message.
    device::host_parallel_for(100, 10, [](std::uint64_t begin, std::uint64_t) {
      if (begin == 50) throw std::runtime_error("range 50");
    });
  });
  EXPECT_EQ(error, "range 50");
}

// Texels of a 4 x 3 array: value 256 x column + 4096 x row, so a linear fetch
// reads its weights (in 1/256) straight from the result.
class DeviceTexture : public ::testing::Test {
 protected:
  static constexpr int kWidth = 4, kHeight = 3;
  void SetUp() override {
    array_ = device::array_create(kWidth, kHeight);
    // Source rows 6 floats apart; the first two columns are padding.
    std::vector<float> source(6 * kHeight, -1.0f);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) source[y * 6 + 2 + x] = 256.0f * x + 4096.0f * y;
    }
    device::copy_to_array(array_, 0, 0, source.data() + 2, 6 * sizeof(float), kWidth, kHeight,
                          CopyKind::HostToDevice);
  }
  void TearDown() override { device::array_free(array_); }
  // Each fetch builds a texture with the filter, reads through its host view, and destroys it.
  float fetch(device::Filter filter, float x, float y) {
    const device::Texture texture = device::texture_create(array_, filter);
    const float value = device::texture_fetch(device::host_texture(texture), x, y);
    device::texture_destroy(texture);
    return value;
  }
  device::Array2D* array_ = nullptr;
};

TEST_F(DeviceTexture, PointFilteringReadsTheTexelUnderTheCoordinateClamped) {
  struct Case { float x, y, expected; };
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f},        {0.99f, 0.99f, 0.0f},      {1.0f, 0.0f, 256.0f},
      {3.5f, 2.5f, 768 + 8192},  {-5.0f, -0.1f, 0.0f},      {100.0f, 1.2f, 768 + 4096},
      {2.7f, 99.0f, 512 + 8192}, {NAN, 1.0f, 4096.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fetch(device::Filter::Point, c.x, c.y), c.expected) << c.x << ", " << c.y;
  }
}

TEST_F(DeviceTexture, LinearFilteringUsesTexelCentresAndEightBitWeights) {
  struct Case { float x, y, expected; };
  const Case cases[] = {
      {1.5f, 0.5f, 256.0f},            // a texel centre
      {2.0f, 0.5f, 384.0f},            // halfway between columns 1 and 2
      {1.503f, 0.5f, 257.0f},          // weight 0.768/256 rounds to 1/256
      {1.5019f, 0.5f, 256.0f},         // weight 0.486/256 rounds to 0
      {2.0f, 1.0f, 384.0f + 2048.0f},  // centre of four texels
      {0.25f, 0.5f, 0.0f},             // left of the first centre: clamped
      {9.0f, 2.9f, 768.0f + 8192.0f},  // beyond the last texel
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fetch(device::Filter::Linear, c.x, c.y), c.expected) << c.x << ", " << c.y;
  }
}

TEST_F(DeviceTexture, ArrayCopiesLandAtTheirOffsetAndRespectBounds) {
  auto stream = make_stream();
  // Rows {1, 2} and {3, 4}; the 9s are pitch padding and must not be copied.
  const std::vector<float> block = {1, 2, 9, 3, 4, 9};  // 2 x 2, rows 3 floats apart
  device::copy_to_array_async(array_, 2, 1, block.data(), 3 * sizeof(float), 2, 2,
                              CopyKind::HostToDevice, stream.get());
  device::stream_synchronize(stream.get());
  EXPECT_EQ(fetch(device::Filter::Point, 2, 1), 1.0f);
  EXPECT_EQ(fetch(device::Filter::Point, 3, 2), 4.0f);
  // Texel (1, 1) is outside the block and keeps its value from SetUp.
  EXPECT_EQ(fetch(device::Filter::Point, 1, 1), 256.0f + 4096.0f);
  EXPECT_EQ(error_of([&] {
              // Column 3 plus width 2 runs past the 4-wide array.
              device::copy_to_array(array_, 3, 0, block.data(), 12, 2, 1, CopyKind::Default);
            }),
            "CUDA error: invalid argument");
  EXPECT_EQ(error_of([&] {
              // A 4-byte pitch is shorter than a 2-float row.
              device::copy_to_array(array_, 0, 0, block.data(), 4, 2, 2, CopyKind::Default);
            }),
            "CUDA error: invalid pitch argument");
  // The source must hold every row it is read from, as for copy.
  MappedBuffer<float> short_source(3);  // 2 x 2 with rows 2 floats apart needs 4
  float on_stack[4] = {};
  EXPECT_EQ(error_of([&] {
              device::copy_to_array(array_, 0, 0, short_source.data(), 8, 2, 2,
                                    CopyKind::HostToDevice);
            }),
            "CUDA error: invalid argument");
  EXPECT_EQ(error_of([&] {
              // A stack array is not device memory, so a device-to-device source from it is
              // refused.
              device::copy_to_array(array_, 0, 0, on_stack, 8, 2, 2, CopyKind::DeviceToDevice);
            }),
            "CUDA error: invalid argument");
}

TEST(DeviceMemInfo, KeepsAHostBudgetAndTheDeviceWithinAvailableMemory) {
  const device::MemInfo info = device::mem_info();
  const std::size_t physical =
      static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  // The total equals physical pages times page size.
  EXPECT_EQ(info.total_bytes, physical);
  EXPECT_GT(info.free_bytes, 0u);
  // 0.9 x available for the host plus 0.8 x free for the device fits in
  // available memory when free is at most a tenth of it (and of the total).
  EXPECT_LE(info.free_bytes, physical / 10);
}

TEST(DeviceErrors, AllocationsThatCannotBeMetAreOutOfMemory) {
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  const std::function<void()> allocations[] = {
      [&] { device::host_alloc(huge, device::kHostMapped); },
      [&] { device::device_alloc(huge - 100); },
      [&] { device::array_create(huge / 2, 1); },
      [&] { device::array_create(1ull << 33, 1ull << 33); },  // the size overflows
  };
  for (const auto& allocate : allocations) {
    EXPECT_EQ(error_of(allocate), "CUDA error: out of memory");
  }
}

TEST(DeviceErrors, StreamWorkThatFailsWithoutAFaultIsALaunchFailure) {
  struct Case {
    std::function<void()> work;
    const char* error;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("not a fault"); }, "CUDA error: unspecified launch failure"},
      {[] { throw 42; }, "CUDA error: unspecified launch failure"},
      {[] { throw std::bad_alloc(); }, "CUDA error: out of memory"},
  };
  // One stream serves all cases, since each wait reports its error once and clears it.
  auto stream = make_stream();
  for (const Case& c : cases) {
    device::host_enqueue(stream.get(), c.work);
    EXPECT_EQ(error_of([&] { device::stream_synchronize(stream.get()); }), c.error);
  }
}

TEST(DeviceErrors, DescriptionsAreTheRuntimes) {
  EXPECT_EQ(device::error_string(1), "invalid argument");
  EXPECT_EQ(device::error_string(700), "an illegal memory access was encountered");
  // throw_error prefixes the runtime's "CUDA error: " to the description.
  EXPECT_EQ(error_of([] { device::throw_error("out of memory"); }), "CUDA error: out of memory");
}

}  // namespace
}  // namespace velmorin::test
