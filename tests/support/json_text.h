#pragma once
// JSON text written into a test, read as a JSONValue. Text that does not parse fails the test
// and reads as null, so the test goes on to report what else differs.

#include <string_view>

#include <gtest/gtest.h>

#include "model/json_value.h"

namespace zembrol::testing {

inline JSONValue jsonText(std::string_view text) {
  auto value = JSONValue::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(JSONValue());
}

}  // namespace zembrol::testing
