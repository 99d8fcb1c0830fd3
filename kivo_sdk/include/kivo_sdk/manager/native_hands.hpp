// First-generation hands found on USB: their scan records and the tactile
// glove that belongs to one.
#pragma once

#include <optional>
#include <vector>

#include "kivo_sdk/manager/native_hand_driver.hpp"
#include "kivo_sdk/manager/scan_record.hpp"
#include "kivo_sdk/types/handedness.hpp"

namespace kivo_sdk::manager {

// One record per hand, in list order: address kUsbHandPrefix + serial
// number, USB location "usb:bus=001 addr=012", model 3, transport Usb.
std::vector<ScanRecord> native_hand_discovery_records(const std::vector<NativeHandListing>& hands);

// The first glove of the hand's side (fourth serial-number character 'J'
// left, 'K' right) that has a serial-port path; none otherwise.
std::optional<TactileGloveListing> find_tactile_glove_for_hand(const std::vector<TactileGloveListing>& gloves,
                                                               Handedness side);

}  // namespace kivo_sdk::manager
