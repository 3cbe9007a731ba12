#include "shell/desktop_shell.h"

#include <csignal>
#include <cstdio>
#include <filesystem>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include "app/launch_args.h"
#include "app/tray_icon_file.h"
#include "shell/foreign_destroy.h"
#include "shell/shell_extensions.h"
#include "shell/tray_menu.h"

namespace quenvor::desktop {

namespace {

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

// The desktop's native file dialogs, modal to window "main".
class NativeFileDialogs final : public FileDialogs {
 public:
  NativeFileDialogs(GtkWidget* const* parent, std::function<void(GtkFileChooser*)> on_shown)
      : parent_(parent), on_shown_(std::move(on_shown)) {}

  void open(const OpenDialogOptions& options,
            std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override {
    const GtkFileChooserAction action =
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = create(options.title, action);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), options.multiple);
    start_in(GTK_FILE_CHOOSER(dialog), options.default_path, false);
    run(dialog, [done = std::move(done)](GtkFileChooser* chooser, bool accepted) {
      if (!accepted) return done(std::nullopt);
      std::vector<std::filesystem::path> paths;
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n != nullptr; n = n->next)
        paths.emplace_back(static_cast<char*>(n->data));
      g_slist_free_full(names, g_free);
      done(paths.empty() ? std::nullopt : std::optional(std::move(paths)));
    });
  }

  void save(const SaveDialogOptions& options,
            std::function<void(std::optional<std::filesystem::path>)> done) override {
    GtkFileChooserNative* dialog = create(options.title, GTK_FILE_CHOOSER_ACTION_SAVE);
    // No "Do you want to replace it?": the page's only save dialog chooses where a restore
    // goes, and a restore never replaces a file; the service refuses a taken name and the page
    // shows its words. GTK's question would also quote the raw name, which a direction
    // control can turn around.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), FALSE);
    start_in(GTK_FILE_CHOOSER(dialog), options.default_path, true);
    run(dialog, [done = std::move(done)](GtkFileChooser* chooser, bool accepted) {
      char* name = accepted ? gtk_file_chooser_get_filename(chooser) : nullptr;
      if (name == nullptr) return done(std::nullopt);
      std::filesystem::path path(name);
      g_free(name);
      done(std::move(path));
    });
  }

 private:
  using Finish = std::function<void(GtkFileChooser*, bool)>;

  GtkFileChooserNative* create(const std::optional<std::string>& title,
                               GtkFileChooserAction action) {
    GtkWindow* parent = *parent_ ? GTK_WINDOW(*parent_) : nullptr;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title ? title->c_str() : nullptr,
                                                               parent, action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    return dialog;
  }

  // A folder opens the dialog there; a file path opens its folder (and names the file when
  // saving); no path opens the user's home folder, where a typed path can be chosen (GTK's
  // own start, "Recent", has no folder: Open stays greyed out and a typed name has nothing
  // to be relative to).
  static void start_in(GtkFileChooser* chooser, const std::optional<std::filesystem::path>& given,
                       bool name_file) {
    if (!given) {
      gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
      return;
    }
    const std::filesystem::path& path = *given;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
      return;
    }
    if (path.has_parent_path())
      gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    if (name_file && path.has_filename())
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
  }

  void run(GtkFileChooserNative* dialog, Finish finish) {
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          (*static_cast<Finish*>(data))(GTK_FILE_CHOOSER(d), response == GTK_RESPONSE_ACCEPT);
          g_object_unref(d);
        }),
        new Finish(std::move(finish)),
        +[](gpointer data, GClosure*) { delete static_cast<Finish*>(data); }, G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    if (on_shown_) on_shown_(GTK_FILE_CHOOSER(dialog));
  }

  GtkWidget* const* parent_;
  std::function<void(GtkFileChooser*)> on_shown_;
};

std::vector<GdkPixbuf*> decode_icons(std::span<const WindowIconPng> pngs) {
  std::vector<GdkPixbuf*> out;
  for (const WindowIconPng& icon : pngs) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    if (gdk_pixbuf_loader_write(loader, icon.png.data(), icon.png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        out.push_back(GDK_PIXBUF(g_object_ref(pixbuf)));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  return out;
}

}  // namespace

// Keeps the tray item registered with the status-notifier watcher. libayatana-appindicator
// looks up the session bus twice when an indicator is made, once to watch the watcher's name
// and once for its own connection, and the two answers come back in either order. When the
// watcher's name comes first (a busy machine), the indicator reaches for the watcher without a
// connection, fails quietly and never registers; a registration the watcher answers with an
// error ends the same way. Either way the item would stay off the tray until the program
// restarts. So while a watcher is on the bus and the indicator has not reported a
// registration, the keeper makes the indicator anew, which looks both up again: after 1, 2,
// 4, 8 and 16 s, and again from the start whenever a watcher appears.
class TrayKeeper {
 public:
  explicit TrayKeeper(AppIndicator*& tray) : tray_(tray) {
    follow(tray_);
    watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<TrayKeeper*>(self)->watcher_present(true);
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<TrayKeeper*>(self)->watcher_present(false);
        },
        this, nullptr);
  }
  ~TrayKeeper() {
    g_bus_unwatch_name(watch_);
    stop_timer();
    if (tray_ != nullptr) g_signal_handlers_disconnect_by_data(tray_, this);
  }
  TrayKeeper(const TrayKeeper&) = delete;
  TrayKeeper& operator=(const TrayKeeper&) = delete;

 private:
  static constexpr int kRebuilds = 5;

  void follow(AppIndicator* tray) {
    g_signal_connect(tray, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                       static_cast<TrayKeeper*>(self)->registered(connected);
                     }),
                     this);
  }

  void watcher_present(bool present) {
    present_ = present;
    rebuilds_ = 0;
    stop_timer();
    if (present_ && !registered_) schedule();
  }

  void registered(bool connected) {
    registered_ = connected;
    if (registered_) {
      stop_timer();
    } else if (present_) {
      schedule();
    }
  }

  void schedule() {
    if (timer_ != 0 || rebuilds_ >= kRebuilds) return;
    timer_ = g_timeout_add_seconds(
        1u << rebuilds_,
        +[](gpointer self) {
          auto* keeper = static_cast<TrayKeeper*>(self);
          keeper->timer_ = 0;
          if (keeper->present_ && !keeper->registered_) keeper->rebuild();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void stop_timer() {
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
  }

  // The new indicator takes the old one's id, icon, title, menu and secondary target. The old
  // one is disposed first: its item and menu leave the bus before the new ones claim the same
  // object paths.
  void rebuild() {
    ++rebuilds_;
    AppIndicator* old = tray_;
    const std::string id = app_indicator_get_id(old);
    const std::string icon = app_indicator_get_icon(old);
    const char* title_text = app_indicator_get_title(old);
    const std::string title = title_text != nullptr ? title_text : "";
    const AppIndicatorCategory category = app_indicator_get_category(old);
    const AppIndicatorStatus status = app_indicator_get_status(old);
    GtkMenu* menu = app_indicator_get_menu(old);
    if (menu != nullptr) g_object_ref(menu);
    GtkWidget* secondary = app_indicator_get_secondary_activate_target(old);
    if (secondary != nullptr) g_object_ref(secondary);

    g_signal_handlers_disconnect_by_data(old, this);
    // The indicator's dispose releases its menu server without forgetting it, and its last
    // release runs the dispose again: a second release of a freed server, by then often the new
    // indicator's (whose next "Menu" read crashed). Detached first, it is released once.
    g_object_set(old, "dbus-menu-server", nullptr, nullptr);
    g_object_run_dispose(G_OBJECT(old));
    g_object_unref(old);

    AppIndicator* fresh = app_indicator_new(id.c_str(), icon.c_str(), category);
    app_indicator_set_title(fresh, title.c_str());
    if (menu != nullptr) {
      app_indicator_set_menu(fresh, menu);
      g_object_unref(menu);
    }
    if (secondary != nullptr) {
      app_indicator_set_secondary_activate_target(fresh, secondary);
      g_object_unref(secondary);
    }
    app_indicator_set_status(fresh, status);
    tray_ = fresh;
    registered_ = false;
    follow(fresh);
    schedule();
  }

  AppIndicator*& tray_;
  guint watch_ = 0;
  guint timer_ = 0;
  bool present_ = false;
  bool registered_ = false;
  int rebuilds_ = 0;
};

DesktopShell::DesktopShell(ApplicationContext context, const ShellExtensions* extensions)
    : context_(std::move(context)),
      extensions_(std::make_unique<ShellExtensions>(extensions ? *extensions : ShellExtensions{})) {
  dialogs_ = extensions_->file_dialogs
                 ? extensions_->file_dialogs()
                 : std::make_unique<NativeFileDialogs>(&window_, extensions_->on_file_dialog_shown);
  router_ =
      std::make_unique<CommandRouter>(context_, *dialogs_, listeners_, PageView::engine_version());
}

DesktopShell::~DesktopShell() {
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  // The agent goes first: its threads use the page view as their event sink.
  running_.reset();
  page_.reset();
  tray_keeper_.reset();
  if (tray_ != nullptr) g_object_unref(tray_);
  if (app_ != nullptr) g_object_unref(app_);
}

Status DesktopShell::open_display() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open display");
  return {};
}

int DesktopShell::run(int argc, char** argv) {
  app_ =
      gtk_application_new(context_.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<DesktopShell*>(self)->on_startup();
                   }),
                   this);
  g_signal_connect(app_, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer self) {
                     return static_cast<DesktopShell*>(self)->on_command_line(
                         arguments_of(line), g_application_command_line_get_is_remote(line));
                   }),
                   this);
  // A logout (SIGTERM), Ctrl+C (SIGINT) or a closed terminal (SIGHUP) ends the program as
  // the tray's "quit" does: the main loop stops, everything is released in order (the web
  // view's helper processes end with it), the exit code is 0 and the service stays.
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer self) -> gboolean {
          static_cast<DesktopShell*>(self)->quit();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  const int status = g_application_run(G_APPLICATION(app_), argc, argv);
  return exit_code_ != 0 ? exit_code_ : status;
}

void DesktopShell::on_startup() {
  // The default icon of every window: the embedded shield.
  std::vector<GdkPixbuf*> icons = decode_icons(context_.default_window_icon);
  GList* list = nullptr;
  for (GdkPixbuf* icon : icons) list = g_list_append(list, icon);
  if (list != nullptr) gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);

  page_ = std::make_unique<PageView>(context_, *router_, listeners_);
  build_main_window();
  g_application_hold(G_APPLICATION(app_));
}

void DesktopShell::build_main_window() {
  // Window "main": created hidden with the system's own title bar; closing it hides it.
  const WindowConfiguration& config = context_.main_window();
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_application_add_window(app_, GTK_WINDOW(window_));
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(config.width),
                              static_cast<int>(config.height));
  GdkGeometry geometry{};
  geometry.min_width = static_cast<int>(config.min_width);
  geometry.min_height = static_cast<int>(config.min_height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(window);
                     return TRUE;
                   }),
                   nullptr);
  // The program destroys it only once another program has destroyed its X window (xdotool
  // windowclose, a crashing compositor, a session tool): then it and its web view are
  // forgotten, and the next request for the window makes a new one the same way.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<DesktopShell*>(self)->forget_main_window();
                   }),
                   this);

  GtkWidget* view = page_->open_view();
  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show(view);
  gtk_widget_realize(window_);
  destroy_with_its_x_window(window_);
  if (extensions_->on_web_view) extensions_->on_web_view(page_->web_view());
  page_->load_page(config.page);
}

void DesktopShell::forget_main_window() {
  window_ = nullptr;
  page_->close_view();
}

int DesktopShell::on_command_line(const std::vector<std::string>& args, bool remote) {
  if (remote || set_up_) {
    handle_second_instance(args);
    return 0;
  }
  set_up_ = true;
  SetupSteps steps;
  if (extensions_->create_agent) steps.create_agent = extensions_->create_agent;
  auto running = setup_desktop(args, *this, steps);
  if (!running) {
    std::fprintf(stderr, "Error: %s\n", running.error().chain().c_str());
    exit_code_ = 1;
    g_application_quit(G_APPLICATION(app_));
    return exit_code_;
  }
  if (running->another_instance) {
    std::fprintf(stderr, "Quenvor desktop is already running for this state directory\n");
    g_application_quit(G_APPLICATION(app_));
    return 0;
  }
  running_ = std::move(*running);
  return 0;
}

bool DesktopShell::unique_by_session_bus() const {
  return g_application_get_dbus_connection(G_APPLICATION(app_)) != nullptr;
}

EventSink& DesktopShell::events() { return *page_; }

void DesktopShell::attach_agent(AgentHandle& agent) { router_->set_dispatcher(&agent.commands()); }

Status DesktopShell::show_main_window() {
  if (window_ == nullptr) build_main_window();
  gtk_widget_show(window_);
  return {};
}

void DesktopShell::present_main_window() {
  if (window_ == nullptr) build_main_window();
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void DesktopShell::quit() {
  if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
}

void DesktopShell::handle_second_instance(const std::vector<std::string>& args) {
  if (!started_in_background(args)) present_main_window();
}

void DesktopShell::handle_tray_menu_event(std::string_view id) {
  TrayChoice choice = tray_choice(id);
  switch (choice.kind) {
    case TrayChoice::Kind::ShowWindow:
      present_main_window();
      break;
    case TrayChoice::Kind::Relay:
      if (running_ && running_->agent)
        running_->agent->run_tray_action(std::move(*choice.action), choice.text);
      break;
    case TrayChoice::Kind::Quit:
      quit();
      break;
    case TrayChoice::Kind::Nothing:
      break;
  }
}

Status DesktopShell::build_tray() {
  // The shield as a file in the user's fixed tray folder, rewritten at every start.
  auto icon = write_tray_icon(context_.default_window_icon);
  if (!icon) return std::unexpected(std::move(icon.error()));
  const std::string icon_file = icon->string();
  // The icon is named by its file rather than by a name in an icon folder: without a tray
  // host the indicator falls back to the old tray protocol, whose handling of an icon folder
  // reads past the end of GTK's search path.
  tray_ = app_indicator_new(std::string(kTrayId).c_str(), icon_file.c_str(),
                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray_ == nullptr) return fail("Could not create the tray icon");
  app_indicator_set_title(tray_, std::string(kTrayTooltip).c_str());

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open_item = nullptr;
  for (const TrayMenuItem& entry : kTrayMenu) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(entry.text).c_str());
    g_object_set_data(G_OBJECT(item), "quenvor-tray-id", const_cast<char*>(entry.id.data()));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                       const char* id = static_cast<const char*>(
                           g_object_get_data(G_OBJECT(item), "quenvor-tray-id"));
                       static_cast<DesktopShell*>(self)->handle_tray_menu_event(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // The indicator offers no left click; its secondary click (the middle button) opens the
    // window like the first item.
    if (entry.id == kTrayMenu[0].id) open_item = item;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray_, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(tray_, open_item);
  app_indicator_set_status(tray_, APP_INDICATOR_STATUS_ACTIVE);
  tray_keeper_ = std::make_unique<TrayKeeper>(tray_);
  return {};
}

}  // namespace quenvor::desktop
