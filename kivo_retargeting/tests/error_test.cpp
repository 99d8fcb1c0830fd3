/*
 * Checks the text, alternative index and name of RetargetError values built from six payload
 * types, using one table of rows that pairs each value with its expected message.
 */
#include "kivo_retargeting/error.hpp"

#include <gtest/gtest.h>

namespace kivo_retargeting {
namespace {

TEST(RetargetErrorTexts, EachVariantFramesItsPayload) {
  const std::pair<RetargetError, const char*> cases[] = {
      {RetargetError::Config{"bad"}, "config error: bad"},
      {RetargetError::Yaml{"missing field `type`"}, "yaml parse error: missing field `type`"},
      {RetargetError::Io{"/x.yaml", "No such file or directory"},
       "io error reading /x.yaml: No such file or directory"},
      {RetargetError::Urdf{"no root link found"}, "urdf error: no root link found"},
      {RetargetError::LinkNotFound{"r_wrist"}, "link not found: 'r_wrist'"},
      {RetargetError::InvalidKeypoints{"no valid source direction edges"},
       "invalid keypoints: no valid source direction edges"},
  };
  std::size_t index = 0;
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.to_string(), text);
    // The row number doubles as the expected index, so Config must stay 0 and InvalidKeypoints 5;
    // the rows follow the declaration order.
    EXPECT_EQ(error.index(), index++);
  }
  EXPECT_EQ(cases[4].first.name(), "LinkNotFound");
}

}  // namespace
}  // namespace kivo_retargeting
