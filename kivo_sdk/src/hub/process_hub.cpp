// The process-wide hub: the tables installed for it, its making on first use
// and the rate entry over it.
#include "kivo_sdk/hub/process_hub.hpp"

#include <algorithm>
#include <mutex>

#include "kivo_sdk/hub/hub.hpp"

namespace kivo_sdk::hub {

namespace {

// The process hub's tables; constant-initialised, so an install made while
// the program starts is never overwritten by their own initialisation.
struct InstalledTables {
  ProcessTable tables = nullptr;
  ProcessRates rates = nullptr;
};
std::mutex installed_lock;
InstalledTables installed;

}  // namespace

void set_process_tables(ProcessTable tables, ProcessRates rates) noexcept {
  std::lock_guard l(installed_lock);
  installed = {tables, rates};
}

std::shared_ptr<Hub> Hub::global() {
  static const std::shared_ptr<Hub> hub = [] {
    InstalledTables from;
    {
      std::lock_guard l(installed_lock);
      from = installed;
    }
    TableSource tables;
    RateSource rates;
    if (from.tables) tables = from.tables;
    if (from.rates) rates = from.rates;
    return create(std::move(tables), std::move(rates));
  }();
  return hub;
}

kivo::Result<std::uint16_t, SdkError> set_subscription_rate(std::string_view sn, std::string_view path,
                                                            std::uint32_t hz) {
  const auto clamped = static_cast<std::uint16_t>(std::min<std::uint32_t>(hz, 0xFFFF));
  return Hub::global()->set_stream_rate(sn, path, clamped);
}

}  // namespace kivo_sdk::hub
