// A YAML document as a tree of nodes, read from libyaml's event parser. Unlike
// a generic loader it keeps what typed reading needs: each scalar's style and
// tag, so that an empty value (`key:`) differs from a null (`key: ~`) and a
// quoted "5" from a plain 5, and where each node stands in the text. Aliases
// share the node of their anchor; the text must hold exactly one document.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo_core/result.hpp"

namespace kivo_retargeting::yaml {

enum class NodeKind { Scalar, Mapping, Sequence };
enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  NodeKind kind = NodeKind::Scalar;
  std::size_t line = 0;    // 1-based position of the node's first character
  std::size_t column = 0;  // 1-based
  // Scalars: the value as written (quotes and block indicators removed), its
  // style and its tag ("tag:yaml.org,2002:float" for `!!float`; empty without).
  std::string value;
  ScalarStyle style = ScalarStyle::Plain;
  std::string tag;
  std::vector<std::pair<NodePtr, NodePtr>> entries;  // mappings, in document order
  std::vector<NodePtr> items;                        // sequences

  // A plain scalar without tag and without text: a key with nothing after it.
  bool is_empty() const;
  // A plain scalar `~`, `null`, `Null` or `NULL` without tag.
  bool is_null() const;
  // " at line L column C", for messages.
  std::string where() const;
};

// Mappings and sequences nest at most this deep.
inline constexpr std::size_t kMaxDepth = 64;

// Reads the one document of `text`. Fails with the parser's own message and
// position, or for an empty text, a second document, an alias without its
// anchor or nesting deeper than kMaxDepth.
kivo::Result<NodePtr, std::string> read_document(std::string_view text);

}  // namespace kivo_retargeting::yaml
