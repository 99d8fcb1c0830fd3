// One visitor out of several lambdas, for std::visit over a variant.
#pragma once

namespace kivo_core {

template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

}  // namespace kivo_core
