/*
 * Drives the desktop program from process-level tests. Free functions run command-line tools and
 * query the session bus. They find a process's tray item through the StatusNotifierWatcher, read
 * its dbusmenu layout and send click events. DesktopFixture gives each test its own temp tree: it
 * starts programs with environment pointed at that tree and talks to the page through files in the
 * hook folder. It grabs the window with ImageMagick and finds the service by its state files and
 * command line. TearDown kills every started process and any service still using this test's state
 * folder.
 */
#include "support/desktop_session.h"

#include <atomic>
#include <sstream>

#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "support/http_client.h"
#include "support/proc_watch.h"
#include "support/x_window.h"

namespace quenvor::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Process;
using e2e::wait_until;

namespace {

// A name containing a slash is used as a path. Otherwise the first of the three folders that holds
// the name wins, and the name is returned unchanged when none does.
fs::path tool(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (fs::exists(fs::path(dir) / name)) return fs::path(dir) / name;
  }
  return name;
}

// Reads one property through org.freedesktop.DBus.Properties.Get and unwraps the (v) reply. The
// caller owns the returned value and must unref it; the result is null when the call fails.
GVariant* bus_property(const std::string& name, const std::string& path, const char* interface,
                       const char* property) {
  GVariant* reply = bus_call(name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", interface, property), "(v)");
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

// Reads the item's Menu property, the object path of its dbusmenu. An empty string means no menu
// could be read.
std::string menu_path(const TrayItem& item) {
  GVariant* value = bus_property(item.bus, item.path, "org.kde.StatusNotifierItem", "Menu");
  if (value == nullptr) return {};
  std::string path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return path;
}

}  // namespace

ToolRun run_tool(std::vector<std::string> argv, const fs::path& scratch) {
  // The shared counter gives each run its own output file names, so calls from several threads do
  // not share files.
  static std::atomic<int> counter{0};
  const std::string name = "tool-" + std::to_string(counter++);
  const fs::path out = scratch / (name + ".out");
  const fs::path err = scratch / (name + ".err");
  argv[0] = tool(argv[0]).string();
  Process p = Process::start(argv, {.env = {}, .stdout_file = out, .stderr_file = err});
  // Waits at most 30 s. The code becomes -1 when the program has not exited by then or reports no
  // exit code.
  const auto exit = p.wait_for_exit(30s);
  ToolRun run;
  run.code = exit && exit->code ? *exit->code : -1;
  run.out = e2e::read_text(out);
  run.err = e2e::read_text(err);
  // The output files are removed once read, so scratch does not fill up over many runs.
  fs::remove(out);
  fs::remove(err);
  return run;
}

GDBusConnection* session_bus() {
  // The connection is fetched once, on first use, and kept for the process. It is null if the bus
  // could not be reached, and every later call then fails.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

GVariant* bus_call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  // The timeout is 5000 ms. A null reply_type accepts a reply of any type.
  GVariant* reply = g_dbus_connection_call_sync(session_bus(), name, path, interface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // The error text is dropped; callers see failure only as a null reply.
  if (error != nullptr) g_error_free(error);
  return reply;
}

std::string string_property(const std::string& name, const std::string& path, const char* interface,
                            const char* property) {
  GVariant* value = bus_property(name, path, interface, property);
  if (value == nullptr) return {};
  std::string text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  return text;
}

// Also false when the call itself fails.
bool name_has_owner(const char* name) {
  GVariant* reply =
      bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "NameHasOwner", g_variant_new("(s)", name), "(b)");
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

std::vector<std::string> bus_names_of(pid_t pid) {
  std::vector<std::string> names;
  GVariant* listed = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
  if (listed == nullptr) return names;
  GVariantIter* iter = nullptr;
  g_variant_get(listed, "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) {
    // Only unique names (":1.x") are kept. A process's well-known names are skipped, since each
    // would map to the same connection.
    if (name[0] != ':') continue;
    GVariant* owner =
        bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    // A name that left the bus between ListNames and this query is skipped.
    if (owner == nullptr) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (static_cast<pid_t>(owner_pid) == pid) names.emplace_back(name);
  }
  g_variant_iter_free(iter);
  g_variant_unref(listed);
  return names;
}

std::optional<TrayItem> tray_item_of(pid_t pid) {
  GVariant* items = bus_property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                 "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
  if (items == nullptr) return std::nullopt;
  std::optional<TrayItem> found;
  GVariantIter iter;
  const gchar* entry = nullptr;
  g_variant_iter_init(&iter, items);
  // Stops at the first item owned by pid. Each registered entry costs one pid query until then.
  while (!found && g_variant_iter_next(&iter, "&s", &entry)) {
    const std::string text(entry);
    const auto slash = text.find('/');
    // Entries are "busname/path", split at the first slash with the path keeping it. For example,
    // ":1.42/StatusNotifierItem" gives bus ":1.42" and path "/StatusNotifierItem".
    TrayItem item{text.substr(0, slash), text.substr(slash)};
    GVariant* owner =
        bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", item.bus.c_str()), "(u)");
    if (owner == nullptr) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (static_cast<pid_t>(owner_pid) == pid) found = item;
  }
  g_variant_unref(items);
  return found;
}

bool refuse_next_tray_registration() {
  // A test-only method on the session's watcher. The reply is null, and the result false, when the
  // watcher does not offer it.
  GVariant* reply = bus_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                             "org.quenvor.TestWatcher", "RefuseNextRegistration", nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

std::vector<MenuEntry> tray_menu(const TrayItem& item) {
  std::vector<MenuEntry> entries;
  GVariant* reply =
      bus_call(item.bus.c_str(), menu_path(item).c_str(), "com.canonical.dbusmenu", "GetLayout",
               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (reply == nullptr) return entries;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  // Only the root's direct children are read. Each is wrapped in a variant and unwrapped first.
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &entry.id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // An entry without a label keeps an empty label.
    if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
    entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

bool click_tray_item(const TrayItem& item, const std::string& label) {
  // The first entry whose label matches exactly gets the click. The menu is fetched again on each
  // call, so ids come from the current layout.
  for (const MenuEntry& entry : tray_menu(item)) {
    if (entry.label != label) continue;
    GVariant* reply =
        bus_call(item.bus.c_str(), menu_path(item).c_str(), "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

void DesktopFixture::SetUp() {
  // Single instance is per session: an earlier test's program must be gone from the bus.
  ASSERT_TRUE(wait_until([] { return !name_has_owner("org.quenvor.desktop"); }, kDeadline));
  for (const char* dir : {"home", "hook", "xdg-data", "xdg-cache", "xdg-config/gtk-3.0", "logs"})
    fs::create_directories(tmp / dir);
  // A user who asked for less motion: the page then stops its animations, so a screenshot
  // settles however long the grabs take under load.
  testkit::write_file(tmp / "xdg-config" / "gtk-3.0" / "settings.ini",
                      "[Settings]\ngtk-enable-animations=0\n");
}

void DesktopFixture::TearDown() {
  // Every program this test started is killed first, so none can start a service again.
  for (Process& p : processes) p.kill_and_wait();
  // The desktop started the service in a session of its own; it outlives the desktop.
  wait_until(
      [&] {
        const auto found = service_processes();
        for (pid_t pid : found) e2e::kill_if_alive(pid);
        return found.empty();
      },
      kDeadline);
}

std::vector<pid_t> DesktopFixture::service_processes() const {
  const std::string state = (tmp / "state").string();
  std::vector<pid_t> found;
  std::error_code ec;
  // Scans /proc for numeric entries, which are process ids. A failed directory open leaves the
  // loop empty.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::vector<std::string> argv;
    std::istringstream cmdline(e2e::read_text(entry.path() / "cmdline"));
    // cmdline holds the arguments separated by NUL bytes.
    for (std::string arg; std::getline(cmdline, arg, '\0');) argv.push_back(arg);
    if (argv.empty() || fs::path(argv[0]).filename() != "quenvor-service") continue;
    // i + 1 < size keeps argv[i + 1] in range. Matching "--data-dir <state>" ties the process to
    // this test rather than to others on the machine.
    for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
      if (argv[i] == "--data-dir" && argv[i + 1] == state) found.push_back(std::stoi(name));
    }
  }
  return found;
}

Process& DesktopFixture::start(const fs::path& program, std::vector<std::string> args,
                               std::map<std::string, std::optional<std::string>> env) {
  // The name takes the index the process will have in processes, so log(n) reads the output of
  // processes[n].
  const std::string name = "run" + std::to_string(processes.size());
  args.insert(args.begin(), program.string());
  // emplace leaves any key the caller already set, so the caller's env wins over each default
  // below.
  env.emplace("QUENVOR_TEST_HOOK_DIR", (tmp / "hook").string());
  // The service the desktop starts inherits these: a home of its own (no watched folders of
  // the test user's) and any free port.
  env.emplace("HOME", (tmp / "home").string());
  env.emplace("PORT", "0");
  env.emplace("XDG_DATA_HOME", (tmp / "xdg-data").string());
  env.emplace("XDG_CACHE_HOME", (tmp / "xdg-cache").string());
  env.emplace("XDG_CONFIG_HOME", (tmp / "xdg-config").string());
  env.emplace("LSAN_OPTIONS",
              std::string("suppressions=") + QUENVOR_LSAN_SUPPRESSIONS + ":print_suppressions=0");
  // A deque keeps the references returned by earlier calls valid while later processes are added.
  processes.push_back(Process::start(args, {.env = env,
                                            .stdout_file = tmp / "logs" / (name + ".out"),
                                            .stderr_file = tmp / "logs" / (name + ".err")}));
  return processes.back();
}

std::string DesktopFixture::log(std::size_t run, const char* stream) {
  return e2e::read_text(tmp / "logs" / ("run" + std::to_string(run) + "." + stream));
}

std::vector<std::string> DesktopFixture::args(std::vector<std::string> extra) {
  // The state folder under tmp is the one service_processes, service_started and stop_service look
  // in.
  std::vector<std::string> out{"--data-dir", (tmp / "state").string()};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

unsigned long DesktopFixture::window_of(pid_t pid) {
  unsigned long window = 0;
  // Polls until a window titled "Quenvor" of pid appears. It returns 0 if none appears within
  // kDeadline.
  wait_until(
      [&] {
        window = quenvor::desktop::window_of(pid, "Quenvor").value_or(0);
        return window != 0;
      },
      kDeadline);
  return window;
}

std::string DesktopFixture::window_info(unsigned long window) {
  return run_tool({"xwininfo", "-id", std::to_string(window)}, tmp.path()).out;
}

bool DesktopFixture::mapped(unsigned long window) { return quenvor::desktop::viewable(window); }

bool DesktopFixture::screenshot(unsigned long window, const std::string& file) {
  const fs::path artifacts = QUENVOR_ARTIFACT_DIR;
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / file;
  const fs::path earlier = tmp / "earlier-grab.png";
  // Old files are removed first so that a grab left from an earlier call can never count as
  // settled.
  fs::remove(shot);
  fs::remove(earlier);
  // Each grab waits for the page to reach two animation frames before taking the window with
  // import. It is false if either step fails.
  const auto grab = [&] {
    // What the page shows now reaches the window with the frame after next.
    if (value_of("await new Promise((done) => requestAnimationFrame(() => "
                 "requestAnimationFrame(done))), true") != json::Value(true))
      return false;
    return run_tool({"import", "-window", std::to_string(window), shot.string()}, tmp.path())
               .code == 0;
  };
  // WebKit paints the layers of a page on threads of its own, so one grab may still miss one;
  // a picture that stays (within the few pixels an animation moves) has them all. The
  // threshold is in pixels of a 1200x800 window.
  return wait_until(
      [&] {
        if (!grab()) return false;
        // identify with %k prints the number of distinct colours. More than 50 separates a painted
        // page from a blank window.
        const ToolRun colours = run_tool({"identify", "-format", "%k", shot.string()}, tmp.path());
        const bool drawn = !colours.out.empty() && std::stoul(colours.out) > 50;
        bool settled = false;
        if (drawn && fs::exists(earlier)) {
          const ToolRun compared = run_tool(
              {"compare", "-metric", "AE", shot.string(), earlier.string(), "null:"}, tmp.path());
          // compare -metric AE exits 0 when the pictures match and 1 when they differ, writing the
          // count of differing pixels to stderr. Fewer than 2000 still counts as settled.
          settled = compared.code == 0 ||
                    (compared.code == 1 && !compared.err.empty() && std::stod(compared.err) < 2000);
        }
        // Every grab, drawn or not, becomes the picture the next one is compared with.
        fs::copy_file(shot, earlier, fs::copy_options::overwrite_existing);
        return settled;
      },
      kDeadline);
}

json::Value DesktopFixture::eval(const std::string& body, std::chrono::milliseconds deadline) {
  // Each eval gets its own id from next_eval, which pairs the script with its result file.
  const std::string id = std::to_string(next_eval++);
  const fs::path hook = tmp / "hook";
  testkit::write_file(hook / ("eval-" + id + ".tmp"), body);
  // The body is written under .tmp and then renamed. The file therefore appears under its .js name
  // only once it is complete.
  fs::rename(hook / ("eval-" + id + ".tmp"), hook / ("eval-" + id + ".js"));
  const fs::path result = hook / ("result-" + id + ".json");
  // On timeout, or when the result cannot be parsed, a marker string is returned in place of a
  // page value.
  if (!wait_until([&] { return fs::exists(result); }, deadline)) return json::Value("(no result)");
  auto parsed = json::parse(testkit::read_file(result));
  return parsed ? *parsed : json::Value("(unreadable result)");
}

json::Value DesktopFixture::value_of(const std::string& expression) {
  const json::Value result = eval("return " + expression + ";");
  const json::Value* ok = result.find("ok");
  // Unwraps the "ok" member when present. Any other outcome is returned whole.
  return ok ? *ok : result;
}

bool DesktopFixture::page_loaded(const std::string& path) {
  return wait_until(
      [&] {
        const json::Value v = value_of("location.href + ' ' + document.readyState");
        return v.is_string() && v.as_string() == "app://localhost" + path + " complete";
      },
      kDeadline);
}

json::Value DesktopFixture::invoke(const std::string& key, const std::string& args) {
  return value_of(
      "await window.__QUENVOR_IPC__.invoke(" + json::write_compact(json::Value(key)) + ", " + args +
      ").then((ok) => ({ok: ok === undefined ? null : ok}), (rejected) => ({rejected}))");
}

json::Value DesktopFixture::invoke_until(const std::string& key, const std::string& args,
                                         const std::function<bool(const json::Value&)>& settled) {
  json::Value result;
  // Invokes again until settled accepts the result. The last result is returned even when
  // kDeadline passes.
  wait_until([&] { return settled(result = invoke(key, args)); }, kDeadline);
  return result;
}

std::optional<DesktopFixture::ServicePids> DesktopFixture::service_started() {
  const fs::path state = tmp / "state";
  ServicePids pids;
  const bool found = wait_until(
      [&] {
        // Each pass reads both files again; the pids keep the values from the latest successful
        // reads.
        const auto heartbeat = read_json_file<SupervisionStatus>(state / kSupervisorStatusFileName);
        const auto discovery = read_json_file<Discovery>(state / kDiscoveryFileName);
        if (heartbeat) pids.supervisor = static_cast<pid_t>(heartbeat->pid);
        if (discovery) pids.worker = static_cast<pid_t>(discovery->pid);
        return heartbeat && discovery;
      },
      kDeadline);
  return found ? std::optional(pids) : std::nullopt;
}

json::Value DesktopFixture::worker_status() {
  const auto discovery = read_json_file<Discovery>(tmp / "state" / kDiscoveryFileName);
  if (!discovery) return json::Value("(no service.json)");
  // GET /v1/status on the port and with the bearer token the worker wrote to service.json.
  const e2e::HttpReply reply = e2e::http_request(static_cast<std::uint16_t>(discovery->port), "GET",
                                                 "/v1/status", {e2e::bearer(discovery->token)});
  auto parsed = json::parse(reply.body);
  return parsed ? *parsed : json::Value("(unreadable status)");
}

bool DesktopFixture::stop_service() {
  const fs::path state = tmp / "state";
  // The stop is sent only once service.json exists, so there is a worker to stop.
  if (!wait_until([&] { return fs::exists(state / kDiscoveryFileName); }, kDeadline)) return false;
  const ToolRun stopped = run_tool(
      {e2e::service_program().string(), "--stop", "--data-dir", state.string()}, tmp.path());
  // Success needs a zero exit from --stop and then no service process of this state folder within
  // kDeadline.
  return stopped.code == 0 && wait_until([&] { return service_processes().empty(); }, kDeadline);
}

std::optional<TrayItem> DesktopFixture::tray_of(pid_t pid) {
  std::optional<TrayItem> item;
  // Waits for a registered item whose menu has entries, so that a click can find its label. After
  // a timeout the item may still be returned with an empty menu.
  wait_until([&] { return (item = tray_item_of(pid)).has_value() && !tray_menu(*item).empty(); },
             kDeadline);
  return item;
}

int DesktopFixture::quit_from_tray(Process& desktop) {
  const auto item = tray_of(desktop.pid());
  // The exit code is -1 when there is no tray item or no such entry, when the click fails, or when
  // the program does not exit in time.
  if (!item || !click_tray_item(*item, "Quit desktop (service stays active)")) return -1;
  const auto exit = desktop.wait_for_exit(kDeadline);
  return exit && exit->code ? *exit->code : -1;
}

}  // namespace quenvor::desktop
