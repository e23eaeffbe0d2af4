#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/Handoff.hpp"
#include "shell/Config.hpp"
#include "shell/FailedLoad.hpp"
#include "supervision/RestartBudget.hpp"
#include "supervision/ServerProcess.hpp"
#include "supervision/ServerStartup.hpp"
#include "supervision/ServerWatch.hpp"

namespace lumvex {

class LoadState;

// What the window shows of the application: the start page of the server that port selection
// chose, or the failure page when it chose none (or a load was refused, or the app's own page
// failed to load). Runs port selection, on one background thread whose outcome comes back
// through the main loop; everything else runs on the main thread.
//
// The chosen server is watched: one that ends while the shell runs (launched or found, for any
// reason but the shell's own quit) takes the page down at once, so that nothing of it reaches
// whoever holds the port next, and port selection runs again after a pause, within a
// RestartBudget; past it, the failure page.
class StartPage {
 public:
  struct Hooks {
    std::function<bool()> quitStarted;   // no selection starts once quitting has begun
    std::function<bool()> windowClosing;  // the window is closing: outcomes are dropped
    std::function<void()> reveal;         // fade the window in (the failure page shows at once)
  };

  StartPage(const Config& config, std::shared_ptr<ServerSlot> server, Hooks hooks);
  ~StartPage();
  StartPage(const StartPage&) = delete;
  StartPage& operator=(const StartPage&) = delete;

  // Port selection on its own thread; not while one runs, nor once quitting has begun.
  void select();
  // The window's web view, once it exists; it outlives this object. `pageLoaded` runs each time
  // a page really loaded.
  void attach(WebKitWebView* web, std::function<void()> pageLoaded);
  // A selection's outcome that came before the window: a port, none (the failure page), or
  // nothing yet.
  [[nodiscard]] std::optional<std::optional<std::int64_t>> takeEarlyOutcome();

  void load(std::int64_t port);  // the start page of `port`, a newly chosen one: its server is watched
  void showFailurePage();
  // The start page of the current port; on the failure page, port selection again.
  void reload();
  [[nodiscard]] bool failurePageShown() const;

 private:
  void selectionEnded();
  void loadStartPage();
  void watchServer();
  void serverEnded();
  void loadFailed(const std::string& uri, LoadFailure failure);

  std::int64_t basePort_;
  std::shared_ptr<const ServerStartup> startup_;  // shared with the port-selection thread
  std::shared_ptr<ServerSlot> server_;            // shared with the port-selection thread
  Hooks hooks_;
  std::int64_t port_;
  // Port selection's outcome (the port, or none: the failure page), handed from its thread to
  // whichever comes first on the main thread: the window being built, or the outcome's own call.
  std::shared_ptr<Handoff<std::optional<std::int64_t>>> outcome_ =
      std::make_shared<Handoff<std::optional<std::int64_t>>>();
  bool selecting_ = false;  // port selection's thread runs
  WebKitWebView* web_ = nullptr;
  std::unique_ptr<LoadState> loadState_;
  // Which server the chosen port's is, told on the selection's thread and taken by the main
  // thread with the outcome: the slot's own, or one found running, with the process of this user
  // that holds its listener (when it could be found).
  struct ChosenServer {
    bool launched = false;
    std::optional<ListenerProcess> found;
  };
  std::shared_ptr<Handoff<ChosenServer>> chosenServer_ = std::make_shared<Handoff<ChosenServer>>();
  std::unique_ptr<ServerWatch> watch_;
  bool watchingLaunched_ = false;  // watch_ watches the slot's own process
  RestartBudget restarts_;
  bool restarting_ = false;  // the server ended: the page is down until a selection has an outcome
  // Checked by work queued onto the main loop, which may come after this object is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumvex
