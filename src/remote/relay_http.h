#pragma once
// What every call to a relay server shares: the URL of an endpoint under the server's own path,
// ids placed into one path segment, and times as whole milliseconds since 1970.

#include <QUrl>
#include <QUrlQuery>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/remote_date.h"

namespace zembrol::relayhttp {

// The server URL with its path replaced by its own path (less one trailing "/") followed by
// `endpointPath` (already encoded). Channel calls replace the server's query with `query` (none
// removes it); pairing calls keep the server's query as it is.
enum class Query { replace, keepServers };
QUrl endpointURL(const QUrl& server, std::string_view endpointPath, Query mode,
                 const std::optional<QUrlQuery>& query = std::nullopt);

// An id as one path segment: every byte outside RFC 3986's pchar percent-encoded (so
// "claude:abc" stays, "a/b" becomes "a%2Fb", "50%" "50%25", non-ASCII its UTF-8 bytes).
std::string pathSegment(std::string_view id);
// "", "." and ".." cannot stand in a path: an HTTP client resolves the dots away.
bool canBePathSegment(std::string_view id);

// Seconds since 1970 as milliseconds, rounded half away from zero.
std::int64_t millisecondsSince1970(RemoteDate date);

// "Bearer <token>".
QByteArray bearer(const std::string& token);

}  // namespace zembrol::relayhttp
