// The UsbBackend over libusb-1.0. Transfers are asynchronous libusb
// transfers; a waiting thread runs libusb's event handling itself until its
// transfer completed or its deadline passed. libusb reports no missing usbfs
// of its own, so the listing looks for the directory first. Every libusb
// call goes through LibusbCalls.
//
// A transfer released while still in flight is cancelled; when the
// cancellation has not come back within its second the transfer and its
// buffer are left to its completion callback, which frees them: libusb
// may still write into them until then.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "transport/usb/libusb_calls.hpp"

namespace kivo_hand {

namespace {

constexpr const char* kUsbfsDirectory = "/dev/bus/usb";
// How long a cancellation may take to come back.
constexpr std::chrono::seconds kCancelWait{1};

std::string status_text(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    default: return "LIBUSB_TRANSFER_UNKNOWN";
  }
}

// A timeout or an overflow ends up as Other. UsbHandTransport probes for the device to settle what
// Cancelled and Other mean, so the choice here affects whether a failure can become Disconnected.
UsbFailureKind status_kind(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_CANCELLED: return UsbFailureKind::Cancelled;
    case LIBUSB_TRANSFER_STALL: return UsbFailureKind::Stall;
    case LIBUSB_TRANSFER_NO_DEVICE: return UsbFailureKind::Disconnected;
    case LIBUSB_TRANSFER_ERROR: return UsbFailureKind::Fault;
    default: return UsbFailureKind::Other;
  }
}

// What a transfer shares with its completion callback. Owned by the
// LibusbTransfer until it is released in flight; then by the callback.
struct Flight {
  // Held here because a Flight left to its callback outlives the LibusbTransfer and still needs
  // free_transfer.
  std::shared_ptr<LibusbCalls> calls;
  // libusb works directly on this storage, so it must not be resized while the transfer is
  // submitted.
  std::vector<std::uint8_t> buffer;
  libusb_transfer* transfer = nullptr;
  std::mutex m;
  int completed = 0;      // libusb's completion flag for its event handling
  bool orphaned = false;  // under m: released before completion
  // The results from here down are written under m before completed becomes 1. The accessors read
  // them without the lock, so they count just after completion has been seen.
  bool failed = false;
  UsbFailureKind kind = UsbFailureKind::Other;
  std::string text;
  std::size_t received = 0;

  ~Flight() {
    if (transfer) calls->free_transfer(transfer);
  }
};

// One bulk transfer, submitted by its constructor. A failure to allocate or submit does not throw:
// it is recorded as a completed, failed transfer, so the first wait returns true and failed()
// reports it.
class LibusbTransfer final : public UsbTransfer {
 public:
  LibusbTransfer(std::shared_ptr<LibusbCalls> calls, libusb_context* ctx, libusb_device_handle* handle,
                 std::uint8_t endpoint, std::vector<std::uint8_t> buffer)
      : ctx_(ctx), f_(new Flight) {
    f_->calls = std::move(calls);
    f_->buffer = std::move(buffer);
    f_->transfer = f_->calls->alloc_transfer(0);
    if (!f_->transfer) {
      fail_now(UsbFailureKind::Other, f_->calls->strerror(LIBUSB_ERROR_NO_MEM));
      return;
    }
    // f_ travels as user_data, which is how the static on_done finds its state. The timeout of 0
    // sets no limit in libusb, so the deadline given to wait_until is the one that counts.
    libusb_fill_bulk_transfer(f_->transfer, handle, endpoint, f_->buffer.data(), static_cast<int>(f_->buffer.size()),
                              &LibusbTransfer::on_done, f_, 0);
    // A rejected submission gets no callback, so fail_now has to mark completion. Otherwise a wait
    // would run to its deadline and the destructor would leave the Flight to a callback that does
    // not come.
    if (const int rc = f_->calls->submit_transfer(f_->transfer); rc != 0) {
      fail_now(rc == LIBUSB_ERROR_NO_DEVICE ? UsbFailureKind::Disconnected : UsbFailureKind::Other,
               f_->calls->strerror(rc));
    }
  }
  ~LibusbTransfer() override {
    // Destroying a pending transfer can block for up to kCancelWait.
    cancel();
    {
      // Testing completed and setting orphaned under one lock leaves exactly one side to free the
      // Flight. If on_done came first it is deleted below; if not, on_done finds orphaned set and
      // deletes it.
      std::lock_guard lock(f_->m);
      if (!f_->completed) {
        // Still in flight: the callback frees it.
        f_->orphaned = true;
        return;
      }
    }
    delete f_;
  }

  bool wait_until(std::chrono::steady_clock::time_point deadline) override {
    // Completion is checked before the clock, so a finished transfer returns true even when the
    // deadline has passed. A pending one with a past deadline returns false without handling
    // events.
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      // Splits the time left into whole seconds and the rest: 1.5 s becomes 1 and 500000.
      timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      // Passing the flag lets libusb return early when another thread's event handling has
      // completed this transfer. The result can be ignored because the loop looks at the flag and
      // the clock again.
      f_->calls->handle_events_timeout_completed(ctx_, &tv, &f_->completed);
    }
    return true;
  }
  void cancel() override {
    if (done()) return;
    // This merely requests the cancellation; the end still arrives through on_done, which runs
    // during the wait below. The transfer may also finish normally in the meantime, so a cancelled
    // transfer need not be a failed one.
    f_->calls->cancel_transfer(f_->transfer);
    wait_until(std::chrono::steady_clock::now() + kCancelWait);
  }
  bool failed() const override { return f_->failed; }
  UsbFailureKind failure_kind() const override { return f_->kind; }
  std::string failure_text() const override { return f_->text; }
  // A view into the Flight's buffer, to be used while this object lives; it is empty until
  // completion.
  std::span<const std::uint8_t> received() const override { return {f_->buffer.data(), f_->received}; }

 private:
  bool done() const {
    std::lock_guard lock(f_->m);
    return f_->completed != 0;
  }
  // Runs in whichever thread is handling events for the context, not necessarily the one waiting
  // for this transfer.
  static void LIBUSB_CALL on_done(libusb_transfer* t) {
    auto* f = static_cast<Flight*>(t->user_data);
    // Copied out under the lock because the mutex is part of the Flight and must be unlocked
    // before the Flight is deleted. Once it is unlocked without being orphaned, the owner may
    // delete f, so f is not touched again.
    bool orphaned = false;
    {
      std::lock_guard lock(f->m);
      if (t->status != LIBUSB_TRANSFER_COMPLETED) {
        f->failed = true;
        f->kind = status_kind(t->status);
        f->text = status_text(t->status);
      }
      // Recorded for failed transfers too, which may have moved some of their bytes.
      f->received = static_cast<std::size_t>(t->actual_length);
      f->completed = 1;
      orphaned = f->orphaned;
    }
    if (orphaned) delete f;
  }
  void fail_now(UsbFailureKind kind, std::string text) {
    std::lock_guard lock(f_->m);
    f_->failed = true;
    f_->kind = kind;
    f_->text = std::move(text);
    f_->completed = 1;
  }

  libusb_context* ctx_;
  // A raw pointer, since either the destructor or on_done ends up deleting it.
  Flight* f_;
};

// Owns an open handle and its claimed interface. Transfers borrow the handle and the context, so
// they have to finish before the device is destroyed, and the device has to go before the backend
// exits the context.
class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(std::shared_ptr<LibusbCalls> calls, libusb_context* ctx, libusb_device_handle* handle, int interface)
      : calls_(std::move(calls)), ctx_(ctx), handle_(handle), interface_(interface) {}
  ~LibusbDevice() override {
    // The interface is released first because that call needs the handle still open.
    calls_->release_interface(handle_, interface_);
    calls_->close(handle_);
  }
  // The bytes are copied into the transfer, so the caller's span may end as soon as this returns.
  std::unique_ptr<UsbTransfer> submit_out(std::uint8_t endpoint, std::span<const std::uint8_t> bytes) override {
    return std::make_unique<LibusbTransfer>(calls_, ctx_, handle_, endpoint,
                                            std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  std::unique_ptr<UsbTransfer> submit_in(std::uint8_t endpoint, std::size_t length) override {
    return std::make_unique<LibusbTransfer>(calls_, ctx_, handle_, endpoint, std::vector<std::uint8_t>(length));
  }

 private:
  std::shared_ptr<LibusbCalls> calls_;
  libusb_context* ctx_;
  libusb_device_handle* handle_;
  int interface_;
};

// Starts libusb at the first list or open that needs it. Records carry plain values instead of
// libusb device pointers, so open has to list again and find the device by bus and address.
class LibusbBackend final : public UsbBackend {
 public:
  LibusbBackend(std::shared_ptr<LibusbCalls> calls, std::string usbfs_directory)
      : calls_(std::move(calls)), usbfs_directory_(std::move(usbfs_directory)) {}
  ~LibusbBackend() override {
    // ctx_ is still null when libusb was not started.
    if (ctx_) calls_->exit(ctx_);
  }

  kivo::Result<std::vector<UsbDeviceRecord>, HandTransportError> list() override {
    std::vector<UsbDeviceRecord> out;
    std::error_code ec;
    // Without the directory the result is an empty list, not an error, and libusb is not started.
    if (!std::filesystem::exists(usbfs_directory_, ec)) return out;
    if (auto ready = init(); !ready) return kivo::err(std::move(ready).error());
    libusb_device** devices = nullptr;
    const ssize_t n = calls_->get_device_list(ctx_, &devices);
    if (n < 0) return kivo::err(io(static_cast<int>(n)));
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor desc{};
      // A device whose descriptor cannot be read is left out and the listing goes on.
      if (calls_->get_device_descriptor(devices[i], &desc) != 0) continue;
      UsbDeviceRecord r;
      r.vid = desc.idVendor;
      r.pid = desc.idProduct;
      r.bus = calls_->get_bus_number(devices[i]);
      r.address = calls_->get_device_address(devices[i]);
      libusb_device_handle* h = nullptr;
      // Reading the serial number needs an open device, and index 0 means that it has none. If the
      // open or the read fails, the record stays in the list with an empty serial.
      if (desc.iSerialNumber != 0 && calls_->open(devices[i], &h) == 0) {
        unsigned char text[256] = {};
        const int len = calls_->get_string_descriptor_ascii(h, desc.iSerialNumber, text, sizeof text);
        if (len > 0) r.serial.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
        calls_->close(h);
      }
      out.push_back(std::move(r));
    }
    // The 1 also drops the list's reference on each device; the records hold copies, so nothing
    // points into the list afterwards.
    calls_->free_device_list(devices, 1);
    return out;
  }

  kivo::Result<std::unique_ptr<UsbDevice>, HandTransportError> open(const UsbDeviceRecord& device,
                                                                    int interface) override {
    if (auto ready = init(); !ready) return kivo::err(std::move(ready).error());
    libusb_device** devices = nullptr;
    const ssize_t n = calls_->get_device_list(ctx_, &devices);
    if (n < 0) return kivo::err(io(static_cast<int>(n)));
    libusb_device_handle* handle = nullptr;
    // Stays in place when no device has the recorded bus and address any more, which open_error
    // turns into Io.
    int rc = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < n; ++i) {
      // A device gets a new address when it is plugged in again, so the record should come from a
      // recent listing.
      if (calls_->get_bus_number(devices[i]) == device.bus &&
          calls_->get_device_address(devices[i]) == device.address) {
        rc = calls_->open(devices[i], &handle);
        break;
      }
    }
    // An open handle keeps its own reference to the device, so the list can go before the handle
    // is used.
    calls_->free_device_list(devices, 1);
    if (rc != 0) return kivo::err(open_error(rc));
    // Has to come before the claim, which then detaches a bound kernel driver; releasing the
    // interface attaches it again. The result is ignored because a driver still in the way makes
    // the claim fail.
    calls_->set_auto_detach_kernel_driver(handle, 1);
    if (rc = calls_->claim_interface(handle, interface); rc != 0) {
      // No LibusbDevice owns the handle yet, so it is closed by hand.
      calls_->close(handle);
      return kivo::err(open_error(rc));
    }
    return std::unique_ptr<UsbDevice>(new LibusbDevice(calls_, ctx_, handle, interface));
  }

 private:
  HandTransportError io(int rc) const { return HandTransportError::Io{calls_->strerror(rc)}; }
  // Opening or claiming: EBUSY is Busy; any other failure, a device gone
  // since the listing included, is Io with the library's text.
  HandTransportError open_error(int rc) const {
    if (rc == LIBUSB_ERROR_BUSY) return HandTransportError::Busy{};
    return io(rc);
  }
  kivo::Result<kivo::Unit, HandTransportError> init() {
    // The first caller initialises while concurrent ones wait. The result is kept, so a failure is
    // final for this backend and each later call reports it again.
    std::call_once(init_once_, [&] { init_rc_ = calls_->init(&ctx_); });
    if (init_rc_ != 0) return kivo::err(io(init_rc_));
    return kivo::Unit{};
  }

  std::shared_ptr<LibusbCalls> calls_;
  std::string usbfs_directory_;
  std::once_flag init_once_;
  int init_rc_ = 0;
  libusb_context* ctx_ = nullptr;
};

class SystemLibusb final : public LibusbCalls {
 public:
  int init(libusb_context** ctx) override { return libusb_init(ctx); }
  void exit(libusb_context* ctx) override { libusb_exit(ctx); }
  ssize_t get_device_list(libusb_context* ctx, libusb_device*** list) override {
    return libusb_get_device_list(ctx, list);
  }
  void free_device_list(libusb_device** list, int unref) override { libusb_free_device_list(list, unref); }
  int get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) override {
    return libusb_get_device_descriptor(dev, desc);
  }
  std::uint8_t get_bus_number(libusb_device* dev) override { return libusb_get_bus_number(dev); }
  std::uint8_t get_device_address(libusb_device* dev) override { return libusb_get_device_address(dev); }
  int open(libusb_device* dev, libusb_device_handle** handle) override { return libusb_open(dev, handle); }
  void close(libusb_device_handle* handle) override { libusb_close(handle); }
  int get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index, unsigned char* data,
                                  int length) override {
    return libusb_get_string_descriptor_ascii(handle, index, data, length);
  }
  int set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) override {
    return libusb_set_auto_detach_kernel_driver(handle, enable);
  }
  int claim_interface(libusb_device_handle* handle, int interface) override {
    return libusb_claim_interface(handle, interface);
  }
  int release_interface(libusb_device_handle* handle, int interface) override {
    return libusb_release_interface(handle, interface);
  }
  libusb_transfer* alloc_transfer(int iso_packets) override { return libusb_alloc_transfer(iso_packets); }
  void free_transfer(libusb_transfer* transfer) override { libusb_free_transfer(transfer); }
  int submit_transfer(libusb_transfer* transfer) override { return libusb_submit_transfer(transfer); }
  int cancel_transfer(libusb_transfer* transfer) override { return libusb_cancel_transfer(transfer); }
  int handle_events_timeout_completed(libusb_context* ctx, timeval* tv, int* completed) override {
    return libusb_handle_events_timeout_completed(ctx, tv, completed);
  }
  const char* strerror(int code) override { return libusb_strerror(static_cast<libusb_error>(code)); }
};

}  // namespace

std::shared_ptr<LibusbCalls> system_libusb_calls() {
  static const auto calls = std::make_shared<SystemLibusb>();
  return calls;
}

std::shared_ptr<UsbBackend> libusb_backend(std::shared_ptr<LibusbCalls> calls, std::string usbfs_directory) {
  return std::make_shared<LibusbBackend>(std::move(calls), std::move(usbfs_directory));
}

std::shared_ptr<UsbBackend> libusb_backend() {
  // Callers without their own calls share this one backend, and with it one libusb context. It
  // holds its own reference to the calls, so the order in which the two statics are destroyed does
  // not matter.
  static const auto backend = libusb_backend(system_libusb_calls(), kUsbfsDirectory);
  return backend;
}

}  // namespace kivo_hand
