/*
 * Checks that compile_algebra_expression turns band-algebra text into a postfix list of
 * Instructions and records which bands the text reads, and that emit_operator maps operator tokens
 * to opcodes. Each Instruction pushes a band through a slot index into the caller's band list,
 * pushes a float constant, or applies an operator. Table-driven cases compare whole programs and
 * band lists. Error cases compare the exception type and its exact message, so any change to
 * message text must be mirrored here.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "model/expression_compiler.h"

namespace velmorin {

// Found by argument-dependent lookup, so outside the unnamed namespace.
bool operator==(const Instruction& a, const Instruction& b) {
  // All three fields must match, including the band_slot of -1 on constants and operators, so a
  // stray slot on a non-band instruction fails. Float constants compare exactly.
  return a.opcode == b.opcode && a.constant == b.constant && a.band_slot == b.band_slot;
}

// gtest calls this to print an Instruction in failure output as opcode, constant and slot.
void PrintTo(const Instruction& i, std::ostream* os) {
  *os << "{" << i.opcode << ", " << i.constant << ", " << i.band_slot << "}";
}

namespace {

// The slot is a position in the band list the compiler fills, not the band number: B3 seen second
// gets slot 1.
Instruction band(int slot) { return {kOpPushBand, 0.0f, slot}; }
Instruction constant(float value) { return {kOpPushConst, value, -1}; }
Instruction op(AlgebraOp code) { return {code, 0.0f, -1}; }

// bands holds zero-based band numbers in order of first use. "B1 + 2 * B3" records {0, 2} and its
// pushes use slots 0 and 1. "B2 - B2 / B1" records {1, 0}, and the repeated B2 reuses slot 0.
struct CompileCase {
  std::string expression;
  std::vector<Instruction> program;
  std::vector<std::int32_t> bands;
};

// Programs are postfix. "B1 + 2 * B3" pushes B1, 2 and B3 before multiplying and then adding. "B1
// - B2 - B3" subtracts once before pushing B3. A leading zero names the same band, so "B02" and
// "B2" share slot 0. Blank input gives an empty program and band list, and "< =" with a space
// still compiles to less-or-equal.
TEST(CompileAlgebraExpression, Programs) {
  const CompileCase cases[] = {
      {"B1 + 2 * B3", {band(0), constant(2), band(1), op(kOpMul), op(kOpAdd)}, {0, 2}},
      {"B2 - B2 / B1", {band(0), band(0), band(1), op(kOpDiv), op(kOpSub)}, {1, 0}},
      {"B1 - B2 - B3", {band(0), band(1), op(kOpSub), band(2), op(kOpSub)}, {0, 1, 2}},
      {"(B1 + B2) * 2", {band(0), band(1), op(kOpAdd), constant(2), op(kOpMul)}, {0, 1}},
      {"  B1+B2\t\n", {band(0), band(1), op(kOpAdd)}, {0, 1}},
      {"((B1) + (B2 * (3)))", {band(0), band(1), constant(3), op(kOpMul), op(kOpAdd)}, {0, 1}},
      // An exponent, with its sign, belongs to the number.
      {"B1 * 1e-3", {band(0), constant(1e-3f), op(kOpMul)}, {0}},
      {"2.5E+4 - B1", {constant(2.5e4f), band(0), op(kOpSub)}, {0}},
      {".5e2-1e2", {constant(50), constant(100), op(kOpSub)}, {}},
      {"B1*2e3/4", {band(0), constant(2000), op(kOpMul), constant(4), op(kOpDiv)}, {0}},
      {".5 + 0x10", {constant(0.5f), constant(16), op(kOpAdd)}, {}},
      {"B02 * B2", {band(0), band(0), op(kOpMul)}, {1}},
      {"", {}, {}},
      {" \t ", {}, {}},
      // Comparisons bind looser than "+" and "-", left to right.
      {"B1 > 0.5", {band(0), constant(0.5f), op(kOpGreater)}, {0}},
      {"B1 + B2 > B3 * 2",
       {band(0), band(1), op(kOpAdd), band(2), constant(2), op(kOpMul), op(kOpGreater)},
       {0, 1, 2}},
      {"B1 < B2 == 1", {band(0), band(1), op(kOpLess), constant(1), op(kOpEqual)}, {0, 1}},
      {"B1 >= 1", {band(0), constant(1), op(kOpGreaterEqual)}, {0}},
      {"B1 < = 1", {band(0), constant(1), op(kOpLessEqual)}, {0}},
      {"B1 != (B2 - 1)", {band(0), band(1), constant(1), op(kOpSub), op(kOpNotEqual)}, {0, 1}},
      // Several values left: the bottom one is the result.
      {"B1 B2", {band(0), band(1)}, {0, 1}},
  };
  for (const CompileCase& c : cases) {
    SCOPED_TRACE(c.expression);
    std::vector<std::int32_t> bands;
    EXPECT_EQ(compile_algebra_expression(c.expression, bands), c.program);
    EXPECT_EQ(bands, c.bands);
  }
}

// With B3 already in slot 0, B1 is appended as slot 1, so "B1 + B3" pushes slot 1 and then slot 0.
// An empty expression leaves the list untouched.
TEST(CompileAlgebraExpression, SharesTheBandListAcrossCalls) {
  std::vector<std::int32_t> bands = {2};
  const std::vector<Instruction> expected = {band(1), band(0), op(kOpAdd)};
  EXPECT_EQ(compile_algebra_expression("B1 + B3", bands), expected);
  EXPECT_EQ(bands, (std::vector<std::int32_t>{2, 0}));
  EXPECT_TRUE(compile_algebra_expression("", bands).empty());
  EXPECT_EQ(bands, (std::vector<std::int32_t>{2, 0}));
}

// Depth 3 gives "B1 + (B1 + (B1))". Every level pushes its B1 before the bracket is evaluated, so
// depth d needs d stack entries and compiles to d pushes and d - 1 additions.
std::string nested_sum(int depth) {
  std::string expression = "B1";
  for (int i = 0; i < depth - 1; ++i) expression = "B1 + (" + expression + ")";
  return expression;
}

using Error = std::pair<std::string, std::string>;  // kind, message

// Returns the kind and message of the exception thrown, or "none" with an empty message when
// compilation succeeds. Exceptions of other kinds escape and fail the test.
Error error_of(const std::string& expression) {
  std::vector<std::int32_t> bands;
  try {
    compile_algebra_expression(expression, bands);
  } catch (const std::invalid_argument& e) {
    return {"invalid_argument", e.what()};
  } catch (const std::out_of_range& e) {
    return {"out_of_range", e.what()};
  } catch (const std::runtime_error& e) {
    return {"runtime_error", e.what()};
  }
  return {"none", ""};
}

TEST(CompileAlgebraExpression, Errors) {
  struct Case {
    std::string expression;
    std::string kind;  // "invalid_argument", "out_of_range" or "runtime_error"
    std::string message;
  };
  const std::string missing = "Algebra expression has an operator without its operands: ";
  const std::string unbalanced = "Algebra expression has unbalanced parentheses: ";
  // Number errors surface as the std::stof or std::stoi exception, whose message the cases expect
  // to be just the function name. "-3" and "B1 * -1" show that there is no unary minus.
  const Case cases[] = {
      {"(B1 + B2", "runtime_error", unbalanced + "(B1 + B2"},
      {"B1 + B2)", "runtime_error", unbalanced + "B1 + B2)"},
      {")B1(", "runtime_error", unbalanced + ")B1("},
      {"((B1) * 2", "runtime_error", unbalanced + "((B1) * 2"},
      {".", "invalid_argument", "stof"},
      {"B1 + ..", "invalid_argument", "stof"},
      {"1e39", "out_of_range", "stof"},
      {"0." + std::string(50, '0') + "1", "out_of_range", "stof"},  // underflow
      {"B99999999999", "out_of_range", "stoi"},
      {"-3", "runtime_error", missing + "-3"},
      {"B1 * -1", "runtime_error", missing + "B1 * -1"},
      {"B1 +", "runtime_error", missing + "B1 +"},
      {"> 1", "runtime_error", missing + "> 1"},
      {nested_sum(25), "runtime_error",
       "Algebra expression needs more than 24 stack entries: " + nested_sum(25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(error_of(c.expression), (Error{c.kind, c.message}));
  }
  std::vector<std::int32_t> bands;
  // Depth 24 is the deepest accepted: 24 band pushes and 23 additions make 47 instructions.
  EXPECT_EQ(compile_algebra_expression(nested_sum(24), bands).size(), 47u);
}

// Every byte belongs to a token or is white space; positions count
// characters from 0.
TEST(CompileAlgebraExpression, UnexpectedCharacters) {
  // position is the offset of the reported character within expression, and a multi-byte sequence
  // is reported whole in character.
  struct Case {
    std::string expression;
    std::string character;
    int position;
  };
  // A number stops where its syntax stops, so "1e" leaves the e unclaimed and "5abc" fails at the
  // a. A B needs digits after it, and a lower-case b is not a band.
  const Case cases[] = {
      {"B4 x 2", "x", 3},
      {"B1 + 5abc", "a", 6},
      {"B2x * B02", "x", 2},
      {"b1 + B2", "b", 0},
      {"B1 + B", "B", 5},
      {"NIR - B1", "N", 0},
      {"B1 , B2", ",", 3},
      {"B1 = 2", "=", 3},
      {"!B1", "!", 0},
      {"B1 * 1e", "e", 6},
      {"B1 ^ 2", "^", 3},
      {"B1 \xc3\x97 2", "\xc3\x97", 3},
      {"\xc3\x97\xc3\x97 B1", "\xc3\x97", 0},
      {"(B1 \xc3\xa9 B2)", "\xc3\xa9", 4},
      // Values glued together.
      {"B1.5 + 1", ".", 2},
      {"1.5.3", ".", 3},
      {"2B1", "B", 1},
      {"B1B2", "B", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(error_of(c.expression),
              (Error{"runtime_error", "Algebra expression has an unexpected character '" +
                                          c.character + "' at position " +
                                          std::to_string(c.position) + ": " + c.expression}));
  }
}

// Unknown tokens, including "=", "!" and an empty string, append nothing rather than throwing.
TEST(EmitOperator, Codes) {
  const std::pair<std::string, AlgebraOp> known[] = {
      {"+", kOpAdd},     {"-", kOpSub},       {"*", kOpMul},           {"/", kOpDiv},
      {">", kOpGreater}, {"<", kOpLess},      {">=", kOpGreaterEqual}, {"<=", kOpLessEqual},
      {"==", kOpEqual},  {"!=", kOpNotEqual},
  };
  for (const auto& [token, code] : known) {
    std::vector<Instruction> program;
    emit_operator(token, program);
    EXPECT_EQ(program, std::vector<Instruction>{op(code)}) << token;
  }
  for (const std::string token : {"(", "=", "!", "B1", ""}) {
    std::vector<Instruction> program;
    emit_operator(token, program);
    EXPECT_TRUE(program.empty()) << token;
  }
}

}  // namespace
}  // namespace velmorin
