#include "remote/relay_http.h"

#include <cmath>

namespace zembrol::relayhttp {

namespace {

// RFC 3986: unreserved, sub-delims, ":" and "@".
bool isPathCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

QUrl endpointURL(const QUrl& server, std::string_view endpointPath, Query mode,
                 const std::optional<QUrlQuery>& query) {
  QUrl url = server;
  QString path = server.path(QUrl::FullyEncoded);
  if (path.endsWith('/')) path.chop(1);
  path += QString::fromUtf8(endpointPath.data(), static_cast<qsizetype>(endpointPath.size()));
  url.setPath(path, QUrl::TolerantMode);
  if (mode == Query::replace) {
    if (query) {
      url.setQuery(*query);
    } else {
      url.setQuery(QString());
      url.setQuery(QUrlQuery());
    }
  }
  return url;
}

std::string pathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (isPathCharacter(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

bool canBePathSegment(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

std::int64_t millisecondsSince1970(RemoteDate date) {
  return static_cast<std::int64_t>(std::round(secondsSince1970(date) * 1000.0));
}

QByteArray bearer(const std::string& token) {
  return QByteArray("Bearer ") + QByteArray::fromStdString(token);
}

}  // namespace zembrol::relayhttp
