// The manifest version rules of a user-data bundle. Version 3 (the one
// written) carries the user's hand models in `user` and no legacy `ik`
// section; versions 0 to 2 may carry `ik`, whose names must be safe path
// segments, and their `user` section is never checked or imported.
#pragma once

#include "kivo_core/result.hpp"
#include "kivo_sdk/bundle/manifest.hpp"
#include "kivo_sdk/error/sdk_error.hpp"

namespace kivo_sdk::bundle {

// Above 3: InvalidData "bundle manifest version {} is newer than supported 3"
// (a too-new bundle is as unreadable as one of another kind);
// 3 without `user`: InvalidData "v3 bundle missing user hand model section".
kivo::Result<kivo::Unit, SdkError> check_manifest_version(const BundleManifest& manifest);

// The `ik` section of one device under the manifest's version. Version 3:
// InvalidData "v3 bundle device {} must not contain legacy IK entries" when
// given. Below: its active profile and every profile name must be safe path
// segments (InvalidData "unsafe path segment: {}").
kivo::Result<kivo::Unit, SdkError> check_legacy_ik(std::uint32_t manifest_version, const DeviceManifest& device);

}  // namespace kivo_sdk::bundle
