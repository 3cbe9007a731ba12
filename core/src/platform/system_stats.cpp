#include "quenvor/system_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <unordered_map>

#include "platform/stat_records.h"
#include "platform/sys_path.h"
#include "platform/unique_fd.h"

namespace quenvor {
namespace {

using platform::info_of;
using platform::version_of;

namespace fs = std::filesystem;

// The whole file (`name` in the folder `dir_fd`, or a path), or the errno of the failure.
std::expected<std::string, int> read_small_file(const char* name, int dir_fd = AT_FDCWD) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

template <class T>
bool parse_number(std::string_view text, T& value, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Whether the entry at `path` itself (a final link not followed) is the file `identity`.
bool is_file_at(const fs::path& path, const FileIdentity& identity) {
  auto c_path = platform::sys_path(path);
  struct stat st {};
  if (!c_path || ::lstat(*c_path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return platform::identity_of(st) == identity;
}

// The text of the link `name` in the folder `dir_fd`, or nothing.
std::optional<std::string> read_link_at(int dir_fd, const char* name) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, text.data(), text.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

// The program behind one process's executable link ("exe" in its /proc folder `dir_fd`), or
// nothing when this user may not look at it; `link_text` is set to the link's text. The text
// names the file as it was started; the system appends " (deleted)" once that name is gone, but
// a file may really be named so: the file system decides. It is asked again only when the text
// or the file's version differ from `before` (any unlink, rename or link of the file moves its
// change time).
std::optional<RunningProgram> read_running_program(int dir_fd, const fs::path& link,
                                                   const RunningProgram* before,
                                                   const std::string* before_text,
                                                   std::string& link_text) {
  struct stat st {};
  if (::fstatat(dir_fd, "exe", &st, 0) != 0) return std::nullopt;
  auto text = read_link_at(dir_fd, "exe");
  if (!text || text->empty()) return std::nullopt;
  link_text = *text;
  RunningProgram program;
  program.image = version_of(st);
  program.image_link = link;
  if (before != nullptr && *before_text == *text && before->image == program.image) {
    program.started_from = before->started_from;
    program.deleted = before->deleted;
    return program;
  }
  if (is_file_at(*text, program.image.identity)) {
    program.started_from = std::move(*text);
    return program;
  }
  std::string name = std::move(*text);
  static constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  program.started_from = std::move(name);
  // Also a name made again for the same file (a hard link) runs from where it was started.
  program.deleted = !is_file_at(program.started_from, program.image.identity);
  return program;
}

// One /sys attribute without its line ending, or nothing when it cannot be read.
std::optional<std::string> read_attribute(const fs::path& path) {
  auto text = read_small_file(path.c_str());
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return std::move(*text);
}

// An interface counts when it is switched on, not the loopback, has a hardware address and its
// link is not known to be down. The flags file holds only the configured flags (never
// IFF_RUNNING), so the link comes from operstate: "up", or "unknown" for drivers that do not
// report it; "down", "dormant", "lowerlayerdown" and the like are disconnected.
bool counts_towards_totals(const fs::path& interface) {
  auto flags_text = read_attribute(interface / "flags");
  if (!flags_text) return false;
  std::string_view flags_view = *flags_text;
  if (flags_view.starts_with("0x")) flags_view.remove_prefix(2);
  unsigned flags = 0;
  if (!parse_number(flags_view, flags, 16)) return false;
  if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0) return false;
  auto operstate = read_attribute(interface / "operstate");
  if (operstate != "up" && operstate != "unknown") return false;
  auto addr_len = read_attribute(interface / "addr_len");
  unsigned length = 0;
  return addr_len && parse_number(std::string_view(*addr_len), length) && length > 0;
}

}  // namespace

std::optional<std::uint64_t> parse_process_start_ticks(std::string_view stat_text) {
  auto close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto rest = stat_text.substr(close + 1);
  auto fields = split_fields(rest.substr(0, rest.find('\n')));
  // After the command name come fields 3 (state) onwards, so field 22 is the 20th.
  if (fields.size() < 20) return std::nullopt;
  std::uint64_t ticks = 0;
  if (!parse_number(fields[19], ticks)) return std::nullopt;
  return ticks;
}

std::optional<std::uint64_t> count_established_rows(std::string_view table_text) {
  auto lines = split_lines(table_text);
  if (lines.empty()) return std::nullopt;
  auto header = split_fields(lines.front());
  if (header.size() < 4 || header[0] != "sl" || header[3] != "st") return std::nullopt;
  std::uint64_t count = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto fields = split_fields(lines[i]);
    if (fields.empty()) continue;
    if (fields.size() < 4) return std::nullopt;
    if (fields[3] == "01") ++count;
  }
  return count;
}

std::optional<std::map<std::string, InterfaceCounters>> parse_net_dev(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 2 || lines[0].find("Inter-") == std::string_view::npos) return std::nullopt;
  std::map<std::string, InterfaceCounters> interfaces;
  for (std::size_t i = 2; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    auto name_fields = split_fields(lines[i].substr(0, colon));
    auto fields = split_fields(lines[i].substr(colon + 1));
    // Receive: bytes packets errs drop fifo frame compressed multicast; then transmit bytes.
    if (name_fields.size() != 1 || fields.size() < 9) return std::nullopt;
    InterfaceCounters counters;
    if (!parse_number(fields[0], counters.received) ||
        !parse_number(fields[8], counters.transmitted)) {
      return std::nullopt;
    }
    interfaces.emplace(std::string(name_fields[0]), counters);
  }
  return interfaces;
}

SystemSampler::SystemSampler(SystemTables tables) : tables_(std::move(tables)) {
  refresh_interfaces();
}

Result<RunningImage> open_running_image(const RunningProgram& program) {
  auto c_link = platform::sys_path(program.image_link);
  if (!c_link) return std::unexpected(c_link.error());
  // The link is followed on purpose: it reaches the file the process runs, wherever its name is.
  platform::UniqueFd fd(::open(*c_link, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  if (!S_ISREG(st.st_mode) || platform::identity_of(st) != program.image.identity)
    return fail(std::string(kRunningImageChanged));
  return RunningImage{OpenedFile(fd.release(), info_of(st)), version_of(st)};
}

void SystemSampler::refresh_processes() {
  DIR* dir = ::opendir(tables_.proc.c_str());
  if (dir == nullptr) return;  // keep the last table
  std::size_t count = 0;
  std::vector<RunningProgram> programs;
  std::unordered_map<pid_t, Seen> seen;
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid) || pid <= 0) continue;
    // The process's folder, held while its files are read: the process is looked up once.
    platform::UniqueFd process_dir(
        ::openat(::dirfd(dir), entry->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!process_dir) continue;  // ended meanwhile
    auto stat_text = read_small_file("stat", process_dir.get());
    if (!stat_text) continue;
    ++count;
    const auto before = seen_.find(pid);
    const bool was_seen = before != seen_.end();
    std::string link_text;
    auto program = read_running_program(process_dir.get(), tables_.proc / entry->d_name / "exe",
                                        was_seen ? &before->second.program : nullptr,
                                        was_seen ? &before->second.link_text : nullptr, link_text);
    if (!program) continue;  // counted, but not to be looked at
    program->pid = pid;
    program->start_ticks = parse_process_start_ticks(*stat_text).value_or(0);
    seen.emplace(pid, Seen{std::move(link_text), *program});
    programs.push_back(std::move(*program));
  }
  ::closedir(dir);
  process_count_ = count;
  programs_ = std::move(programs);
  seen_ = std::move(seen);
}

void SystemSampler::refresh_interfaces() {
  auto text = read_small_file((tables_.proc / "net" / "dev").c_str());
  if (!text) return;
  auto parsed = parse_net_dev(*text);
  if (!parsed) return;
  std::map<std::string, InterfaceCounters> next;
  for (auto& [name, counters] : *parsed) {
    if (counts_towards_totals(tables_.sys_class_net / name)) next.emplace(name, counters);
  }
  interfaces_ = std::move(next);
}

std::uint64_t SystemSampler::received_total() const {
  std::uint64_t total = 0;
  for (const auto& [name, counters] : interfaces_) total += counters.received;
  return total;
}

std::uint64_t SystemSampler::transmitted_total() const {
  std::uint64_t total = 0;
  for (const auto& [name, counters] : interfaces_) total += counters.transmitted;
  return total;
}

std::optional<std::uint64_t> SystemSampler::established_connections() const {
  auto v4 = read_small_file((tables_.proc / "net" / "tcp").c_str());
  if (!v4) return std::nullopt;
  auto count = count_established_rows(*v4);
  if (!count) return std::nullopt;
  auto v6 = read_small_file((tables_.proc / "net" / "tcp6").c_str());
  if (!v6) return v6.error() == ENOENT ? count : std::nullopt;
  auto count6 = count_established_rows(*v6);
  if (!count6) return std::nullopt;
  return *count + *count6;
}

}  // namespace quenvor
