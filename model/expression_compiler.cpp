/*
 * Compiles an algebra expression such as "(B4 - B3) / (B4 + B3)" into a postfix program for the
 * kernel's stack machine. tokenize splits the text into band, number and one-byte symbol tokens,
 * merge_two_byte_operators joins comparison pairs, and a shunting-yard loop in
 * compile_algebra_expression emits operands at once and operators by precedence. Each distinct
 * band gets a slot in the caller's `bands` vector in order of first use, and instructions refer to
 * slots rather than band numbers. check_stack_depth then proves the finished program neither pops
 * an empty stack nor exceeds the kernel's depth.
 */
#include "model/expression_compiler.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velmorin {
namespace {

enum class TokenKind { kBand, kNumber, kSymbol };

struct Token {
  TokenKind kind;
  std::string text;
  std::size_t position;  // byte offset in the expression
  float value = 0.0f;    // of a number
};

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
// '\0' is excluded explicitly, since strchr would otherwise match the terminator of the symbol
// string.
bool is_symbol(char c) { return c != '\0' && std::strchr("!()*+-/<=>", c) != nullptr; }
// UTF-8 continuation bytes have the top bits 10; skipping them counts characters rather than
// bytes.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// A byte that can begin a band reference or a number.
bool starts_value(char c) { return c == 'B' || c == '.' || is_digit(c); }

// Names the character at byte `offset` (the whole UTF-8 sequence) and its
// position counted in characters from 0.
[[noreturn]] void throw_unexpected_character(const std::string& expression, std::size_t offset) {
  // Example: in "B1 × 2" the two-byte sign starts at offset 3; three lead bytes precede it, giving
  // position 3, and the loop below widens the quoted text to both of its bytes.
  const std::size_t position = static_cast<std::size_t>(
      std::count_if(expression.begin(), expression.begin() + offset,
                    [](char c) { return !is_continuation_byte(c); }));
  std::size_t end = offset + 1;
  while (end < expression.size() && is_continuation_byte(expression[end])) ++end;
  throw std::runtime_error("Algebra expression has an unexpected character '" +
                           expression.substr(offset, end - offset) + "' at position " +
                           std::to_string(position) + ": " + expression);
}

[[noreturn]] void throw_unbalanced(const std::string& expression) {
  throw std::runtime_error("Algebra expression has unbalanced parentheses: " + expression);
}

// A number is what the standard string-to-float conversion reads from its
// first byte on, exponent included (1e-3, 2.5E+4, .5e2, 0x10).
Token read_number(const std::string& expression, std::size_t offset) {
  const char* begin = expression.c_str() + offset;
  char* end = nullptr;
  // errno is cleared so that ERANGE can come only from this call; failures throw the same
  // exception types and text that std::stof would.
  errno = 0;
  const float value = std::strtof(begin, &end);
  // Reached for a lone "." or ".e", where strtof converts nothing.
  if (end == begin) throw std::invalid_argument("stof");
  if (errno == ERANGE) throw std::out_of_range("stof");
  // The token text is exactly the bytes consumed, which is what tokenize advances by.
  const std::size_t length = static_cast<std::size_t>(end - begin);
  return {TokenKind::kNumber, expression.substr(offset, length), offset, value};
}

// "B" and the decimal digits after it.
Token read_band(const std::string& expression, std::size_t offset) {
  std::size_t end = offset + 1;
  while (end < expression.size() && is_digit(expression[end])) ++end;
  // Called only when a digit follows "B", so the text is at least two bytes long and std::stoi
  // finds digits.
  return {TokenKind::kBand, expression.substr(offset, end - offset), offset};
}

// Every byte belongs to a token or is white space; anything else is refused.
std::vector<Token> tokenize(const std::string& expression) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < expression.size()) {
    const char c = expression[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (is_symbol(c)) {
      tokens.push_back({TokenKind::kSymbol, std::string(1, c), i});
      ++i;
      continue;
    }
    // A "B" with no digit after it falls through to the error branch.
    if (c == 'B' && i + 1 < expression.size() && is_digit(expression[i + 1])) {
      tokens.push_back(read_band(expression, i));
    } else if (is_digit(c) || c == '.') {
      tokens.push_back(read_number(expression, i));
    } else {
      throw_unexpected_character(expression, i);
    }
    i += tokens.back().text.size();
    // A value glued to the next one is a typo ("B1.5", "1.5.3", "2B1").
    if (i < expression.size() && starts_value(expression[i]))
      throw_unexpected_character(expression, i);
  }
  return tokens;
}

// Joins ">" "=", "<" "=", "=" "=" and "!" "=" into one token each.
std::vector<Token> merge_two_byte_operators(const std::vector<Token>& tokens) {
  std::vector<Token> merged;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i + 1 < tokens.size()) {
      const std::string pair = tokens[i].text + tokens[i + 1].text;
      // Tokens no longer carry spacing, so "> =" also merges into ">=".
      if (pair == ">=" || pair == "<=" || pair == "==" || pair == "!=") {
        merged.push_back({TokenKind::kSymbol, pair, tokens[i].position});
        ++i;
        continue;
      }
    }
    merged.push_back(tokens[i]);
  }
  return merged;
}

// Comparisons bind looser than "+" and "-"; all operators are left-associative.
int precedence(const std::string& token) {
  if (token == "*" || token == "/") return 2;
  if (token == "+" || token == "-") return 1;
  if (token == ">" || token == "<" || token == ">=" || token == "<=" || token == "==" ||
      token == "!=")
    return 0;
  return -1;  // not a binary operator
}

// Reuses the slot of a band already seen or appends a new one: "B3 + B1 + B3" leaves bands as {2,
// 0} and uses slots 0, 1, 0.
std::int32_t band_slot(std::int32_t band, std::vector<std::int32_t>& bands) {
  auto found = std::find(bands.begin(), bands.end(), band);
  if (found != bands.end()) return static_cast<std::int32_t>(found - bands.begin());
  bands.push_back(band);
  return static_cast<std::int32_t>(bands.size() - 1);
}

// The kernel's stack has kAlgebraStackDepth entries and no bounds checks, so
// a program must never pop an empty stack nor grow beyond that depth.
void check_stack_depth(const std::vector<Instruction>& program, const std::string& expression) {
  // A push adds one entry; every other opcode is binary, popping two and pushing one, so it needs
  // a depth of 2 and leaves one less.
  int depth = 0;
  for (const Instruction& instruction : program) {
    if (instruction.opcode == kOpPushBand || instruction.opcode == kOpPushConst) {
      if (++depth > kAlgebraStackDepth) {
        throw std::runtime_error("Algebra expression needs more than " +
                                 std::to_string(kAlgebraStackDepth) +
                                 " stack entries: " + expression);
      }
    } else {
      if (depth < 2) {
        throw std::runtime_error("Algebra expression has an operator without its operands: " +
                                 expression);
      }
      --depth;
    }
  }
}

}  // namespace

// Only binary operators are passed in; "(" is popped or refused by the callers before it could
// arrive here.
void emit_operator(const std::string& token, std::vector<Instruction>& program) {
  static const struct {
    const char* token;
    AlgebraOp code;
  } kOperators[] = {
      {"+", kOpAdd},     {"-", kOpSub},       {"*", kOpMul},           {"/", kOpDiv},
      {">", kOpGreater}, {"<", kOpLess},      {">=", kOpGreaterEqual}, {"<=", kOpLessEqual},
      {"==", kOpEqual},  {"!=", kOpNotEqual},
  };
  for (const auto& op : kOperators) {
    if (token == op.token) {
      program.push_back({op.code, 0.0f, -1});
      return;
    }
  }
}

std::vector<Instruction> compile_algebra_expression(const std::string& expression,
                                                    std::vector<std::int32_t>& bands) {
  std::vector<Instruction> program;
  std::vector<std::string> operators;  // "(" and binary operators
  for (const Token& token : merge_two_byte_operators(tokenize(expression))) {
    const std::string& t = token.text;
    if (token.kind == TokenKind::kBand) {
      // Text is 1-based and slots hold 0-based bands: "B1" becomes band 0. std::stoi throws
      // out_of_range for a digit run too long for an int.
      const std::int32_t band = std::stoi(t.substr(1)) - 1;
      program.push_back({kOpPushBand, 0.0f, band_slot(band, bands)});
    } else if (token.kind == TokenKind::kNumber) {
      program.push_back({kOpPushConst, token.value, -1});
    } else if (t == "(") {
      operators.push_back(t);
    } else if (t == ")") {
      while (!operators.empty() && operators.back() != "(") {
        emit_operator(operators.back(), program);
        operators.pop_back();
      }
      if (operators.empty()) throw_unbalanced(expression);
      operators.pop_back();
    } else if (precedence(t) >= 0) {
      // Popping at equal precedence gives left associativity: "8 - 3 - 2" emits 8 3 - 2 -, which
      // evaluates to 3.
      while (!operators.empty() && precedence(operators.back()) >= precedence(t)) {
        emit_operator(operators.back(), program);
        operators.pop_back();
      }
      operators.push_back(t);
    } else {
      throw_unexpected_character(expression, token.position);  // a lone "!" or "="
    }
  }
  // Whatever remains is emitted from the top of the stack down; a "(" left over was never closed.
  for (auto op = operators.rbegin(); op != operators.rend(); ++op) {
    if (*op == "(") throw_unbalanced(expression);
    emit_operator(*op, program);
  }
  check_stack_depth(program, expression);
  return program;
}

// For an expression that reads_one_band_only accepts, the first instruction's slot is looked up in
// `bands`, so "B2" gives 1; any other expression gives no value, and compile errors propagate.
std::optional<std::int32_t> single_band_reference(const std::string& expression) {
  std::vector<std::int32_t> bands;
  const std::vector<Instruction> program = compile_algebra_expression(expression, bands);
  if (!reads_one_band_only(program)) return std::nullopt;
  return bands[program[0].band_slot];
}

}  // namespace velmorin
