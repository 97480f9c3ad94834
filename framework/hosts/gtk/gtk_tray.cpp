// The tray icon as an Ayatana AppIndicator: its menu is exported over D-Bus
// to a StatusNotifier host; where none runs, the library shows an XEmbed
// icon that opens the same menu on a click.

#include "base/diag.hpp"
#include "framework/hosts/gtk/gtk_parts.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

// libayatana-appindicator (0.5.92 here, the same in its later releases)
// asks for its session-bus connection and starts watching for the
// StatusNotifierWatcher at once; both answers come back through GLib's
// worker threads in no fixed order. Its handler for the watcher appearing
// builds the watcher's proxy on the connection it keeps, not on the one the
// handler is given: when the watch answers first, the proxy is asked for
// with none ("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION
// (connection)' failed"), the item is never registered, and the tray shows
// nowhere until the watcher restarts. On a loaded machine that is one start
// in a few. The dynamic linker prefers this definition to GLib's for every
// library in the process: that one call gets the session bus (the watch's
// own connection), every other call goes to GLib unchanged.
extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* object_path, const gchar* interface_name,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user_data) {
  using Real = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*,
                        const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
  GDBusConnection* bus = nullptr;
  if (!connection && name && std::string_view(name) == "org.kde.StatusNotifierWatcher")
    connection = bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  real(connection, flags, info, name, object_path, interface_name, cancellable, callback, user_data);
  if (bus) g_object_unref(bus);
}

namespace fw::gtk {

namespace {

// The indicator library, with the menu server and the widgets it brings, is
// loaded when the tray is made rather than with the program: five libraries
// fewer to load and relocate before the first window opens, and fewer for
// every later symbol lookup to pass. It stays loaded (it registers types).
struct IndicatorLibrary {
  decltype(&app_indicator_new_with_path) new_with_path = nullptr;
  decltype(&app_indicator_set_title) set_title = nullptr;
  decltype(&app_indicator_set_menu) set_menu = nullptr;
  decltype(&app_indicator_set_status) set_status = nullptr;
  std::string error;
};

const IndicatorLibrary& indicator_library() {
  static const IndicatorLibrary lib = [] {
    IndicatorLibrary l;
    void* handle = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      l.error = why ? why : "libayatana-appindicator3.so.1 could not be loaded";
      return l;
    }
    auto find = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(handle, name));
      if (!fn && l.error.empty()) l.error = fmt::format("libayatana-appindicator3.so.1 has no {}", name);
    };
    find(l.new_with_path, "app_indicator_new_with_path");
    find(l.set_title, "app_indicator_set_title");
    find(l.set_menu, "app_indicator_set_menu");
    find(l.set_status, "app_indicator_set_status");
    return l;
  }();
  return lib;
}

struct ItemWidget {
  GtkWidget* widget = nullptr;
  gulong handler = 0;
  MenuItemModel::Kind kind = MenuItemModel::Kind::Normal;
};
}  // namespace

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path icon_dir;
  std::function<void(const std::string&)> on_item;
  std::map<std::string, ItemWidget> items;

  static void activated(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The menu's D-Bus server activates items that the panel shows
    // disabled, when asked: such a click is not one. A check item has
    // flipped its mark by now; put it back.
    if (!gtk_widget_get_sensitive(GTK_WIDGET(item))) {
      if (GTK_IS_CHECK_MENU_ITEM(item)) {
        g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(&Impl::activated), data);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                       !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
        g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(&Impl::activated), data);
      }
      return;
    }
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "qv-item-id"));
    if (id && impl->on_item) impl->on_item(id);
  }
};

qv::Result<std::unique_ptr<Tray>> Tray::create(const TrayConfig& config, std::function<void(const std::string&)> on_item) {
  const IndicatorLibrary& indicator = indicator_library();
  if (!indicator.error.empty()) return qv::fail(fmt::format("failed to create the tray icon: {}", indicator.error));
  std::unique_ptr<Tray> tray(new Tray());
  tray->id_ = config.id;
  tray->impl_ = std::make_unique<Impl>();
  Impl& impl = *tray->impl_;
  impl.on_item = std::move(on_item);

  // The indicator names its icon by file: write the pixels where only we can.
  std::filesystem::path base = g_get_user_runtime_dir();
  std::error_code ec;
  if (base.empty() || !std::filesystem::is_directory(base, ec)) base = g_get_tmp_dir();
  std::string tmpl = (base / "quorvelin-tray-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return qv::fail("failed to create the tray icon: no folder for its picture");
  impl.icon_dir = tmpl;
  const std::string icon_name = "quorvelin-tray";
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(config.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(config.icon_width),
                                               int(config.icon_height), int(config.icon_width * 4), nullptr, nullptr);
  GError* err = nullptr;
  const std::string file = (impl.icon_dir / (icon_name + ".png")).string();
  bool saved = pixbuf && gdk_pixbuf_save(pixbuf, file.c_str(), "png", &err, nullptr);
  if (pixbuf) g_object_unref(pixbuf);
  if (!saved) {
    std::string why = err ? err->message : "the picture could not be written";
    if (err) g_error_free(err);
    std::filesystem::remove_all(impl.icon_dir, ec);
    return qv::fail(fmt::format("failed to create the tray icon: {}", why));
  }

  impl.indicator = indicator.new_with_path(config.id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           impl.icon_dir.c_str());
  if (!impl.indicator) {
    std::filesystem::remove_all(impl.icon_dir, ec);
    return qv::fail("failed to create the tray icon");
  }
  if (!config.tooltip.empty()) indicator.set_title(impl.indicator, config.tooltip.c_str());
  // An indicator is shown only once it has a menu.
  impl.menu = gtk_menu_new();
  g_object_ref_sink(impl.menu);
  indicator.set_menu(impl.indicator, GTK_MENU(impl.menu));
  indicator.set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  if (!impl_) return;
  if (impl_->indicator) {
    indicator_library().set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu) g_object_unref(impl_->menu);
  std::error_code ec;
  if (!impl_->icon_dir.empty()) std::filesystem::remove_all(impl_->icon_dir, ec);
}

qv::Result<void> Tray::set_menu(const MenuModel& model) {
  Impl& impl = *impl_;
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  std::map<std::string, ItemWidget> items;
  for (const auto& m : model.items) {
    ItemWidget iw;
    iw.kind = m.kind;
    switch (m.kind) {
      case MenuItemModel::Kind::Separator:
        iw.widget = gtk_separator_menu_item_new();
        break;
      case MenuItemModel::Kind::Check:
        iw.widget = gtk_check_menu_item_new_with_label(m.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(iw.widget), m.checked);
        break;
      case MenuItemModel::Kind::Normal:
        iw.widget = gtk_menu_item_new_with_label(m.text.c_str());
        break;
    }
    if (!iw.widget) {
      g_object_unref(menu);
      return qv::fail(fmt::format("failed to create the menu item {}", m.id));
    }
    gtk_widget_set_sensitive(iw.widget, m.enabled);
    if (m.kind != MenuItemModel::Kind::Separator) {
      g_object_set_data_full(G_OBJECT(iw.widget), "qv-item-id", g_strdup(m.id.c_str()), g_free);
      iw.handler = g_signal_connect(iw.widget, "activate", G_CALLBACK(Impl::activated), &impl);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), iw.widget);
    if (!m.id.empty()) items[m.id] = iw;
  }
  gtk_widget_show_all(menu);
  indicator_library().set_menu(impl.indicator, GTK_MENU(menu));
  if (impl.menu) g_object_unref(impl.menu);
  impl.menu = menu;
  impl.items = std::move(items);
  return {};
}

void Tray::set_tooltip(std::string_view tooltip) {
  indicator_library().set_title(impl_->indicator, std::string(tooltip).c_str());
}

void Tray::update(const MenuItemModel& m) {
  auto it = impl_->items.find(m.id);
  if (it == impl_->items.end()) return;
  ItemWidget& iw = it->second;
  if (iw.kind == MenuItemModel::Kind::Separator) return;
  if (const char* now = gtk_menu_item_get_label(GTK_MENU_ITEM(iw.widget)); !now || m.text != now)
    gtk_menu_item_set_label(GTK_MENU_ITEM(iw.widget), m.text.c_str());
  gtk_widget_set_sensitive(iw.widget, m.enabled);
  if (iw.kind == MenuItemModel::Kind::Check &&
      bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(iw.widget))) != m.checked) {
    // Setting the mark activates the item: that is not a click.
    g_signal_handler_block(iw.widget, iw.handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(iw.widget), m.checked);
    g_signal_handler_unblock(iw.widget, iw.handler);
  }
}

}  // namespace fw::gtk
