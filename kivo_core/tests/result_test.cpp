// Result's storage: every copy, move, assignment and destruction keeps exactly
// one live value or error, on the side it came from, and drops it once.
#include "kivo_core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

namespace {

using kivo::Result;

// Counts the instances alive, so a leak or a second destruction shows.
struct Tracked {
  // Static, so the count runs across tests; an instance left over in one would fail the later ones
  // of the fixture too.
  static inline int alive = 0;
  std::string text;
  explicit Tracked(std::string t) : text(std::move(t)) { ++alive; }
  Tracked(const Tracked& o) : text(o.text) { ++alive; }
  // A moved-from instance still counts as alive, because its destructor will run as well.
  Tracked(Tracked&& o) noexcept : text(std::move(o.text)) { ++alive; }
  // Assignment replaces the text only; no instance comes or goes, so the count stays as it is.
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) noexcept = default;
  ~Tracked() { --alive; }
  bool operator==(const Tracked& o) const { return text == o.text; }
};

using R = Result<Tracked, std::string>;

R value_of(const char* t) { return Tracked{t}; }
R error_of(const char* t) { return kivo::err(std::string(t)); }

class ResultStorage : public ::testing::Test {
 protected:
  // Runs once the locals of the test body are gone, so a count other than 0 is a real imbalance.
  void TearDown() override { EXPECT_EQ(Tracked::alive, 0) << "an instance leaked or was destroyed twice"; }
};

TEST_F(ResultStorage, CopyAndMoveKeepTheSideAndTheContent) {
  for (const R& source : {value_of("v"), error_of("e")}) {
    R copy(source);
    // The move takes from a second copy, so source stays intact for the comparisons below.
    R temporary(source);
    R moved(std::move(temporary));
    for (const R* r : {&copy, &moved}) {
      ASSERT_EQ(r->ok(), source.ok());
      if (source.ok()) EXPECT_EQ(r->value().text, "v");
      else EXPECT_EQ(r->error(), "e");
      EXPECT_EQ(*r, source);
    }
  }
}

// Every pairing of sides, by copy and by move.
TEST_F(ResultStorage, AssignmentAcrossAndWithinSides) {
  struct Case {
    bool target_ok;
    bool source_ok;
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    for (const bool by_move : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "target ok " << c.target_ok << ", source ok " << c.source_ok
                                        << (by_move ? ", moved" : ", copied"));
      R target = c.target_ok ? value_of("old") : error_of("old");
      R source = c.source_ok ? value_of("new") : error_of("new");
      if (by_move) target = std::move(source);
      else target = source;
      ASSERT_EQ(target.ok(), c.source_ok);
      EXPECT_EQ(c.source_ok ? target.value().text : target.error(), "new");
      // A moved-from source keeps its side and therefore its instance. Value onto error leaves 1 +
      // 1 = 2 alive; error onto value leaves 0, as the old value must be destroyed.
      EXPECT_EQ(Tracked::alive, (c.source_ok ? 1 : 0) + (source.ok() ? 1 : 0));
    }
  }
}

TEST_F(ResultStorage, SelfAssignmentKeepsTheContent) {
  R r = value_of("v");
  // The const reference selects copy assignment; destroying the old content before copying it
  // would lose the text.
  const R& same = r;
  r = same;
  EXPECT_EQ(r.value().text, "v");
  EXPECT_EQ(Tracked::alive, 1);
}

TEST_F(ResultStorage, ComparesSideFirstThenContent) {
  EXPECT_EQ(value_of("a"), value_of("a"));
  EXPECT_NE(value_of("a"), value_of("b"));
  // Equal text on different sides still compares unequal.
  EXPECT_NE(value_of("a"), error_of("a"));
  EXPECT_EQ(error_of("a"), error_of("a"));
}

TEST(ResultTraits, PlainContentsKeepResultTrivialAndMoveOnlyContentsKeepItMoveOnly) {
  // The static_asserts are settled when the test compiles; only the owner and taken lines below
  // run.
  static_assert(std::is_trivially_copyable_v<Result<int, int>>);
  static_assert(std::is_trivially_destructible_v<Result<int, int>>);
  static_assert(!std::is_trivially_copyable_v<Result<std::string, int>>);
  static_assert(!std::is_copy_constructible_v<Result<std::unique_ptr<int>, int>>);
  static_assert(std::is_nothrow_move_constructible_v<Result<std::unique_ptr<int>, std::string>>);
  Result<std::unique_ptr<int>, int> owner = std::make_unique<int>(7);
  Result<std::unique_ptr<int>, int> taken = std::move(owner);
  EXPECT_EQ(*taken.value(), 7);
}

}  // namespace
