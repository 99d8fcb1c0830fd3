// The round trip of a reader of text documents and its writer: what the
// reader accepts, the writer must write (it fails only for texts that are not
// UTF-8, which the reader must not have accepted), the text must read again
// as the same value, and writing that again must give the same text.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string_view>

template <class Read, class Write>
void check_text_round_trip(const std::uint8_t* data, std::size_t size, Read read, Write write) {
  auto value = read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return;
  auto text = write(*value);
  if (!text) std::abort();
  auto again = read(*text);
  if (!again || *again != *value) std::abort();
  auto text_again = write(*again);
  if (!text_again || *text_again != *text) std::abort();
}
