/*
 * Checks the two texts of a McapError: to_string() gives the error's own line, and
 * error_chain_text() puts its causes behind it, outermost first, with a colon before each.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "kivo_mcap/error.hpp"

namespace kivo_mcap {
namespace {

TEST(McapErrorTest, ChainTextJoinsOwnTextAndCausesInOrder) {
  struct Case {
    McapError error;
    std::string own;
    std::string chain;
  };
  const Case cases[] = {
      {McapError::Io{"write MCAP output", {"short write", "No space left on device (os error 28)"}},
       "failed to write MCAP output",
       "failed to write MCAP output: short write: No space left on device (os error 28)"},
      {McapError::Compression{"LZ4", {"ERROR_dstMaxSize_tooSmall"}}, "LZ4 chunk compression failed",
       "LZ4 chunk compression failed: ERROR_dstMaxSize_tooSmall"},
      {McapError::UnknownChannel{7}, "channel 7 is not registered", "channel 7 is not registered"},
      {McapError::Finished{}, "the writer has already finished", "the writer has already finished"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.own);
    // UnknownChannel and Finished have no causes, so their chain equals their own text, with no
    // colon left at the end.
    EXPECT_EQ(error_chain_text(c.error), c.chain);
  }
}

TEST(McapErrorTest, IoCarriesTheSystemTextWithItsNumber) {
  // The expected wording and the number 2 are what Linux gives for ENOENT, so this check depends
  // on the platform.
  const McapError e = McapError::io("create /x/y.mcap", ENOENT);
  EXPECT_EQ(error_chain_text(e), "failed to create /x/y.mcap: No such file or directory (os error 2)");
  EXPECT_EQ(e.name(), "Io");
}

}  // namespace
}  // namespace kivo_mcap
