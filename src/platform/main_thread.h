#pragma once
// The one way other threads hand work to the Qt main thread.

#include <functional>

class QObject;

namespace zembrol {

// Queues `work` to run on `context`'s thread (the main thread for main-thread objects). When
// `context` is destroyed first, the work is dropped.
void runOnMainThread(QObject* context, std::function<void()> work);

// True on the thread that owns the application object.
bool isMainThread();

}  // namespace zembrol
