/*
 * Builds the links shown to a phone as QR codes and converts pairings and device keys to and from
 * JSON. Both link forms are put together by one helper that percent-encodes the values; byte
 * strings go in as Base64URL there, but as standard Base64 in JSON. A half link names its relay
 * only when a small URL splitter finds that it differs from the built-in one. Apart from one
 * constant set up on first use there is no shared state.
 */
#include "remote/remote_pairing.h"

#include "model/base64.h"
#include "model/default_relay.h"
#include "model/percent_encoding.h"
#include "remote/crypto.h"
#include "remote/payload_json.h"
#include "remote/remote_constants.h"

namespace zembrol {
namespace {

using payloadjson::Json;

// Query values keep the unreserved characters and ":", "/", "?", "@"; everything else is
// percent-encoded, so "&", "=", "#", "+" and "%" in a relay address survive any reader.
std::string queryValue(std::string_view value) { return percentEncode(value, "-._~:/?@"); }

// Keys are written as given and only values are encoded; items keep their order, so v=1 and id=X
// give "?v=1&id=X".
std::string link(std::initializer_list<std::pair<std::string_view, std::string>> items) {
  std::string url =
      std::string(remoteconstants::kLinkScheme) + "://" + std::string(remoteconstants::kLinkHost);
  char separator = '?';
  for (const auto& [key, value] : items) {
    url += separator;
    url += key;
    url += '=';
    url += queryValue(value);
    separator = '&';
  }
  return url;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The parts of an absolute URL that the default-relay test looks at (RFC 3986 syntax).
struct UrlParts {
  // Views into the string given to splitUrl, which must outlive them.
  std::string_view scheme;
  bool hasAuthority = false;
  std::string_view host;
  bool hasPort = false;
  std::string_view path;
};

UrlParts splitUrl(std::string_view url) {
  UrlParts parts;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return parts;
  parts.scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  // Query and fragment are not looked at.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) != "//") {
    parts.path = rest;
    return parts;
  }
  rest.remove_prefix(2);
  const std::size_t pathStart = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, pathStart);
  parts.path = rest.substr(pathStart);
  parts.hasAuthority = true;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::size_t hostEnd = authority.size();
  // The colons inside brackets belong to the address: "[::1]:80" gives host "[::1]" and leaves
  // ":80" as the port.
  if (authority.substr(0, 1) == "[") {  // IP literal
    const std::size_t close = authority.find(']');
    hostEnd = close == std::string_view::npos ? authority.size() : close + 1;
  } else {
    hostEnd = std::min(authority.find(':'), authority.size());
  }
  parts.host = authority.substr(0, hostEnd);
  std::string_view afterHost = authority.substr(hostEnd);
  // "host:" with nothing after the colon names no port.
  parts.hasPort = afterHost.size() > 1 && afterHost[0] == ':';
  return parts;
}

}  // namespace

std::string_view defaultRelayURL() { return kDefaultRelayURL; }

std::string pairingURL(const RemotePairing& pairing) {
  return link({{"v", "1"}, {"id", pairing.id}, {"key", RemoteCrypto::base64URL(pairing.key)}});
}

std::string halfURL(const RotatingPairHalf& half) {
  std::string url = link({{"v", "4"},
                          {"half", std::string(rawValue(half.role))},
                          {"seq", std::to_string(half.seq)},
                          {"r", RemoteCrypto::base64URL(half.share)}});
  // An empty relay doesn't count as the default, so it is written out as "&relay=" with no value.
  if (!isDefaultRelay(half.relay)) url += "&relay=" + queryValue(half.relay);
  return url;
}

bool isDefaultRelay(std::string_view url) {
  static const UrlParts kDefault = splitUrl(kDefaultRelayURL);
  const UrlParts parts = splitUrl(url);
  if (parts.scheme != "https") return false;
  // Only the given host is lower-cased, so the built-in address has to be spelled in lower case to
  // match.
  if (!parts.hasAuthority || parts.host.empty() || lowercase(parts.host) != kDefault.host)
    return false;
  if (parts.hasPort) return false;
  return parts.path.empty() || parts.path == "/";
}

void to_json(Json& j, const RemotePairing& v) {
  j = Json::object();
  j["id"] = v.id;
  j["key"] = base64::encode(v.key);
}

void from_json(const Json& j, RemotePairing& v) {
  payloadjson::requireObject(j);
  v.id = payloadjson::requiredString(j, "id");
  auto key = base64::decode(payloadjson::requiredString(j, "key"));
  // By now the id is already stored in v, so a caller must not use v after a throw.
  if (!key) throw RemotePayloadError("key");
  v.key = std::move(*key);
}

void to_json(Json& j, const DeviceKeys& v) {
  j = Json::object();
  j["deviceKey"] = base64::encode(v.deviceKey);
  j["riskKey"] = base64::encode(v.riskKey);
}

void from_json(const Json& j, DeviceKeys& v) {
  payloadjson::requireObject(j);
  auto deviceKey = base64::decode(payloadjson::requiredString(j, "deviceKey"));
  if (!deviceKey) throw RemotePayloadError("deviceKey");
  auto riskKey = base64::decode(payloadjson::requiredString(j, "riskKey"));
  if (!riskKey) throw RemotePayloadError("riskKey");
  // Both keys are decoded before either is stored: a bad riskKey leaves v as it was.
  v.deviceKey = std::move(*deviceKey);
  v.riskKey = std::move(*riskKey);
}

}  // namespace zembrol
