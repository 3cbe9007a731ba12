#include "runtime/state_files.h"

#include "quenvor/config.h"
#include "quenvor/file_probe.h"
#include "quenvor/path_text.h"
#include "quenvor/safe_file.h"
#include "quenvor/signatures.h"
#include "quenvor/state_dir.h"

namespace quenvor {

Status persist_state(RuntimeState& state) {
  // The copy is taken after the state-file mutex, so the write that comes last carries the
  // latest copy; the disk is written without the state mutex, which other tasks need.
  auto in_order = state.lock_state_file();
  Saved saved;
  {
    auto data = state.lock_state();
    saved = Saved{data->threats, data->history, data->scanned_total};
  }
  return write_json_file(state.state_dir / kStateFileName, saved);
}

Status save_config(RuntimeState& state, Config config) {
  if (auto valid = validate_config(config); !valid) return valid;

  for (const auto& watch : config.watch_paths) {
    auto canonical = canonical_path(watch);
    if (!canonical) continue;  // a folder that does not exist (yet) passes
    if (path_text::is_within(*canonical, state.state_dir)) {
      return fail(setting_refused(kWatchFolderSetting, watch.native(),
                                  Error("Cannot watch application state")));
    }
  }

  {
    auto data = state.lock_state();
    // A cache that cannot even be looked at counts as present: the key must not change then.
    auto cache = state_file_exists(signature_cache_path(state.state_dir));
    bool cache_present = !cache || *cache;
    if (cache_present && config.update_public_key != data->config.update_public_key) {
      return fail(std::string(kKeyRotationRefused));
    }
  }

  if (auto written = write_json_file(state.state_dir / kConfigFileName, config); !written) {
    return written;
  }
  {
    auto data = state.lock_state();
    data->config = std::move(config);
  }
  state.config_generation.fetch_add(1);
  return {};
}

}  // namespace quenvor
