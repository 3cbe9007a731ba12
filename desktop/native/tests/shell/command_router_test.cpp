/*
 * Tests of CommandRouter, built from an application context with the embedded assets, fake dialogs
 * and a fake dispatcher that record each request and answer at once, and the shell version
 * "2.50.6". Each test sends a command key with JSON arguments from a call site and expects exactly
 * one reply, either a JSON text or an error message. Together they check that keys outside the
 * table are refused before anything runs, that agent commands need a dispatcher, the identity
 * answers, event listening, dialog argument checks, and how a save dialog's title marks hidden
 * characters in a file name.
 */
#include "shell/command_router.h"

#include <gtest/gtest.h>

namespace quenvor::desktop {
namespace {

namespace fs = std::filesystem;

// Records every options value and calls done synchronously with the preset answer; both answers
// start empty, which the router reports as "null".
class FakeDialogs final : public FileDialogs {
 public:
  void open(const OpenDialogOptions& options,
            std::function<void(std::optional<std::vector<fs::path>>)> done) override {
    opened.push_back(options);
    done(open_answer);
  }
  void save(const SaveDialogOptions& options,
            std::function<void(std::optional<fs::path>)> done) override {
    saved.push_back(options);
    done(save_answer);
  }
  std::vector<OpenDialogOptions> opened;
  std::vector<SaveDialogOptions> saved;
  std::optional<std::vector<fs::path>> open_answer;
  std::optional<fs::path> save_answer;
};

class FakeDispatcher final : public CommandDispatcher {
 public:
  // Records every name and compact argument text, even for names it then declines; returning false
  // without calling reply makes the router answer "Command <name> not found" itself, as the
  // service_action case shows.
  bool dispatch(std::string_view name, const json::Value& args, CommandReply reply) override {
    calls.emplace_back(name, json::write_compact(args));
    if (name != "service_status") return false;
    reply(std::string(R"({"version":"0.1.4"})"));
    return true;
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

struct Router : ::testing::Test {
  ApplicationContext context = build_app_context(AssetStore(embedded_asset_table()));
  FakeDialogs dialogs;
  EventListeners listeners;
  FakeDispatcher dispatcher;
  // The version string given here is what plugin:app|shell_version returns.
  CommandRouter router{context, dialogs, listeners, "2.50.6"};
  // The default call site: window and label "main" with a default origin, which the table accepts;
  // the same window with a remote origin is refused.
  CallSite main{"main", "main", {}};

  // Parses args with value(), so the test's JSON must be valid. Counts replies and expects exactly
  // one during handle, which holds because the fakes answer synchronously; with no reply the
  // result is the error "no reply".
  CommandResult call(std::string_view key, std::string_view args = "{}",
                     const CallSite* site = nullptr) {
    std::optional<CommandResult> result;
    int replies = 0;
    router.handle(key, json::parse(args).value(), site ? *site : main, [&](CommandResult r) {
      ++replies;
      result = std::move(r);
    });
    EXPECT_EQ(replies, 1) << key;
    return result.value_or(std::unexpected(std::string("no reply")));
  }
};

// The key check is case-sensitive ("Service_status") and also refuses the empty key. A known key
// is refused from a remote origin, and a dialog key from another window. The empty call lists show
// that nothing reached the dispatcher or the dialogs.
TEST_F(Router, RefusesKeysOutsideTheTableBeforeAnythingRuns) {
  router.set_dispatcher(&dispatcher);
  for (const char* key :
       {"plugin:window|close", "plugin:notification|notify", "plugin:autostart|enable",
        "Service_status", "plugin:dialog|message", "unknown_command", ""}) {
    EXPECT_EQ(call(key), std::unexpected("Command " + std::string(key) + " not allowed by ACL"))
        << key;
  }
  const CallSite remote{"main", "main", {CallOrigin::Kind::Remote, "https://example.com/"}};
  EXPECT_EQ(call("service_status", "{}", &remote),
            std::unexpected(std::string("Command service_status not allowed by ACL")));
  const CallSite other{"settings", "settings", {}};
  EXPECT_EQ(call("plugin:dialog|open", R"({"options":{}})", &other),
            std::unexpected(std::string("Command plugin:dialog|open not allowed by ACL")));
  EXPECT_TRUE(dispatcher.calls.empty());
  EXPECT_TRUE(dialogs.opened.empty());
}

// Before set_dispatcher an agent command gets its own "not available" error rather than an ACL
// refusal.
TEST_F(Router, PassesTheDesktopCommandsToTheAgent) {
  EXPECT_EQ(call("service_status"),
            std::unexpected(std::string(
                "Command service_status is not available before the desktop has started")));
  router.set_dispatcher(&dispatcher);
  EXPECT_EQ(call("service_status"), std::string(R"({"version":"0.1.4"})"));
  EXPECT_EQ(call("service_action", R"({"action":{"action":"pause_scan"}})"),
            std::unexpected(std::string("Command service_action not found")));
  // The declined command still reached the dispatcher, with its arguments forwarded in compact
  // form.
  EXPECT_EQ(dispatcher.calls.back(),
            std::make_pair(std::string("service_action"),
                           std::string(R"({"action":{"action":"pause_scan"}})")));
  // Arguments that are not an object are refused with an "Invalid arguments" message.
  EXPECT_EQ(call("service_status", "[]"),
            std::unexpected(std::string(
                "Invalid arguments for service_status: the arguments must be an object")));
}

TEST_F(Router, AnswersIdentityQueriesAndNotImplementedForTheRest) {
  EXPECT_EQ(call("plugin:app|name"), std::string(R"("Quenvor")"));
  EXPECT_EQ(call("plugin:app|version"), std::string(R"("0.1.4")"));
  EXPECT_EQ(call("plugin:app|identifier"), std::string(R"("org.quenvor.desktop")"));
  EXPECT_EQ(call("plugin:app|shell_version"), std::string(R"("2.50.6")"));
  EXPECT_EQ(call("plugin:app|bundle_type"), std::string("null"));
  for (const char* key :
       {"plugin:webview|internal_toggle_devtools", "plugin:image|from_path", "plugin:tray|new",
        "plugin:menu|new", "plugin:event|emit", "plugin:event|emit_to", "plugin:window|title",
        "plugin:app|register_listener", "plugin:path|resolve_directory"}) {
    EXPECT_EQ(call(key), std::unexpected("Command " + std::string(key) + " is not implemented"))
        << key;
  }
}

TEST_F(Router, SubscribesAndUnsubscribesEvents) {
  // A handler of 8.0 counts as the whole number 8, while -1, 1.5 and a missing handler are
  // refused. Each listen returns a new listener id as text, which unlisten takes back as eventId.
  const auto first = call("plugin:event|listen",
                          R"({"event":"service-error","target":{"kind":"Any"},"handler":7})");
  const auto second = call("plugin:event|listen",
                           R"({"event":"service-error","target":{"kind":"Any"},"handler":8.0})");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  ASSERT_EQ(listeners.of("service-error").size(), 2u);
  EXPECT_EQ(listeners.of("service-error")[1].handler, 8u);

  EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"service-error","eventId":)" + *first + "}"),
            std::string("null"));
  ASSERT_EQ(listeners.of("service-error").size(), 1u);
  EXPECT_EQ(std::to_string(listeners.of("service-error")[0].id), *second);
  // Unlistening an id under a different event name still answers "null" but leaves the
  // service-error listener in place.
  EXPECT_EQ(call("plugin:event|unlisten", R"({"event":"threat-alert","eventId":)" + *second + "}"),
            std::string("null"));
  EXPECT_EQ(listeners.of("service-error").size(), 1u);

  // Refused cases: a space in the event name, an empty name, a target kind other than Any, and the
  // handler cases above; none of them adds a listener.
  for (const char* bad : {R"({"event":"a b","target":{"kind":"Any"},"handler":1})",
                          R"({"event":"","target":{"kind":"Any"},"handler":1})",
                          R"({"event":"x","target":{"kind":"Window"},"handler":1})",
                          R"({"event":"x","target":{"kind":"Any"},"handler":-1})",
                          R"({"event":"x","target":{"kind":"Any"},"handler":1.5})",
                          R"({"event":"x","target":{"kind":"Any"}})"}) {
    const auto refused = call("plugin:event|listen", bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("Invalid arguments for plugin:event|listen: "))
        << refused.error();
  }
  EXPECT_EQ(listeners.of("x").size(), 0u);
}

TEST_F(Router, OpensAndSavesThroughTheDialogs) {
  EXPECT_EQ(call("plugin:dialog|open", R"({"options":{}})"), std::string("null"));
  dialogs.open_answer = std::vector<fs::path>{"/home/u/a b", "/home/u/c"};
  EXPECT_EQ(
      call(
          "plugin:dialog|open",
          R"({"options":{"multiple":true,"directory":true,"title":"Pick","defaultPath":"/home/u"}})"),
      std::string(R"(["/home/u/a b","/home/u/c"])"));
  const OpenDialogOptions& options = dialogs.opened.back();
  EXPECT_TRUE(options.multiple);
  EXPECT_TRUE(options.directory);
  EXPECT_EQ(options.title, "Pick");
  EXPECT_EQ(options.default_path, fs::path("/home/u"));
  EXPECT_EQ(call("plugin:dialog|open", R"({"options":{"multiple":false,"title":null}})"),
            std::string(R"("/home/u/a b")"));

  // A chosen path that is not valid UTF-8 (byte 0xff) gives an error instead of a path.
  dialogs.open_answer = std::vector<fs::path>{"/home/u/\xff"};
  EXPECT_EQ(call("plugin:dialog|open", R"({"options":{}})"),
            std::unexpected(std::string("path contains invalid UTF-8 characters")));

  EXPECT_EQ(call("plugin:dialog|save", R"({"options":{"title":"Restore to"}})"),
            std::string("null"));
  dialogs.save_answer = fs::path("/home/u/restored.txt");
  EXPECT_EQ(
      call("plugin:dialog|save", R"({"options":{"defaultPath":"/home/u/x.txt","filters":[]}})"),
      std::string(R"("/home/u/restored.txt")"));
  EXPECT_EQ(dialogs.saved.back().default_path, fs::path("/home/u/x.txt"));

  // The open count taken before the malformed calls and compared after shows that arguments are
  // checked before any dialog opens.
  const std::size_t opened = dialogs.opened.size();
  for (const auto& [key, args] : std::vector<std::pair<const char*, const char*>>{
           {"plugin:dialog|open", "{}"},
           {"plugin:dialog|open", R"({"options":[]})"},
           {"plugin:dialog|open", R"({"options":{"multiple":"yes"}})"},
           {"plugin:dialog|open", R"({"options":{"defaultPath":3}})"},
           {"plugin:dialog|save", R"({"options":{"title":false}})"}}) {
    const auto refused = call(key, args);
    ASSERT_FALSE(refused) << args;
    EXPECT_TRUE(refused.error().starts_with("Invalid arguments for " + std::string(key) + ": "))
        << refused.error();
  }
  EXPECT_EQ(dialogs.opened.size(), opened);
}

// The name a save dialog fills in may hide or move text; the title then names the file
// visibly, and the name filled in stays the raw one.
TEST_F(Router, ASaveDialogNamesADisguisedFileVisiblyInItsTitle) {
  // Contains an em dash, so a visible non-ASCII title alone does not trigger marking.
  const std::string restore = "Restore file \u2014 restored files may be detected again";
  struct Case {
    std::string options;
    std::optional<std::string> title;
    std::optional<fs::path> default_path;
  };
  // Each case gives the options, the title the dialog should get and its default path. Hidden or
  // moving characters in the file name (U+202E, a newline, U+2029, U+200B, U+2067) appear in the
  // title as ⟨U+XXXX⟩ after the given title and ": ", or alone with no title. Hebrew letters are
  // not marked, and neither is an override that sits only in a directory name.
  const Case cases[] = {
      {R"({"title":")" + restore + R"(","defaultPath":"/home/u/invoice_\u202egpj.sh"})",
       restore + ": invoice_\u27e8U+202E\u27e9gpj.sh", fs::path("/home/u/invoice_\u202egpj.sh")},
      {R"({"title":"Save","defaultPath":"/home/u/two\nlines\u2029\u200b.txt"})",
       "Save: two\u27e8U+000A\u27e9lines\u27e8U+2029\u27e9\u27e8U+200B\u27e9.txt",
       fs::path("/home/u/two\nlines\u2029\u200b.txt")},
      {R"({"defaultPath":"/home/u/a\u2067b"})", "a\u27e8U+2067\u27e9b",
       fs::path("/home/u/a\u2067b")},
      // Nothing to disguise: the title as given.
      {R"({"title":")" + restore + R"(","defaultPath":"/home/u/\u05e7\u05d5\u05d1\u05e5.pdf"})",
       restore, fs::path("/home/u/\u05e7\u05d5\u05d1\u05e5.pdf")},
      {R"({"title":"Save","defaultPath":"/home/\u202eu/"})", "Save", fs::path("/home/\u202eu/")},
      {R"({"title":"Save"})", "Save", std::nullopt},
      {R"({"defaultPath":"/home/u/x.txt"})", std::nullopt, fs::path("/home/u/x.txt")},
  };
  for (const Case& c : cases) {
    // save_answer is never set in this test, so each save answers "null"; the recorded options
    // carry the marked title and the raw default path.
    ASSERT_EQ(call("plugin:dialog|save", R"({"options":)" + c.options + "}"), std::string("null"))
        << c.options;
    EXPECT_EQ(dialogs.saved.back().title, c.title) << c.options;
    EXPECT_EQ(dialogs.saved.back().default_path, c.default_path) << c.options;
  }
}

}  // namespace
}  // namespace quenvor::desktop
