// device-session-peer: opens the Zenoh session of one device in a process of
// its own, as another local process sharing the device would, for tests across
// processes.
//
//   device-session-peer --sn SN [--mode probe|no-probe|attach-only] [--hint EP]
//                       [--listen EP] [--connect EP]... [--accept-attach] [--alive]
//
// Prints "ready client_attach=0|1" once the session is open (after declaring the
// device's alive token with --alive), or "error <text>" and exits with 1. It
// keeps the session until "quit" or the end of its input, then prints "bye".
#include <cstdio>
#include <iostream>
#include <string>

#include "kivo_client/runtimes/runtimes.hpp"
#include "kivo_client/zenoh/keys.hpp"
#include "kivo_client/zenoh/session.hpp"
#include "kivo_peer_io/peer_io.hpp"

using kivo_peer_io::say;

int main(int argc, char** argv) {
  kivo_client::DeviceSessionRequest request;
  request.listen = "tcp/0.0.0.0:0";
  request.mode = kivo_client::AttachMode::NoProbe;
  bool alive = false;
  kivo_peer_io::PeerArgs args(argc, argv);
  while (const auto next = args.next()) {
    const std::string& a = *next;
    auto value = [&] { return args.value(); };
    if (a == "--sn") {
      request.sn_key = value();
    } else if (a == "--mode") {
      const std::string m = value();
      if (m == "probe") request.mode = kivo_client::AttachMode::Probe;
      else if (m == "no-probe") request.mode = kivo_client::AttachMode::NoProbe;
      else if (m == "attach-only") request.mode = kivo_client::AttachMode::AttachOnly;
      else {
        say("error unknown mode " + m);
        return 2;
      }
    } else if (a == "--hint") {
      request.endpoint_hint = value();
    } else if (a == "--listen") {
      request.listen = value();
    } else if (a == "--connect") {
      request.connect_endpoints.push_back(value());
    } else if (a == "--accept-attach") {
      request.accept_client_attach = true;
    } else if (a == "--alive") {
      alive = true;
    } else {
      say("error unknown option " + a);
      return 2;
    }
  }

  auto runtime = kivo_client::single_worker_runtime();
  if (!runtime.ok()) {
    say("error " + runtime.error().message);
    return 1;
  }
  auto opened = runtime->block_on(kivo_client::open_device_session(request));
  if (!opened.ok()) {
    say("error the open did not finish");
    return 1;
  }
  if (!opened->ok()) {
    say("error " + opened->error().to_string());
    return 1;
  }
  kivo_client::DeviceSession device = std::move(*opened).value();
  std::optional<kivo::zenoh::LivelinessToken> token;
  if (alive) {
    auto declared = device.session.liveliness().declare_token(kivo_client::zenoh_keys::alive(request.sn_key));
    if (!declared.ok()) {
      say("error " + declared.error().message);
      return 1;
    }
    token.emplace(std::move(declared).value());
  }
  say(std::string("ready client_attach=") + (device.client_attach ? "1" : "0"));

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
  }
  token.reset();
  (void)device.session.close();
  say("bye");
  return 0;
}
