#pragma once
// Dates in phone records: seconds since 1970 as a double, as they travel in the JSON. Date
// (nanosecond ticks) ends in 2262 and cannot hold the far-future expiry of year 4001, so the
// records keep their own time point; a Date converts to it implicitly.

#include <chrono>

namespace zembrol {

using RemoteDate = std::chrono::sys_time<std::chrono::duration<double>>;

// The expiry of a request that has none: the first instant of the year 4001 UTC.
inline constexpr RemoteDate kRemoteFarFuture{std::chrono::duration<double>(64092211200.0)};

inline double secondsSince1970(RemoteDate date) { return date.time_since_epoch().count(); }
inline RemoteDate remoteDate(double secondsSince1970) {
  return RemoteDate(std::chrono::duration<double>(secondsSince1970));
}

}  // namespace zembrol
