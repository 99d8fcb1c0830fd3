/*
 * Converts the capability documents to JSON text and back, and builds pages from decoded protocol
 * bodies. Each document type has a Doc specialisation that pairs a table of keys with a visit over
 * the members, and the generic write_doc() and read_doc() walk the two in step. Lists of documents
 * call back into these functions, which is how nested pages are handled. Pairing is by position
 * alone, so a new field must be added at the same place in both kFields and visit.
 */
#include "kivo_client/capability/docs.hpp"

#include <cmath>

namespace kivo_client {

namespace {

using kivo_core::codec::Expect;
using kivo_core::codec::JsonReader;
using kivo_core::codec::JsonWriter;

// How a field is read and written.
enum FieldFlags : unsigned {
  kRequired = 1,   // reading fails when it is not given
  kOmitEmpty = 2,  // written only when present (optional) or not empty (list)
};

// One field of a document: its key, its flags, and the other key accepted for
// it on input.
struct Field {
  std::string_view name;
  unsigned flags = 0;
  std::string_view alias = {};

  bool required() const { return (flags & kRequired) != 0; }
  // The check for an empty alias keeps an empty key from matching the fields that have no alias.
  bool matches(std::string_view key) const { return name == key || (!alias.empty() && alias == key); }
};

// Each document type: its name, its fields, and visit(doc, f), which calls
// f(member) for each field in the order of kFields.
template <class T>
struct Doc;

template <>
struct Doc<ZenohCapabilityResponse> {
  static constexpr std::string_view kName = "ZenohCapabilityResponse";
  // Nothing is required, so an empty object is accepted and leaves the defaults. The first three
  // keys are always written; the other four are left out when empty.
  static constexpr Field kFields[] = {
      {"device_id"},        {"firmware_version"},      {"serial_number"},    {"uptime_s", kOmitEmpty},
      {"flag", kOmitEmpty}, {"resources", kOmitEmpty}, {"nodes", kOmitEmpty}};
  // The comma operator runs the calls from left to right, which the index counting in write_doc()
  // and read_field_at() depends on. Taking `auto&` lets the same function serve const documents
  // for writing and mutable ones for reading.
  static void visit(auto& v, auto&& f) {
    f(v.device_id), f(v.firmware_version), f(v.serial_number), f(v.uptime_s), f(v.flag), f(v.resources), f(v.nodes);
  }
};

template <>
struct Doc<ZenohCapabilityEntry> {
  static constexpr std::string_view kName = "ZenohCapabilityEntry";
  // Input may use "encoding" for "serde_format", but output always uses "serde_format". No field
  // has kOmitEmpty, so all ten keys are written.
  static constexpr Field kFields[] = {{"path", kRequired}, {"schema_id"}, {"can_get"},
                                      {"can_set"},         {"can_sub"},   {"can_pub"},
                                      {"can_exec"},        {"internal"},  {"serde_format", 0, "encoding"},
                                      {"json_schema"}};
  static void visit(auto& v, auto&& f) {
    f(v.path), f(v.schema_id), f(v.can_get), f(v.can_set), f(v.can_sub), f(v.can_pub), f(v.can_exec), f(v.internal),
        f(v.serde_format), f(v.json_schema);
  }
};

template <>
struct Doc<ZenohNodeEntry> {
  static constexpr std::string_view kName = "ZenohNodeEntry";
  static constexpr Field kFields[] = {{"path", kRequired}};
  static void visit(auto& v, auto&& f) { f(v.path); }
};

template <>
struct Doc<ZenohNodeTypePage> {
  static constexpr std::string_view kName = "ZenohNodeTypePage";
  static constexpr Field kFields[] = {{"current_index"}, {"total_count"}, {"node_types"}};
  static void visit(auto& v, auto&& f) { f(v.current_index), f(v.total_count), f(v.node_types); }
};

template <>
struct Doc<ZenohNodeTypeEntry> {
  static constexpr std::string_view kName = "ZenohNodeTypeEntry";
  // A type without "resources" is accepted and keeps its empty list.
  static constexpr Field kFields[] = {{"type_id", kRequired}, {"resources"}};
  static void visit(auto& v, auto&& f) { f(v.type_id), f(v.resources); }
};

template <>
struct Doc<ZenohResourceInfo> {
  static constexpr std::string_view kName = "ZenohResourceInfo";
  // These entries are nested in a node type page, so one entry without an id or a path makes the
  // reading of the whole page fail.
  static constexpr Field kFields[] = {{"resource_id", kRequired}, {"path", kRequired}, {"access"}, {"schema_id"},
                                      {"default_priority"},       {"internal"}};
  static void visit(auto& v, auto&& f) {
    f(v.resource_id), f(v.path), f(v.access), f(v.schema_id), f(v.default_priority), f(v.internal);
  }
};

template <>
struct Doc<ZenohNodeListPage> {
  static constexpr std::string_view kName = "ZenohNodeListPage";
  static constexpr Field kFields[] = {{"current_index"}, {"total_count"}, {"nodes"}};
  static void visit(auto& v, auto&& f) { f(v.current_index), f(v.total_count), f(v.nodes); }
};

template <>
struct Doc<ZenohNodeInfo> {
  static constexpr std::string_view kName = "ZenohNodeInfo";
  // With all three fields required, the array form needs at least three elements.
  static constexpr Field kFields[] = {{"node_id", kRequired}, {"type_id", kRequired}, {"path", kRequired}};
  static void visit(auto& v, auto&& f) { f(v.node_id), f(v.type_id), f(v.path); }
};

// ---- writing -----------------------------------------------------------------------

template <class T>
void write_doc(std::string& out, const T& v);

// What kOmitEmpty leaves out: an absent optional, an empty list.
template <class U>
bool is_empty(const U&) {
  // The fallback for other types: a zero or an empty text does not count as empty and would be
  // written even with kOmitEmpty.
  return false;
}
template <class U>
bool is_empty(const std::optional<U>& v) {
  return !v;
}
template <class U>
bool is_empty(const std::vector<U>& v) {
  return v.empty();
}

// Numbers, texts and optional numbers as the core writer puts them.
template <class U>
void write_value(std::string& out, const U& v) {
  kivo_core::codec::encode_json_append(v, out);
}

// Elements are written through write_doc(), so a list's element type needs its own Doc
// specialisation.
template <class T>
void write_value(std::string& out, const std::vector<T>& items) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write_doc(out, item);
  }
  out.push_back(']');
}

// Chosen over the templates because it is an exact non-template match. The text is compact, and
// the replace handler substitutes invalid UTF-8 where dump() would otherwise throw.
void write_value(std::string& out, const std::optional<nlohmann::json>& v) {
  if (v) out += v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  else JsonWriter(out).write_null();
}

// An object with the fields as keys, in table order.
template <class T>
void write_doc(std::string& out, const T& v) {
  using D = Doc<T>;
  out.push_back('{');
  std::size_t i = 0;
  // Kept apart from the index, since a comma depends on what has been written and not on how many
  // fields have been visited.
  bool first = true;
  D::visit(v, [&](const auto& m) {
    // The index advances before the early return, so a field that is left out does not shift the
    // names of those after it.
    const Field& f = D::kFields[i++];
    if ((f.flags & kOmitEmpty) && is_empty(m)) return;
    if (!first) out.push_back(',');
    first = false;
    JsonWriter(out).key(f.name);
    write_value(out, m);
  });
  out.push_back('}');
}

template <class T>
std::string write_text(const T& v) {
  std::string out;
  write_doc(out, v);
  return out;
}

// ---- reading -----------------------------------------------------------------------

template <class T>
bool read_doc(JsonReader& r, T& v);

// Numbers, texts and optional numbers as the core reader reads them.
template <class U>
bool read_value(JsonReader& r, U& v) {
  return kivo_core::codec::json_detail::read(r, v);
}

template <class T>
bool read_value(JsonReader& r, std::vector<T>& v) {
  if (!r.begin_seq(kivo_core::codec::kExpectSequence)) return false;
  v.clear();
  // An element is added first and then read in place. After a failure a partly filled element
  // stays in the list, but from_json() discards the document and returns only the error.
  return kivo_core::codec::read_seq_elements(r, [&] { return read_doc(r, v.emplace_back()); });
}

// Any JSON value, kept as a tree. Integral numbers within the exact range of a
// double stay integers.
bool read_any(JsonReader& r, nlohmann::json& out) {
  static constexpr Expect kAny{Expect::Kind::Text, "any valid JSON value", 0};
  // The first character decides the branch, and containers recurse for their members and elements.
  switch (r.peek()) {
    case '{': {
      if (r.begin_record(kAny) == 0) return false;
      out = nlohmann::json::object();
      const bool ok = kivo_core::codec::read_object_members(r, [&](std::string_view key_view) {
        // The key is copied because the reader moves on through the nested value before the key is
        // used.
        std::string key(key_view);
        nlohmann::json member;
        if (!r.colon() || !read_any(r, member)) return false;
        // If the same key comes again, the later value replaces the earlier one.
        out[key] = std::move(member);
        return true;
      });
      return r.end_object(ok);
    }
    case '[': {
      if (!r.begin_seq(kAny)) return false;
      out = nlohmann::json::array();
      return kivo_core::codec::read_seq_elements(r, [&] {
        nlohmann::json element;
        if (!read_any(r, element)) return false;
        out.push_back(std::move(element));
        return true;
      });
    }
    case '"': {
      std::string s;
      if (!r.read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!r.read_bool(b)) return false;
      out = b;
      return true;
    }
    case 'n': {
      bool is_null = false;
      if (!r.read_null(is_null)) return false;
      out = nullptr;
      return true;
    }
    // Whatever does not start like one of the cases above is left to read_f64() to accept or
    // refuse.
    default: {
      double d = 0;
      if (!r.read_f64(d)) return false;
      constexpr double kExact = 9007199254740992.0;  // 2^53
      // For example, 3.0 is stored as unsigned 3 and -2 as signed -2, while 2.5 and 1e300 stay
      // doubles. The range check also keeps the casts below within what a 64-bit integer can hold.
      if (std::trunc(d) == d && std::fabs(d) <= kExact) {
        if (d < 0) out = static_cast<std::int64_t>(d);
        else out = static_cast<std::uint64_t>(d);
      } else {
        out = d;
      }
      return true;
    }
  }
}

// A top-level null becomes an absent value, whereas a null deeper inside the tree is kept as a
// JSON null by read_any().
bool read_value(JsonReader& r, std::optional<nlohmann::json>& v) {
  bool is_null = false;
  if (!r.read_null(is_null)) return false;
  if (is_null) {
    v.reset();
    return true;
  }
  return read_any(r, v.emplace());
}

// Turns a run-time index into a typed member: the visit passes over every field, but only the one
// at the index is read, with the read_value() overload for its type. An index past the end reads
// nothing and returns true.
template <class T>
bool read_field_at(JsonReader& r, T& v, std::size_t index) {
  bool ok = true;
  std::size_t i = 0;
  Doc<T>::visit(v, [&](auto& m) {
    if (i++ == index) ok = read_value(r, m);
  });
  return ok;
}

// An object (fields by key) or an array (fields in order); fields not given
// keep the value they have, required ones fail.
template <class T>
bool read_doc(JsonReader& r, T& v) {
  using D = Doc<T>;
  constexpr std::size_t kN = std::size(D::kFields);
  // The result tells the two accepted forms apart: 0 is a failure, '[' an array, anything else an
  // object.
  const int form = r.begin_record(Expect{Expect::Kind::Struct, D::kName, 0});
  if (form == 0) return false;
  const auto read_field = [&](std::size_t i) { return read_field_at(r, v, i); };
  bool ok = true;
  if (form == '[') {
    bool first = true;
    // The loop goes on after the array has run out, to check the fields that are left. For
    // ZenohCapabilityEntry, a one-element array sets the path and leaves the other nine fields as
    // they were, while an empty array fails at index 0 because the path is required.
    for (std::size_t i = 0; ok && i < kN; ++i) {
      const int has = r.next_element(first);
      if (has < 0) ok = false;
      else if (has > 0) ok = read_field(i);
      else if (D::kFields[i].required()) ok = r.fail_invalid_length(i, {Expect::Kind::StructFields, D::kName, kN});
    }
    return r.end_seq(ok);
  }
  // Indexed by field and not by key, so a name and its alias share one entry.
  bool seen[kN] = {};
  ok = kivo_core::codec::read_record_members(
      r, D::kFields, seen,
      [](std::string_view key) {
        // An unknown key gives kN, one past the last field.
        std::size_t i = 0;
        while (i < kN && !D::kFields[i].matches(key)) ++i;
        return i;
      },
      read_field);
  // Keys may come in any order, so missing fields can be known only after the whole object has
  // been read. The first one in table order is reported.
  for (std::size_t i = 0; ok && i < kN; ++i) {
    if (!seen[i] && D::kFields[i].required()) ok = r.fail_missing_field(D::kFields[i].name);
  }
  return r.end_object(ok);
}

}  // namespace

std::string to_json(const ZenohCapabilityResponse& v) { return write_text(v); }
std::string to_json(const ZenohCapabilityEntry& v) { return write_text(v); }
std::string to_json(const ZenohNodeEntry& v) { return write_text(v); }
std::string to_json(const ZenohNodeTypePage& v) { return write_text(v); }
std::string to_json(const ZenohNodeTypeEntry& v) { return write_text(v); }
std::string to_json(const ZenohResourceInfo& v) { return write_text(v); }
std::string to_json(const ZenohNodeListPage& v) { return write_text(v); }
std::string to_json(const ZenohNodeInfo& v) { return write_text(v); }

// The document starts value-initialised, which supplies the values of optional fields that the
// text does not give. Success needs both a complete document and a successful finish(); otherwise
// the error held by the reader is returned.
template <class T>
kivo::Result<T, JsonError> from_json(std::string_view text) {
  JsonReader r(text);
  T v{};
  if (!read_doc(r, v) || !r.finish()) return kivo::err(r.take_error());
  return v;
}

// The template is defined in this source file, so callers link only against the types instantiated
// here. A new document type needs a line of its own.
template kivo::Result<ZenohCapabilityResponse, JsonError> from_json<ZenohCapabilityResponse>(std::string_view);
template kivo::Result<ZenohCapabilityEntry, JsonError> from_json<ZenohCapabilityEntry>(std::string_view);
template kivo::Result<ZenohNodeEntry, JsonError> from_json<ZenohNodeEntry>(std::string_view);
template kivo::Result<ZenohNodeTypePage, JsonError> from_json<ZenohNodeTypePage>(std::string_view);
template kivo::Result<ZenohNodeTypeEntry, JsonError> from_json<ZenohNodeTypeEntry>(std::string_view);
template kivo::Result<ZenohResourceInfo, JsonError> from_json<ZenohResourceInfo>(std::string_view);
template kivo::Result<ZenohNodeListPage, JsonError> from_json<ZenohNodeListPage>(std::string_view);
template kivo::Result<ZenohNodeInfo, JsonError> from_json<ZenohNodeInfo>(std::string_view);

// Copies the page into owned strings and lists. The priority is passed on as its raw number; the
// range is dealt with in take_node_types().
ZenohNodeTypePage node_type_page_from_body(const kivo_core::proto::NodeTypeRespBody& body) {
  ZenohNodeTypePage page;
  page.current_index = body.current_index;
  page.total_count = body.total_count;
  page.node_types.reserve(body.node_types.size());
  for (const auto& t : body.node_types) {
    ZenohNodeTypeEntry entry;
    entry.type_id = t.type_id;
    entry.resources.reserve(t.resources.size());
    for (const auto& res : t.resources) {
      // The values are matched to members by position, so their order must follow the declaration
      // of ZenohResourceInfo.
      entry.resources.push_back(ZenohResourceInfo{res.resource_id, std::string(res.path()), res.access, res.schema_id,
                                                  static_cast<std::uint8_t>(res.default_priority), res.internal});
    }
    page.node_types.push_back(std::move(entry));
  }
  return page;
}

ZenohNodeListPage node_list_page_from_body(const kivo_core::proto::NodeListRespBody& body) {
  ZenohNodeListPage page;
  page.current_index = body.current_index;
  page.total_count = body.total_count;
  for (const auto& n : body.nodes) page.nodes.push_back(ZenohNodeInfo{n.node_id, n.type_id, n.path.str()});
  return page;
}

// Takes the page by value, so the caller's copy is untouched unless it is moved in. Priorities
// above Highest, which a page read from JSON may carry, become Normal; Highest itself and anything
// below it are kept.
std::vector<ZenohNodeTypeEntry> take_node_types(ZenohNodeTypePage page) {
  constexpr auto kNormal = static_cast<std::uint8_t>(kivo_core::ResourcePriority::Normal);
  for (auto& t : page.node_types) {
    for (auto& res : t.resources) {
      if (res.default_priority > static_cast<std::uint8_t>(kivo_core::ResourcePriority::Highest)) {
        res.default_priority = kNormal;
      }
    }
  }
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return and would be copied.
  return std::move(page.node_types);
}

}  // namespace kivo_client
