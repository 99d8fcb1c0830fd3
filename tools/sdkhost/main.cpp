// kivo-sdkhost: a host program on the SDK manager, driven line by line on its
// standard input, so that several processes can share one device in a test
// script. Every SDK log line goes to standard output as the SDK writes it;
// each command answers with one line that starts with its name in capitals.
//
//   connect ALIAS sn|addr TARGET [noshare] [attach]  -> CONNECT ok SN | CONNECT err TEXT
//   get ALIAS PATH                -> GET ok HEX | GET err TEXT      (raw payload bytes)
//   set ALIAS PATH HEX            -> SET ok | SET err TEXT
//   sub ALIAS PATH                -> SUB ok | SUB err TEXT          (counts what arrives)
//   received ALIAS PATH           -> RECEIVED N
//   owner ALIAS                   -> OWNER bridge|direct|zenoh|none
//   disconnect ALIAS              -> DISCONNECT ok | DISCONNECT err TEXT
//   execute ALIAS OP [NAME=VALUE...] -> PROGRESS STATE STEP lines, then EXECUTE ok [TEXT] | EXECUTE err TEXT
//                                    (VALUE: true, false, a number (f64) or text)
//
// The same device can also be held as the C interface's host would hold it:
// one KivoDevice handle per alias, kept from its connect on.
//   cconnect ALIAS sn|addr TARGET  -> CCONNECT ok SN | CCONNECT err STATUS TEXT
//   cconnected ALIAS               -> CCONNECTED 0|1
//   cget ALIAS PATH                -> CGET ok HEX | CGET err STATUS TEXT
//   cset ALIAS PATH HEX            -> CSET ok | CSET err STATUS TEXT
//   csub ALIAS PATH                -> CSUB ok | CSUB err STATUS TEXT     (counts what arrives)
//   creceived ALIAS PATH           -> CRECEIVED N
//   cdisconnect ALIAS              -> CDISCONNECT ok | CDISCONNECT err STATUS TEXT
//   quit
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kivo_rt/log.hpp"
#include "kivo_sdk/device/execute_context.hpp"
#include "kivo_sdk/hub/hub.hpp"
#include "kivo_sdk/log/line_format.hpp"
#include "kivo_sdk/manager/sdk_manager.hpp"
#include "kivo_sdk/runtimes/sdk_runtimes.hpp"
#include "kivo_sdk_c.h"

namespace {

namespace mgr = kivo_sdk::manager;
using kivo::log::Level;

std::mutex out_lock;

void say(const std::string& line) {
  std::lock_guard l(out_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Every record as the SDK's log line, on standard output.
class StdoutSink final : public kivo::log::Sink {
 public:
  void write(const kivo::log::Record& r) override {
    auto text = kivo_sdk::log::sdk_log_line(r.level, r.message, r.time);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    say(text);
  }
};

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::optional<std::vector<std::uint8_t>> unhex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &v) != 1) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// An operation parameter from its command-line form.
kivo_sdk::params::ParamValue param_of(const std::string& text) {
  if (text == "true" || text == "false") return kivo_sdk::params::ParamValue::from_bool(text == "true");
  std::size_t used = 0;
  try {
    const double v = std::stod(text, &used);
    if (used == text.size()) return kivo_sdk::params::ParamValue::from_f64(v);
  } catch (const std::exception&) {
  }
  return kivo_sdk::params::ParamValue::from_string(text);
}

// One subscription, read by its own thread until the host ends.
struct Reader {
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> stop{false};
  std::thread thread;
};

// A C subscription's messages, counted on its own thread.
struct CReader {
  std::atomic<std::uint64_t> count{0};
  KivoSubscription* sub = nullptr;
};

void count_message(uint8_t status, const uint8_t*, size_t, uint64_t, uint64_t, void* user_data) {
  if (status == KIVO_SUB_MESSAGE) static_cast<CReader*>(user_data)->count.fetch_add(1);
}

std::string c_failure(int32_t status) { return fmt::format("{} {}", status, kivo_last_error()); }

// The C interface's commands; false when `cmd` is none of them.
bool c_command(const std::string& cmd, const std::string& alias, std::istringstream& in,
               std::map<std::string, KivoDevice*>& handles, std::map<std::string, std::unique_ptr<CReader>>& readers) {
  const auto held = [&]() -> KivoDevice* {
    auto it = handles.find(alias);
    return it == handles.end() ? nullptr : it->second;
  };
  if (cmd == "cconnect") {
    std::string kind, target;
    in >> kind >> target;
    KivoConnectTarget t{};
    t.kind = kind == "addr" ? 1 : 0;
    t.value = target.c_str();
    KivoDevice* dev = nullptr;
    const int32_t rc = kivo_connect(&t, alias.c_str(), nullptr, &dev);
    if (rc != KIVO_OK) {
      say("CCONNECT err " + c_failure(rc));
      return true;
    }
    if (auto* old = std::exchange(handles[alias], dev)) kivo_dev_release(old);
    char sn[64] = {};
    (void)kivo_dev_serial_number(dev, sn, sizeof sn);
    say(std::string("CCONNECT ok ") + sn);
  } else if (cmd == "cconnected") {
    auto* dev = held();
    say(fmt::format("CCONNECTED {}", dev != nullptr && kivo_dev_is_connected(dev) ? 1 : 0));
  } else if (cmd == "cget") {
    std::string path;
    in >> path;
    uint8_t* data = nullptr;
    size_t len = 0;
    const int32_t rc = kivo_dev_get(held(), path.c_str(), &data, &len);
    if (rc != KIVO_OK) {
      say("CGET err " + c_failure(rc));
      return true;
    }
    say("CGET ok " + hex({data, len}));
    kivo_buffer_free(data, len);
  } else if (cmd == "cset") {
    std::string path, value;
    in >> path >> value;
    auto bytes = unhex(value);
    if (!bytes) {
      say("CSET err bad hex");
      return true;
    }
    const int32_t rc = kivo_dev_set(held(), path.c_str(), bytes->data(), bytes->size());
    say(rc == KIVO_OK ? "CSET ok" : "CSET err " + c_failure(rc));
  } else if (cmd == "csub") {
    std::string path;
    in >> path;
    auto reader = std::make_unique<CReader>();
    const int32_t rc = kivo_sub_open(held(), path.c_str(), count_message, reader.get(), &reader->sub);
    if (rc != KIVO_OK) {
      say("CSUB err " + c_failure(rc));
      return true;
    }
    if (auto& slot = readers[alias + " " + path]) kivo_sub_close(slot->sub);
    readers[alias + " " + path] = std::move(reader);
    say("CSUB ok");
  } else if (cmd == "creceived") {
    std::string path;
    in >> path;
    auto it = readers.find(alias + " " + path);
    say(fmt::format("CRECEIVED {}", it == readers.end() ? 0 : it->second->count.load()));
  } else if (cmd == "cdisconnect") {
    const int32_t rc = kivo_dev_disconnect(held());
    say(rc == KIVO_OK ? "CDISCONNECT ok" : "CDISCONNECT err " + c_failure(rc));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(
        "usage: kivo-sdkhost\n"
        "Commands, one a line on standard input; every SDK log line goes to standard output,\n"
        "and each command answers with one line that starts with its name in capitals:\n"
        "  connect ALIAS sn|addr TARGET [noshare] [attach]  -> CONNECT ok SN | CONNECT err TEXT\n"
        "  get ALIAS PATH                -> GET ok HEX | GET err TEXT      (raw payload bytes)\n"
        "  set ALIAS PATH HEX            -> SET ok | SET err TEXT\n"
        "  sub ALIAS PATH                -> SUB ok | SUB err TEXT          (counts what arrives)\n"
        "  received ALIAS PATH           -> RECEIVED N\n"
        "  owner ALIAS                   -> OWNER bridge|direct|zenoh|none\n"
        "  disconnect ALIAS              -> DISCONNECT ok | DISCONNECT err TEXT\n"
        "  execute ALIAS OP [NAME=VALUE...] -> PROGRESS STATE STEP lines, then EXECUTE ok [TEXT] | EXECUTE err TEXT\n"
        "                                   (VALUE: true, false, a number (f64) or text)\n"
        "The same with a C interface handle held per alias from its connect on:\n"
        "  cconnect ALIAS sn|addr TARGET, cconnected ALIAS, cget ALIAS PATH, cset ALIAS PATH HEX,\n"
        "  csub ALIAS PATH, creceived ALIAS PATH, cdisconnect ALIAS\n"
        "  quit\n",
        stdout);
    return 0;
  }
  // It takes no options: its commands come on standard input.
  if (argc > 1) {
    const std::string a = argv[1];
    std::fprintf(stderr, "kivo-sdkhost: %s '%s' (--help shows the usage)\n",
                 a.starts_with('-') ? "unknown option" : "unexpected argument", a.c_str());
    return 2;
  }
  kivo::log::set_sink(std::make_shared<StdoutSink>());
  kivo::log::set_max_level(Level::Debug);

  mgr::set_global_manager_services([] {
    mgr::ManagerServices s;
    s.client = std::make_shared<mgr::ClientManagerAccess>(kivo_client::ClientManager::global());
    s.hub = kivo_sdk::hub::Hub::global();
    s.events_runtime = kivo_sdk::runtimes::sdk_runtime();
    return s;
  });
  auto manager = mgr::sdk_manager_global();
  std::map<std::string, std::unique_ptr<Reader>> readers;
  std::map<std::string, KivoDevice*> c_handles;
  std::map<std::string, std::unique_ptr<CReader>> c_readers;

  const auto find = [&](const std::string& alias) { return manager->device(alias); };

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, alias;
    in >> cmd >> alias;
    if (cmd.empty() || cmd[0] == '#') continue;
    if (cmd == "quit") break;
    if (c_command(cmd, alias, in, c_handles, c_readers)) continue;
    if (cmd == "connect") {
      std::string kind, target, flag;
      in >> kind >> target;
      mgr::ConnectOptions o;
      while (in >> flag) {
        if (flag == "noshare") o.share_over_zenoh = false;
        if (flag == "attach") o.attach_only = true;
      }
      auto t = kind == "addr" ? mgr::ConnectTarget::address(target) : mgr::ConnectTarget::serial_number(target);
      auto r = manager->connect(std::move(t), alias, o);
      say(r.ok() ? "CONNECT ok " + r.value()->serial_number() : "CONNECT err " + r.error().to_string());
    } else if (cmd == "get") {
      std::string path;
      in >> path;
      auto d = find(alias);
      if (!d) {
        say("GET err no device " + alias);
        continue;
      }
      auto r = (*d)->get_raw(path);
      say(r.ok() ? "GET ok " + hex(r.value()) : "GET err " + r.error().to_string());
    } else if (cmd == "set") {
      std::string path, value;
      in >> path >> value;
      auto d = find(alias);
      auto bytes = unhex(value);
      if (!d || !bytes) {
        say("SET err no device or bad hex");
        continue;
      }
      auto r = (*d)->set_raw(path, *bytes);
      say(r.ok() ? "SET ok" : "SET err " + r.error().to_string());
    } else if (cmd == "sub") {
      std::string path;
      in >> path;
      auto d = find(alias);
      if (!d) {
        say("SUB err no device " + alias);
        continue;
      }
      auto sub = (*d)->subscribe_untyped(path);
      if (!sub.ok()) {
        say("SUB err " + sub.error().to_string());
        continue;
      }
      auto reader = std::make_unique<Reader>();
      reader->thread = std::thread(
          [r = reader.get(), s = std::make_shared<kivo_sdk::device::UntypedSubscription>(std::move(sub).value())] {
            while (!r->stop.load()) {
              auto got = s->try_recv();
              if (got.ok()) {
                r->count.fetch_add(1);
                continue;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
          });
      readers[alias + " " + path] = std::move(reader);
      say("SUB ok");
    } else if (cmd == "received") {
      std::string path;
      in >> path;
      auto it = readers.find(alias + " " + path);
      say(fmt::format("RECEIVED {}", it == readers.end() ? 0 : it->second->count.load()));
    } else if (cmd == "owner") {
      // bridge: this process serves the device to others; zenoh: it reaches
      // the device through another process's bridge; direct: its own link,
      // shared with nobody.
      const auto d = find(alias);
      const char* owner = manager->has_bridge(alias)                                          ? "bridge"
                          : !d                                                                ? "none"
                          : (*d)->client()->backend_kind() == kivo_client::BackendKind::Zenoh ? "zenoh"
                                                                                              : "direct";
      say(std::string("OWNER ") + owner);
    } else if (cmd == "disconnect") {
      auto r = manager->disconnect(alias, kivo_client::DisconnectReason::UserInitiated);
      say(r.ok() ? "DISCONNECT ok" : "DISCONNECT err " + r.error().to_string());
    } else if (cmd == "execute") {
      std::string op, item;
      in >> op;
      auto d = find(alias);
      if (!d || op.empty()) {
        say("EXECUTE err no device or no operation");
        continue;
      }
      auto ctx = kivo_sdk::device::ExecuteContext::create(*d, op).with_progress([](const auto& fb) {
        say(fmt::format("PROGRESS {} {}", fb.get_string("state").value_or("-"),
                        fb.get_string("step_name").value_or("-")));
      });
      while (in >> item) {
        const auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        ctx.params.insert_or_assign(item.substr(0, eq), param_of(item.substr(eq + 1)));
      }
      auto done = kivo_sdk::runtimes::sdk_runtime().block_on((*d)->execute_with_params(std::move(ctx)));
      if (!done.ok()) {
        say("EXECUTE err " + done.error().message);
      } else if (!done.value().ok()) {
        say("EXECUTE err " + done.value().error().to_string());
      } else {
        const auto data = done.value().value().data();
        say(data ? "EXECUTE ok " + *data : "EXECUTE ok");
      }
    } else {
      say("ERR unknown command " + cmd);
    }
  }
  for (auto& [key, reader] : readers) {
    reader->stop = true;
    reader->thread.join();
  }
  for (auto& [key, reader] : c_readers) kivo_sub_close(reader->sub);
  say("BYE");
  std::fflush(stdout);
  // The manager's tasks and the shared session stay with the process to its end.
  std::_Exit(0);
}
