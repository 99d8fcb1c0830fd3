/*
 * Counts who wants a glove's synthesized output, tying each registration to an object's lifetime;
 * the joint angles task reads this count to decide whether to run fusion.
 */
#include "kivo_sdk/devices/kivo_glove/handlers/synthesized.hpp"

#include <utility>

namespace kivo_sdk::devices::kivo_glove::handlers::synthesized {

ConsumerRegistration::ConsumerRegistration(std::string sn) : sn_(std::move(sn)) { synthesized_consumers().add(sn_); }

// With live_ cleared the count is left alone.
ConsumerRegistration::~ConsumerRegistration() {
  if (live_) synthesized_consumer_unregister(sn_);
}

ConsumerRegistration synthesized_consumer_register(std::string sn) { return ConsumerRegistration(std::move(sn)); }

void synthesized_consumer_unregister(std::string_view sn) { synthesized_consumers().remove(sn); }

}  // namespace kivo_sdk::devices::kivo_glove::handlers::synthesized
