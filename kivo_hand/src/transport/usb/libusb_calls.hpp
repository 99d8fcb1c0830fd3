// The libusb-1.0 calls the USB adapter makes, behind one interface, so that
// tests can run the adapter over a fake library. The system's calls forward
// to libusb one to one.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "kivo_hand/transport/usb/usb_backend.hpp"

namespace kivo_hand {

class LibusbCalls {
 public:
  virtual ~LibusbCalls() = default;
  virtual int init(libusb_context** ctx) = 0;
  virtual void exit(libusb_context* ctx) = 0;
  virtual ssize_t get_device_list(libusb_context* ctx, libusb_device*** list) = 0;
  virtual void free_device_list(libusb_device** list, int unref) = 0;
  virtual int get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) = 0;
  virtual std::uint8_t get_bus_number(libusb_device* dev) = 0;
  virtual std::uint8_t get_device_address(libusb_device* dev) = 0;
  virtual int open(libusb_device* dev, libusb_device_handle** handle) = 0;
  virtual void close(libusb_device_handle* handle) = 0;
  virtual int get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index, unsigned char* data,
                                          int length) = 0;
  virtual int set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) = 0;
  virtual int claim_interface(libusb_device_handle* handle, int interface) = 0;
  virtual int release_interface(libusb_device_handle* handle, int interface) = 0;
  virtual libusb_transfer* alloc_transfer(int iso_packets) = 0;
  virtual void free_transfer(libusb_transfer* transfer) = 0;
  virtual int submit_transfer(libusb_transfer* transfer) = 0;
  virtual int cancel_transfer(libusb_transfer* transfer) = 0;
  virtual int handle_events_timeout_completed(libusb_context* ctx, timeval* tv, int* completed) = 0;
  virtual const char* strerror(int code) = 0;
};

std::shared_ptr<LibusbCalls> system_libusb_calls();

// The adapter over `calls`; `usbfs_directory` is where the listing looks
// for the USB device directory first.
std::shared_ptr<UsbBackend> libusb_backend(std::shared_ptr<LibusbCalls> calls, std::string usbfs_directory);

}  // namespace kivo_hand
