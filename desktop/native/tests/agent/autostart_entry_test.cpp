// The XDG autostart entry: its Exec line for awkward program paths, what desktop-file-validate
// says of it, and enable / disable / is_enabled on a real folder.
#include "agent/autostart_entry.h"

#include <glib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace quenvor::desktop {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// The program path with a space, a double quote and a percent sign (and the other characters
// the quoting rules name); the same without the percent sign.
const fs::path kAwkward = "/opt/My Apps/\"Q\" 100%/a$b`c\\d/quenvor-desktop";
const fs::path kAwkwardNoPercent = "/opt/My Apps/\"Q\" 100/a$b`c\\d=e/quenvor-desktop";

// desktop-file-validate's verdict on a file: its exit status and output.
std::pair<int, std::string> validate(const fs::path& file) {
  const std::string command = "desktop-file-validate '" + file.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Polls for a file for up to 30 s.
bool appears(const fs::path& file) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool have_validator() { return std::system("command -v desktop-file-validate >/dev/null") == 0; }

TEST(AutostartEntry, ExecLineQuotesThePathAsTheDesktopEntryRulesSay) {
  EXPECT_EQ(*autostart_exec_line("/usr/bin/quenvor-desktop"),
            R"("/usr/bin/quenvor-desktop" --background)");
  EXPECT_EQ(*autostart_exec_line(kAwkwardNoPercent),
            R"("/opt/My Apps/\"Q\" 100/a\$b\`c\\d=e/quenvor-desktop" --background)");
  // GLib's launcher looks for the first word's program before "%%" becomes "%": a path with
  // "%" goes to the shell as an argument.
  EXPECT_EQ(*autostart_exec_line(kAwkward),
            R"(/bin/sh -c "exec \"\$0\" --background" )"
            R"("/opt/My Apps/\"Q\" 100%%/a\$b\`c\\d/quenvor-desktop")");
  EXPECT_FALSE(autostart_exec_line("relative/quenvor-desktop"));
  EXPECT_FALSE(autostart_exec_line(std::string("/opt/bad\xff/quenvor-desktop")));
  EXPECT_EQ(autostart_exec_line("/opt/line\nbreak/q").error().message(),
            "Start at login cannot name this program: its path holds a control character");

  // The key file adds its own escaping on top: each backslash doubled.
  const std::string text = *autostart_entry_text(kAwkward);
  EXPECT_NE(text.find(R"(Exec=/bin/sh -c "exec \\"\\$0\\" --background" )"
                      R"("/opt/My Apps/\\"Q\\" 100%%/a\\$b\\`c\\\\d/quenvor-desktop")"),
            std::string::npos)
      << text;
}

TEST(AutostartEntry, DesktopFileValidateAcceptsTheEntry) {
  if (!have_validator()) {
    if (testkit::under_ci()) FAIL() << "desktop-file-validate missing under CI";
    GTEST_SKIP() << "desktop-file-validate (desktop-file-utils) is not installed";
  }
  TempDir dir;
  for (const fs::path& program :
       {fs::path("/usr/bin/quenvor-desktop"), kAwkward, kAwkwardNoPercent}) {
    XdgAutostartEntry entry(dir / "autostart", program);
    ASSERT_TRUE(entry.enable());
    const auto [status, output] = validate(entry.entry_path());
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output.find("error"), std::string::npos) << output;
  }
}

TEST(AutostartEntry, EnableWritesAPrivateEntryThatPointsAtThisProgram) {
  TempDir dir;
  XdgAutostartEntry entry(dir / "config" / "autostart", kAwkward);
  EXPECT_EQ(entry.is_enabled(), false);  // neither the folder nor the entry exists
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(entry.entry_path(), dir / "config" / "autostart" / "org.quenvor.desktop.desktop");
  EXPECT_EQ(testkit::mode_of(entry.entry_path()), 0600u);
  EXPECT_EQ(entry.is_enabled(), true);
  ASSERT_TRUE(entry.enable());  // again: replaced in place
  EXPECT_EQ(entry.is_enabled(), true);

  // GLib reads the Exec line back to the same arguments (a launcher's view).
  GKeyFile* key_file = g_key_file_new();
  ASSERT_TRUE(
      g_key_file_load_from_file(key_file, entry.entry_path().c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(key_file, "Desktop Entry", "Exec", nullptr);
  EXPECT_STREQ(exec, R"(/bin/sh -c "exec \"\$0\" --background" )"
                     R"("/opt/My Apps/\"Q\" 100%%/a\$b\`c\\d/quenvor-desktop")");
  g_free(exec);
  g_key_file_free(key_file);

  // The same entry seen by another program is not that program's registration.
  XdgAutostartEntry other(dir / "config" / "autostart", "/usr/bin/quenvor-desktop");
  EXPECT_EQ(other.is_enabled(), false);

  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(fs::exists(entry.entry_path()));
  EXPECT_EQ(entry.is_enabled(), false);
  EXPECT_TRUE(entry.disable());  // already gone
}

// What a session does with the entry: GLib's launcher (as `gio launch` and the sessions use
// it) loads it and starts the program, at a plain path and at one holding a space, a double
// quote, a dollar sign, a backquote, a backslash, an equals sign and a percent sign.
TEST(AutostartEntry, GLibsLauncherStartsTheProgramWithBackground) {
  TempDir dir;
  const fs::path marker = dir / "marker";
  setenv("QUENVOR_TEST_MARKER", marker.c_str(), 1);
  for (const fs::path& folder : {dir / "bin", dir / "My Apps" / "\"Q\" 100%" / "a$b`c\\d=e"}) {
    fs::create_directories(folder);
    const fs::path program = folder / "quenvor-desktop";
    // Writes its argv to the marker, whole or not at all.
    testkit::write_file(program,
                        "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$QUENVOR_TEST_MARKER.tmp\"\n"
                        "mv \"$QUENVOR_TEST_MARKER.tmp\" \"$QUENVOR_TEST_MARKER\"\n");
    fs::permissions(program, fs::perms::owner_all);
    XdgAutostartEntry entry(dir / "autostart", program);
    ASSERT_TRUE(entry.enable());
    EXPECT_EQ(entry.is_enabled(), true) << program;
    fs::remove(marker);

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.entry_path().c_str());
    ASSERT_NE(info, nullptr) << "GLib cannot load the entry for " << program << ":\n"
                             << testkit::read_file(entry.entry_path());
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    EXPECT_TRUE(launched) << (error ? error->message : "");
    if (error != nullptr) g_error_free(error);
    g_object_unref(info);
    ASSERT_TRUE(appears(marker)) << program;
    EXPECT_EQ(testkit::read_file(marker), program.string() + "\n--background\n");
  }
}

TEST(AutostartEntry, EntriesItDidNotWriteDoNotCountAsEnabled) {
  TempDir dir;
  const fs::path program = "/usr/bin/quenvor-desktop";
  XdgAutostartEntry entry(dir.path(), program);
  const fs::path file = entry.entry_path();
  struct Case {
    const char* what;
    std::string content;
    bool enabled;
  };
  const Case cases[] = {
      {"ours",
       "[Desktop Entry]\nType=Application\nName=Q\nExec=\"/usr/bin/quenvor-desktop\" "
       "--background\n",
       true},
      {"unquoted is read the same", "[Desktop Entry]\nExec=/usr/bin/quenvor-desktop --background\n",
       true},
      {"hidden by the user",
       "[Desktop Entry]\nExec=/usr/bin/quenvor-desktop --background\nHidden=true\n", false},
      {"without --background", "[Desktop Entry]\nExec=/usr/bin/quenvor-desktop\n", false},
      {"with more arguments",
       "[Desktop Entry]\nExec=/usr/bin/quenvor-desktop --background --data-dir /x\n", false},
      {"no Exec", "[Desktop Entry]\nName=Q\n", false},
      {"not a key file", "garbage", false},
  };
  for (const Case& c : cases) {
    testkit::write_file(file, c.content);
    EXPECT_EQ(entry.is_enabled(), c.enabled) << c.what;
  }
  fs::remove(file);
  testkit::write_file(dir / "real.desktop", cases[0].content);
  fs::create_symlink(dir / "real.desktop", file);
  EXPECT_EQ(entry.is_enabled(), false);
  ASSERT_TRUE(entry.enable());  // the link itself is replaced, not its target
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(testkit::read_file(dir / "real.desktop"), cases[0].content);
}

TEST(AutostartEntry, ForThisProgramUsesTheConfigFolderAndTheRunningProgram) {
  TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto entry = XdgAutostartEntry::for_this_program();
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->entry_path(), dir / "autostart" / "org.quenvor.desktop.desktop");
  ASSERT_TRUE(entry->enable());
  EXPECT_NE(testkit::read_file(entry->entry_path())
                .find("Exec=\"" + fs::canonical("/proc/self/exe").string() + "\" --background"),
            std::string::npos);
}

}  // namespace
}  // namespace quenvor::desktop
