/*
 * Checks how option values are read from a JSON map: the float and int readers take the caller's
 * default for a zero, null, unparsable or list value, the exact readers keep a zero, and the flag
 * reader takes the default only when the key or the map itself is absent.
 */
#include "cleaner/settings.hpp"

#include <gtest/gtest.h>

namespace sonotrim::cleaner {
namespace {

TEST(CleanerSettingsTest, UnsetValuesTakeTheDefaultAndFlagsReadByTruthiness) {
  const Json options = {{"zero", 0},       {"null", nullptr},      {"false", false}, {"empty", ""},
                        {"text", " 2.5 "}, {"bad", "abc"},         {"frac", 3.9},    {"neg", -1},
                        {"no", "false"},   {"list", Json::array()}};
  for (const char* key : {"zero", "null", "false", "empty", "missing", "bad", "list"}) {
    EXPECT_EQ(setting_float(options, key, 0.75), 0.75) << key;
  }
  EXPECT_EQ(setting_float(options, "text", 0.75), 2.5);
  EXPECT_EQ(setting_float(options, "neg", 0.75), -1.0);
  // The fraction is cut off, so 3.9 gives 3 and not 4.
  EXPECT_EQ(setting_int(options, "frac", 2), 3);
  EXPECT_EQ(setting_int(options, "zero", 2), 2);

  EXPECT_TRUE(setting_flag(options, "no", false));  // any non-empty text is true
  // The default is true here, so the false result shows that a present null is read as false and
  // not as unset.
  EXPECT_FALSE(setting_flag(options, "null", true));
  EXPECT_FALSE(setting_flag(options, "list", true));
  EXPECT_TRUE(setting_flag(options, "missing", true));
  EXPECT_TRUE(setting_flag(Json("not a map"), "x", true));

  // Exact reads keep a configured zero.
  EXPECT_EQ(setting_float_exact(options, "zero", 0.3), 0.0);
  EXPECT_EQ(setting_float_exact(options, "null", 0.3), 0.3);
  EXPECT_EQ(setting_int_exact(options, "zero", 5), 0);
}

}  // namespace
}  // namespace sonotrim::cleaner
