// Band-algebra expressions to postfix programs for the algebra kernel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernels/records.h"

namespace velmorin {

// Compiles one expression. `bands` holds the 0-based source bands of the plan
// in order of first use (an instruction's band_slot indexes it); bands met for
// the first time are appended. An empty expression gives the empty program.
// Throws std::out_of_range "stoi" / std::invalid_argument or
// std::out_of_range "stof" for bad numbers, std::runtime_error for a
// character that belongs to no token, unbalanced parentheses, or a program
// that lacks operands or needs more than kAlgebraStackDepth stack entries.
std::vector<Instruction> compile_algebra_expression(const std::string& expression,
                                                    std::vector<std::int32_t>& bands);

// Whether a program does no more than read one band ("B2", "(B2)").
inline bool reads_one_band_only(const std::vector<Instruction>& program) {
  return program.size() == 1 && program[0].opcode == kOpPushBand;
}

// The 0-based band an expression does no more than read, or nothing.
std::optional<std::int32_t> single_band_reference(const std::string& expression);

// Appends the instruction of an operator token ("+", "-", "*", "/", ">", "<",
// ">=", "<=", "==", "!="); any other token appends nothing.
void emit_operator(const std::string& token, std::vector<Instruction>& program);

}  // namespace velmorin
