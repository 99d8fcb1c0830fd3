/*
 * Finds, copies, inserts and removes TOML values by dotted key, where each segment but the last
 * names a nested table. The lookups share split and parent_of and treat a missing or non-table
 * segment as not found.
 */
#include "kivo_sdk/params/toml_path.hpp"

#include <string>
#include <vector>

namespace kivo_sdk::params {
namespace {

// "a.b" gives {"a", "b"} and an empty key gives one empty part, so the result is never empty and
// back() is valid. The parts are views into key and must not outlive it.
std::vector<std::string_view> split(std::string_view key) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

// The table holding the last segment, or null.
const toml::table* parent_of(const toml::table& t, const std::vector<std::string_view>& parts) {
  const toml::table* cur = &t;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const toml::node* n = cur->get(parts[i]);
    if (!n || !n->is_table()) return nullptr;
    cur = n->as_table();
  }
  return cur;
}

}  // namespace

TomlNode clone_node(const toml::node& n) {
  // visit supplies the concrete node type, which is needed to make a copy of the right class.
  return n.visit([](const auto& v) -> TomlNode { return std::make_unique<std::decay_t<decltype(v)>>(v); });
}

// The pointer refers into t and is valid only until that entry is replaced or removed.
const toml::node* dotted_find(const toml::table& t, std::string_view key) {
  const auto parts = split(key);
  const toml::table* parent = parent_of(t, parts);
  return parent ? parent->get(parts.back()) : nullptr;
}

TomlNode dotted_get(const toml::table& t, std::string_view key) {
  const toml::node* n = dotted_find(t, key);
  return n ? clone_node(*n) : nullptr;
}

bool dotted_insert(toml::table& t, std::string_view key, const toml::node& value) {
  const auto parts = split(key);
  // The first pass only checks: if "a" is a number, inserting "a.b" fails here before the second
  // pass has created any table.
  const toml::table* walk = &t;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const toml::node* n = walk->get(parts[i]);
    // From a missing segment onward nothing can conflict.
    if (!n) break;
    if (!n->is_table()) return false;
    walk = n->as_table();
  }
  toml::table* cur = &t;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    toml::node* n = cur->get(parts[i]);
    if (!n) n = &cur->insert(parts[i], toml::table{}).first->second;
    cur = n->as_table();
  }
  // Replaces whatever the last segment held, a whole table included.
  value.visit([&](const auto& v) { cur->insert_or_assign(parts.back(), v); });
  return true;
}

TomlNode dotted_remove(toml::table& t, std::string_view key) {
  const auto parts = split(key);
  // The cast is legal because t itself is not const.
  auto* parent = const_cast<toml::table*>(parent_of(t, parts));
  if (!parent) return nullptr;
  auto it = parent->find(parts.back());
  if (it == parent->end()) return nullptr;
  // Cloned before the erase, which destroys the node.
  TomlNode removed = clone_node(it->second);
  parent->erase(it);
  return removed;
}

void prune_empty_tables(toml::table& t) {
  for (auto it = t.begin(); it != t.end();) {
    if (toml::table* sub = it->second.as_table()) {
      // Children are pruned first, so a table that holds only empty tables goes too: {a = {b =
      // {}}} becomes {}. Empty arrays stay.
      prune_empty_tables(*sub);
      if (sub->empty()) {
        it = t.erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace kivo_sdk::params
