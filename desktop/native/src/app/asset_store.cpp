/*
 * Serves the embedded front end from the generated asset table: find does a binary search over the
 * path-sorted entries, and get, resolve and script_hashes all build on it or read the table
 * directly. Each file is stored as one Brotli stream and is decompressed into a fresh string on
 * every get, so repeated requests repeat the work. content_type_for picks a type from the path's
 * extension alone and never looks inside the file.
 */
#include "app/asset_store.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <brotli/decode.h>

namespace quenvor::desktop {

namespace {

// Feeds the whole stream to the decoder at once and drains its output through a 64 KiB buffer, so
// a file of any size is handled in several passes.
Result<std::string> decompress(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail("Brotli decoder unavailable");
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  auto next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  std::size_t avail_in = stream.size();
  while (true) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                &avail_out, &next_out, nullptr);
    // Output is appended on every pass, including the last one before success, because the decoder
    // may fill only part of the buffer.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Any input left after a complete stream means the entry holds more than one stream or stray
      // bytes, and that is refused.
      if (avail_in != 0) return fail("Embedded asset has bytes after its Brotli stream");
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // Every input byte was already handed over, so a request for more input can only mean the
    // stream ends too early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      return fail("Embedded asset stream is truncated");
    return fail(std::string("Embedded asset stream is damaged: ") +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Precondition: the table's paths are sorted in ascending byte order, as lower_bound needs. The
// equality check turns "first path not less than" into an exact match.
const EmbeddedAsset* AssetStore::find(std::string_view path) const {
  const auto assets = table_->assets;
  const auto it =
      std::lower_bound(assets.begin(), assets.end(), path,
                       [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<Result<std::string>> AssetStore::get(std::string_view path) const {
  const EmbeddedAsset* asset = find(path);
  if (asset == nullptr) return std::nullopt;
  return decompress(asset->content);
}

std::optional<std::string_view> AssetStore::resolve(std::string_view request_path) const {
  // Cuts at the first '?' or '#', so "/about?tab=1#top" becomes "/about".
  std::string path(request_path.substr(0, request_path.find_first_of("?#")));
  // Tries candidates in order; for "/about" these are "/about", "/about.html",
  // "/about/index.html", and then the root page as a catch-all for unknown routes.
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (const EmbeddedAsset* asset = find(candidate)) return asset->path;
  }
  return std::nullopt;
}

// Global hashes come first. Each entry whose page matches adds its own hashes, so a page listed
// twice contributes both lists.
std::vector<std::string> AssetStore::script_hashes(std::string_view page) const {
  std::vector<std::string> hashes(table_->global_script_hashes.begin(),
                                  table_->global_script_hashes.end());
  for (const PageScriptHashes& entry : table_->page_script_hashes) {
    if (entry.page == page) hashes.insert(hashes.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return hashes;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".svg", "image/svg+xml"},     {".woff2", "font/woff2"},
      {".woff", "font/woff"},   {".ttf", "font/ttf"},          {".png", "image/png"},
      {".ico", "image/x-icon"}, {".json", "application/json"}, {".webp", "image/webp"},
      {".txt", "text/plain"},   {".map", "application/json"},
  };
  // The first suffix that matches wins. For example, "app.js.map" ends in ".map", not ".js", so it
  // gets "application/json".
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(path, ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace quenvor::desktop
