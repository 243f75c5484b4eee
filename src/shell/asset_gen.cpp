// Build tool: turns the built front end into one C++ source holding every file (.incbin)
// and a key table sorted by URL path. Usage: corvane_asset_gen <dist dir> <output .cpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "shell/asset_table.hpp"

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string key;
  fs::path file;
  std::size_t size = 0;
  std::string hex_digest;
  std::string script_digest;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha256(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hex(const std::string& raw) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Escapes text for a C++ string literal and for a quoted assembler string alike.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool is_script(const std::string& key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <front-end build dir> <output.cpp>\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  const fs::path root = fs::canonical(argv[1], ec);
  if (ec || !fs::exists(root / "index.html")) {
    std::fprintf(stderr, "corvane_asset_gen: no built front end (index.html) in %s\n", argv[1]);
    return 1;
  }

  std::vector<Entry> entries;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    Entry e;
    e.file = item.path();
    e.key = "/" + fs::relative(item.path(), root).generic_string();
    const std::string bytes = read_all(e.file);
    e.size = bytes.size();
    const std::string digest = sha256(bytes);
    e.hex_digest = hex(digest);
    if (is_script(e.key)) e.script_digest = "'sha256-" + base64(digest) + "'";
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::ostringstream out;
  out << "// Generated from the built front end; do not edit.\n"
         "#include \"shell/asset_table.hpp\"\n\n";
  // The digests make the text change whenever a file's contents do (compiler caches
  // do not look into .incbin files).
  out << "__asm__(\n  \".section .rodata.corvane_front_end,\\\"a\\\",@progbits\\n\"\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out << "  \"/* sha256 " << e.hex_digest << " */\\n\"\n"
        << "  \".balign 16\\n\"\n"
        << "  \"corvane_front_end_" << i << ":\\n\"\n"
        << "  \".incbin \" " << quoted(quoted(e.file.string())) << " \"\\n\"\n";
  }
  out << "  \".byte 0\\n\"\n  \".previous\\n\");\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "extern \"C\" const unsigned char corvane_front_end_" << i << "[];\n";
  }
  out << "\nnamespace corvane::shell {\nnamespace {\nconstexpr EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out << "    {" << quoted(e.key) << ", corvane_front_end_" << i << ", " << e.size << "u, "
        << quoted(std::string(corvane::shell::content_type_for(e.key))) << ", " << quoted(e.script_digest)
        << "},\n";
  }
  out << "};\n}  // namespace\n\n"
         "std::span<const EmbeddedAsset> embedded_front_end() { return kAssets; }\n\n"
         "}  // namespace corvane::shell\n";

  const std::string text = out.str();
  const fs::path target = argv[2];
  if (fs::exists(target) && read_all(target) == text) return 0;
  fs::create_directories(target.parent_path());
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) {
      std::fprintf(stderr, "corvane_asset_gen: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    std::fprintf(stderr, "corvane_asset_gen: cannot write %s: %s\n", target.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
