// The error-code log task of a connected glove or second-generation hand:
// started by the SDK manager when it registers the device, it subscribes to
// the device's "hms_codes" stream (and, on a glove that declares it, reads
// "hms_history" once) on a blocking worker, then feeds every receive to the
// error-code log's per-frame logic until the stream ends or the device is
// removed. Records of the task itself go to target "kivo_sdk::error_codes".
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kivo_sdk::device {

class KivoDevice;

// Starts the task of a device of class 1 (glove) or 2 (second-generation
// hand) that declares "hms_codes" and returns at once; a task still kept for
// the serial number is stopped first. `alias` is the registered name.
void start_error_code_log(const std::string& alias, const std::shared_ptr<const KivoDevice>& device);

// Stops the serial number's task, if any, and waits for it to end (at most
// the background-task limit).
void stop_error_code_log(std::string_view serial_number);

}  // namespace kivo_sdk::device
