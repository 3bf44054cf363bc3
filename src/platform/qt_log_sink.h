#pragma once
// Routes the Qt-free code's log lines to Qt logging, one category per area
// ("dev.zembrol.Zembrol.broker", ...), so they can be filtered like the rest of the app's.

namespace zembrol {

void installQtLogSink();

}  // namespace zembrol
