// kivo-devsim: runs one emulated device until stdin closes or SIGTERM/SIGINT.
// Prints "READY udp=IP:PORT pty=PATH sn=SN" once it serves; stdin is the
// control channel (see `help`).

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "kivo_devsim/control.hpp"
#include "kivo_devsim/device.hpp"

namespace {

constexpr const char* kUsage =
    "usage: kivo-devsim [options]\n"
    "  --profile NAME|FILE     device profile (default: example; names are looked up in %s)\n"
    "  --udp IP:PORT           UDP data socket (default 127.0.0.1:0)\n"
    "  --no-udp                no UDP data socket\n"
    "  --discovery-port PORT   DISCOVER listener on 0.0.0.0:PORT (default 50000)\n"
    "  --no-discovery          no DISCOVER listener\n"
    "  --no-pty                no pseudo-terminal\n"
    "  --pty-link PATH         symlink to the pty's slave side\n"
    "  --serial SN             override the profile's serial number\n"
    "  --skew US               device clock offset from the host clock\n"
    "  --no-session-expiry     keep sessions whose client went silent\n"
    "  --max-nodes-per-page N  node-list page size (1-16)\n"
    "  --max-resources-per-page N  resources per node-type page (0 = as fit)\n";

bool parse_u(const char* s, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(s, &end, 0);
  return errno == 0 && end != s && *end == '\0' && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  kivo_devsim::Options opt;
  opt.discovery = true;
  std::string profile = "example";
  std::string serial;
  auto usage = [&] {
    std::fprintf(stderr, kUsage, kivo_devsim::profile_dir().c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    unsigned long n = 0;
    if (a == "--profile") {
      const char* v = next();
      if (!v) return usage();
      profile = v;
    } else if (a == "--udp") {
      const char* v = next();
      const char* colon = v ? std::strrchr(v, ':') : nullptr;
      if (!colon || !parse_u(colon + 1, 65535, n)) return usage();
      opt.udp_host.assign(v, colon);
      opt.udp_port = static_cast<std::uint16_t>(n);
    } else if (a == "--no-udp") {
      opt.udp = false;
    } else if (a == "--discovery-port") {
      const char* v = next();
      if (!v || !parse_u(v, 65535, n)) return usage();
      opt.discovery_port = static_cast<std::uint16_t>(n);
    } else if (a == "--no-discovery") {
      opt.discovery = false;
    } else if (a == "--no-pty") {
      opt.pty = false;
    } else if (a == "--pty-link") {
      const char* v = next();
      if (!v) return usage();
      opt.pty_link = v;
    } else if (a == "--serial") {
      const char* v = next();
      if (!v) return usage();
      serial = v;
    } else if (a == "--skew") {
      const char* v = next();
      if (!v) return usage();
      opt.clock_skew_us = std::strtoll(v, nullptr, 0);
    } else if (a == "--no-session-expiry") {
      opt.session_expiry = false;
    } else if (a == "--max-nodes-per-page") {
      const char* v = next();
      if (!v || !parse_u(v, 16, n) || n == 0) return usage();
      opt.max_nodes_per_page = n;
    } else if (a == "--max-resources-per-page") {
      const char* v = next();
      if (!v || !parse_u(v, 100000, n)) return usage();
      opt.max_resources_per_page = n;
    } else {
      return usage();
    }
  }

  auto p = kivo_devsim::find_profile(profile);
  if (!p) {
    std::fprintf(stderr, "kivo-devsim: %s\n", p.error().c_str());
    return 1;
  }
  opt.profile = std::move(p).value();
  if (!serial.empty()) {
    if (serial.size() > 16) {
      std::fprintf(stderr, "kivo-devsim: serial number longer than 16 bytes\n");
      return 1;
    }
    opt.profile.serial_number = serial;
  }

  // Signals are taken through a signalfd: block them before any thread starts.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  sigset_t stop_sigs;
  sigemptyset(&stop_sigs);
  sigaddset(&stop_sigs, SIGTERM);
  sigaddset(&stop_sigs, SIGINT);
  const int sfd = signalfd(-1, &stop_sigs, SFD_CLOEXEC);

  auto dev = kivo_devsim::Device::start(std::move(opt));
  if (!dev) {
    std::fprintf(stderr, "kivo-devsim: %s\n", dev.error().c_str());
    return 1;
  }
  kivo_devsim::Device& d = *dev.value();
  const std::string pty = d.pty_link().empty() ? d.pty_path() : d.pty_link();
  std::printf("READY udp=%s pty=%s sn=%s\n", d.udp_endpoint().empty() ? "none" : d.udp_endpoint().c_str(),
              pty.empty() ? "none" : pty.c_str(), d.profile().serial_number.c_str());
  std::fflush(stdout);

  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (::poll(fds, sfd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (sfd >= 0 && (fds[1].revents & POLLIN)) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const auto n = ::read(STDIN_FILENO, buf, sizeof(buf));
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        const std::string reply = kivo_devsim::run_control_line(d, line);
        if (!reply.empty()) {
          std::fwrite(reply.data(), 1, reply.size(), stdout);
          std::fflush(stdout);
        }
      }
    }
  }
  d.stop();
  return 0;
}
