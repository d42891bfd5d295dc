// Records and codes that cross from host to device. Record layouts are read
// by the kernels byte for byte, so they are fixed here and checked at compile
// time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmorin {

// Depth of the per-thread evaluation stack of the algebra kernel.
constexpr int kAlgebraStackDepth = 24;
constexpr int kMaxSpansPerRow = 1024;
// A GLCM window's pair count (window squared) must fit an int32.
constexpr int kGlcmMaxWindow = 46340;
// Feature planes every GLCM launch writes (names and order in the model).
constexpr int kGlcmFeatureCount = 18;
// Grey levels a GLCM window can have: its per-window arrays hold 128.
constexpr int kGlcmMaxLevels = 128;

// One step of an algebra program (postfix, evaluated on a stack).
struct Instruction {
  std::int32_t opcode;
  float constant;
  std::int32_t band_slot;
};
static_assert(sizeof(Instruction) == 12, "Instruction is 12 bytes");
static_assert(alignof(Instruction) == 4, "Instruction is 4-byte aligned");
static_assert(offsetof(Instruction, opcode) == 0 && offsetof(Instruction, constant) == 4 &&
                  offsetof(Instruction, band_slot) == 8,
              "Instruction layout");

// Algebra opcodes.
enum AlgebraOp : std::int32_t {
  kOpAdd = 0,
  kOpSub = 1,
  kOpMul = 2,
  kOpDiv = 3,
  kOpPushBand = 4,
  kOpPushConst = 5,
  kOpGreater = 6,
  kOpLess = 7,
  kOpGreaterEqual = 8,
  kOpLessEqual = 9,
  kOpEqual = 10,
  kOpNotEqual = 11,
  kOpAnd = 12,
  kOpOr = 13,
  kOpNot = 14,
  kOpSelect = 15,
  kOpInRange = 16,
  kOpClamp = 17,
  kOpMin = 18,
  kOpMax = 19,
};

enum FocalStat : std::int32_t {
  kFocalMean = 0,
  kFocalSum = 1,
  kFocalMin = 2,
  kFocalMax = 3,
  kFocalStd = 4,
  kFocalVariance = 5,
  kFocalMedian = 6,
  kFocalRange = 7,
};

enum FocalShape : std::int32_t {
  kShapeSquare = 0,
  kShapeCircle = 1,
};

// Terrain metrics: one output plane per set bit, lowest bit first.
enum TerrainMetric : std::uint32_t {
  kMetricSlope = 1,
  kMetricAspect = 2,
  kMetricHillshade = 4,
  kMetricTri = 8,
  kMetricTpi = 16,
  kMetricRoughness = 32,
  kMetricProfileCurvature = 64,
  kMetricPlanCurvature = 128,
  kMetricTotalCurvature = 256,
};
constexpr int kTerrainMetricCount = 9;

// Unit of the slope plane; the kernel reads every other value as radians.
enum SlopeUnit : std::int32_t {
  kSlopeDegrees = 0,
  kSlopeRadians = 1,
  kSlopePercent = 2,
};

struct GpuSpan {
  std::int32_t first_col;  // inclusive
  std::int32_t last_col;   // inclusive
};

// Clip mask of one image row; arrays of these have a stride of 8,196 bytes.
struct GpuSpanRow {
  std::int32_t span_count;
  GpuSpan spans[kMaxSpansPerRow];
};
static_assert(sizeof(GpuSpanRow) == 8196, "GpuSpanRow is 8,196 bytes");
static_assert(alignof(GpuSpanRow) == 4, "GpuSpanRow is 4-byte aligned");
static_assert(offsetof(GpuSpanRow, spans) == 4, "spans follow the count");

}  // namespace velmorin
