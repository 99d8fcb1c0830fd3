// The UsbBackend over libusb-1.0. Transfers are asynchronous libusb
// transfers; a waiting thread runs libusb's event handling itself until its
// transfer completed or its deadline passed. libusb reports no missing usbfs
// of its own, so the listing looks for the directory first.
#include <libusb.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "kivo_hand/transport/usb/usb_backend.hpp"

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

UsbFailureKind status_kind(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_CANCELLED: return UsbFailureKind::Cancelled;
    case LIBUSB_TRANSFER_STALL: return UsbFailureKind::Stall;
    case LIBUSB_TRANSFER_NO_DEVICE: return UsbFailureKind::Disconnected;
    case LIBUSB_TRANSFER_ERROR: return UsbFailureKind::Fault;
    default: return UsbFailureKind::Other;
  }
}

class LibusbTransfer final : public UsbTransfer {
 public:
  LibusbTransfer(libusb_context* ctx, libusb_device_handle* handle, std::uint8_t endpoint,
                 std::vector<std::uint8_t> buffer)
      : ctx_(ctx), buffer_(std::move(buffer)), transfer_(libusb_alloc_transfer(0)) {
    if (!transfer_) {
      fail_now(UsbFailureKind::Other, libusb_strerror(LIBUSB_ERROR_NO_MEM));
      return;
    }
    libusb_fill_bulk_transfer(transfer_, handle, endpoint, buffer_.data(), static_cast<int>(buffer_.size()),
                              &LibusbTransfer::on_done, this, 0);
    if (const int rc = libusb_submit_transfer(transfer_); rc != 0) {
      fail_now(rc == LIBUSB_ERROR_NO_DEVICE ? UsbFailureKind::Disconnected : UsbFailureKind::Other,
               libusb_strerror(static_cast<libusb_error>(rc)));
    }
  }
  ~LibusbTransfer() override {
    cancel();
    if (transfer_) libusb_free_transfer(transfer_);
  }

  bool wait_until(std::chrono::steady_clock::time_point deadline) override {
    while (!completed_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      libusb_handle_events_timeout_completed(ctx_, &tv, &completed_);
    }
    return true;
  }
  void cancel() override {
    if (completed_) return;
    libusb_cancel_transfer(transfer_);
    wait_until(std::chrono::steady_clock::now() + kCancelWait);
  }
  bool failed() const override { return failed_; }
  UsbFailureKind failure_kind() const override { return kind_; }
  std::string failure_text() const override { return text_; }
  std::span<const std::uint8_t> received() const override { return {buffer_.data(), received_}; }

 private:
  static void LIBUSB_CALL on_done(libusb_transfer* t) {
    auto* self = static_cast<LibusbTransfer*>(t->user_data);
    if (t->status != LIBUSB_TRANSFER_COMPLETED) {
      self->failed_ = true;
      self->kind_ = status_kind(t->status);
      self->text_ = status_text(t->status);
    }
    self->received_ = static_cast<std::size_t>(t->actual_length);
    self->completed_ = 1;
  }
  void fail_now(UsbFailureKind kind, std::string text) {
    failed_ = true;
    kind_ = kind;
    text_ = std::move(text);
    completed_ = 1;
  }

  libusb_context* ctx_;
  std::vector<std::uint8_t> buffer_;
  libusb_transfer* transfer_;
  int completed_ = 0;  // libusb's completion flag for its event handling
  bool failed_ = false;
  UsbFailureKind kind_ = UsbFailureKind::Other;
  std::string text_;
  std::size_t received_ = 0;
};

class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(libusb_context* ctx, libusb_device_handle* handle, int interface)
      : ctx_(ctx), handle_(handle), interface_(interface) {}
  ~LibusbDevice() override {
    libusb_release_interface(handle_, interface_);
    libusb_close(handle_);
  }
  std::unique_ptr<UsbTransfer> submit_out(std::uint8_t endpoint, std::span<const std::uint8_t> bytes) override {
    return std::make_unique<LibusbTransfer>(ctx_, handle_, endpoint,
                                            std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  std::unique_ptr<UsbTransfer> submit_in(std::uint8_t endpoint, std::size_t length) override {
    return std::make_unique<LibusbTransfer>(ctx_, handle_, endpoint, std::vector<std::uint8_t>(length));
  }

 private:
  libusb_context* ctx_;
  libusb_device_handle* handle_;
  int interface_;
};

class LibusbBackend final : public UsbBackend {
 public:
  ~LibusbBackend() override {
    if (ctx_) libusb_exit(ctx_);
  }

  kivo::Result<std::vector<UsbDeviceRecord>, HandTransportError> list() override {
    std::vector<UsbDeviceRecord> out;
    std::error_code ec;
    if (!std::filesystem::exists(kUsbfsDirectory, ec)) return out;
    if (auto ready = init(); !ready) return kivo::err(std::move(ready).error());
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &devices);
    if (n < 0) return kivo::err(io(static_cast<int>(n)));
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor desc{};
      if (libusb_get_device_descriptor(devices[i], &desc) != 0) continue;
      UsbDeviceRecord r;
      r.vid = desc.idVendor;
      r.pid = desc.idProduct;
      r.bus = libusb_get_bus_number(devices[i]);
      r.address = libusb_get_device_address(devices[i]);
      libusb_device_handle* h = nullptr;
      if (desc.iSerialNumber != 0 && libusb_open(devices[i], &h) == 0) {
        unsigned char text[256] = {};
        const int len = libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, text, sizeof text);
        if (len > 0) r.serial.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
        libusb_close(h);
      }
      out.push_back(std::move(r));
    }
    libusb_free_device_list(devices, 1);
    return out;
  }

  kivo::Result<std::unique_ptr<UsbDevice>, HandTransportError> open(const UsbDeviceRecord& device,
                                                                    int interface) override {
    if (auto ready = init(); !ready) return kivo::err(std::move(ready).error());
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &devices);
    if (n < 0) return kivo::err(io(static_cast<int>(n)));
    libusb_device_handle* handle = nullptr;
    int rc = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < n; ++i) {
      if (libusb_get_bus_number(devices[i]) == device.bus && libusb_get_device_address(devices[i]) == device.address) {
        rc = libusb_open(devices[i], &handle);
        break;
      }
    }
    libusb_free_device_list(devices, 1);
    if (rc != 0) return kivo::err(open_error(rc));
    libusb_set_auto_detach_kernel_driver(handle, 1);
    if (rc = libusb_claim_interface(handle, interface); rc != 0) {
      libusb_close(handle);
      return kivo::err(open_error(rc));
    }
    return std::unique_ptr<UsbDevice>(new LibusbDevice(ctx_, handle, interface));
  }

 private:
  static HandTransportError io(int rc) {
    return HandTransportError::Io{libusb_strerror(static_cast<libusb_error>(rc))};
  }
  static HandTransportError open_error(int rc) {
    if (rc == LIBUSB_ERROR_BUSY) return HandTransportError::Busy{};
    if (rc == LIBUSB_ERROR_NOT_FOUND || rc == LIBUSB_ERROR_NO_DEVICE) return HandTransportError::NotFound{};
    return io(rc);
  }
  kivo::Result<kivo::Unit, HandTransportError> init() {
    std::call_once(init_once_, [&] { init_rc_ = libusb_init(&ctx_); });
    if (init_rc_ != 0) return kivo::err(io(init_rc_));
    return kivo::Unit{};
  }

  std::once_flag init_once_;
  int init_rc_ = 0;
  libusb_context* ctx_ = nullptr;
};

}  // namespace

std::shared_ptr<UsbBackend> libusb_backend() {
  static const auto backend = std::make_shared<LibusbBackend>();
  return backend;
}

}  // namespace kivo_hand
