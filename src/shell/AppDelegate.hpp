#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/PageCallChannel.hpp"
#include "common/GPtr.hpp"
#include "shell/Appearance.hpp"
#include "shell/Config.hpp"
#include "supervision/ServerProcess.hpp"

namespace lumvex {

class MainWindow;
class StartPage;
class Notifier;
class GlobalHotKey;
class KWinRaiser;
class PageProcessWatch;
class WebTools;
struct JsValue;

// The application controller: owns the window, the web view and the server this shell
// launched, and coordinates the subsystems. Exactly one exists, for the life of the process.
// Everything here runs on the GTK main thread except port selection, which runs on one
// background thread and hands its result back through the main loop.
class AppDelegate {
 public:
  // `launchToken`: the launcher's activation token for this launch, or empty.
  AppDelegate(Config config, std::string launchToken);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Runs the GTK application (one instance per user session) until it quits. A second launch
  // brings the first instance's window forward and returns at once.
  int run();

  // Bring the window forward (with the activation token of the user's action that asks for it,
  // where there is one); fade it in (once).
  void showWindow(std::string_view activationToken = {});
  void reveal();

  // The menu's commands that need the controller (the others are in shell/Commands.cpp).
  void openSettings();
  void openHelp();
  void reload();          // the start page of the current port; on the failure page, port selection again
  void reloadFromMenu();  // Ctrl+R: the page's own reload while it has the focus
  void quit();

  // Evaluates a page callback in the page, without waiting for a result.
  void sendPageCallback(std::string_view script);

  // Desktop integration, driven by the page's messages.
  void notify(const std::string& title, const std::string& text);
  void notifyFallback(const std::string& title, const std::string& text);
  void setHotKey(bool on);
  void hotKeyPressed(std::string_view activationToken);
  // A `lumvex --hot-key` launch asked for the hot key's action (see GlobalHotKey::commandReceived).
  void hotKeyCommandReceived(const std::string& activationToken);

  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] GtkWindow* window() const;
  // The window has been closed or the application is quitting (see `closing_`).
  [[nodiscard]] bool closing() const noexcept { return closing_; }
  [[nodiscard]] WebKitWebView* web() const;

 private:
  static void startedUp(GApplication* app, gpointer);
  static void activated(GtkApplication* app, gpointer self);
  static void shuttingDown(GApplication* app, gpointer self);
  static void hotKeyActionActivated(GSimpleAction* action, GVariant* parameter, gpointer self);
  static gboolean quitSignalReceived(gpointer self);
  static gboolean windowDeleted(GtkWidget* window, GdkEvent* event, gpointer self);
  static void scriptMessageReceived(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                                    gpointer self);
  void didReceiveScriptMessage(const JsValue& body);

  void buildMenu();
  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  bool quitStarted();

  Config config_;
  std::string launchToken_;  // used by the first presentation of the window
  std::shared_ptr<ServerSlot> server_;  // shared with port selection's thread
  GObjectPtr<GtkApplication> app_;
  std::unique_ptr<MainWindow> mainWindow_;
  std::unique_ptr<PageCallChannel> pageCalls_;  // after the window: gone before its content manager
  std::unique_ptr<StartPage> startPage_;  // follows the window's web view: ends before the window
  std::unique_ptr<PageProcessWatch> pageProcess_;  // the web view's process; ends before the window
  AppearanceSwitch appearance_;
  std::unique_ptr<WebTools> webTools_;  // zoom, print, find, right-click menu: ends before the window
  GObjectPtr<GMenu> menu_;
  GtkWidget* menuButton_ = nullptr;  // owned by the window
  std::unique_ptr<Notifier> notifier_;
  std::unique_ptr<GlobalHotKey> hotKey_;
  std::unique_ptr<KWinRaiser> kwinRaiser_;  // the hot key's press on Plasma 6 (see there)
  // Work queued onto the main loop checks this token first, so nothing runs into a controller
  // that is being torn down after the loop has ended.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool terminated_ = false;
  // The window has been closed, or the application is quitting. Requests that may still arrive
  // within the main loop's last turn (a later launch's activation, a notification click, the hot
  // key, the deferred reveal, page messages, actions) then do nothing: the window may be gone.
  bool closing_ = false;
};

}  // namespace lumvex
