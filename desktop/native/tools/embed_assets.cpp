// Build tool: turns the front end's built files into the desktop program's asset table.
// Every file becomes one Brotli stream; every script file's SHA-256 becomes a hash source of
// the page policy, and every HTML file lists the hashes of its inline scripts. The output is
// C++ source, so the table is generated at each build and never edited by hand.
//
//   quenvor-embed-assets --output FILE.cpp --mount PREFIX=DIR [--mount PREFIX=DIR ...]
//
// A mount's files are served under PREFIX (empty for the root) + "/" + the path inside DIR.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

struct Mount {
  std::string prefix;
  fs::path dir;
};

struct Asset {
  std::string path;
  std::string stored;
  std::size_t served = 0;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<standard Base64 with padding>'": a hash source of a content security policy.
std::string hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The inline scripts of an HTML document: the text between "<script ...>" and "</script"
// for every script element without a src attribute. Enough for the documents a bundler
// writes; a document the scan misreads gets a hash that matches nothing, which only blocks.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = low.substr(pos, tag_end - pos);
    const std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t at = tag.find("src"); at != std::string::npos; at = tag.find("src", at + 1)) {
      const char before = tag[at - 1];
      std::size_t after = at + 3;
      while (after < tag.size() && std::isspace(static_cast<unsigned char>(tag[after]))) ++after;
      if (std::isspace(static_cast<unsigned char>(before)) && after < tag.size() &&
          tag[after] == '=') {
        has_src = true;
      }
    }
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close;
  }
  return scripts;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A C++ string literal holding any bytes: octal escapes never run into the next character.
void write_literal(std::ostream& out, std::string_view bytes) {
  out << "\n    \"";
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 96) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      column += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << '"';
}

std::string cpp_literal(std::string_view s) {
  std::ostringstream out;
  write_literal(out, s);
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    fs::path output;
    std::vector<Mount> mounts;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--output" && i + 1 < argc) {
        output = argv[++i];
      } else if (arg == "--mount" && i + 1 < argc) {
        const std::string spec = argv[++i];
        const auto eq = spec.find('=');
        if (eq == std::string::npos) throw std::runtime_error("--mount needs PREFIX=DIR");
        mounts.push_back({spec.substr(0, eq), spec.substr(eq + 1)});
      } else {
        throw std::runtime_error("usage: quenvor-embed-assets --output FILE --mount PREFIX=DIR...");
      }
    }
    if (output.empty() || mounts.empty())
      throw std::runtime_error("--output and --mount are required");

    std::map<std::string, Asset> assets;  // by path: the table's order is byte order of the path
    std::vector<std::string> global_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    for (const Mount& mount : mounts) {
      if (!fs::is_directory(mount.dir))
        throw std::runtime_error("not a folder: " + mount.dir.string());
      for (const auto& entry : fs::recursive_directory_iterator(mount.dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string path =
            mount.prefix + "/" + fs::relative(entry.path(), mount.dir).generic_string();
        const std::string bytes = read_file(entry.path());
        if (!assets.emplace(path, Asset{path, brotli(bytes), bytes.size()}).second) {
          throw std::runtime_error("two files for one path: " + path);
        }
        if (ends_with(path, ".js") || ends_with(path, ".mjs"))
          global_hashes.push_back(hash_source(bytes));
        if (ends_with(path, ".html")) {
          auto& list = page_hashes[path];
          for (const std::string& script : inline_scripts(bytes))
            list.push_back(hash_source(script));
        }
      }
    }
    std::sort(global_hashes.begin(), global_hashes.end());
    global_hashes.erase(std::unique(global_hashes.begin(), global_hashes.end()),
                        global_hashes.end());

    std::ostringstream out;
    out << "// Generated by quenvor-embed-assets at build time. Do not edit.\n"
           "#include \"app/asset_table.h\"\n\n"
           "namespace quenvor::desktop {\nnamespace {\n\n";
    std::size_t index = 0;
    for (const auto& [path, asset] : assets) {
      out << "// " << path << ": " << asset.served << " bytes served, " << asset.stored.size()
          << " stored\nconstexpr char kAsset" << index++ << "[] =";
      write_literal(out, asset.stored);
      out << ";\n\n";
    }
    out << "constexpr EmbeddedAsset kAssets[] = {\n";
    index = 0;
    for (const auto& [path, asset] : assets) {
      out << "    {" << cpp_literal(path) << ",\n     std::string_view(kAsset" << index << ", "
          << asset.stored.size() << ")},\n";
      ++index;
    }
    out << "};\n\n";
    out << "constexpr std::string_view kGlobalScriptHashes[] = {\n";
    for (const auto& h : global_hashes) out << "    " << cpp_literal(h) << ",\n";
    out << "    \"\"};\n\n";
    index = 0;
    for (const auto& [page, list] : page_hashes) {
      out << "constexpr std::string_view kPageHashes" << index++ << "[] = {\n";
      for (const auto& h : list) out << "    " << cpp_literal(h) << ",\n";
      out << "    \"\"};\n";
    }
    out << "\nconstexpr PageScriptHashes kPages[] = {\n";
    index = 0;
    for (const auto& [page, list] : page_hashes) {
      out << "    {" << cpp_literal(page) << ", std::span(kPageHashes" << index++ << ", "
          << list.size() << ")},\n";
    }
    out << "    {\"\", {}}};\n\n}  // namespace\n\n"
           "const AssetTable& embedded_asset_table() {\n"
           "  static constexpr AssetTable table{\n"
           "      std::span(kAssets),\n"
           "      std::span(kGlobalScriptHashes, "
        << global_hashes.size()
        << "),\n"
           "      std::span(kPages, "
        << page_hashes.size()
        << ")};\n"
           "  return table;\n}\n\n}  // namespace quenvor::desktop\n";

    const std::string text = out.str();
    const fs::path temp = output.string() + ".tmp";
    {
      std::ofstream file(temp, std::ios::binary | std::ios::trunc);
      file << text;
      if (!file.flush()) throw std::runtime_error("cannot write " + temp.string());
    }
    fs::rename(temp, output);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quenvor-embed-assets: %s\n", e.what());
    return 1;
  }
}
