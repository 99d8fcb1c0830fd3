// Typed subscriptions: a raw subscription whose callback is the record's
// trampoline, with the typed callback and its user data in a two-word box
// that the subscription's close hook frees after the pump has ended.
#pragma once

#include <cstdint>
#include <memory>

#include "frame/call_frame.hpp"
#include "pubsub/open.hpp"
#include "pubsub/pump.hpp"
#include "records/decoders.hpp"

namespace kivo_sdk_c {

template <class Rec>
struct TypedBox {
  typename records::TypedRecord<Rec>::Callback cb = nullptr;
  void* user_data = nullptr;
};

// A KivoSubCallback: decodes each payload into Rec and calls the box's
// typed callback; `reserved` and `lagged` are not passed on.
template <class Rec>
void typed_sub_trampoline(std::uint8_t status, const std::uint8_t* data, std::size_t len, std::uint64_t /*reserved*/,
                          std::uint64_t /*lagged*/, void* user_data) {
  const auto* box = static_cast<const TypedBox<Rec>*>(user_data);
  if (box == nullptr || box->cb == nullptr) return;
  records::decode_and_call<Rec>(status, data, len, box->cb, box->user_data);
}

// Whether a typed subscribe function takes a device handle.
enum class TypedScope : std::uint8_t { Global, Device };

// The body of every typed subscribe function; `fn` names it in the messages.
// The arguments are checked in the order out_sub, callback, device.
template <class Rec>
std::int32_t typed_subscribe(const char* fn, TypedScope scope, const KivoDevice* dev, const char* topic,
                             typename records::TypedRecord<Rec>::Callback cb, void* user_data,
                             KivoSubscription** out_sub) {
  if (out_sub == nullptr) return fail(kErrInvalidArg, std::string(fn) + ": NULL out_sub");
  if (cb == nullptr) return fail(kErrInvalidArg, std::string(fn) + ": NULL callback");
  if (scope == TypedScope::Device && dev == nullptr) return fail(kErrInvalidArg, std::string(fn) + ": NULL device");
  auto box = std::make_unique<TypedBox<Rec>>(TypedBox<Rec>{cb, user_data});
  const std::int32_t st = open_subscription(dev, topic, &typed_sub_trampoline<Rec>, box.get(), out_sub);
  if (st != kOk) return st;
  std::shared_ptr<SubscriptionRecord> keep = (*out_sub)->object;
  attach_close_hook(*keep, [b = box.release()] { delete b; });
  return kOk;
}

}  // namespace kivo_sdk_c
