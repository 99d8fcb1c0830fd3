/*
 * Turns YAML text into a tree of shared nodes by pulling events from libyaml one at a time.
 * read_document keeps a stack of the collections still open; a finished node joins the collection
 * on top of it, or becomes the root once the stack is empty. Anchors are remembered by name, so an
 * alias puts the same node in a second place instead of a copy. Parsing stops at the first error
 * and returns its message in place of a tree.
 */
#include "kivo_retargeting/yaml/document.hpp"

#include <map>

#include <fmt/format.h>
#include <yaml.h>

namespace kivo_retargeting::yaml {

// True for a value left out, as in `a:`. `a: ""` is quoted and `a: !!str` has a tag, so neither
// counts.
bool Node::is_empty() const {
  return kind == NodeKind::Scalar && style == ScalarStyle::Plain && tag.empty() && value.empty();
}

// Quoting or tagging makes the same word ordinary text, and an empty value is not null here:
// callers must test the two separately.
bool Node::is_null() const {
  return kind == NodeKind::Scalar && style == ScalarStyle::Plain && tag.empty() &&
         (value == "~" || value == "null" || value == "Null" || value == "NULL");
}

// Starts with a space so that it can be appended straight to a message.
std::string Node::where() const { return fmt::format(" at line {} column {}", line, column); }

namespace {

ScalarStyle style_of(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

// libyaml leaves an absent tag or anchor null; here that becomes an empty string, which the rest
// of the code reads as "none".
std::string text_of(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// The parser and its current event, released on every way out.
class EventReader {
 public:
  // libyaml keeps a pointer to the text and does not copy it, so the text must outlive the reader.
  explicit EventReader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~EventReader() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  // A copy would free the same parser and event twice.
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // The next event, or false with error() set.
  bool next() {
    // Frees the previous event, so pointers taken from event() die here; whatever a node keeps
    // must be copied out before.
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = yaml_parser_parse(&parser_, &event_) != 0;
    return has_event_;
  }
  const yaml_event_t& event() const { return event_; }
  // Meaningful only after next() has returned false. libyaml counts lines and columns from 0,
  // hence the + 1.
  std::string error() const {
    std::string message = parser_.problem ? parser_.problem : "unreadable YAML";
    if (parser_.context) message = fmt::format("{} {}", parser_.context, message);
    return fmt::format("{} at line {} column {}", message, parser_.problem_mark.line + 1,
                       parser_.problem_mark.column + 1);
  }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
};

// A collection whose end event has not come yet. pending_key is used for mappings only: it holds a
// key that still waits for its value, and null means the next node is a key.
struct Open {
  std::shared_ptr<Node> node;
  std::string anchor;
  NodePtr pending_key;
};

}  // namespace

kivo::Result<NodePtr, std::string> read_document(std::string_view text) {
  EventReader reader(text);
  std::map<std::string, NodePtr> anchors;
  std::vector<Open> open;
  NodePtr root;
  std::size_t documents = 0;

  // Hands a finished node to the collection it stands in, or makes it the root.
  auto place = [&](NodePtr node, const std::string& anchor) {
    // Runs once a node is complete, so `&a [*a]` does not find itself and the tree can have no
    // cycles. A reused name points later aliases at the newer node.
    if (!anchor.empty()) anchors[anchor] = node;
    if (open.empty()) {
      root = std::move(node);
      return;
    }
    Open& top = open.back();
    if (top.node->kind == NodeKind::Sequence) {
      top.node->items.push_back(std::move(node));
    } else if (!top.pending_key) {
      top.pending_key = std::move(node);
    } else {
      top.node->entries.emplace_back(std::move(top.pending_key), std::move(node));
      top.pending_key = nullptr;
    }
  };
  auto start_node = [](const yaml_event_t& e, NodeKind kind) {
    auto node = std::make_shared<Node>();
    node->kind = kind;
    node->line = e.start_mark.line + 1;
    node->column = e.start_mark.column + 1;
    return node;
  };

  for (;;) {
    if (!reader.next()) return kivo::err(reader.error());
    const yaml_event_t& e = reader.event();
    switch (e.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_DOCUMENT_END_EVENT: break;
      case YAML_STREAM_END_EVENT:
        if (documents == 0) return kivo::err(std::string("empty text: no YAML document"));
        return root;
      case YAML_DOCUMENT_START_EVENT:
        if (++documents > 1) {
          return kivo::err(fmt::format("more than one YAML document at line {} column {}", e.start_mark.line + 1,
                                       e.start_mark.column + 1));
        }
        break;
      case YAML_ALIAS_EVENT: {
        const std::string name = text_of(e.data.alias.anchor);
        const auto found = anchors.find(name);
        if (found == anchors.end()) {
          return kivo::err(fmt::format("unknown anchor '{}' at line {} column {}", name, e.start_mark.line + 1,
                                       e.start_mark.column + 1));
        }
        // The shared node keeps the line and column of its anchor, so errors about it point there
        // and not at the alias.
        place(found->second, {});
        break;
      }
      case YAML_SCALAR_EVENT: {
        auto node = start_node(e, NodeKind::Scalar);
        // Copies by length, which keeps a zero byte inside the text.
        node->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        node->style = style_of(e.data.scalar.style);
        node->tag = text_of(e.data.scalar.tag);
        place(std::move(node), text_of(e.data.scalar.anchor));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Checked before the push, so the stack never holds more than kMaxDepth collections.
        if (open.size() >= kMaxDepth) {
          return kivo::err(fmt::format("nesting deeper than {} levels at line {} column {}", kMaxDepth,
                                       e.start_mark.line + 1, e.start_mark.column + 1));
        }
        const bool sequence = e.type == YAML_SEQUENCE_START_EVENT;
        auto node = start_node(e, sequence ? NodeKind::Sequence : NodeKind::Mapping);
        node->tag = text_of(sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        open.push_back(
            {std::move(node), text_of(sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor), nullptr});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Open done = std::move(open.back());
        // Popped before placing, so that place() sees the parent, or an empty stack for the root.
        open.pop_back();
        place(std::move(done.node), done.anchor);
        break;
      }
      default: break;
    }
  }
}

}  // namespace kivo_retargeting::yaml
