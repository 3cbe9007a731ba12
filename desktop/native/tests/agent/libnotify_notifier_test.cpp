// The libnotify notifier against a fake notification service written for this test: it owns
// org.freedesktop.Notifications on a private session bus (ctest runs this program under
// dbus-run-session) and records every Notify call. No display is needed.
#include "agent/libnotify_notifier.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace quenvor::desktop {
namespace {

// The introspection data registered with GDBus for the four methods and their signatures; on_call
// relies on it to read Notify's arguments by position.
constexpr const char* kInterfaceXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// The first five Notify arguments as the fake recorded them; actions, hints and timeout are not
// kept.
struct NotifyCall {
  std::string app_name;
  guint32 replaces = 0;
  std::string icon;
  std::string summary;
  std::string body;
};

// How the fake service refuses every Notify call, when it does.
struct Refusal {
  // The D-Bus error name returned to the caller, which is what the notifier's classification is
  // tested against.
  std::string name;
  std::string message;
};

// Runs on a thread of its own with its own main context and bus connection. Gives each new
// notification the next id and a replacement of one it was given the same id.
class FakeNotificationService {
 public:
  // Blocks until the service thread has either taken the bus name or failed, so owns_name has its
  // final answer once construction returns.
  FakeNotificationService(std::vector<std::string> capabilities,
                          std::optional<Refusal> refusal = std::nullopt)
      : capabilities_(std::move(capabilities)), refusal_(std::move(refusal)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return state_ != State::Starting; });
  }
  // Quitting the loop lets run release the name and close its connection on its own thread before
  // that thread is joined.
  ~FakeNotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  // state_ is read without the lock, because once the constructor's wait returns, settle never
  // changes it again.
  bool owns_name() const { return state_ == State::Owner; }
  // Returns a copy taken under the lock, because on_call appends from the service thread; closes
  // works the same way.
  std::vector<NotifyCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<guint32> closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  // Starting until the bus answers the name request, then Owner or Failed for the rest of the
  // object's life.
  enum class State { Starting, Owner, Failed };

  // The new context is made thread-default before the connection is opened, so name callbacks and
  // method calls are dispatched by this thread's loop and not by the test thread.
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // Resolves the session bus address and opens a private connection to it; a missing address or
    // a failed connection leaves bus null, and the service settles as Failed.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* bus =
        address == nullptr
            ? nullptr
            : g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
    guint owner = 0;
    if (bus != nullptr) {
      // Static, so the table outlives the registration that points to it; only method calls are
      // handled, with no property getter or setter.
      static const GDBusInterfaceVTable vtable = {
          &FakeNotificationService::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      // The acquired and lost callbacks settle the state, which is what releases the constructor's
      // wait.
      owner = g_bus_own_name_on_connection(
          bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<FakeNotificationService*>(self)->settle(State::Owner);
          },
          [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<FakeNotificationService*>(self)->settle(State::Failed);
          },
          this, nullptr);
    } else {
      settle(State::Failed);
    }
    // Blocks until the destructor quits the loop; every D-Bus call to the fake is served inside
    // this run.
    g_main_loop_run(loop_);
    // Cleanup runs on the service thread after the loop stops: the name is released and the
    // connection closed before the context they dispatch on is popped and freed.
    if (owner != 0) g_bus_unown_name(owner);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Only the first outcome counts, so a later lost callback cannot turn an Owner back into Failed.
  void settle(State state) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Starting) state_ = state;
    }
    changed_.notify_all();
  }

  // Serves every method call on the service thread; an unknown method gets an empty reply.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer user) {
    auto* self = static_cast<FakeNotificationService*>(user);
    const std::string name = method;
    if (name == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      for (const auto& c : self->capabilities_) g_variant_builder_add(&caps, "s", c.c_str());
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "quenvor", "1", "1.2"));
    } else if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // &s borrows the strings from parameters without copying them; they become std::string
      // copies when the call is recorded.
      g_variant_get_child(parameters, 0, "&s", &app);
      g_variant_get_child(parameters, 1, "u", &replaces);
      g_variant_get_child(parameters, 2, "&s", &icon);
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      // A refused Notify is neither recorded nor given an id.
      if (self->refusal_) {
        g_dbus_method_invocation_return_dbus_error(invocation, self->refusal_->name.c_str(),
                                                   self->refusal_->message.c_str());
        return;
      }
      guint32 id = 0;
      {
        std::lock_guard lock(self->mutex_);
        self->calls_.push_back({app, replaces, icon, summary, body});
        // A replacement keeps the id it names if that id was already issued, and any other value,
        // 0 included, takes the next id. Example: after ids 1 and 2, replaces 1 returns 1 and
        // next_id_ stays 3, while replaces 9 returns 3.
        id = replaces != 0 && replaces < self->next_id_ ? replaces : self->next_id_++;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get_child(parameters, 0, "u", &id);
      {
        std::lock_guard lock(self->mutex_);
        self->closes_.push_back(id);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  std::vector<std::string> capabilities_;
  std::optional<Refusal> refusal_;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  std::vector<NotifyCall> calls_;
  std::vector<guint32> closes_;
  // Ids start at 1 because a replaces value of 0 in Notify asks for a new notification.
  guint32 next_id_ = 1;
  // Set by run before anything can settle the state, so the destructor always finds a loop to
  // quit.
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// Each test gets a fresh notifier. Without a session bus address the test is skipped, or fails
// when CI is "true".
class LibnotifyNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
        FAIL() << "no session bus: run under dbus-run-session";
      }
      GTEST_SKIP() << "no session bus: run under dbus-run-session";
    }
  }
  // Created before any fake service exists, so the notifier has to find the service when it shows,
  // not when it is constructed.
  LibnotifyNotifier notifier;
};

// Formats a failure for assertion messages as the kind's number followed by the detail.
std::string describe(const NotificationFailure& failure) {
  return "failure " + std::to_string(static_cast<int>(failure.kind)) + ": " + failure.detail;
}

TEST_F(LibnotifyNotifierTest, BodyIsMarkupEscapedWhenTheServerAnnouncesBodyMarkup) {
  FakeNotificationService service({"body", "body-markup", "actions"});
  // Fails instead of continuing if something else on this bus already owns the notification name.
  ASSERT_TRUE(service.owns_name());
  auto shown =
      notifier.show("Quenvor: potential threat detected",
                    "<b>evil</b>&co.exe \u00b7 Rule. Open Quenvor to review this finding.");
  ASSERT_TRUE(shown) << describe(shown.error());
  ASSERT_EQ(service.calls().size(), 1u);
  const NotifyCall call = service.calls()[0];
  EXPECT_EQ(call.app_name, "Quenvor");
  // A first show asks for a new notification rather than replacing one.
  EXPECT_EQ(call.replaces, 0u);
  EXPECT_EQ(call.summary, "Quenvor: potential threat detected");
  // The server announced body-markup, so <, > and & in the body arrive as entities, while the
  // summary and app name arrive unchanged.
  EXPECT_EQ(call.body,
            "&lt;b&gt;evil&lt;/b&gt;&amp;co.exe \u00b7 Rule. Open Quenvor to review this finding.");
}

TEST_F(LibnotifyNotifierTest, BodyIsSentAsItIsToAServerWithoutMarkup) {
  FakeNotificationService service({"body"});
  ASSERT_TRUE(service.owns_name());
  // With only the body capability, the same characters pass through untouched.
  ASSERT_TRUE(notifier.show("Quenvor notification test", "<b>plain</b> & text"));
  ASSERT_EQ(service.calls().size(), 1u);
  EXPECT_EQ(service.calls()[0].body, "<b>plain</b> & text");
}

// The service's id comes back from show, goes out with a replacement, and closes it.
TEST_F(LibnotifyNotifierTest, ANotificationIsReplacedAndClosedByTheServicesId) {
  FakeNotificationService service({"body"});
  ASSERT_TRUE(service.owns_name());
  auto first = notifier.show("Quenvor: potential threat detected", "one");
  ASSERT_TRUE(first) << describe(first.error());
  // Id 0 would mean a new notification if passed back as a replacement, so a shown notification
  // needs a nonzero id.
  EXPECT_NE(*first, 0u);
  auto second = notifier.show("Quenvor: potential threat detected", "two", *first);
  ASSERT_TRUE(second) << describe(second.error());
  // The fake answers with the replaced id, and show returns the service's answer, so the id stays
  // the same across replacements.
  EXPECT_EQ(*second, *first);
  ASSERT_EQ(service.calls().size(), 2u);
  EXPECT_EQ(service.calls()[1].replaces, *first);
  EXPECT_EQ(service.calls()[1].body, "two");
  notifier.close(*first);
  // The check runs right after close and expects the fake to have recorded the id by then.
  EXPECT_EQ(service.closes(), std::vector<guint32>{*first});
}

// A refusal is told by the service's error name, and its own words never carry that name.
TEST_F(LibnotifyNotifierTest, TheServicesRefusalIsClassified) {
  using Kind = NotificationFailure::Kind;
  struct Case {
    Refusal refusal;
    NotificationFailure expected;
  };
  // The standard MaxNotificationsExceeded name becomes ServiceFull with no detail, even though the
  // service sent a message. Another name becomes Refused and keeps the service's message as the
  // detail.
  const Case cases[] = {
      {{"org.freedesktop.Notifications.MaxNotificationsExceeded",
        "Exceeded maximum number of notifications"},
       {Kind::ServiceFull, {}}},
      {{"org.quenvor.Test.Refused", "Do not disturb is on"},
       {Kind::Refused, "Do not disturb is on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal.name);
    // A new fake for each case; the previous one is destroyed at the end of its iteration, which
    // releases the name before the next one claims it.
    FakeNotificationService service({"body"}, c.refusal);
    ASSERT_TRUE(service.owns_name());
    auto shown = notifier.show("Quenvor notification test", "body");
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), c.expected) << describe(shown.error());
  }
}

TEST_F(LibnotifyNotifierTest, WithoutANotificationServiceShowFailsAsSuch) {
  // Before any fake is created nothing owns the notification name, so show reports NoService
  // rather than NoSessionBus.
  auto shown = notifier.show("Quenvor notification test", "body");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), (NotificationFailure{NotificationFailure::Kind::NoService, {}}))
      << describe(shown.error());
  notifier.close(7);  // nothing to close it with: no fault
  // A service that appears later is used by the next show.
  FakeNotificationService service({"body"});
  ASSERT_TRUE(service.owns_name());
  EXPECT_TRUE(notifier.show("Quenvor notification test", "body"));
}

TEST_F(LibnotifyNotifierTest, WithoutASessionBusShowFailsAsSuch) {
  // Copied before setenv overwrites it; SetUp has already made sure the variable is set.
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quenvor-test-bus", 1), 0);
  auto shown = notifier.show("Quenvor notification test", "body");
  // Restored before any assertion, because a failing ASSERT returns from the test and would leave
  // the unusable address in place for later tests.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), (NotificationFailure{NotificationFailure::Kind::NoSessionBus, {}}))
      << describe(shown.error());
}

}  // namespace
}  // namespace quenvor::desktop
