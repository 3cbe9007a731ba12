// Watch registration and the handling of the facility's deliveries.
#include <gtest/gtest.h>

#include "monitor/watch_registration.h"
#include "support/monitor_support.h"

namespace quenvor {
namespace {

using namespace monitor_test;
using testkit::TempDir;

struct Counts {
  std::uint64_t rewatch, dropped, reconcile;
  bool operator==(const Counts&) const = default;
};
Counts counts(const MonitorSignals& s) {
  return {s.rewatch_requests.load(), s.dropped_events.load(), s.reconcile_requests.load()};
}

TEST(WatchRegistration, CanonicalRootsWarningsAndDuplicates) {
  TempDir dir;
  fs::create_directories(dir / "a" / "inbox");
  fs::create_directories(dir / "target");
  fs::create_directory_symlink(dir / "target", dir / "link");
  const fs::path a = fs::canonical(dir / "a");
  FakeFacility facility;
  auto [sender, receiver] = make_path_change_channel();
  auto signals = std::make_shared<MonitorSignals>();
  auto registration = register_watches(
      facility,
      {dir / "a", dir / "a/", dir / "a/.", dir / "link", dir / "missing", dir / "a" / "inbox"},
      sender, signals);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->roots, (std::vector<fs::path>{a, a / "inbox"}));
  EXPECT_EQ(registration->warnings,
            (std::vector<std::string>{"A configured watch root became a symlink",
                                      "No such file or directory (os error 2)"}));

  // Step 4 failures come after the path failures.
  facility.with([&](auto& s) { s.refused_roots.insert(a); });
  registration = register_watches(facility, {dir / "a", dir / "gone"}, sender, signals);
  ASSERT_TRUE(registration);
  EXPECT_TRUE(registration->roots.empty());
  EXPECT_EQ(registration->warnings,
            (std::vector<std::string>{"No such file or directory (os error 2)",
                                      "watch refused for " + a.string()}));

  facility.with([](auto& s) { s.refuse_create = true; });
  auto refused = register_watches(facility, {dir / "a"}, sender, signals);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "fake facility refused");
}

TEST(WatchRegistration, ARetryLooksOnlyAtTheFoldersItLacks) {
  TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "locked");
  const fs::path a = fs::canonical(dir / "a");
  const fs::path locked = fs::canonical(dir / "locked");
  FakeFacility facility;
  facility.with([&](auto& s) { s.refused_roots.insert(locked); });
  auto [sender, receiver] = make_path_change_channel();
  auto signals = std::make_shared<MonitorSignals>();
  auto registration = register_watches(
      facility, {dir / "locked", dir / "a", dir / "missing", dir / "a/"}, sender, signals);
  ASSERT_TRUE(registration);
  ASSERT_EQ(registration->roots, std::vector<fs::path>{a});
  ASSERT_EQ(registration->identities.size(), 1u);
  auto placed = [&] { return facility.with([](auto& s) { return s.placed; }); };
  auto created = [&] { return facility.with([](auto& s) { return s.created; }); };

  // Nothing changed: only the folder that could not be watched is tried again, on the
  // registration's own watcher; the warnings stay.
  const auto warnings = registration->warnings;
  auto retried = retry_registration(*registration, facility, sender, signals);
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, RetryResult::Unchanged);
  EXPECT_EQ(placed(), (std::vector<fs::path>{locked, a, locked}));
  EXPECT_EQ(created(), 1);
  EXPECT_EQ(registration->warnings, warnings);

  // It can be watched now: added before the root held, in configuration order.
  facility.with([](auto& s) { s.refused_roots.clear(); });
  retried = retry_registration(*registration, facility, sender, signals);
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, RetryResult::RootsAdded);
  EXPECT_EQ(registration->roots, (std::vector<fs::path>{locked, a}));
  EXPECT_EQ(registration->identities.size(), 2u);
  EXPECT_EQ(registration->warnings,
            std::vector<std::string>{"No such file or directory (os error 2)"});
  EXPECT_EQ(created(), 1);

  // The missing folder appears: a folder no watch was made for, so a registration is needed;
  // the one in force is left as it was.
  fs::create_directories(dir / "missing");
  const auto placed_before = placed();
  retried = retry_registration(*registration, facility, sender, signals);
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, RetryResult::NeedsRegistration);
  EXPECT_EQ(registration->roots, (std::vector<fs::path>{locked, a}));
  EXPECT_EQ(placed(), placed_before);
  EXPECT_EQ(created(), 1);
}

TEST(WatchRegistration, WithoutAWatcherARetryNeedsANewOneAndKeepsItOnlyWithARoot) {
  TempDir dir;
  fs::create_directories(dir / "locked");
  const fs::path locked = fs::canonical(dir / "locked");
  FakeFacility facility;
  facility.with([&](auto& s) { s.refused_roots.insert(locked); });
  auto [sender, receiver] = make_path_change_channel();
  auto signals = std::make_shared<MonitorSignals>();
  auto registration = register_watches(facility, {dir / "locked"}, sender, signals);
  ASSERT_TRUE(registration);
  registration->watcher.reset();  // as the watcher thread holds a registration without roots

  facility.with([](auto& s) { s.refuse_create = true; });
  auto refused = retry_registration(*registration, facility, sender, signals);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "fake facility refused");

  facility.with([](auto& s) { s.refuse_create = false; });
  auto retried = retry_registration(*registration, facility, sender, signals);
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, RetryResult::Unchanged);
  EXPECT_EQ(registration->watcher, nullptr);
  EXPECT_EQ(facility.with([](auto& s) { return s.alive; }), 0);

  facility.with([](auto& s) { s.refused_roots.clear(); });
  retried = retry_registration(*registration, facility, sender, signals);
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, RetryResult::RootsAdded);
  EXPECT_NE(registration->watcher, nullptr);
  EXPECT_EQ(registration->roots, std::vector<fs::path>{locked});
  EXPECT_TRUE(registration->warnings.empty());
}

TEST(WatchRegistration, TheReplacedWatcherGoesBeforeTheNewWatchesAndStaysOnFailure) {
  TempDir dir;
  fs::create_directories(dir / "a");
  FakeFacility facility;
  facility.with([&](auto& s) {
    s.watch_cost[fs::canonical(dir / "a")] = 60;
    s.watch_limit = 100;
  });
  auto [sender, receiver] = make_path_change_channel();
  auto signals = std::make_shared<MonitorSignals>();
  auto in_force = register_watches(facility, {dir / "a"}, sender, signals);
  ASSERT_TRUE(in_force);

  facility.with([](auto& s) { s.refuse_create = true; });
  ASSERT_FALSE(register_watches(facility, {dir / "a"}, sender, signals, &in_force->watcher));
  EXPECT_NE(in_force->watcher, nullptr);

  facility.with([](auto& s) { s.refuse_create = false; });
  auto next = register_watches(facility, {dir / "a"}, sender, signals, &in_force->watcher);
  ASSERT_TRUE(next);
  EXPECT_EQ(in_force->watcher, nullptr);
  EXPECT_EQ(next->roots, std::vector<fs::path>{fs::canonical(dir / "a")});
  EXPECT_EQ(facility.with([](auto& s) { return s.peak_watches; }), 60);
}

TEST(WatchRegistration, EventTable) {
  const fs::path root = "/w/root";
  auto make_state = [&](PathChangeSender sender) {
    return WatchHandlerState{{root}, std::make_shared<MonitorSignals>(), std::move(sender)};
  };
  auto event = [](ChangeKind kind, std::vector<fs::path> paths, ModifyKind modify = ModifyKind::Any,
                  bool rescan = false) {
    return WatchDelivery(ChangeEvent{kind, modify, std::move(paths), rescan});
  };
  struct Case {
    const char* name;
    WatchDelivery delivery;
    Counts expected;
    std::size_t queued;
  } cases[] = {
      {"error", std::unexpected(Error("lost")), {1, 1, 1}, 0},
      {"remove of a root", event(ChangeKind::Remove, {"/w/root/"}), {1, 1, 1}, 0},
      {"remove of a file", event(ChangeKind::Remove, {"/w/root/f"}), {0, 0, 0}, 0},
      {"rename naming a root",
       event(ChangeKind::Modify, {"/w/root", "/w/root2"}, ModifyKind::Name),
       {1, 1, 1},
       2},
      {"rename of a file",
       event(ChangeKind::Modify, {"/w/root/a", "/w/root/b"}, ModifyKind::Name),
       {0, 0, 0},
       2},
      {"create", event(ChangeKind::Create, {"/w/root/f"}), {0, 0, 0}, 1},
      {"modify data", event(ChangeKind::Modify, {"/w/root/f"}, ModifyKind::Data), {0, 0, 0}, 1},
      {"any", event(ChangeKind::Any, {"/w/root/f"}), {0, 0, 0}, 1},
      {"access", event(ChangeKind::Access, {"/w/root/f"}), {0, 0, 0}, 0},
      {"other", event(ChangeKind::Other, {"/w/root/f"}), {0, 0, 0}, 0},
      {"rescan", event(ChangeKind::Other, {}, ModifyKind::Any, true), {0, 1, 1}, 0},
      {"rescan on create",
       event(ChangeKind::Create, {"/w/root/f"}, ModifyKind::Any, true),
       {0, 1, 1},
       1},
  };
  for (auto& c : cases) {
    auto [sender, receiver] = make_path_change_channel();
    auto state = make_state(sender);
    handle_watch_event(state, std::move(c.delivery));
    EXPECT_EQ(counts(*state.signals), c.expected) << c.name;
    EXPECT_EQ(receiver.size(), c.queued) << c.name;
  }

  // A full queue: each path that does not fit is one lost change; the others are still tried.
  auto [sender, receiver] = make_path_change_channel(2);
  auto state = make_state(sender);
  handle_watch_event(
      state, event(ChangeKind::Create, {"/w/root/1", "/w/root/2", "/w/root/3", "/w/root/4"}));
  EXPECT_EQ(counts(*state.signals), (Counts{0, 2, 2}));
  receiver.close();
  handle_watch_event(state, event(ChangeKind::Create, {"/w/root/5"}));
  EXPECT_EQ(counts(*state.signals), (Counts{0, 3, 3}));
}

}  // namespace
}  // namespace quenvor
