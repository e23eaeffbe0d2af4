#pragma once

#include <chrono>
#include <functional>

namespace lumvex {

// Queues `task` to run once on the GTK main thread (the default main context). Safe to call
// from any thread; returns at once.
void runOnMain(std::function<void()> task);

// Runs `task` once on the main thread after `delay`.
void runOnMainAfter(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace lumvex
