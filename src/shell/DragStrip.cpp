#include "shell/DragStrip.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "common/GPtr.hpp"

namespace lumvex {
namespace {

// A press that may still become a drag.
struct PendingDrag {
  bool armed = false;
  int button = 0;
  double rootX = 0;
  double rootY = 0;
  guint32 time = 0;
};

GtkWindow* toplevelOf(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  return gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
}

gboolean buttonPressed(GtkWidget* strip, GdkEventButton* event, gpointer data) {
  auto* pending = static_cast<PendingDrag*>(data);
  GtkWindow* window = toplevelOf(strip);
  if (event->button == GDK_BUTTON_SECONDARY && event->type == GDK_BUTTON_PRESS && window) {
    // As on any title bar: the window manager's menu for the window, where it offers one.
    gdk_window_show_window_menu(gtk_widget_get_window(GTK_WIDGET(window)), reinterpret_cast<GdkEvent*>(event));
    return TRUE;
  }
  if (event->button != GDK_BUTTON_PRIMARY) return TRUE;  // the page never sees strip presses
  if (event->type == GDK_2BUTTON_PRESS) {
    pending->armed = false;
    if (window) toggleMaximised(window);
    return TRUE;
  }
  // A single press, or a triple one: a drag starts once the pointer moves.
  *pending = PendingDrag{true, static_cast<int>(event->button), event->x_root, event->y_root, event->time};
  return TRUE;
}

gboolean buttonReleased(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<PendingDrag*>(data)->armed = false;
  return TRUE;
}

gboolean pointerMoved(GtkWidget* strip, GdkEventMotion* event, gpointer data) {
  auto* pending = static_cast<PendingDrag*>(data);
  if (!pending->armed || !(event->state & GDK_BUTTON1_MASK)) return FALSE;
  // A press becomes a window drag only once the pointer has gone past the desktop's drag
  // threshold: starting the drag on the press itself would swallow the second press of a double
  // click.
  if (!gtk_drag_check_threshold(strip, static_cast<gint>(pending->rootX), static_cast<gint>(pending->rootY),
                                static_cast<gint>(event->x_root), static_cast<gint>(event->y_root))) {
    return TRUE;
  }
  pending->armed = false;
  if (GtkWindow* window = toplevelOf(strip)) {
    // The press's own position and time: the window manager moves the window from there.
    gtk_window_begin_move_drag(window, pending->button, static_cast<gint>(pending->rootX),
                               static_cast<gint>(pending->rootY), pending->time);
  }
  return TRUE;
}

void freePendingDrag(gpointer data, GClosure*) {
  std::unique_ptr<PendingDrag> owned(static_cast<PendingDrag*>(data));
}

constexpr const char* kStripName = "lumvex-drag-strip";
constexpr const char* kControllerKey = "lumvex-strip";

// Which strip button a widget is: the header bar's window buttons carry their kind as a style
// class.
std::optional<strip::Button> titleButtonKind(GtkWidget* widget) {
  if (!GTK_IS_BUTTON(widget)) return std::nullopt;
  GtkStyleContext* style = gtk_widget_get_style_context(widget);
  if (!gtk_style_context_has_class(style, "titlebutton")) return std::nullopt;
  if (gtk_style_context_has_class(style, "minimize")) return strip::Button::Minimize;
  if (gtk_style_context_has_class(style, "maximize")) return strip::Button::Maximize;
  if (gtk_style_context_has_class(style, "close")) return strip::Button::Close;
  return std::nullopt;
}

void collectTitleButtons(GtkWidget* widget, gpointer data) {
  auto* found = static_cast<std::vector<GtkWidget*>*>(data);
  if (titleButtonKind(widget)) {
    found->push_back(widget);
    return;
  }
  // The header bar keeps its window buttons as internal children: forall, not foreach.
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), collectTitleButtons, data);
}

// The strip's state beside its widgets: the keyboard's visit and, in full screen, whether it is on
// screen. Owned by the strip; it holds the window and the web view until the strip goes.
struct StripState {
  GtkWidget* strip = nullptr;  // the owner
  GtkWidget* bar = nullptr;
  GtkWidget* menuButton = nullptr;  // held by heldMenuButton while the strip is there
  GObjectPtr<GtkWidget> window;
  GObjectPtr<GtkWidget> web;
  GObjectPtr<GtkWidget> heldMenuButton;
  bool keyboard = false;  // the buttons take the focus, and have it
  std::optional<strip::Button> lastFocused;
  bool fullscreen = false;

  StripState() = default;
  StripState(const StripState&) = delete;
  StripState& operator=(const StripState&) = delete;
  ~StripState() { detach(); }

  // From the moment the strip is destroyed, before its buttons go: nothing outside it calls in.
  void detach() {
    for (const auto* held : {&window, &web, &heldMenuButton}) {
      if (*held) g_signal_handlers_disconnect_by_data(held->get(), this);
    }
    window.reset();
    web.reset();
    heldMenuButton.reset();
    menuButton = nullptr;
    bar = nullptr;
  }

  [[nodiscard]] std::vector<std::pair<GtkWidget*, strip::Button>> buttons() const {
    std::vector<GtkWidget*> found;
    if (bar) gtk_container_forall(GTK_CONTAINER(bar), collectTitleButtons, &found);
    std::vector<std::pair<GtkWidget*, strip::Button>> all;
    if (menuButton) all.emplace_back(menuButton, strip::Button::Menu);
    for (GtkWidget* widget : found) all.emplace_back(widget, *titleButtonKind(widget));
    return all;
  }

  [[nodiscard]] GtkWidget* popover() const {
    return GTK_IS_MENU_BUTTON(menuButton) ? GTK_WIDGET(gtk_menu_button_get_popover(GTK_MENU_BUTTON(menuButton)))
                                          : nullptr;
  }

  // Names every button, and lets them take the focus only during the keyboard's visit. The
  // header bar makes its window buttons anew at every change of the window's state, with GTK's
  // English names and without the focus: this runs after each of those.
  void dress() {
    if (!window) return;
    const bool maximized = gtk_window_is_maximized(GTK_WINDOW(window.get()));
    GtkWidget* refocus = nullptr;
    for (const auto& [widget, kind] : buttons()) {
      AtkObject* accessible = gtk_widget_get_accessible(widget);
      const char* name = strip::buttonName(kind, maximized);
      if (g_strcmp0(atk_object_get_name(accessible), name) != 0) atk_object_set_name(accessible, name);
      gtk_widget_set_focus_on_click(widget, FALSE);
      if (gtk_widget_get_can_focus(widget) != keyboard) gtk_widget_set_can_focus(widget, keyboard);
      if (!refocus || kind == lastFocused) refocus = widget;
    }
    // The focused button was made anew (maximise, restore): its successor gets the focus.
    if (keyboard && refocus && !gtk_window_get_focus(GTK_WINDOW(window.get()))) gtk_widget_grab_focus(refocus);
  }

  [[nodiscard]] std::optional<int> pointerY() const {
    GdkWindow* area = window ? gtk_widget_get_window(window.get()) : nullptr;
    if (!area) return std::nullopt;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(area)));
    if (!pointer) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_window_get_device_position(area, pointer, &x, &y, nullptr);
    if (x < 0 || y < 0 || x >= gdk_window_get_width(area) || y >= gdk_window_get_height(area)) return std::nullopt;
    return y;
  }

  void update() {
    if (!window) return;
    const bool menuOpen = menuButton && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(menuButton));
    const strip::View view{fullscreen, gtk_widget_get_visible(strip) != FALSE, pointerY(), menuOpen, keyboard};
    const bool shown = strip::shown(view);
    if (shown != view.shown) gtk_widget_set_visible(strip, shown);
  }

  static void destroyed(GtkWidget* strip, gpointer self) {
    g_object_set_data(G_OBJECT(strip), kControllerKey, nullptr);  // no longer found by stripOf
    static_cast<StripState*>(self)->detach();
  }

  static void allocated(GtkWidget*, GdkRectangle*, gpointer self) { static_cast<StripState*>(self)->dress(); }

  static gboolean stateChanged(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* state = static_cast<StripState*>(self);
    state->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    state->update();
    return FALSE;
  }

  static gboolean pointerEvent(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<StripState*>(self)->update();
    return FALSE;  // the page and the strip's own handlers still get it
  }

  static void menuToggled(GtkToggleButton*, gpointer self) { static_cast<StripState*>(self)->update(); }

  static void focusChanged(GtkWindow*, GtkWidget* focus, gpointer self) {
    auto* state = static_cast<StripState*>(self);
    if (!state->keyboard || !focus) return;  // none: a button made anew, `dress` gives it back
    if (gtk_widget_is_ancestor(focus, state->strip)) {
      for (const auto& [widget, kind] : state->buttons()) {
        if (widget == focus) state->lastFocused = kind;
      }
      return;
    }
    // The menu opened from the keyboard: the visit goes on there, and comes back when it closes.
    if (GtkWidget* popover = state->popover(); popover && gtk_widget_is_ancestor(focus, popover)) return;
    state->keyboard = false;
    state->dress();
    state->update();
  }
};

StripState* stateOf(GtkWidget* strip) {
  return strip ? static_cast<StripState*>(g_object_get_data(G_OBJECT(strip), kControllerKey)) : nullptr;
}

void freeState(gpointer data, GClosure*) { std::unique_ptr<StripState> owned(static_cast<StripState*>(data)); }

}  // namespace

GtkWidget* stripOf(GtkWidget* widget) {
  for (GtkWidget* it = widget; it; it = gtk_widget_get_parent(it)) {
    if (stateOf(it)) return it;
  }
  return nullptr;
}

bool stripHasFocus(GtkWidget* strip) {
  const StripState* state = stateOf(strip);
  if (!state || !state->window) return false;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(state->window.get()));
  return focus && gtk_widget_is_ancestor(focus, strip);
}

void focusStrip(GtkWidget* strip) {
  StripState* state = stateOf(strip);
  if (!state || !state->bar) return;
  state->keyboard = true;
  state->dress();
  state->update();  // on screen first, in full screen too
  if (!gtk_widget_child_focus(state->bar, GTK_DIR_TAB_FORWARD)) {
    state->keyboard = false;
    state->dress();
    state->update();
  }
}

void openStripMenu(GtkWidget* menuButton) {
  // In full screen the strip comes first: the menu opens from its button.
  if (GtkWidget* strip = stripOf(menuButton)) gtk_widget_show(strip);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(menuButton), TRUE);
}

void toggleMaximised(GtkWindow* window) {
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

GtkWidget* createDragStrip(GtkWidget* menuButton, GtkWindow* window, WebKitWebView* web) {
  // The event box catches every press in the strip that no button takes; the header bar
  // provides the desktop's own window buttons, drawn transparent over the page.
  GtkWidget* strip = gtk_event_box_new();
  gtk_widget_set_name(strip, kStripName);
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
  gtk_widget_add_events(strip, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_LEAVE_NOTIFY_MASK);
  gtk_widget_set_size_request(strip, -1, dragstrip::kHeight);
  gtk_widget_set_hexpand(strip, TRUE);
  gtk_widget_set_valign(strip, GTK_ALIGN_START);
  gtk_widget_set_halign(strip, GTK_ALIGN_FILL);

  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  gtk_style_context_add_class(gtk_widget_get_style_context(bar), "lumvex-strip-bar");
  gtk_widget_set_size_request(bar, -1, dragstrip::kHeight);
  if (menuButton) gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), menuButton);
  gtk_container_add(GTK_CONTAINER(strip), bar);

  auto pending = std::make_unique<PendingDrag>();
  g_signal_connect(strip, "button-press-event", G_CALLBACK(buttonPressed), pending.get());
  g_signal_connect(strip, "button-release-event", G_CALLBACK(buttonReleased), pending.get());
  // The last handler owns the pending press; it goes with the strip.
  g_signal_connect_data(strip, "motion-notify-event", G_CALLBACK(pointerMoved), pending.release(),
                        freePendingDrag, GConnectFlags{});

  auto state = std::make_unique<StripState>();
  state->strip = strip;
  state->bar = bar;
  state->menuButton = menuButton;
  state->window = retainGObject(GTK_WIDGET(window));
  state->web = retainGObject(GTK_WIDGET(web));
  if (menuButton) state->heldMenuButton = retainGObject(menuButton);
  StripState* self = state.get();
  g_signal_connect(strip, "destroy", G_CALLBACK(StripState::destroyed), self);
  g_object_set_data(G_OBJECT(strip), kControllerKey, self);
  g_signal_connect_after(bar, "size-allocate", G_CALLBACK(StripState::allocated), self);
  g_signal_connect(window, "window-state-event", G_CALLBACK(StripState::stateChanged), self);
  g_signal_connect_after(window, "set-focus", G_CALLBACK(StripState::focusChanged), self);
  g_signal_connect(web, "motion-notify-event", G_CALLBACK(StripState::pointerEvent), self);
  // The pointer coming into the window is an enter, and under Wayland no motion need follow it.
  g_signal_connect(web, "enter-notify-event", G_CALLBACK(StripState::pointerEvent), self);
  g_signal_connect(web, "leave-notify-event", G_CALLBACK(StripState::pointerEvent), self);
  g_signal_connect(strip, "leave-notify-event", G_CALLBACK(StripState::pointerEvent), self);
  if (menuButton) g_signal_connect(menuButton, "toggled", G_CALLBACK(StripState::menuToggled), self);
  // The last handler owns the state; it goes with the strip.
  g_signal_connect_data(strip, "motion-notify-event", G_CALLBACK(StripState::pointerEvent), state.release(),
                        freeState, GConnectFlags{});
  return strip;
}

}  // namespace lumvex
