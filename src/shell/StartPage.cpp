#include "shell/StartPage.hpp"

#include <string>
#include <utility>

#include "common/MainThread.hpp"
#include "shell/LoadState.hpp"
#include "supervision/FailurePage.hpp"
#include "supervision/ServerLaunch.hpp"

namespace lumvex {

StartPage::StartPage(const Config& config, std::shared_ptr<ServerSlot> server, Hooks hooks)
    : basePort_(config.basePort),
      startup_(std::make_shared<const ServerStartup>(ServerStartup{
          .script = resourceDir(config.bundleDir) / serverlaunch::kScriptName,
          .dataDir = config.dataDir,
          .environment = config.environment,
          .envPort = config.envPort,
          .basePort = config.basePort,
          .appVersion = config.appVersion,
      })),
      server_(std::move(server)),
      hooks_(std::move(hooks)),
      port_(config.basePort) {}

StartPage::~StartPage() { *alive_ = false; }

void StartPage::select() {
  if (selecting_ || hooks_.quitStarted()) return;
  selecting_ = true;
  startPortSelection(startup_, server_,
                     [this, outcome = outcome_, chosenServer = chosenServer_, server = server_,
                      alive = std::weak_ptr<bool>(alive_)](std::optional<std::int64_t> chosen) {
                       // Still on the selection's thread: a server that was found, not launched,
                       // is watched through the process that holds its listener.
                       ChosenServer which{.launched = server->holdsRunningServer(), .found = std::nullopt};
                       if (chosen && !which.launched) which.found = findListenerProcess(*chosen);
                       chosenServer->put(std::move(which));
                       outcome->put(chosen);
                       runOnMain([this, alive] {
                         if (alive.lock()) selectionEnded();
                       });
                     });
}

void StartPage::attach(WebKitWebView* web, std::function<void()> pageLoaded) {
  web_ = web;
  loadState_ = std::make_unique<LoadState>(
      web,
      [this, pageLoaded = std::move(pageLoaded)] {
        // The blank page that stands in while a server is started again is no page of the app's:
        // a window not yet shown stays so until the app's page (or the failure page) is there.
        if (!restarting_) pageLoaded();
      },
      [this, alive = std::weak_ptr<bool>(alive_)](const char* uri, LoadFailure failure) {
        // After WebKit's own handling of the failure, so that a load started here is not one
        // started from inside it.
        runOnMain([this, alive, uri = std::string(uri ? uri : ""), failure] {
          if (alive.lock()) loadFailed(uri, failure);
        });
      });
}

std::optional<std::optional<std::int64_t>> StartPage::takeEarlyOutcome() { return outcome_->take(); }

void StartPage::selectionEnded() {
  selecting_ = false;  // the selection's thread has ended
  // Port selection starts before the window exists; an outcome that comes first is taken by the
  // window once it is built.
  if (!web_ || hooks_.windowClosing()) return;
  if (const auto chosen = outcome_->take()) {
    restarting_ = false;
    if (*chosen) {
      load(**chosen);
    } else if (!failurePageShown()) {
      showFailurePage();
    }
    // A selection again from the failure page that fails again leaves the page as it is: loading
    // its text anew would only blank the window for a moment.
  }
}

void StartPage::load(std::int64_t port) {
  port_ = port;
  watchServer();
  loadStartPage();
}

void StartPage::loadStartPage() { webkit_web_view_load_uri(web_, baseURL(port_).c_str()); }

void StartPage::watchServer() {
  auto chosen = chosenServer_->take().value_or(ChosenServer{});
  auto ended = [this] { serverEnded(); };
  const auto launched = server_->current();
  watchingLaunched_ = chosen.launched && launched;
  if (watchingLaunched_) {
    watch_ = ServerWatch::launched(launched, ended);
  } else if (chosen.found) {
    watch_ = ServerWatch::found(std::move(*chosen.found), ended);
  } else {
    // Neither could be told (the kernel's socket diagnostics refused): a failed load of the page
    // is then the only sign that the server went.
    watch_.reset();
    g_debug("the server on port %" G_GINT64_FORMAT " is not watched: its process could not be found", port_);
  }
}

void StartPage::serverEnded() {
  watch_.reset();
  // The shell's own quit ends its server too; a window that is closing shows nothing more. The
  // failure page (after a refused load) shows nothing of the server, and its Reload selects again.
  if (hooks_.quitStarted() || hooks_.windowClosing() || !web_ || failurePageShown()) return;
  // Whoever binds the port next must get nothing from the page: it goes at once, before the
  // pause, and the window stays empty until a server of the user's has been chosen.
  restarting_ = true;
  webkit_web_view_load_uri(web_, "about:blank");
  const auto restart = restarts_.take(std::chrono::steady_clock::now());
  if (!restart) {
    g_debug("server ended while the shell runs: restarts used up (%d in %lld min)", restartbudget::kMaxRestarts,
            static_cast<long long>(restartbudget::kWindow.count()));
    restarting_ = false;
    showFailurePage();
    return;
  }
  g_debug("server ended while the shell runs: restart %d of %d in %.1f s", restart->number,
          restartbudget::kMaxRestarts, static_cast<double>(restart->pause.count()) / 1000.0);
  runOnMainAfter(restart->pause, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.lock() || !restarting_) return;
    select();
  });
}

void StartPage::loadFailed(const std::string& uri, LoadFailure failure) {
  if (restarting_ || hooks_.windowClosing() || !web_) return;  // the restart decides what is shown
  if (decideFailedLoad(uri, port_, failure) != FailedLoadOutcome::ShowFailurePage) return;
  // A launched server that has ended, before its watch has said so: the restart.
  if (watch_ && watchingLaunched_ && !server_->holdsRunningServer()) {
    serverEnded();
    return;
  }
  showFailurePage();
}

void StartPage::showFailurePage() {
  loadState_->failurePageLoading();
  webkit_web_view_load_html(web_, failurePageHtml(basePort_).c_str(), nullptr);
  hooks_.reveal();
}

void StartPage::reload() {
  if (!web_ || restarting_) return;  // a restart is on its way
  // The failure page stands for a selection that found no port, for a load that was refused
  // (the port's listener is not this user's) or that failed, or for a server that kept ending:
  // the port may not be loaded again as it is, so port selection runs again, as the user's own
  // fresh start, and a user who has freed the port gets the app without a restart.
  if (failurePageShown()) {
    restarts_.reset();
    select();
  } else {
    loadStartPage();
  }
}

bool StartPage::failurePageShown() const { return loadState_ && loadState_->failurePageShown(); }

}  // namespace lumvex
