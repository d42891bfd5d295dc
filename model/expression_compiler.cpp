#include "model/expression_compiler.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace velmorin {
namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_single_byte_token(char c) { return c != '\0' && std::strchr("!()*+,-/<=>", c) != nullptr; }

std::vector<std::string> tokenize(const std::string& expression) {
  std::vector<std::string> tokens;
  std::string current;
  auto end_current = [&] {
    if (!current.empty()) tokens.push_back(std::move(current));
    current.clear();
  };
  for (char c : expression) {
    if (is_space(c)) {
      end_current();
    } else if (is_single_byte_token(c)) {
      end_current();
      tokens.emplace_back(1, c);
    } else {
      current.push_back(c);
    }
  }
  end_current();
  return tokens;
}

// Joins ">" "=", "<" "=", "=" "=" and "!" "=" into one token each.
std::vector<std::string> merge_two_byte_operators(const std::vector<std::string>& tokens) {
  std::vector<std::string> merged;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i + 1 < tokens.size()) {
      const std::string pair = tokens[i] + tokens[i + 1];
      if (pair == ">=" || pair == "<=" || pair == "==" || pair == "!=") {
        merged.push_back(pair);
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

bool is_band_reference(const std::string& token) {
  return token.size() >= 2 && token[0] == 'B' && is_digit(token[1]);
}

bool is_number(const std::string& token) { return is_digit(token[0]) || token[0] == '.'; }

std::int32_t band_slot(std::int32_t band, std::vector<std::int32_t>& bands) {
  auto found = std::find(bands.begin(), bands.end(), band);
  if (found != bands.end()) return static_cast<std::int32_t>(found - bands.begin());
  bands.push_back(band);
  return static_cast<std::int32_t>(bands.size() - 1);
}

// The kernel's stack has kAlgebraStackDepth entries and no bounds checks, so
// a program must never pop an empty stack nor grow beyond that depth.
void check_stack_depth(const std::vector<Instruction>& program, const std::string& expression) {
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
  for (const std::string& token : merge_two_byte_operators(tokenize(expression))) {
    if (is_band_reference(token)) {
      const std::int32_t band = std::stoi(token.substr(1)) - 1;
      program.push_back({kOpPushBand, 0.0f, band_slot(band, bands)});
    } else if (is_number(token)) {
      program.push_back({kOpPushConst, std::stof(token), -1});
    } else if (token == "(") {
      operators.push_back(token);
    } else if (token == ")") {
      // An unmatched ")" is dropped.
      while (!operators.empty() && operators.back() != "(") {
        emit_operator(operators.back(), program);
        operators.pop_back();
      }
      if (!operators.empty()) operators.pop_back();
    } else if (precedence(token) >= 0) {
      while (!operators.empty() && precedence(operators.back()) >= precedence(token)) {
        emit_operator(operators.back(), program);
        operators.pop_back();
      }
      operators.push_back(token);
    }
    // Any other token (a word, "!", "=", ",") adds nothing.
  }
  // Unmatched "(" are dropped.
  for (auto op = operators.rbegin(); op != operators.rend(); ++op) emit_operator(*op, program);
  check_stack_depth(program, expression);
  return program;
}

}  // namespace velmorin
