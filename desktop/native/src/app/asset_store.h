// AssetStore: the shell's view of the embedded front end. It answers a page request path with
// the file to serve (after the fallbacks), decompresses files on demand, and lists the script
// hashes a page's policy admits. It owns nothing and caches nothing; all operations are const
// and safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_table.h"
#include "quenvor/error.h"

namespace quenvor::desktop {

class AssetStore {
 public:
  explicit AssetStore(const AssetTable& table) : table_(&table) {}

  // The file bytes of the entry with exactly this path (byte comparison), decompressed into a
  // new buffer; nothing for a path outside the table. A damaged stream is an error.
  std::optional<Result<std::string>> get(std::string_view path) const;

  // The table path that answers a request: the request path without query and fragment, then
  // that path + ".html", then + "/index.html", and finally "/index.html". Nothing only when
  // the table has no "/index.html".
  std::optional<std::string_view> resolve(std::string_view request_path) const;

  // The global script hashes followed by the page's own list (none for an unknown page).
  std::vector<std::string> script_hashes(std::string_view page) const;

  // Every entry in table order (path and stored Brotli stream).
  std::span<const EmbeddedAsset> iterate() const { return table_->assets; }

 private:
  const EmbeddedAsset* find(std::string_view path) const;
  const AssetTable* table_;
};

// The content type the shell serves a file with, from its extension: "text/html",
// "text/javascript", "text/css", "image/svg+xml", "font/woff2", ... and
// "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view path);

}  // namespace quenvor::desktop
