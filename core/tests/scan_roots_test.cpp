/*
 * Builds a fake machine inside a temporary folder: home, config, temp, a /proc with exe links, and
 * a mountinfo file. Its ScanLocations go to resolve_scan_roots, so Custom, Quick and Full requests
 * run without touching the real system. Custom paths are checked for count, absoluteness,
 * existence and a link at the root, then folded into canonical roots that do not overlap. Quick
 * ignores the request's paths and folds default_scan_roots. Full reads the mount table and keeps
 * local-disk mounts. One last test runs Full on the real system and checks only the form of its
 * answer.
 */
#include "quenvor/scan_roots.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using Paths = std::vector<fs::path>;

ScanRequest custom(Paths paths) { return ScanRequest{ScanKind::Custom, std::move(paths)}; }

// Success maps to the word "resolved", so an unexpected success shows up in the EXPECT_EQ output
// as a distinct string.
std::string error_of(const Result<Paths>& result) {
  return result ? std::string("resolved") : result.error().message();
}

// A fake machine: home, config folder, temp folder, /proc with exe links, and mountinfo,
// all inside one temporary folder.
struct FakeMachine {
  TempDir dir;
  // Resolved roots come back canonical, so every expected path is built from the canonical form of
  // the temporary folder.
  fs::path root = fs::canonical(dir.path());
  ScanLocations locations;
  // Each add_process takes the next number, so /proc entries never collide.
  int next_pid = 100;

  // Only home and proc are created here. Config, temp and mountinfo are just named, and each test
  // creates what it needs, so an absent folder is itself one of the cases tested.
  FakeMachine() {
    fs::create_directories(root / "home");
    fs::create_directories(root / "proc");
    locations.home = root / "home";
    locations.config_home = root / "home/.config";
    locations.temp_dir = root / "tmp";
    locations.proc_dir = root / "proc";
    locations.mountinfo = root / "mountinfo";
  }
  // A process whose /proc/<pid>/exe points at target.
  void add_process(const fs::path& target) {
    // The target need not exist, so the exe link may dangle the way a deleted program's does.
    const fs::path entry = root / "proc" / std::to_string(next_pid++);
    fs::create_directory(entry);
    fs::create_symlink(target, entry / "exe");
  }
  fs::path make_dir(const std::string& relative) {
    fs::create_directories(root / relative);
    return root / relative;
  }
  fs::path make_file(const std::string& relative) {
    fs::create_directories((root / relative).parent_path());
    testkit::write_file(root / relative, "x");
    return root / relative;
  }
};

TEST(CustomScanRoots, CountAndForm) {
  FakeMachine m;
  const fs::path a = m.make_dir("a");
  // Zero paths and 33 paths give the same message. 32 distinct folders are accepted and come back
  // in input order.
  EXPECT_EQ(error_of(resolve_scan_roots(custom({}), m.locations)), "Select 1–32 absolute paths");
  EXPECT_EQ(error_of(resolve_scan_roots(custom(Paths(33, a)), m.locations)),
            "Select 1–32 absolute paths");
  Paths many;
  for (int i = 0; i < 32; ++i) many.push_back(m.make_dir("many/" + std::to_string(i)));
  auto all = resolve_scan_roots(custom(many), m.locations);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(*all, many);

  // One relative path among absolute ones fails the whole request.
  EXPECT_EQ(error_of(resolve_scan_roots(custom({a, "relative/dir"}), m.locations)),
            "Scan paths must be absolute");
  // A missing path keeps its OS error number, ENOENT, and the message shows it as "os error 2".
  auto missing = resolve_scan_roots(custom({a, m.root / "missing"}), m.locations);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(CustomScanRoots, LinksAndOverlap) {
  FakeMachine m;
  const fs::path a = m.make_dir("a");
  const fs::path ab = m.make_dir("a/b");
  const fs::path c = m.make_dir("c");
  fs::create_directory_symlink(a, m.root / "link-to-a");

  // A root that is itself a directory link is refused outright.
  EXPECT_EQ(error_of(resolve_scan_roots(custom({m.root / "link-to-a"}), m.locations)),
            "Symlink roots are not allowed");
  // Only the path itself may not be a link; one on the way is resolved.
  auto through = resolve_scan_roots(custom({m.root / "link-to-a/b"}), m.locations);
  ASSERT_TRUE(through.has_value());
  EXPECT_EQ(*through, Paths{ab});

  // ab lies inside a and is dropped. The roots left keep the order in which they were given: c,
  // then a.
  auto folded = resolve_scan_roots(custom({ab, c, a}), m.locations);
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(*folded, (Paths{c, a}));
  // "a/./" and "c/../a" both normalise to a, and ab lies inside it, so four inputs fold into one
  // root.
  auto twice = resolve_scan_roots(custom({a, m.root / "a/./", ab, m.root / "c/../a"}), m.locations);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(*twice, Paths{a});
  // "a" and "ab" differ as names, not as prefixes of text.
  const fs::path a_b = m.make_dir("a-b");
  auto siblings = resolve_scan_roots(custom({a, a_b}), m.locations);
  ASSERT_TRUE(siblings.has_value());
  EXPECT_EQ(*siblings, (Paths{a, a_b}));
  // A single file is a root too.
  const fs::path file = m.make_file("c/file.bin");
  auto single = resolve_scan_roots(custom({file}), m.locations);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(*single, Paths{file});
}

TEST(QuickScanRoots, FakeHomeInOrder) {
  FakeMachine m;
  const fs::path downloads = m.make_dir("home/Downloads");
  const fs::path desktop = m.make_dir("home/Desktop");
  const fs::path autostart = m.make_dir("home/.config/autostart");
  const fs::path chromium = m.make_dir("home/.config/chromium/Default/Extensions");
  const fs::path firefox = m.make_dir("home/.mozilla/firefox");
  const fs::path temp = m.make_dir("tmp");
  const fs::path tool = m.make_file("opt/tool/bin/tool");
  const fs::path other = m.make_file("usr/bin/other");
  m.add_process(tool);
  m.add_process(other);
  m.add_process(tool);                               // same executable twice: one root
  m.add_process(m.make_file("home/Downloads/app"));  // inside an accepted folder: no root
  m.add_process(m.root / "usr/bin/gone (deleted)");  // a deleted executable: left out
  fs::create_directory(m.root / "proc/self");        // not a process

  // The six existing folders come first in a fixed order. Process executables follow: tool twice,
  // other, and the app in Downloads, which makes four. The deleted one and the "self" entry add
  // nothing.
  const Paths defaults = default_scan_roots(m.locations);
  ASSERT_EQ(defaults.size(), 10u);  // 6 folders, 4 readable executables (the order of /proc varies)
  EXPECT_EQ(Paths(defaults.begin(), defaults.begin() + 6),
            (Paths{downloads, desktop, autostart, chromium, firefox, temp}));

  // A Quick request ignores the paths it carries.
  ScanRequest quick{ScanKind::Quick, {m.root / "ignored"}};
  auto roots = resolve_scan_roots(quick, m.locations);
  ASSERT_TRUE(roots.has_value()) << roots.error().message();
  // 10 defaults fold to 8: the second tool goes as a duplicate, and Downloads/app goes because it
  // lies inside Downloads.
  ASSERT_EQ(roots->size(), 8u);
  EXPECT_EQ(Paths(roots->begin(), roots->begin() + 6),
            (Paths{downloads, desktop, autostart, chromium, firefox, temp}));
  EXPECT_NE(std::find(roots->begin(), roots->end(), tool), roots->end());
  EXPECT_NE(std::find(roots->begin(), roots->end(), other), roots->end());
}

TEST(QuickScanRoots, LinkedDownloadsFailsAndNothingFoundFails) {
  FakeMachine m;
  // With nothing under the fake home and no processes, Quick has no roots and fails instead of
  // returning an empty list.
  EXPECT_EQ(error_of(resolve_scan_roots(ScanRequest{ScanKind::Quick, {}}, m.locations)),
            "No accessible scan locations");

  const fs::path elsewhere = m.make_dir("elsewhere");
  // One linked default folder fails the whole Quick request; it is not just left out.
  fs::create_directory_symlink(elsewhere, m.root / "home/Downloads");
  EXPECT_EQ(error_of(resolve_scan_roots(ScanRequest{ScanKind::Quick, {}}, m.locations)),
            "Symlink roots are not allowed");
}

TEST(FullScanRoots, LocalDiskMountsFromMountinfo) {
  FakeMachine m;
  const fs::path disk = m.make_dir("mnt/disk");
  const fs::path nested = m.make_dir("mnt/disk/nested");
  const fs::path usb = m.make_dir("media/usb stick");
  const fs::path pool = m.make_dir("tank");
  const fs::path proc = m.make_dir("fake-proc");
  const fs::path share = m.make_dir("share");
  // Builds one mountinfo line: mount id, parent id, major:minor, root, the mount point with spaces
  // written as \040, options and an optional field, then "-" followed by the fs type, source and
  // super options given in tail.
  auto line = [](int id, const fs::path& point, const std::string& tail) {
    std::string escaped;
    for (char c : point.string()) escaped += (c == ' ') ? std::string("\\040") : std::string(1, c);
    return std::to_string(id) + " 1 8:1 / " + escaped + " rw,relatime shared:1 - " + tail + "\n";
  };
  testkit::write_file(
      m.locations.mountinfo,
      line(21, proc, "proc proc rw") + line(22, nested, "ext4 /dev/sda2 rw") +
          line(23, disk, "ext4 /dev/sda1 rw") + line(24, usb, "vfat /dev/sdb1 rw,fmask=0022") +
          line(25, share, "nfs4 server:/export rw") + line(26, pool, "zfs tank rw,xattr") +
          line(27, m.root / "run", "tmpfs tmpfs rw") + "garbage line\n");

  auto mounts = read_mount_table(m.locations.mountinfo);
  ASSERT_TRUE(mounts.has_value());
  // Seven entries: the garbage line is dropped without failing the read. Order follows the file,
  // so index 3 is the USB mount, with \040 turned back into a space.
  ASSERT_EQ(mounts->size(), 7u);
  EXPECT_EQ((*mounts)[3].mount_point, usb);
  EXPECT_EQ((*mounts)[3].fs_type, "vfat");
  // Not local disks: the pseudo file system, the network share and the RAM file system.
  Paths not_local;
  for (const MountEntry& mount : *mounts) {
    if (!mount.local_disk) not_local.push_back(mount.mount_point);
  }
  // proc, nfs4 and tmpfs count as not local; ext4, vfat and zfs do.
  EXPECT_EQ(not_local, (Paths{proc, share, m.root / "run"}));

  ScanRequest full{ScanKind::Full, {m.root / "ignored"}};
  auto roots = resolve_scan_roots(full, m.locations);
  ASSERT_TRUE(roots.has_value()) << roots.error().message();
  // The nested mount is folded into disk, which keeps its own place. The non-local mounts and the
  // request's path are left out.
  EXPECT_EQ(*roots, (Paths{disk, usb, pool}));
}

TEST(FullScanRoots, RealMachine) {
  // Whatever this machine mounts: either a canonical list of roots or the refusal.
  auto roots = resolve_scan_roots(ScanRequest{ScanKind::Full, {}}, ScanLocations::from_system());
  if (!roots) {
    EXPECT_EQ(roots.error().message(), "No accessible scan locations");
    return;
  }
  // However this machine mounts its disks, each root returned is already canonical.
  for (const fs::path& root : *roots) EXPECT_EQ(fs::canonical(root), root);
}

}  // namespace
}  // namespace quenvor
