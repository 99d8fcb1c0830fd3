// Handles: what the host holds of a long-lived SDK object. A handle is the
// address of a small heap cell owning one shared reference to the object; the
// host never sees the object's own address. Releasing the handle drops that
// reference, and the object is torn down when it was the last one (the SDK
// and running operations may hold others).
//
// Each handle kind is the C header's opaque struct, defined on this side as a
// cell of its object type:
//
//   struct KivoThing : kivo_sdk_c::HandleCell<kivo_sdk::Thing> {};
//
//   KivoThing* h = box_handle<KivoThing>(std::move(shared_thing));
//   kivo_sdk::Thing& t = handle_object(h);              // h checked non-NULL
//   std::shared_ptr<kivo_sdk::Thing> keep = h->object;  // work that may outlive h
//   release_handle(h);                                  // NULL is fine
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace kivo_sdk_c {

template <class Object>
struct HandleCell {
  using object_type = Object;
  std::shared_ptr<Object> object;
};

// A new handle holding `object` (the reference count is unchanged). Throws
// std::bad_alloc when memory runs out.
template <class Handle>
Handle* box_handle(std::shared_ptr<typename Handle::object_type> object) {
  static_assert(std::is_base_of_v<HandleCell<typename Handle::object_type>, Handle>);
  auto* h = new Handle{};
  h->object = std::move(object);
  return h;
}

template <class Handle>
typename Handle::object_type& handle_object(Handle* h) noexcept {
  return *h->object;
}

// Drops the handle's reference and frees the cell; NULL does nothing. Reports
// nothing and leaves the last error alone.
template <class Handle>
void release_handle(Handle* h) noexcept {
  delete h;
}

}  // namespace kivo_sdk_c
