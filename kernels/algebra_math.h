// Per-pixel arithmetic of the algebra and mask kernels, shared by the CUDA
// kernels and the host kernels.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "kernels/compile_targets.h"
#include "kernels/records.h"

namespace velmorin {

// A denormal becomes a zero of its sign. An explicit test: a select moves a
// value without arithmetic, so the thread's flush mode never sees it.
VELMORIN_HD inline float flushed(float x) { return fabsf(x) < FLT_MIN ? copysignf(0.0f, x) : x; }

// A NaN operand yields the other one, and the result is flushed. On the GPU
// fminf/fmaxf are min.ftz/max.ftz; on the host selects, which vectorise.
VELMORIN_HD inline float nan_skipping_min(float a, float b) {
#if defined(__CUDA_ARCH__)
  return fminf(a, b);
#else
  return flushed((a <= b || b != b) ? a : b);
#endif
}
VELMORIN_HD inline float nan_skipping_max(float a, float b) {
#if defined(__CUDA_ARCH__)
  return fmaxf(a, b);
#else
  return flushed((a >= b || b != b) ? a : b);
#endif
}
VELMORIN_HD inline float truth(bool condition) { return condition ? 1.0f : 0.0f; }

// One functor per operation; visit_* hands the caller the functor of a code.
struct AddFn { VELMORIN_HD float operator()(float a, float b) const { return a + b; } };
struct SubFn { VELMORIN_HD float operator()(float a, float b) const { return a - b; } };
struct MulFn { VELMORIN_HD float operator()(float a, float b) const { return a * b; } };
// The offset keeps a zero divisor finite; it is added to every divisor. The
// GPU divides approximately, as a times the reciprocal of the divisor, which
// is flushed: 0 for |divisor| > 2^126, so the quotient is 0 x a there. The
// host computes the same; a conditional division instead left the loop
// scalar (3.1e9 against 4.2e9 pixels/s on the benchmark).
struct DivFn {
  VELMORIN_HD float operator()(float a, float b) const {
#if defined(__CUDA_ARCH__)
    return a / (b + 1e-6f);
#else
    return a * flushed(1.0f / (b + 1e-6f));
#endif
  }
};
struct GreaterFn { VELMORIN_HD float operator()(float a, float b) const { return truth(a > b); } };
struct LessFn { VELMORIN_HD float operator()(float a, float b) const { return truth(a < b); } };
struct GreaterEqualFn { VELMORIN_HD float operator()(float a, float b) const { return truth(a >= b); } };
struct LessEqualFn { VELMORIN_HD float operator()(float a, float b) const { return truth(a <= b); } };
struct EqualFn { VELMORIN_HD float operator()(float a, float b) const { return truth(a == b); } };
struct NotEqualFn { VELMORIN_HD float operator()(float a, float b) const { return truth(!(a == b)); } };
struct MinFn { VELMORIN_HD float operator()(float a, float b) const { return nan_skipping_min(a, b); } };
struct MaxFn { VELMORIN_HD float operator()(float a, float b) const { return nan_skipping_max(a, b); } };
struct NotFn { VELMORIN_HD float operator()(float a) const { return 1.0f - a; } };
// a is the condition; one fused multiply-add of a * b onto c * (1 - a).
struct SelectFn {
  VELMORIN_HD float operator()(float a, float b, float c) const { return fmaf(a, b, c * (1.0f - a)); }
};
struct InRangeFn {
  VELMORIN_HD float operator()(float a, float b, float c) const { return truth(b <= a && a <= c); }
};
struct ClampFn {
  VELMORIN_HD float operator()(float a, float b, float c) const {
    return nan_skipping_max(b, nan_skipping_min(a, c));
  }
};

template <class Visitor>
VELMORIN_HD VELMORIN_ALWAYS_INLINE void visit_binary(std::int32_t opcode, Visitor&& visit) {
  switch (opcode) {
    case kOpAdd: visit(AddFn{}); break;
    case kOpSub: visit(SubFn{}); break;
    case kOpMul: case kOpAnd: visit(MulFn{}); break;
    case kOpDiv: visit(DivFn{}); break;
    case kOpGreater: visit(GreaterFn{}); break;
    case kOpLess: visit(LessFn{}); break;
    case kOpGreaterEqual: visit(GreaterEqualFn{}); break;
    case kOpLessEqual: visit(LessEqualFn{}); break;
    case kOpEqual: visit(EqualFn{}); break;
    case kOpNotEqual: visit(NotEqualFn{}); break;
    case kOpOr: case kOpMax: visit(MaxFn{}); break;
    case kOpMin: visit(MinFn{}); break;
    default: break;
  }
}

template <class Visitor>
VELMORIN_HD VELMORIN_ALWAYS_INLINE void visit_ternary(std::int32_t opcode, Visitor&& visit) {
  switch (opcode) {
    case kOpSelect: visit(SelectFn{}); break;
    case kOpInRange: visit(InRangeFn{}); break;
    case kOpClamp: visit(ClampFn{}); break;
    default: break;
  }
}

// Operands an opcode takes: 0 for the pushes, -1 for codes without effect.
VELMORIN_HD inline int algebra_arity(std::int32_t opcode) {
  switch (opcode) {
    case kOpPushBand: case kOpPushConst: return 0;
    case kOpNot: return 1;
    case kOpSelect: case kOpInRange: case kOpClamp: return 3;
    default: return opcode >= kOpAdd && opcode <= kOpMax ? 2 : -1;
  }
}

// Bounded evaluation: an instruction runs only when the stack can take it. A
// push onto a full stack is dropped, an operation short of operands skipped,
// so no program reaches outside the stack.
VELMORIN_HD inline bool algebra_runs(int arity, int depth) {
  if (arity < 0) return false;
  return arity == 0 ? depth < kAlgebraStackDepth : depth >= arity;
}

VELMORIN_HD inline int algebra_depth_after(int arity, int depth) {
  return arity == 0 ? depth + 1 : depth - arity + 1;
}

// The mask: a column is kept when a span of its row holds it. At most
// kMaxSpansPerRow spans are read, so a larger count never leaves the row.
VELMORIN_HD inline float span_factor(const GpuSpanRow& row, std::int32_t column) {
  const std::int32_t count = row.span_count < kMaxSpansPerRow ? row.span_count : kMaxSpansPerRow;
  for (std::int32_t j = 0; j < count; ++j) {
    if (row.spans[j].first_col <= column && column <= row.spans[j].last_col) return 1.0f;
  }
  return 0.0f;
}

}  // namespace velmorin
