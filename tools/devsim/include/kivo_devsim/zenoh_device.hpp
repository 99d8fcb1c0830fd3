// A device as the client sees it over Zenoh: the liveliness token, the
// capability and time-sync queryables and one queryable for every resource
// path, with behaviours a test switches on (silence, error replies, a single
// time-out reply, short or refused time probes) and samples it publishes.
//
// Keys: "kivo/<sn>/@alive", "kivo/<sn>/@capability", "kivo/<sn>/@time_sync",
// "kivo/<sn>/<path>" (GET without payload, SET with one; "rate/request"
// answers with the request it got).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kivo_zenoh/session.hpp"

namespace kivo_devsim {

class ZenohDevice {
 public:
  // How the time-sync queryable answers.
  struct TimeBehaviour {
    enum class Probe { Normal, Short, Silent, Error } probe = Probe::Normal;
    std::size_t reply_len = 16;        // bytes of a probe reply (Normal pads with zeros past 16)
    std::optional<std::string> apply;  // apply reply in place of "ok"
  };

  // Opens the device's session (`config`) and declares everything.
  static kivo::zenoh::Result<std::unique_ptr<ZenohDevice>> open(kivo::zenoh::Config config, std::string sn);
  ~ZenohDevice();
  ZenohDevice(const ZenohDevice&) = delete;
  ZenohDevice& operator=(const ZenohDevice&) = delete;

  const std::string& sn() const noexcept { return sn_; }

  void set_value(const std::string& path, std::vector<std::uint8_t> value);
  std::optional<std::vector<std::uint8_t>> value(const std::string& path) const;
  // Queries of the path are held without an answer until the device closes.
  void set_silent(const std::string& path);
  // Queries of the path get this error reply.
  void set_error(const std::string& path, std::string text);
  // The next query of the path gets the error reply "Timeout".
  void set_timeout_once(const std::string& path);
  // Restores the normal answers of the path.
  void clear_behaviour(const std::string& path);
  void set_time_behaviour(TimeBehaviour b);
  // The replies of "@capability" for its parameter text ("" for none,
  // "kind=summary", "kind=json&index=0", ...). Unset: no reply.
  void set_capability(const std::string& parameters, std::vector<std::vector<std::uint8_t>> pages);

  // Queries received on a resource path, or on "@time_sync".
  std::size_t queries(const std::string& path) const;
  // The last cumulative offset applied through "@time_sync".
  std::optional<std::int64_t> applied_offset() const;
  kivo::zenoh::Result<kivo::Unit> publish(const std::string& path, std::vector<std::uint8_t> payload) const;

  void close();

 private:
  ZenohDevice(kivo::zenoh::Session session, std::string sn);
  void on_resource(const kivo::zenoh::Query& q);
  void on_time_sync(const kivo::zenoh::Query& q);
  void on_capability(const kivo::zenoh::Query& q);

  kivo::zenoh::Session session_;
  std::string sn_;
  std::string prefix_;  // "kivo/<sn>/"
  std::optional<kivo::zenoh::LivelinessToken> alive_;
  std::vector<kivo::zenoh::Queryable> queryables_;

  mutable std::mutex m_;
  std::map<std::string, std::vector<std::uint8_t>> values_;
  std::map<std::string, std::string> errors_;
  std::map<std::string, bool> silent_, timeout_once_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> capability_;
  std::vector<kivo::zenoh::Query> held_;
  TimeBehaviour time_;
  std::optional<std::int64_t> applied_;
};

}  // namespace kivo_devsim
