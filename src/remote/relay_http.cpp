/*
 * Builds relay URLs, path segments, bearer headers and millisecond times for the relay clients.
 */
#include "remote/relay_http.h"

#include <cmath>

#include "model/percent_encoding.h"

namespace zembrol::relayhttp {

QUrl endpointURL(const QUrl& server, std::string_view endpointPath, Query mode,
                 const std::optional<QUrlQuery>& query) {
  QUrl url = server;
  // The path is taken encoded and set in tolerant mode, so an existing "%2F" neither turns into a
  // slash nor gets its percent sign encoded again.
  QString path = server.path(QUrl::FullyEncoded);
  // "/relay/" plus "/v1/limits" gives "/relay/v1/limits", without a double slash.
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

// RFC 3986's path characters: unreserved, sub-delims, ":" and "@".
std::string pathSegment(std::string_view id) { return percentEncode(id, "-._~!$&'()*+,;=:@"); }

bool canBePathSegment(std::string_view id) { return !id.empty() && id != "." && id != ".."; }

std::int64_t millisecondsSince1970(RemoteDate date) {
  // 1.2346 s becomes 1235 ms.
  return static_cast<std::int64_t>(std::round(secondsSince1970(date) * 1000.0));
}

QByteArray bearer(const std::string& token) {
  return QByteArray("Bearer ") + QByteArray::fromStdString(token);
}

}  // namespace zembrol::relayhttp
