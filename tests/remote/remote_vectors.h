/*
 * Gives the tests one shared, parsed copy of the vector file and the conversions between bytes,
 * hex and Base64 needed to compare with it.
 */
#pragma once
// The known-answer vectors of tests/fixtures/remote/vectors.json (made by make_vectors.py in the
// same folder with Python's `cryptography`, an implementation independent of ours).

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/base64.h"

namespace zembrol::testing {

inline const nlohmann::json& remoteVectors() {
  // Parsed on the first call and kept for the rest of the process. If the file cannot be opened
  // the text is empty and parse throws.
  static const nlohmann::json vectors = [] {
    std::ifstream in(ZEMBROL_FIXTURES_DIR "/remote/vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }();
  return vectors;
}

inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Takes two digits at a time; an odd last digit is ignored, so "0fa" gives the single byte 0x0f.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string toHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline std::vector<std::uint8_t> fromBase64(std::string_view text) {
  auto bytes = base64::decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  // A failed decode marks the test as failed but lets it run on with no bytes.
  return bytes.value_or(std::vector<std::uint8_t>{});
}

inline std::vector<std::uint8_t> vectorHex(const nlohmann::json& j) {
  return fromHex(j.get<std::string>());
}

}  // namespace zembrol::testing
