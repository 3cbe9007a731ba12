// The front end compiled into the program: one Brotli stream per file, and the script hashes
// that the page policy admits. The table is generated at build time (quenvor-embed-assets);
// it is read-only data and safe to read from any thread.
#pragma once

#include <span>
#include <string_view>

namespace quenvor::desktop {

// One file of the front end: its request path ("/index.html") and the file compressed as one
// complete Brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view content;
};

// The hash sources ("'sha256-…'") of one page's inline scripts.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  // In ascending byte order of the path (the lookup is a binary search).
  std::span<const EmbeddedAsset> assets;
  // One hash source per script file of the front end.
  std::span<const std::string_view> global_script_hashes;
  // One entry per HTML page, in ascending byte order of the page path.
  std::span<const PageScriptHashes> page_script_hashes;
};

// The table generated for this program.
const AssetTable& embedded_asset_table();

}  // namespace quenvor::desktop
