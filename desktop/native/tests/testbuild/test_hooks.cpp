/*
 * Builds the test build's ShellExtensions from environment variables, all driven through files in
 * the hook folder. File dialogs are either replaced by AnsweringDialogs or left real.
 * AnsweringDialogs logs each call and answers from a JSON file it reads afresh every time. With
 * real dialogs, record_shown_dialog finds the shown dialog window and record_when_loaded polls it
 * until its folder is known. Every web view prints console output to stdout and becomes the target
 * of one process-wide EvalHook. Its 50 ms poll picks up eval scripts and runs them, and
 * on_evaluated writes each result whole. Heap objects made per dialog or per script are freed by
 * their last callback.
 */
#include "testbuild/test_hooks.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "agent/agent_host.h"
#include "quenvor/json.h"

namespace quenvor::desktop {

namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string, not an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whole or not at all: the test reads results as soon as they appear.
void write_whole(const fs::path& path, const std::string& text) {
  // g_file_set_contents writes a temporary file and renames it over the target, so a reader sees
  // either nothing or the full text. A write error is dropped.
  g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
}

std::string json_text(std::string_view s) { return json::write_compact(json::Value(s)); }

class AnsweringDialogs final : public FileDialogs {
 public:
  explicit AnsweringDialogs(fs::path dir) : dir_(std::move(dir)) {}

  // Logs the call before answering, and calls done before returning.
  void open(const OpenDialogOptions& options,
            std::function<void(std::optional<std::vector<fs::path>>)> done) override {
    json::Value logged = json::Value::object();
    logged.add("directory", options.directory);
    logged.add("multiple", options.multiple);
    logged.add("title", options.title ? json::Value(*options.title) : json::Value());
    logged.add("defaultPath",
               options.default_path ? json::Value(options.default_path->string()) : json::Value());
    record("open", logged);
    const json::Value answer = answer_for("open");
    // A string answers with one path. An array keeps only its strings, so [] selects nothing
    // rather than cancelling. Null, a missing key or anything else cancels.
    if (answer.is_string()) return done(std::vector<fs::path>{answer.as_string()});
    if (!answer.is_array()) return done(std::nullopt);
    std::vector<fs::path> paths;
    for (const json::Value& p : answer.as_array()) {
      if (p.is_string()) paths.emplace_back(p.as_string());
    }
    done(std::move(paths));
  }

  void save(const SaveDialogOptions& options,
            std::function<void(std::optional<fs::path>)> done) override {
    json::Value logged = json::Value::object();
    logged.add("title", options.title ? json::Value(*options.title) : json::Value());
    logged.add("defaultPath",
               options.default_path ? json::Value(options.default_path->string()) : json::Value());
    record("save", logged);
    const json::Value answer = answer_for("save");
    // Only a string answers a save; an array or anything else cancels.
    if (answer.is_string()) return done(fs::path(answer.as_string()));
    done(std::nullopt);
  }

 private:
  json::Value answer_for(std::string_view dialog) const {
    // The file is read on every call, so a test can change the answers between dialogs. An
    // unparsable or missing file gives the same empty Value as a missing key, which cancels.
    auto answers = json::parse(read_all(dir_ / "dialog-answers.json"));
    if (!answers) return {};
    const json::Value* answer = answers->find(dialog);
    return answer ? *answer : json::Value();
  }

  void record(std::string_view dialog, json::Value options) const {
    json::Value line = json::Value::object();
    line.add("dialog", dialog);
    line.add("options", std::move(options));
    // The file is opened per record and closed at the end of the statement, so each line is on
    // disk when the call returns.
    std::ofstream(dir_ / "dialog-calls.jsonl", std::ios::app) << json::write_compact(line) << "\n";
  }

  fs::path dir_;
};

// One shown dialog being watched until its folder has loaded.
struct ShownDialog {
  fs::path dir;
  std::string title;
  GtkFileChooser* chooser = nullptr;  // the dialog window, ref'd
  int polls_left = 100;               // 5 s in 50 ms steps
};

// Polled every 50 ms. polls_left counts down from 100 before each wait, so a folder that stays
// null is given up after the 100th call and recorded as null. The ShownDialog and its reference on
// the dialog are released once the line is written.
gboolean record_when_loaded(gpointer data) {
  auto* shown = static_cast<ShownDialog*>(data);
  gchar* folder = gtk_file_chooser_get_current_folder(shown->chooser);
  // GTK settles the folder after a look at it; "Recent" has none at all.
  if (folder == nullptr && --shown->polls_left > 0) return G_SOURCE_CONTINUE;
  json::Value line = json::Value::object();
  line.add("title", shown->title);
  line.add("folder", folder ? json::Value(folder) : json::Value());
  g_free(folder);
  if (gtk_file_chooser_get_action(shown->chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gchar* name = gtk_file_chooser_get_current_name(shown->chooser);
    line.add("name", name ? json::Value(name) : json::Value());
    g_free(name);
  }
  std::ofstream(shown->dir / "dialog-shown.jsonl", std::ios::app)
      << json::write_compact(line) << "\n";
  g_object_unref(shown->chooser);
  delete shown;
  return G_SOURCE_REMOVE;
}

// The dialog as it opened: its title, its current folder and, when saving, the file name
// filled in. Read from the dialog window itself, which the native dialog keeps to itself.
void record_shown_dialog(const fs::path& dir, GtkFileChooser* native) {
  // The title belongs to the native dialog; it is copied into the ShownDialog below.
  const char* title = gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(native));
  GtkFileChooser* chooser = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    GtkWindow* window = GTK_WINDOW(w->data);
    // Matches a visible file chooser window by its title. When several match, the last one in the
    // list wins, and a null title matches none.
    if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
        title != nullptr && g_strcmp0(gtk_window_get_title(window), title) == 0)
      chooser = GTK_FILE_CHOOSER(window);
  }
  g_list_free(windows);
  if (chooser == nullptr) return;
  // The reference is held until record_when_loaded finishes, so the window cannot be freed while
  // the poll still uses it.
  g_object_ref(chooser);
  g_timeout_add(50, record_when_loaded, new ShownDialog{dir, title, chooser});
}

// Runs the scripts the test leaves in the hook folder in the newest web view; while there is
// none (its window was destroyed), they wait for the next.
struct EvalHook {
  fs::path dir;
  // The newest web view, or null while none exists; scripts wait in the folder in the meantime.
  WebKitWebView* view = nullptr;
  // Ids of scripts that have started and not yet been answered; poll_requests adds them and
  // on_evaluated removes them.
  std::set<std::string> running;
};

struct EvalCall {
  // Allocated per script and owned by the pending call until on_evaluated frees it.
  EvalHook* hook;
  std::string id;
};

// A script that returns 3 writes {"ok":3}, and one that returns nothing writes {"ok":null}. A
// thrown exception or a failed call writes {"error":...} with the message as a JSON string.
void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalCall> call(static_cast<EvalCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  std::string text;
  if (value == nullptr) {
    text = "{\"error\":" + json_text(error ? error->message : "unknown failure") + "}";
    if (error) g_error_free(error);
  } else {
    // This local name hides the json_text function for the rest of the block.
    char* json_text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    text = "{\"ok\":" + std::string(json_text ? json_text : "null") + "}";
    g_free(json_text);
    g_object_unref(value);
  }
  write_whole(call->hook->dir / ("result-" + call->id + ".json"), text);
  call->hook->running.erase(call->id);
}

// Runs every 50 ms for the life of the process.
gboolean poll_requests(gpointer data) {
  auto* hook = static_cast<EvalHook*>(data);
  if (hook->view == nullptr) return G_SOURCE_CONTINUE;
  std::error_code ec;
  // A missing folder sets ec and yields no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(hook->dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("eval-") || !name.ends_with(".js")) continue;
    // Strips "eval-" and ".js": "eval-7.js" has size 9, so substr(5, 1) gives "7".
    const std::string id = name.substr(5, name.size() - 8);
    const std::string body = read_all(entry.path());
    // The file is removed before the script runs, so the next poll does not start it twice.
    fs::remove(entry.path(), ec);
    hook->running.insert(id);
    // No arguments are passed, and WebKit runs the body as that of an async function, so the
    // script may use await.
    webkit_web_view_call_async_javascript_function(
        hook->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
        nullptr, on_evaluated, new EvalCall{hook, id});
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

ShellExtensions test_build_extensions() {
  const char* dir = std::getenv("QUENVOR_TEST_HOOK_DIR");
  // When the variable is unset or empty, no extensions are filled in.
  if (dir == nullptr || *dir == '\0') return {};
  const fs::path hook_dir(dir);
  ShellExtensions extensions;
  const char* real_dialogs = std::getenv("QUENVOR_TEST_REAL_DIALOGS");
  // Only the exact value "1" keeps the real dialogs.
  if (real_dialogs != nullptr && std::string_view(real_dialogs) == "1") {
    extensions.on_file_dialog_shown = [hook_dir](GtkFileChooser* chooser) {
      record_shown_dialog(hook_dir, chooser);
    };
  } else {
    extensions.file_dialogs = [hook_dir] { return std::make_unique<AnsweringDialogs>(hook_dir); };
  }
  // The relayed actions' time-out, in milliseconds, in place of the program's 40 s.
  const char* action_timeout = std::getenv("QUENVOR_TEST_ACTION_TIMEOUT_MS");
  if (action_timeout != nullptr) {
    const std::string_view text(action_timeout);
    long ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // The whole text must parse and be positive. "250" gives 250 ms, while "250ms", "0" or ""
    // leave the agent factory unset.
    if (error == std::errc() && end == text.data() + text.size() && ms > 0) {
      AgentOptions options;
      options.action_timeout = std::chrono::milliseconds(ms);
      extensions.create_agent = [options](const AgentSettings& settings, EventSink& events) {
        return create_desktop_agent(settings, events, options);
      };
    }
  }
  extensions.on_web_view = [hook_dir](WebKitWebView* view) {
    // Applies to every web view, not only the first.
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view),
                                                                TRUE);
    // One hook for the process's life, made with the first web view.
    static EvalHook* const hook = [&] {
      auto* made = new EvalHook{hook_dir, nullptr, {}};
      g_timeout_add(50, poll_requests, made);
      return made;
    }();
    // Each new view takes over, so scripts go to the newest one.
    hook->view = view;
    // Clears the target only if the destroyed view is still the current one, so losing an older
    // view after a newer one arrived changes nothing. The hook is never freed, so the handler's
    // data stays valid.
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
                       auto* hook = static_cast<EvalHook*>(data);
                       if (GTK_WIDGET(hook->view) == gone) hook->view = nullptr;
                     }),
                     hook);
  };
  return extensions;
}

}  // namespace quenvor::desktop
