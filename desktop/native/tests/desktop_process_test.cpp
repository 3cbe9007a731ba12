// quenvor-desktop as a real program in a virtual display (run-under-display starts the
// display, the session bus, a notification daemon and a status-notifier watcher). The window
// is inspected with xdotool, xwininfo and xprop, the tray through its menu on the bus, and
// the page through the test build's hook (quenvor-desktop-test), which runs scripts in it.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quenvor/config.h"
#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "support/desktop_session.h"
#include "support/proc_watch.h"
#include "support/x_window.h"
#include "testkit/http_peer.h"

namespace quenvor::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Process;
using e2e::wait_until;

constexpr std::string_view kConnectingText =
    "Protection service is connecting or offline. Check the restart monitor in Settings.";
constexpr std::string_view kOfflineText =
    "Protection service is offline. Start quenvor-service as your normal user.";

class DesktopProcess : public DesktopFixture {
 protected:
  // A runtime folder as a session makes it: the user's own, closed to everyone else.
  fs::path private_runtime_dir() {
    const fs::path runtime = tmp / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    return runtime;
  }

  // Starts `body` in the page (the body of an async function) without waiting for it.
  void start_eval(const std::string& id, const std::string& body) {
    const fs::path hook = tmp / "hook";
    testkit::write_file(hook / ("eval-" + id + ".tmp"), body);
    fs::rename(hook / ("eval-" + id + ".tmp"), hook / ("eval-" + id + ".js"));
  }
  // The outcome of start_eval's script, once it has settled.
  json::Value eval_result(const std::string& id) {
    const fs::path result = tmp / "hook" / ("result-" + id + ".json");
    if (!wait_until([&] { return fs::exists(result); }, kDeadline)) return json::Value("(none)");
    auto parsed = json::parse(testkit::read_file(result));
    return parsed ? *parsed : json::Value("(unreadable)");
  }
  // The X window whose title matches `pattern` (a regular expression, as xdotool takes it); 0
  // when none appears in time.
  unsigned long window_matching(const std::string& pattern) {
    unsigned long window = 0;
    wait_until(
        [&] {
          const ToolRun found = run_tool(
              {"xdotool", "search", "--all", "--onlyvisible", "--name", pattern}, tmp.path());
          window = found.out.empty() ? 0 : std::stoul(found.out);
          return window != 0;
        },
        kDeadline);
    return window;
  }
  // The X window with exactly this title; 0 when none appears in time.
  unsigned long window_titled(const std::string& title) {
    return window_matching("^" + title + "$");
  }
  // One picture of a window, kept as an artifact.
  void grab(unsigned long window, const std::string& file) {
    fs::create_directories(QUENVOR_ARTIFACT_DIR);
    run_tool({"import", "-window", std::to_string(window),
              (fs::path(QUENVOR_ARTIFACT_DIR) / file).string()},
             tmp.path());
  }
  // Opens the Quarantine page and clicks "Restore" on its record once the button is usable.
  void click_restore() {
    const std::string restore_button =
        "[...document.querySelectorAll('.record-actions button')].find((b) => b.innerText === "
        "'Restore')";
    ASSERT_TRUE(wait_until(
        [&] {
          value_of("(document.querySelector('button[aria-label=\"Quarantine\"]').click(), true)");
          return value_of(restore_button + "?.disabled") == json::Value(false);
        },
        kDeadline))
        << json::write_compact(value_of("document.body.innerText"));
    EXPECT_EQ(value_of("(" + restore_button + ".click(), true)"), json::Value(true));
  }
  // The file dialogs shown so far, as the test build recorded them.
  std::vector<json::Value> shown_dialogs() {
    std::vector<json::Value> shown;
    std::istringstream lines(e2e::read_text(tmp / "hook" / "dialog-shown.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (auto parsed = json::parse(line)) shown.push_back(*parsed);
    }
    return shown;
  }
};

const fs::path kProgram = QUENVOR_DESKTOP_BIN;
const fs::path kTestBuild = QUENVOR_DESKTOP_TEST_BIN;

// WebKit's helper processes among the children of `pid` (the web and network processes).
std::vector<pid_t> web_helpers_of(pid_t pid) {
  std::vector<pid_t> helpers;
  for (pid_t child : e2e::children_of(pid)) {
    const std::string name = e2e::read_text("/proc/" + std::to_string(child) + "/comm");
    if (name.starts_with("WebKit")) helpers.push_back(child);
  }
  return helpers;
}

// Entries of a folder, by name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

// A stand-in for the worker on the test's state folder, named by its service.json: it answers
// /v1/status with the status the test sets (or fails it) and /v1/action as the test says,
// recording every action body.
class StandInWorker {
 public:
  using ActionAnswer = std::function<std::pair<int, std::string>(const std::string& body)>;

  explicit StandInWorker(const fs::path& state)
      : server_([this](const testkit::HttpTestServer::Exchange& c, const testkit::HttpRequest& r) {
          serve(c, r);
        }) {
    if (!write_json_file(state / kDiscoveryFileName, Discovery{server_.port(), "stand-in", 4242}))
      throw std::runtime_error("cannot write service.json");
  }

  // The status answer from now on: 200 with this status, or `failed_code` with no body.
  void answer_status(const ServiceStatus& status) {
    std::lock_guard lock(mutex_);
    status_code_ = 200;
    status_body_ = *to_json_compact(status);
  }
  void fail_status(int failed_code) {
    std::lock_guard lock(mutex_);
    status_code_ = failed_code;
    status_body_.clear();
  }
  void answer_actions(ActionAnswer answer) {
    std::lock_guard lock(mutex_);
    action_answer_ = std::move(answer);
  }
  std::vector<std::string> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }

 private:
  void serve(const testkit::HttpTestServer::Exchange& c, const testkit::HttpRequest& r) {
    std::pair<int, std::string> answer{404, ""};
    ActionAnswer on_action;
    {
      std::lock_guard lock(mutex_);
      if (r.target == "/v1/status") {
        answer = {status_code_, status_body_};
      } else if (r.target == "/v1/action") {
        actions_.push_back(r.body);
        on_action = action_answer_;
      }
    }
    // Outside the lock: the answer may change how the status is answered.
    if (on_action) answer = on_action(r.body);
    c.send(testkit::http_response(answer.first, answer.second));
  }

  mutable std::mutex mutex_;
  int status_code_ = 503;
  std::string status_body_;
  ActionAnswer action_answer_;
  std::vector<std::string> actions_;
  testkit::HttpTestServer server_;  // last: stopped before the fields its handler reads
};

// A status as the worker writes it: protection on, no scan, the given threats and backups.
ServiceStatus status_with(std::vector<Threat> threats, std::vector<QuarantineEntry> quarantine) {
  ServiceStatus status;
  status.version = "0.1.4";
  status.protection_enabled = true;
  status.watcher_active = true;
  status.monitoring = default_monitoring_status();
  status.config = default_config();
  status.threats = std::move(threats);
  status.quarantine = std::move(quarantine);
  return status;
}

Threat detected_file(const fs::path& path, std::string status) {
  Threat threat;
  threat.id = Uuid::new_v4();
  threat.path = path;
  threat.sha256 = std::string(64, 'a');
  threat.size = 68;
  threat.detected_at = DateTime::from_unix(1790000000, 0);
  threat.findings.push_back({"Test file", "sha256", Severity::High, "Known test file."});
  threat.status = std::move(status);
  return threat;
}

// The record of `path` in quarantine, restorable.
QuarantineEntry quarantined_file(const fs::path& path) {
  return QuarantineEntry{Uuid::new_v4(),
                         detected_file(path, "quarantined"),
                         DateTime::from_unix(1790000100, 0),
                         true,
                         std::nullopt,
                         std::nullopt};
}

TEST_F(DesktopProcess, WindowShowsWithItsTitleAndSizesAndCloseHidesIt) {
  const fs::path runtime = private_runtime_dir();
  Process& desktop = start(kProgram, args(), {{"XDG_RUNTIME_DIR", runtime.string()}});
  const unsigned long window = window_of(desktop.pid());
  ASSERT_NE(window, 0u) << log(0);
  ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline)) << window_info(window);

  const std::string info = window_info(window);
  EXPECT_NE(info.find("Width: 1200"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;
  const ToolRun hints = run_tool(
      {"xprop", "-id", std::to_string(window), "WM_NORMAL_HINTS", "_NET_WM_NAME", "WM_NAME"},
      tmp.path());
  EXPECT_NE(hints.out.find("program specified minimum size: 760 by 600"), std::string::npos)
      << hints.out;
  EXPECT_NE(hints.out.find("_NET_WM_NAME(UTF8_STRING) = \"Quenvor\""), std::string::npos)
      << hints.out;
  // The default window icon: the embedded shield in every size.
  EXPECT_EQ(window_icon_sizes(window),
            (std::vector<std::pair<unsigned long, unsigned long>>{
                {16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));

  // The tray is built, with its five items, its id and its tooltip.
  const auto item = tray_of(desktop.pid());
  ASSERT_TRUE(item) << log(0);
  std::vector<std::string> labels;
  for (const MenuEntry& entry : tray_menu(*item)) labels.push_back(entry.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Open Quenvor", "Quick scan", "Enable monitoring",
                                      "Pause monitoring", "Quit desktop (service stays active)"}));
  EXPECT_EQ(string_property(item->bus, item->path, "org.kde.StatusNotifierItem", "Id"), "quenvor");
  EXPECT_EQ(string_property(item->bus, item->path, "org.kde.StatusNotifierItem", "Title"),
            "Quenvor \xC2\xB7 Local-first protection");
  const fs::path icon =
      string_property(item->bus, item->path, "org.kde.StatusNotifierItem", "IconName");
  EXPECT_EQ(testkit::read_file(icon).substr(1, 3), "PNG") << icon;
  // In the user's fixed, private tray folder, rewritten at every start.
  EXPECT_EQ(icon, runtime / "quenvor" / "tray" / "quenvor-desktop.png");
  EXPECT_EQ(testkit::mode_of(icon.parent_path()), 0700u);
  EXPECT_EQ(testkit::mode_of(icon), 0600u);

  // Closing hides; the program, its tray and its page stay.
  ASSERT_TRUE(request_window_close(window));
  ASSERT_TRUE(wait_until([&] { return !mapped(window); }, kDeadline));
  EXPECT_TRUE(desktop.running());
  ASSERT_TRUE(click_tray_item(*item, "Open Quenvor"));
  ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline));
  EXPECT_EQ(window_of(desktop.pid()), window);
  // The icon's secondary click opens it too.
  ASSERT_TRUE(request_window_close(window));
  ASSERT_TRUE(wait_until([&] { return !mapped(window); }, kDeadline));
  GVariant* clicked = bus_call(item->bus.c_str(), item->path.c_str(), "org.kde.StatusNotifierItem",
                               "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr);
  ASSERT_NE(clicked, nullptr);
  g_variant_unref(clicked);
  ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline));

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

TEST_F(DesktopProcess, BackgroundStartStaysHiddenUntilASecondStartAsksForTheWindow) {
  Process& desktop = start(kTestBuild, args({"--background"}));
  const unsigned long window = window_of(desktop.pid());
  ASSERT_NE(window, 0u) << log(0);
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  ASSERT_TRUE(tray_of(desktop.pid()));
  EXPECT_NE(window_info(window).find("Map State: IsUnMapped"), std::string::npos);

  // A second start with --background changes nothing and ends.
  Process& quiet = start(kTestBuild, args({"--background"}));
  const auto quiet_exit = quiet.wait_for_exit(kDeadline);
  ASSERT_TRUE(quiet_exit && quiet_exit->exited_with(0)) << log(1);
  EXPECT_FALSE(mapped(window));
  EXPECT_FALSE(tray_item_of(quiet.pid()));

  // A second start without it brings the same window to the front, focused.
  Process& second = start(kTestBuild, {"--data-dir", "/another/state"});
  const auto second_exit = second.wait_for_exit(kDeadline);
  ASSERT_TRUE(second_exit && second_exit->exited_with(0)) << log(2);
  ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline));
  EXPECT_TRUE(wait_until(
      [&] {
        return run_tool({"xdotool", "getwindowfocus"}, tmp.path()).out ==
               std::to_string(window) + "\n";
      },
      kDeadline));
  EXPECT_FALSE(fs::exists("/another/state"));
  EXPECT_TRUE(desktop.running());
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

// The window destroyed from outside the program (`xdotool windowclose`, a crashing compositor,
// a session tool): the program forgets it, and both ways of asking for the window, the tray's
// "Open Quenvor" and a second start, make a new one. Its page works as the first did: the
// bridge and the commands, the policy, the events, and no GTK complaint on the way. The old
// page's web process ends with it.
TEST_F(DesktopProcess, AWindowDestroyedFromOutsideIsMadeAnewWhenAskedFor) {
  Process& desktop = start(kTestBuild, args());
  const auto item = tray_of(desktop.pid());
  ASSERT_TRUE(item) << log(0);
  unsigned long window = window_of(desktop.pid());
  ASSERT_NE(window, 0u) << log(0);
  ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline));
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  const std::size_t helpers = web_helpers_of(desktop.pid()).size();
  const auto has_ok = [](const json::Value& r) { return r.find("ok") != nullptr; };

  const std::vector<std::pair<std::string, std::function<bool()>>> asks{
      {"the tray's Open Quenvor", [&] { return click_tray_item(*item, "Open Quenvor"); }},
      {"a second start", [&] {
         const std::size_t run = processes.size();
         const auto exit = start(kTestBuild, args()).wait_for_exit(kDeadline);
         return exit && exit->exited_with(0) && log(run).empty();
       }}};
  for (const auto& [how, ask] : asks) {
    SCOPED_TRACE(how);
    ASSERT_TRUE(destroy_window(window));
    ASSERT_TRUE(wait_until(
        [&] { return !quenvor::desktop::window_of(desktop.pid(), "Quenvor").has_value(); },
        kDeadline));
    ASSERT_TRUE(ask()) << log(0);
    const unsigned long fresh = window_of(desktop.pid());
    ASSERT_NE(fresh, 0u) << log(0);
    EXPECT_NE(fresh, window);
    window = fresh;
    ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline)) << log(0);
    EXPECT_NE(window_info(window).find("Width: 1200"), std::string::npos) << window_info(window);
    ASSERT_TRUE(page_loaded("/index.html")) << log(0);
    // The new page reaches the agent, which answers with the status of the worker it started.
    const json::Value status = invoke_until("service_status", "{}", has_ok);
    EXPECT_TRUE(has_ok(status)) << json::write_compact(status) << log(0);
    EXPECT_TRUE(
        wait_until([&] { return web_helpers_of(desktop.pid()).size() == helpers; }, kDeadline))
        << web_helpers_of(desktop.pid()).size() << " WebKit helpers, " << helpers << " at start";
    EXPECT_TRUE(desktop.running());
  }

  // The commands it is not granted stay refused, and it cannot navigate away.
  EXPECT_EQ(json::write_compact(invoke("plugin:window|close")),
            R"({"rejected":"Command plugin:window|close not allowed by ACL"})");
  value_of("(location.assign('https://example.com/'), true)");
  EXPECT_EQ(value_of("location.href"), json::Value("app://localhost/index.html"));
  // The test page in the new window: the bridge before its scripts, the policy, and a failed
  // tray action delivered to its listener.
  ASSERT_TRUE(stop_service()) << log(0);
  value_of("(location.assign('/__test__/index.html'), true)");
  ASSERT_TRUE(page_loaded("/__test__/index.html"));
  ASSERT_TRUE(wait_until(
      [&] { return value_of("window.__quenvorProbe?.listenId ?? null").is_number(); }, kDeadline));
  const json::Value probe = value_of("window.__quenvorProbe");
  EXPECT_EQ(json::write_compact(*probe.find("invokeAtStart")), "true");
  EXPECT_EQ(json::write_compact(*probe.find("hashedInlineRan")), "true");
  EXPECT_EQ(json::write_compact(*probe.find("injectedRan")), "false");
  ASSERT_TRUE(click_tray_item(*item, "Quick scan"));
  ASSERT_TRUE(
      wait_until([&] { return value_of("window.__quenvorProbe.events.length") == json::Value(1); },
                 kDeadline));
  const json::Value event = value_of("window.__quenvorProbe.events[0]");
  EXPECT_EQ(*event.find("event"), json::Value("service-error"));
  EXPECT_EQ(*event.find("payload"), json::Value(std::string(kOfflineText)));

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  // Nor did GTK learn of the loss before the program ("GdkWindow ... unexpectedly destroyed").
  for (const char* complaint : {"invalid unclassed pointer", "-CRITICAL **", "-WARNING **"})
    EXPECT_EQ(log(0).find(complaint), std::string::npos) << log(0);
}

TEST_F(DesktopProcess, ThePageGetsTheBridgeBeforeItsScriptsAndOnlyGrantedCommands) {
  Process& desktop = start(kTestBuild, args({"--background"}));
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);

  // The marker and the bridge cannot be replaced by the page.
  EXPECT_EQ(json::write_compact(
                value_of("(({value, writable, configurable}) => [value, writable, configurable])"
                         "(Object.getOwnPropertyDescriptor(window, '__QUENVOR_SHELL__'))")),
            "[true,false,false]");
  EXPECT_EQ(json::write_compact(
                value_of("[Object.isFrozen(window.__QUENVOR_IPC__),"
                         " Object.getOwnPropertyDescriptor(window, '__QUENVOR_IPC__').writable]")),
            "[true,false]");

  // With the service it started stopped, the agent reports it offline.
  ASSERT_TRUE(stop_service()) << log(0);
  const std::string offline = R"({"rejected":")" + std::string(kConnectingText) + R"("})";
  EXPECT_EQ(json::write_compact(invoke_until(
                "service_status", "{}",
                [&](const json::Value& r) { return json::write_compact(r) == offline; })),
            offline);
  EXPECT_EQ(json::write_compact(invoke("plugin:app|name")), R"({"ok":"Quenvor"})");
  for (const char* key : {"plugin:window|close", "Service_status", "plugin:notification|notify"}) {
    EXPECT_EQ(json::write_compact(invoke(key)),
              R"({"rejected":"Command )" + std::string(key) + R"( not allowed by ACL"})");
  }
  EXPECT_EQ(json::write_compact(invoke("plugin:webview|internal_toggle_devtools")),
            R"({"rejected":"Command plugin:webview|internal_toggle_devtools is not implemented"})");

  // The test page: its first script saw the marker; the policy ran the hashed inline script
  // and blocked one added at run time.
  value_of("(location.assign('/__test__/index.html'), true)");
  ASSERT_TRUE(page_loaded("/__test__/index.html"));
  ASSERT_TRUE(wait_until(
      [&] { return value_of("window.__quenvorProbe?.listenId ?? null").is_number(); }, kDeadline));
  const json::Value probe = value_of("window.__quenvorProbe");
  EXPECT_EQ(json::write_compact(*probe.find("markerAtStart")), "true");
  EXPECT_EQ(json::write_compact(*probe.find("invokeAtStart")), "true");
  EXPECT_EQ(json::write_compact(*probe.find("hashedInlineRan")), "true");
  EXPECT_EQ(json::write_compact(*probe.find("injectedRan")), "false");
  EXPECT_EQ(json::write_compact(value_of("window.__quenvorInjectedRan === undefined")), "true");
  EXPECT_NE(json::write_compact(*probe.find("violations")).find("script-src"), std::string::npos);

  // A failed tray action reaches the page's listener as the event "service-error".
  const auto item = tray_of(desktop.pid());
  ASSERT_TRUE(item);
  ASSERT_TRUE(click_tray_item(*item, "Quick scan"));
  ASSERT_TRUE(wait_until(
      [&] {
        return value_of("window.__quenvorProbe.events.length").is_number() &&
               value_of("window.__quenvorProbe.events.length").as_uint() == 1;
      },
      kDeadline));
  const json::Value event = value_of("window.__quenvorProbe.events[0]");
  EXPECT_EQ(json::write_compact(*event.find("event")), R"("service-error")");
  EXPECT_EQ(json::write_compact(*event.find("id")),
            json::write_compact(value_of("window.__quenvorProbe.listenId")));
  EXPECT_EQ(*event.find("payload"), json::Value(std::string(kOfflineText)));

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

TEST_F(DesktopProcess, ThePageStaysOnItsOriginAndOpensNoWindows) {
  Process& desktop = start(kTestBuild, args());
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  EXPECT_EQ(json::write_compact(value_of("window.open('app://localhost/index.html') === null")),
            "true");
  value_of("(window.__stillHere = true, location.assign('https://example.com/'), true)");
  value_of("(location.assign('data:text/html,<p>x</p>'), true)");
  // Both navigations were refused: the same document is still there.
  EXPECT_EQ(json::write_compact(value_of("[location.href, window.__stillHere === true]")),
            R"(["app://localhost/index.html",true])");
  const ToolRun windows = run_tool({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                    std::to_string(desktop.pid()), "--name", "."},
                                   tmp.path());
  EXPECT_EQ(std::count(windows.out.begin(), windows.out.end(), '\n'), 1) << windows.out;
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

TEST_F(DesktopProcess, FileDialogsAnswerThePageThroughTheTestBuild) {
  Process& desktop = start(kTestBuild, args({"--background"}));
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  testkit::write_file(tmp / "hook" / "dialog-answers.json",
                      R"({"open":["/srv/a","/srv/b c"],"save":null})");
  EXPECT_EQ(json::write_compact(
                invoke("plugin:dialog|open",
                       R"({options: {directory: true, multiple: true, title: 'Scan folders'}})")),
            R"({"ok":["/srv/a","/srv/b c"]})");
  EXPECT_EQ(json::write_compact(
                invoke("plugin:dialog|save", R"({options: {defaultPath: '/srv/x.txt'}})")),
            R"({"ok":null})");
  EXPECT_EQ(
      testkit::read_file(tmp / "hook" / "dialog-calls.jsonl"),
      R"({"dialog":"open","options":{"directory":true,"multiple":true,"title":"Scan folders","defaultPath":null}})"
      "\n"
      R"({"dialog":"save","options":{"title":null,"defaultPath":"/srv/x.txt"}})"
      "\n");
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

TEST_F(DesktopProcess, ASetUpFailureEndsTheProgramWithTheError) {
  Process& desktop = start(kProgram, {"--data-dir", "relative/state"});
  const auto exit = desktop.wait_for_exit(kDeadline);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->exited_with(1));
  EXPECT_NE(log(0).find("--data-dir requires an absolute path"), std::string::npos) << log(0);
  EXPECT_FALSE(tray_item_of(desktop.pid()));

  // A damaged file of the desktop's own stops it too, naming the file to repair.
  const fs::path preferences = tmp / "state" / "desktop.json";
  fs::create_directories(preferences.parent_path());
  testkit::write_file(preferences, "{1}");
  Process& damaged = start(kProgram, args({"--background"}));
  const auto damaged_exit = damaged.wait_for_exit(kDeadline);
  ASSERT_TRUE(damaged_exit);
  EXPECT_TRUE(damaged_exit->exited_with(1));
  EXPECT_NE(log(1).find("Error: Could not read " + preferences.string() +
                        ": key must be a string at line 1 column 2"),
            std::string::npos)
      << log(1);
  EXPECT_EQ(testkit::read_file(preferences), "{1}");
}

// A logout (SIGTERM), Ctrl+C (SIGINT) and a closed terminal (SIGHUP) end the desktop as the
// tray's quit does: exit code 0, WebKit's helpers gone, the service it started still running,
// and nothing left in the temporary folder.
TEST_F(DesktopProcess, SignalsEndItAsTheTraysQuitDoes) {
  const fs::path tmpdir = tmp / "tmpdir";
  fs::create_directories(tmpdir);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(signal_number));
    const std::size_t run = processes.size();
    Process& desktop = start(kTestBuild, args({"--background"}), {{"TMPDIR", tmpdir.string()}});
    ASSERT_TRUE(page_loaded("/index.html")) << log(run);
    ASSERT_TRUE(tray_of(desktop.pid())) << log(run);
    const auto service = service_started();
    ASSERT_TRUE(service) << log(run);
    const std::vector<pid_t> helpers = web_helpers_of(desktop.pid());
    EXPECT_FALSE(helpers.empty());

    desktop.signal(signal_number);
    const auto exit = desktop.wait_for_exit(kDeadline);
    ASSERT_TRUE(exit) << log(run);
    EXPECT_TRUE(exit->exited_with(0)) << (exit->signal ? sigabbrev_np(*exit->signal) : "") << "\n"
                                      << log(run);
    EXPECT_TRUE(wait_until(
        [&] {
          return std::ranges::none_of(helpers, [](pid_t p) { return e2e::process_alive(p); });
        },
        kDeadline));
    EXPECT_TRUE(e2e::process_alive(service->supervisor));
    EXPECT_TRUE(e2e::process_alive(service->worker));
    EXPECT_EQ(names_in(tmpdir), std::vector<std::string>{});
    ASSERT_TRUE(stop_service());
  }
}

// The page bridge counts a call as the page's only from the main frame's own HTML document:
// a same-origin frame inside the page that posts to the message handler is refused, and an
// image loaded as the page gets no bridge and runs no script of its own.
TEST_F(DesktopProcess, OnlyThePagesOwnDocumentCallsTheShell) {
  Process& desktop = start(kTestBuild, args({"--background"}));
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  EXPECT_EQ(json::write_compact(invoke("plugin:app|name")), R"({"ok":"Quenvor"})");

  const std::string refused = R"({"error":"Command plugin:app|name not allowed by ACL"})";
  const json::Value framed = value_of(R"(await (async () => {
    const frame = document.createElement('iframe');
    document.body.append(frame);
    const inner = frame.contentWindow;
    const post = (channel, message) => channel.postMessage(message).then(JSON.parse);
    const call = {cmd: 'plugin:app|name', args: {}};
    return [inner.location.href, typeof inner.__QUENVOR_IPC__,
            await post(inner.webkit.messageHandlers.quenvor, call),
            await post(inner.webkit.messageHandlers.quenvor, {...call, key: 'a'.repeat(64)}),
            await post(window.webkit.messageHandlers.quenvor, call)];
  })())");
  EXPECT_EQ(json::write_compact(framed),
            R"(["about:blank","undefined",)" + refused + "," + refused + "," + refused + "]");
  // The page's own bridge still works.
  EXPECT_EQ(json::write_compact(invoke("plugin:app|name")), R"({"ok":"Quenvor"})");

  value_of("(location.assign('/__test__/probe.svg'), true)");
  ASSERT_TRUE(page_loaded("/__test__/probe.svg"));
  EXPECT_EQ(json::write_compact(value_of(
                "[document.contentType, typeof window.__QUENVOR_IPC__, "
                "typeof window.__QUENVOR_SHELL__, window.__quenvorSvgScriptRan === undefined]")),
            R"(["image/svg+xml","undefined","undefined",true])");
  EXPECT_EQ(json::write_compact(value_of("await window.webkit.messageHandlers.quenvor.postMessage("
                                         "{cmd: 'plugin:app|name', args: {}}).then(JSON.parse)")),
            refused);
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

// The real dialogs, as the user meets them: the folder dialog opens in the home folder, where
// a typed folder path and Enter choose it; the restore dialog opens in the folder of
// defaultPath with its name filled in.
TEST_F(DesktopProcess, RealFileDialogsOpenWhereTheUserCanAct) {
  const fs::path home = tmp / "home";
  const fs::path typed = tmp / "scan me";
  const fs::path restore = tmp / "restore to";
  fs::create_directories(typed);
  fs::create_directories(restore);
  Process& desktop = start(kTestBuild, args(), {{"QUENVOR_TEST_REAL_DIALOGS", "1"}});
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);

  start_eval("open",
             "return await window.__QUENVOR_IPC__.invoke('plugin:dialog|open', "
             "{options: {directory: true, multiple: true, title: 'Select folders to scan'}});");
  const unsigned long folders = window_titled("Select folders to scan");
  ASSERT_NE(folders, 0u) << log(0);
  ASSERT_TRUE(wait_until([&] { return shown_dialogs().size() == 1; }, kDeadline));
  EXPECT_EQ(json::write_compact(shown_dialogs()[0]),
            R"({"title":"Select folders to scan","folder":)" +
                json::write_compact(json::Value(home.string())) + "}");
  ASSERT_TRUE(wait_until([&] { return mapped(folders); }, kDeadline));
  grab(folders, "dialog-folders.png");
  // Typing a path opens GTK's location field; Enter chooses the folder typed.
  run_tool({"xdotool", "windowfocus", "--sync", std::to_string(folders)}, tmp.path());
  run_tool({"xdotool", "type", "--delay", "40", typed.string()}, tmp.path());
  run_tool({"xdotool", "key", "--delay", "200", "Return"}, tmp.path());
  EXPECT_EQ(json::write_compact(eval_result("open")),
            R"({"ok":[)" + json::write_compact(json::Value(typed.string())) + "]}");

  start_eval("save",
             "return await window.__QUENVOR_IPC__.invoke('plugin:dialog|save', "
             "{options: {title: 'Restore file', defaultPath: " +
                 json::write_compact(json::Value((restore / "report.pdf").string())) + "}});");
  const unsigned long save = window_titled("Restore file");
  ASSERT_NE(save, 0u) << log(0);
  ASSERT_TRUE(wait_until([&] { return shown_dialogs().size() == 2; }, kDeadline));
  EXPECT_EQ(json::write_compact(shown_dialogs()[1]),
            R"({"title":"Restore file","folder":)" +
                json::write_compact(json::Value(restore.string())) + R"(,"name":"report.pdf"})");
  ASSERT_TRUE(wait_until([&] { return mapped(save); }, kDeadline));
  grab(save, "dialog-restore.png");
  run_tool({"xdotool", "windowfocus", "--sync", std::to_string(save)}, tmp.path());
  run_tool({"xdotool", "key", "--delay", "200", "Return"}, tmp.path());
  EXPECT_EQ(
      json::write_compact(eval_result("save")),
      R"({"ok":)" + json::write_compact(json::Value((restore / "report.pdf").string())) + "}");
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

// --help and --version print and end before anything starts: with or without a display no
// window, tray, state folder or service appears, and a running instance is handed nothing.
TEST_F(DesktopProcess, HelpAndVersionPrintAndStartNothing) {
  const fs::path state = tmp / "state";
  const fs::path default_state = tmp / "xdg-data" / "Quenvor";
  const std::string version = run_tool({kProgram.string(), "--version"}, tmp.path()).out;
  ASSERT_TRUE(version.starts_with("quenvor-desktop ")) << version;
  ASSERT_TRUE(version.ends_with("\n")) << version;
  const std::pair<std::vector<std::string>, bool> requests[] = {
      {{"--help"}, true},
      {{"-h"}, true},
      {{"--version"}, false},
      {{"-V"}, false},
      {{"--data-dir", state.string(), "--help"}, true},
      {{"--data-dir", state.string(), "-V"}, false},
  };
  using Env = std::map<std::string, std::optional<std::string>>;
  const Env no_display{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  const auto prints = [&](const std::vector<std::string>& request, bool usage, const Env& env) {
    Process& printing = start(kProgram, request, env);
    const auto exit = printing.wait_for_exit(kDeadline);
    const std::size_t this_run = processes.size() - 1;
    ASSERT_TRUE(exit && exit->exited_with(0)) << request.back() << "\n" << log(this_run);
    const std::string out = log(this_run, "out");
    if (usage) {
      EXPECT_TRUE(out.starts_with("Quenvor desktop")) << out;
      for (const char* option : {"--background", "--data-dir PATH", "--help", "--version"}) {
        EXPECT_NE(out.find(option), std::string::npos) << option << "\n" << out;
      }
    } else {
      EXPECT_EQ(out, version);
    }
    EXPECT_EQ(log(this_run), "") << request.back();
  };

  for (const Env& env : {Env{}, no_display}) {
    for (const auto& [request, usage] : requests) prints(request, usage, env);
  }
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(default_state));
  EXPECT_EQ(service_processes(), std::vector<pid_t>{});
  EXPECT_FALSE(name_has_owner("org.quenvor.desktop"));

  // Beside a running instance in the background, nothing is handed over: its window stays
  // hidden. A later start with --background is handed over and answered after them, so by its
  // end any earlier hand-off would have been handled.
  Process& running = start(kProgram, args({"--background"}));
  const std::size_t running_run = processes.size() - 1;
  const unsigned long window = window_of(running.pid());
  ASSERT_NE(window, 0u) << log(running_run);
  ASSERT_TRUE(tray_of(running.pid())) << log(running_run);
  for (const auto& [request, usage] : requests) prints(request, usage, {});
  Process& quiet = start(kProgram, args({"--background"}));
  const auto quiet_exit = quiet.wait_for_exit(kDeadline);
  ASSERT_TRUE(quiet_exit && quiet_exit->exited_with(0)) << log(processes.size() - 1);
  EXPECT_FALSE(mapped(window));
  EXPECT_TRUE(running.running());
  EXPECT_EQ(quit_from_tray(running), 0) << log(running_run);
}

TEST_F(DesktopProcess, WithoutASessionBusTheStateDirectoryKeepsOneInstance) {
  const std::map<std::string, std::optional<std::string>> no_bus{
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string()}};
  Process& first = start(kProgram, args({"--background"}), no_bus);
  ASSERT_TRUE(
      wait_until([&] { return fs::exists(tmp / "state" / kDesktopLockFileName); }, kDeadline))
      << log(0);
  Process& second = start(kProgram, args(), no_bus);
  const auto exit = second.wait_for_exit(kDeadline);
  ASSERT_TRUE(exit && exit->exited_with(0)) << log(1);
  EXPECT_NE(log(1).find("Quenvor desktop is already running for this state directory"),
            std::string::npos);
  EXPECT_TRUE(first.running());
}

TEST_F(DesktopProcess, StartsTheServiceBesideItAndQuittingLeavesItRunning) {
  ASSERT_EQ(kProgram.parent_path(), e2e::service_program().parent_path());
  const fs::path state = tmp / "state";
  Process& desktop = start(kProgram, args({"--background"}));
  const auto started = service_started();
  ASSERT_TRUE(started) << log(0);
  const pid_t supervisor = started->supervisor, worker = started->worker;
  EXPECT_EQ(service_processes().size(), 2u);

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);

  // The service goes on: both processes live and the heartbeat keeps moving.
  const auto before = read_json_file<SupervisionStatus>(state / kSupervisorStatusFileName);
  ASSERT_TRUE(before);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = read_json_file<SupervisionStatus>(state / kSupervisorStatusFileName);
        return now && now->updated_at != before->updated_at;
      },
      kDeadline));
  EXPECT_TRUE(e2e::process_alive(supervisor));
  EXPECT_TRUE(e2e::process_alive(worker));

  // The user ends it with the service's own stop.
  const ToolRun stopped = run_tool(
      {e2e::service_program().string(), "--stop", "--data-dir", state.string()}, tmp.path());
  EXPECT_EQ(stopped.code, 0);
  EXPECT_TRUE(wait_until(
      [&] { return !e2e::process_alive(supervisor) && !e2e::process_alive(worker); }, kDeadline));
}

// The indicator library gives up on a registration that fails (the watcher answered with an
// error, or the library reached for the watcher before it had its own connection to the bus):
// the desktop builds its tray item again, so it still reaches the watcher, and its menu works.
TEST_F(DesktopProcess, ALostTrayRegistrationIsMadeAgain) {
  ASSERT_TRUE(refuse_next_tray_registration());
  Process& desktop = start(kProgram, args({"--background"}));
  const auto item = tray_of(desktop.pid());
  ASSERT_TRUE(item) << log(0);
  EXPECT_EQ(string_property(item->bus, item->path, "org.kde.StatusNotifierItem", "Id"), "quenvor");
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

// A lost registration makes the tray item anew. The old item's release used to release its menu
// server a second time: the memory, by then often the new item's menu server, lost a
// reference it never had, and the host's next read of the new item's "Menu" property crashed
// the program (seen on a busy machine). Here the host reads that property all along, and memory
// comes from the system allocator, so a second release shows as GLib's critical at once.
TEST_F(DesktopProcess, ATrayItemMadeAnewWhileItsHostReadsItStaysUp) {
  ASSERT_TRUE(refuse_next_tray_registration());
  Process& desktop = start(kProgram, args({"--background"}), {{"G_SLICE", "always-malloc"}});
  std::vector<std::string> names;
  ASSERT_TRUE(wait_until([&] { return !(names = bus_names_of(desktop.pid())).empty(); }, kDeadline))
      << log(0);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (const auto& name : names) {
          GVariant* menu =
              bus_call(name.c_str(), "/org/ayatana/NotificationItem/quenvor",
                       "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
          if (menu != nullptr) {
            answered.fetch_add(1);
            g_variant_unref(menu);
          }
        }
      }
    });
  }
  // Registered after it was made anew, with its menu, while the reads went on.
  const auto item = tray_of(desktop.pid());
  done.store(true);
  for (auto& reader : readers) reader.join();
  ASSERT_TRUE(item) << log(0);
  EXPECT_GT(answered.load(), 0) << "no read reached the item";
  EXPECT_TRUE(desktop.running()) << log(0);
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_EQ(log(0).find("AddressSanitizer"), std::string::npos) << log(0);
  // One critical is the indicator library's own, and the keeper's reason to exist: a new
  // indicator that hears of the watcher before it has its connection reaches for the watcher
  // without one, and is made anew. Any other critical is a fault.
  std::string criticals;
  std::istringstream lines(log(0));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("-CRITICAL **") == std::string::npos) continue;
    if (line.find("g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed") !=
        std::string::npos) {
      continue;
    }
    criticals += line + "\n";
  }
  EXPECT_EQ(criticals, "") << log(0);
}

// The real agent behind the page and the tray: the worker's own status, the desktop's own
// preferences file, and actions relayed from both the page and the tray menu.
TEST_F(DesktopProcess, ThePageAndTheTrayReachTheRealServiceThroughTheAgent) {
  const fs::path state = tmp / "state";
  Process& desktop = start(kTestBuild, args({"--background"}));
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  const auto has_ok = [](const json::Value& r) { return r.find("ok") != nullptr; };

  // service_status answers with what the worker itself reports, once the worker is up.
  const json::Value status = invoke_until("service_status", "{}", has_ok);
  ASSERT_TRUE(has_ok(status)) << json::write_compact(status) << log(0);
  const json::Value* page = status.find("ok");
  const json::Value worker = worker_status();
  // Compared with sorted keys: the test hook's way out of the page does not keep key order.
  const json::WriteOptions sorted{.sort_keys = true};
  for (const char* key : {"version", "signature_version", "watched_roots", "config"}) {
    ASSERT_TRUE(worker.find(key)) << json::write_compact(worker);
    EXPECT_EQ(json::write_compact(*page->find(key), sorted),
              json::write_compact(*worker.find(key), sorted))
        << key;
  }
  EXPECT_EQ(page->as_object().size(), 19u);

  // desktop_preferences sees the supervisor the desktop started; a preference change goes to
  // desktop.json and back.
  const json::Value prefs = invoke_until("desktop_preferences", "{}", [](const json::Value& r) {
    const json::Value* ok = r.find("ok");
    return ok && ok->find("supervisor_running") && ok->find("supervisor_running")->as_bool();
  });
  ASSERT_TRUE(prefs.find("ok")) << json::write_compact(prefs);
  EXPECT_EQ(json::write_compact(*prefs.find("ok")->find("notifications_enabled")), "true");
  EXPECT_EQ(json::write_compact(*prefs.find("ok")->find("startup_available")), "false");
  EXPECT_FALSE(fs::exists(state / "desktop.json"));
  EXPECT_EQ(json::write_compact(invoke("set_desktop_preference",
                                       "{change: {setting: 'notifications', enabled: false}}")),
            R"({"ok":null})");
  EXPECT_EQ(testkit::read_file(state / "desktop.json"), "{\n  \"notifications_enabled\": false\n}");
  EXPECT_EQ(
      json::write_compact(value_of(
          "(await window.__QUENVOR_IPC__.invoke('desktop_preferences')).notifications_enabled")),
      "false");
  EXPECT_EQ(json::write_compact(invoke("test_notification")),
            R"({"rejected":"Turn on threat notifications first."})");
  EXPECT_EQ(json::write_compact(invoke("set_desktop_preference",
                                       "{change: {setting: 'notifications', enabled: true}}")),
            R"({"ok":null})");
  // The notification daemon of the test session shows it.
  EXPECT_EQ(json::write_compact(invoke("test_notification")), R"({"ok":null})");

  // The page's action reaches the worker and is followed by a fresh poll; the tray's undoes it.
  const auto protection_is = [&](bool enabled) {
    return [enabled](const json::Value& r) {
      const json::Value* ok = r.find("ok");
      return ok && ok->find("protection_enabled")->as_bool() == enabled;
    };
  };
  ASSERT_TRUE(protection_is(true)(status));
  EXPECT_EQ(json::write_compact(
                invoke("service_action", "{action: {action: 'set_protection', enabled: false}}")),
            R"({"ok":null})");
  EXPECT_TRUE(protection_is(false)(invoke("service_status")));
  EXPECT_EQ(json::write_compact(*worker_status().find("protection_enabled")), "false");
  const auto item = tray_of(desktop.pid());
  ASSERT_TRUE(item);
  ASSERT_TRUE(click_tray_item(*item, "Enable monitoring"));
  EXPECT_TRUE(protection_is(true)(invoke_until("service_status", "{}", protection_is(true))));

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

// The service carries out the page's quarantine, but the status read after it fails: the page
// shows no error for the action (a retry would only be refused as already handled); the failed
// read shows as the offline state, as any failed poll does.
TEST_F(DesktopProcess, AnAcceptedActionIsNotReportedAsFailedWhenTheStatusAfterItFails) {
  Process& desktop = start(kTestBuild, args({"--background"}));
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  ASSERT_TRUE(stop_service()) << log(0);

  StandInWorker worker(tmp / "state");
  const Threat threat = detected_file(tmp / "home" / "invoice.pdf", "pending");
  worker.answer_status(status_with({threat}, {}));
  std::atomic<bool> handled{false};
  worker.answer_actions([&](const std::string& body) -> std::pair<int, std::string> {
    if (body.find(R"("action":"quarantine")") == std::string::npos || handled.exchange(true))
      return {400, "Unknown or already handled threat"};
    worker.fail_status(500);
    return {200, R"({"ok":true})"};
  });

  const std::string button = "document.querySelector('.threat-list .danger-button')";
  ASSERT_TRUE(
      wait_until([&] { return value_of(button + " !== null") == json::Value(true); }, kDeadline))
      << log(0);
  EXPECT_EQ(value_of("(" + button + ".click(), true)"), json::Value(true));
  // The action ends (the button is usable again) and the next status read finds the service
  // offline; no error is shown for the action.
  ASSERT_TRUE(wait_until(
      [&] {
        return value_of("[" + button +
                        "?.disabled, document.querySelector('.banner.warning') !== null]") ==
               *json::parse("[false,true]");
      },
      kDeadline))
      << json::write_compact(value_of("document.body.innerText"));
  EXPECT_EQ(json::write_compact(value_of(
                "[...document.querySelectorAll('[role=\"alert\"]')].map((e) => e.innerText)")),
            "[]");
  EXPECT_EQ(worker.actions(), std::vector<std::string>{R"({"action":"quarantine","id":")" +
                                                       threat.id.to_string() + R"("})"});
  EXPECT_EQ(json::write_compact(invoke("service_status")),
            R"({"rejected":")" + std::string(kConnectingText) + R"("})");
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

// A tray action chosen while the service was gone fails with the bridge's "Protection service is
// offline. …", which the page shows. Once a service answers and the page is connected, its
// banner says only that the action was not carried out, not that the service is offline.
TEST_F(DesktopProcess, ATrayActionRefusedWhileTheServiceWasGoneIsNotCalledOfflineOnceConnected) {
  const std::string not_carried_out =
      "Your last action was not carried out because the protection service could not be reached "
      "at the time. The service is connected now, so you can try it again.";
  // The page's alerts, as a JSON list of their texts. (The window stays hidden: the texts as
  // written, not as laid out.)
  const auto alerts = [&] {
    return json::write_compact(
        value_of("[...document.querySelectorAll('#main-content > [role=alert]')]"
                 ".map((e) => e.textContent.trim())"));
  };
  const auto only = [](std::string_view text) {
    return "[" + json::write_compact(json::Value(std::string(text))) + "]";
  };
  const auto connection_is = [&](const std::string& text) {
    return wait_until(
        [&] {
          return value_of("document.querySelector('.topbar .connection')?.textContent") ==
                 json::Value(text);
        },
        kDeadline);
  };
  Process& desktop = start(kTestBuild, args({"--background"}));
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  ASSERT_TRUE(stop_service()) << log(0);
  ASSERT_TRUE(connection_is("Service offline")) << log(0);

  const auto item = tray_of(desktop.pid());
  ASSERT_TRUE(item);
  ASSERT_TRUE(click_tray_item(*item, "Pause monitoring"));
  EXPECT_TRUE(wait_until([&] { return alerts() == only(kOfflineText); }, kDeadline)) << alerts();

  StandInWorker worker(tmp / "state");
  worker.answer_status(status_with({}, {}));
  ASSERT_TRUE(connection_is("Local service connected")) << log(0);
  EXPECT_TRUE(wait_until([&] { return alerts() == only(not_carried_out); }, kDeadline)) << alerts();
  for (const char* claim :
       {"Protection service is offline", "Start quenvor-service", "Service offline"}) {
    EXPECT_EQ(json::write_compact(value_of("document.body.textContent.includes(" +
                                           json::write_compact(json::Value(claim)) + ")")),
              "false")
        << claim;
  }
  EXPECT_EQ(worker.actions(), std::vector<std::string>{});
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

// The restore dialog opens with the original name filled in; a name that a direction control
// disguises ("invoice_", U+202E, "gpj.sh" shows as "invoice_hs.jpg") is named visibly in the
// dialog's title, and the file goes back under its own name.
TEST_F(DesktopProcess, TheRestoreDialogNamesADisguisedFileVisibly) {
  const fs::path restore = tmp / "restore to";
  fs::create_directories(restore);
  const std::string name = "invoice_\u202egpj.sh";
  Process& desktop = start(kTestBuild, args(), {{"QUENVOR_TEST_REAL_DIALOGS", "1"}});
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  ASSERT_TRUE(stop_service()) << log(0);

  StandInWorker worker(tmp / "state");
  const QuarantineEntry entry = quarantined_file(restore / name);
  worker.answer_status(status_with({}, {entry}));
  worker.answer_actions([](const std::string&) { return std::pair<int, std::string>{200, "{}"}; });

  ASSERT_NO_FATAL_FAILURE(click_restore());

  // The dialog's window, found by the start of its title; its whole title as the window
  // manager reads it.
  const unsigned long dialog = window_matching("^Restore file");
  ASSERT_NE(dialog, 0u) << log(0);
  EXPECT_EQ(
      window_name(dialog),
      "Restore file \u2014 restored files may be detected again: invoice_\u27e8U+202E\u27e9gpj.sh");
  ASSERT_TRUE(wait_until([&] { return shown_dialogs().size() == 1; }, kDeadline));
  const json::Value shown = shown_dialogs()[0];
  EXPECT_EQ(*shown.find("folder"), json::Value(restore.string()));
  EXPECT_EQ(*shown.find("name"), json::Value(name));
  ASSERT_TRUE(wait_until([&] { return mapped(dialog); }, kDeadline));
  grab(dialog, "dialog-restore-disguised-name.png");

  // Choosing the name filled in restores the file under its own, raw name.
  run_tool({"xdotool", "windowfocus", "--sync", std::to_string(dialog)}, tmp.path());
  run_tool({"xdotool", "key", "--delay", "200", "Return"}, tmp.path());
  ASSERT_TRUE(wait_until([&] { return worker.actions().size() == 1; }, kDeadline));
  json::Value sent = *json::parse(worker.actions()[0]);
  EXPECT_EQ(*sent.find("action"), json::Value("restore"));
  EXPECT_EQ(*sent.find("id"), json::Value(entry.id.to_string()));
  EXPECT_EQ(*sent.find("destination"), json::Value((restore / name).string()));
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

// A restore never replaces a file, so the restore dialog asks no "Do you want to replace it?"
// question (GTK's own, which quotes the raw name): choosing the name of a file that exists
// sends that path at once, and the service's refusal is what the user reads.
TEST_F(DesktopProcess, TheRestoreDialogAsksNoReplaceQuestion) {
  const fs::path restore = tmp / "restore to";
  fs::create_directories(restore);
  const std::string name = "invoice_\u202egpj.sh";
  testkit::write_file(restore / name, "the user's own file");
  Process& desktop = start(kTestBuild, args(), {{"QUENVOR_TEST_REAL_DIALOGS", "1"}});
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  ASSERT_TRUE(stop_service()) << log(0);

  constexpr std::string_view kRefused = "Restore never overwrites an existing file";
  StandInWorker worker(tmp / "state");
  const QuarantineEntry entry = quarantined_file(restore / name);
  worker.answer_status(status_with({}, {entry}));
  worker.answer_actions([&](const std::string&) {
    return std::pair<int, std::string>{400, std::string(kRefused)};
  });

  ASSERT_NO_FATAL_FAILURE(click_restore());

  // The visible windows of the program: the main window and, once it is up, the dialog.
  const auto windows = [&] {
    const ToolRun found = run_tool(
        {"xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(desktop.pid())},
        tmp.path());
    std::set<unsigned long> ids;
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) ids.insert(std::stoul(line));
    }
    return ids;
  };
  const unsigned long dialog = window_matching("^Restore file");
  ASSERT_NE(dialog, 0u) << log(0);
  ASSERT_TRUE(wait_until([&] { return shown_dialogs().size() == 1; }, kDeadline));
  EXPECT_EQ(*shown_dialogs()[0].find("name"), json::Value(name));
  ASSERT_TRUE(wait_until([&] { return mapped(dialog); }, kDeadline));
  const std::set<unsigned long> before = windows();
  ASSERT_TRUE(before.contains(dialog));

  // Choosing the name filled in, which a file already has: either the page sends the path, or a
  // question window opens and waits.
  run_tool({"xdotool", "windowfocus", "--sync", std::to_string(dialog)}, tmp.path());
  run_tool({"xdotool", "key", "--delay", "200", "Return"}, tmp.path());
  std::vector<std::string> questions;
  ASSERT_TRUE(wait_until(
      [&] {
        for (unsigned long window : windows()) {
          if (before.contains(window)) continue;
          questions.push_back(window_name(window).value_or("(no title)"));
          grab(window, "dialog-restore-question.png");
          return true;
        }
        return !worker.actions().empty();
      },
      kDeadline))
      << log(0);
  EXPECT_EQ(questions, std::vector<std::string>{}) << "a second window opened";
  ASSERT_EQ(worker.actions().size(), 1u);
  const json::Value sent = *json::parse(worker.actions()[0]);
  EXPECT_EQ(*sent.find("action"), json::Value("restore"));
  EXPECT_EQ(*sent.find("destination"), json::Value((restore / name).string()));

  // The page shows the service's answer; the file there is untouched.
  json::Value alerts;
  EXPECT_TRUE(wait_until(
      [&] {
        alerts = value_of(
            "[...document.querySelectorAll('[role=\"alert\"]')].map((e) => e.innerText.trim())");
        return alerts == json::parse("[\"" + std::string(kRefused) + "\"]").value();
      },
      kDeadline))
      << json::write_compact(alerts);
  EXPECT_FALSE(viewable(dialog));
  EXPECT_EQ(testkit::read_file(restore / name), "the user's own file");
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

// The window as the user sees it, kept as an artifact of the test run.
TEST_F(DesktopProcess, ScreenshotOfTheWindow) {
  Process& desktop = start(kTestBuild, args());
  const unsigned long window = window_of(desktop.pid());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline));
  // With the service it started up, the page shows the live service, not its offline state.
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  ASSERT_TRUE(wait_until(
      [&] {
        return invoke("service_status").find("ok") &&
               value_of(
                   "document.body.innerText.length > 0 && "
                   "!document.body.innerText.includes('Service offline')") == json::Value(true);
      },
      kDeadline))
      << log(0);
  EXPECT_TRUE(screenshot(window, "desktop-window.png"));
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

// The hero's dashed ring turns in the real web view: the sheet holds its animation and the
// page moves it on a few steps a second. Closed to the tray, the page is hidden and the ring
// stands still.
TEST_F(DesktopProcess, TheHeroRingTurnsAndStandsStillWhileTheWindowIsClosed) {
  // A user who has not asked for less motion.
  testkit::write_file(tmp / "xdg-config" / "gtk-3.0" / "settings.ini",
                      "[Settings]\ngtk-enable-animations=1\n");
  Process& desktop = start(kTestBuild, args());
  const unsigned long window = window_of(desktop.pid());
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline));
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  const std::string ring = "document.querySelector('.orbit-two')";
  ASSERT_TRUE(
      wait_until([&] { return value_of(ring + " !== null") == json::Value(true); }, kDeadline));
  EXPECT_EQ(json::write_compact(
                value_of(ring + ".getAnimations().map((a) => [a.animationName, a.playState])")),
            R"([["orbit-turn","paused"]])");
  const auto transform = [&] {
    return json::write_compact(value_of("getComputedStyle(" + ring + ").transform"));
  };
  const std::string first = transform();
  EXPECT_TRUE(wait_until([&] { return transform() != first; }, kDeadline)) << first;

  ASSERT_TRUE(request_window_close(window));
  ASSERT_TRUE(wait_until(
      [&] { return value_of("document.visibilityState") == json::Value("hidden"); }, kDeadline));
  const std::string hidden = transform();
  // Five steps would have been taken in this second.
  EXPECT_EQ(value_of("(await new Promise((done) => setTimeout(done, 1000)), true)"),
            json::Value(true));
  EXPECT_EQ(transform(), hidden);
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
}

}  // namespace
}  // namespace quenvor::desktop
