// The query proxy of a device reached over Zenoh: queries on the device key
// space with a time limit per attempt and retries, capability queries whose
// replies are pages, and puts. A ZenohProxy is a small value cloned for every
// query; clones share the session.
//
// Log target: kivo_client::zenoh::proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo_client/error/client_error.hpp"
#include "kivo_client/message/retry.hpp"
#include "kivo_core/result.hpp"
#include "kivo_rt/task.hpp"
#include "kivo_rt/time.hpp"
#include "kivo_zenoh/session.hpp"

namespace kivo_client {

using message::RetryBackoff;

struct ZenohProxy {
  RetryBackoff backoff = RetryBackoff::Exponential;
  std::uint64_t max_delay_ms = 5000;
  std::uint64_t base_delay_ms = 1000;
  std::uint32_t max_retries = 3;  // attempts after the first
  std::string sn_key;             // key form of the serial number
  std::shared_ptr<kivo::zenoh::Session> session;

  // Exponential 1000 ms growing to 5000 ms, 3 retries, and the key form of `sn`.
  static ZenohProxy make(std::shared_ptr<kivo::zenoh::Session> session, std::string_view sn);

  // The time limit of attempt `n` (from 0).
  kivo::rt::Duration attempt_limit(std::uint32_t n) const noexcept;
};

namespace zenoh_proxy {

using Bytes = std::vector<std::uint8_t>;

// Whether an error reply is the layer's query-timeout reply (payload "Timeout").
bool reply_is_timeout(const kivo::zenoh::Reply& reply);

// One query with retries: the first reply's payload; an error reply is
// Query("<op> error: <text>"); no answer in any attempt is NoReply.
kivo::rt::Task<kivo::Result<Bytes, ZenohError>> query(ZenohProxy proxy, std::string op, std::string selector,
                                                      std::optional<Bytes> payload);

// Every reply of one capability query ("<capability key>" or "<key>?<parameters>"),
// in arrival order; an attempt cut by its time limit is discarded and retried.
kivo::rt::Task<kivo::Result<std::vector<Bytes>, ZenohError>> query_paged(ZenohProxy proxy,
                                                                         std::optional<std::string> parameters);

// The capability summary ("kind=summary", then the plain key), retried after
// `pause` until `deadline`; the combined error text once it passes.
kivo::rt::Task<kivo::Result<std::vector<Bytes>, std::string>> capability(ZenohProxy proxy, kivo::rt::Instant deadline,
                                                                         kivo::rt::Duration pause);

// One capability page: "<capability key>?kind=<kind>&index=<index>".
kivo::rt::Task<kivo::Result<Bytes, ZenohError>> capability_page(ZenohProxy proxy, std::string kind, std::uint8_t index);

// One put on the resource key of `path`.
kivo::rt::Task<kivo::Result<kivo::Unit, ZenohError>> put(ZenohProxy proxy, std::string path, Bytes payload);

}  // namespace zenoh_proxy

}  // namespace kivo_client
