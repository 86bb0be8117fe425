/*
 * Pins how loosely typed JSON values are read as truth, numbers, booleans, text lists and plain
 * text. The readers take a fallback as second argument, and the cases separate input that has a
 * reading of its own from input that yields the fallback.
 */
#include "common/loose.hpp"

#include <gtest/gtest.h>

namespace sonotrim::common {
namespace {

TEST(Loose, Truthiness) {
  for (const Json& v :
       {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()}) {
    EXPECT_FALSE(truthy(v)) << v.dump();
  }
  // Text and containers count by being non-empty, not by content, so "false" and [0] are true.
  for (const Json& v :
       {Json(true), Json(-1), Json(0.5), Json("false"), Json::array({0}), Json::object({{"a", 0}})}) {
    EXPECT_TRUE(truthy(v)) << v.dump();
  }
}

TEST(Loose, FractionReading) {
  EXPECT_DOUBLE_EQ(to_float(Json(" 250 "), -1), 250.0);
  EXPECT_DOUBLE_EQ(to_float(Json("1e-3"), -1), 0.001);
  EXPECT_DOUBLE_EQ(to_float(Json("-.5"), -1), -0.5);
  EXPECT_DOUBLE_EQ(to_float(Json(true), -1), 1.0);
  EXPECT_DOUBLE_EQ(to_float(Json(7), -1), 7.0);
  // The whole text has to be a decimal number: "1.2.3" is not cut to 1.2, and "0x10" does not
  // become 16 as it would with strtod.
  for (const Json& v :
       {Json("abc"), Json(""), Json("1.2.3"), Json(nullptr), Json::array({1}), Json("0x10")}) {
    EXPECT_DOUBLE_EQ(to_float(v, -1), -1) << v.dump();
  }
}

TEST(Loose, WholeNumberReading) {
  EXPECT_EQ(to_int(Json(6.7), 5), 6);
  // Fractions are cut toward zero; rounding down would give -7.
  EXPECT_EQ(to_int(Json(-6.7), 5), -6);
  EXPECT_EQ(to_int(Json(" 12 "), 5), 12);
  EXPECT_EQ(to_int(Json("6.0"), 5), 5);  // a text with a decimal point is not a whole number
  EXPECT_EQ(to_int(Json("x"), 5), 5);
  EXPECT_EQ(to_int(Json(nullptr), 5), 5);
  EXPECT_EQ(to_int(Json(false), 5), 0);
}

TEST(Loose, BooleanReadings) {
  EXPECT_TRUE(to_bool(Json("On "), false));
  EXPECT_TRUE(to_bool(Json("YES"), false));
  EXPECT_FALSE(to_bool(Json("false"), true));
  // Empty text is a reading of false, while null below counts as absent and gives the fallback.
  EXPECT_FALSE(to_bool(Json(""), true));
  EXPECT_FALSE(to_bool(Json(1), false));  // numbers are not booleans here
  EXPECT_TRUE(to_bool(Json(nullptr), true));
  EXPECT_TRUE(to_bool_truthy(Json(1), false));  // the transport reading takes numbers by truth
  EXPECT_FALSE(to_bool_truthy(Json(0), true));
  EXPECT_FALSE(to_bool_truthy(Json("no"), true));
  EXPECT_TRUE(to_bool_truthy(Json(nullptr), true));
}

TEST(Loose, TextListReading) {
  const std::vector<std::string> fb = {"CPUExecutionProvider"};
  EXPECT_EQ(to_str_list(Json("CUDAExecutionProvider,"), fb),
            std::vector<std::string>{"CUDAExecutionProvider"});
  EXPECT_EQ(to_str_list(Json::array(), fb), fb);
  // Items are trimmed, null and empty ones are dropped and the number becomes text, which leaves
  // two of four.
  EXPECT_EQ(to_str_list(Json::array({" a ", nullptr, "", 2}), fb), (std::vector<std::string>{"a", "2"}));
  EXPECT_EQ(to_str_list(Json(nullptr), fb), fb);
  EXPECT_EQ(to_str_list(Json(1.5), fb), std::vector<std::string>{"1.5"});
}

TEST(Loose, PlainText) {
  // True and None are Python's spellings, and 3.0 keeps its ".0" to stay distinct from 3.
  EXPECT_EQ(plain_text(Json(true)), "True");
  EXPECT_EQ(plain_text(Json(nullptr)), "None");
  EXPECT_EQ(plain_text(Json(3)), "3");
  EXPECT_EQ(plain_text(Json(3.0)), "3.0");
  EXPECT_EQ(plain_text(Json("x")), "x");
}

}  // namespace
}  // namespace sonotrim::common
