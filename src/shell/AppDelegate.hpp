#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/GPtr.hpp"
#include "shell/Config.hpp"
#include "supervision/ServerProcess.hpp"

namespace lumvex {

// The application controller: owns the window, the web view and the server this shell
// launched, and coordinates the subsystems. Exactly one exists, for the life of the process.
class AppDelegate {
 public:
  explicit AppDelegate(Config config);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Runs the GTK application (one instance per user session) until it quits.
  int run();

 private:
  Config config_;
  GObjectPtr<GtkApplication> app_;
  ServerSlot server_;
  std::int64_t port_;
};

}  // namespace lumvex
