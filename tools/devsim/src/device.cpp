// Transports and the I/O thread of the device emulator, and the public API.

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "device_impl.hpp"

namespace kivo_devsim {

namespace {

// Reads errno, so it has to run before any other call that may change it.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Resets the caller's variable to -1, the value that means "not open" throughout this code.
// Closing twice is therefore harmless, which start's failure path and repeated stop calls rely on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Accepts a dotted IPv4 address but no host name. The socket is non-blocking, because the I/O
// thread reads it until it is empty.
kivo::Result<int, std::string> open_udp(const std::string& host, std::uint16_t port, bool reuse, sockaddr_in& bound) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    return kivo::err(fmt::format("'{}' is not an IPv4 address", host));
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kivo::err(errno_text("socket"));
  // With both options set, several sockets that also set them can bind the same port. Without them
  // a second bind to an address and port in use fails.
  if (reuse) {
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
    // The text is built before close, which could overwrite errno.
    auto e = errno_text(fmt::format("bind {}:{}", host, port));
    ::close(fd);
    return kivo::err(e);
  }
  // Reads back the address actually bound: with port 0 the kernel picks one, and this is how the
  // caller learns it.
  socklen_t len = sizeof(bound);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  return fd;
}

std::string ip_text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

}  // namespace

// ---- names ----------------------------------------------------------------------------

std::string_view to_string(LinkKind k) noexcept {
  switch (k) {
    case LinkKind::Udp: return "udp";
    case LinkKind::Discovery: return "discovery";
    case LinkKind::Pty: return "pty";
  }
  return "?";
}

std::string_view to_string(Reject r) noexcept {
  switch (r) {
    case Reject::BadMagic: return "bad-magic";
    case Reject::BadVersion: return "bad-version";
    case Reject::Truncated: return "truncated";
    case Reject::TooLarge: return "too-large";
    case Reject::TrailingBytes: return "trailing-bytes";
    case Reject::BadCrc: return "bad-crc";
  }
  return "?";
}

// These are the words of the control commands, hence "dup", "badcrc" and "foreign" (for Session)
// and not the enumerator names.
std::string_view to_string(FaultKind k) noexcept {
  switch (k) {
    case FaultKind::Drop: return "drop";
    case FaultKind::Delay: return "delay";
    case FaultKind::Duplicate: return "dup";
    case FaultKind::Status: return "status";
    case FaultKind::Truncate: return "truncate";
    case FaultKind::Oversize: return "oversize";
    case FaultKind::BadCrc: return "badcrc";
    case FaultKind::Garbage: return "garbage";
    case FaultKind::Split: return "split";
    case FaultKind::Session: return "foreign";
  }
  return "?";
}

std::string_view to_string(FragmentFault f) noexcept {
  switch (f) {
    case FragmentFault::Reorder: return "reorder";
    case FragmentFault::Duplicate: return "dup";
    case FragmentFault::Drop: return "drop";
  }
  return "?";
}

// The result points into bytes, so it is valid as long as this frame is alive and unchanged.
std::span<const std::uint8_t> RecordedFrame::payload() const noexcept {
  if (!header || bytes.size() < proto::kHeaderLen) return {};
  // payload_len may claim more than is there. If it says 100 and 40 bytes follow the header, the
  // result has 40. The size test above keeps the subtraction from wrapping.
  const std::size_t n = std::min<std::size_t>(header->payload_len, bytes.size() - proto::kHeaderLen);
  return std::span<const std::uint8_t>(bytes).subspan(proto::kHeaderLen, n);
}

FramePredicate is_rx(std::uint8_t msg_type) {
  return [msg_type](const RecordedFrame& f) { return f.dir == Direction::Rx && f.ok() && f.msg_type() == msg_type; };
}

// Unlike is_rx this does not ask for ok() or look at sent, so a frame that was recorded but held
// back can match too.
FramePredicate is_tx(std::uint8_t msg_type) {
  return [msg_type](const RecordedFrame& f) { return f.dir == Direction::Tx && f.msg_type() == msg_type; };
}

// ---- I/O --------------------------------------------------------------------------------

void Device::Impl::wake() {
  // One byte makes the read end readable and ends the ppoll in loop(). The pipe does not block,
  // and if it is full the write may fail without harm, since the loop has a wake-up waiting
  // already.
  if (wake_wr >= 0) {
    const char c = 1;
    (void)!::write(wake_wr, &c, 1);
  }
}

// The device only ever sends to loopback and to this host's own addresses
// (which, in a test's network namespace, are the test's addresses).
bool Device::Impl::is_local(const in_addr& a) {
  const std::uint32_t h = ntohl(a.s_addr);
  if ((h >> 24) == 127) return true;
  if (local_addrs.count(h) != 0) return true;
  const auto now = Clock::now();
  // The interface list is read again at most once a second, and just after a miss, so that a flood
  // of frames to a foreign address does not cost a getifaddrs call each. An address added to the
  // host can be refused for up to a second.
  if (now - local_refresh < std::chrono::seconds(1)) return false;
  local_refresh = now;
  local_addrs.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
        local_addrs.insert(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
      }
    }
    ::freeifaddrs(list);
  }
  return local_addrs.count(h) != 0;
}

// For UDP, true means that the kernel took the whole datagram. For the pty it means that the bytes
// were queued; write_pty may deliver them later.
bool Device::Impl::transmit(const Peer& to, std::span<const std::uint8_t> bytes) {
  if (to.link == LinkKind::Pty) {
    if (pty_master < 0) return false;
    pty_backlog.emplace_back(bytes.begin(), bytes.end());
    pty_backlog_bytes += bytes.size();
    // A client that stops reading must not let the queue grow without end, so the oldest chunks
    // are thrown away until the total is within the limit.
    while (pty_backlog_bytes > kPtyBacklogLimit && !pty_backlog.empty()) {
      pty_backlog_bytes -= pty_backlog.front().size();
      pty_backlog.pop_front();
    }
    write_pty();
    return true;
  }
  // Discovery answers leave from the discovery socket while it is open, and from the UDP socket
  // otherwise.
  const int fd = to.link == LinkKind::Discovery && disc_fd >= 0 ? disc_fd : udp_fd;
  if (fd < 0 || !is_local(to.addr.sin_addr)) return false;
  const auto n = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.addr),
                          sizeof(to.addr));
  return n == static_cast<ssize_t>(bytes.size());
}

void Device::Impl::write_pty() {
  while (pty_master >= 0 && !pty_backlog.empty()) {
    auto& front = pty_backlog.front();
    const auto n = ::write(pty_master, front.data(), front.size());
    if (n < 0) return;  // EAGAIN: the slave's queue is full; try again on POLLOUT
    // The byte total has to follow each write, partial ones included, because the limit in
    // transmit is tested against it. If 600 of 1000 bytes are taken, 400 stay at the front and the
    // loop tries again.
    pty_backlog_bytes -= static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) == front.size()) {
      pty_backlog.pop_front();
    } else {
      front.erase(front.begin(), front.begin() + n);
    }
  }
}

// The queue is ordered by due time, so the loop can stop at the first entry that lies in the
// future. Each entry is taken out before it is sent.
void Device::Impl::flush(Clock::time_point now) {
  while (!outq.empty() && outq.begin()->first <= now) {
    Outgoing o = std::move(outq.begin()->second);
    outq.erase(outq.begin());
    put_on_wire(std::move(o), now);
  }
}

void Device::Impl::put_on_wire(Outgoing o, Clock::time_point now) {
  // While batching is on, UDP frames are collected for send_batch. Pty and discovery frames go out
  // at once, and so do silent ones, which reach record_sent without being transmitted.
  if (batching && !silent && o.to.link == LinkKind::Udp) {
    tx_batch.push_back(std::move(o));
    return;
  }
  const bool on_wire = !silent && transmit(o.to, o.bytes);
  record_sent(o, on_wire, now);
}

// Sends the collected frames in their order with as few system calls as possible, up to 64 in
// each: 100 frames to local addresses take one call with 64 and one with 36, if the kernel accepts
// them all.
void Device::Impl::send_batch(Clock::time_point now) {
  // Cleared first, so that frames put on the wire after this go out directly again.
  batching = false;
  constexpr std::size_t kMaxBatch = 64;
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iov{};
  std::size_t i = 0;
  while (i < tx_batch.size()) {
    std::size_t n = 0;
    // Gathers a run of frames that may be sent. It ends at the first address that is not local;
    // that frame then starts the next round with n equal to 0.
    while (i + n < tx_batch.size() && n < kMaxBatch && udp_fd >= 0 && is_local(tx_batch[i + n].to.addr.sin_addr)) {
      Outgoing& o = tx_batch[i + n];
      // The kernel reads straight from the frames in tx_batch, so they must stay where they are
      // until sendmmsg returns.
      iov[n] = {o.bytes.data(), o.bytes.size()};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = &o.to.addr;
      msgs[n].msg_hdr.msg_namelen = sizeof o.to.addr;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
    int sent = 0;
    if (n != 0) {
      do {
        sent = ::sendmmsg(udp_fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
      } while (sent < 0 && errno == EINTR);
    }
    // The first frame not taken counts as not sent, as a failed sendto would.
    const std::size_t done = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    for (std::size_t k = 0; k < done; ++k) {
      record_sent(tx_batch[i + k], msgs[k].msg_len == tx_batch[i + k].bytes.size(), now);
    }
    i += done;
    // Exactly one frame is given up here, and the loop goes on behind it. If the kernel takes 10
    // of 64, those 10 are recorded as sent, the 11th as not sent, and the next round starts with
    // the 12th. This step also guarantees progress when n is 0.
    if (done < n || n == 0) record_sent(tx_batch[i++], false, now);
  }
  tx_batch.clear();
}

// Completes the frame's record with the time and the outcome, then moves it into the log. A frame
// without a record is neither logged nor counted.
void Device::Impl::record_sent(Outgoing& o, bool on_wire, Clock::time_point now) {
  if (!o.record) return;
  o.record->at = now;
  o.record->sent = on_wire;
  if (!on_wire) {
    // Keeps an earlier fault text and adds the reason behind it, so "x" becomes "x, silent".
    o.record->fault += o.record->fault.empty() ? "" : ", ";
    o.record->fault += silent ? "silent" : "not deliverable";
    ++st.tx_suppressed;
  } else {
    ++st.tx_frames;
  }
  push_record(std::move(*o.record));
}

// Closes both ends, drops bytes still waiting in either direction and removes the link. What was
// tied to the pty goes with it: the session if its peer was there, and the streams on that link. A
// session and streams over UDP carry on.
void Device::Impl::close_pty() {
  close_fd(pty_master);
  close_fd(pty_slave);
  pty_backlog.clear();
  pty_backlog_bytes = 0;
  serial_buf.clear();
  if (!link_path.empty()) {
    std::error_code ec;
    std::filesystem::remove(link_path, ec);
  }
  pty_name.clear();
  if (session && session->peer.link == LinkKind::Pty) end_session(false);
  for (auto it = streams.begin(); it != streams.end();) {
    it = it->second.peer.link == LinkKind::Pty ? streams.erase(it) : std::next(it);
  }
}

// Each pass builds the poll set under the lock, sleeps without it, then takes it again to read
// input and run the timers. API calls get their turn during the sleep, so state read before ppoll
// may have changed after it.
void Device::Impl::loop() {
  // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut off.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    pollfd fds[4];
    int n = 0;
    int udp_i = -1, disc_i = -1, pty_i = -1;
    timespec timeout{};
    {
      std::lock_guard lock(mu);
      if (!running) return;
      // The wake pipe is in the set whichever transports are on, so its entry is fds[0]; the
      // others remember their index, or -1 if absent.
      fds[n++] = {wake_rd, POLLIN, 0};
      if (udp_fd >= 0) udp_i = n, fds[n++] = {udp_fd, POLLIN, 0};
      if (disc_fd >= 0) disc_i = n, fds[n++] = {disc_fd, POLLIN, 0};
      if (pty_master >= 0) {
        pty_i = n;
        // POLLOUT is asked for just while bytes are waiting. A pty with free room reports it at
        // once, so asking without need would make the loop spin.
        fds[n++] = {pty_master, static_cast<short>(POLLIN | (pty_backlog.empty() ? 0 : POLLOUT)), 0};
      }
      const auto now = Clock::now();
      // To the nanosecond: a stream at tens of kHz has periods of microseconds.
      const auto wait = std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(next_deadline(now) - now).count());
      // Splits the wait into seconds and the rest: 1,500,000,000 ns become 1 s and 500,000,000 ns.
      // A deadline already past was raised to 0 and makes ppoll return immediately.
      timeout.tv_sec = static_cast<time_t>(wait / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(wait % 1'000'000'000);
    }
    (void)::ppoll(fds, static_cast<nfds_t>(n), &timeout, nullptr);

    std::lock_guard lock(mu);
    if (!running) return;
    if (fds[0].revents != 0) {
      char drain[64];
      // Empties the pipe, so that several wake-ups collapse into one pass. The read end does not
      // block, and the loop ends when nothing is left.
      while (::read(wake_rd, drain, sizeof(drain)) > 0) {
      }
    }
    auto read_datagrams = [&](int i, int fd, LinkKind link) {
      if (i < 0 || (fds[i].revents & POLLIN) == 0) return;
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const auto got = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // An empty datagram gives 0 and is handed on like the others; a negative result, normally
        // an empty queue, ends the loop.
        if (got < 0) return;
        on_datagram(link, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)), from);
      }
    };
    read_datagrams(udp_i, udp_fd, LinkKind::Udp);
    read_datagrams(disc_i, disc_fd, LinkKind::Discovery);
    // unplug may have closed the master while the lock was free, so the descriptor is tested again
    // and not just the index.
    if (pty_i >= 0 && pty_master >= 0) {
      if (fds[pty_i].revents & POLLIN) {
        for (;;) {
          const auto got = ::read(pty_master, buf.data(), buf.size());
          if (got <= 0) break;
          on_serial(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)), Clock::now());
        }
      }
      if (fds[pty_i].revents & POLLOUT) write_pty();
    }
    run_timers(Clock::now());
    // Waiters in wait_frame and wait_count look at the record once for each pass, after input and
    // timers are done. They can go on when the lock is released at the end of the pass.
    cv.notify_all();
  }
}

// ---- public API ----------------------------------------------------------------------------

Device::Device(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins the I/O thread before Impl is destroyed, because the thread works on it through a raw
// pointer.
Device::~Device() { stop(); }

// Opens the transports that the options ask for and starts the I/O thread last, so the setup needs
// no lock. If a step fails after the wake pipe exists, fail closes what was opened so far and no
// Device is returned.
kivo::Result<std::unique_ptr<Device>, std::string> Device::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opt = std::move(options);
  impl->skew_us = impl->opt.clock_skew_us;
  Impl& d = *impl;
  auto fail = [&](std::string e) -> kivo::Result<std::unique_ptr<Device>, std::string> {
    close_fd(d.udp_fd);
    close_fd(d.disc_fd);
    close_fd(d.wake_rd);
    close_fd(d.wake_wr);
    d.close_pty();
    return kivo::err(std::move(e));
  };
  // Returns directly on an error; no descriptor is open yet, so there is nothing to clean up.
  KIVO_TRY(d.build_model());

  int pipefd[2];
  if (::pipe2(pipefd, O_NONBLOCK | O_CLOEXEC) != 0) return kivo::err(errno_text("pipe"));
  d.wake_rd = pipefd[0];
  d.wake_wr = pipefd[1];

  if (d.opt.udp) {
    // The UDP port is not shared, so a second device on the same address and port gets a bind
    // error. The discovery port below is opened with reuse, and several processes can listen on
    // it.
    auto fd = open_udp(d.opt.udp_host, d.opt.udp_port, false, d.udp_addr);
    if (!fd) return fail(fd.error());
    d.udp_fd = fd.value();
  }
  if (d.opt.discovery) {
    sockaddr_in bound{};
    auto fd = open_udp(d.opt.discovery_host, d.opt.discovery_port, true, bound);
    if (!fd) return fail(fd.error());
    d.disc_fd = fd.value();
  }
  if (d.opt.pty) {
    d.pty_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (d.pty_master < 0) return fail(errno_text("posix_openpt"));
    char name[256] = {};
    if (::grantpt(d.pty_master) != 0 || ::unlockpt(d.pty_master) != 0 ||
        ::ptsname_r(d.pty_master, name, sizeof(name)) != 0) {
      return fail(errno_text("pty setup"));
    }
    d.pty_name = name;
    // Holding the slave open keeps the master from seeing a hang-up while the
    // client has the port closed.
    d.pty_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (d.pty_slave < 0) return fail(errno_text("open pty slave"));
    termios t{};
    // Raw mode stops the terminal layer from echoing input or translating bytes, which would
    // damage binary frames. If the attributes cannot be read, the pty is used as it is.
    if (::tcgetattr(d.pty_slave, &t) == 0) {
      ::cfmakeraw(&t);
      (void)::tcsetattr(d.pty_slave, TCSANOW, &t);
    }
    if (!d.opt.pty_link.empty()) {
      std::error_code ec;
      // symlink_status looks at the link itself and not at its target, so a link left dangling by
      // an earlier run is recognised and replaced. A regular file or a directory at that path is
      // left alone and start fails.
      const auto st = std::filesystem::symlink_status(d.opt.pty_link, ec);
      if (std::filesystem::exists(st) && !std::filesystem::is_symlink(st)) {
        return fail(fmt::format("{} exists and is not a symlink", d.opt.pty_link));
      }
      std::filesystem::remove(d.opt.pty_link, ec);
      std::filesystem::create_symlink(d.pty_name, d.opt.pty_link, ec);
      // Just the error of create_symlink counts here. If the removal failed, the old link still
      // exists and the creation fails in turn.
      if (ec) return fail(fmt::format("symlink {}: {}", d.opt.pty_link, ec.message()));
      // Set after the link exists, so close_pty on the failure path does not remove a link that
      // this device did not make.
      d.link_path = d.opt.pty_link;
    }
  }
  // Has to come before the thread starts, because loop() returns as soon as it sees false.
  d.running = true;
  // The thread holds the address of Impl, which stays the same when the unique_ptr is moved into
  // the Device below.
  d.thread = std::thread([p = impl.get()] {
    pthread_setname_np(pthread_self(), "kivo-devsim");
    p->loop();
  });
  return std::unique_ptr<Device>(new Device(std::move(impl)));
}

// May be called more than once: the second time the thread is no longer joinable and the
// descriptors are already -1.
void Device::stop() {
  if (!impl_) return;
  {
    // The lock ends with this block. Holding it during the join would block the I/O thread, which
    // needs it to see that running is false.
    std::lock_guard lock(impl_->mu);
    impl_->running = false;
  }
  impl_->wake();
  if (impl_->thread.joinable()) impl_->thread.join();
  // The descriptors are closed after the join, so the thread cannot poll or read a number that has
  // been closed or given to another file.
  std::lock_guard lock(impl_->mu);
  close_fd(impl_->udp_fd);
  close_fd(impl_->disc_fd);
  impl_->close_pty();
  close_fd(impl_->wake_rd);
  close_fd(impl_->wake_wr);
}

const Profile& Device::profile() const noexcept { return impl_->opt.profile; }

// Gives the address as "host:port" with the port really bound, or an empty text when UDP is off or
// the device has stopped.
std::string Device::udp_endpoint() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->udp_fd < 0) return {};
  return fmt::format("{}:{}", ip_text(impl_->udp_addr.sin_addr), ntohs(impl_->udp_addr.sin_port));
}

// stop leaves udp_addr in place, so the port can still be read afterwards, unlike the endpoint
// text.
std::uint16_t Device::udp_port() const noexcept { return ntohs(impl_->udp_addr.sin_port); }

std::string Device::pty_path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pty_name;
}

std::string Device::pty_link() const {
  std::lock_guard lock(impl_->mu);
  // close_pty removes the link but keeps link_path, so the master descriptor tells whether the
  // link is still in use.
  return impl_->pty_master >= 0 ? impl_->link_path : std::string();
}

bool Device::discovery_listening() const noexcept { return impl_->disc_fd >= 0; }

void Device::add_fault(const FaultRule& rule) {
  std::lock_guard lock(impl_->mu);
  if (rule.count != 0) impl_->rules.push_back(rule);
}

void Device::add_fragment_fault(FragmentFault fault, std::uint32_t count) {
  std::lock_guard lock(impl_->mu);
  if (count != 0) impl_->fragment_faults.emplace_back(fault, count);
}

void Device::set_endless_pages(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->endless_pages = on;
}

// Without a duration the silence lasts until resume or clear_faults; a new call replaces the end
// time of an earlier one. The wake makes the I/O thread work out its next deadline with the new
// state.
void Device::go_silent(std::optional<std::chrono::milliseconds> duration) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->silent = true;
    impl_->silent_until.reset();
    if (duration) impl_->silent_until = Clock::now() + *duration;
  }
  impl_->wake();
}

void Device::resume() {
  std::lock_guard lock(impl_->mu);
  impl_->silent = false;
  impl_->silent_until.reset();
}

// Generates n messages on each matching stream that the device sends on and returns the number of
// streams, not of messages. Streams that the client publishes are skipped.
kivo::Result<std::size_t, std::string> Device::burst(std::string_view path_or_id, std::uint32_t n) {
  std::size_t hit = 0;
  {
    std::lock_guard lock(impl_->mu);
    std::optional<std::uint16_t> id;
    // A text of up to five digits with a value up to 65535 is a stream id, and all else is a path.
    // "12" means stream 12, while "70000" is looked up as a path. The length limit also keeps
    // stoul from overflowing.
    if (!path_or_id.empty() && path_or_id.find_first_not_of("0123456789") == std::string_view::npos &&
        path_or_id.size() <= 5) {
      const unsigned long v = std::stoul(std::string(path_or_id));
      if (v <= 0xFFFF) id = static_cast<std::uint16_t>(v);
    }
    for (auto& [sid, s] : impl_->streams) {
      if (s.publish) continue;
      if (id ? sid != *id : impl_->res[s.res].path != path_or_id) continue;
      for (std::uint32_t i = 0; i < n; ++i) impl_->generate(s);
      ++hit;
    }
  }
  if (hit == 0) return kivo::err(fmt::format("no active stream '{}'", path_or_id));
  impl_->wake();
  return hit;
}

// Sends the given bytes in place of generated content, stamped with the device time, which is read
// anew for each stream.
kivo::Result<std::size_t, std::string> Device::send_message(std::string_view path, std::vector<std::uint8_t> bytes) {
  std::size_t hit = 0;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [sid, s] : impl_->streams) {
      if (s.publish || impl_->res[s.res].path != path) continue;
      impl_->send_stream_message(s, impl_->device_us(), bytes);
      ++hit;
    }
  }
  if (hit == 0) return kivo::err(fmt::format("no active stream '{}'", path));
  impl_->wake();
  return hit;
}

// Switches a replay resource to new payloads while its streams stay open. Empty payloads, an
// unknown path and a resource with another pattern are refused before anything is changed.
kivo::Result<kivo::Unit, std::string> Device::set_replay(std::string_view path,
                                                         std::shared_ptr<const ReplayPayloads> payloads,
                                                         std::optional<Clock::time_point> epoch,
                                                         std::uint16_t replay_hz) {
  if (!payloads || payloads->empty()) return kivo::err(std::string("the replay file holds no payload"));
  std::lock_guard lock(impl_->mu);
  ResourceRt* r = impl_->find_resource(path);
  if (r == nullptr) return kivo::err(fmt::format("no resource '{}'", path));
  if (impl_->opt.profile.resources[r->spec].stream.pattern != Pattern::Replay) {
    return kivo::err(fmt::format("'{}' is not a replay stream", path));
  }
  r->replay = std::move(payloads);
  r->replay_epoch = epoch.value_or(Clock::now());
  // A replay rate from the caller counts just when the profile has one as well. With 100 in the
  // profile, an argument of 0 gives 100 and 500 gives 500; with 0 in the profile the argument is
  // ignored.
  if (const auto profile_hz = impl_->opt.profile.resources[r->spec].stream.replay_hz; profile_hz != 0) {
    r->replay_hz = replay_hz != 0 ? replay_hz : profile_hz;
  }
  // Streams name their resource by its position in res, so the pointer is turned back into an
  // index to find them.
  const auto index = static_cast<std::size_t>(r - impl_->res.data());
  const auto now = Clock::now();
  for (auto& [sid, s] : impl_->streams) {
    if (s.res != index) continue;
    // The counter is not reset; its present value becomes the base for the new payloads. The next
    // due time is computed again from the new epoch and rate.
    s.replay_base = s.counter;
    s.next_due = impl_->sample_due(*r, now);
  }
  return kivo::Unit{};
}

void Device::unplug() {
  std::lock_guard lock(impl_->mu);
  impl_->close_pty();
}

// Also ends silence and endless pages. The clock skew and any replay stay as they are.
void Device::clear_faults() {
  std::lock_guard lock(impl_->mu);
  impl_->rules.clear();
  impl_->fragment_faults.clear();
  impl_->endless_pages = false;
  impl_->silent = false;
  impl_->silent_until.reset();
}

void Device::set_clock_skew(std::int64_t us) {
  std::lock_guard lock(impl_->mu);
  impl_->skew_us = us;
}

std::optional<std::vector<std::uint8_t>> Device::value(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  const ResourceRt* r = impl_->find_resource(path);
  if (r == nullptr) return std::nullopt;
  return r->value;
}

// Stores the bytes as they come, without checking their length here, and sends nothing to the
// client.
kivo::Result<kivo::Unit, std::string> Device::set_value(std::string_view path, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(impl_->mu);
  ResourceRt* r = impl_->find_resource(path);
  if (r == nullptr) return kivo::err(fmt::format("no resource '{}'", path));
  r->value = std::move(bytes);
  return kivo::Unit{};
}

std::vector<RecordedFrame> Device::frames() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->record.begin(), impl_->record.end()};
}

// The predicate runs for each recorded frame with the lock held, so it should be quick and must
// not call back into the device.
std::vector<RecordedFrame> Device::frames(const FramePredicate& pred) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedFrame> out;
  for (const auto& f : impl_->record) {
    if (pred(f)) out.push_back(f);
  }
  return out;
}

std::size_t Device::count(const FramePredicate& pred) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->record.begin(), impl_->record.end(), pred));
}

// Searches the whole record before it waits, so a frame recorded earlier matches at once; call
// clear_record first to wait for a new one. A time-out gives nullopt.
std::optional<RecordedFrame> Device::wait_frame(const FramePredicate& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  std::optional<RecordedFrame> found;
  impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& f : impl_->record) {
      if (pred(f)) {
        // Copied while the lock is held, because the record can change as soon as it is released.
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Frames recorded before the call count too, and n = 0 succeeds at once. False means that fewer
// than n matched when the time ran out.
bool Device::wait_count(const FramePredicate& pred, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->record.begin(), impl_->record.end(), pred)) >= n;
  });
}

// Resets what was observed: frames, statistics, executions and published messages. The session,
// the streams with their sent counts, and the fault rules stay.
void Device::clear_record() {
  std::lock_guard lock(impl_->mu);
  impl_->record.clear();
  impl_->st = Stats{};
  impl_->execs.clear();
  impl_->pubs.clear();
}

Stats Device::stats() const {
  std::lock_guard lock(impl_->mu);
  return impl_->st;
}

// The applied offset is kept by the device and not in the session object, so it is added here.
std::optional<SessionInfo> Device::session() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->session) return std::nullopt;
  const Session& s = *impl_->session;
  return SessionInfo{s.id, s.peer.link, s.heartbeat_interval_ms, s.session_timeout_count, impl_->applied_offset_us};
}

std::vector<StreamInfo> Device::streams() const {
  std::lock_guard lock(impl_->mu);
  std::vector<StreamInfo> out;
  for (const auto& [id, s] : impl_->streams) {
    const ResourceRt& r = impl_->res[s.res];
    out.push_back({id, r.path, r.node_id, s.publish, r.rate_hz, s.sent});
  }
  return out;
}

std::vector<Execution> Device::executions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->execs;
}

std::vector<PublishedMessage> Device::published() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pubs;
}

}  // namespace kivo_devsim
