/*
 * Builds the JSON report line for one scanned file. outcome_value maps the clean, skipped or
 * detected case of a ScanOutcome to an object. report_line puts that object under "result" beside
 * the path, writes it as compact JSON with sorted keys and appends a line feed.
 */
#include "report_line.h"

#include <utility>

#include "quenvor/records.h"
#include "quenvor/utf8_text.h"

namespace quenvor::cli {

Result<json::Value> outcome_value(const ScanOutcome& outcome) {
  json::Object object;
  if (const auto* clean = outcome.clean()) {
    object.emplace_back("outcome", "clean");
    object.emplace_back("sha256", clean->sha256);
    object.emplace_back("size", clean->size);
  } else if (const auto* skipped = outcome.skipped()) {
    object.emplace_back("outcome", "skipped");
    object.emplace_back("reason", skipped->reason);
  } else if (const auto* detected = outcome.detected()) {
    // The threat record's own conversion can fail; its error is passed on before any key is added.
    auto threat = to_json_value(detected->threat);
    if (!threat) return std::unexpected(std::move(threat.error()));
    object.emplace_back("outcome", "detected");
    object.emplace_back("threat", std::move(*threat));
  }
  return json::Value(std::move(object));
}

Result<std::string> report_line(const std::filesystem::path& path, const ScanOutcome& outcome) {
  // Checked first, so a path that is not valid UTF-8 yields an error, not a line; the caller then
  // reports it as a file error.
  if (!is_valid_utf8(path.native())) return fail(std::string(kInvalidUtf8PathMessage));
  auto result = outcome_value(outcome);
  if (!result) return std::unexpected(std::move(result.error()));
  json::Object line;
  line.emplace_back("path", path.native());
  line.emplace_back("result", std::move(*result));
  // Sorting keeps "path" before "result" and orders the keys inside the outcome object.
  std::string text = json::write_compact(json::Value(std::move(line)), {.sort_keys = true});
  text += '\n';
  return text;
}

}  // namespace quenvor::cli
