// Texts of syntax trees and fast forms for the math expression tests.
//
// `tree` shows the structure as built (Chain levels, pairs, refused names);
// `infix` writes the tree fully parenthesised in the form the Python side
// of the differential tests prints `ast.parse` trees in; `fast` shows a
// fast form.
#pragma once

#include <pthread.h>

#include <functional>
#include <string>

#include "engine/math/mathexpr.h"

namespace orvdb::mathexpr::testutil {

// What the tokenizer and the parser answer for a text they refuse.
inline const std::string kInvalid = "error: invalid syntax (<unknown>, line 1)";

// A text and the expected text of its tokens or tree.
struct TextCase {
  const char* text;
  std::string want;
};

// Runs fn on a thread with a 1 MiB stack; false when no thread was made.
inline bool on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{1} << 20);
  pthread_t th;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int rc = pthread_create(&th, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(th, nullptr);
  return true;
}

inline const char* bin_symbol(BinK k) {
  static constexpr const char* kSym[] = {"+", "-", "*", "@", "/", "%", "**", "<<", ">>", "|", "^", "&", "//"};
  return kSym[static_cast<size_t>(k)];
}

inline std::string constant(const ConstVal& v) {
  if (v.kind == ConstVal::Bool) return v.flag ? "True" : "False";
  if (v.kind == ConstVal::Int) return v.value.to_string();
  return "Other";
}

inline std::string tree(const Node& n) {
  std::string s;
  auto list = [&](size_t from) {
    for (size_t i = from; i < n.kids.size(); ++i) s += (i > from ? ", " : "") + tree(n.kids[i]);
  };
  switch (n.kind) {
    case Node::Const: return constant(n.value);
    case Node::Name: return n.text;
    case Node::Refused: return "!" + n.text;
    case Node::Bin: return std::string(kind_name(n.bin_op())) + "(" + tree(n.kids[0]) + ", " + tree(n.kids[1]) + ")";
    case Node::Unary: return std::string(kind_name(n.un_op())) + "(" + tree(n.kids[0]) + ")";
    case Node::Chain:
    case Node::Compare:
      s = std::string(n.kind == Node::Chain ? "Chain(" : "Compare(") + tree(n.kids[0]);
      for (size_t i = 0; i < n.ops.size(); ++i)
        s += std::string(", ") + (n.kind == Node::Chain ? kind_name(n.chain_op(i)) : kind_name(n.cmp_op(i))) + " " +
             tree(n.kids[i + 1]);
      return s + ")";
    case Node::And:
    case Node::Or:
      s = n.kind == Node::And ? "And(" : "Or(";
      list(0);
      return s + ")";
    case Node::Call:
      s = "Call(" + tree(n.kids[0]) + "; ";
      list(1);
      return s + "; kw=" + std::to_string(n.keywords) + ")";
  }
  return "?";
}

// Braces are shown as one kind: the brace scan looks only at the tokens of
// its own level, so a ":" of a lambda or a "**" of a power inside a set
// marks it a dict (refused all the same).
inline std::string infix(const Node& n) {
  std::string s;
  switch (n.kind) {
    case Node::Const: return constant(n.value);
    case Node::Name: return n.text;
    case Node::Refused:
      if (n.text == "Set" || n.text == "Dict" || n.text == "SetComp" || n.text == "DictComp") return "Refused(Braces)";
      return "Refused(" + n.text + ")";
    case Node::Bin: return "(" + infix(n.kids[0]) + " ** " + infix(n.kids[1]) + ")";
    case Node::Unary: return std::string(kind_name(n.un_op())) + "(" + infix(n.kids[0]) + ")";
    case Node::Chain:
      s = infix(n.kids[0]);
      for (size_t i = 0; i < n.ops.size(); ++i)
        s = "(" + s + " " + bin_symbol(n.chain_op(i)) + " " + infix(n.kids[i + 1]) + ")";
      return s;
    case Node::Compare:
      s = "Compare(" + infix(n.kids[0]);
      for (size_t i = 0; i < n.ops.size(); ++i) s += std::string(" ") + kind_name(n.cmp_op(i)) + " " + infix(n.kids[i + 1]);
      return s + ")";
    case Node::And:
    case Node::Or:
    case Node::Call: {
      s = n.kind == Node::And ? "And(" : n.kind == Node::Or ? "Or(" : "Call(";
      for (size_t i = 0; i < n.kids.size(); ++i) s += (i ? ", " : "") + infix(n.kids[i]);
      if (n.kind == Node::Call) s += "; kw=" + std::to_string(n.keywords);
      return s + ")";
    }
  }
  return "?";
}

inline std::string value(const F64v& v) {
  switch (v.kind()) {
    case F64v::I64: return std::to_string(v.as_i64());
    case F64v::Big: return "Big " + v.as_big().to_string();
    case F64v::Bool: break;
  }
  return v.as_bool() ? "True" : "False";
}

inline std::string fast(const FNode& n) {
  static constexpr const char* kFn[] = {"abs", "isqrt", "gcd", "min", "max"};
  std::string s;
  auto kids = [&](const char* head) {
    s = head;
    s += "(";
    for (size_t i = 0; i < n.kids.size(); ++i) {
      if (i) s += ", ";
      if (i && !n.ops.empty()) {
        s += n.kind == FNode::Cmp ? kind_name(static_cast<CmpK>(n.ops[i - 1])) : kind_name(static_cast<BinK>(n.ops[i - 1]));
        s += " ";
      }
      s += fast(n.kids[i]);
    }
    return s + ")";
  };
  switch (n.kind) {
    case FNode::Int: return std::to_string(n.i);
    case FNode::Big: return "Big " + n.value.as_big().to_string();
    case FNode::Bool: return n.flag ? "True" : "False";
    case FNode::Param: return "$" + std::to_string(n.i);
    case FNode::Const: return "Const(" + value(n.value) + " need " + std::to_string(n.need) + ")";
    case FNode::Bin: return std::string("Bin(") + kind_name(static_cast<BinK>(n.op)) + ", " + fast(n.kids[0]) + ", " + fast(n.kids[1]) + ")";
    case FNode::Chain: return kids("Chain");
    case FNode::Pos: return kids("Pos");
    case FNode::Neg: return kids("Neg");
    case FNode::Not: return kids("Not");
    case FNode::And: return kids("And");
    case FNode::Or: return kids("Or");
    case FNode::Cmp: return kids("Cmp");
    case FNode::Call: return kids(kFn[n.op]);
    case FNode::NoFast: return "NoFast";
  }
  return "?";
}

}  // namespace orvdb::mathexpr::testutil
