/*
 * Converts the user registry between its TOML text and UserRegistryFile. Writing builds the text
 * by hand, field by field; reading parses it with toml++ and decodes each record through Decoder.
 * A fault in the syntax or in the top-level fields fails the whole read, but a bad user record is
 * only set aside. Where such a record can be turned back into text, it travels in unreadable_users
 * and the next write puts it back in the file. Records that decode are mended by repair before
 * they are handed out.
 */
#include "kivo_sdk/users/registry_toml.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <optional>

#include "kivo_core/codec/toml.hpp"
#include "kivo_core/text/utf8.hpp"
#include "kivo_rt/log.hpp"
#include "kivo_sdk/log_targets.hpp"

namespace kivo_sdk::users {

// Gives a TOML basic string, quotes included. Bytes from 0x80 up pass through unchanged, so UTF-8
// sequences stay whole.
std::string toml_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the `< 0x20` test below
    // and be escaped as a control character.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{:04X}", c);
        else out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string registry_to_toml(const UserRegistryFile& registry) {
  // Must come before the first [[users]] header: in TOML a key after a header belongs to that
  // table, not to the root.
  std::string out = "current_user_id = " + toml_quote(registry.current_user_id) + "\n";
  for (const UserInfo& u : registry.users) {
    out += "\n[[users]]\n";
    out += "user_id = " + toml_quote(u.user_id) + "\n";
    out += "display_name = " + toml_quote(u.display_name) + "\n";
    // An absent optional leaves out its key, as TOML has no null; optional_string reads the
    // missing key back as nullopt. An empty text is written and stays distinct from an absent one.
    if (u.description) out += "description = " + toml_quote(*u.description) + "\n";
    out += std::string("is_default = ") + (u.is_default ? "true" : "false") + "\n";
    out += "created_at = " + toml_quote(u.created_at) + "\n";
    out += "updated_at = " + toml_quote(u.updated_at) + "\n";
    if (u.external_id) out += "external_id = " + toml_quote(*u.external_id) + "\n";
  }
  // Kept records go after the readable ones, so a record's index in the file, as used in the log,
  // can change after a write.
  for (const std::string& record : registry.unreadable_users) out += "\n[[users]]\n" + record + "\n";
  return out;
}

namespace {

constexpr std::string_view kRegistryLogTarget = log_target::kUsersTarget;

const char* type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "local date";
    case toml::node_type::time: return "local time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// Readers for typed fields that share one error text. Each returns false on failure, so calls can
// be chained with && and stop at the first bad field.
struct Decoder {
  std::string error;

  bool fail(std::string message) {
    // The first message wins, so one Decoder must not be reused after a failure whose text has
    // been reported.
    if (error.empty()) error = std::move(message);
    return false;
  }

  bool string_field(const toml::table& t, std::string_view key, std::string_view where, std::string& out) {
    const toml::node* n = t.get(key);
    if (!n) return fail(fmt::format("missing field `{}` in {}", key, where));
    if (!n->is_string())
      return fail(fmt::format("invalid type: {}, expected a string for key `{}` in {}", type_name(*n), key, where));
    // `out` is written only here, after both checks, so a failed read leaves it as it was.
    out = n->as_string()->get();
    return true;
  }

  bool optional_string(const toml::table& t, std::string_view key, std::string_view where,
                       std::optional<std::string>& out) {
    // Only a missing key is accepted as absent; a key with a value of the wrong type still fails
    // the record.
    if (!t.get(key)) return true;
    std::string s;
    if (!string_field(t, key, where, s)) return false;
    out = std::move(s);
    return true;
  }

  bool bool_field(const toml::table& t, std::string_view key, std::string_view where, bool& out) {
    const toml::node* n = t.get(key);
    if (!n) return fail(fmt::format("missing field `{}` in {}", key, where));
    if (!n->is_boolean())
      return fail(fmt::format("invalid type: {}, expected a boolean for key `{}` in {}", type_name(*n), key, where));
    out = n->as_boolean()->get();
    return true;
  }

  // Fills `u` field by field and stops at the first failure, which can leave it half filled; the
  // caller must then discard it. `index` serves only the error text.
  bool user(const toml::node& n, std::size_t index, UserInfo& u) {
    const std::string where = fmt::format("users[{}]", index);
    const toml::table* t = n.as_table();
    if (!t) return fail(fmt::format("invalid type: {}, expected a table for {}", type_name(n), where));
    return string_field(*t, "user_id", where, u.user_id) && string_field(*t, "display_name", where, u.display_name) &&
           optional_string(*t, "description", where, u.description) &&
           bool_field(*t, "is_default", where, u.is_default) && string_field(*t, "created_at", where, u.created_at) &&
           string_field(*t, "updated_at", where, u.updated_at) &&
           optional_string(*t, "external_id", where, u.external_id);
  }
};

// The text of a record as it is written after its "[[users]]" line. The
// record is formatted as the one element of `users`, so that the headers of
// tables inside it name their whole path ("[users.prefs]"): on their own
// ("[prefs]") they would be read back as tables of the file, not of the
// record. None when the record has no text that reads back as written.
std::optional<std::string> record_text(const toml::table& record) {
  toml::array users;
  users.push_back(record);
  // The writer gets a complete document, whose header line is cut off again below because
  // registry_to_toml adds its own.
  const toml::table root{{"users", std::move(users)}};
  auto written = kivo_core::codec::toml_document_text(root);
  if (!written) return std::nullopt;
  std::string text = std::move(*written);
  constexpr std::string_view kHeader = "[[users]]";
  if (text.starts_with(kHeader)) text.erase(0, kHeader.size());
  const auto body = text.find_first_not_of('\n');
  // A record with nothing after its header gives an empty string, which still counts as kept; only
  // nullopt means that it cannot be.
  return body == std::string::npos ? std::string() : text.substr(body);
}

// A record whose texts a host cannot be given as they are (a display name
// no user may have, a NUL byte in another field) is mended, and the log says
// which.
void repair(UserInfo& u, std::size_t index) {
  if (auto fault = display_name_fault(u.display_name)) {
    u.display_name = repaired_display_name(u.display_name);
    KIVO_WARN(kRegistryLogTarget, "SDK user registry: users[{}] ({}) repaired: display_name {}", index, u.user_id,
              *fault);
  }
  // Replaces each NUL byte by the three UTF-8 bytes of U+FFFD, so three bytes "a", NUL, "b" become
  // five. user_id is not passed here: a control character in it has already made the parser skip
  // the record.
  const auto mend_nul = [&](std::string& text, std::string_view field) {
    if (text.find('\0') == std::string::npos) return;
    std::string out;
    for (const char c : text) out += c == '\0' ? std::string_view("\xEF\xBF\xBD") : std::string_view(&c, 1);
    text = std::move(out);
    KIVO_WARN(kRegistryLogTarget, "SDK user registry: users[{}] ({}) repaired: {} contains a NUL byte", index,
              u.user_id, field);
  };
  if (u.description) mend_nul(*u.description, "description");
  if (u.external_id) mend_nul(*u.external_id, "external_id");
  mend_nul(u.created_at, "created_at");
  mend_nul(u.updated_at, "updated_at");
}

}  // namespace

kivo::Result<UserRegistryFile, std::string> parse_registry_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return kivo::err(fmt::format("{} at line {}, column {}", e.description(), at.line, at.column));
  }
  Decoder d;
  UserRegistryFile file;
  if (!d.string_field(root, "current_user_id", "the registry", file.current_user_id)) return kivo::err(d.error);
  const toml::node* users = root.get("users");
  // A file without any `users` key is an error, not an empty list. registry_to_toml writes that
  // key only through its records, so a registry to be saved needs at least one.
  if (!users) return kivo::err(std::string("missing field `users` in the registry"));
  const toml::array* arr = users->as_array();
  if (!arr)
    return kivo::err(fmt::format("invalid type: {}, expected an array of tables for key `users`", type_name(*users)));
  // One bad record costs only itself: the others are still served.
  for (std::size_t i = 0; i < arr->size(); ++i) {
    // A fresh Decoder for each record: it keeps its first error, so a shared one would blame later
    // records for an earlier fault.
    Decoder one;
    UserInfo u;
    if (!one.user(*arr->get(i), i, u) || kivo_core::text::has_control_character(u.user_id)) {
      // No error text means that all fields decoded, so it was the user_id test that refused the
      // record.
      const std::string why = one.error.empty() ? "user_id contains a control character" : one.error;
      const toml::table* t = arr->get(i)->as_table();
      // Only a table can be kept. An element of another type, such as `users = [1]`, has no record
      // text and disappears with the next write.
      if (auto text = t ? record_text(*t) : std::nullopt) {
        file.unreadable_users.push_back(std::move(*text));
        KIVO_WARN(kRegistryLogTarget, "SDK user registry: users[{}] skipped (kept in the file): {}", i, why);
      } else if (t) {
        KIVO_WARN(kRegistryLogTarget, "SDK user registry: users[{}] skipped (its text cannot be kept, dropped): {}", i,
                  why);
      } else {
        KIVO_WARN(kRegistryLogTarget, "SDK user registry: users[{}] skipped (not a record, dropped): {}", i, why);
      }
      continue;
    }
    // Mends the copy in memory only; the file keeps the old text until the registry is next
    // written.
    repair(u, i);
    file.users.push_back(std::move(u));
  }
  return file;
}

}  // namespace kivo_sdk::users
