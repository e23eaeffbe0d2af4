#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/GPtr.hpp"
#include "desktop/WorkAreaWatch.hpp"
#include "shell/FrameStore.hpp"
#include "shell/ResizeFrame.hpp"

namespace lumvex {

namespace mainwindow {
inline constexpr int kContentWidth = 1360;
inline constexpr int kContentHeight = 880;
inline constexpr int kMinWidth = 900;
inline constexpr int kMinHeight = 560;
inline constexpr const char* kTitle = "Lumvex";
inline constexpr const char* kUserAgentApplication = "LumvexApp";
inline constexpr const char* kMessageChannel = "lumvex";
inline constexpr gint64 kFadeMicroseconds = 300'000;
}  // namespace mainwindow

// Gives every window of the process the icon `iconName` of the icon theme, in each size a dock
// or window switcher may ask for (X11's _NET_WM_ICON carries them all).
void setDefaultWindowIcon(const char* iconName);

// The one main window: a borderless, translucent window whose web view fills it, with the drag
// strip over the web view's top edge and resize zones of its own along its edges and corners. It starts fully transparent and fades in once (`reveal`).
class MainWindow {
 public:
  MainWindow(GtkApplication* app, GtkWidget* menuButton, std::filesystem::path frameFile);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  [[nodiscard]] GtkWindow* window() const noexcept { return GTK_WINDOW(window_.get()); }
  [[nodiscard]] WebKitWebView* web() const noexcept { return WEBKIT_WEB_VIEW(web_.get()); }
  [[nodiscard]] WebKitUserContentManager* contentManager() const noexcept { return contentManager_.get(); }

  // Maps the window at opacity 0: on screen, focused, invisible until `reveal`. The activation
  // token is the launcher's (empty when there is none).
  void showTransparent(std::string_view activationToken);
  // Fades from the current opacity to 1 over mainwindow::kFadeMicroseconds; does nothing once
  // visible or fading.
  void reveal();
  // Fades in once the web view shows what it has just loaded: after the page's first frames have
  // been drawn, or after a short wait at the latest, so that the fade never shows an empty window.
  void revealWhenPainted();
  // Runs `action` once, when the fade-in has brought the window to full opacity.
  void onceFullyShown(std::function<void()> action);
  // Restores a minimised window, raises and focuses it. The opacity is left alone. Under Wayland
  // the compositor does so only for an activation token from the user's action (a notification
  // click, a global shortcut, a launch); pass it when there is one.
  void showWindow(std::string_view activationToken = {});
  // Writes the current frame under "LumvexMain".
  void saveFrame();

 private:
  void setOpacity(double opacity);
  static gboolean fadeStep(GtkWidget* widget, GdkFrameClock* clock, gpointer self);
  static void painted(GObject* web, GAsyncResult* result, gpointer self);
  static gboolean paintWaitOver(gpointer self);
  void endPaintWait();
  static gboolean frameChanged(GtkWidget* widget, GdkEvent* event, gpointer self);
  static gboolean saveFrameSoon(gpointer self);
  void restoreFrame();
  // The window's frame as GTK has it now (without a position where positions are unknown).
  [[nodiscard]] WindowFrame currentFrame() const;
  // Gives the window the minimum size for the work area of the monitor it is on (see
  // minimumSizeIn); with `refit`, after that work area changed, also fits a window in the normal
  // state that no longer fits into it.
  void followWorkArea(bool refit);
  void setMinimumSize(FrameSize minimum);

  std::filesystem::path frameFile_;
  GObjectPtr<GtkWidget> window_;
  GObjectPtr<GtkWidget> web_;
  GObjectPtr<WebKitUserContentManager> contentManager_;
  std::unique_ptr<ResizeFrame> resizeFrame_;  // after window_: ends before the window does
  std::unique_ptr<WorkAreaWatch> workAreaWatch_;  // calls back only from the main loop, never while this ends
  FrameSize minimum_;  // the geometry hints' minimum size, as last set
  GObjectPtr<GdkMonitor> monitor_;  // the one the window was last seen on, once it is on screen
  double opacity_ = 1.0;  // as last set; GTK's own figure stays 1 where only the property is set
  bool fading_ = false;
  gint64 fadeStart_ = 0;
  double fadeFrom_ = 0;
  guint fadeTick_ = 0;
  std::function<void()> fullyShown_;
  GObjectPtr<GCancellable> paintWait_;  // while waiting for the page's first frames
  guint paintDeadline_ = 0;
  guint saveTimer_ = 0;
  bool maximized_ = false;
};

}  // namespace lumvex
