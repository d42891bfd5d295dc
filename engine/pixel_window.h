// A rectangle of source pixels that one read step fills.
#pragma once

#include <cstdint>

namespace velmorin {

struct PixelWindow {
  std::int32_t x0;
  std::int32_t y0;
  std::int32_t width;
  std::int32_t height;
};

}  // namespace velmorin
