// KIVO_TRY in plain functions and KIVO_CO_TRY in tasks: the value comes out,
// the error leaves the function unchanged or converted with map_err.
#include <memory>
#include <string>
#include <string_view>

#include "kivo_core/result.hpp"
#include "rt_test_util.hpp"

namespace kivo::rt::testing {
namespace {

enum class ParseError { Empty, NotADigit };
// A type of its own, so a result carrying it shows that map_err ran before the error left the
// function. The defaulted equality lets EXPECT_EQ compare it.
struct WrappedError {
  ParseError cause;
  bool operator==(const WrappedError&) const = default;
};

// Counts the call before any check, so failing inputs count too and a test can tell how often the
// macro's argument was evaluated. Only the first character is read: "4" gives '4' - '0' = 4, and
// "42" would give 4 as well.
Result<int, ParseError> digit(std::string_view s, int* calls) {
  ++*calls;
  if (s.empty()) return kivo::err(ParseError::Empty);
  if (s[0] < '0' || s[0] > '9') return kivo::err(ParseError::NotADigit);
  return s[0] - '0';
}

// Different value type from the callee: only the error passes through.
Result<std::string, ParseError> twice(std::string_view s, int* calls) {
  const int d = KIVO_TRY(digit(s, calls));
  return std::to_string(d * 2);
}

Result<std::string, WrappedError> twice_wrapped(std::string_view s, int* calls) {
  const int d = KIVO_TRY(digit(s, calls).map_err([](ParseError e) { return WrappedError{e}; }));
  return std::to_string(d * 2);
}

// Takes the string by value so the coroutine frame owns the text across suspension; a view could
// outlive its source. The counter is a plain pointer and must outlive the task.
Task<Result<int, ParseError>> digit_task(std::string s, int* calls) { co_return digit(s, calls); }

using TaskOut = Result<std::string, ParseError>;  // tasks often name their output
Task<TaskOut> twice_task(std::string s, int* calls) {
  auto r = co_await digit_task(std::move(s), calls);
  const int d = KIVO_CO_TRY(std::move(r));
  co_return TaskOut(std::to_string(d * 2));
}

Task<Result<std::string, WrappedError>> twice_wrapped_task(std::string s, int* calls) {
  auto r = co_await digit_task(std::move(s), calls);
  const int d = KIVO_CO_TRY(std::move(r).map_err([](ParseError e) { return WrappedError{e}; }));
  co_return std::to_string(d * 2);
}

// value is read only when ok is true and error only when it is false. The {} in the "4" row is
// ParseError::Empty, which is never compared.
struct Case {
  const char* input;
  bool ok;
  std::string value;
  ParseError error;
};
const Case kCases[] = {
    {"4", true, "8", {}},
    {"", false, "", ParseError::Empty},
    {"x", false, "", ParseError::NotADigit},
};

TEST(TryTest, PlainFunctionsYieldTheValueOrReturnTheError) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    int calls = 0;
    auto r = twice(c.input, &calls);
    // A macro that expanded its argument twice would leave 2 here.
    EXPECT_EQ(calls, 1);
    // Must be an ASSERT: the branch below picks value() or error() from c.ok, not from r.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value(), c.value);
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    auto w = twice_wrapped(c.input, &calls);
    ASSERT_EQ(w.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(w.error(), WrappedError{c.error});
    }
  }
}

TEST(TryTest, TasksYieldTheValueOrReturnTheError) {
  auto made = Runtime::current_thread();
  ASSERT_TRUE(made.ok());
  auto rt = std::move(made).value();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    int calls = 0;
    auto r = rt.block_on(twice_task(c.input, &calls));
    // Two layers: the outer result is block_on's own, the inner one is what the task returned.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(r.value().ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value().value(), c.value);
    } else {
      EXPECT_EQ(r.value().error(), c.error);
    }
    auto w = rt.block_on(twice_wrapped_task(c.input, &calls));
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w.value().ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(w.value().error(), WrappedError{c.error});
    }
  }
}

TEST(TryTest, MoveOnlyValuesAreMovedOut) {
  auto make = [](bool ok) -> Result<std::unique_ptr<int>, ParseError> {
    if (!ok) return kivo::err(ParseError::Empty);
    return std::make_unique<int>(7);
  };
  auto use = [&](bool ok) -> Result<int, ParseError> {
    std::unique_ptr<int> p = KIVO_TRY(make(ok));
    return *p;
  };
  // The outer parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(use(true), (Result<int, ParseError>(7)));
  EXPECT_EQ(use(false), (Result<int, ParseError>(kivo::err(ParseError::Empty))));
}

}  // namespace
}  // namespace kivo::rt::testing
