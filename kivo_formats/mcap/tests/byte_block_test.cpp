// The pool that hands chunk buffers from one writer to the next: the
// smallest kept block that is large enough, a bound on what it keeps, and
// bigger blocks kept in place of smaller ones.
#include "byte_block.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kivo_mcap::detail {
namespace {

TEST(BlockPool, TakesTheSmallestKeptBlockThatIsLargeEnough) {
  BlockPool pool(1000);
  ByteBlock small = ByteBlock::allocate(100);
  ByteBlock large = ByteBlock::allocate(400);
  const std::uint8_t* const small_at = small.data.get();
  const std::uint8_t* const large_at = large.data.get();
  pool.give(std::move(large));
  pool.give(std::move(small));
  EXPECT_EQ(pool.kept(), 500u);

  ByteBlock a = pool.take(50);
  EXPECT_EQ(a.data.get(), small_at);
  EXPECT_EQ(a.capacity, 100u);
  ByteBlock b = pool.take(50);
  EXPECT_EQ(b.data.get(), large_at);
  EXPECT_EQ(pool.kept(), 0u);
  // Nothing kept: a new block of exactly the size asked.
  ByteBlock c = pool.take(700);
  EXPECT_EQ(c.capacity, 700u);
  pool.give(ByteBlock{});  // an empty block is not kept
  EXPECT_EQ(pool.kept(), 0u);
}

TEST(BlockPool, KeepsNoMoreThanItsBound) {
  struct Case {
    const char* what;
    std::vector<std::size_t> kept_before;
    std::size_t given;
    std::vector<std::size_t> kept_after;  // capacities, in take() order
  };
  const Case cases[] = {
      {"fits beside the others", {300, 300}, 400, {300, 300, 400}},
      {"larger than the bound", {}, 1001, {}},
      {"smaller ones make room for it", {200, 300, 400}, 600, {400, 600}},
      {"no smaller one to drop", {600}, 500, {600}},
      {"exactly the bound", {}, 1000, {1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BlockPool pool(1000);
    for (const std::size_t n : c.kept_before) pool.give(ByteBlock::allocate(n));
    pool.give(ByteBlock::allocate(c.given));
    std::size_t total = 0;
    for (const std::size_t n : c.kept_after) total += n;
    EXPECT_EQ(pool.kept(), total);
    for (const std::size_t n : c.kept_after) EXPECT_EQ(pool.take(1).capacity, n);
    EXPECT_EQ(pool.kept(), 0u);
  }
}

}  // namespace
}  // namespace kivo_mcap::detail
