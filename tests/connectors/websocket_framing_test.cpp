/*
 * Checks the WebSocket framing code from both ends: encoded client frames are compared byte by
 * byte, and server bytes built here are fed to a `FrameReader`. The tests append bytes and call
 * `next()` until it yields nothing, so a reader may hold part of a frame between two appends.
 * `serverFrame` writes the wire format independently of the code under test. The remaining tests
 * cover the length limit, after which a reader yields nothing more, and the HTTP upgrade exchange
 * that comes before the first frame.
 */
#include "connectors/websocket_framing.h"

#include <gtest/gtest.h>

#include <vector>

namespace zembrol::websocket {
namespace {

using Frame = FrameReader::Frame;

// Builds an unmasked, final frame as a server sends it; 0x80 is the FIN bit, so text (opcode 1)
// starts with 0x81.
std::string serverFrame(std::uint8_t opcode, const std::string& payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  // 126 and 127 in the length byte announce a longer length field, so only sizes up to 125 fit
  // directly. A size of 300 (0x012C) becomes 126, 0x01, 0x2C.
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    frame += {static_cast<char>(126), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
  } else {
    frame.push_back(static_cast<char>(127));
    // The eight length bytes go out most significant first.
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((n >> shift) & 0xFF));
  }
  return frame + payload;
}

std::vector<Frame> readAll(FrameReader& reader) {
  std::vector<Frame> frames;
  while (auto event = reader.next()) {
    // The helper returns a value, which rules out ASSERT here; another kind of event fails the
    // test but the loop goes on.
    EXPECT_EQ(event->kind, FrameReader::Event::Kind::frame);
    frames.push_back(std::move(event->frame));
  }
  return frames;
}

TEST(WebSocketFramingTest, UpgradeRequestIsTheExpectedOne) {
  EXPECT_EQ(upgradeRequest("dGhlIHNhbXBsZSBub25jZQ=="),
            "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

TEST(WebSocketFramingTest, ClientFramesUseTheShortestLengthFormAndAreMasked) {
  // Four different bytes, so a mask applied at the wrong offset shows up.
  const std::array<std::uint8_t, 4> mask{0x12, 0x34, 0x56, 0x78};
  struct Case {
    std::size_t size;
    std::size_t header;  // opcode byte, length bytes and mask
    std::string lengthBytes;
  };
  // Sizes on both sides of each switch of length form. The client's length byte also carries the
  // mask bit: 125 gives 0xFD and 126 gives 0xFE followed by 0, 126.
  for (const Case& c : {Case{125, 6, std::string(1, char(0x80 | 125))},
                        Case{126, 8, std::string{char(0xFE), 0, 126}},
                        Case{65'535, 8, std::string{char(0xFE), char(0xFF), char(0xFF)}},
                        Case{65'536, 14, std::string{char(0xFF), 0, 0, 0, 0, 0, 1, 0, 0}}}) {
    const std::string payload(c.size, 'a');
    const std::string frame = encodeClientTextFrame(payload, mask);
    ASSERT_EQ(frame.size(), c.header + c.size) << c.size;
    EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81) << c.size;
    EXPECT_EQ(frame.substr(1, c.lengthBytes.size()), c.lengthBytes) << c.size;
    // The mask is the last part of the header, directly before the payload.
    EXPECT_EQ(frame.substr(c.header - 4, 4), "\x12\x34\x56\x78") << c.size;
    for (std::size_t i = 0; i < c.size; ++i) {
      // XOR with the same mask byte restores the text. ASSERT stops at the first wrong byte
      // instead of reporting up to 65,536 of them.
      ASSERT_EQ(static_cast<std::uint8_t>(frame[c.header + i]) ^ mask[i % 4], 'a')
          << c.size << " at " << i;
    }
  }
}

TEST(WebSocketFramingTest, FramesSplitAtAnyPointReadAsWhole) {
  const std::string big(70'000, 'b');
  const std::string stream = serverFrame(kOpText, R"({"id":1})") + serverFrame(0x9, "ping") +
                             serverFrame(kOpText, std::string(300, 'x')) +
                             serverFrame(kOpText, big) + serverFrame(kOpClose, "");
  const std::vector<Frame> expected{{kOpText, R"({"id":1})"},
                                    {0x9, "ping"},
                                    {kOpText, std::string(300, 'x')},
                                    {kOpText, big},
                                    {kOpClose, ""}};
  FrameReader whole;
  whole.append(stream);
  EXPECT_EQ(readAll(whole), expected);
  // The frames start at offsets 0, 10, 16, 320 and 70,330. The cuts therefore fall inside a header
  // (1, 11), between header and payload (2), inside a payload (3, 13, 315), exactly between two
  // frames (320) and before the very last byte.
  for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{11},
                          std::size_t{13}, std::size_t{315}, std::size_t{320}, stream.size() - 1}) {
    FrameReader reader;
    reader.append(std::string_view(stream).substr(0, cut));
    std::vector<Frame> frames = readAll(reader);
    reader.append(std::string_view(stream).substr(cut));
    for (Frame& frame : readAll(reader)) frames.push_back(std::move(frame));
    EXPECT_EQ(frames, expected) << "cut at " << cut;
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(WebSocketFramingTest, AnnouncedLengthAboveTheLimitSpendsTheReader) {
  const auto announce = [](std::uint64_t n) {
    std::string header{char(0x81), char(127)};
    for (int shift = 56; shift >= 0; shift -= 8)
      header.push_back(static_cast<char>((n >> shift) & 0xFF));
    return header;
  };
  FrameReader atLimit;
  atLimit.append(announce(kMaxPayloadBytes) + "abc");
  EXPECT_FALSE(atLimit.next().has_value()) << "16,777,215 bytes are allowed; it waits for them";

  // One above the limit, then values that break careless arithmetic: 2^64-1 plus a 10-byte header
  // wraps round to 9.
  for (std::uint64_t n : {kMaxPayloadBytes + 1, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    FrameReader reader;
    reader.append(announce(n));
    const auto event = reader.next();
    ASSERT_TRUE(event.has_value()) << n;
    EXPECT_EQ(event->kind, FrameReader::Event::Kind::oversized) << n;
    reader.append(serverFrame(kOpText, "{}"));
    EXPECT_FALSE(reader.next().has_value()) << "nothing after an oversized frame";
  }
}

TEST(WebSocketFramingTest, UpgradeAnswerIsFoundWhereverItEnds) {
  // One byte short: the final line feed of the blank line is missing.
  EXPECT_FALSE(findUpgradeAnswer("HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n\r")
                   .has_value());
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n\r\n\x81\x02{}";
  const auto found = findUpgradeAnswer(answer);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->head, "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket");
  // `head` leaves out the blank line while `consumed` counts it, so the rest starts at the first
  // frame that arrived with the answer.
  EXPECT_EQ(answer.substr(found->consumed), "\x81\x02{}");
  EXPECT_TRUE(acceptsUpgrade(found->head));
  for (const char* refused :
       {"HTTP/1.1 400 Bad Request", "HTTP/1.0 101 Switching", "http/1.1 101", ""}) {
    EXPECT_FALSE(acceptsUpgrade(refused)) << refused;
  }
}

}  // namespace
}  // namespace zembrol::websocket
