#include "text/template.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "text/strings.h"

namespace text {

namespace {

// Ranges inside ranges deeper than this are refused, so neither parsing nor
// rendering can exhaust the stack.
constexpr size_t kMaxNesting = 100;

struct Operand {
  enum class Kind { kField, kVariable };
  Kind kind = Kind::kField;
  std::string name;  // field name without the dot, or variable with the $
  size_t slot = 0;   // variable slot
  int line = 0;
  int col = 0;
  std::string source;  // as written, for error messages
};

struct Node {
  enum class Kind { kText, kPrint, kRange };
  Kind kind = Kind::kText;
  std::string text;  // kText
  Operand operand;   // kPrint; the ranged-over value of kRange
  size_t key_slot = 0;
  size_t value_slot = 0;
  std::vector<Node> body;  // kRange
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsIdentChar(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // letters beyond ASCII
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
  return !first && c >= '0' && c <= '9';
}

bool IsIdent(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsIdentChar(s[i], i == 0)) return false;
  }
  return true;
}

struct Token {
  std::string text;
  int line;
  int col;
};

// Position bookkeeping over the whole source.
class Positions {
 public:
  explicit Positions(std::string_view source) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\n') line_starts_.push_back(i + 1);
    }
  }
  int Line(size_t offset) const { return static_cast<int>(Index(offset)) + 1; }
  int Col(size_t offset) const { return static_cast<int>(offset - line_starts_[Index(offset)]) + 1; }

 private:
  size_t Index(size_t offset) const {
    size_t lo = 0, hi = line_starts_.size();
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      if (line_starts_[mid] <= offset) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  std::vector<size_t> line_starts_;
};

// Splits an action into words; "," and ":=" are words of their own.
std::vector<Token> Tokenize(std::string_view source, size_t begin, size_t end, const Positions& pos) {
  std::vector<Token> tokens;
  size_t i = begin;
  while (i < end) {
    if (IsSpace(source[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    if (source[i] == ',') {
      j = i + 1;
    } else if (source.substr(i, 2) == ":=") {
      j = i + 2;
    } else {
      while (j < end && !IsSpace(source[j]) && source[j] != ',' && source.substr(j, 2) != ":=") ++j;
    }
    tokens.push_back({std::string(source.substr(i, j - i)), pos.Line(i), pos.Col(i)});
    i = j;
  }
  return tokens;
}

class Parser {
 public:
  Parser(std::string_view name, std::string_view source) : name_(name), source_(source), pos_(source) {}

  vardex::Error Run(std::vector<Node>& root, size_t& max_slots) {
    struct Open {
      std::vector<Node>* body;
      size_t scope_size;
      int line;
    };
    std::vector<Open> open;
    std::vector<Node>* target = &root;
    size_t at = 0;
    while (at < source_.size()) {
      const size_t start = source_.find("{{", at);
      if (start == std::string_view::npos) {
        AddText(*target, source_.substr(at));
        break;
      }
      if (start > at) AddText(*target, source_.substr(at, start - at));
      const size_t close = source_.find("}}", start + 2);
      const int line = pos_.Line(start);
      if (close == std::string_view::npos ||
          source_.substr(start + 2, close - start - 2).find("{{") != std::string_view::npos) {
        return Fail(line, "unclosed action");
      }
      at = close + 2;

      std::vector<Token> tokens = Tokenize(source_, start + 2, close, pos_);
      if (tokens.empty()) return Fail(line, "missing value in action");
      const Token& first = tokens[0];

      if (first.text == "end") {
        if (tokens.size() > 1) return Unexpected(tokens[1]);
        if (open.empty()) return Fail(line, "unexpected {{end}}");
        scope_.resize(open.back().scope_size);
        open.pop_back();
        target = open.empty() ? &root : open.back().body;
        continue;
      }

      if (first.text == "range") {
        // range $key , $value := operand
        if (tokens.size() < 6 || tokens[1].text[0] != '$' || tokens[2].text != "," || tokens[3].text[0] != '$' ||
            tokens[4].text != ":=") {
          return Fail(line, "range must read {{range $key, $value := .Field}}");
        }
        if (tokens.size() > 6) return Unexpected(tokens[6]);
        for (int i : {1, 3}) {
          if (!IsIdent(std::string_view(tokens[i].text).substr(1))) {
            return Fail(tokens[i].line, "bad variable name " + Quote(tokens[i].text));
          }
        }
        if (open.size() >= kMaxNesting) {
          return Fail(line, fmt::format("ranges nested more than {} deep", kMaxNesting));
        }
        Node node;
        node.kind = Node::Kind::kRange;
        if (auto err = ParseOperand(tokens[5], node.operand)) return err;
        const size_t scope_size = scope_.size();
        node.key_slot = Declare(tokens[1].text, max_slots);
        node.value_slot = Declare(tokens[3].text, max_slots);
        target->push_back(std::move(node));
        open.push_back({&target->back().body, scope_size, line});
        target = open.back().body;
        continue;
      }

      Node node;
      node.kind = Node::Kind::kPrint;
      if (auto err = ParseOperand(first, node.operand)) return err;
      if (tokens.size() > 1) return Unexpected(tokens[1]);
      target->push_back(std::move(node));
    }
    if (!open.empty()) return Fail(open.back().line, "unexpected EOF: {{range}} has no {{end}}");
    return nullptr;
  }

 private:
  void AddText(std::vector<Node>& target, std::string_view text) {
    Node node;
    node.kind = Node::Kind::kText;
    node.text = std::string(text);
    target.push_back(std::move(node));
  }

  size_t Declare(const std::string& variable, size_t& max_slots) {
    scope_.push_back(variable);
    max_slots = std::max(max_slots, scope_.size());
    return scope_.size() - 1;
  }

  vardex::Error ParseOperand(const Token& token, Operand& operand) {
    operand.line = token.line;
    operand.col = token.col;
    operand.source = token.text;
    const std::string_view text = token.text;
    if (text[0] == '.' && IsIdent(text.substr(1))) {
      operand.kind = Operand::Kind::kField;
      operand.name = std::string(text.substr(1));
      return nullptr;
    }
    if (text[0] == '$' && IsIdent(text.substr(1))) {
      operand.kind = Operand::Kind::kVariable;
      operand.name = token.text;
      for (size_t i = scope_.size(); i-- > 0;) {
        if (scope_[i] == token.text) {
          operand.slot = i;
          return nullptr;
        }
      }
      return Fail(token.line, "undefined variable " + Quote(token.text));
    }
    return Unexpected(token);
  }

  vardex::Error Unexpected(const Token& token) {
    return Fail(token.line, "unexpected " + Quote(token.text) + " in action");
  }

  vardex::Error Fail(int line, const std::string& what) {
    return vardex::MakeError(fmt::format("template: {}:{}: {}", name_, line, what));
  }

  std::string_view name_;
  std::string_view source_;
  Positions pos_;
  std::vector<std::string> scope_;  // variables in scope, innermost last
};

const char* KindName(const vardex::Value& v) {
  switch (v.type()) {
    case vardex::Value::value_t::null:
      return "null";
    case vardex::Value::value_t::boolean:
      return "boolean";
    case vardex::Value::value_t::string:
      return "text";
    case vardex::Value::value_t::array:
      return "list";
    case vardex::Value::value_t::object:
      return "map";
    default:
      return "number";
  }
}

void PrintNumber(double d, std::string& out) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
    out += fmt::format("{}", static_cast<int64_t>(d));
  } else {
    out += fmt::format("{}", d);
  }
}

// Lists and maps as JSON, numbers in the same form as at the top level.
// Values nest at most kMaxValueDepth levels, so the recursion is bounded.
void PrintJson(const vardex::Value& v, std::string& out) {
  if (v.is_number()) {
    PrintNumber(v.get<double>(), out);
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      PrintJson(e, out);
    }
    out += ']';
  } else if (v.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      if (!first) out += ',';
      first = false;
      out += vardex::Value(k).dump(-1, ' ', false, vardex::Value::error_handler_t::replace);
      out += ':';
      PrintJson(e, out);
    }
    out += '}';
  } else {
    out += v.dump(-1, ' ', false, vardex::Value::error_handler_t::replace);
  }
}

void Print(const vardex::Value& v, std::string& out) {
  if (v.is_string()) {
    out += v.get_ref<const std::string&>();
  } else if (v.is_number()) {
    PrintNumber(v.get<double>(), out);
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else if (v.is_null()) {
    // nothing
  } else {
    PrintJson(v, out);
  }
}

class Executor {
 public:
  Executor(const std::string& name, size_t slots) : name_(name), vars_(slots, nullptr) {}

  vardex::Error Exec(const std::vector<Node>& nodes, const vardex::Value& dot, std::string& out) {
    for (const Node& node : nodes) {
      switch (node.kind) {
        case Node::Kind::kText:
          out += node.text;
          break;
        case Node::Kind::kPrint: {
          auto [value, err] = Eval(node.operand, dot);
          if (err) return err;
          Print(*value, out);
          break;
        }
        case Node::Kind::kRange: {
          auto [value, err] = Eval(node.operand, dot);
          if (err) return err;
          if (value->is_null()) break;  // an absent map has no entries
          if (!value->is_object()) {
            return Fail(node.operand, fmt::format("range can't iterate over a {}", KindName(*value)));
          }
          for (const auto& [key, element] : value->items()) {
            const vardex::Value key_value(key);
            vars_[node.key_slot] = &key_value;
            vars_[node.value_slot] = &element;
            if (auto body_err = Exec(node.body, element, out)) return body_err;
          }
          break;
        }
      }
    }
    return nullptr;
  }

 private:
  vardex::Result<const vardex::Value*> Eval(const Operand& operand, const vardex::Value& dot) {
    if (operand.kind == Operand::Kind::kVariable) return {vars_[operand.slot], nullptr};
    if (!dot.is_object()) {
      return {nullptr, Fail(operand, fmt::format("can't evaluate field {}: the data is a {}, which "
                                                 "has no fields",
                                                 operand.name, KindName(dot)))};
    }
    const auto it = dot.find(operand.name);
    if (it == dot.end()) return {nullptr, Fail(operand, "unknown field " + operand.name)};
    return {&*it, nullptr};
  }

  vardex::Error Fail(const Operand& operand, const std::string& what) {
    return vardex::MakeError(fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", name_, operand.line,
                                         operand.col, Quote(name_), operand.source, what));
  }

  const std::string& name_;
  std::vector<const vardex::Value*> vars_;
};

}  // namespace

struct Template::Tree {
  std::vector<Node> nodes;
  size_t slots = 0;
};

vardex::Result<Template> Template::Parse(std::string name, std::string_view source) {
  auto tree = std::make_shared<Tree>();
  Parser parser(name, source);
  if (auto err = parser.Run(tree->nodes, tree->slots)) return {Template(), err};
  Template t;
  t.name_ = std::move(name);
  t.tree_ = std::move(tree);
  return {std::move(t), nullptr};
}

vardex::Result<std::string> Template::Execute(const vardex::Value& data) const {
  std::string out;
  if (!tree_) return {std::move(out), nullptr};
  Executor executor(name_, tree_->slots);
  auto err = executor.Exec(tree_->nodes, data, out);
  return {std::move(out), std::move(err)};
}

vardex::Result<std::string> Render(std::string name, std::string_view source, const vardex::Value& data) {
  auto [tmpl, err] = Template::Parse(std::move(name), source);
  if (err) return {std::string(), err};
  return tmpl.Execute(data);
}

}  // namespace text
