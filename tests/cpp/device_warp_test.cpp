#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "device_test_support.h"
#include "kernels/warp.h"

namespace velmorin::test {
namespace {

using device::Filter;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNodata = -9999.0f;
constexpr float kSentinel = -12345.0f;
constexpr std::uint64_t kPlaneGap = 5;  // floats between planes, never written
// Unused control points hold it: finite, so weight 0 cancels it, but far
// outside every window, so any weight above 0 turns the pixel into nodata.
constexpr float kFarAway = 1e30f;

const char* name_of(Filter filter) { return filter == Filter::Point ? "nearest" : "bilinear"; }

float band_value(int band, int col, int row) {
  return static_cast<float>(std::fmod(col * 7.3 + row * 13.1 + band * 31.7, 100.0));
}

// Band windows of win_w x win_h values in arrays of array_w x array_h texels,
// as the pool hands them out: the texels beyond the window are stale (NaN and
// huge values) and must never reach a result.
class Source {
 public:
  using Values = std::function<float(int band, int col, int row)>;
  Source(int win_w, int win_h, int array_w, int array_h, int bands, Filter filter,
         Values values = band_value)
      : win_w_(win_w), win_h_(win_h), filter_(filter), values_(std::move(values)),
        table_(std::max(bands, 1)) {
    const float stale[] = {kNaN, 1e30f, -kInf, -1e30f};
    for (int b = 0; b < bands; ++b) {
      std::vector<float> texels(static_cast<std::size_t>(array_w) * array_h);
      for (int r = 0; r < array_h; ++r) {
        for (int c = 0; c < array_w; ++c) {
          texels[static_cast<std::size_t>(r) * array_w + c] =
              c < win_w && r < win_h ? value(b, c, r) : stale[(c + r) % 4];
        }
      }
      device::Array2D* array = device::array_create(array_w, array_h);
      device::copy_to_array(array, 0, 0, texels.data(), array_w * sizeof(float), array_w, array_h,
                            device::CopyKind::HostToDevice);
      arrays_.push_back(array);
      table_[b] = device::texture_create(array, filter);
    }
  }
  ~Source() {
    for (std::size_t b = 0; b < arrays_.size(); ++b) {
      device::texture_destroy(table_[b]);
      device::array_free(arrays_[b]);
    }
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  float value(int band, int col, int row) const { return values_(band, col, row); }
  // The texel at (col, row) of a window that ends at its edges.
  float clamped(int band, long long col, long long row) const {
    return value(band, static_cast<int>(std::clamp<long long>(col, 0, win_w_ - 1)),
                 static_cast<int>(std::clamp<long long>(row, 0, win_h_ - 1)));
  }
  int win_w() const { return win_w_; }
  int win_h() const { return win_h_; }
  Filter filter() const { return filter_; }
  const device::Texture* table() const { return table_.data(); }

 private:
  int win_w_, win_h_;
  Filter filter_;
  Values values_;
  std::vector<device::Array2D*> arrays_;
  MappedBuffer<device::Texture> table_;
};

// n_bands planes of a w x h chunk, kPlaneGap floats apart, all sentinels.
struct Planes {
  Planes(int w, int h, int bands)
      : w(w), h(h), bands(bands), stride(static_cast<std::uint64_t>(w) * h + kPlaneGap),
        data(std::vector<float>(bands * stride + kPlaneGap, kSentinel)) {}
  float at(int b, int x, int y) const { return data[b * stride + static_cast<std::uint64_t>(y) * w + x]; }
  int w, h, bands;
  std::uint64_t stride;
  MappedBuffer<float> data;
};

// The source position of a point of the chunk (pixel centres are at +0.5).
using Mapping = std::function<std::pair<double, double>(double x, double y)>;

struct ControlGrid {
  std::vector<float> x = std::vector<float>(kWarpGridPoints);
  std::vector<float> y = std::vector<float>(kWarpGridPoints);
};

// The grid an engine computes for a block: point (i, j) holds the source
// position of the centre of block column i (w - 1) / 31, row j (h - 1) / 31.
ControlGrid grid_for(const WarpBlock& block, const Mapping& mapping) {
  ControlGrid grid;
  for (int j = 0; j < kWarpGridSize; ++j) {
    for (int i = 0; i < kWarpGridSize; ++i) {
      const double col = block.col0 + (block.width - 1) * (i / 31.0);
      const double row = block.row0 + (block.height - 1) * (j / 31.0);
      const auto [sx, sy] = mapping(col + 0.5, row + 0.5);
      grid.x[j * kWarpGridSize + i] = static_cast<float>(sx);
      grid.y[j * kWarpGridSize + i] = static_cast<float>(sy);
    }
  }
  return grid;
}

WarpBlock whole(const Planes& planes) { return {0, 0, planes.w, planes.h}; }

class DeviceWarp : public ::testing::Test {
 protected:
  void warp(const Source& source, const ControlGrid& grid, Planes& planes, const WarpBlock& block,
            int n_bands, const device::Texture* table = nullptr) {
    MappedBuffer<float> grid_x(grid.x), grid_y(grid.y);
    launch_warp_kernel(grid_x.data(), grid_y.data(), table ? table : source.table(),
                       planes.data.data(), source.win_w(), source.win_h(), planes.w, planes.h,
                       block, n_bands, kNodata, planes.stride, stream_.get());
    device::stream_synchronize(stream_.get());
  }
  void warp(const Source& source, const ControlGrid& grid, Planes& planes, const WarpBlock& block) {
    warp(source, grid, planes, block, planes.bands);
  }

  StreamPtr stream_ = make_stream();
};

// The value at source position (sx, sy), straight from the definition:
// nodata outside the window, the pixel containing it, or the exact bilinear
// interpolation of the four pixel centres around it, clamped to the window.
// tolerance: what 8-bit weights may move a bilinear result.
struct Expected {
  float value;
  float tolerance;
};

Expected reference(const Source& s, int band, double sx, double sy) {
  if (!(sx >= 0 && sy >= 0 && sx < s.win_w() && sy < s.win_h())) return {kNodata, 0.0f};
  if (s.filter() == Filter::Point) {
    return {s.value(band, static_cast<int>(sx), static_cast<int>(sy)), 0.0f};
  }
  const double x = sx - 0.5, y = sy - 0.5;
  const long long c = static_cast<long long>(std::floor(x)), r = static_cast<long long>(std::floor(y));
  const double a = x - c, b = y - r;
  const float t00 = s.clamped(band, c, r), t10 = s.clamped(band, c + 1, r);
  const float t01 = s.clamped(band, c, r + 1), t11 = s.clamped(band, c + 1, r + 1);
  const double value = (1 - b) * ((1 - a) * t00 + a * t10) + b * ((1 - a) * t01 + a * t11);
  const float spread = std::max({t00, t10, t01, t11}) - std::min({t00, t10, t01, t11});
  return {static_cast<float>(value), spread / 128.0f + 1e-4f * std::fabs(static_cast<float>(value))};
}

// Every pixel of the block that lies in the chunk, in every band, against
// the reference at the source position of its centre.
void expect_matches(const Source& source, const Planes& planes, const WarpBlock& block,
                    const Mapping& mapping, const std::string& name) {
  int failures = 0;
  for (int y = std::max(block.row0, 0); y < std::min(block.row0 + block.height, planes.h); ++y) {
    for (int x = std::max(block.col0, 0); x < std::min(block.col0 + block.width, planes.w); ++x) {
      const auto [sx, sy] = mapping(x + 0.5, y + 0.5);
      for (int b = 0; b < planes.bands; ++b) {
        const Expected e = reference(source, b, sx, sy);
        const float actual = planes.at(b, x, y);
        if (!(std::fabs(actual - e.value) <= e.tolerance) && failures++ < 5) {
          ADD_FAILURE() << name << ": band " << b << " pixel (" << x << ", " << y << ") at source ("
                        << sx << ", " << sy << "): " << actual << ", expected " << e.value;
        }
      }
    }
  }
  EXPECT_EQ(failures, 0) << name;
}

// The gaps after the planes are never written.
void expect_gaps_untouched(const Planes& planes) {
  for (int b = 0; b < planes.bands; ++b) {
    for (std::uint64_t k = 0; k < kPlaneGap; ++k) {
      EXPECT_EQ(planes.data[b * planes.stride + planes.stride - kPlaneGap + k], kSentinel);
    }
  }
  for (std::uint64_t k = 0; k < kPlaneGap; ++k) {
    EXPECT_EQ(planes.data[planes.bands * planes.stride + k], kSentinel);
  }
}

std::pair<double, double> identity(double x, double y) { return {x, y}; }

TEST_F(DeviceWarp, IdentityReproducesTheSourceExactly) {
  struct Size { int w, h; };
  for (const Size size : {Size{1, 1}, Size{1, 40}, Size{40, 1}, Size{16, 16}, Size{17, 33},
                          Size{100, 37}, Size{613, 5}}) {
    for (const Filter filter : {Filter::Point, Filter::Linear}) {
      const std::string name = std::to_string(size.w) + " x " + std::to_string(size.h) + " " +
                               name_of(filter);
      Source source(size.w, size.h, size.w + 3, size.h + 2, 2, filter);
      Planes planes(size.w, size.h, 2);
      warp(source, grid_for(whole(planes), identity), planes, whole(planes));
      for (int b = 0; b < 2; ++b) {
        for (int y = 0; y < size.h; ++y) {
          for (int x = 0; x < size.w; ++x) {
            ASSERT_EQ(planes.at(b, x, y), source.value(b, x, y))
                << name << ": band " << b << " pixel (" << x << ", " << y << ")";
          }
        }
      }
      expect_gaps_untouched(planes);
    }
  }
}

// One pixel sampled at one source position: a 1 x 1 chunk whose control
// points all hold that position. The window is 5 x 4; the case runs with an
// array of exactly that size and with a larger one full of stale values.
TEST_F(DeviceWarp, SamplesAtTheSourcePositionOfThePixelCentre) {
  const auto v = [](int col, int row) { return 10.0f * col + 100.0f * row + 1.0f; };
  const float below_w = std::nextafter(5.0f, 0.0f), below_h = std::nextafter(4.0f, 0.0f);
  struct Case {
    const char* name;
    Filter filter;
    float sx, sy;
    float expected;
  };
  const Case cases[] = {
      {"position 0 is inside", Filter::Point, 0.0f, 0.0f, v(0, 0)},
      {"the pixel containing the point", Filter::Point, 2.999f, 1.0f, v(2, 1)},
      {"just below src_w is the last column", Filter::Point, below_w, below_h, v(4, 3)},
      {"src_w is outside", Filter::Point, 5.0f, 0.5f, kNodata},
      {"src_h is outside", Filter::Point, 0.5f, 4.0f, kNodata},
      {"just below 0 is outside", Filter::Point, -1e-6f, 0.5f, kNodata},
      {"NaN column is outside", Filter::Point, kNaN, 0.5f, kNodata},
      {"NaN row is outside", Filter::Linear, 0.5f, kNaN, kNodata},
      {"infinity is outside", Filter::Linear, kInf, 0.5f, kNodata},
      {"minus infinity is outside", Filter::Point, 0.5f, -kInf, kNodata},
      {"bilinear at 0 clamps to the first pixel", Filter::Linear, 0.0f, 0.0f, v(0, 0)},
      {"bilinear at a pixel centre", Filter::Linear, 2.5f, 1.5f, v(2, 1)},
      {"bilinear halfway between centres", Filter::Linear, 3.0f, 1.5f, 126.0f},
      {"bilinear in the last half column is the edge value", Filter::Linear, 4.75f, 1.5f, v(4, 1)},
      {"bilinear in the last half row is the edge value", Filter::Linear, 1.5f, 3.75f, v(1, 3)},
      {"bilinear just below src_w, src_h is the corner", Filter::Linear, below_w, below_h, v(4, 3)},
      {"bilinear at src_w is outside", Filter::Linear, 5.0f, 1.5f, kNodata},
  };
  for (const Case& c : cases) {
    for (const int extra : {0, 3}) {
      Source source(5, 4, 5 + extra, 4 + extra, 1, c.filter,
                    [&](int, int col, int row) { return v(col, row); });
      ControlGrid grid;
      std::fill(grid.x.begin(), grid.x.end(), c.sx);
      std::fill(grid.y.begin(), grid.y.end(), c.sy);
      Planes planes(1, 1, 1);
      warp(source, grid, planes, whole(planes));
      EXPECT_EQ(planes.at(0, 0, 0), c.expected) << c.name << ", array " << extra << " larger";
    }
  }
}

// Coefficients in eighths and offsets of 13/32 keep every pixel centre at
// least 1/32 from a pixel edge, so nearest has one right answer.
std::pair<double, double> shear(double x, double y) {
  return {0.625 * x + 0.25 * y - 3.03125, -0.125 * x + 0.875 * y + 2.03125};
}

TEST_F(DeviceWarp, MappingsMatchTheReferenceAtPixelCentres) {
  struct Case {
    const char* name;
    int dst_w, dst_h, bands;
    int win_w, win_h, array_w, array_h;
    Mapping mapping;
  };
  const Case cases[] = {
      {"one pixel wide", 1, 40, 2, 30, 40, 32, 40, shear},
      {"one pixel high", 40, 1, 2, 30, 40, 30, 48, shear},
      {"straddling the 16-pixel tiles, partly outside", 33, 17, 3, 20, 17, 20, 17, shear},
      {"stale texels beyond a smaller window", 70, 50, 2, 40, 45, 64, 64, shear},
      {"half resolution, one pixel per grid point", 32, 32, 1, 64, 64, 64, 64,
       [](double x, double y) { return std::pair{2 * x, 2 * y}; }},
      {"third resolution takes the middle pixel", 20, 13, 2, 60, 39, 61, 40,
       [](double x, double y) { return std::pair{3 * x, 3 * y}; }},
      {"stretched over the window up to its far edges", 40, 30, 2, 9, 7, 16, 12,
       [](double x, double y) { return std::pair{x * 9 / 40, y * 7 / 30}; }},
      {"beyond every edge", 20, 20, 2, 10, 10, 16, 16,
       [](double x, double y) { return std::pair{x - 5.03125, y * 0.75 - 4.96875}; }},
  };
  for (const Case& c : cases) {
    for (const Filter filter : {Filter::Point, Filter::Linear}) {
      const std::string name = std::string(c.name) + ", " + name_of(filter);
      Source source(c.win_w, c.win_h, c.array_w, c.array_h, c.bands, filter);
      Planes planes(c.dst_w, c.dst_h, c.bands);
      warp(source, grid_for(whole(planes), c.mapping), planes, whole(planes));
      expect_matches(source, planes, whole(planes), c.mapping, name);
      expect_gaps_untouched(planes);
    }
  }
}

TEST_F(DeviceWarp, OutsidePixelsHoldNodataInEveryBand) {
  Source source(8, 8, 8, 8, 4, Filter::Linear);
  Planes planes(24, 10, 4);
  // Columns 0 to 7 map inside, 8 to 23 beyond the window's right edge.
  warp(source, grid_for(whole(planes), identity), planes, whole(planes));
  for (int b = 0; b < 4; ++b) {
    for (int y = 0; y < 10; ++y) {
      for (int x = 0; x < 24; ++x) {
        const bool inside = x < 8 && y < 8;
        EXPECT_EQ(planes.at(b, x, y), inside ? source.value(b, x, y) : kNodata)
            << "band " << b << " pixel (" << x << ", " << y << ")";
      }
    }
  }
}

// Grid point (i, j) holds the centre of source pixel (2i, 2j); the first and
// last column and row of the block take points 0 and 31 unchanged. A block
// one pixel wide (high) reads grid column (row) 0 only: the others hold a
// position far outside, which any weight above 0 would turn into nodata.
TEST_F(DeviceWarp, BlockEdgesLieOnTheFirstAndLastGridPoints) {
  struct Size { int w, h; };
  for (const Size size : {Size{64, 40}, Size{1, 40}, Size{64, 1}, Size{1, 1}}) {
    for (const Filter filter : {Filter::Point, Filter::Linear}) {
      const std::string name = std::to_string(size.w) + " x " + std::to_string(size.h) + " " +
                               name_of(filter);
      Source source(64, 64, 64, 64, 1, filter);
      ControlGrid grid;
      for (int j = 0; j < kWarpGridSize; ++j) {
        for (int i = 0; i < kWarpGridSize; ++i) {
          const bool used = (i == 0 || size.w > 1) && (j == 0 || size.h > 1);
          grid.x[j * kWarpGridSize + i] = used ? 2.0f * i + 0.5f : kFarAway;
          grid.y[j * kWarpGridSize + i] = used ? 2.0f * j + 0.5f : kFarAway;
        }
      }
      Planes planes(size.w, size.h, 1);
      warp(source, grid, planes, whole(planes));
      const int last_x = size.w - 1, last_y = size.h - 1;
      EXPECT_EQ(planes.at(0, 0, 0), source.value(0, 0, 0)) << name;
      EXPECT_EQ(planes.at(0, last_x, 0), source.value(0, 2 * (last_x ? 31 : 0), 0)) << name;
      EXPECT_EQ(planes.at(0, 0, last_y), source.value(0, 0, 2 * (last_y ? 31 : 0))) << name;
      EXPECT_EQ(planes.at(0, last_x, last_y),
                source.value(0, 2 * (last_x ? 31 : 0), 2 * (last_y ? 31 : 0)))
          << name;
      for (int y = 0; y < size.h; ++y) {
        for (int x = 0; x < size.w; ++x) {
          EXPECT_NE(planes.at(0, x, y), kNodata) << name << " pixel (" << x << ", " << y << ")";
        }
      }
    }
  }
}

// A 63 x 63 block puts grid point i on column 2i, so cell i covers columns 2i
// and 2i + 1 (cell 30 also column 62). A control point that did not transform
// (NaN) makes exactly the pixels of the cells around it nodata.
TEST_F(DeviceWarp, ControlPointsThatDidNotTransformGiveNodata) {
  struct Case {
    const char* name;
    int i, j;
    bool in_grid_x;
    int first_x, last_x, first_y, last_y;  // the nodata pixels
  };
  const Case cases[] = {
      {"inner point", 10, 10, true, 18, 21, 18, 21},
      {"last point, row coordinate", 31, 31, false, 60, 62, 60, 62},
      {"first column", 0, 5, true, 0, 1, 8, 11},
  };
  for (const Case& c : cases) {
    Source source(40, 40, 40, 40, 2, Filter::Linear);
    Planes planes(63, 63, 2);
    ControlGrid grid = grid_for(whole(planes), [](double x, double y) {
      return std::pair{x * 0.5, y * 0.5};
    });
    (c.in_grid_x ? grid.x : grid.y)[c.j * kWarpGridSize + c.i] = kNaN;
    warp(source, grid, planes, whole(planes));
    for (int b = 0; b < 2; ++b) {
      for (int y = 0; y < 63; ++y) {
        for (int x = 0; x < 63; ++x) {
          const bool lost = c.first_x <= x && x <= c.last_x && c.first_y <= y && y <= c.last_y;
          const float value = planes.at(b, x, y);
          EXPECT_TRUE(lost ? value == kNodata : value != kNodata && !std::isnan(value))
              << c.name << ": band " << b << " pixel (" << x << ", " << y << ") " << value;
        }
      }
    }
  }
}

// Three blocks with grids of their own cover a 40 x 30 chunk; each pixel
// follows the mapping of the block that holds it.
TEST_F(DeviceWarp, BlocksOfAChunkWarpFromTheirOwnGrids) {
  struct Part {
    WarpBlock block;
    Mapping mapping;
  };
  const Part parts[] = {
      {{0, 0, 17, 30}, shear},
      {{17, 0, 23, 12}, [](double x, double y) { return std::pair{x * 0.5 - 3.0, y + 2.0}; }},
      {{17, 12, 23, 18}, [](double x, double y) { return std::pair{40.0 - x, 0.75 * y}; }},
  };
  for (const Filter filter : {Filter::Point, Filter::Linear}) {
    Source source(30, 35, 32, 40, 2, filter);
    Planes planes(40, 30, 2);
    for (const Part& part : parts) {
      warp(source, grid_for(part.block, part.mapping), planes, part.block);
    }
    for (const Part& part : parts) {
      expect_matches(source, planes, part.block, part.mapping, name_of(filter));
    }
    expect_gaps_untouched(planes);
  }
}

TEST_F(DeviceWarp, BlockPixelsOutsideTheChunkAreNotWritten) {
  Source source(30, 30, 30, 30, 2, Filter::Point);
  Planes planes(40, 30, 2);
  const WarpBlock block{30, 25, 20, 20};  // chunk columns 30 to 39, rows 25 to 29 inside
  warp(source, grid_for(block, shear), planes, block);
  expect_matches(source, planes, block, shear, "clipped block");
  for (int b = 0; b < 2; ++b) {
    for (int y = 0; y < 30; ++y) {
      for (int x = 0; x < 40; ++x) {
        if (x < 30 || y < 25) EXPECT_EQ(planes.at(b, x, y), kSentinel) << x << ", " << y;
      }
    }
  }
  expect_gaps_untouched(planes);
}

// More rows than one CUDA grid holds (65,535 x 16): warped in several
// launches that continue the block's grid. With texel r holding r, the
// bilinear sample of row y is y (to the 8-bit weights).
TEST_F(DeviceWarp, TallChunksAreWarpedAcrossSeveralLaunches) {
  const int rows = 65535 * 16 + 40;
  Source source(1, rows, 1, rows, 1, Filter::Linear,
                [](int, int, int row) { return static_cast<float>(row); });
  Planes planes(1, rows, 1);
  warp(source, grid_for(whole(planes), identity), planes, whole(planes));
  int failures = 0;
  for (int y = 0; y < rows; ++y) {
    if (!(std::fabs(planes.at(0, 0, y) - y) < 0.5f) && failures++ < 5) {
      ADD_FAILURE() << "row " << y << ": " << planes.at(0, 0, y);
    }
  }
  expect_gaps_untouched(planes);
}

TEST_F(DeviceWarp, NoBandsOrAnEmptyBlockWriteNothing) {
  Source source(8, 8, 8, 8, 1, Filter::Point);
  Planes planes(8, 8, 1);
  const ControlGrid grid = grid_for(whole(planes), identity);
  warp(source, grid, planes, whole(planes), 0, nullptr);
  warp(source, grid, planes, {0, 0, 0, 8});
  warp(source, grid, planes, {0, 0, 8, 0});
  EXPECT_EQ(planes.data.values(), std::vector<float>(planes.data.size(), kSentinel));
}

TEST_F(DeviceWarp, PlanesShorterThanTheChunkFaultAtTheNextWait) {
  Source source(8, 8, 8, 8, 2, Filter::Point);
  Planes planes(8, 8, 1);  // one plane where the launch writes two
  const ControlGrid grid = grid_for(whole(planes), identity);
  EXPECT_EQ(error_of([&] { warp(source, grid, planes, whole(planes), 2); }),
            "CUDA error: an illegal memory access was encountered");
}

}  // namespace
}  // namespace velmorin::test
