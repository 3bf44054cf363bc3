/*
 * Checks that encodeFrame puts a four-byte little-endian length before the body, and that
 * FrameReader recovers the bodies wherever the stream is cut. Bytes enter through append, and next
 * is called until it has no event.
 */
#include "connectors/codex_ipc_framing.h"

#include <gtest/gtest.h>

#include <vector>

namespace zembrol::codexipc {
namespace {

// Lowest byte first: 0x010203 becomes 03 02 01 00.
std::string lengthBytes(std::uint32_t n) {
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
          static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
}

std::vector<std::string> bodies(FrameReader& reader) {
  std::vector<std::string> out;
  while (auto event = reader.next()) {
    EXPECT_EQ(event->kind, FrameReader::Event::Kind::frame);
    out.push_back(std::move(event->body));
  }
  return out;
}

TEST(CodexIpcFramingTest, LengthIsFourBytesLittleEndian) {
  // The explicit size 6 keeps the zero bytes, which would otherwise end the literal after \x02.
  EXPECT_EQ(encodeFrame("{}"), std::string("\x02\x00\x00\x00{}", 6));
  EXPECT_EQ(encodeFrame(std::string(0x010203, 'x')).substr(0, 4), lengthBytes(0x010203));
  EXPECT_EQ(encodeFrame(""), std::string(4, '\0'));
}

TEST(CodexIpcFramingTest, FramesSplitAtAnyPointReadAsWhole) {
  const std::vector<std::string> expected{R"({"type":"response"})", "", std::string(70'000, 'y'),
                                          "[1]"};
  std::string stream;
  for (const std::string& body : expected) stream += encodeFrame(body);
  // The first three headers end at byte 31 (23 + 4 + 4), so single steps up to 40 cut inside each;
  // longer strides then sample the 70,000-byte body.
  for (std::size_t cut = 0; cut <= stream.size(); cut += (cut < 40 ? 1 : 6'997)) {
    FrameReader reader;
    reader.append(std::string_view(stream).substr(0, cut));
    std::vector<std::string> got = bodies(reader);
    reader.append(std::string_view(stream).substr(cut));
    for (std::string& body : bodies(reader)) got.push_back(std::move(body));
    EXPECT_EQ(got, expected) << "cut at " << cut;
  }
}

TEST(CodexIpcFramingTest, LengthAboveSixtyFourMebibytesSpendsTheReader) {
  FrameReader atLimit;
  atLimit.append(lengthBytes(67'108'864) + "{");
  EXPECT_FALSE(atLimit.next().has_value()) << "exactly 64 MiB is allowed; it waits for the body";

  // The smallest refused length and the largest four bytes can hold.
  for (std::uint32_t n : {67'108'865u, 0xFFFFFFFFu}) {
    FrameReader reader;
    reader.append(lengthBytes(n));
    const auto event = reader.next();
    ASSERT_TRUE(event.has_value()) << n;
    EXPECT_EQ(event->kind, FrameReader::Event::Kind::oversized);
    // Even a valid frame yields nothing once a length was refused.
    reader.append(encodeFrame("{}"));
    EXPECT_FALSE(reader.next().has_value());
  }
}

}  // namespace
}  // namespace zembrol::codexipc
