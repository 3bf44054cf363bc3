/*
 * Checks base64 encoding and decoding in both directions against the RFC 4648 test strings, then
 * that decoding gives no value when length, padding or alphabet is not exactly right.
 */
#include "model/base64.h"

#include <gtest/gtest.h>

namespace zembrol {
namespace {

base64::Bytes bytes(std::string_view text) { return base64::Bytes(text.begin(), text.end()); }

TEST(Base64, Rfc4648Vectors) {
  const std::vector<std::pair<std::string_view, std::string_view>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64::encode(bytes(plain)), encoded);
    EXPECT_EQ(base64::decode(encoded), bytes(plain)) << encoded;
  }
  // These bytes split into the six-bit groups 62, 63, 62, 63, the two values whose symbols differ
  // in the URL-safe alphabet.
  EXPECT_EQ(base64::encode(base64::Bytes{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Base64, DecodingIsStrict) {
  for (std::string_view text : {"Zm9", "Zm9v\n", "Zm9v\r\nYmFy", " Zm9v", "Zm 9v", "Zg=", "Zg===",
                                "Z===", "Zg==Zm9v", "Zm=v", "Zm9-", "Zm9_", "Zm9v=", "\xC3\xA9xyz"})
    EXPECT_FALSE(base64::decode(text).has_value()) << text;
}

}  // namespace
}  // namespace zembrol
