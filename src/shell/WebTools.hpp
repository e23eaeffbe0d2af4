#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/GPtr.hpp"
#include "shell/PageTools.hpp"

namespace lumvex {

// What a web window offers beside the application menu, each as a window action with its
// shortcut (the menu keeps its items): zoom (Ctrl+plus, Ctrl+minus, Ctrl+0 and Ctrl with the
// wheel; the level kept in `frameFile` beside the window's frame), printing (Ctrl+P), a find bar
// of its own (Ctrl+F), spell checking in the locale's languages and English, the right-click
// menu (editing and link items only, in Slovak), and in developer mode WebKit's inspector
// (Ctrl+Shift+I, and "Inspect element" in the right-click menu). The shortcuts are
// accelerators, so they act only on keys the page leaves (see routeKeysPageFirst). The web view
// must sit in a GtkOverlay, which the find bar joins. For the window's life.
class WebTools {
 public:
  WebTools(GtkApplication* app, GtkWindow* window, WebKitWebView* web, std::filesystem::path frameFile,
           bool developerMode);
  ~WebTools();
  WebTools(const WebTools&) = delete;
  WebTools& operator=(const WebTools&) = delete;

  void zoomBy(int direction);  // 1 in, -1 out, 0 back to 100 %
  // The print dialog for the page, shown without waiting for it (one at a time); the printing
  // starts on its answer, with the settings chosen last in this session as the next defaults.
  void print();
  void openFindBar();
  void closeFindBar();
  void showInspector();

 private:
  void addAction(const char* name, void (*run)(WebTools&), const char* const* accelerators);
  void buildFindBar();
  static gboolean scrolled(GtkWidget* widget, GdkEventScroll* event, gpointer self);
  static gboolean contextMenu(WebKitWebView* web, WebKitContextMenu* menu, GdkEvent* event,
                              WebKitHitTestResult* hit, gpointer self);
  static gboolean findKeyPressed(GtkWidget* entry, GdkEventKey* event, gpointer self);
  static gboolean printRequested(WebKitWebView* web, WebKitPrintOperation* operation, gpointer self);
  static void printDialogAnswered(GtkDialog* dialog, int response, gpointer self);
  void openPrintDialog(GObjectPtr<WebKitPrintOperation> operation);
  void showFindCount(FindMove move);

  GtkApplication* app_;
  GtkWindow* window_;
  WebKitWebView* web_;
  std::filesystem::path frameFile_;
  bool developerMode_;
  GtkWidget* findBar_ = nullptr;    // owned by the overlay
  GtkWidget* findEntry_ = nullptr;  // owned by the find bar
  GtkWidget* findCount_ = nullptr;  // owned by the find bar
  unsigned findMatch_ = 0;          // the match shown, from 1 (0: none or not known)
  unsigned findTotal_ = 0;          // WebKit's count for the text in the bar
  FindMove findMove_ = FindMove::NewSearch;  // what the next answer of WebKit's is for
  GtkWidget* printDialog_ = nullptr;                 // while it is open; destroyed with the window or here
  GObjectPtr<WebKitPrintOperation> printOperation_;  // the page's request the dialog answers
  GObjectPtr<GtkPrintSettings> printSettings_;       // the last ones printed with
  GObjectPtr<GtkPageSetup> pageSetup_;
  double scrollPending_ = 0;        // smooth scrolling's share of a wheel step
  std::vector<std::string> actions_;  // the window actions added here
};

}  // namespace lumvex
