// The menu-bar icon on Linux: an Ayatana indicator with the product's menu. Indicators report
// no left click, so the show/hide toggle is the secondary activation (a middle click) and
// "open" stays in the menu; the tooltip text becomes the indicator's title.
//
// Without a panel host the indicator stands in with a status icon of ours (GTK's GtkStatusIcon,
// deprecated but the only XEmbed tray icon GTK 3 has, hence the warnings switched off here).
#define GDK_DISABLE_DEPRECATION_WARNINGS
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "desktop/one_shot.h"
#include "desktop/shell/tray.h"
#include "desktop/state_registry.h"
#include "desktop/tray/tray_icon.h"
#include "desktop/tray/tray_monitor.h"
#include "desktop/tray/tray_texts.h"

namespace tidora {

namespace {

std::vector<std::string> preferred_languages() {
  std::vector<std::string> names;
  for (const gchar* const* name = g_get_language_names(); name != nullptr && *name != nullptr; ++name) {
    names.emplace_back(*name);
  }
  return names;
}

// Runs `change` on the main thread and waits until it has run; nothing when it cannot be queued.
// Whether it ran.
bool on_main_thread_and_wait(MainThread& main_thread, std::move_only_function<void()> change) {
  auto [sender, receiver] = one_shot_channel<bool>();
  auto queued = main_thread.post([change = std::move(change), sender = std::move(sender)]() mutable {
    change();
    sender.send(true);
  });
  if (!queued) return false;
  return receiver.recv().has_value();
}

// Sets `text` with `set` on the main thread, and waits for it, unless `shown` has it already.
template <class Set>
void show_on_main_thread(MainThread& main_thread, ShownText& shown, std::string_view text, Set set) {
  shown.replace(text, [&](std::string value) {
    return on_main_thread_and_wait(main_thread, [set, value = std::move(value)] { set(value.c_str()); });
  });
}

class IndicatorItem final : public TrayMenuItem {
 public:
  IndicatorItem(MainThread& main_thread, GtkWidget* item) : main_thread_(main_thread), item_(item) {
    g_object_ref(item_);
  }
  ~IndicatorItem() override { g_object_unref(item_); }
  void set_text(std::string_view text) override {
    show_on_main_thread(main_thread_, shown_, text,
                        [item = item_](const char* label) { gtk_menu_item_set_label(GTK_MENU_ITEM(item), label); });
  }

 private:
  MainThread& main_thread_;
  GtkWidget* item_;
  ShownText shown_;
};

class IndicatorView final : public TrayIconView {
 public:
  IndicatorView(MainThread& main_thread, AppIndicator* indicator)
      : main_thread_(main_thread), indicator_(indicator) {}
  void set_title(std::string_view title) override {
    show_on_main_thread(main_thread_, title_, title, [indicator = indicator_](const char* label) {
      // The guide keeps the panel from resizing as the figure changes width.
      app_indicator_set_label(indicator, label, "! 100%");
    });
  }
  void set_tooltip(std::string_view tooltip) override {
    show_on_main_thread(main_thread_, tooltip_, tooltip,
                        [indicator = indicator_](const char* text) { app_indicator_set_title(indicator, text); });
  }

 private:
  MainThread& main_thread_;
  AppIndicator* indicator_;
  ShownText title_;
  ShownText tooltip_;
};

struct MenuChoice {
  ShellApp* app;
  std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* choice = static_cast<const MenuChoice*>(data);
  on_tray_menu_event(*choice->app, choice->id);
}

// The indicator's secondary activation (the click on the icon) activates its target through
// the widget's activate signal, while a choice in the exported menu activates the item itself.
// A menu item type whose activate signal is a signal of its own tells the two apart: the click
// toggles the window, the menu choice opens it.
struct ToggleMenuItem {
  GtkMenuItem parent;
};
struct ToggleMenuItemClass {
  GtkMenuItemClass parent_class;
};
G_DEFINE_TYPE(ToggleMenuItem, toggle_menu_item, GTK_TYPE_MENU_ITEM)

void toggle_menu_item_init(ToggleMenuItem*) {}
void toggle_menu_item_class_init(ToggleMenuItemClass* klass) {
  const guint signal = g_signal_new("secondary-activate", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_FIRST,
                                    0, nullptr, nullptr, nullptr, G_TYPE_NONE, 0);
  GTK_WIDGET_CLASS(klass)->activate_signal = signal;
}

void on_secondary_activate(GtkWidget*, gpointer data) { on_tray_toggle(*static_cast<ShellApp*>(data)); }

void free_choice(gpointer data, GClosure*) { delete static_cast<MenuChoice*>(data); }

// The indicator with a stand-in of our own for a missing panel host. The library's own stand-in
// looks the icon up at once, and with it loads the whole icon theme (GTK's built-in icon pages
// included), even where no tray exists to show it. Ours stays without an image until a tray
// manager has taken it.
struct TrayIndicator {
  AppIndicator parent;
  ShellApp* app;
  gchar* drawn_folder;  // the drawn icon's folder
  gchar* theme_folder;  // the SVG theme's folder, also the indicator's icon theme path
  gboolean folders_added;
  GtkStatusIcon* stand_in;  // while there is no panel host
};
struct TrayIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)

TrayIndicator* as_tray_indicator(gpointer data) {
  return G_TYPE_CHECK_INSTANCE_CAST(data, tray_indicator_get_type(), TrayIndicator);
}

// Draws the icon the first time a tray shows the stand-in; it stays drawn should the tray go and
// come back. GTK finds our icon only in a folder on the default theme's search path, and prefers
// the drawn icon to the SVG of the same name, so no SVG renderer is loaded into this process.
void on_stand_in_embedded(GtkStatusIcon* icon, GParamSpec*, gpointer data) {
  if (!gtk_status_icon_is_embedded(icon) || gtk_status_icon_get_storage_type(icon) != GTK_IMAGE_EMPTY) return;
  TrayIndicator* self = as_tray_indicator(data);
  if (!self->folders_added) {
    GtkIconTheme* icons = gtk_icon_theme_get_default();
    gtk_icon_theme_append_search_path(icons, self->drawn_folder);
    gtk_icon_theme_append_search_path(icons, self->theme_folder);
    self->folders_added = TRUE;
  }
  gtk_status_icon_set_from_icon_name(icon, std::string(kTrayIconName).c_str());
}

// A left click toggles the window, as the secondary activation does on a panel.
void on_stand_in_activate(GtkStatusIcon*, gpointer data) { on_tray_toggle(*as_tray_indicator(data)->app); }

void on_stand_in_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(data));
  if (menu != nullptr) gtk_menu_popup_at_pointer(menu, nullptr);
}

GtkStatusIcon* tray_indicator_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  const std::string tooltip(kTrayTooltip);
  gtk_status_icon_set_name(icon, app_indicator_get_id(indicator));
  gtk_status_icon_set_title(icon, tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon, tooltip.c_str());
  g_signal_connect(icon, "notify::embedded", G_CALLBACK(on_stand_in_embedded), indicator);
  g_signal_connect(icon, "activate", G_CALLBACK(on_stand_in_activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_stand_in_menu), indicator);
  on_stand_in_embedded(icon, nullptr, indicator);
  as_tray_indicator(indicator)->stand_in = icon;
  return icon;
}

// A panel host has appeared: it shows the indicator, and the stand-in goes.
void tray_indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  TrayIndicator* self = as_tray_indicator(indicator);
  if (self->stand_in == icon) self->stand_in = nullptr;
  gtk_status_icon_set_visible(icon, FALSE);
  g_signal_handlers_disconnect_by_data(icon, indicator);
  g_object_unref(icon);
}

void tray_indicator_finalize(GObject* object) {
  TrayIndicator* self = as_tray_indicator(object);
  g_free(self->drawn_folder);
  g_free(self->theme_folder);
  G_OBJECT_CLASS(tray_indicator_parent_class)->finalize(object);
}

// A panel host shows the indicator, or a system tray holds the stand-in.
bool tray_indicator_shown(TrayIndicator* self) {
  gboolean connected = FALSE;
  g_object_get(self, "connected", &connected, nullptr);
  return connected || (self->stand_in != nullptr && gtk_status_icon_is_embedded(self->stand_in));
}

void tray_indicator_init(TrayIndicator*) {}
void tray_indicator_class_init(TrayIndicatorClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tray_indicator_finalize;
  APP_INDICATOR_CLASS(klass)->fallback = tray_indicator_fallback;
  APP_INDICATOR_CLASS(klass)->unfallback = tray_indicator_unfallback;
}

}  // namespace

Status start_tray(ShellApp& app) {
  const TrayLabels& labels = tray_labels_for(preferred_languages());

  GtkWidget* menu = gtk_menu_new();
  std::map<std::string, GtkWidget*, std::less<>> items;
  for (const TrayMenuEntry& entry : tray_menu_entries(labels)) {
    GtkWidget* widget = nullptr;
    if (entry.separator) {
      widget = gtk_separator_menu_item_new();
    } else if (entry.id == "open") {
      widget = GTK_WIDGET(g_object_new(toggle_menu_item_get_type(), "label", entry.text.c_str(), nullptr));
    } else {
      widget = gtk_menu_item_new_with_label(entry.text.c_str());
    }
    if (widget == nullptr) {
      return std::unexpected(user_error_new(codes::kInternal, "failed to create a tray menu item"));
    }
    if (!entry.separator) {
      gtk_widget_set_sensitive(widget, entry.enabled);
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate), new MenuChoice{&app, entry.id},
                            free_choice, GConnectFlags(0));
      items.emplace(entry.id, widget);
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }

  auto tray_items = std::make_shared<TrayInfoItems>();
  *tray_items->health_header.lock().value() = std::make_shared<IndicatorItem>(app.main_thread(), items.at("health_header"));
  *tray_items->cpu_item.lock().value() = std::make_shared<IndicatorItem>(app.main_thread(), items.at("cpu_item"));
  *tray_items->mem_item.lock().value() = std::make_shared<IndicatorItem>(app.main_thread(), items.at("mem_item"));
  *tray_items->disk_item.lock().value() = std::make_shared<IndicatorItem>(app.main_thread(), items.at("disk_item"));
  app_states().manage(tray_items);

  std::expected<std::string, std::string> theme = write_tray_icon_theme();
  if (!theme) {
    return std::unexpected(user_error_new(codes::kInternal, "failed to create the tray icon: " + theme.error()));
  }
  std::expected<std::string, std::string> drawn = write_drawn_tray_icon();
  if (!drawn) {
    return std::unexpected(user_error_new(codes::kInternal, "failed to create the tray icon: " + drawn.error()));
  }
  // A panel host is given the icon's name and the SVG's folder; the stand-in for a missing one
  // adds both folders to the icon theme only once a tray shows it. The stand-in reads what is set
  // below only when a tray takes it or a click arrives, both later in the main loop.
  TrayIndicator* tray = as_tray_indicator(g_object_new(
      tray_indicator_get_type(), "id", std::string(kTrayIconId).c_str(), "category", "ApplicationStatus",
      "icon-name", std::string(kTrayIconName).c_str(), "icon-theme-path", theme->c_str(), nullptr));
  if (tray == nullptr) return std::unexpected(user_error_new(codes::kInternal, "failed to create the tray icon"));
  tray->app = &app;
  tray->drawn_folder = g_strdup(drawn->c_str());
  tray->theme_folder = g_strdup(theme->c_str());
  AppIndicator* indicator = APP_INDICATOR(tray);
  app_indicator_set_title(indicator, std::string(kTrayTooltip).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  GtkWidget* open = items.at("open");
  g_signal_connect(open, "secondary-activate", G_CALLBACK(on_secondary_activate), &app);
  app_indicator_set_secondary_activate_target(indicator, open);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_states().manage(std::make_shared<TrayPresence>(TrayPresence{[tray] { return tray_indicator_shown(tray); }}));

  // Icon, menu and live items live until the process ends; the monitor keeps its own handles.
  auto view = std::make_shared<IndicatorView>(app.main_thread(), indicator);
  std::shared_ptr<TrayInfoItems> registered = app_states().get<TrayInfoItems>();
  try {
    std::thread([&app, view, registered] {
      const std::unique_ptr<SystemInfo> reader = new_system_info();
      const HealthMonitor monitor{*reader, app.events(), view.get(), registered.get(), preferred_languages};
      health_monitor_loop(monitor, [](std::chrono::milliseconds wait) {
        std::this_thread::sleep_for(wait);
        return true;
      });
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return {};
}

}  // namespace tidora
