// Dotted keys over TOML tables: "calibration.hand_model_path" is the value
// hand_model_path of the table calibration. Values are held as owned copies
// of toml++ nodes.
#pragma once

#include <toml++/toml.h>

#include <memory>
#include <string_view>

namespace kivo_sdk::params {

// An owned TOML value of any kind; null for "nothing".
using TomlNode = std::unique_ptr<toml::node>;

TomlNode clone_node(const toml::node& n);

// The value at the dotted key, or null when a segment is missing or holds
// something other than a table.
const toml::node* dotted_find(const toml::table& t, std::string_view key);
TomlNode dotted_get(const toml::table& t, std::string_view key);

// Creates the missing intermediate tables and sets the last segment. False,
// with nothing changed, when an intermediate segment holds a value that is not
// a table.
bool dotted_insert(toml::table& t, std::string_view key, const toml::node& value);

// Removes the last segment from its parent table and returns its value;
// emptied tables stay.
TomlNode dotted_remove(toml::table& t, std::string_view key);

// Removes empty tables at every level (a table emptied by this goes too).
void prune_empty_tables(toml::table& t);

}  // namespace kivo_sdk::params
