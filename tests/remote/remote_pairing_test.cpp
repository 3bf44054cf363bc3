/*
 * Fixes the exact text of pairing links and pairing records. Links from pairingURL and halfURL are
 * compared as whole strings, or split by queryItems into decoded pairs so that a test can check
 * which keys appear and what a reader gets back. The record tests convert to JSON and back, and
 * expect RemotePayloadError for malformed input. The tests share no state, so they can run in any
 * order.
 */
#include "remote/remote_pairing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/base64.h"
#include "remote/crypto.h"
#include "remote/remote_payloads.h"

namespace zembrol {
namespace {

using Json = nlohmann::ordered_json;

// The query of a link as (key, decoded value) pairs, read the way a URL parser reads them.
std::vector<std::pair<std::string, std::string>> queryItems(const std::string& url) {
  const std::size_t question = url.find('?');
  EXPECT_NE(question, std::string::npos) << url;
  EXPECT_EQ(url.find('#'), std::string::npos) << "a '#' would end the query: " << url;
  std::vector<std::pair<std::string, std::string>> items;
  std::string_view query = std::string_view(url).substr(question + 1);
  while (!query.empty()) {
    // With no '&' left, find gives npos and substr takes the whole rest, so the last item needs no
    // special case.
    const std::string_view item = query.substr(0, query.find('&'));
    // Drops the item and its '&'. The last item has no '&' after it, and the min keeps the count
    // from going past the end, which remove_prefix does not allow.
    query.remove_prefix(std::min(query.size(), item.size() + 1));
    const std::size_t equals = item.find('=');
    std::string value;
    // An item without '=' gives npos, and npos + 1 wraps to 0, so such an item would show up with
    // its whole text as both key and value.
    for (std::size_t i = equals + 1; i < item.size(); ++i) {
      // "%41" becomes 'A'. A '%' with fewer than two characters after it is kept as it stands, and
      // '+' is not turned into a space.
      if (item[i] == '%' && i + 2 < item.size()) {
        value += static_cast<char>(std::stoi(std::string(item.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        value += item[i];
      }
    }
    items.emplace_back(std::string(item.substr(0, equals)), value);
  }
  return items;
}

std::vector<std::string> keysOf(const std::vector<std::pair<std::string, std::string>>& items) {
  std::vector<std::string> keys;
  for (const auto& item : items) keys.push_back(item.first);
  return keys;
}

RemoteBytes keyWithUrlLetters() {
  // 0xFB 0xFF 0xBF is "+/+/" in standard Base64.
  RemoteBytes key;
  // Ten full groups and the two bytes 0xFB 0xFF make 32 bytes, so the URL form must contain both
  // '-' and '_', the letters that differ from standard Base64.
  for (int i = 0; i < 32; ++i) key.push_back(i % 3 == 0 ? 0xFB : i % 3 == 1 ? 0xFF : 0xBF);
  return key;
}

TEST(RemotePairingLink, VersionOneCarriesThePairing) {
  const RemotePairing pairing{"6F1C2D3E-4B5A-4697-8899-AABBCCDDEEFF", keyWithUrlLetters()};
  const std::string url = pairingURL(pairing);
  EXPECT_EQ(url.rfind("zembrol://pair?v=1&id=6F1C2D3E-4B5A-4697-8899-AABBCCDDEEFF&key=", 0), 0u)
      << url;
  const auto items = queryItems(url);
  EXPECT_EQ(keysOf(items), (std::vector<std::string>{"v", "id", "key"}));
  const std::string key = items.at(2).second;
  // Ten groups of three bytes give 40 characters and the last two bytes give 3 more: 43 without
  // the '=' padding.
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(key.find_first_of("=+/"), std::string::npos) << key;
  EXPECT_NE(key.find('-'), std::string::npos) << key;
  EXPECT_NE(key.find('_'), std::string::npos) << key;
  EXPECT_EQ(key, RemoteCrypto::base64URL(pairing.key));
}

TEST(RemotePairingLink, VersionFourCarriesOneHalf) {
  // The relay is the default one, so the link must end after r. The 32 zero bytes encode as 43
  // times 'A'.
  const RotatingPairHalf half{RotatingPairHalf::Role::b, 7, RemoteBytes(32, 0),
                              std::string(defaultRelayURL())};
  const std::string url = halfURL(half);
  EXPECT_EQ(url, "zembrol://pair?v=4&half=b&seq=7&r=" + std::string(43, 'A'));
  // The 16 bytes of 0xFF give 21 times '_', and then 'w' for the last two bits padded with zeros.
  // A negative seq keeps its sign, and ':' and '/' in the relay stay unescaped.
  const RotatingPairHalf negative{RotatingPairHalf::Role::a, -1, RemoteBytes(16, 0xFF),
                                  "https://relay.example.org"};
  EXPECT_EQ(
      halfURL(negative),
      "zembrol://pair?v=4&half=a&seq=-1&r=_____________________w&relay=https://relay.example.org");
}

TEST(RemotePairingLink, RelayTravelsOnlyWhenNotTheDefault) {
  // The bool is the expected answer of isDefaultRelay. Letter case in the host, one trailing
  // slash, a user part, a query and a fragment make no difference. A port does, even 443, and so
  // do a path, a second slash and an upper-case scheme.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://relay.zembrol.invalid", true},
      {"https://relay.zembrol.invalid/", true},
      {"https://RELAY.Zembrol.INVALID", true},
      {"https://relay.zembrol.invalid?x=1#f", true},
      {"https://user@relay.zembrol.invalid/", true},
      {"https://relay.zembrol.invalid:443", false},
      {"https://relay.zembrol.invalid:8443/", false},
      {"http://relay.zembrol.invalid", false},
      {"HTTPS://relay.zembrol.invalid", false},
      {"https://relay.zembrol.invalid/api", false},
      {"https://relay.zembrol.invalid//", false},
      {"https://relay.zembrol.invalid.example.com", false},
      {"https://other.example", false},
      {"https:relay.zembrol.invalid", false},
      {"https://", false},
      {"", false},
      {"relay.zembrol.invalid", false},
  };
  for (const auto& [relay, isDefault] : cases) {
    EXPECT_EQ(isDefaultRelay(relay), isDefault) << relay;
    const auto keys =
        keysOf(queryItems(halfURL({RotatingPairHalf::Role::a, 1, RemoteBytes(32, 1), relay})));
    // The four fixed keys are v, half, seq and r; the fifth is relay.
    EXPECT_EQ(keys.size(), isDefault ? 4u : 5u) << relay;
  }
}

TEST(RemotePairingLink, RelayWithQuerySyntaxRoundTrips) {
  // Left unescaped, '&' would split the item and '#' would end the query. The "%41" must come back
  // as three characters and not as 'A', so '%' has to be escaped too.
  const std::string relay = "https://relay.example.org:8443/a b?x=1&y=2+3#frag%41";
  const auto items = queryItems(halfURL({RotatingPairHalf::Role::a, 3, RemoteBytes(32, 9), relay}));
  ASSERT_EQ(keysOf(items), (std::vector<std::string>{"v", "half", "seq", "r", "relay"}));
  EXPECT_EQ(items.at(4).second, relay);
}

TEST(RemotePairingRecords, JsonForms) {
  const RemotePairing pairing{"ID-1", RemoteBytes(32, 0)};
  const Json pairingJson = pairing;
  // Records keep the '=' padding that the link drops: 32 bytes make 43 characters and one '='.
  EXPECT_EQ(pairingJson.dump(),
            R"({"id":"ID-1","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})");
  EXPECT_EQ(pairingJson.get<RemotePairing>(), pairing);

  const DeviceKeys keys{RemoteBytes{1, 2, 3}, RemoteBytes{4}};
  const Json keysJson = keys;
  EXPECT_EQ(keysJson.dump(), R"({"deviceKey":"AQID","riskKey":"BA=="})");
  EXPECT_EQ(keysJson.get<DeviceKeys>(), keys);

  // A missing member, a line break inside the Base64, missing padding, a number as id and a bare
  // string must all end in RemotePayloadError, so that a caller has one exception type to catch.
  const std::vector<std::string> badPairings = {
      R"({"id":"ID-1"})",
      R"({"key":"AAAA"})",
      R"({"id":"ID-1","key":"AA\nAA"})",
      R"({"id":"ID-1","key":"AAA"})",
      R"({"id":7,"key":"AAAA"})",
      R"("ID-1")",
  };
  for (const std::string& text : badPairings)
    EXPECT_THROW(Json::parse(text).get<RemotePairing>(), RemotePayloadError) << text;
  EXPECT_THROW(Json::parse(R"({"deviceKey":"AQID","riskKey":"B A=="})").get<DeviceKeys>(),
               RemotePayloadError);
}

TEST(RemotePairingRecords, RoleRawValues) {
  EXPECT_EQ(rawValue(RotatingPairHalf::Role::a), "a");
  EXPECT_EQ(fromRawValue<RotatingPairHalf::Role>("b"), RotatingPairHalf::Role::b);
  // Unknown text gives nullopt instead of throwing, and the match is case-sensitive.
  EXPECT_EQ(fromRawValue<RotatingPairHalf::Role>("c"), std::nullopt);
  EXPECT_EQ(fromRawValue<RotatingPairHalf::Role>("A"), std::nullopt);
  EXPECT_EQ(defaultRelayURL(), "https://relay.zembrol.invalid");
}

}  // namespace
}  // namespace zembrol
