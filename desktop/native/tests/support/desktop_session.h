// What the desktop's process-level tests share: a desktop program started on its own state
// folder inside the virtual display of run-under-display, the page driven through the test
// build's hook, the tray through its menu on the session bus, the window through the X tools,
// and the service the desktop started, found and ended by pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "quenvor/json.h"
#include "support/process.h"
#include "testkit/testkit.h"

namespace quenvor::desktop {

inline constexpr std::chrono::seconds kDeadline{60};

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a helper program (found in the usual bin folders when given by name) to its end and
// returns its exit code and output; `scratch` holds the output while it runs.
ToolRun run_tool(std::vector<std::string> argv, const std::filesystem::path& scratch);

// Calls on the test session's bus; nothing when the call fails.
GDBusConnection* session_bus();
GVariant* bus_call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* reply_type);
std::string string_property(const std::string& name, const std::string& path, const char* interface,
                            const char* property);
bool name_has_owner(const char* name);
// The unique names on the session bus whose connection belongs to process `pid`.
std::vector<std::string> bus_names_of(pid_t pid);

struct TrayItem {
  std::string bus;
  std::string path;
};

struct MenuEntry {
  int id = 0;
  std::string label;
};

// The tray item that process `pid` registered with the watcher.
std::optional<TrayItem> tray_item_of(pid_t pid);
// Has the test session's watcher answer the next item registration with an error.
bool refuse_next_tray_registration();
std::vector<MenuEntry> tray_menu(const TrayItem& item);
// Chooses a tray menu item as a click in the tray host would.
bool click_tray_item(const TrayItem& item, const std::string& label);

class DesktopFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The quenvor-service processes (supervisor and worker) of this test's state folder, found
  // by their command line.
  std::vector<pid_t> service_processes() const;

  // Starts a desktop program with this test's home, XDG folders, hook folder and port 0; its
  // output goes to logs/run<n>.out|err.
  e2e::Process& start(const std::filesystem::path& program, std::vector<std::string> args,
                      std::map<std::string, std::optional<std::string>> env = {});
  std::string log(std::size_t run, const char* stream = "err");
  // --data-dir with this test's state folder, then `extra`.
  std::vector<std::string> args(std::vector<std::string> extra = {});

  // The X window of window "main" of process `pid`; 0 when it does not appear in time.
  unsigned long window_of(pid_t pid);
  std::string window_info(unsigned long window);
  bool mapped(unsigned long window);
  // Saves the window as it is on screen to `file` in the artifact folder, once the picture
  // has settled: two grabs a few frames apart are alike, and hold more than a blank
  // window's colours.
  bool screenshot(unsigned long window, const std::string& file);

  // Runs `body` in the page as the body of an async function and returns its outcome.
  json::Value eval(const std::string& body, std::chrono::milliseconds deadline = kDeadline);
  // The page's value of a JavaScript expression, once its document has loaded.
  json::Value value_of(const std::string& expression);
  // Waits until the page at `path` has loaded in the window.
  bool page_loaded(const std::string& path);
  // The page's invoke, settled: {"ok": reply} or {"rejected": text}.
  json::Value invoke(const std::string& key, const std::string& args = "{}");
  // The page's invoke once it settles as asked: `ok` or rejected.
  json::Value invoke_until(const std::string& key, const std::string& args,
                           const std::function<bool(const json::Value&)>& settled);

  struct ServicePids {
    pid_t supervisor = 0;
    pid_t worker = 0;
  };
  // Waits until the service the desktop started has written supervisor.json and service.json
  // in this test's state folder; the pids they name.
  std::optional<ServicePids> service_started();
  // The worker's own status, asked with the token of service.json.
  json::Value worker_status();
  // Waits for the worker the desktop started, then ends the service with its own stop.
  bool stop_service();

  std::optional<TrayItem> tray_of(pid_t pid);
  // Chooses "Quit desktop (service stays active)" and returns the program's exit code.
  int quit_from_tray(e2e::Process& desktop);

  testkit::TempDir tmp;
  std::deque<e2e::Process> processes;
  int next_eval = 0;
};

}  // namespace quenvor::desktop
