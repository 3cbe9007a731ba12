// The report line of one scanned file: {"path": ..., "result": {"outcome": ..., ...}} as
// compact JSON with the keys sorted at every depth, ended by a line feed.
#pragma once

#include <filesystem>
#include <string>

#include "quenvor/error.h"
#include "quenvor/json.h"
#include "quenvor/scanner.h"

namespace quenvor::cli {

// The outcome object: "outcome" with "clean" (+ "sha256", "size"), "skipped" (+ "reason") or
// "detected" (+ "threat", the shared Threat record).
Result<json::Value> outcome_value(const ScanOutcome& outcome);

// The whole line, line feed included. Fails only for a path that is not valid UTF-8.
Result<std::string> report_line(const std::filesystem::path& path, const ScanOutcome& outcome);

}  // namespace quenvor::cli
