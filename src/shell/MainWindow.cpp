#include "shell/MainWindow.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bridge/PageCallChannel.hpp"
#include "desktop/Display.hpp"
#include "shell/DragStrip.hpp"
#include "shell/Rendering.hpp"

namespace lumvex {

void setDefaultWindowIcon(const char* iconName) {
  // Workaround: the icon's sizes are rendered here and handed over as a list.
  // Reason: docks and switchers on X11 read the window's icon from _NET_WM_ICON and pick the size
  // nearest to theirs; with a single 48 x 48 image they scale it and it looks blurred.
  // Upstream: GTK 3's gtk_window_set_default_icon_name gives the window only the sizes that its
  // icon theme lists for the name, and for the bundle's icon that is one: 48 x 48, rendered from
  // the scalable icon.
  // When it can go: once gtk_window_set_default_icon_name gives a scalable icon several sizes:
  // tests/e2e/test_home.py's _NET_WM_ICON test must then pass without this list.
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  std::vector<GObjectPtr<GdkPixbuf>> images;
  // The sizes that the bundle carries (packaging/CMakeLists.txt renders them), but 512: GDK leaves
  // out of _NET_WM_ICON what does not fit into one request to the X server.
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    GdkPixbuf* image = gtk_icon_theme_load_icon(theme, iconName, size, GTK_ICON_LOOKUP_FORCE_SIZE, nullptr);
    if (image) images.push_back(adoptGObject(image));
  }
  if (images.empty()) {
    gtk_window_set_default_icon_name(iconName);
    return;
  }
  GList* list = nullptr;
  for (auto it = images.rbegin(); it != images.rend(); ++it) list = g_list_prepend(list, it->get());
  gtk_window_set_default_icon_list(list);  // takes references of its own
  // A window shown already has its icon from the program name (the same icon, 48 x 48 alone),
  // which the default does not replace.
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it; it = it->next) gtk_window_set_icon_list(GTK_WINDOW(it->data), list);
  g_list_free(windows);
  g_list_free(list);
}
namespace {

// A translucent background in the theme's own colour, visible where the page draws nothing.
constexpr const char* kWindowCss = R"css(
window.lumvex-main { background-color: alpha(@theme_bg_color, 0.86); }
window.lumvex-main.opaque { background-color: @theme_bg_color; }
.lumvex-strip-bar { background: none; border: none; box-shadow: none; min-height: 44px;
                    padding-top: 0; padding-bottom: 0; }
)css";

// Resolves after two animation frames: the first runs before the page's next frame is drawn, the
// second once it has been. It runs in a script world of the shell's own, out of the page's reach.
constexpr const char* kTwoFramesScript =
    "await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));";
constexpr const char* kShellScriptWorld = "lumvex-shell";
// A page too busy to draw within this is faded in as it is.
constexpr guint kFirstPaintWaitMs = 500;

void installStyle(GtkWidget* window) {
  auto provider = adoptGObject(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), kWindowCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window), GTK_STYLE_PROVIDER(provider.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  gtk_style_context_add_class(style, "lumvex-main");
  // Translucency needs an RGBA visual; without one the theme's opaque colour is used.
  GdkScreen* screen = gtk_widget_get_screen(window);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, FALSE);
  } else {
    gtk_style_context_add_class(style, "opaque");
  }
}

}  // namespace

MainWindow::MainWindow(GtkApplication* app, GtkWidget* menuButton, std::filesystem::path frameFile)
    : frameFile_(std::move(frameFile)) {
  window_ = retainGObject(gtk_application_window_new(app));
  GtkWindow* win = window();
  gtk_window_set_title(win, mainwindow::kTitle);
  gtk_window_set_decorated(win, FALSE);
  // The menu lives in the strip's menu button; a menu bar row would push the page down.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(win), FALSE);
  installStyle(window_.get());

  contentManager_ = adoptGObject(webkit_user_content_manager_new());
  installMessageBridge(contentManager_.get(), mainwindow::kMessageChannel);
  web_ = retainGObject(webkit_web_view_new_with_user_content_manager(contentManager_.get()));
  // The application name is appended to WebKit's own user agent as it stands, without the
  // engine version that the application-details setter would add after it.
  WebKitSettings* settings = webkit_web_view_get_settings(web());
  const std::string userAgent =
      std::string(webkit_settings_get_user_agent(settings)) + " " + mainwindow::kUserAgentApplication;
  webkit_settings_set_user_agent(settings, userAgent.c_str());
  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(web(), &transparent);
  redrawWebViewWhole(web_.get());

  GtkWidget* overlay = createFramedOverlay();
  gtk_container_add(GTK_CONTAINER(overlay), web_.get());
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), createDragStrip(menuButton, win, web()));
  // Above the strip, so that its top edge and corners resize rather than drag.
  resizeFrame_ = std::make_unique<ResizeFrame>(win, GTK_OVERLAY(overlay));
  gtk_container_add(GTK_CONTAINER(win), overlay);

  restoreFrame();
  workAreaWatch_ = std::make_unique<WorkAreaWatch>(gtk_widget_get_display(window_.get()),
                                                   [this] { followWorkArea(true); });
  g_signal_connect(win, "configure-event", G_CALLBACK(frameChanged), this);
  g_signal_connect(win, "window-state-event", G_CALLBACK(frameChanged), this);

  // WebKit starts the web process with the first load. A script run in the empty document
  // starts it now instead, while the server comes up, and leaves no load behind: the start page
  // later loads into this same process, and the view reports no load events until then.
  webkit_web_view_evaluate_javascript(web(), "void 0", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

MainWindow::~MainWindow() {
  if (fadeTick_) gtk_widget_remove_tick_callback(window_.get(), fadeTick_);
  if (paintWait_) g_cancellable_cancel(paintWait_.get());
  if (paintDeadline_) g_source_remove(paintDeadline_);
  if (saveTimer_) g_source_remove(saveTimer_);
  g_signal_handlers_disconnect_by_data(window_.get(), this);
}

namespace {

WorkArea workAreaOf(GdkMonitor* monitor) {
  GdkRectangle area{0, 0, 0, 0};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return WorkArea{area.x, area.y, area.width, area.height};
}

ScreenLayout screenLayout(GdkDisplay* display) {
  ScreenLayout screen;
  screen.positionsKnown = windowPositionsKnown(display);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (!monitor) continue;
    if (monitor == primary) screen.primary = screen.workAreas.size();
    screen.workAreas.push_back(workAreaOf(monitor));
  }
  return screen;
}

}  // namespace

void MainWindow::restoreFrame() {
  GtkWindow* win = window();
  const auto saved = loadFrame(frameFile_);
  const ScreenLayout screen = screenLayout(gtk_widget_get_display(window_.get()));
  // Without a saved frame the window opens centred at its own size, fitted as a saved one is.
  const WindowFrame frame =
      placeFrame(saved.value_or(WindowFrame{std::nullopt, mainwindow::kContentWidth, mainwindow::kContentHeight, false}),
                 screen, mainwindow::kMinWidth, mainwindow::kMinHeight);
  // Until the window is on screen, the monitor it is on is the one its frame was placed on.
  const auto chosen = chooseWorkArea(frame, screen.workAreas, screen.primary);
  setMinimumSize(minimumSizeIn(mainwindow::kMinWidth, mainwindow::kMinHeight,
                               chosen ? screen.workAreas[*chosen] : WorkArea{}));
  gtk_window_set_default_size(win, frame.width, frame.height);
  if (frame.position) {
    gtk_window_move(win, frame.position->x, frame.position->y);
  } else {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (frame.maximized) gtk_window_maximize(win);
}

void MainWindow::setMinimumSize(FrameSize minimum) {
  if (minimum == minimum_) return;
  minimum_ = minimum;
  GdkGeometry limits{};
  limits.min_width = minimum.width;
  limits.min_height = minimum.height;
  gtk_window_set_geometry_hints(window(), nullptr, &limits, GDK_HINT_MIN_SIZE);
}

WindowFrame MainWindow::currentFrame() const {
  GtkWindow* win = window();
  WindowFrame current;
  if (windowPositionsKnown(gtk_widget_get_display(window_.get()))) {
    FramePosition position;
    gtk_window_get_position(win, &position.x, &position.y);
    current.position = position;
  }
  gtk_window_get_size(win, &current.width, &current.height);
  return current;
}

void MainWindow::followWorkArea(bool refit) {
  GdkWindow* gdkWindow = gtk_widget_get_window(window_.get());
  if (!gdkWindow || !gtk_widget_get_mapped(window_.get())) return;  // restoreFrame chose for now
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_.get()), gdkWindow);
  // Frames change many times a second while the user drags: the work area (a round trip to the
  // X server) is read again only on another monitor or after it changed.
  if (!refit && monitor == monitor_.get()) return;
  monitor_ = retainGObject(monitor);
  const WorkArea area = workAreaOf(monitor);
  setMinimumSize(minimumSizeIn(mainwindow::kMinWidth, mainwindow::kMinHeight, area));
  if (!refit) return;
  // The desktop places a maximised, full-screen or tiled window itself; it has already fitted
  // it to the new work area, or does so now that the minimum no longer holds it back.
  constexpr auto placedByDesktop = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;
  const bool normalState = (gdk_window_get_state(gdkWindow) & placedByDesktop) == 0;
  const auto fitted = refitFrame(currentFrame(), normalState, mainwindow::kMinWidth, mainwindow::kMinHeight, area);
  if (!fitted) return;
  GtkWindow* win = window();
  if (fitted->position) gtk_window_move(win, fitted->position->x, fitted->position->y);
  gtk_window_resize(win, fitted->width, fitted->height);
}

void MainWindow::showTransparent(std::string_view activationToken) {
  // Opacity set before the window is realised never reaches the X server: realise first.
  gtk_widget_realize(window_.get());
  // Workaround: announce client-side decoration before the window is mapped.
  // Reason: the window draws its own strip and buttons; without the announcement KWin draws its
  // own title bar above the strip.
  // Upstream: an undecorated GTK 3 window asks a compositor that speaks KDE's server-decoration
  // protocol (KWin) for a server-side title bar. Other Wayland compositors and X11 (which has
  // _MOTIF_WM_HINTS) are unaffected.
  // When it can go: once GTK asks an undecorated window for client-side decoration by itself:
  // without this call, tests/kde/test_plasma.py must still find no KWin title bar.
  announceClientDecoration(gtk_widget_get_window(window_.get()));
  setOpacity(0.0);
  gtk_widget_show_all(window_.get());
  gtk_widget_grab_focus(web_.get());  // keys go to the page from the start
  presentWindow(window(), activationToken);
}

void MainWindow::reveal() {
  if (fading_ || opacity_ >= 1.0) return;
  fading_ = true;
  fadeFrom_ = opacity_;
  fadeStart_ = 0;
  fadeTick_ = gtk_widget_add_tick_callback(window_.get(), fadeStep, this, nullptr);
}

void MainWindow::onceFullyShown(std::function<void()> action) { fullyShown_ = std::move(action); }

void MainWindow::revealWhenPainted() {
  if (paintWait_ || fading_ || opacity_ >= 1.0) return;
  paintWait_ = adoptGObject(g_cancellable_new());
  webkit_web_view_call_async_javascript_function(web(), kTwoFramesScript, -1, nullptr, kShellScriptWorld, nullptr,
                                                 paintWait_.get(), painted, this);
  paintDeadline_ = g_timeout_add(kFirstPaintWaitMs, paintWaitOver, this);
}

void MainWindow::painted(GObject* web, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  // The script's value is not needed: only that it ran.
  adoptGObject(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(web), result, &error));
  const GErrorPtr owned(error);
  // Cancelled: the wait is over already, or the window is gone.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  static_cast<MainWindow*>(self)->endPaintWait();
}

gboolean MainWindow::paintWaitOver(gpointer self) {
  auto* mainWindow = static_cast<MainWindow*>(self);
  mainWindow->paintDeadline_ = 0;  // this source ends by returning
  mainWindow->endPaintWait();
  return G_SOURCE_REMOVE;
}

void MainWindow::endPaintWait() {
  if (paintDeadline_) g_source_remove(std::exchange(paintDeadline_, 0));
  if (paintWait_) g_cancellable_cancel(paintWait_.get());
  paintWait_.reset();
  reveal();
}

void MainWindow::setOpacity(double opacity) {
  opacity_ = opacity;
  // Workaround: on X11 without an alpha channel, only the window's opacity property is set.
  // Reason: there the window manager applies the opacity from the window's property anyway, and
  // GTK's own opacity would redraw the whole window at every step of the fade, which on a
  // software-rendered desktop stalls the fade and the page's first frames.
  // Upstream: gtk_widget_set_opacity on a toplevel sets the property and also redraws the whole
  // window. With an alpha channel (a compositing desktop) GTK draws the opacity itself, and it
  // does so on Wayland too: nothing to work around there.
  // When it can go: once GTK only sets the property for a toplevel without an alpha channel:
  // without this branch, the fade tests of tests/e2e/test_window.py (a desktop without a
  // compositor, rendered in software) must still see the fade's intermediate frames.
  GdkWindow* gdkWindow = gtk_widget_get_window(window_.get());
  if (isX11Window(gdkWindow) &&
      gtk_widget_get_visual(window_.get()) != gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_.get()))) {
    gdk_window_set_opacity(gdkWindow, opacity);
    return;
  }
  gtk_widget_set_opacity(window_.get(), opacity);
}

gboolean MainWindow::fadeStep(GtkWidget*, GdkFrameClock* clock, gpointer self) {
  auto* mainWindow = static_cast<MainWindow*>(self);
  const gint64 now = gdk_frame_clock_get_frame_time(clock);
  if (mainWindow->fadeStart_ == 0) mainWindow->fadeStart_ = now;
  const double progress =
      std::clamp(static_cast<double>(now - mainWindow->fadeStart_) / mainwindow::kFadeMicroseconds, 0.0, 1.0);
  // Ease in and out, as a platform fade does by default.
  const double eased = progress * progress * (3.0 - 2.0 * progress);
  mainWindow->setOpacity(mainWindow->fadeFrom_ + (1.0 - mainWindow->fadeFrom_) * eased);
  if (progress < 1.0) return G_SOURCE_CONTINUE;
  mainWindow->setOpacity(1.0);
  mainWindow->fading_ = false;
  mainWindow->fadeTick_ = 0;
  if (auto fullyShown = std::exchange(mainWindow->fullyShown_, nullptr)) fullyShown();
  return G_SOURCE_REMOVE;
}

void MainWindow::showWindow(std::string_view activationToken) {
  GtkWindow* win = window();
  if (GdkWindow* gdkWindow = gtk_widget_get_window(window_.get());
      gdkWindow && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_ICONIFIED)) {
    gtk_window_deiconify(win);
  }
  presentWindow(win, activationToken);
}

gboolean MainWindow::frameChanged(GtkWidget*, GdkEvent* event, gpointer self) {
  auto* mainWindow = static_cast<MainWindow*>(self);
  if (event->type == GDK_WINDOW_STATE) {
    mainWindow->maximized_ = (event->window_state.new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  // The window may have moved onto another monitor, whose work area sets its minimum.
  if (event->type == GDK_CONFIGURE) mainWindow->followWorkArea(false);
  // Frames change in bursts while the user drags or resizes: write once things settle.
  if (mainWindow->saveTimer_) g_source_remove(mainWindow->saveTimer_);
  mainWindow->saveTimer_ = g_timeout_add(400, saveFrameSoon, self);
  return FALSE;
}

gboolean MainWindow::saveFrameSoon(gpointer self) {
  auto* mainWindow = static_cast<MainWindow*>(self);
  mainWindow->saveTimer_ = 0;
  mainWindow->saveFrame();
  return G_SOURCE_REMOVE;
}

void MainWindow::saveFrame() {
  if (!gtk_widget_get_realized(window_.get())) return;
  GtkWindow* win = window();
  const bool knowsPosition = windowPositionsKnown(gtk_widget_get_display(window_.get()));
  WindowFrame current;
  current.maximized = maximized_;
  if (knowsPosition) {
    FramePosition position;
    gtk_window_get_position(win, &position.x, &position.y);
    current.position = position;
  }
  gtk_window_get_size(win, &current.width, &current.height);
  GdkWindow* gdkWindow = gtk_widget_get_window(window_.get());
  const bool fullscreen = gdkWindow && (gdk_window_get_state(gdkWindow) & GDK_WINDOW_STATE_FULLSCREEN);
  if (const auto frame = frameToSave(loadFrame(frameFile_), current, !maximized_ && !fullscreen, knowsPosition)) {
    lumvex::saveFrame(frameFile_, *frame);
  }
}

}  // namespace lumvex
