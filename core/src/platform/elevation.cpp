/*
 * Decides whether the process holds more rights than its plain user. It uses the real and
 * effective user ids from getresuid and the CapEff bits from /proc/self/status, and lets startup
 * refuse to run when the process is elevated. It also sets a umask that keeps newly created files
 * private.
 */
#include "platform/elevation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/file_ops.h"
#include "platform/unique_fd.h"
#include "quenvor/elevation.h"

namespace quenvor::platform {

Result<std::uint64_t> parse_effective_capabilities(std::string_view status_text) {
  constexpr std::string_view kKey = "CapEff:";
  std::size_t pos = 0;
  // Only the first CapEff line counts: if its value is empty or not wholly hexadecimal, the scan
  // stops and fails rather than looking further. For example, "CapEff:\t0000000000000400" gives
  // 0x400.
  while (pos < status_text.size()) {
    std::size_t end = status_text.find('\n', pos);
    if (end == std::string_view::npos) end = status_text.size();
    std::string_view line = status_text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value, 16);
    if (ec != std::errc() || line.empty() || ptr != line.data() + line.size()) break;
    return value;
  }
  return fail("Cannot inspect token elevation");
}

Result<ProcessPrivileges> current_privileges() {
  ProcessPrivileges p;
  uid_t saved = 0;
  if (::getresuid(&p.real_uid, &p.effective_uid, &saved) != 0)
    return fail(Error::from_errno(errno).context("Cannot inspect process privileges"));
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno).context("Cannot inspect process privileges"));
  auto text = read_up_to(fd.get(), 1 << 20);
  if (!text) return fail(text.error().context("Cannot inspect process privileges"));
  auto caps = parse_effective_capabilities(*text);
  if (!caps) return fail(caps.error());
  p.effective_capabilities = *caps;
  return p;
}

bool is_elevated(const ProcessPrivileges& p) {
  // For example, real uid 1000 with effective uid 1000 and no capabilities is not elevated, while
  // the same ids with capability bit 0x400 set are.
  return p.effective_uid == 0 || p.real_uid != p.effective_uid || p.effective_capabilities != 0;
}

}  // namespace quenvor::platform

namespace quenvor {

Status refuse_elevated_token() {
  auto privileges = platform::current_privileges();
  if (!privileges) return std::unexpected(privileges.error());
  if (platform::is_elevated(*privileges))
    return fail("Run Quenvor as your normal user, not from an elevated terminal");
  return {};
}

// Mask 077 removes all group and other permission bits from every file and folder this process
// creates afterwards.
void set_private_umask() { ::umask(077); }

}  // namespace quenvor
