#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "common/GPtr.hpp"

namespace lumvex {

// Brings the window to the front through KWin's scripting interface after a hot key press that
// could not (the Workaround in desktop/KWinRaise.hpp says why, and when it can go). Main thread
// only; never blocks: every call is asynchronous with a deadline, and nothing waits unbounded.
class KWinRaiser {
 public:
  explicit KWinRaiser(GDBusConnection* bus);
  ~KWinRaiser();
  KWinRaiser(const KWinRaiser&) = delete;
  KWinRaiser& operator=(const KWinRaiser&) = delete;

  // Call right after presenting `window` for a press. Where kwinraise::useKWinScript says so once
  // the window has had its chance to become active, loads a one-off script into KWin (written
  // privately, removed afterwards) that activates the window, runs it and unloads it. One at a
  // time: a press while one is under way adds nothing.
  void afterPresenting(GtkWindow* window, bool pressHadToken);

 private:
  struct Attempt;
  GObjectPtr<GDBusConnection> bus_;
  int kwinMajor_ = 0;
  std::shared_ptr<bool> busy_ = std::make_shared<bool>(false);
};

}  // namespace lumvex
