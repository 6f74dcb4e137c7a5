// The menu-bar icon on Linux: an Ayatana indicator with the product's menu. Indicators report
// no left click, so the show/hide toggle is the secondary activation (a middle click) and
// "open" stays in the menu; the tooltip text becomes the indicator's title.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "desktop/one_shot.h"
#include "desktop/shell/tray.h"
#include "desktop/tray_icon.h"
#include "desktop/state_registry.h"
#include "desktop/tray_monitor.h"
#include "desktop/tray_texts.h"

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
void on_main_thread_and_wait(MainThread& main_thread, std::move_only_function<void()> change) {
  auto [sender, receiver] = one_shot_channel<bool>();
  auto queued = main_thread.post([change = std::move(change), sender = std::move(sender)]() mutable {
    change();
    sender.send(true);
  });
  if (!queued) return;
  (void)receiver.recv();
}

class IndicatorItem final : public TrayMenuItem {
 public:
  IndicatorItem(MainThread& main_thread, GtkWidget* item) : main_thread_(main_thread), item_(item) {
    g_object_ref(item_);
  }
  ~IndicatorItem() override { g_object_unref(item_); }
  void set_text(std::string_view text) override {
    on_main_thread_and_wait(main_thread_, [item = item_, text = std::string(text)] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
    });
  }

 private:
  MainThread& main_thread_;
  GtkWidget* item_;
};

class IndicatorView final : public TrayIconView {
 public:
  IndicatorView(MainThread& main_thread, AppIndicator* indicator)
      : main_thread_(main_thread), indicator_(indicator) {}
  void set_title(std::string_view title) override {
    on_main_thread_and_wait(main_thread_, [indicator = indicator_, title = std::string(title)] {
      // The guide keeps the panel from resizing as the figure changes width.
      app_indicator_set_label(indicator, title.c_str(), "! 100%");
    });
  }
  void set_tooltip(std::string_view tooltip) override {
    on_main_thread_and_wait(main_thread_, [indicator = indicator_, tooltip = std::string(tooltip)] {
      app_indicator_set_title(indicator, tooltip.c_str());
    });
  }

 private:
  MainThread& main_thread_;
  AppIndicator* indicator_;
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
  // With no panel host the indicator falls back to a status icon and looks our folder up in the
  // default theme's search path, reading one entry past the end when it is missing there. That
  // status icon is drawn here, from the drawn icon, which GTK prefers to the SVG.
  GtkIconTheme* icons = gtk_icon_theme_get_default();
  gtk_icon_theme_append_search_path(icons, drawn->c_str());
  gtk_icon_theme_append_search_path(icons, theme->c_str());
  AppIndicator* indicator = app_indicator_new_with_path(std::string(kTrayIconId).c_str(),
                                                        std::string(kTrayIconName).c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        theme->c_str());
  if (indicator == nullptr) return std::unexpected(user_error_new(codes::kInternal, "failed to create the tray icon"));
  app_indicator_set_title(indicator, std::string(kTrayTooltip).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  GtkWidget* open = items.at("open");
  g_signal_connect(open, "secondary-activate", G_CALLBACK(on_secondary_activate), &app);
  app_indicator_set_secondary_activate_target(indicator, open);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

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
