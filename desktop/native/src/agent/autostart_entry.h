// Start at login through an XDG autostart entry: $XDG_CONFIG_HOME/autostart/
// org.quenvor.desktop.desktop (else ~/.config/autostart/...). Enabling writes the entry
// atomically with mode 0600; its Exec line is the program's absolute path, quoted as the
// Desktop Entry rules say, followed by "--background" (for a path holding "%", the path is
// handed to /bin/sh, see autostart_exec_line). Disabling removes it. The query reads whether
// the entry exists, is not hidden and starts this very program with "--background".
//
// Thread safety: the three calls may run on any thread but are not synchronised with one
// another (the shell calls them on its main thread).
//
// Errors: texts shown to the user unchanged: the system's, the atomic replace routine's, and
// "Start at login cannot name this program: ..." for a program path the entry cannot hold.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/agent_seam.h"
#include "quenvor/error.h"

namespace quenvor::desktop {

inline constexpr std::string_view kAutostartFileName = "org.quenvor.desktop.desktop";

// The Exec value (before the key file's own escaping) that starts `program` with
// "--background": the path in double quotes with ", `, $ and \ escaped by a backslash and
// every % doubled, then "--background". GLib's launcher checks that the first word names a
// program before it turns "%%" into "%", so for a path holding "%" the value is
// `/bin/sh -c "exec \"\$0\" --background" "<path>"` instead. Fails for a path that is not
// absolute, not UTF-8 or holds a control character.
Result<std::string> autostart_exec_line(const std::filesystem::path& program);

// The whole entry file for `program`.
Result<std::string> autostart_entry_text(const std::filesystem::path& program);

class XdgAutostartEntry final : public StartAtLogin {
 public:
  // The entry `autostart_dir`/org.quenvor.desktop.desktop for `program` (absolute).
  XdgAutostartEntry(std::filesystem::path autostart_dir, std::filesystem::path program);

  // The user's autostart folder and the running program (/proc/self/exe); fails without a
  // home folder or when the program path cannot be read.
  static Result<XdgAutostartEntry> for_this_program();

  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  std::expected<bool, std::string> is_enabled() override;

  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path entry_;
  std::filesystem::path program_;
};

}  // namespace quenvor::desktop
