#include "shell/AppDelegate.hpp"

#include <glib-unix.h>

#include <chrono>
#include <csignal>
#include <string>
#include <utility>

#include "bridge/JsValueConversion.hpp"
#include "bridge/PageCallbacks.hpp"
#include "bridge/ScriptMessage.hpp"
#include "bridge/WebViewPolicy.hpp"
#include "common/Identity.hpp"
#include "common/MainThread.hpp"
#include "common/Overloaded.hpp"
#include "desktop/HotKey.hpp"
#include "desktop/HotKeyService.hpp"
#include "desktop/KWinRaiser.hpp"
#include "desktop/Notifications.hpp"
#include "shell/Appearance.hpp"
#include "shell/Application.hpp"
#include "shell/Commands.hpp"
#include "shell/DisplayLoss.hpp"
#include "shell/FrameStore.hpp"
#include "shell/KeyRouting.hpp"
#include "shell/MainWindow.hpp"
#include "shell/Menu.hpp"
#include "shell/PageProcessWatch.hpp"
#include "shell/PageTools.hpp"
#include "shell/Rendering.hpp"
#include "shell/StartPage.hpp"
#include "shell/WebTools.hpp"

namespace lumvex {
namespace {

constexpr auto kDeferredReveal = std::chrono::milliseconds(2500);

std::string webkitVersion() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace

AppDelegate::AppDelegate(Config config, std::string launchToken)
    : config_(std::move(config)),
      launchToken_(std::move(launchToken)),
      server_(std::make_shared<ServerSlot>(watchdogProgram(config_.bundleDir).string())),
      startPage_(std::make_unique<StartPage>(config_, server_,
                                             StartPage::Hooks{
                                                 .quitStarted = [this] { return quitStarted(); },
                                                 .windowClosing = [this] { return closing_; },
                                                 .reveal = [this] { reveal(); },
                                             })) {}

AppDelegate::~AppDelegate() {
  pageProcess_.reset();
  hotKey_.reset();
  kwinRaiser_.reset();
  notifier_.reset();
  *alive_ = false;
  applicationWillTerminate();
}

int AppDelegate::run() {
  preferCpuRasterWithoutGpu();
  // Only the primary instance starts up; a second launch hands over to it before this point.
  // Port selection starts before GTK opens the display, so the server comes up while the
  // display, the window and the web view are being set up.
  app_ = createApplication(kApplicationId, launchToken_, [this] {
    g_debug("%s", startLine(config_, webkitVersion()).c_str());
    startPage_->select();
  });
  g_signal_connect(app_.get(), "startup", G_CALLBACK(startedUp), this);
  g_signal_connect(app_.get(), "activate", G_CALLBACK(activated), this);
  g_signal_connect(app_.get(), "shutdown", G_CALLBACK(shuttingDown), this);
  // Exported with the application from its registration on, so that `lumvex --hot-key` finds it
  // also while the window is still being made (it then does nothing: the hot key is off).
  const auto hotKeyAction = adoptGObject(g_simple_action_new(kHotKeyAction, G_VARIANT_TYPE_STRING));
  g_signal_connect(hotKeyAction.get(), "activate", G_CALLBACK(hotKeyActionActivated), this);
  g_action_map_add_action(G_ACTION_MAP(app_.get()), G_ACTION(hotKeyAction.get()));
  // A shell stopped by a signal tears down like a quit from the menu.
  const guint signalSources[] = {
      g_unix_signal_add(SIGTERM, quitSignalReceived, this),
      g_unix_signal_add(SIGINT, quitSignalReceived, this),
      g_unix_signal_add(SIGHUP, quitSignalReceived, this),
  };
  const int status = g_application_run(G_APPLICATION(app_.get()), 0, nullptr);
  for (const guint source : signalSources) g_source_remove(source);
  applicationWillTerminate();
  return status;
}

void AppDelegate::startedUp(GApplication*, gpointer) {
  // Workaround: the class half of X11's WM_CLASS is set here, before any window exists.
  // Reason: the desktop file's StartupWMClass is the application id, exactly as spelled; docks
  // and task bars match the window to it by the class.
  // Upstream: GTK's own start-up (just run) derives the class from the program name with a
  // capital first letter.
  // When it can go: once GTK takes the class from the program name unchanged: without this
  // call, the WM_CLASS check of tests/e2e/test_window.py must still pass.
  gdk_set_program_class(kApplicationId);
  // As soon as the display is open: losing it ends the process without a quit. (A display that
  // cannot be opened ends the process through `exit`, which stops the servers too; for one lost
  // while GTK sets up, the server's lifeline tells it that the shell is gone.)
  stopServersOnDisplayLoss();
}

void AppDelegate::activated(GtkApplication*, gpointer self) {
  auto* delegate = static_cast<AppDelegate*>(self);
  // A launch that finds this instance closing its window or quitting hands over all the same;
  // the window it would bring forward is gone or going.
  if (delegate->closing_) return;
  // The first activation launches; later ones come from a second launch of the application,
  // whose startup id or activation token GTK has handed to the display just before.
  if (delegate->mainWindow_) {
    delegate->showWindow();
  } else {
    delegate->applicationDidFinishLaunching();
  }
}

void AppDelegate::applicationDidFinishLaunching() {
  // The bundle carries its own icon, found also when the bundle is not installed.
  gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(),
                                     (config_.bundleDir / "share" / "icons").c_str());
  buildMenu();
  notifier_ = std::make_unique<Notifier>([this](const std::string& activationToken) { showWindow(activationToken); },
                                         [this](const std::string& title, const std::string& text) {
                                           notifyFallback(title, text);
                                         });
  kwinRaiser_ = std::make_unique<KWinRaiser>(g_application_get_dbus_connection(G_APPLICATION(app_.get())));
  hotKey_ = std::make_unique<GlobalHotKey>(
      [this](const std::string& activationToken) { hotKeyPressed(activationToken); },
      g_application_get_dbus_connection(G_APPLICATION(app_.get())), hotKeyCommandLine(runningExecutable().string()));
  mainWindow_ = std::make_unique<MainWindow>(app_.get(), menuButton_, defaultFrameFile());
  installCommands(G_ACTION_MAP(app_.get()), G_ACTION_MAP(mainWindow_->window()), this);
  // A refused load is decided inside WebKit's policy signal; the failure page replaces it just after.
  installWebViewPolicy(mainWindow_->web(), [this, alive = std::weak_ptr<bool>(alive_)] {
    runOnMain([this, alive] {
      if (alive.lock()) startPage_->showFailurePage();
    });
  });
  webTools_ = std::make_unique<WebTools>(app_.get(), mainWindow_->window(), mainWindow_->web(), defaultFrameFile(),
                                         developerModeRequested(config_.environment));
  pageCalls_ = std::make_unique<PageCallChannel>(mainWindow_->contentManager());
  // A web process that ends loads the start page again (or, when it keeps ending, the failure page).
  pageProcess_ = std::make_unique<PageProcessWatch>(
      mainWindow_->web(), PageProcessWatch::Hooks{
                              .failurePageShown = [this] { return startPage_->failurePageShown(); },
                              .recover =
                                  [this](PageRecovery recovery) {
                                    if (closing_) return;
                                    if (recovery == PageRecovery::Reload) startPage_->reload();
                                    if (recovery == PageRecovery::FailurePage) startPage_->showFailurePage();
                                  },
                          });
  routeKeysPageFirst(mainWindow_->window(), mainWindow_->web(), menuButton_,
                     [this] { return keyOrder(pageProcess_->state()); });
  g_signal_connect(mainWindow_->contentManager(),
                   (std::string("script-message-received::") + mainwindow::kMessageChannel).c_str(),
                   G_CALLBACK(scriptMessageReceived), this);
  g_signal_connect(mainWindow_->window(), "delete-event", G_CALLBACK(windowDeleted), this);
  startPage_->attach(mainWindow_->web(), [this] {
    if (mainWindow_ && !closing_) mainWindow_->revealWhenPainted();
  });
  // The window's icon (and every later window's) is set once the window is fully shown: the
  // icon theme's lookup and the icon's sizes cost the main thread about 0.1 s, which would
  // otherwise come before the start page's request.
  mainWindow_->onceFullyShown([] { setDefaultWindowIcon(kApplicationId); });

  // A server that has answered already: its start page is requested before the window is
  // shown, so that WebKit loads it while the window is being mapped.
  const auto chosen = startPage_->takeEarlyOutcome();
  if (chosen && *chosen) startPage_->load(**chosen);
  mainWindow_->showTransparent(launchToken_);
  launchToken_.clear();  // a token activates once
  runOnMainAfter(kDeferredReveal, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock()) reveal();
  });
  // The failure page is shown at once, so it waits for the window.
  if (chosen && !*chosen) startPage_->showFailurePage();
}

GtkWindow* AppDelegate::window() const { return mainWindow_ ? mainWindow_->window() : nullptr; }
WebKitWebView* AppDelegate::web() const { return mainWindow_ ? mainWindow_->web() : nullptr; }

void AppDelegate::reveal() {
  if (mainWindow_ && !closing_) mainWindow_->reveal();
}

void AppDelegate::showWindow(std::string_view activationToken) {
  if (mainWindow_ && !closing_) mainWindow_->showWindow(activationToken);
}

void AppDelegate::sendPageCallback(std::string_view script) {
  if (!mainWindow_ || closing_) return;
  webkit_web_view_evaluate_javascript(mainWindow_->web(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void AppDelegate::reload() { startPage_->reload(); }

void AppDelegate::openSettings() {
  showWindow();
  sendPageCallback(pagecallbacks::kOpenSettings);
}

void AppDelegate::openHelp() {
  showWindow();
  sendPageCallback(pagecallbacks::kOpenHelp);
}

void AppDelegate::buildMenu() {
  menu_ = lumvex::buildMenu();
  gtk_application_set_menubar(app_.get(), G_MENU_MODEL(menu_.get()));  // and its shortcuts
  menuButton_ = createMenuButton(G_MENU_MODEL(menu_.get()));
}

void AppDelegate::reloadFromMenu() {
  // With the focus in the page, the page reloads what it shows; from elsewhere (the menu) the
  // start page of the current port is loaded again. On the failure page both select a port again
  // (WebKit would reload its text as an empty page). A page that does not answer has its web
  // process ended, and the start page comes again (see PageProcessWatch).
  switch (reloadAction(pageProcess_->state(), gtk_widget_has_focus(GTK_WIDGET(web())),
                       startPage_->failurePageShown())) {
    case ReloadAction::EndPageProcess:
      pageProcess_->endUnresponsivePage();
      break;
    case ReloadAction::StartPage:
      startPage_->reload();
      break;
    case ReloadAction::PageOwn:
      webkit_web_view_reload(web());
      break;
  }
}

bool AppDelegate::quitStarted() { return closing_ || terminated_ || server_->quitting(); }

void AppDelegate::quit() {
  closing_ = true;
  mainWindow_->saveFrame();
  g_application_quit(G_APPLICATION(app_.get()));
}

void AppDelegate::scriptMessageReceived(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                        gpointer self) {
  if (static_cast<AppDelegate*>(self)->closing_) return;
  static_cast<AppDelegate*>(self)->didReceiveScriptMessage(
      messageFromJSC(webkit_javascript_result_get_js_value(message)));
}

void AppDelegate::didReceiveScriptMessage(const JsValue& body) {
  std::visit(Overloaded{
                 [](const IgnoreMessage&) {},
                 [this](const ReadyMessage&) {
                   if (pageCalls_) pageCalls_->call({std::string(pagecallbacks::kNativeReady), "[]"});
                 },
                 [this](const NotifyMessage& m) { notify(m.title, m.text); },
                 [this](const AppearanceMessage& m) { appearance_.request(m.appearance); },
                 [this](const HotKeyMessage& m) { setHotKey(m.on); },
             },
             decideMessage(body));
}

void AppDelegate::notify(const std::string& title, const std::string& text) {
  if (notifier_) notifier_->notify(title, text);
}

void AppDelegate::notifyFallback(const std::string& title, const std::string& text) {
  if (!mainWindow_ || closing_ || !pageCalls_) return;
  if (auto call = pagecallbacks::notifyFallbackCall(title, text)) pageCalls_->call(std::move(*call));
}

void AppDelegate::setHotKey(bool on) {
  if (hotKey_) hotKey_->setHotKey(on);
}

void AppDelegate::hotKeyPressed(std::string_view activationToken) {
  showWindow(activationToken);
  if (kwinRaiser_ && mainWindow_ && !closing_) {
    kwinRaiser_->afterPresenting(mainWindow_->window(), !activationToken.empty());
  }
  sendPageCallback(pagecallbacks::kFocusSearch);
}

void AppDelegate::hotKeyActionActivated(GSimpleAction*, GVariant* parameter, gpointer self) {
  const char* token = parameter && g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)
                          ? g_variant_get_string(parameter, nullptr)
                          : "";
  static_cast<AppDelegate*>(self)->hotKeyCommandReceived(token);
}

void AppDelegate::hotKeyCommandReceived(const std::string& activationToken) {
  if (hotKey_ && !closing_) hotKey_->commandReceived(activationToken);
}

gboolean AppDelegate::windowDeleted(GtkWidget*, GdkEvent*, gpointer self) {
  auto* delegate = static_cast<AppDelegate*>(self);
  delegate->closing_ = true;  // nothing keeps the window: GTK destroys it next
  if (delegate->mainWindow_) delegate->mainWindow_->saveFrame();
  return FALSE;  // closing the last window quits the application
}

void AppDelegate::shuttingDown(GApplication*, gpointer self) {
  static_cast<AppDelegate*>(self)->applicationWillTerminate();
}

gboolean AppDelegate::quitSignalReceived(gpointer self) {
  auto* delegate = static_cast<AppDelegate*>(self);
  delegate->closing_ = true;
  if (delegate->mainWindow_) delegate->mainWindow_->saveFrame();
  g_application_quit(G_APPLICATION(delegate->app_.get()));
  return G_SOURCE_CONTINUE;
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  terminated_ = true;
  // SIGTERM to a server this shell launched, without waiting; later launches are refused.
  server_->terminateForQuit();
}

}  // namespace lumvex
