/*
 * Answers process questions by reading /proc: liveness and parent come from the stat line,
 * children from a scan of every numeric /proc entry, and the stop state from each thread's stat
 * under task. A process that has vanished reads as empty text, which the helpers turn into not
 * alive, no parent or not stopped.
 */
#include "support/proc_watch.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quenvor::e2e {
namespace {

// Fields of /proc/<pid>/stat after the command name: the state is [0], the parent [1].
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  // The command name may itself hold spaces or parentheses, so the fields are taken after the last
  // ')', not the first.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 2) return std::nullopt;
  return fields;
}

}  // namespace

bool process_alive(pid_t pid) {
  auto fields = stat_fields(pid);
  // Z is a zombie and X a dead task; both can still have a stat file, but neither runs.
  return fields && (*fields)[0] != "Z" && (*fields)[0] != "X";
}

std::optional<pid_t> parent_of(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return static_cast<pid_t>(std::stol((*fields)[1]));
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (parent_of(pid) == parent && process_alive(pid)) found.push_back(pid);
  }
  return found;
}

bool process_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    // The state letter sits one space after ')'; T is stopped by a signal and t stopped under
    // tracing, and one thread in another state makes the answer false.
    const char state = text[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any && !ec;
}

void kill_if_alive(pid_t pid) {
  if (pid > 0 && process_alive(pid)) ::kill(pid, SIGKILL);
}

}  // namespace quenvor::e2e
