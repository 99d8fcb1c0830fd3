#include "kivo_zenoh/key_expr.hpp"

#include <vector>

namespace kivo::zenoh {
namespace {

std::vector<std::string_view> split_chunks(std::string_view text) {
  std::vector<std::string_view> chunks;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      chunks.push_back(text.substr(start));
      return chunks;
    }
    chunks.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

bool is_verbatim(std::string_view chunk) { return !chunk.empty() && chunk.front() == '@'; }

// Two single chunks, neither of them "**".
bool chunks_intersect(std::string_view a, std::string_view b) {
  if (is_verbatim(a) || is_verbatim(b)) return a == b;
  return a == "*" || b == "*" || a == b;
}

}  // namespace

Result<KeyExpr> KeyExpr::make(std::string_view text) {
  auto refuse = [&](std::string_view why) {
    return make_error("invalid key expression '" + std::string(text) + "': " + std::string(why));
  };
  if (text.empty()) return refuse("empty");
  auto chunks = split_chunks(text);
  for (auto c : chunks) {
    if (c.empty()) return refuse("empty chunk");
    for (char ch : {'#', '?', '$'}) {
      if (c.find(ch) != std::string_view::npos) return refuse(std::string("forbidden character '") + ch + "'");
    }
    if (c.find('*') != std::string_view::npos && c != "*" && c != "**") {
      return refuse("a wildcard must be a whole chunk");
    }
  }
  // Canonical form: within a run of wildcard chunks holding at least one "**",
  // the "*" chunks come first and a single "**" closes the run.
  std::string out;
  auto append = [&](std::string_view c) {
    if (!out.empty()) out += '/';
    out += c;
  };
  for (std::size_t i = 0; i < chunks.size();) {
    if (chunks[i] != "*" && chunks[i] != "**") {
      append(chunks[i++]);
      continue;
    }
    std::size_t stars = 0;
    bool any = false;
    for (; i < chunks.size() && (chunks[i] == "*" || chunks[i] == "**"); ++i) {
      if (chunks[i] == "*") ++stars;
      else any = true;
    }
    for (std::size_t k = 0; k < stars; ++k) append("*");
    if (any) append("**");
  }
  return KeyExpr(std::move(out));
}

bool KeyExpr::intersects(const KeyExpr& other) const {
  const auto a = split_chunks(text_);
  const auto b = split_chunks(other.text_);
  const std::size_t n = a.size(), m = b.size();
  // meet[i][j]: the tails a[i..] and b[j..] have a key in common. Filled from the ends.
  std::vector<std::vector<char>> meet(n + 1, std::vector<char>(m + 1, 0));
  meet[n][m] = 1;
  for (std::size_t i = n + 1; i-- > 0;) {
    for (std::size_t j = m + 1; j-- > 0;) {
      if (i == n && j == m) continue;
      bool r = false;
      if (i < n && a[i] == "**") {
        // "**" matches nothing more, or swallows b's next chunk unless that one is verbatim.
        r = meet[i + 1][j] || (j < m && !is_verbatim(b[j]) && meet[i][j + 1]);
      }
      if (!r && j < m && b[j] == "**") {
        r = meet[i][j + 1] || (i < n && !is_verbatim(a[i]) && meet[i + 1][j]);
      }
      if (!r && i < n && j < m && a[i] != "**" && b[j] != "**") {
        r = chunks_intersect(a[i], b[j]) && meet[i + 1][j + 1];
      }
      meet[i][j] = r;
    }
  }
  return meet[0][0];
}

}  // namespace kivo::zenoh
