// kivo-devsim: runs one emulated device until SIGINT or SIGTERM. Prints
// "READY udp=IP:PORT pty=PATH sn=SN" once it serves. A pipe on stdin is the
// control channel (see `help`); when the pipe closes the device keeps
// running. A terminal on stdin is not read.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "kivo_devsim/control.hpp"
#include "kivo_devsim/device.hpp"

namespace {

// This is a format string: --help fills the `{}` with the profile directory, so a literal brace
// added to the text must be doubled.
constexpr const char* kUsage =
    "usage: kivo-devsim [options]\n"
    "Runs one emulated device until SIGINT (Ctrl-C) or SIGTERM. Prints\n"
    "\"READY udp=IP:PORT pty=PATH sn=SN\" once it serves. When standard input is\n"
    "a pipe, it is the control channel: one command a line, `help` lists them;\n"
    "the device keeps running after the pipe closes. A terminal on standard\n"
    "input is not read.\n"
    "  --profile NAME|FILE     device profile (default: example; names are looked up in {})\n"
    "  --udp IP:PORT           UDP data socket (default 127.0.0.1:0)\n"
    "  --no-udp                no UDP data socket\n"
    "  --discovery[=IP]        answer DISCOVER on IP:PORT (default IP 127.0.0.1; off unless given)\n"
    "  --discovery-port PORT   port of the DISCOVER listener (default 50000)\n"
    "  --no-discovery          no DISCOVER listener (the default)\n"
    "  --no-pty                no pseudo-terminal\n"
    "  --pty-link PATH         symlink to the pty's slave side\n"
    "  --serial SN             override the profile's serial number (at most 16 bytes)\n"
    "  --skew US               device clock offset from the host clock, microseconds\n"
    "  --no-session-expiry     keep sessions whose client went silent\n"
    "  --max-nodes-per-page N  node-list page size (1-16)\n"
    "  --max-resources-per-page N  resources per node-type page (0 = as fit)\n"
    "  --help                  this text\n";

// strtoul reports overflow only through errno, which is therefore cleared first. It also accepts a
// minus sign and wraps the value, hence the test of the first character. `end` must have moved and
// reached the terminator, which refuses both an empty text and "80x". `out` is written even when
// the result is false.
bool parse_u(const char* s, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(s, &end, 10);
  return errno == 0 && end != s && *end == '\0' && s[0] != '-' && out <= max;
}

// Negative values are allowed, since the device clock may run behind the host's.
bool parse_i64(const char* s, std::int64_t& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtoll(s, &end, 10);
  return errno == 0 && end != s && *end == '\0';
}

// inet_pton takes dotted IPv4 addresses only, so host names such as "localhost" are refused here.
bool is_ipv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Gives the exit status for a wrong command line, 2; failures to load the profile or start the
// device return 1.
int bad_usage(const std::string& what) {
  std::fprintf(stderr, "kivo-devsim: %s (--help lists the options)\n", what.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kivo_devsim::Options opt;
  std::string profile = "example";
  std::string serial;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = nullptr;
    // The option's value, or a message naming the option that lacks one.
    auto value = [&]() -> bool {
      // Advancing `i` here makes the loop skip the value. The next word is taken as it is, even if
      // it looks like an option.
      v = i + 1 < argc ? argv[++i] : nullptr;
      return v != nullptr;
    };
    auto missing = [&] { return bad_usage(fmt::format("{} needs a value", a)); };
    // Prints `v`, so it may be called only after value() has succeeded.
    auto bad = [&](std::string_view want) { return bad_usage(fmt::format("{} {}: expected {}", a, v, want)); };
    unsigned long n = 0;
    if (a == "--help" || a == "-h") {
      std::printf("%s", fmt::format(fmt::runtime(kUsage), kivo_devsim::profile_dir().string()).c_str());
      return 0;
    } else if (a == "--profile") {
      if (!value()) return missing();
      profile = v;
    } else if (a == "--udp") {
      if (!value()) return missing();
      const char* colon = std::strrchr(v, ':');
      if (!colon || !parse_u(colon + 1, 65535, n) || !is_ipv4(std::string(v, colon))) return bad("IPv4:PORT");
      opt.udp_host.assign(v, colon);
      opt.udp_port = static_cast<std::uint16_t>(n);
    } else if (a == "--no-udp") {
      opt.udp = false;
    } else if (a == "--discovery") {
      opt.discovery = true;
      // Set again here so that a plain --discovery after --discovery=IP goes back to loopback: the
      // last option wins.
      opt.discovery_host = "127.0.0.1";
    } else if (a.starts_with("--discovery=")) {
      // The address is part of the same word, so a plain --discovery never swallows the argument
      // after it.
      const std::string ip = a.substr(a.find('=') + 1);
      if (!is_ipv4(ip)) return bad_usage(fmt::format("--discovery={}: expected an IPv4 address", ip));
      opt.discovery = true;
      opt.discovery_host = ip;
    } else if (a == "--discovery-port") {
      if (!value()) return missing();
      if (!parse_u(v, 65535, n)) return bad("a port (0-65535)");
      opt.discovery_port = static_cast<std::uint16_t>(n);
    } else if (a == "--no-discovery") {
      opt.discovery = false;
    } else if (a == "--no-pty") {
      opt.pty = false;
    } else if (a == "--pty-link") {
      if (!value()) return missing();
      opt.pty_link = v;
    } else if (a == "--serial") {
      if (!value()) return missing();
      serial = v;
    } else if (a == "--skew") {
      if (!value()) return missing();
      if (!parse_i64(v, opt.clock_skew_us)) return bad("microseconds (an integer)");
    } else if (a == "--no-session-expiry") {
      opt.session_expiry = false;
    } else if (a == "--max-nodes-per-page") {
      if (!value()) return missing();
      if (!parse_u(v, 16, n) || n == 0) return bad("1-16");
      opt.max_nodes_per_page = n;
    } else if (a == "--max-resources-per-page") {
      if (!value()) return missing();
      if (!parse_u(v, 100000, n)) return bad("a count (0 = as fit)");
      opt.max_resources_per_page = n;
    } else {
      return bad_usage(fmt::format("unknown option '{}'", a));
    }
  }

  // Looked up after all options are read, so --serial overrides the profile wherever it stands on
  // the command line.
  auto p = kivo_devsim::find_profile(profile);
  if (!p) {
    std::fprintf(stderr, "kivo-devsim: %s\n", p.error().c_str());
    return 1;
  }
  opt.profile = std::move(p).value();
  // An empty --serial counts as not given. The length is tested here because parse_profile has
  // checked only the number from the file.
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
  // Blocked but left out of `stop_sigs`: writing to a closed pipe then fails with an error instead
  // of ending the process, and does not count as a request to stop.
  sigaddset(&sigs, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  sigset_t stop_sigs;
  sigemptyset(&stop_sigs);
  sigaddset(&stop_sigs, SIGTERM);
  sigaddset(&stop_sigs, SIGINT);
  // The descriptor reports only signals that are blocked; an unblocked SIGTERM would end the
  // process by its default action before poll saw it.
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
  // Stdout is normally fully buffered when it is a pipe, and a parent waiting for READY would not
  // see the line without this flush.
  std::fflush(stdout);

  // A terminal is not read (a background job would be stopped by it); a
  // pipe is read until it closes, then only the signals end the run.
  bool control = ::isatty(STDIN_FILENO) == 0;
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Once control is over, stdin is left out of the set: a closed pipe stays ready, and poll
    // would return at once forever.
    if (::poll(fds, control ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before stdin, so a stop signal wins over commands that have arrived but not been
    // read.
    if (fds[0].revents & POLLIN) break;
    if (control && (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
      const auto n = (fds[1].revents & POLLNVAL) ? -1 : ::read(STDIN_FILENO, buf, sizeof(buf));
      // Zero is the end of the pipe. Both that and a lasting error end the control channel but not
      // the device.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        control = false;
        continue;
      }
      // A read can end in the middle of a line. After "he" and then "lp\nmo", the loop runs "help"
      // and keeps "mo" for the next read. A last line without a newline is not run.
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // Commands run on this thread one after another, so replies keep the order of the
        // commands, and a stop signal waits until the lines already read are done.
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
