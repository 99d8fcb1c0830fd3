// manifest.json of a user-data bundle, written and read.
//
// Written: members in the order of the manifest types, an absent optional
// left out (never null), pretty-printed with two-space indentation.
// Read strictly: a member given twice, a required member missing or a value
// of the wrong type (3.0 or -1 for an unsigned count, an unknown state or
// reason text) makes the text unreadable; null and a missing optional member
// both mean no value; unknown members are skipped wherever they are. The
// checks that follow reading (kind, version, names, the tactile contract)
// are the reader's caller's.
#pragma once

#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "kivo_sdk/bundle/manifest.hpp"

namespace kivo_sdk::bundle {

// Fails only on a text that is not valid UTF-8, with the JSON library's message.
kivo::Result<std::string, std::string> serialize_manifest(const BundleManifest& manifest);

// The error is the reader's message with its position.
kivo::Result<BundleManifest, std::string> parse_manifest(std::string_view text);

}  // namespace kivo_sdk::bundle
