#include "agent/autostart_entry.h"

#include <glib.h>

#include <memory>
#include <system_error>
#include <vector>

#include "quenvor/file_probe.h"
#include "quenvor/process.h"
#include "quenvor/safe_file.h"
#include "quenvor/state_dir.h"
#include "quenvor/utf8_text.h"

namespace quenvor::desktop {
namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;
// An entry is a few hundred bytes; anything much larger is not ours.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
struct GFree {
  void operator()(gchar* s) const { g_free(s); }
};
struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The Exec value's field codes: "%%" is a literal percent sign. Our entries hold no other
// code; one that does is left as it is and so never matches this program.
std::string expand_percent(std::string_view exec) {
  std::string out;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    out.push_back(exec[i]);
    if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
  }
  return out;
}

// The program and arguments an Exec value starts, split by the Desktop Entry quoting rules
// (those of a shell's double quotes); nothing when the value does not parse.
std::optional<std::vector<std::string>> exec_arguments(std::string_view exec) {
  const std::string expanded = expand_percent(exec);
  gchar** raw = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), nullptr, &raw, nullptr)) return std::nullopt;
  std::unique_ptr<gchar*, StrvFree> argv(raw);
  std::vector<std::string> out;
  for (gchar** arg = argv.get(); *arg != nullptr; ++arg) out.emplace_back(*arg);
  return out;
}

// A word of the Exec value in double quotes: ", `, $ and \ escaped by a backslash and every
// % doubled, as the Desktop Entry rules say.
std::string exec_quote(std::string_view word) {
  std::string quoted = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// The script of the shell form: run the path given as its $0 with "--background".
constexpr std::string_view kShellStart = "exec \"$0\" --background";

// What an entry of ours starts for `program`, in either form.
bool starts_program(const std::vector<std::string>& argv, const std::string& program) {
  return argv == std::vector<std::string>{program, "--background"} ||
         argv == std::vector<std::string>{"/bin/sh", "-c", std::string(kShellStart), program};
}

}  // namespace

Result<std::string> autostart_exec_line(const std::filesystem::path& program) {
  const std::string& path = program.native();
  const std::string cannot = "Start at login cannot name this program: ";
  if (!path.starts_with('/')) return fail(cannot + "its path is not absolute");
  if (!is_valid_utf8(path)) return fail(cannot + "its path is not valid UTF-8");
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return fail(cannot + "its path holds a control character");
  }
  const std::string quoted = exec_quote(path);
  if (path.find('%') == std::string::npos) return quoted + " --background";
  // GLib's launcher (and so the sessions that use it) looks for the program named by the
  // first word before it expands "%%", and finds none at a path holding "%". A shell named
  // first starts it instead: the expanded path reaches it as an argument.
  return "/bin/sh -c " + exec_quote(kShellStart) + " " + quoted;
}

Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
  auto exec = autostart_exec_line(program);
  if (!exec) return exec;
  KeyFile file(g_key_file_new());
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE,
                        G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, "Quenvor");
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_COMMENT,
                        "Local-first protection in the tray");
  // The key file's own escaping (a backslash doubled, and so on) goes on top of the quoting.
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, exec->c_str());
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_ICON, "quenvor-desktop");
  g_key_file_set_boolean(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  gsize length = 0;
  std::unique_ptr<gchar, GFree> data(g_key_file_to_data(file.get(), &length, nullptr));
  return std::string(data.get(), length);
}

XdgAutostartEntry::XdgAutostartEntry(std::filesystem::path autostart_dir,
                                     std::filesystem::path program)
    : dir_(std::move(autostart_dir)),
      entry_(dir_ / kAutostartFileName),
      program_(std::move(program)) {}

Result<XdgAutostartEntry> XdgAutostartEntry::for_this_program() {
  auto config = user_config_dir();
  if (!config) return std::unexpected(std::move(config.error()));
  auto program = current_executable();
  if (!program) return std::unexpected(std::move(program.error()));
  return XdgAutostartEntry(*config / "autostart", std::move(*program));
}

std::expected<void, std::string> XdgAutostartEntry::enable() {
  auto text = autostart_entry_text(program_);
  if (!text) return refuse(text.error().message());
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) {
    return refuse("Could not create the autostart folder " + lossy_utf8(dir_.native()) + ": " +
                  Error::from_errno(ec.value()).message());
  }
  if (auto written = write_atomic(entry_, *text); !written) {
    return refuse("Could not write the start-at-login entry: " + written.error().message());
  }
  return {};
}

std::expected<void, std::string> XdgAutostartEntry::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_, ec);
  if (ec && !is_not_found_errno(ec.value())) {
    return refuse("Could not remove the start-at-login entry: " +
                  Error::from_errno(ec.value()).message());
  }
  return {};
}

std::expected<bool, std::string> XdgAutostartEntry::is_enabled() {
  auto probe = probe_entry(entry_);
  if (!probe) {
    if (is_not_found_errno(probe.error().os_error())) return false;
    return refuse("Could not read the start-at-login entry: " + probe.error().message());
  }
  // A link, a folder or anything else in its place was not written by us.
  if (probe->kind != EntryKind::Regular) return false;
  auto file = open_regular_file(entry_);
  if (!file) {
    if (is_not_found_errno(file.error().os_error())) return false;
    return refuse("Could not read the start-at-login entry: " + file.error().message());
  }
  auto bytes = file->read_up_to(kMaxEntryBytes + 1);
  if (!bytes) return refuse("Could not read the start-at-login entry: " + bytes.error().message());
  if (bytes->size() > kMaxEntryBytes) return false;

  KeyFile key_file(g_key_file_new());
  if (!g_key_file_load_from_data(key_file.get(), bytes->data(), bytes->size(), G_KEY_FILE_NONE,
                                 nullptr)) {
    return false;
  }
  GError* raw = nullptr;
  const gboolean hidden =
      g_key_file_get_boolean(key_file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_HIDDEN, &raw);
  std::unique_ptr<GError, GErrorFree> hidden_error(raw);
  if (!hidden_error && hidden) return false;
  std::unique_ptr<gchar, GFree> exec(
      g_key_file_get_string(key_file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
  if (!exec) return false;
  const auto argv = exec_arguments(exec.get());
  return argv && starts_program(*argv, program_.native());
}

}  // namespace quenvor::desktop
