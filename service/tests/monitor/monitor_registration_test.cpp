// Watch registration and the handling of the facility's deliveries.
#include <gtest/gtest.h>

#include "monitor/watch_registration.h"
#include "monitor/watcher_thread.h"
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
  // Each warning names its folder as configured.
  EXPECT_EQ(registration->warnings,
            (std::vector<std::string>{
                (dir / "link").string() + ": A configured watch root became a symlink",
                (dir / "missing").string() + ": No such file or directory (os error 2)"}));

  // Watches that could not be placed come after the path failures, naming their folders.
  facility.with([&](auto& s) { s.refused_roots.insert(a); });
  registration = register_watches(facility, {dir / "a", dir / "gone"}, sender, signals);
  ASSERT_TRUE(registration);
  EXPECT_TRUE(registration->roots.empty());
  EXPECT_EQ(registration->warnings,
            (std::vector<std::string>{
                (dir / "gone").string() + ": No such file or directory (os error 2)",
                a.string() + ": watch refused"}));

  facility.with([](auto& s) { s.refuse_create = true; });
  auto refused = register_watches(facility, {dir / "a"}, sender, signals);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "fake facility refused");
}

// A folder's name is whoever made it's choice: a warning shows it on one line and whole, with
// control characters escaped and invalid UTF-8 replaced, both where the path is refused and
// where its watch fails.
TEST(WatchRegistration, AWarningShowsItsFolderOnOneLine) {
  TempDir dir;
  const std::string base = dir.path().string() + "/";
  const std::string missing = ": No such file or directory (os error 2)";
  struct Case {
    std::string name;
    std::string warning;  // after `base`
  };
  const std::vector<Case> cases{
      {"two\nlines", "two\\nlines" + missing},
      {"tab\tbell\x07"
       "del\x7f",
       "tab\\tbell\\u{7}del\\u{7f}" + missing},
      {"next\xc2\x85line", "next\\u{85}line" + missing},
      {"bad\xff"
       "byte",
       "bad\xef\xbf\xbd"
       "byte" +
           missing},
      {std::string("nul\0end", 7), "nul\\0end: Invalid argument (os error 22)"},
      // A backslash is escaped too, so that no name passes for an escape; a ';' is, so that no
      // name passes for the end of its entry in a list joined with "; ".
      {"back\\slash", "back\\\\slash" + missing},
      {"fake\\u{7}escape", "fake\\\\u{7}escape" + missing},
      {"a" + missing + "; " + base + "b", "a" + missing + "\\u{3b} " + base + "b" + missing},
  };
  FakeFacility facility;
  auto [sender, receiver] = make_path_change_channel();
  auto signals = std::make_shared<MonitorSignals>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    auto registration = register_watches(facility, {base + c.name}, sender, signals);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->warnings, std::vector<std::string>{base + c.warning});
  }

  // An existing folder whose name is not UTF-8 is refused, and one that cannot be watched
  // fails at its watch; each is named.
  const fs::path not_utf8 = base + "raw\xfe";
  const fs::path refused = base + "refused\r";
  fs::create_directories(not_utf8);
  fs::create_directories(refused);
  facility.with([&](auto& s) { s.refused_roots.insert(fs::canonical(refused)); });
  auto registration = register_watches(facility, {not_utf8, refused}, sender, signals);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->warnings,
            (std::vector<std::string>{
                base + "raw\xef\xbf\xbd: path contains invalid UTF-8 characters",
                fs::canonical(dir.path()).string() + "/refused\\r: watch refused"}));
}

// The watcher's error names the unavailable folders, cut to 500 characters: each kind of
// escape in a folder's name is placed to start at every offset around the cut, and the cut
// never leaves a part of it.
TEST(WatchRegistration, TheUnavailableFoldersTextIsCutBetweenEscapes) {
  TempDir dir;
  const std::string base = dir.path().string() + "/";
  const std::string missing = ": No such file or directory (os error 2)";
  const std::string prefix(kWatchFoldersUnavailablePrefix);
  constexpr std::size_t kCut = 500;
  FakeFacility facility;
  auto [sender, receiver] = make_path_change_channel();
  auto signals = std::make_shared<MonitorSignals>();
  struct Form {
    std::string raw;
    std::string escaped;
  };
  for (const Form& form : std::vector<Form>{{"\\", "\\\\"},
                                            {"\n", "\\n"},
                                            {";", "\\u{3b}"},
                                            {"\x1b", "\\u{1b}"},
                                            {"\xc2\x85", "\\u{85}"}}) {
    for (std::size_t at = kCut - form.escaped.size() - 1; at <= kCut; ++at) {
      // The escape starts at character `at` of the whole text (names of at most 100 bytes).
      std::string head(at - prefix.size() - base.size(), 'x');
      for (std::size_t i = 99; i < head.size(); i += 100) head[i] = '/';
      const fs::path folder = base + head + form.raw + "end";
      SCOPED_TRACE(form.escaped + " at " + std::to_string(at));
      auto registration = register_watches(facility, {folder, base + "other"}, sender, signals);
      ASSERT_TRUE(registration);
      const std::string whole =
          prefix + base + head + form.escaped + "end" + missing + "; " + base + "other" + missing;
      ASSERT_EQ(whole.substr(at, form.escaped.size()), form.escaped);
      const std::string expected =
          at + form.escaped.size() <= kCut ? whole.substr(0, kCut) : whole.substr(0, at);
      EXPECT_EQ(unavailable_folders_error(registration->warnings), expected);
    }
  }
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
            std::vector<std::string>{(dir / "missing").string() +
                                     ": No such file or directory (os error 2)"});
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
