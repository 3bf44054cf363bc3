/*
 * Feeds literal and generated JSON texts to the envelope decoder and the byte framer, checking
 * what each accepts and refuses. The two split the work: the framer gathers bytes across reads
 * until the outer object closes, and the decoder then judges the gathered text as a whole. Bytes
 * that arrive after the closing brace therefore pass through the framer and must be refused by the
 * decoder. The last test runs both stages in that order on a stored input.
 */
#include "integration/broker_envelope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "integration/envelope_framer.h"
#include "integration/hook_protocol.h"

namespace zembrol {
namespace {

// An envelope of exactly `size` bytes: padding goes into a string member of the payload.
std::string envelopeOfSize(std::size_t size) {
  // The fixed parts take 58 and 3 bytes, so size must be at least 61; a smaller value would wrap
  // the unsigned subtraction into a huge padding count. For 1048576 the padding is 1048515 bytes.
  const std::string head = R"({"version":1,"kind":"event","nonce":"N","payload":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(BrokerEnvelopeTest, DecodesTheFourKeysAndIgnoresOthers) {
  const auto envelope = BrokerEnvelope::decode(
      R"({"nonce":"abc","payload":{"hook_event_name":"Stop","n":3},"kind":"request","version":1,"extra":[1]})");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->version, 1);
  EXPECT_EQ(envelope->kind, BrokerEnvelope::Kind::request);
  EXPECT_EQ(envelope->nonce, "abc");
  EXPECT_EQ(envelope->payload,
            JSONValue(JSONValue::Object{{"hook_event_name", "Stop"}, {"n", 3.0}}));
}

TEST(BrokerEnvelopeTest, AnyJsonPayloadDecodes) {
  // A payload of null counts as present, unlike a missing payload key, which the strict decoder
  // refuses.
  for (std::string payload : {R"("text")", "42", "null", "[1,2]", "false"}) {
    const auto envelope = BrokerEnvelope::decode(
        R"({"version":1,"kind":"event","nonce":"n","payload":)" + payload + "}");
    ASSERT_TRUE(envelope) << payload;
    EXPECT_EQ(envelope->payload, *JSONValue::parse(payload));
  }
}

TEST(BrokerEnvelopeTest, StrictDecoderRefusesMalformedEnvelopes) {
  // Apart from the last two, the entries are near misses of a valid envelope, so a refusal points
  // to one rule. The version 18446744073709551615 is 2^64-1, too large for a signed 64-bit
  // integer, and must be refused, not wrapped to a small or negative number.
  const std::vector<std::string> refused = {
      R"({"version":"1","kind":"event","nonce":"n","payload":{}})",
      R"({"version":1.5,"kind":"event","nonce":"n","payload":{}})",
      R"({"version":1,"kind":"Request","nonce":"n","payload":{}})",
      R"({"version":1,"kind":"bogus","nonce":"n","payload":{}})",
      R"({"version":1,"kind":"event","nonce":7,"payload":{}})",
      R"({"kind":"event","nonce":"n","payload":{}})",
      R"({"version":1,"nonce":"n","payload":{}})",
      R"({"version":1,"kind":"event","payload":{}})",
      R"({"version":1,"kind":"event","nonce":"n"})",
      R"([{"version":1,"kind":"event","nonce":"n","payload":{}}])",
      R"({"version":1,"kind":"event","nonce":"n","payload":{}} trailing)",
      R"({"version":18446744073709551615,"kind":"event","nonce":"n","payload":{}})",
      "",
      "not json",
  };
  for (const auto& text : refused) EXPECT_FALSE(BrokerEnvelope::decode(text)) << text;
}

// A successful decode does not mean the version is supported; callers have to compare it
// themselves.
TEST(BrokerEnvelopeTest, OtherVersionsDecodeForTheBrokerToRefuse) {
  const auto envelope =
      BrokerEnvelope::decode(R"({"version":2,"kind":"event","nonce":"n","payload":{}})");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->version, 2);
}

TEST(BrokerEnvelopeTest, SizeLimitIsInclusive) {
  const std::string atLimit = envelopeOfSize(hookprotocol::kMaxEnvelopeBytes);
  // Pins the limit to a literal, so changing the constant fails here, and confirms that the helper
  // hit the exact size.
  ASSERT_EQ(atLimit.size(), 1048576u);
  EXPECT_TRUE(BrokerEnvelope::decode(atLimit));
  EXPECT_FALSE(BrokerEnvelope::decode(envelopeOfSize(hookprotocol::kMaxEnvelopeBytes + 1)));
}

TEST(BrokerEnvelopeTest, EncodesCompactlyAndRoundTrips) {
  const BrokerEnvelope reply = BrokerEnvelope::fallbackReceipt("NONCE-1");
  // Compares exact text: keys come out in alphabetical order, without spaces, although decoding
  // takes them in any order.
  EXPECT_EQ(reply.encode(),
            R"({"kind":"receipt","nonce":"NONCE-1","payload":{"fallback":true},"version":1})");
  EXPECT_EQ(BrokerEnvelope::decode(reply.encode()), reply);
  EXPECT_EQ(BrokerEnvelope::acceptedReceipt("x").payload,
            JSONValue(JSONValue::Object{{"accepted", true}}));
}

TEST(EnvelopeFramerTest, CompletesOnTheClosingBraceAcrossSplitReads) {
  // The braces in the nonce and after the escaped quote sit inside strings and must not change the
  // nesting depth. Splitting at every position also cuts between the backslash and its quote, so
  // string and escape state must survive from one feed to the next.
  const std::string text =
      R"( {"version":1,"kind":"event","nonce":"}{","payload":{"s":"a\"}b","a":[{}]}})";
  for (std::size_t split = 1; split < text.size(); ++split) {
    EnvelopeFramer framer;
    EXPECT_EQ(framer.feed(text.substr(0, split)), EnvelopeFramer::Status::needMore) << split;
    EXPECT_EQ(framer.feed(text.substr(split)), EnvelopeFramer::Status::complete) << split;
    EXPECT_EQ(framer.bytes(), text);
  }
}

TEST(EnvelopeFramerTest, RefusesNonObjectsAndOversizedInput) {
  EnvelopeFramer array;
  EXPECT_EQ(array.feed("  [1]"), EnvelopeFramer::Status::invalid);
  EnvelopeFramer big(10);
  EXPECT_EQ(big.feed("{\"a\":\""), EnvelopeFramer::Status::needMore);
  // The limit covers the total over all feeds: 6 bytes are held, and 5 more make 11, over the
  // limit of 10.
  EXPECT_EQ(big.feed("12345"), EnvelopeFramer::Status::tooLarge);
  EnvelopeFramer exact(8);
  // Exactly 8 bytes against a limit of 8, so a full buffer is still accepted.
  EXPECT_EQ(exact.feed(R"({"a":""})"), EnvelopeFramer::Status::complete);
}

// Found by fuzzing: the JSON parser takes a NUL byte for the end of its input, so an envelope
// followed by NUL bytes and anything after them decoded as if nothing followed it.
TEST(BrokerEnvelopeTest, RefusesAnEnvelopeFollowedByNulBytes) {
  std::ifstream file(std::string(ZEMBROL_FIXTURES_DIR) + "/envelope_followed_by_nul_bytes.bin",
                     std::ios::binary);
  const std::string arrived(std::istreambuf_iterator<char>(file), {});
  const std::size_t end = arrived.find('\0');
  // Also stops the test when the fixture cannot be read, since the text is then empty and holds no
  // NUL.
  ASSERT_NE(end, std::string::npos);
  ASSERT_TRUE(BrokerEnvelope::decode(arrived.substr(0, end))) << "the envelope alone is good";

  EnvelopeFramer framer;
  ASSERT_EQ(framer.feed(arrived), EnvelopeFramer::Status::complete);
  EXPECT_EQ(framer.bytes(), arrived) << "bytes of the same read stay for the decoder to judge";
  EXPECT_FALSE(BrokerEnvelope::decode(framer.bytes()));
  // The explicit length of 5 keeps the NUL; built from the literal alone, the string would end
  // there and append nothing.
  EXPECT_FALSE(BrokerEnvelope::decode(arrived.substr(0, end) + std::string("\0junk", 5)));
  EXPECT_FALSE(BrokerEnvelope::decode(std::string("\0", 1) + arrived.substr(0, end)));
}

}  // namespace
}  // namespace zembrol
