#include "shell/WebTools.hpp"

#include <gtk/gtkunixprint.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/NavigationPolicy.hpp"
#include "bridge/WebViewPolicy.hpp"
#include "shell/FrameStore.hpp"

namespace lumvex {
namespace {

constexpr const char* kFindPlaceholder = "Hľadať na stránke";
constexpr const char* kFindBarCss = R"css(
.lumvex-find-bar { background-color: @theme_bg_color; border: 1px solid @borders; border-radius: 6px;
                   padding: 6px; }
)css";

struct ActionBinding {
  WebTools* tools;
  void (*run)(WebTools&);
};

void runAction(GSimpleAction*, GVariant*, gpointer data) {
  const auto* binding = static_cast<const ActionBinding*>(data);
  binding->run(*binding->tools);
}

void releaseBinding(gpointer data, GClosure*) { std::unique_ptr<ActionBinding>(static_cast<ActionBinding*>(data)); }

ContextEntry entryFor(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
      return ContextEntry::Other;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      return ContextEntry::Cut;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      return ContextEntry::Copy;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      return ContextEntry::Paste;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      return ContextEntry::SelectAll;
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
      return ContextEntry::SpellingGuess;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      return ContextEntry::OpenLink;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      return ContextEntry::CopyLink;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return ContextEntry::InspectElement;
    default:
      return ContextEntry::Other;
  }
}

WebKitContextMenuAction stockActionFor(ContextItem item) {
  switch (item) {
    case ContextItem::Cut:
      return WEBKIT_CONTEXT_MENU_ACTION_CUT;
    case ContextItem::Copy:
      return WEBKIT_CONTEXT_MENU_ACTION_COPY;
    case ContextItem::Paste:
      return WEBKIT_CONTEXT_MENU_ACTION_PASTE;
    case ContextItem::SelectAll:
      return WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL;
    case ContextItem::CopyLink:
      return WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD;
    case ContextItem::InspectElement:
      return WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT;
    default:
      return WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  }
}

void openLinkInBrowser(GSimpleAction*, GVariant* parameter, gpointer web) {
  const char* uri = g_variant_get_string(parameter, nullptr);
  // The user chose it in the menu: handed to the desktop as a clicked link to another host is.
  if (mayOpenNewWindowAddress(uri)) {
    openInDefaultHandler(uri, GTK_WIDGET(web));
  } else {
    g_debug("link not opened on the desktop, not a web or mail address");
  }
}

void unrefWhenDone(WebKitPrintOperation* operation, gpointer) { g_object_unref(operation); }

}  // namespace

WebTools::WebTools(GtkApplication* app, GtkWindow* window, WebKitWebView* web, std::filesystem::path frameFile,
                   bool developerMode)
    : app_(app), window_(window), web_(web), frameFile_(std::move(frameFile)), developerMode_(developerMode) {
  static constexpr const char* kZoomIn[] = {"<Control>plus", "<Control>equal", "<Control>KP_Add", nullptr};
  static constexpr const char* kZoomOut[] = {"<Control>minus", "<Control>KP_Subtract", nullptr};
  static constexpr const char* kZoomReset[] = {"<Control>0", "<Control>KP_0", nullptr};
  static constexpr const char* kPrint[] = {"<Control>p", nullptr};
  static constexpr const char* kFind[] = {"<Control>f", nullptr};
  addAction("zoom-in", [](WebTools& t) { t.zoomBy(1); }, kZoomIn);
  addAction("zoom-out", [](WebTools& t) { t.zoomBy(-1); }, kZoomOut);
  addAction("zoom-reset", [](WebTools& t) { t.zoomBy(0); }, kZoomReset);
  addAction("print", [](WebTools& t) { t.print(); }, kPrint);
  addAction("find", [](WebTools& t) { t.openFindBar(); }, kFind);

  if (const auto saved = loadZoomLevel(frameFile_); saved && usableZoomLevel(*saved)) {
    webkit_web_view_set_zoom_level(web_, *saved);
  }
  g_signal_connect(web_, "scroll-event", G_CALLBACK(scrolled), this);

  WebKitWebContext* context = webkit_web_view_get_context(web_);
  std::vector<std::string> names;
  for (const char* const* name = g_get_language_names(); *name; ++name) names.emplace_back(*name);
  const auto languages = spellCheckingLanguages(names);
  std::vector<const char*> languageList;
  for (const std::string& language : languages) languageList.push_back(language.c_str());
  languageList.push_back(nullptr);
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
  webkit_web_context_set_spell_checking_languages(context, languageList.data());

  g_signal_connect(web_, "context-menu", G_CALLBACK(contextMenu), this);
  g_signal_connect(web_, "print", G_CALLBACK(printRequested), this);

  if (developerMode_) {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(web_), TRUE);
    static constexpr const char* kInspector[] = {"<Control><Shift>i", nullptr};
    addAction("inspector", [](WebTools& t) { t.showInspector(); }, kInspector);
  }
  buildFindBar();
}

WebTools::~WebTools() {
  // Nothing of the window's reaches this object once it is gone.
  for (const std::string& name : actions_) g_action_map_remove_action(G_ACTION_MAP(window_), name.c_str());
  g_signal_handlers_disconnect_by_data(web_, this);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_find_controller(web_), this);
  if (findEntry_) g_signal_handlers_disconnect_by_data(findEntry_, this);
  if (printDialog_) {
    g_signal_handlers_disconnect_by_data(printDialog_, this);
    gtk_widget_destroy(printDialog_);
  }
}

void WebTools::addAction(const char* name, void (*run)(WebTools&), const char* const* accelerators) {
  const auto action = adoptGObject(g_simple_action_new(name, nullptr));
  g_signal_connect_data(action.get(), "activate", G_CALLBACK(runAction),
                        std::make_unique<ActionBinding>(ActionBinding{this, run}).release(), releaseBinding,
                        GConnectFlags{});
  g_action_map_add_action(G_ACTION_MAP(window_), G_ACTION(action.get()));
  actions_.emplace_back(name);
  gtk_application_set_accels_for_action(app_, (std::string("win.") + name).c_str(), accelerators);
}

void WebTools::zoomBy(int direction) {
  const double current = webkit_web_view_get_zoom_level(web_);
  const ZoomStep step = direction > 0 ? ZoomStep::In : direction < 0 ? ZoomStep::Out : ZoomStep::Reset;
  const double next = nextZoomLevel(current, step);
  if (next == current) return;
  webkit_web_view_set_zoom_level(web_, next);
  saveZoomLevel(frameFile_, next);
}

gboolean WebTools::scrolled(GtkWidget*, GdkEventScroll* event, gpointer self) {
  if ((event->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  auto* tools = static_cast<WebTools*>(self);
  switch (event->direction) {
    case GDK_SCROLL_UP:
      tools->zoomBy(1);
      break;
    case GDK_SCROLL_DOWN:
      tools->zoomBy(-1);
      break;
    case GDK_SCROLL_SMOOTH: {
      // A touchpad scrolls in fractions of a wheel step: one zoom step per whole step.
      tools->scrollPending_ += event->delta_y;
      while (std::abs(tools->scrollPending_) >= 1.0) {
        const int direction = tools->scrollPending_ > 0 ? -1 : 1;
        tools->scrollPending_ += direction;
        tools->zoomBy(direction);
      }
      break;
    }
    default:
      break;
  }
  return TRUE;  // Ctrl with the wheel zooms; the page does not scroll with it
}

void WebTools::print() { openPrintDialog(adoptGObject(webkit_print_operation_new(web_))); }

gboolean WebTools::printRequested(WebKitWebView*, WebKitPrintOperation* operation, gpointer self) {
  // The page's own print (window.print()) gets the same dialog; WebKit's would wait for it.
  static_cast<WebTools*>(self)->openPrintDialog(retainGObject(operation));
  return TRUE;
}

void WebTools::openPrintDialog(GObjectPtr<WebKitPrintOperation> operation) {
  if (printDialog_) {  // one at a time: a second request brings the open one forward
    gtk_window_present(GTK_WINDOW(printDialog_));
    return;
  }
  // Workaround: the dialog is the shell's own, where WebKit's webkit_print_operation_run_dialog
  // would make one.
  // Reason: that call runs the dialog with gtk_dialog_run, a nested main loop inside the key
  // handler: the shell's timers, server supervision and a quit would run inside it, and a quit
  // would not end the process until the dialog was closed.
  // Upstream: WebKitGTK 4.1 has no asynchronous form of run_dialog; it takes the dialog's
  // settings through webkit_print_operation_set_print_settings/_set_page_setup and prints with
  // webkit_print_operation_print without a dialog, as done here.
  // When it can go: once WebKit offers a dialog that does not block (the Ctrl+Q and quit cases
  // of tests/e2e/test_page_keys.py must still pass).
  printOperation_ = std::move(operation);
  GtkWidget* dialog = gtk_print_unix_dialog_new(printing::kDialogTitle, window_);
  auto* unixDialog = GTK_PRINT_UNIX_DIALOG(dialog);
  // What WebKit's own dialog offers: the page's layout is done by WebKit, the rest by GTK.
  gtk_print_unix_dialog_set_manual_capabilities(
      unixDialog, static_cast<GtkPrintCapabilities>(GTK_PRINT_CAPABILITY_NUMBER_UP |
                                                    GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT |
                                                    GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_REVERSE |
                                                    GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE |
                                                    GTK_PRINT_CAPABILITY_SCALE));
  gtk_print_unix_dialog_set_embed_page_setup(unixDialog, TRUE);
  // The page's request (from window.print()) may come with settings of its own.
  GtkPrintSettings* settings = webkit_print_operation_get_print_settings(printOperation_.get());
  if (!settings) settings = printSettings_.get();
  if (settings) gtk_print_unix_dialog_set_settings(unixDialog, settings);
  GtkPageSetup* setup = webkit_print_operation_get_page_setup(printOperation_.get());
  if (!setup) setup = pageSetup_.get();
  if (setup) gtk_print_unix_dialog_set_page_setup(unixDialog, setup);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // The application's shortcuts (Ctrl+Q) act from the dialog too.
  gtk_window_set_application(GTK_WINDOW(dialog), app_);
  g_signal_connect(dialog, "response", G_CALLBACK(printDialogAnswered), this);
  g_signal_connect_swapped(dialog, "destroy", G_CALLBACK(+[](WebTools* tools) {
                             tools->printDialog_ = nullptr;
                             tools->printOperation_.reset();
                           }),
                           this);
  printDialog_ = dialog;
  gtk_window_present(GTK_WINDOW(dialog));
}

void WebTools::printDialogAnswered(GtkDialog* dialog, int response, gpointer self) {
  auto* tools = static_cast<WebTools*>(self);
  auto* unixDialog = GTK_PRINT_UNIX_DIALOG(dialog);
  GObjectPtr<WebKitPrintOperation> operation = std::move(tools->printOperation_);
  if (response == GTK_RESPONSE_OK && operation && gtk_print_unix_dialog_get_selected_printer(unixDialog)) {
    // The settings name the chosen printer, and are the defaults of the next dialog.
    tools->printSettings_ = adoptGObject(gtk_print_unix_dialog_get_settings(unixDialog));
    tools->pageSetup_ = retainGObject(gtk_print_unix_dialog_get_page_setup(unixDialog));
    webkit_print_operation_set_print_settings(operation.get(), tools->printSettings_.get());
    webkit_print_operation_set_page_setup(operation.get(), tools->pageSetup_.get());
    // The operation lives until the printing is over.
    WebKitPrintOperation* printing = operation.release();
    g_signal_connect(printing, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer) {
                       g_warning("printing failed: %s", error ? error->message : "no reason given");
                     }),
                     nullptr);
    g_signal_connect(printing, "finished", G_CALLBACK(unrefWhenDone), nullptr);
    webkit_print_operation_print(printing);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));  // clears printDialog_
}

void WebTools::buildFindBar() {
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(web_));
  g_return_if_fail(GTK_IS_OVERLAY(overlay));
  auto provider = adoptGObject(gtk_css_provider_new());
  gtk_css_provider_load_from_data(provider.get(), kFindBarCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(overlay), GTK_STYLE_PROVIDER(provider.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  findBar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(findBar_), "lumvex-find-bar");
  gtk_widget_set_halign(findBar_, GTK_ALIGN_END);
  gtk_widget_set_valign(findBar_, GTK_ALIGN_START);
  gtk_widget_set_margin_top(findBar_, 52);  // below the strip
  gtk_widget_set_margin_end(findBar_, 16);
  findEntry_ = gtk_search_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(findEntry_), kFindPlaceholder);
  gtk_entry_set_width_chars(GTK_ENTRY(findEntry_), 28);
  gtk_container_add(GTK_CONTAINER(findBar_), findEntry_);
  gtk_widget_show(findEntry_);
  findCount_ = gtk_label_new(nullptr);
  gtk_style_context_add_class(gtk_widget_get_style_context(findCount_), "dim-label");
  gtk_widget_set_margin_start(findCount_, 8);
  gtk_widget_set_margin_end(findCount_, 4);
  gtk_container_add(GTK_CONTAINER(findBar_), findCount_);
  gtk_widget_set_no_show_all(findCount_, TRUE);  // shown with the first count
  // Hidden until Ctrl+F, also when the window shows all its widgets.
  gtk_widget_set_no_show_all(findBar_, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), findBar_);

  WebKitFindController* finder = webkit_web_view_get_find_controller(web_);
  g_signal_connect_swapped(findEntry_, "search-changed", G_CALLBACK(+[](WebTools* tools) {
                             const char* text = gtk_entry_get_text(GTK_ENTRY(tools->findEntry_));
                             WebKitFindController* controller = webkit_web_view_get_find_controller(tools->web_);
                             tools->findMove_ = FindMove::NewSearch;
                             if (!*text) {
                               webkit_find_controller_search_finish(controller);
                               tools->findMatch_ = tools->findTotal_ = 0;
                               gtk_widget_hide(tools->findCount_);
                               gtk_style_context_remove_class(gtk_widget_get_style_context(tools->findEntry_),
                                                              "error");
                               return;
                             }
                             webkit_find_controller_search(
                                 controller, text,
                                 WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND,
                                 find::kMatchLimit);
                           }),
                           this);
  g_signal_connect_swapped(findEntry_, "activate", G_CALLBACK(+[](WebTools* tools) {
                             tools->findMove_ = FindMove::Next;
                             webkit_find_controller_search_next(webkit_web_view_get_find_controller(tools->web_));
                           }),
                           this);
  g_signal_connect_swapped(findEntry_, "stop-search", G_CALLBACK(+[](WebTools* tools) { tools->closeFindBar(); }),
                           this);
  g_signal_connect(findEntry_, "key-press-event", G_CALLBACK(findKeyPressed), this);
  // Text that is not in the page is marked as such, and the count says so.
  g_signal_connect_swapped(finder, "failed-to-find-text", G_CALLBACK(+[](WebTools* tools) {
                             gtk_style_context_add_class(gtk_widget_get_style_context(tools->findEntry_), "error");
                             tools->findTotal_ = 0;
                             tools->showFindCount(tools->findMove_);
                           }),
                           this);
  g_signal_connect(finder, "found-text", G_CALLBACK(+[](WebKitFindController*, guint matches, gpointer self) {
                     auto* tools = static_cast<WebTools*>(self);
                     gtk_style_context_remove_class(gtk_widget_get_style_context(tools->findEntry_), "error");
                     // A new search counts every match (up to the limit); a step to the next
                     // or previous one reports only that one.
                     if (tools->findMove_ == FindMove::NewSearch) tools->findTotal_ = matches;
                     tools->showFindCount(tools->findMove_);
                   }),
                   this);
}

void WebTools::showFindCount(FindMove move) {
  findMatch_ = nextFindMatch(findMatch_, findTotal_, move);
  const std::string text = findCountText(findMatch_, findTotal_);
  gtk_label_set_text(GTK_LABEL(findCount_), text.c_str());
  gtk_widget_show(findCount_);
}

gboolean WebTools::findKeyPressed(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* tools = static_cast<WebTools*>(self);
  const auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
  const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                     event->keyval == GDK_KEY_ISO_Enter;
  if (enter && modifiers == GDK_SHIFT_MASK) {
    tools->findMove_ = FindMove::Previous;
    webkit_find_controller_search_previous(webkit_web_view_get_find_controller(tools->web_));
    return TRUE;
  }
  return FALSE;
}

void WebTools::openFindBar() {
  if (!findBar_) return;
  gtk_widget_show(findBar_);
  gtk_widget_grab_focus(findEntry_);
  // Opened again with text in it: that text is selected, ready to be typed over.
  gtk_editable_select_region(GTK_EDITABLE(findEntry_), 0, -1);
}

void WebTools::closeFindBar() {
  if (!findBar_ || !gtk_widget_get_visible(findBar_)) return;
  webkit_find_controller_search_finish(webkit_web_view_get_find_controller(web_));
  findMatch_ = findTotal_ = 0;
  gtk_widget_hide(findCount_);  // the count comes back with the next search
  gtk_widget_hide(findBar_);
  gtk_widget_grab_focus(GTK_WIDGET(web_));
}

void WebTools::showInspector() { webkit_web_inspector_show(webkit_web_view_get_inspector(web_)); }

gboolean WebTools::contextMenu(WebKitWebView* web, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                               gpointer self) {
  auto* tools = static_cast<WebTools*>(self);
  std::vector<ContextEntry> offered;
  std::vector<GObjectPtr<WebKitContextMenuItem>> guesses;  // kept as WebKit made them
  for (GList* node = webkit_context_menu_get_items(menu); node; node = node->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(node->data);
    if (webkit_context_menu_item_is_separator(item)) {
      offered.push_back(ContextEntry::Separator);
      continue;
    }
    const ContextEntry entry = entryFor(webkit_context_menu_item_get_stock_action(item));
    if (entry == ContextEntry::SpellingGuess) guesses.push_back(retainGObject(item));
    offered.push_back(entry);
  }
  const auto plan = planContextMenu(offered, tools->developerMode_);
  webkit_context_menu_remove_all(menu);
  std::size_t nextGuess = 0;
  for (const PlannedContextItem& planned : plan) {
    switch (planned.item) {
      case ContextItem::Separator:
        webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
        break;
      case ContextItem::SpellingGuess:
        if (nextGuess < guesses.size()) webkit_context_menu_append(menu, guesses[nextGuess++].get());
        break;
      case ContextItem::OpenLinkInBrowser: {
        const char* uri = hit ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
        if (!uri) break;
        const auto action = adoptGObject(g_simple_action_new("open-link-in-browser", G_VARIANT_TYPE_STRING));
        g_signal_connect(action.get(), "activate", G_CALLBACK(openLinkInBrowser), web);
        webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(
                                             G_ACTION(action.get()), planned.label, g_variant_new_string(uri)));
        break;
      }
      default:
        webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action_with_label(
                                             stockActionFor(planned.item), planned.label));
        break;
    }
  }
  return plan.empty();  // nothing that makes sense here: no menu
}

}  // namespace lumvex
