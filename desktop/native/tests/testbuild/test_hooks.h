// Hooks of the desktop program's test build (quenvor-desktop-test), never part of
// quenvor-desktop. With QUENVOR_TEST_HOOK_DIR set to a folder:
//   - eval-<n>.js files placed there (written whole, then renamed in) are run in the page as
//     the body of an async function; the outcome goes to result-<n>.json as {"ok": value} or
//     {"error": text};
//   - the page's file dialogs answer from dialog-answers.json ({"open": path | [paths] |
//     null, "save": path | null}; missing or unreadable: cancelled) and every call is
//     appended to dialog-calls.jsonl as {"dialog": "open"|"save", "options": {...}};
//   - unless QUENVOR_TEST_REAL_DIALOGS is "1": then the real dialogs open, and each one
//     shown is appended to dialog-shown.jsonl as {"title", "folder", "name" (save only)};
//   - QUENVOR_TEST_ACTION_TIMEOUT_MS, a positive number of milliseconds, replaces the 40 s
//     time-out of the actions the agent relays to the service.
#pragma once

#include "shell/shell_extensions.h"

namespace quenvor::desktop {

ShellExtensions test_build_extensions();

}  // namespace quenvor::desktop
