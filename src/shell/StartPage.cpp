#include "shell/StartPage.hpp"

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
                     [this, outcome = outcome_, alive = std::weak_ptr<bool>(alive_)](std::optional<std::int64_t> chosen) {
                       outcome->put(chosen);
                       runOnMain([this, alive] {
                         if (alive.lock()) selectionEnded();
                       });
                     });
}

void StartPage::attach(WebKitWebView* web, std::function<void()> pageLoaded) {
  web_ = web;
  loadState_ = std::make_unique<LoadState>(web, std::move(pageLoaded));
}

std::optional<std::optional<std::int64_t>> StartPage::takeEarlyOutcome() { return outcome_->take(); }

void StartPage::selectionEnded() {
  selecting_ = false;  // the selection's thread has ended
  // Port selection starts before the window exists; an outcome that comes first is taken by the
  // window once it is built.
  if (!web_ || hooks_.windowClosing()) return;
  if (const auto chosen = outcome_->take()) {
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
  webkit_web_view_load_uri(web_, baseURL(port_).c_str());
}

void StartPage::showFailurePage() {
  loadState_->failurePageLoading();
  webkit_web_view_load_html(web_, failurePageHtml(basePort_).c_str(), nullptr);
  hooks_.reveal();
}

void StartPage::reload() {
  if (!web_) return;
  // The failure page stands for a selection that found no port, or for a load that was refused
  // (the port's listener is not this user's): the port may not be loaded again as it is, so
  // port selection runs again, and a user who has freed the port gets the app without a restart.
  if (failurePageShown()) {
    select();
  } else {
    load(port_);
  }
}

bool StartPage::failurePageShown() const { return loadState_ && loadState_->failurePageShown(); }

}  // namespace lumvex
