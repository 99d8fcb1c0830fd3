/*
 * Converts the Zenoh capability documents to and from JSON, and converts decoded postcard bodies
 * into the same document types. Writing goes from to_json through write_text to one write_doc
 * overload per type, with ObjectWriter handling braces and commas and write_list handling nested
 * arrays. Reading goes from from_json to the generic read_doc, which is driven by the Doc table of
 * each type and calls back into read_value for each field, recursing for lists. Writers and
 * readers of one type share nothing but the key names, so a new field has to be added to both.
 */
#include "kivo_client/zenoh/capability_docs.hpp"

#include <cmath>
#include <limits>

namespace kivo_client {

namespace {

using kivo_core::codec::Expect;
using kivo_core::codec::JsonReader;
using kivo_core::codec::JsonWriter;

// ---- writing -----------------------------------------------------------------------

class ObjectWriter {
 public:
  // The object lasts as long as the writer: the brace opens here and the destructor closes it, so
  // whatever is appended to the string in between lands inside the object.
  explicit ObjectWriter(std::string& out) : out_(out), w_(out) { w_.put('{'); }
  ~ObjectWriter() { w_.put('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Puts a comma before each key but the first. The caller must write exactly one value before
  // asking for the next key, either through the returned writer or straight into the string.
  JsonWriter& key(std::string_view k) {
    if (!first_) w_.put(',');
    first_ = false;
    w_.key(k);
    return w_;
  }
  std::string& out() { return out_; }

 private:
  // The same string that w_ writes to. Nested lists and dumped schemas are appended to it
  // directly, so the text stays in order only because both append to one place.
  std::string& out_;
  JsonWriter w_;
  bool first_ = true;
};

// write_list is a template that calls these by overload. Argument-dependent lookup does not see
// into the unnamed namespace, so they must be declared before it.
void write_doc(std::string& out, const ZenohCapabilityEntry& v);
void write_doc(std::string& out, const ZenohNodeEntry& v);
void write_doc(std::string& out, const ZenohNodeTypeEntry& v);
void write_doc(std::string& out, const ZenohResourceInfo& v);
void write_doc(std::string& out, const ZenohNodeInfo& v);

template <class T>
void write_list(std::string& out, const std::vector<T>& items) {
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    write_doc(out, item);
  }
  out.push_back(']');
}

// Unset optionals and empty lists are left out altogether rather than written as null or []. A
// bare document therefore has just three keys, and reading it back leaves the other fields at
// their defaults.
void write_doc(std::string& out, const ZenohCapabilityResponse& v) {
  ObjectWriter o(out);
  o.key("device_id").write_u64(v.device_id);
  o.key("firmware_version").write_string(v.firmware_version);
  o.key("serial_number").write_string(v.serial_number);
  if (v.uptime_s) o.key("uptime_s").write_u64(*v.uptime_s);
  if (v.flag) o.key("flag").write_u64(*v.flag);
  if (!v.resources.empty()) {
    o.key("resources");
    write_list(out, v.resources);
  }
  if (!v.nodes.empty()) {
    o.key("nodes");
    write_list(out, v.nodes);
  }
}

void write_doc(std::string& out, const ZenohCapabilityEntry& v) {
  ObjectWriter o(out);
  o.key("path").write_string(v.path);
  o.key("schema_id").write_u64(v.schema_id);
  o.key("can_get").write_bool(v.can_get);
  o.key("can_set").write_bool(v.can_set);
  o.key("can_sub").write_bool(v.can_sub);
  o.key("can_pub").write_bool(v.can_pub);
  o.key("can_exec").write_bool(v.can_exec);
  o.key("internal").write_bool(v.internal);
  o.key("serde_format").write_string(v.serde_format);
  // Unlike the optionals of the response document, this key is written even without a schema, with
  // null as its value.
  auto& w = o.key("json_schema");
  if (v.json_schema) {
    // Compact output with non-ASCII text kept as UTF-8. The replace handler turns invalid UTF-8
    // inside the schema into U+FFFD, where the default handler would throw.
    out += v.json_schema->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    w.write_null();
  }
}

void write_doc(std::string& out, const ZenohNodeEntry& v) {
  ObjectWriter o(out);
  o.key("path").write_string(v.path);
}

void write_doc(std::string& out, const ZenohNodeTypePage& v) {
  ObjectWriter o(out);
  o.key("current_index").write_u64(v.current_index);
  o.key("total_count").write_u64(v.total_count);
  o.key("node_types");
  write_list(out, v.node_types);
}

void write_doc(std::string& out, const ZenohNodeTypeEntry& v) {
  ObjectWriter o(out);
  o.key("type_id").write_u64(v.type_id);
  o.key("resources");
  write_list(out, v.resources);
}

void write_doc(std::string& out, const ZenohResourceInfo& v) {
  ObjectWriter o(out);
  o.key("resource_id").write_u64(v.resource_id);
  o.key("path").write_string(v.path);
  o.key("access").write_u64(v.access);
  o.key("schema_id").write_u64(v.schema_id);
  o.key("default_priority").write_u64(v.default_priority);
  o.key("internal").write_bool(v.internal);
}

void write_doc(std::string& out, const ZenohNodeListPage& v) {
  ObjectWriter o(out);
  o.key("current_index").write_u64(v.current_index);
  o.key("total_count").write_u64(v.total_count);
  o.key("nodes");
  write_list(out, v.nodes);
}

void write_doc(std::string& out, const ZenohNodeInfo& v) {
  ObjectWriter o(out);
  o.key("node_id").write_u64(v.node_id);
  o.key("type_id").write_u64(v.type_id);
  o.key("path").write_string(v.path);
}

// The closing brace is written when the ObjectWriter inside write_doc is destroyed, so the text is
// complete only after that call returns.
template <class T>
std::string write_text(const T& v) {
  std::string out;
  write_doc(out, v);
  return out;
}

// ---- reading -----------------------------------------------------------------------

// One field of a document: its key, the other key accepted for it, and whether
// it must be given.
struct Field {
  std::string_view name;
  // Empty means that no second key is accepted. The alias applies to reading; writers use their
  // own key strings.
  std::string_view alias = {};
  bool required = false;
};

// What read_doc needs to know about a type: kName for error messages, kFields for the keys, and
// read_field to read field i into the document. The order of kFields is also the element order of
// the array form, and the cases in read_field must follow it.
template <class T>
struct Doc;

// The limit passed to the reader is the maximum of U, such as 255 for u8, which is what makes the
// narrowing cast lossless. On failure the output keeps its old value.
template <class U>
bool read_uint(JsonReader& r, std::string_view type_name, U& out) {
  const Expect e{Expect::Kind::Text, type_name, 0};
  std::uint64_t x = 0;
  if (!r.read_uint(std::numeric_limits<U>::max(), e, x)) return false;
  out = static_cast<U>(x);
  return true;
}
bool read_value(JsonReader& r, std::uint8_t& v) { return read_uint(r, "u8", v); }
bool read_value(JsonReader& r, std::uint16_t& v) { return read_uint(r, "u16", v); }
bool read_value(JsonReader& r, std::uint64_t& v) { return read_uint(r, "u64", v); }
bool read_value(JsonReader& r, bool& v) { return r.read_bool(v); }
bool read_value(JsonReader& r, std::string& v) { return r.read_string(v); }

// Null clears the value. Otherwise a fresh value is emplaced and read in place, so a failed read
// can leave the optional engaged.
template <class U>
bool read_value(JsonReader& r, std::optional<U>& v) {
  bool is_null = false;
  if (!r.read_null(is_null)) return false;
  if (is_null) {
    v.reset();
    return true;
  }
  return read_value(r, v.emplace());
}

// Declared early because lists and documents recurse into each other: read_value for a vector
// calls read_doc, whose fields may be vectors again.
template <class T>
bool read_doc(JsonReader& r, T& v);

template <class T>
bool read_value(JsonReader& r, std::vector<T>& v) {
  if (!r.begin_seq(kivo_core::codec::kExpectSequence)) return false;
  v.clear();
  bool first = true;
  bool ok = true;
  for (;;) {
    // Positive means another element follows, zero means the list has ended, and negative means
    // the input is malformed.
    const int has = r.next_element(first);
    if (has <= 0) {
      ok = has == 0;
      break;
    }
    // The element starts value-initialized, so fields its document does not give hold their
    // defaults.
    if (!read_doc(r, v.emplace_back())) {
      ok = false;
      break;
    }
  }
  // Reached on failure too, with ok passed along so that the outcome of the loop is not lost.
  return r.end_seq(ok);
}

// Any JSON value, kept as a tree. Integral numbers within the exact range of a
// double stay integers.
bool read_any(JsonReader& r, nlohmann::json& out) {
  static constexpr Expect kAny{Expect::Kind::Text, "any valid JSON value", 0};
  // The first character alone decides the kind of value. Whatever matches no case is treated as a
  // number, and read_f64 reports the error if it is not one.
  switch (r.peek()) {
    case '{': {
      if (r.begin_record(kAny) == 0) return false;
      out = nlohmann::json::object();
      bool first = true;
      bool ok = true;
      for (;;) {
        std::string_view key_view;
        const int has = r.next_key(first, key_view);
        if (has <= 0) {
          ok = has == 0;
          break;
        }
        // Copied because the nested read_any fetches keys from the same reader before this one is
        // used.
        std::string key(key_view);
        nlohmann::json member;
        if (!r.colon() || !read_any(r, member)) {
          ok = false;
          break;
        }
        // A repeated key overwrites the earlier member, whereas read_doc treats a repeated field
        // as an error.
        out[key] = std::move(member);
      }
      return r.end_object(ok);
    }
    case '[': {
      if (!r.begin_seq(kAny)) return false;
      out = nlohmann::json::array();
      bool first = true;
      bool ok = true;
      for (;;) {
        const int has = r.next_element(first);
        if (has <= 0) {
          ok = has == 0;
          break;
        }
        nlohmann::json element;
        if (!read_any(r, element)) {
          ok = false;
          break;
        }
        out.push_back(std::move(element));
      }
      return r.end_seq(ok);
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
    default: {
      double d = 0;
      if (!r.read_f64(d)) return false;
      constexpr double kExact = 9007199254740992.0;  // 2^53
      // All numbers pass through a double. Thus 5, 5.0 and 5e0 are all stored as unsigned 5, and
      // -3 as signed -3, while 0.5 and whole numbers beyond 2^53 stay doubles.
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

// Chosen over the optional template because a non-template overload wins when both match. A
// top-level null means no value here, not a stored JSON null; nulls deeper in the tree are kept.
bool read_value(JsonReader& r, std::optional<nlohmann::json>& v) {
  bool is_null = false;
  if (!r.read_null(is_null)) return false;
  if (is_null) {
    v.reset();
    return true;
  }
  return read_any(r, v.emplace());
}

// An object (fields by key) or an array (fields in order); fields not given
// keep the value they have, required ones fail.
template <class T>
bool read_doc(JsonReader& r, T& v) {
  using D = Doc<T>;
  constexpr std::size_t kN = std::size(D::kFields);
  const int form = r.begin_record(Expect{Expect::Kind::Struct, D::kName, 0});
  if (form == 0) return false;
  bool ok = true;
  // In array form, elements are matched to kFields by position. For ZenohResourceInfo, [7,"a"]
  // sets resource_id and path and leaves the rest alone, while [7] fails with length 1 because
  // path is required.
  if (form == '[') {
    bool first = true;
    for (std::size_t i = 0; ok && i < kN; ++i) {
      const int has = r.next_element(first);
      if (has < 0) ok = false;
      else if (has > 0) ok = D::read_field(r, v, i);
      else if (D::kFields[i].required) ok = r.fail_invalid_length(i, Expect{Expect::Kind::StructFields, D::kName, kN});
    }
    return r.end_seq(ok);
  }
  bool seen[kN] = {};
  bool first = true;
  for (;;) {
    std::string_view key;
    const int has = r.next_key(first, key);
    if (has <= 0) {
      ok = has == 0;
      break;
    }
    // Ends at kN when neither a name nor an alias matches, which marks the key as unknown.
    std::size_t index = 0;
    while (index < kN && D::kFields[index].name != key &&
           (D::kFields[index].alias.empty() || D::kFields[index].alias != key)) {
      ++index;
    }
    // A name and its alias share one index, so giving both "serde_format" and "encoding" counts as
    // a duplicate.
    if (index < kN && seen[index]) {
      ok = r.fail_duplicate_field(D::kFields[index].name);
      break;
    }
    if (!r.colon()) {
      ok = false;
      break;
    }
    if (index == kN) {
      // Unknown keys are skipped with their whole value, so a sender may add fields without
      // breaking this reader.
      ok = r.skip_value();
    } else {
      seen[index] = true;
      ok = D::read_field(r, v, index);
    }
    if (!ok) break;
  }
  // Runs only when the object was read without error, so an earlier failure is not replaced by a
  // missing-field one. The first absent required field in kFields order is reported.
  for (std::size_t i = 0; ok && i < kN; ++i) {
    if (!seen[i] && D::kFields[i].required) ok = r.fail_missing_field(D::kFields[i].name);
  }
  return r.end_object(ok);
}

// No field is required, so even {} parses, with each field at its default.
template <>
struct Doc<ZenohCapabilityResponse> {
  static constexpr std::string_view kName = "ZenohCapabilityResponse";
  static constexpr Field kFields[] = {{"device_id"}, {"firmware_version"}, {"serial_number"}, {"uptime_s"},
                                      {"flag"},      {"resources"},        {"nodes"}};
  static bool read_field(JsonReader& r, ZenohCapabilityResponse& v, std::size_t i) {
    switch (i) {
      case 0: return read_value(r, v.device_id);
      case 1: return read_value(r, v.firmware_version);
      case 2: return read_value(r, v.serial_number);
      case 3: return read_value(r, v.uptime_s);
      case 4: return read_value(r, v.flag);
      case 5: return read_value(r, v.resources);
      default: return read_value(r, v.nodes);
    }
  }
};

// Only the path is required. The format is accepted under either of two keys but written back as
// serde_format.
template <>
struct Doc<ZenohCapabilityEntry> {
  static constexpr std::string_view kName = "ZenohCapabilityEntry";
  static constexpr Field kFields[] = {
      {"path", {}, true}, {"schema_id"}, {"can_get"},  {"can_set"},
      {"can_sub"},        {"can_pub"},   {"can_exec"}, {"internal"},
      {"serde_format", "encoding"},      {"json_schema"}};
  static bool read_field(JsonReader& r, ZenohCapabilityEntry& v, std::size_t i) {
    switch (i) {
      case 0: return read_value(r, v.path);
      case 1: return read_value(r, v.schema_id);
      case 2: return read_value(r, v.can_get);
      case 3: return read_value(r, v.can_set);
      case 4: return read_value(r, v.can_sub);
      case 5: return read_value(r, v.can_pub);
      case 6: return read_value(r, v.can_exec);
      case 7: return read_value(r, v.internal);
      case 8: return read_value(r, v.serde_format);
      default: return read_value(r, v.json_schema);
    }
  }
};

template <>
struct Doc<ZenohNodeEntry> {
  static constexpr std::string_view kName = "ZenohNodeEntry";
  static constexpr Field kFields[] = {{"path", {}, true}};
  // There is a single field, so the index is not needed.
  static bool read_field(JsonReader& r, ZenohNodeEntry& v, std::size_t) { return read_value(r, v.path); }
};

template <>
struct Doc<ZenohNodeTypePage> {
  static constexpr std::string_view kName = "ZenohNodeTypePage";
  static constexpr Field kFields[] = {{"current_index"}, {"total_count"}, {"node_types"}};
  static bool read_field(JsonReader& r, ZenohNodeTypePage& v, std::size_t i) {
    switch (i) {
      case 0: return read_value(r, v.current_index);
      case 1: return read_value(r, v.total_count);
      default: return read_value(r, v.node_types);
    }
  }
};

// An entry without an ID is refused, but one without resources is valid and has an empty list.
template <>
struct Doc<ZenohNodeTypeEntry> {
  static constexpr std::string_view kName = "ZenohNodeTypeEntry";
  static constexpr Field kFields[] = {{"type_id", {}, true}, {"resources"}};
  static bool read_field(JsonReader& r, ZenohNodeTypeEntry& v, std::size_t i) {
    return i == 0 ? read_value(r, v.type_id) : read_value(r, v.resources);
  }
};

// Access, schema, priority and the internal mark may be missing and then keep their defaults. The
// priority is read as a plain byte with no range check here; take_node_types handles values out of
// range.
template <>
struct Doc<ZenohResourceInfo> {
  static constexpr std::string_view kName = "ZenohResourceInfo";
  static constexpr Field kFields[] = {{"resource_id", {}, true}, {"path", {}, true}, {"access"}, {"schema_id"},
                                      {"default_priority"},      {"internal"}};
  static bool read_field(JsonReader& r, ZenohResourceInfo& v, std::size_t i) {
    switch (i) {
      case 0: return read_value(r, v.resource_id);
      case 1: return read_value(r, v.path);
      case 2: return read_value(r, v.access);
      case 3: return read_value(r, v.schema_id);
      case 4: return read_value(r, v.default_priority);
      default: return read_value(r, v.internal);
    }
  }
};

template <>
struct Doc<ZenohNodeListPage> {
  static constexpr std::string_view kName = "ZenohNodeListPage";
  static constexpr Field kFields[] = {{"current_index"}, {"total_count"}, {"nodes"}};
  static bool read_field(JsonReader& r, ZenohNodeListPage& v, std::size_t i) {
    switch (i) {
      case 0: return read_value(r, v.current_index);
      case 1: return read_value(r, v.total_count);
      default: return read_value(r, v.nodes);
    }
  }
};

// All three fields are required, so the array form has to hold at least three elements.
template <>
struct Doc<ZenohNodeInfo> {
  static constexpr std::string_view kName = "ZenohNodeInfo";
  static constexpr Field kFields[] = {{"node_id", {}, true}, {"type_id", {}, true}, {"path", {}, true}};
  static bool read_field(JsonReader& r, ZenohNodeInfo& v, std::size_t i) {
    switch (i) {
      case 0: return read_value(r, v.node_id);
      case 1: return read_value(r, v.type_id);
      default: return read_value(r, v.path);
    }
  }
};

}  // namespace

std::string to_json(const ZenohCapabilityResponse& v) { return write_text(v); }
std::string to_json(const ZenohCapabilityEntry& v) { return write_text(v); }
std::string to_json(const ZenohNodeEntry& v) { return write_text(v); }
std::string to_json(const ZenohNodeTypePage& v) { return write_text(v); }
std::string to_json(const ZenohNodeTypeEntry& v) { return write_text(v); }
std::string to_json(const ZenohResourceInfo& v) { return write_text(v); }
std::string to_json(const ZenohNodeListPage& v) { return write_text(v); }
std::string to_json(const ZenohNodeInfo& v) { return write_text(v); }

// Starts from a value-initialized document, since read_doc touches only the fields that are given.
// Both the document and the closing finish check must succeed, otherwise the error held by the
// reader is returned.
template <class T>
kivo::Result<T, JsonError> from_json(std::string_view text) {
  JsonReader r(text);
  T v{};
  if (!read_doc(r, v) || !r.finish()) return kivo::err(r.take_error());
  return v;
}

// The template body lives in this source file, so other files can link only to the types
// instantiated here. A new document type needs a line of its own.
template kivo::Result<ZenohCapabilityResponse, JsonError> from_json<ZenohCapabilityResponse>(std::string_view);
template kivo::Result<ZenohCapabilityEntry, JsonError> from_json<ZenohCapabilityEntry>(std::string_view);
template kivo::Result<ZenohNodeEntry, JsonError> from_json<ZenohNodeEntry>(std::string_view);
template kivo::Result<ZenohNodeTypePage, JsonError> from_json<ZenohNodeTypePage>(std::string_view);
template kivo::Result<ZenohNodeTypeEntry, JsonError> from_json<ZenohNodeTypeEntry>(std::string_view);
template kivo::Result<ZenohResourceInfo, JsonError> from_json<ZenohResourceInfo>(std::string_view);
template kivo::Result<ZenohNodeListPage, JsonError> from_json<ZenohNodeListPage>(std::string_view);
template kivo::Result<ZenohNodeInfo, JsonError> from_json<ZenohNodeInfo>(std::string_view);

// Brings a postcard body into the type that JSON pages parse to, so code after decoding need not
// know the encoding. Paths are copied into owned strings, and the priority becomes its byte value
// again.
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

// Takes the page by value and hands over its entries. A priority byte above Highest, which a JSON
// page can carry, is reset to Normal, so later conversion to the enum stays in range.
std::vector<ZenohNodeTypeEntry> take_node_types(ZenohNodeTypePage page) {
  constexpr auto kNormal = static_cast<std::uint8_t>(kivo_core::ResourcePriority::Normal);
  for (auto& t : page.node_types) {
    for (auto& res : t.resources) {
      if (res.default_priority > static_cast<std::uint8_t>(kivo_core::ResourcePriority::Highest)) {
        res.default_priority = kNormal;
      }
    }
  }
  return std::move(page.node_types);
}

}  // namespace kivo_client
