// The whole suite end to end, as a user meets it: the desktop program in a virtual display
// starts the service, the user drives the real page (clicks run in it through the test build's
// hook, folder and file choices come from its canned dialog answers), the service scans,
// notifies, quarantines and restores, and the service outlives the desktop until its own stop.
// Screenshots of each step are kept as artifacts of the test run.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <mutex>
#include <set>
#include <thread>

#include "quenvor/records.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "support/desktop_session.h"
#include "support/http_client.h"
#include "support/notify_monitor.h"
#include "support/proc_watch.h"
#include "testkit/http_peer.h"

namespace quenvor::desktop {
namespace {

namespace fs = std::filesystem;
using e2e::Process;
using e2e::wait_until;

const fs::path kTestBuild = QUENVOR_DESKTOP_TEST_BIN;

std::string js(std::string_view text) { return json::write_compact(json::Value(text)); }

// The page's alert of an error, at the top of its main content.
const std::string kMainAlert = "#main-content > .banner.error[role=alert]";

// A process stopped by a test runs again when this goes, whatever the test's outcome, so that
// the fixture can stop it.
struct ContinueOnExit {
  pid_t pid;
  ~ContinueOnExit() {
    if (pid != 0) ::kill(pid, SIGCONT);
  }
};

// Every process below `root`, children first found first.
std::set<pid_t> descendants_of(pid_t root) {
  std::set<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (pid_t child : e2e::children_of(parent)) {
      if (found.insert(child).second) todo.push_back(child);
    }
  }
  return found;
}

// A loopback proxy in front of the worker that answers like a worker busy with a long
// quarantine: each status read gets what the worker said when the request arrived, `delay`
// later; while `hold_actions` is set, each action waits `delay` before it goes on, in the order
// they came (the worker carries out one at a time). Whatever reads service.json finds it once
// that file names its port.
class SlowServiceProxy {
 public:
  SlowServiceProxy(std::uint16_t worker_port, std::chrono::milliseconds delay)
      : worker_port_(worker_port),
        delay_(delay),
        server_([this](const testkit::HttpTestServer::Exchange& c, const testkit::HttpRequest& r) {
          serve(c, r);
        }) {}

  std::uint16_t port() const { return server_.port(); }
  // The status reads that reached it.
  std::size_t status_reads() const {
    const auto requests = server_.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const testkit::HttpRequest& r) { return r.target == "/v1/status"; });
  }

  std::atomic<bool> hold_actions{false};

 private:
  void serve(const testkit::HttpTestServer::Exchange& c, const testkit::HttpRequest& r) {
    testkit::HttpHeaders headers;
    for (const char* name : {"authorization", "content-type"}) {
      if (auto value = r.header(name)) headers.emplace_back(name, *value);
    }
    const auto forward = [&] {
      return e2e::http_request(worker_port_, r.method, r.target, headers,
                               r.body.empty() ? std::nullopt : std::optional(r.body));
    };
    e2e::HttpReply reply;
    try {
      if (r.target == "/v1/status") {
        // `delay` from the request's arrival, however long the worker took to answer, so that
        // a slow machine does not push the answer past the desktop's status time-out.
        const auto due = std::chrono::steady_clock::now() + delay_;
        reply = forward();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            due - std::chrono::steady_clock::now());
        if (left.count() > 0) c.sleep(left);
      } else {
        std::lock_guard in_order(action_order_);
        if (hold_actions) c.sleep(delay_);
        reply = forward();
      }
    } catch (const std::runtime_error&) {
      reply.status = 502;
    }
    std::vector<std::string> lines;
    if (auto type = reply.header("content-type")) lines.push_back("content-type: " + *type);
    c.send(testkit::http_response(reply.status, reply.body, lines));
  }

  const std::uint16_t worker_port_;
  const std::chrono::milliseconds delay_;
  std::mutex action_order_;
  testkit::HttpTestServer server_;  // last: its handlers use the members above
};

class DesktopEndToEnd : public DesktopFixture {
 protected:
  // Clicks the enabled button named `label` (its text or its aria-label) inside an element
  // matching `scope` whose text holds `holding`, once there is one.
  bool click(const std::string& scope, const std::string& holding, const std::string& label) {
    return wait_until(
        [&] {
          return value_of(
                     "(() => {"
                     "  const button = [...document.querySelectorAll(" +
                     js(scope) +
                     ")]"
                     "    .filter((e) => e.textContent.includes(" +
                     js(holding) +
                     "))"
                     "    .flatMap((e) => [...e.querySelectorAll('button')])"
                     "    .find((b) => b.textContent.trim() === " +
                     js(label) + " || b.getAttribute('aria-label') === " + js(label) +
                     ");"
                     "  if (!button || button.disabled) return false;"
                     "  button.click();"
                     "  return true;"
                     "})()") == json::Value(true);
        },
        kDeadline);
  }

  // The texts of the elements matching `selector`, in document order.
  std::vector<std::string> texts(const std::string& selector) {
    const json::Value found = value_of("[...document.querySelectorAll(" + js(selector) +
                                       ")].map((e) => e.innerText.trim())");
    std::vector<std::string> out;
    if (found.is_array()) {
      for (const json::Value& text : found.as_array()) out.push_back(text.as_string());
    }
    return out;
  }

  bool shows(const std::string& selector, const std::string& text) {
    return wait_until(
        [&] {
          for (const std::string& t : texts(selector)) {
            if (t.find(text) != std::string::npos) return true;
          }
          return false;
        },
        kDeadline);
  }

  // Moves the window below the corner where the daemon shows its bubbles: without a compositing
  // manager, a part of the window that a bubble uncovers stays unpainted until the page next
  // changes.
  bool move_below_bubbles(unsigned long window) {
    return run_tool({"xdotool", "windowmove", "--sync", std::to_string(window), "0", "200"},
                    tmp.path())
               .code == 0;
  }

  // Starts the test build and waits for its window, the page and the service connected.
  void start_connected(Process*& desktop, unsigned long& window) {
    desktop = &start(kTestBuild, args());
    window = window_of(desktop->pid());
    ASSERT_NE(window, 0u) << log(0);
    ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline));
    ASSERT_TRUE(page_loaded("/index.html")) << log(0);
    ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(0);
  }

  // The Settings scenes: two folders made under the fake home's Downloads for the exclusions,
  // the desktop started and connected, and its tray item.
  struct SettingsScene {
    fs::path skipped, also_skipped;
    Process* desktop = nullptr;
    unsigned long window = 0;
    std::optional<TrayItem> tray;
  };
  void start_settings_scene(SettingsScene& scene) {
    const fs::path downloads = tmp / "home" / "Downloads";
    scene.skipped = downloads / "skipped";
    scene.also_skipped = downloads / "also skipped";
    fs::create_directories(scene.skipped);
    fs::create_directories(scene.also_skipped);
    ASSERT_NO_FATAL_FAILURE(start_connected(scene.desktop, scene.window));
    scene.tray = tray_of(scene.desktop->pid());
    ASSERT_TRUE(scene.tray);
  }

  // How many entries of the worker's activity log read `message`.
  std::size_t activity_entries(std::string_view message) {
    const json::Value worker = worker_status();
    const json::Value* activity = worker.is_object() ? worker.find("activity") : nullptr;
    if (activity == nullptr || !activity->is_array()) return 0;
    std::size_t count = 0;
    for (const json::Value& entry : activity->as_array()) {
      const json::Value* text = entry.is_object() ? entry.find("message") : nullptr;
      if (text != nullptr && text->is_string() && text->as_string() == message) ++count;
    }
    return count;
  }

  // The worker's record of the threat found at `path`, once there is one in `status`.
  std::optional<json::Value> threat_at(const fs::path& path, std::string_view status) {
    std::optional<json::Value> found;
    wait_until(
        [&] {
          const json::Value worker = worker_status();
          const json::Value* threats = worker.is_object() ? worker.find("threats") : nullptr;
          if (threats == nullptr || !threats->is_array()) return false;
          for (const json::Value& threat : threats->as_array()) {
            if (threat.find("path")->as_string() == path.string() &&
                threat.find("status")->as_string() == status)
              found = threat;
          }
          return found.has_value();
        },
        kDeadline);
    return found;
  }

  void answer_dialogs(const std::string& answers) {
    testkit::write_file(tmp / "hook" / "dialog-answers.json.tmp", answers);
    fs::rename(tmp / "hook" / "dialog-answers.json.tmp", tmp / "hook" / "dialog-answers.json");
  }

  std::string dialog_calls() { return e2e::read_text(tmp / "hook" / "dialog-calls.jsonl"); }

  // Types `text` into the text area labelled `label` as the user would: React sees an input.
  bool fill(const std::string& label, const std::string& text) {
    return value_of(
               "(() => {"
               "  const area = [...document.querySelectorAll('form.settings-form label')]"
               "    .find((l) => l.textContent.includes(" +
               js(label) +
               "))?.querySelector('textarea');"
               "  if (!area) return false;"
               "  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')"
               "    .set.call(area, " +
               js(text) +
               ");"
               "  area.dispatchEvent(new Event('input', {bubbles: true}));"
               "  return true;"
               "})()") == json::Value(true);
  }

  // What the text area labelled `label` of the Settings form holds now ("(no text area)"
  // without one).
  std::string typed_text(const std::string& label) {
    const json::Value text = value_of(
        "[...document.querySelectorAll('form.settings-form label')]"
        ".find((l) => l.textContent.includes(" +
        js(label) + "))?.querySelector('textarea')?.value ?? null");
    return text.is_string() ? text.as_string() : "(no text area)";
  }

  // Whether the page's switch labelled `label` shows `on`, once it does.
  bool switch_shows(const std::string& label, bool on) {
    return wait_until(
        [&] {
          return value_of("document.querySelector('button[role=switch][aria-label=" + js(label) +
                          "]')?.getAttribute('aria-checked')") ==
                 json::Value(on ? "true" : "false");
        },
        kDeadline);
  }

  // A picture of the window with the form's first section at its top.
  bool screenshot_of_form(unsigned long window, const std::string& file) {
    return value_of("(document.querySelector('form.settings-form')?.scrollIntoView(), true)") ==
               json::Value(true) &&
           screenshot(window, file);
  }

  // The saved configuration once `settled` holds for it.
  std::optional<Config> saved_config(const std::function<bool(const Config&)>& settled) {
    std::optional<Config> found;
    wait_until(
        [&] {
          auto config = read_json_file<Config>(tmp / "state" / kConfigFileName);
          if (config && settled(*config)) found = *config;
          return found.has_value();
        },
        kDeadline);
    return found;
  }

  // Holds the page's 1 s status loop once its pending pause has run out: the next read waits
  // until `release_status_reads`, as if the second between two reads lasted. Only the page's
  // own status reads are held (the preferences loop waits 2 s, the test's invokes not at all).
  bool hold_status_reads() {
    const json::Value installed = value_of(
        "(() => {"
        "  const real = window.setTimeout;"
        "  window.__held_reads = [];"
        "  window.setTimeout = (fn, ms, ...rest) => ms === 1000"
        "    ? (window.__held_reads.push(() => fn(...rest)), 0) : real(fn, ms, ...rest);"
        "  window.__release_reads = () => {"
        "    window.setTimeout = real;"
        "    for (const read of window.__held_reads.splice(0)) read();"
        "  };"
        "  return true;"
        "})()");
    return installed == json::Value(true) &&
           wait_until([&] { return value_of("window.__held_reads.length") == json::Value(1); },
                      kDeadline);
  }
  bool release_status_reads() {
    return value_of("(window.__release_reads(), true)") == json::Value(true);
  }

  // Whether the desktop's kept status (what the page's next status read gets) says monitoring
  // is `enabled`, once it does.
  bool desktop_protection_is(bool enabled) {
    return wait_until(
        [&] {
          const json::Value reply = invoke("service_status");
          const json::Value* status = reply.find("ok");
          const json::Value* on =
              status && status->is_object() ? status->find("protection_enabled") : nullptr;
          return on != nullptr && on->is_bool() && on->as_bool() == enabled;
        },
        kDeadline);
  }

  bool worker_protection_is(bool enabled) {
    return wait_until(
        [&] {
          const json::Value status = worker_status();
          const json::Value* on = status.is_object() ? status.find("protection_enabled") : nullptr;
          return on != nullptr && on->is_bool() && on->as_bool() == enabled;
        },
        kDeadline);
  }

  // A stray file put in the vault, which the worker cannot read as a record, and the text the
  // worker answers every status read with while it is there.
  struct StrayRecord {
    fs::path file;
    std::string text;
  };
  StrayRecord put_stray_record() {
    const fs::path file = fs::canonical(tmp / "state") / kQuarantineDirName / "notes.json";
    testkit::write_file(file, "# my notes\n");
    return {file, "Could not read " + file.string() + ": expected value at line 1 column 1"};
  }

  // The desktop and the page give the worker's own `text` of a status it cannot assemble: the
  // status command's refusal, the one alert, the service running without a status, and nothing
  // that calls a running service offline or its monitoring inactive, nor advice to start it.
  void expect_the_services_own_text(const std::string& text) {
    EXPECT_EQ(json::write_compact(invoke("service_status")), R"({"rejected":)" + js(text) + "}");
    EXPECT_EQ(texts(kMainAlert), std::vector<std::string>{text});
    EXPECT_EQ(texts(".topbar .connection"),
              std::vector<std::string>{"Service running \xE2\x80\x94 status unavailable"});
    for (const char* wrong : {"Start quenvor-service", "Service offline", "MONITORING INACTIVE",
                              "Connect the protection service"}) {
      EXPECT_EQ(
          json::write_compact(value_of("document.body.innerText.includes(" + js(wrong) + ")")),
          "false")
          << wrong;
    }
  }

  // The threat that the worker saved for `path` in its state file, once there is one: found
  // while the worker's status cannot be read.
  std::optional<Threat> saved_threat_at(const fs::path& path) {
    std::optional<Threat> found;
    wait_until(
        [&] {
          const auto saved = read_json_file<Saved>(tmp / "state" / kStateFileName);
          if (!saved) return false;
          for (const Threat& threat : saved->threats) {
            if (threat.path == path) found = threat;
          }
          return found.has_value();
        },
        kDeadline);
    return found;
  }

  // The test file written at `infected` in a watched folder, found by the monitor, quarantined
  // from the dashboard and listed on the Quarantine page, which stays open.
  void quarantine_found_file(const fs::path& infected) {
    testkit::write_file(infected, testkit::antivirus_test_file());
    ASSERT_TRUE(threat_at(infected, "pending")) << json::write_compact(worker_status());
    ASSERT_TRUE(click(".threat-list .record", infected.string(), "Quarantine"));
    ASSERT_TRUE(threat_at(infected, "quarantined"));
    ASSERT_TRUE(click("nav", "", "Quarantine"));
    ASSERT_TRUE(shows("#main-content .record", infected.string()));
  }

  // Whether the page's text holds `text` now.
  bool page_says(const std::string& text) {
    return value_of("document.body.innerText.includes(" + js(text) + ")") == json::Value(true);
  }

  // The page `name` opened from the navigation shows `heading` in `selector`, the worker's
  // `text` on the page itself (not only in the report banner), and neither the quarantine's
  // emptiness nor a count of its backups.
  void expect_unavailable_page(const std::string& name, const std::string& selector,
                               const std::string& heading, const std::string& text) {
    ASSERT_TRUE(click("nav", "", name));
    ASSERT_TRUE(shows(selector, heading))
        << name << ": " << json::write_compact(value_of("document.body.innerText"));
    EXPECT_EQ(texts("#main-content section .service-report"), std::vector<std::string>{text})
        << name;
    EXPECT_FALSE(page_says("Nothing in quarantine")) << name;
    EXPECT_EQ(texts("nav .nav-count"), std::vector<std::string>{}) << name;
  }

  // How many threats the desktop has announced (or recorded with notifications off): the ids of
  // its ledger, written only after a pass whose notification was shown.
  std::size_t ledger_size() {
    const auto ledger = read_json_file<Ledger>(tmp / "state" / kLedgerFileName);
    return ledger ? ledger->seen.size() : 0;
  }
  // How many threats the worker holds that are not under this test's home: it also checks the
  // programs started on this machine, and a test program holding rule texts may run beside
  // this test. A pass that finds one with a test's file tells of both in one notification.
  std::size_t threats_elsewhere() {
    const json::Value worker = worker_status();
    const json::Value* threats = worker.is_object() ? worker.find("threats") : nullptr;
    if (threats == nullptr || !threats->is_array()) return 0;
    const std::string home = (tmp / "home").string() + "/";
    return std::ranges::count_if(threats->as_array(), [&](const json::Value& threat) {
      return !threat.find("path")->as_string().starts_with(home);
    });
  }

  // Whether the desktop has announced the threat `id`.
  bool ledger_holds(const Uuid& id) {
    const auto ledger = read_json_file<Ledger>(tmp / "state" / kLedgerFileName);
    return ledger && std::ranges::find(ledger->seen, id) != ledger->seen.end();
  }

  // The desktop's last_notification_error as its preferences give it ("" for none).
  std::string notification_error() {
    const json::Value reply = invoke("desktop_preferences");
    const json::Value* ok = reply.find("ok");
    const json::Value* error =
        ok && ok->is_object() ? ok->find("last_notification_error") : nullptr;
    if (error == nullptr) return "(no preferences: " + json::write_compact(reply) + ")";
    return error->is_string() ? error->as_string() : "";
  }

  // The alerts of the Settings page's preferences panel (the page must show Settings).
  std::vector<std::string> preference_alerts() {
    return texts(".desktop-preferences [role=alert]");
  }
};

// A notification of another program, sent from the test's own bus connection: the id the
// notification daemon gave it, or the bus error name it refused it with.
std::expected<guint32, std::string> notify_as_another_program(int n) {
  GError* error = nullptr;
  const std::string summary = "Another program " + std::to_string(n);
  GVariant* reply = g_dbus_connection_call_sync(
      session_bus(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susssasa{sv}i)", "another-program", 0u, "", summary.c_str(), "", nullptr,
                    nullptr, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    gchar* name = error ? g_dbus_error_get_remote_error(error) : nullptr;
    std::string text = name ? name : (error ? error->message : "no reply");
    g_free(name);
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

void close_as_another_program(guint32 id) {
  GVariant* reply = bus_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "CloseNotification",
                             g_variant_new("(u)", id), nullptr);
  if (reply != nullptr) g_variant_unref(reply);
}

TEST_F(DesktopEndToEnd, ACustomScanFindsTheTestFileThatThePageQuarantinesAndRestores) {
  NotifyMonitor notifications;
  ASSERT_TRUE(notifications.watching()) << notifications.error();
  const fs::path state = tmp / "state";
  const fs::path folder = tmp / "to scan";
  const fs::path infected = folder / "eicar-sample.com";
  const std::string content = testkit::antivirus_test_file();
  // A home with the folder the monitor watches by default; the scanned folder lies outside it.
  fs::create_directories(tmp / "home" / "Downloads");
  fs::create_directories(folder);
  testkit::write_file(folder / "notes.txt", "nothing to see here\n");
  testkit::write_file(infected, content);

  // 1. The desktop starts the supervisor and its worker; the page shows the live service.
  Process& desktop = start(kTestBuild, args());
  const unsigned long window = window_of(desktop.pid());
  ASSERT_NE(window, 0u) << log(0);
  ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline));
  ASSERT_TRUE(move_below_bubbles(window));
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(0);
  // The fixture's less-motion setting reaches the page: its pictures hold still.
  EXPECT_EQ(value_of("matchMedia('(prefers-reduced-motion: reduce)').matches"), json::Value(true));
  const auto started = service_started();
  ASSERT_TRUE(started);
  const pid_t supervisor = started->supervisor, worker = started->worker;
  EXPECT_EQ(e2e::parent_of(worker), supervisor);
  const std::vector<pid_t> service = service_processes();
  EXPECT_EQ(std::set<pid_t>(service.begin(), service.end()), (std::set<pid_t>{supervisor, worker}));
  EXPECT_TRUE(screenshot(window, "e2e-1-connected.png"));

  // 2. A custom scan of the folder chosen in the folder dialog finds the test file: a native
  //    notification, and the threat on the dashboard.
  answer_dialogs(R"({"open": [)" + js(folder.string()) + R"(], "save": null})");
  ASSERT_TRUE(click("nav", "", "Scans"));
  ASSERT_TRUE(click(".scan-option[data-kind=custom]", "", "Choose folders"));
  const auto pending = threat_at(infected, "pending");
  ASSERT_TRUE(pending) << json::write_compact(worker_status());
  EXPECT_EQ(dialog_calls(), R"({"dialog":"open","options":{"directory":true,"multiple":true,)"
                            R"("title":"Select folders to scan","defaultPath":null}})"
                            "\n");
  EXPECT_EQ(pending->find("findings")->as_array().at(0).find("name")->as_string(),
            "EICAR-Test-File");
  const std::string threat_id = pending->find("id")->as_string();
  const std::string body =
      "eicar-sample.com \xC2\xB7 EICAR-Test-File. Open Quenvor to review this finding.";
  ASSERT_TRUE(wait_until([&] { return !notifications.calls().empty(); }, kDeadline)) << log(0);
  EXPECT_EQ(notifications.calls().at(0).summary, "Quenvor: potential threat detected");
  EXPECT_EQ(notifications.calls().at(0).body, body);
  // Announced once: the ledger holds it from now on.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto ledger = read_json_file<Ledger>(state / kLedgerFileName);
        return ledger && ledger->seen.size() == 1 && ledger->seen[0].to_string() == threat_id;
      },
      kDeadline))
      << e2e::read_text(state / kLedgerFileName);
  ASSERT_TRUE(click("nav", "", "Dashboard"));
  ASSERT_TRUE(shows(".threat-list .record", infected.string()));
  EXPECT_EQ(texts(".threat-list .record h3"), std::vector<std::string>{"EICAR-Test-File"});
  EXPECT_TRUE(shows(".threat-list .panel-heading", "1 PENDING"));
  EXPECT_TRUE(screenshot(window, "e2e-2-threat.png"));

  // 3. Quarantine, chosen on the threat, takes the file off the disk into the vault.
  ASSERT_TRUE(click(".threat-list .record", infected.string(), "Quarantine"));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(infected); }, kDeadline));
  ASSERT_TRUE(threat_at(infected, "quarantined"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  ASSERT_TRUE(wait_until([&] { return texts(".threat-list").empty(); }, kDeadline));
  ASSERT_TRUE(click("nav", "", "Quarantine"));
  ASSERT_TRUE(shows("#main-content .record", infected.string()));
  EXPECT_TRUE(shows("#main-content .record .subtle-tag", "ISOLATED"));
  EXPECT_TRUE(shows("nav .nav-count", "1"));
  EXPECT_TRUE(screenshot(window, "e2e-3-quarantined.png"));

  // 4. Restore, to the place the file dialog suggests (where it was), brings it back whole.
  answer_dialogs(R"({"open": null, "save": )" + js(infected.string()) + "}");
  ASSERT_TRUE(click("#main-content .record", infected.string(), "Restore"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(infected); }, kDeadline));
  ASSERT_TRUE(threat_at(infected, "restored"));
  EXPECT_EQ(testkit::read_file(infected), content);
  const std::string save_call =
      R"({"dialog":"save","options":{"title":)" +
      js("Restore file \xE2\x80\x94 restored files may be detected again") + R"(,"defaultPath":)" +
      js(infected.string()) + "}}\n";
  EXPECT_TRUE(dialog_calls().ends_with(save_call)) << dialog_calls();
  EXPECT_TRUE(shows("#main-content .record .subtle-tag", "RESTORED BACKUP"));
  EXPECT_TRUE(screenshot(window, "e2e-4-restored.png"));

  // One notification in all: neither quarantine nor restore announces the threat again.
  EXPECT_EQ(notifications.calls().size(), 1u);

  // 5. Quitting the desktop ends it and every process it started for its window, but not the
  //    service: the heartbeat moves on and the worker still answers with its token.
  std::set<pid_t> helpers = descendants_of(desktop.pid());
  // The desktop started the service; the service is not one of its helpers.
  EXPECT_TRUE(helpers.contains(supervisor) && helpers.contains(worker));
  helpers.erase(supervisor);
  helpers.erase(worker);
  EXPECT_FALSE(helpers.empty());
  const auto heartbeat = read_json_file<SupervisionStatus>(state / kSupervisorStatusFileName);
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_TRUE(wait_until(
      [&] {
        return std::none_of(helpers.begin(), helpers.end(),
                            [](pid_t pid) { return e2e::process_alive(pid); });
      },
      kDeadline));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto now = read_json_file<SupervisionStatus>(state / kSupervisorStatusFileName);
        return now && now->pid == heartbeat->pid && now->updated_at != heartbeat->updated_at;
      },
      kDeadline));
  const auto discovery = read_json_file<Discovery>(state / kDiscoveryFileName);
  ASSERT_TRUE(discovery);
  EXPECT_EQ(static_cast<pid_t>(discovery->pid), worker);
  const json::Value after_quit = worker_status();
  ASSERT_TRUE(after_quit.is_object()) << json::write_compact(after_quit);
  EXPECT_TRUE(after_quit.find("version"));
  EXPECT_TRUE(e2e::process_alive(supervisor));
  EXPECT_TRUE(e2e::process_alive(worker));

  // 6. The service's own stop ends both; nothing the test started is left.
  const ToolRun stopped = run_tool(
      {e2e::service_program().string(), "--stop", "--data-dir", state.string()}, tmp.path());
  EXPECT_EQ(stopped.code, 0) << stopped.out;
  EXPECT_TRUE(wait_until(
      [&] { return !e2e::process_alive(supervisor) && !e2e::process_alive(worker); }, kDeadline));
  EXPECT_FALSE(fs::exists(state / kDiscoveryFileName));
  EXPECT_TRUE(service_processes().empty());
  EXPECT_FALSE(desktop.running());
}

// The tray's "Pause monitoring" and "Enable monitoring" change the configuration behind an
// open Settings page: the page shows it, and saving an exclusion there keeps what the tray set
// instead of sending the page's old copy back.
TEST_F(DesktopEndToEnd, SavingSettingsKeepsTheMonitoringStateTheTraySetWhileThePageWasOpen) {
  const fs::path state = tmp / "state";
  SettingsScene scene;
  ASSERT_NO_FATAL_FAILURE(start_settings_scene(scene));
  const auto& [skipped, also_skipped, started, window, tray] = scene;
  Process& desktop = *started;
  const auto exclusions_are = [](std::vector<fs::path> paths) {
    return [paths](const Config& config) { return config.exclusions == paths; };
  };

  // 1. Settings open, monitoring paused in the tray: the switch follows; a save of an
  //    exclusion keeps monitoring paused.
  ASSERT_TRUE(click("nav", "", "Settings"));
  ASSERT_TRUE(switch_shows("File monitoring", true));
  EXPECT_TRUE(screenshot_of_form(window, "e2e-settings-1-open.png"));
  ASSERT_TRUE(click_tray_item(*tray, "Pause monitoring"));
  ASSERT_TRUE(worker_protection_is(false));
  EXPECT_TRUE(switch_shows("File monitoring", false));
  ASSERT_TRUE(fill("Excluded folders or files", skipped.string()));
  ASSERT_TRUE(click(".settings-actions", "", "Save preferences"));
  auto saved = saved_config(exclusions_are({skipped}));
  ASSERT_TRUE(saved) << e2e::read_text(state / kConfigFileName);
  EXPECT_FALSE(saved->protection_enabled);
  EXPECT_TRUE(worker_protection_is(false));
  EXPECT_EQ(texts(".banner.error"), std::vector<std::string>{});
  EXPECT_TRUE(screenshot_of_form(window, "e2e-settings-2-paused-saved.png"));

  // 2. The reverse, on the page opened afresh while paused: monitoring enabled in the tray,
  //    an exclusion saved, and monitoring stays on. (Paused again first, so this half runs
  //    whatever the first left.)
  ASSERT_TRUE(click("nav", "", "Dashboard"));
  EXPECT_TRUE(shows(".status-label", "FILE MONITORING INACTIVE"));
  ASSERT_TRUE(click_tray_item(*tray, "Pause monitoring"));
  ASSERT_TRUE(worker_protection_is(false));
  ASSERT_TRUE(shows(".status-label", "FILE MONITORING INACTIVE"));
  ASSERT_TRUE(click("nav", "", "Settings"));
  ASSERT_TRUE(switch_shows("File monitoring", false));
  ASSERT_TRUE(click_tray_item(*tray, "Enable monitoring"));
  ASSERT_TRUE(worker_protection_is(true));
  EXPECT_TRUE(switch_shows("File monitoring", true));
  ASSERT_TRUE(fill("Excluded folders or files", skipped.string() + "\n" + also_skipped.string()));
  ASSERT_TRUE(click(".settings-actions", "", "Save preferences"));
  saved = saved_config(exclusions_are({skipped, also_skipped}));
  ASSERT_TRUE(saved) << e2e::read_text(state / kConfigFileName);
  EXPECT_TRUE(saved->protection_enabled);
  EXPECT_TRUE(worker_protection_is(true));
  EXPECT_TRUE(screenshot_of_form(window, "e2e-settings-3-enabled-saved.png"));
  ASSERT_TRUE(click("nav", "", "Dashboard"));
  EXPECT_TRUE(shows(".status-label", "FILE MONITORING ACTIVE"));

  // 3. And monitoring works: a test file dropped into the watched folder is found.
  const fs::path dropped = skipped.parent_path() / "dropped-sample.com";
  testkit::write_file(dropped, testkit::antivirus_test_file());
  EXPECT_TRUE(threat_at(dropped, "pending")) << json::write_compact(worker_status());

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_TRUE(stop_service());
}

// "Enable monitoring" in the tray a moment before Save, while the page has not read a status
// since: the save is made on the configuration read just before it is sent, so monitoring stays
// on instead of being paused again by the page's older copy.
TEST_F(DesktopEndToEnd, SavingSettingsRightAfterTheTrayEnabledMonitoringKeepsItOn) {
  const fs::path state = tmp / "state";
  SettingsScene scene;
  ASSERT_NO_FATAL_FAILURE(start_settings_scene(scene));
  const fs::path& skipped = scene.skipped;
  const auto& tray = scene.tray;
  const unsigned long window = scene.window;
  Process& desktop = *scene.desktop;

  ASSERT_TRUE(click_tray_item(*tray, "Pause monitoring"));
  ASSERT_TRUE(worker_protection_is(false));
  ASSERT_TRUE(click("nav", "", "Settings"));
  ASSERT_TRUE(switch_shows("File monitoring", false));

  ASSERT_TRUE(hold_status_reads());
  ASSERT_TRUE(click_tray_item(*tray, "Enable monitoring"));
  ASSERT_TRUE(worker_protection_is(true));
  ASSERT_TRUE(desktop_protection_is(true));
  // The page's copy is still the paused one.
  EXPECT_EQ(value_of("document.querySelector('button[role=switch][aria-label=\"File "
                     "monitoring\"]').getAttribute('aria-checked')"),
            json::Value("false"));
  ASSERT_TRUE(fill("Excluded folders or files", skipped.string()));
  ASSERT_TRUE(click(".settings-actions", "", "Save preferences"));
  const auto saved =
      saved_config([&](const Config& config) { return config.exclusions == std::vector{skipped}; });
  ASSERT_TRUE(saved) << e2e::read_text(state / kConfigFileName);
  EXPECT_TRUE(saved->protection_enabled);
  EXPECT_TRUE(worker_protection_is(true));
  // The read before the save showed the live state in the form at once.
  EXPECT_TRUE(switch_shows("File monitoring", true));
  EXPECT_EQ(texts(".banner.error"), std::vector<std::string>{});
  ASSERT_TRUE(release_status_reads());
  EXPECT_TRUE(screenshot_of_form(window, "e2e-settings-4-enabled-just-before-save.png"));

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_TRUE(stop_service());
}

// The service slow to answer status, as while it quarantines a large file: a status request
// that went out before a tray action comes back after the service accepted it. "Pause
// monitoring" in the tray, then 0.2 s later Save in Settings with an exclusion added: monitoring
// stays paused. The reverse, with the tray's "Enable monitoring" also held by the busy service
// when Save is pressed: monitoring stays on, and a file dropped afterwards is found.
TEST_F(DesktopEndToEnd, SavingSettingsJustAfterATrayMonitoringChangeKeepsItWhileTheServiceIsSlow) {
  const fs::path state = tmp / "state";
  SettingsScene scene;
  ASSERT_NO_FATAL_FAILURE(start_settings_scene(scene));
  const auto& [skipped, also_skipped, started, window, tray] = scene;
  Process& desktop = *started;
  ASSERT_TRUE(click("nav", "", "Settings"));
  ASSERT_TRUE(switch_shows("File monitoring", true));

  // From now on the desktop finds the worker behind the proxy: every status answer 0.8 s late,
  // well after a Save 0.2 s after the tray's choice reads it, and well within the 2 s the
  // desktop gives a status request.
  const auto worker = read_json_file<Discovery>(state / kDiscoveryFileName);
  ASSERT_TRUE(worker);
  SlowServiceProxy proxy(worker->port, std::chrono::milliseconds(800));
  const auto discovery_names = [&](std::uint16_t port) {
    return write_json_file(state / kDiscoveryFileName, Discovery{port, worker->token, worker->pid})
        .has_value();
  };
  ASSERT_TRUE(discovery_names(proxy.port()));
  ASSERT_TRUE(wait_until([&] { return proxy.status_reads() >= 2; }, kDeadline));
  const auto save_enabled = [&] {
    return wait_until(
        [&] {
          return value_of("document.querySelector('.settings-actions button')?.disabled") ==
                 json::Value(false);
        },
        kDeadline);
  };
  // The tray's choice, and Save 0.2 s later.
  const auto tray_then_save = [&](const std::string& item) {
    ASSERT_TRUE(save_enabled());
    ASSERT_TRUE(click_tray_item(*tray, item));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(click(".settings-actions", "", "Save preferences"));
  };
  const auto saved_with = [&](std::vector<fs::path> exclusions) {
    return saved_config([=](const Config& config) { return config.exclusions == exclusions; });
  };

  // 1. Paused in the tray, saved 0.2 s later: paused it stays.
  ASSERT_TRUE(fill("Excluded folders or files", skipped.string()));
  ASSERT_NO_FATAL_FAILURE(tray_then_save("Pause monitoring"));
  auto saved = saved_with({skipped});
  ASSERT_TRUE(saved) << e2e::read_text(state / kConfigFileName);
  EXPECT_FALSE(saved->protection_enabled);
  EXPECT_TRUE(worker_protection_is(false));
  EXPECT_EQ(texts(".banner.error"), std::vector<std::string>{});
  // One pause in the tray is one entry of the activity log, the save after it adds none.
  EXPECT_EQ(activity_entries("File monitoring paused by you."), 1u);

  // 2. Enabled in the tray while the service holds actions too, saved 0.2 s later: on it stays.
  //    (Paused again first, so this half runs whatever the first left.)
  ASSERT_TRUE(save_enabled());
  ASSERT_TRUE(click_tray_item(*tray, "Pause monitoring"));
  ASSERT_TRUE(worker_protection_is(false));
  ASSERT_TRUE(desktop_protection_is(false));
  proxy.hold_actions = true;
  ASSERT_TRUE(fill("Excluded folders or files", skipped.string() + "\n" + also_skipped.string()));
  ASSERT_NO_FATAL_FAILURE(tray_then_save("Enable monitoring"));
  saved = saved_with({skipped, also_skipped});
  ASSERT_TRUE(saved) << e2e::read_text(state / kConfigFileName);
  EXPECT_TRUE(saved->protection_enabled);
  EXPECT_TRUE(worker_protection_is(true));
  EXPECT_EQ(texts(".banner.error"), std::vector<std::string>{});
  EXPECT_TRUE(screenshot_of_form(window, "e2e-settings-5-slow-service-saved.png"));

  // 3. And monitoring works: a test file dropped into the watched folder is found.
  ASSERT_TRUE(discovery_names(worker->port));
  const fs::path dropped = skipped.parent_path() / "dropped-sample.com";
  testkit::write_file(dropped, testkit::antivirus_test_file());
  EXPECT_TRUE(threat_at(dropped, "pending")) << json::write_compact(worker_status());

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_TRUE(stop_service());
}

// The worker stopped (SIGSTOP) when Save is pressed in Settings with heuristics switched off:
// the connection is made, the request goes out, no answer comes. The desktop gives up after its
// action time-out (shortened for the test) and the page says that the service did not answer
// and that the change may still apply, never that it cannot reach the service, and keeps the
// user's value. Once the worker runs again it applies the save, and the form shows what the
// service holds, without a reload, following it from then on.
TEST_F(DesktopEndToEnd, ASaveTheStoppedServiceNeverAnsweredIsANoticeAndShowsOnceItRunsAgain) {
  const fs::path state = tmp / "state";
  fs::create_directories(tmp / "home" / "Downloads");
  Process& desktop = start(kTestBuild, args(), {{"QUENVOR_TEST_ACTION_TIMEOUT_MS", "4000"}});
  const unsigned long window = window_of(desktop.pid());
  ASSERT_NE(window, 0u) << log(0);
  ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline));
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(0);
  const auto started = service_started();
  ASSERT_TRUE(started);
  const pid_t worker = started->worker;
  // Whatever happens below, the worker runs again before the fixture stops the service.
  const ContinueOnExit resume{worker};

  ASSERT_TRUE(click("nav", "", "Settings"));
  ASSERT_TRUE(switch_shows("Heuristic analysis", true));
  ASSERT_TRUE(click("form.settings-form", "", "Heuristic analysis"));
  ASSERT_TRUE(switch_shows("Heuristic analysis", false));

  const std::string notice_banner = "#main-content > .banner:not(.warning)[role=status]";
  const std::string unanswered =
      "The protection service did not answer in time. It may still carry out your request; "
      "Quenvor shows what the service holds once it answers.";
  const std::string unreachable = "Cannot reach the local protection service.";
  // Which banner the save ended with: the notice, the offline advice (the desktop had found the
  // worker silent before the save read its status, so nothing was sent), or an error.
  const auto save_ended_with = [&] {
    std::string ended;
    wait_until(
        [&] {
          if (!texts(notice_banner).empty()) ended = "notice";
          if (!texts("#main-content > .banner.warning[role=status]").empty()) ended = "offline";
          if (!texts(kMainAlert).empty()) ended = "error: " + texts(kMainAlert)[0];
          return !ended.empty();
        },
        kDeadline);
    return ended;
  };

  // Stopped, then Save at once, with the page's status reads held so that it does not learn of
  // the silence before the save reads its status. On a busy machine the desktop may find the
  // worker silent first (its status requests give up after 2 s): then nothing was sent, and the
  // scene is played again.
  std::string ended;
  for (int attempt = 0; attempt < 5 && ended != "notice"; ++attempt) {
    if (attempt > 0) {
      ASSERT_EQ(::kill(worker, SIGCONT), 0);
      ASSERT_TRUE(release_status_reads());
      ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(0);
    }
    ASSERT_TRUE(hold_status_reads());
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    ASSERT_TRUE(click(".settings-actions", "", "Save preferences"));
    ended = save_ended_with();
    ASSERT_TRUE(ended == "notice" || ended == "offline") << ended;
  }
  ASSERT_EQ(ended, "notice");
  EXPECT_EQ(texts(notice_banner), std::vector<std::string>{unanswered});
  EXPECT_EQ(texts(kMainAlert), std::vector<std::string>{});
  EXPECT_TRUE(switch_shows("Heuristic analysis", false));
  // The banners at the top of the page.
  ASSERT_EQ(value_of("(window.scrollTo(0, 0), true)"), json::Value(true));
  EXPECT_TRUE(screenshot(window, "e2e-settings-6-save-unanswered.png"));

  // The page reads again: the service is silent (running, not answering), the user's value stays.
  ASSERT_TRUE(release_status_reads());
  ASSERT_TRUE(shows(".topbar .connection", "Service not answering")) << log(0);
  EXPECT_TRUE(switch_shows("Heuristic analysis", false));

  // The worker runs again and applies the save it held; the form shows it, and the notice of
  // the silence goes.
  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  const auto saved = saved_config([](const Config& config) { return !config.heuristics_enabled; });
  ASSERT_TRUE(saved) << e2e::read_text(state / kConfigFileName);
  ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(0);
  EXPECT_TRUE(switch_shows("Heuristic analysis", false));
  EXPECT_TRUE(wait_until([&] { return texts(notice_banner).empty(); }, kDeadline))
      << ::testing::PrintToString(texts(notice_banner));
  EXPECT_EQ(
      json::write_compact(value_of("document.body.innerText.includes(" + js(unreachable) + ")")),
      "false");
  EXPECT_TRUE(screenshot_of_form(window, "e2e-settings-7-save-applied.png"));

  // From then on the form follows the service: heuristics switched on again by another client.
  Config on = *saved;
  on.heuristics_enabled = true;
  const auto discovery = read_json_file<Discovery>(state / kDiscoveryFileName);
  ASSERT_TRUE(discovery);
  const e2e::HttpReply accepted =
      e2e::http_request(static_cast<std::uint16_t>(discovery->port), "POST", "/v1/action",
                        {e2e::bearer(discovery->token), {"content-type", "application/json"}},
                        *to_json_compact(Action(actions::SaveConfig{on})));
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_TRUE(switch_shows("Heuristic analysis", true));

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_TRUE(stop_service());
}

// The worker stopped (SIGSTOP): "Pause monitoring" in the tray, then an exclusion typed and Save
// pressed in Settings. The tray's action gets no answer; the save is made on the settings read
// after it, which the silent worker cannot give, so nothing is sent: the page says that the
// settings were not saved and why, and keeps the typed exclusion. Once the worker runs again it
// applies the pause it held, and a second Save keeps both the pause and the exclusion.
TEST_F(DesktopEndToEnd, ASaveAfterATrayActionTheStoppedServiceNeverAnsweredSaysItWasNotSaved) {
  const fs::path state = tmp / "state";
  const fs::path skipped = tmp / "home" / "Downloads" / "skipped";
  fs::create_directories(skipped);
  Process& desktop = start(kTestBuild, args(), {{"QUENVOR_TEST_ACTION_TIMEOUT_MS", "4000"}});
  const unsigned long window = window_of(desktop.pid());
  ASSERT_NE(window, 0u) << log(0);
  ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline));
  ASSERT_TRUE(page_loaded("/index.html")) << log(0);
  ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(0);
  const auto tray = tray_of(desktop.pid());
  ASSERT_TRUE(tray);
  const auto started = service_started();
  ASSERT_TRUE(started);
  const pid_t worker = started->worker;
  const ContinueOnExit resume{worker};
  const auto typed_exclusions = [&] { return typed_text("Excluded folders or files"); };
  const std::string notice_banner = "#main-content > .banner:not(.warning)[role=status]";
  const std::string not_saved =
      "Your settings were not saved because the protection service did not answer. Your changes "
      "are still in the form: select Save preferences again once the service answers.";

  ASSERT_TRUE(click("nav", "", "Settings"));
  ASSERT_TRUE(switch_shows("File monitoring", true));
  // The page's status reads held, so that Save is still offered when it is pressed.
  ASSERT_TRUE(hold_status_reads());
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  ASSERT_TRUE(click_tray_item(*tray, "Pause monitoring"));
  ASSERT_TRUE(fill("Excluded folders or files", skipped.string()));
  ASSERT_TRUE(click(".settings-actions", "", "Save preferences"));

  ASSERT_TRUE(shows(kMainAlert, not_saved))
      << ::testing::PrintToString(texts(kMainAlert)) << log(0);
  EXPECT_EQ(texts(kMainAlert), std::vector<std::string>{not_saved});
  EXPECT_EQ(typed_exclusions(), skipped.string());
  // Nothing reached the worker's settings.
  const auto held = read_json_file<Config>(state / kConfigFileName);
  EXPECT_TRUE(!held || held->exclusions.empty()) << e2e::read_text(state / kConfigFileName);
  ASSERT_EQ(value_of("(window.scrollTo(0, 0), true)"), json::Value(true));
  EXPECT_TRUE(screenshot(window, "e2e-settings-8-save-not-sent.png"));
  ASSERT_TRUE(release_status_reads());
  ASSERT_TRUE(shows(".topbar .connection", "Service not answering")) << log(0);
  EXPECT_EQ(typed_exclusions(), skipped.string());

  // Running again, the worker applies the pause it held: the form shows it and keeps the typed
  // exclusion; the notice of the tray's unanswered action goes with the first status.
  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  ASSERT_TRUE(worker_protection_is(false));
  ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(0);
  EXPECT_TRUE(switch_shows("File monitoring", false));
  EXPECT_EQ(typed_exclusions(), skipped.string());
  EXPECT_TRUE(wait_until([&] { return texts(notice_banner).empty(); }, kDeadline))
      << ::testing::PrintToString(texts(notice_banner));
  ASSERT_TRUE(click(".settings-actions", "", "Save preferences"));
  const auto saved =
      saved_config([&](const Config& config) { return config.exclusions == std::vector{skipped}; });
  ASSERT_TRUE(saved) << e2e::read_text(state / kConfigFileName);
  EXPECT_FALSE(saved->protection_enabled);
  EXPECT_TRUE(worker_protection_is(false));
  EXPECT_EQ(texts(kMainAlert), std::vector<std::string>{});
  // The one pause, held while the worker was stopped, is one entry; neither save adds one.
  EXPECT_EQ(activity_entries("File monitoring paused by you."), 1u);
  EXPECT_TRUE(screenshot_of_form(window, "e2e-settings-9-saved-after-silence.png"));

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_TRUE(stop_service());
}

// The worker stopped (SIGSTOP), found silent by the desktop: an exclusion typed and Save pressed.
// Nothing is sent, and the page says that the changes are still in the form: so they are after a
// visit to the Dashboard. Once the worker runs again, a Save keeps the exclusion in config.json.
TEST_F(DesktopEndToEnd, TheChangesOfASaveThatWasNotSentAreStillInTheFormAfterAnotherPage) {
  const fs::path state = tmp / "state";
  const fs::path skipped = tmp / "home" / "Downloads" / "skipped";
  fs::create_directories(skipped);
  Process* started = nullptr;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(start_connected(started, window));
  Process& desktop = *started;
  ASSERT_TRUE(move_below_bubbles(window));  // the worker may announce a program found elsewhere
  const auto pids = service_started();
  ASSERT_TRUE(pids);
  const pid_t worker = pids->worker;
  const ContinueOnExit resume{worker};
  const auto typed_exclusions = [&] { return typed_text("Excluded folders or files"); };
  const auto form_shown = [&](bool shown) {
    return wait_until(
        [&] {
          return value_of("document.querySelector('form.settings-form') !== null") ==
                 json::Value(shown);
        },
        kDeadline);
  };
  const std::string not_answering =
      "Protection service is running but not answering. Quenvor keeps trying.";
  const std::string not_saved =
      "Your settings were not saved because the protection service did not answer. Your changes "
      "are still in the form: select Save preferences again once the service answers.";

  ASSERT_TRUE(click("nav", "", "Settings"));
  ASSERT_TRUE(form_shown(true));
  // The page's status reads held, so that Save is still offered once the desktop has found the
  // worker silent (its own status requests give up after 2 s).
  ASSERT_TRUE(hold_status_reads());
  ASSERT_EQ(::kill(worker, SIGSTOP), 0);
  ASSERT_TRUE(wait_until(
      [&] {
        return json::write_compact(invoke("service_status")) ==
               R"({"rejected":)" + js(not_answering) + "}";
      },
      kDeadline))
      << log(0);
  ASSERT_TRUE(fill("Excluded folders or files", skipped.string()));
  ASSERT_TRUE(click(".settings-actions", "", "Save preferences"));
  ASSERT_TRUE(shows(kMainAlert, not_saved))
      << ::testing::PrintToString(texts(kMainAlert)) << log(0);
  ASSERT_TRUE(release_status_reads());
  ASSERT_TRUE(shows(".topbar .connection", "Service not answering")) << log(0);

  // To the Dashboard and back: the exclusion is still in the form, as the page says.
  ASSERT_TRUE(click("nav", "", "Dashboard"));
  ASSERT_TRUE(form_shown(false));
  ASSERT_TRUE(click("nav", "", "Settings"));
  ASSERT_TRUE(form_shown(true));
  EXPECT_EQ(typed_exclusions(), skipped.string());
  EXPECT_EQ(texts(kMainAlert), std::vector<std::string>{not_saved});
  EXPECT_EQ(texts("form.settings-form .unsaved-changes button"),
            std::vector<std::string>{"Discard changes"});
  EXPECT_TRUE(screenshot_of_form(window, "e2e-settings-10-kept-after-another-page.png"));
  ASSERT_EQ(value_of("(document.querySelector('.unsaved-changes').scrollIntoView({block: "
                     "'center'}), true)"),
            json::Value(true));
  EXPECT_TRUE(screenshot(window, "e2e-settings-11-kept-note.png"));
  // Nothing reached the worker's settings.
  const auto held = read_json_file<Config>(state / kConfigFileName);
  EXPECT_TRUE(!held || held->exclusions.empty()) << e2e::read_text(state / kConfigFileName);

  // Running again: the form still holds the exclusion, and Save keeps it.
  ASSERT_EQ(::kill(worker, SIGCONT), 0);
  ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(0);
  EXPECT_EQ(typed_exclusions(), skipped.string());
  ASSERT_TRUE(click(".settings-actions", "", "Save preferences"));
  const auto saved =
      saved_config([&](const Config& config) { return config.exclusions == std::vector{skipped}; });
  ASSERT_TRUE(saved) << e2e::read_text(state / kConfigFileName);
  EXPECT_EQ(texts(kMainAlert), std::vector<std::string>{});
  EXPECT_TRUE(
      wait_until([&] { return texts("form.settings-form .unsaved-changes").empty(); }, kDeadline));
  EXPECT_EQ(typed_exclusions(), skipped.string());

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_TRUE(stop_service());
}

// The worker stopped (SIGSTOP) takes connections but answers nothing: the page says that the
// service runs but is not answering, never that it is offline nor to start it; running again,
// it is connected. A worker that is gone (killed while its supervisor is held, so that none is
// started in its place) is offline, with the advice to start the service, as before.
TEST_F(DesktopEndToEnd, AStoppedWorkerIsNotAnsweringAndAGoneOneIsOffline) {
  Process* started = nullptr;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(start_connected(started, window));
  Process& desktop = *started;
  const auto pids = service_started();
  ASSERT_TRUE(pids);
  // Whatever happens below, both run again before the fixture stops the service.
  ContinueOnExit resume_worker{pids->worker}, resume_supervisor{pids->supervisor};
  const std::string warning_banner = "#main-content > .banner.warning[role=status]";
  const std::string not_answering =
      "Protection service is running but not answering. Quenvor keeps trying.";

  ASSERT_EQ(::kill(pids->worker, SIGSTOP), 0);
  ASSERT_TRUE(shows(".topbar .connection", "Service not answering")) << log(0);
  EXPECT_TRUE(shows(warning_banner, "Protection service is not answering"));
  EXPECT_EQ(texts(warning_banner + " p"),
            std::vector<std::string>{"It is running but has not answered in time. Quenvor keeps "
                                     "trying; live protection status is unavailable until it "
                                     "answers."});
  for (const char* wrong :
       {"Service offline", "Protection service is offline", "Start quenvor-service"}) {
    EXPECT_FALSE(page_says(wrong)) << wrong;
  }
  EXPECT_EQ(json::write_compact(invoke("service_status")),
            R"({"rejected":)" + js(not_answering) + "}");
  EXPECT_TRUE(screenshot(window, "e2e-not-answering.png"));

  ASSERT_EQ(::kill(pids->worker, SIGCONT), 0);
  ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(0);
  EXPECT_EQ(texts(warning_banner), std::vector<std::string>{});

  // Gone: the supervisor held, the worker killed. No connection: offline, as ever.
  ASSERT_EQ(::kill(pids->supervisor, SIGSTOP), 0);
  ASSERT_EQ(::kill(pids->worker, SIGKILL), 0);
  resume_worker.pid = 0;
  ASSERT_TRUE(shows(".topbar .connection", "Service offline")) << log(0);
  EXPECT_TRUE(shows(warning_banner, "Start quenvor-service as your normal user."));
  EXPECT_FALSE(page_says("not answering"));
  EXPECT_TRUE(screenshot(window, "e2e-offline-worker-gone.png"));

  // The supervisor runs again and starts a new worker.
  ASSERT_EQ(::kill(pids->supervisor, SIGCONT), 0);
  ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(0);

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_TRUE(stop_service());
}

// A stray file in the vault that the worker cannot read as a record: the worker cannot assemble
// its status and names the file. The page shows that text as the worker gave it, not the advice
// to start a service that runs; while the worker finds a test file dropped into the watched
// folder, the page calls the service neither offline nor its monitoring inactive, and shows the
// monitoring state as unknown. It recovers once the file is gone, with the threat found.
TEST_F(DesktopEndToEnd, AStatusTheServiceCannotAssembleIsShownInTheServicesOwnWords) {
  const fs::path state = tmp / "state";
  const fs::path downloads = tmp / "home" / "Downloads";  // the folder the monitor watches
  const fs::path dropped = downloads / "dropped-sample.com";
  fs::create_directories(downloads);
  Process* started = nullptr;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(start_connected(started, window));
  Process& desktop = *started;
  ASSERT_TRUE(move_below_bubbles(window));  // the found file is announced once the status comes

  const auto [stray, text] = put_stray_record();
  const auto discovery = read_json_file<Discovery>(state / kDiscoveryFileName);
  ASSERT_TRUE(discovery);
  const e2e::HttpReply worker =
      e2e::http_request(static_cast<std::uint16_t>(discovery->port), "GET", "/v1/status",
                        {e2e::bearer(discovery->token)});
  EXPECT_EQ(worker.status, 500);
  EXPECT_EQ(worker.body, text);

  ASSERT_TRUE(shows(kMainAlert, text)) << log(0);

  // The monitor keeps working: a test file dropped now is found and saved as a pending threat.
  testkit::write_file(dropped, testkit::antivirus_test_file());
  const auto found = saved_threat_at(dropped);
  ASSERT_TRUE(found) << e2e::read_text(state / kStateFileName);
  EXPECT_EQ(found->status, "pending");
  expect_the_services_own_text(text);
  EXPECT_EQ(texts(".protection-hero .status-label"),
            std::vector<std::string>{"FILE MONITORING STATUS UNKNOWN"});
  EXPECT_TRUE(shows(".stats-grid .stat", "Pending detections unknown"));
  EXPECT_TRUE(screenshot(window, "e2e-status-report.png"));

  fs::remove(stray);
  ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(0);
  EXPECT_EQ(texts(kMainAlert), std::vector<std::string>{});
  EXPECT_TRUE(shows(".threat-list .record", dropped.string()));
  EXPECT_TRUE(screenshot(window, "e2e-status-report-repaired.png"));

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_TRUE(stop_service());
}

// The worker's text of a status it cannot assemble stays on the page after an action from the
// Quarantine page (a restore the worker carries out) for as long as the status reads fail with
// it, instead of leaving "Service offline" and the advice to connect a service that runs.
TEST_F(DesktopEndToEnd, TheServicesOwnTextStaysOnThePageAfterAnAction) {
  const fs::path downloads = tmp / "home" / "Downloads";
  const fs::path infected = downloads / "dropped-sample.com";
  const fs::path restored = tmp / "restored" / "sample.com";
  fs::create_directories(downloads);
  fs::create_directories(restored.parent_path());
  Process* started = nullptr;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(start_connected(started, window));
  Process& desktop = *started;
  ASSERT_TRUE(move_below_bubbles(window));

  ASSERT_NO_FATAL_FAILURE(quarantine_found_file(infected));

  // A stray record in the vault: every status read fails with the worker's text.
  const auto [stray, text] = put_stray_record();
  ASSERT_TRUE(shows(kMainAlert, text)) << log(0);

  // A restore from the Quarantine page, which the worker carries out.
  answer_dialogs(R"({"open": null, "save": )" + js(restored.string()) + "}");
  ASSERT_TRUE(click("#main-content .record", infected.string(), "Restore"));
  ASSERT_TRUE(wait_until([&] { return fs::exists(restored); }, kDeadline));
  ASSERT_TRUE(wait_until(
      [&] {
        return value_of(
                   "[...document.querySelectorAll('#main-content .record button')]"
                   ".every((b) => b.textContent.trim() !== 'Restore' || !b.disabled)") ==
               json::Value(true);
      },
      kDeadline));
  EXPECT_TRUE(shows(kMainAlert, text)) << log(0);
  expect_the_services_own_text(text);
  EXPECT_TRUE(screenshot(window, "e2e-status-report-after-restore.png"));

  // Gone once the status comes again.
  fs::remove(stray);
  ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(0);
  EXPECT_EQ(texts(kMainAlert), std::vector<std::string>{});

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_TRUE(stop_service());
}

// While the worker cannot assemble its status (a stray record in the vault), the Quarantine page
// and Settings say that the service cannot report them now, with the worker's own text, and
// never that the quarantine is empty: with the backups of an older status on screen, and after
// a new start of the desktop, which has never had a status.
TEST_F(DesktopEndToEnd, WhileTheServiceCannotGiveItsStatusThePagesSayWhatTheyCannotKnow) {
  const fs::path infected = tmp / "home" / "Downloads" / "dropped-sample.com";
  fs::create_directories(infected.parent_path());
  Process* started = nullptr;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(start_connected(started, window));
  ASSERT_TRUE(move_below_bubbles(window));
  ASSERT_NO_FATAL_FAILURE(quarantine_found_file(infected));
  EXPECT_TRUE(shows("nav .nav-count", "1"));

  // The backup of the status held stays, marked as last reported, uncounted.
  const auto [stray, text] = put_stray_record();
  ASSERT_TRUE(shows(kMainAlert, text)) << log(0);
  ASSERT_NO_FATAL_FAILURE(expect_unavailable_page("Quarantine", "#main-content .panel-heading h3",
                                                  "Backups last reported", text));
  EXPECT_TRUE(shows("#main-content .record", infected.string()));
  EXPECT_TRUE(screenshot(window, "e2e-unavailable-quarantine-held.png"));
  ASSERT_NO_FATAL_FAILURE(
      expect_unavailable_page("Settings", ".unavailable-panel h3", "Settings last reported", text));
  EXPECT_EQ(json::write_compact(
                value_of("[...document.querySelectorAll('form.settings-form button[type=submit]')]"
                         ".map((b) => b.disabled)")),
            "[true]");
  value_of("document.querySelector('.unavailable-panel').scrollIntoView({block: 'center'})");
  EXPECT_TRUE(screenshot(window, "e2e-unavailable-settings-held.png"));
  EXPECT_EQ(quit_from_tray(*started), 0) << log(0);

  // A new start of the desktop, whose page has never had a status: the backup is in the vault,
  // and neither page may call the quarantine empty.
  Process& again = start(kTestBuild, args());
  window = window_of(again.pid());
  ASSERT_NE(window, 0u) << log(1);
  ASSERT_TRUE(wait_until([&] { return mapped(window); }, kDeadline));
  ASSERT_TRUE(move_below_bubbles(window));
  ASSERT_TRUE(page_loaded("/index.html")) << log(1);
  ASSERT_TRUE(shows(kMainAlert, text)) << log(1);
  expect_the_services_own_text(text);
  ASSERT_NO_FATAL_FAILURE(expect_unavailable_page("Quarantine", "#main-content .empty h3",
                                                  "Backups cannot be listed now", text));
  EXPECT_EQ(texts("#main-content .record"), std::vector<std::string>{});
  EXPECT_TRUE(screenshot(window, "e2e-unavailable-quarantine.png"));
  ASSERT_NO_FATAL_FAILURE(expect_unavailable_page("Settings", ".unavailable-panel h3",
                                                  "Protection settings unavailable", text));
  EXPECT_EQ(texts("form.settings-form"), std::vector<std::string>{});
  value_of("document.querySelector('.unavailable-panel').scrollIntoView({block: 'center'})");
  EXPECT_TRUE(screenshot(window, "e2e-unavailable-settings.png"));

  // Once the status comes, the backup is listed and counted as usual.
  fs::remove(stray);
  ASSERT_TRUE(shows(".topbar .connection", "Local service connected")) << log(1);
  ASSERT_TRUE(click("nav", "", "Quarantine"));
  EXPECT_TRUE(shows("#main-content .record", infected.string()));
  EXPECT_TRUE(shows("nav .nav-count", "1"));
  EXPECT_EQ(texts("#main-content .service-report"), std::vector<std::string>{});

  EXPECT_EQ(quit_from_tray(again), 0) << log(1);
  EXPECT_TRUE(stop_service());
}

// More detections than the notification daemon holds notifications (it refuses a new one
// while it holds more than 20, and holds each until it is closed), each found and announced in
// a pass of its own: every one is announced, in the desktop's one notification, which each
// replaces naming the file new in its pass, and Settings shows no notification error.
TEST_F(DesktopEndToEnd, MoreDetectionsThanTheNotificationDaemonHoldsAreAllAnnounced) {
  NotifyMonitor notifications;
  ASSERT_TRUE(notifications.watching()) << notifications.error();
  const fs::path downloads = tmp / "home" / "Downloads";  // the folder the monitor watches
  fs::create_directories(downloads);
  Process* started = nullptr;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(start_connected(started, window));
  Process& desktop = *started;
  ASSERT_TRUE(move_below_bubbles(window));

  constexpr std::size_t kDetections = 22;
  const std::size_t calls_before = notifications.calls().size();
  const auto burst_file = [&](std::size_t k) {
    return downloads / ("burst-" + std::to_string(k) + ".com");
  };
  for (std::size_t k = 1; k <= kDetections; ++k) {
    SCOPED_TRACE(k);
    const fs::path dropped = burst_file(k);
    testkit::write_file(dropped, testkit::antivirus_test_file());
    const auto threat = threat_at(dropped, "pending");
    ASSERT_TRUE(threat) << json::write_compact(worker_status());
    const auto id = Uuid::parse(threat->find("id")->as_string());
    ASSERT_TRUE(id);
    // Announced before the next file comes, so each has a pass of its own.
    ASSERT_TRUE(wait_until([&] { return ledger_holds(*id); }, kDeadline))
        << "announced " << ledger_size() << "; notification error: " << notification_error();
  }
  EXPECT_EQ(notification_error(), "");

  // One notification, replaced by each announcement, which names the file new in its pass. The
  // bus monitor records the calls on a thread of its own, a moment after the desktop made them
  // (and saved its ledger): waited for until the last file is told of or found elsewhere.
  const auto calls_since = [&] {
    std::vector<NotifyCall> calls = notifications.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls_before));
    return calls;
  };
  const std::string last_name = burst_file(kDetections).filename().string();
  EXPECT_TRUE(wait_until(
      [&] {
        if (threats_elsewhere() > 0) return true;
        for (const NotifyCall& call : calls_since())
          if (call.body.find(last_name + " ") != std::string::npos) return true;
        return false;
      },
      kDeadline));
  std::vector<NotifyCall> calls = calls_since();
  std::vector<std::string> bodies;
  for (const NotifyCall& call : calls) bodies.push_back(call.body);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].replaces, 0u);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].replaces, 0u) << calls[i].body;
    EXPECT_EQ(calls[i].replaces, calls[1].replaces) << calls[i].body;
  }
  // Every file is named, except one that came in a pass with a threat found elsewhere.
  const std::size_t foreign = threats_elsewhere();
  std::size_t named = 0;
  for (std::size_t k = 1; k <= kDetections; ++k) {
    const std::string name = burst_file(k).filename().string();
    std::vector<std::string> telling;
    for (const NotifyCall& call : calls) {
      if (call.body.find(name + " ") != std::string::npos) telling.push_back(call.body);
    }
    ASSERT_LE(telling.size(), 1u) << ::testing::PrintToString(telling);
    if (telling.empty()) continue;
    EXPECT_EQ(telling[0], name + " \xC2\xB7 EICAR-Test-File. Open Quenvor to review this finding.");
    ++named;
  }
  EXPECT_GE(named + foreign, kDetections)
      << named << " named, " << foreign << " found elsewhere: " << ::testing::PrintToString(bodies);

  ASSERT_TRUE(click("nav", "", "Settings"));
  ASSERT_TRUE(shows(".desktop-preferences", "Background protection"));
  EXPECT_EQ(preference_alerts(), std::vector<std::string>{});
  EXPECT_TRUE(screenshot(window, "e2e-notifications-many.png"));

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_TRUE(stop_service());
}

// The notification daemon already holds as many notifications as it allows, all another
// program's: Settings says so in plain words, never with the bus error's name, the desktop asks
// the daemon again after growing pauses, and the threat is announced once the other program's
// notifications are closed.
TEST_F(DesktopEndToEnd, AFullNotificationDaemonIsShownInPlainWordsAndTheThreatAnnouncedLater) {
  NotifyMonitor notifications;
  ASSERT_TRUE(notifications.watching()) << notifications.error();
  const fs::path downloads = tmp / "home" / "Downloads";
  const fs::path dropped = downloads / "while-full.com";
  fs::create_directories(downloads);
  Process* started = nullptr;
  unsigned long window = 0;
  ASSERT_NO_FATAL_FAILURE(start_connected(started, window));
  Process& desktop = *started;
  ASSERT_TRUE(move_below_bubbles(window));
  ASSERT_TRUE(click("nav", "", "Settings"));
  ASSERT_TRUE(shows(".desktop-preferences", "Background protection"));

  // Filled by another program: 21 notifications, or as many as the daemon takes before it is
  // full (it may still hold some from the tests before), and the next one refused.
  std::vector<guint32> others;
  struct CloseOthers {
    std::vector<guint32>& ids;
    ~CloseOthers() {
      for (guint32 id : ids) close_as_another_program(id);
    }
  } close_others{others};
  const std::string full = "org.freedesktop.Notifications.MaxNotificationsExceeded";
  for (int n = 0; n < 21; ++n) {
    auto id = notify_as_another_program(n);
    if (!id) {
      ASSERT_EQ(id.error(), full);
      break;
    }
    others.push_back(*id);
  }
  const auto one_more = notify_as_another_program(21);
  ASSERT_FALSE(one_more) << "the daemon took a notification: it is not full";
  ASSERT_EQ(one_more.error(), full);

  testkit::write_file(dropped, testkit::antivirus_test_file());
  const auto threat = threat_at(dropped, "pending");
  ASSERT_TRUE(threat) << json::write_compact(worker_status());
  const auto threat_id = Uuid::parse(threat->find("id")->as_string());
  ASSERT_TRUE(threat_id);
  // The plain words for this detection, or for it and those found elsewhere meanwhile.
  const auto plain = [&](const std::string& text) {
    const std::size_t most = 1 + threats_elsewhere();
    for (std::size_t n = 1; n <= most; ++n) {
      const std::string which = n == 1 ? std::string("This detection was")
                                       : "These " + std::to_string(n) + " detections were";
      if (text ==
          "Could not show a threat notification: the desktop's notification service is "
          "already holding as many notifications as it allows. " +
              which + " not announced; Quenvor will try again shortly.")
        return true;
    }
    return false;
  };
  EXPECT_TRUE(wait_until([&] { return plain(notification_error()); }, kDeadline))
      << notification_error();
  EXPECT_TRUE(wait_until(
      [&] {
        const auto alerts = preference_alerts();
        return alerts.size() == 1 && plain(alerts[0]);
      },
      kDeadline))
      << ::testing::PrintToString(preference_alerts());
  EXPECT_EQ(json::write_compact(value_of("document.body.innerText.includes('GDBus')")), "false");
  EXPECT_EQ(ledger_size(), 0u);
  EXPECT_TRUE(screenshot(window, "e2e-notifications-full.png"));

  // While it stays full the desktop asks again after a pause that grows (2 s, then 4 s, then
  // 8 s, ...), not at every pass twice a second.
  const auto desktop_tries = [&] {
    std::vector<std::chrono::steady_clock::time_point> seen;
    for (const NotifyCall& call : notifications.calls()) {
      if (call.summary == "Quenvor: potential threat detected") seen.push_back(call.seen);
    }
    return seen;
  };
  ASSERT_TRUE(wait_until([&] { return desktop_tries().size() >= 4; }, kDeadline))
      << desktop_tries().size();
  const auto tries = desktop_tries();
  std::vector<double> pauses;  // in seconds
  for (std::size_t i = 1; i < 4; ++i)
    pauses.push_back(std::chrono::duration<double>(tries[i] - tries[i - 1]).count());
  EXPECT_GE(*std::min_element(pauses.begin(), pauses.end()), 1.0)
      << ::testing::PrintToString(pauses);
  EXPECT_GE(pauses[2], 4.0) << ::testing::PrintToString(pauses);
  EXPECT_EQ(ledger_size(), 0u);

  // Room made: the threat is announced at the desktop's next try, and the alert goes.
  for (guint32 id : others) close_as_another_program(id);
  others.clear();
  ASSERT_TRUE(wait_until([&] { return ledger_holds(*threat_id); }, kDeadline))
      << notification_error();
  const std::string told = notifications.calls().back().body;
  if (threats_elsewhere() == 0) {
    EXPECT_EQ(told,
              "while-full.com \xC2\xB7 EICAR-Test-File. Open Quenvor to review this finding.");
  } else {
    EXPECT_TRUE(told.starts_with("while-full.com \xC2\xB7 ") ||
                told.ends_with(" new findings need review. Open Quenvor to inspect or quarantine "
                               "them."))
        << told;
  }
  EXPECT_EQ(notification_error(), "");
  EXPECT_TRUE(wait_until([&] { return preference_alerts().empty(); }, kDeadline))
      << ::testing::PrintToString(preference_alerts());
  EXPECT_TRUE(screenshot(window, "e2e-notifications-room.png"));

  EXPECT_EQ(quit_from_tray(desktop), 0) << log(0);
  EXPECT_TRUE(stop_service());
}

}  // namespace
}  // namespace quenvor::desktop
