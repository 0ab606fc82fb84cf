// Build-time tool: compresses the page's built files with Brotli and writes them, with the table of
// their keys, as a C++ source file that the executable links.
//
//   vantrel-embed-assets <out.cc> <root-dir> <file>...
//
// Each key is the file's path relative to <root-dir>, beginning with "/". Files with equal content
// share one stored value.
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in.good() && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

std::string compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  int quality = data.size() > (4u << 20) ? 9 : BROTLI_MAX_QUALITY;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

std::string quoted(const std::string& key) {
  std::string out = "\"";
  for (char c : key) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: vantrel-embed-assets <out.cc> <root-dir> <file>...\n";
    return 2;
  }
  try {
    std::filesystem::path root = std::filesystem::weakly_canonical(argv[2]);
    std::map<std::string, std::string> files;  // key -> content
    for (int i = 3; i < argc; ++i) {
      auto path = std::filesystem::weakly_canonical(argv[i]);
      auto rel = std::filesystem::relative(path, root).generic_string();
      if (rel.starts_with("..")) throw std::runtime_error(path.string() + " is outside " + root.string());
      files["/" + rel] = read_file(path);
    }
    std::map<std::string, int> blob_of_content;
    std::vector<std::string> blobs;
    std::vector<std::pair<std::string, int>> entries;
    for (const auto& [key, content] : files) {
      auto [it, inserted] = blob_of_content.emplace(content, static_cast<int>(blobs.size()));
      if (inserted) blobs.push_back(compress(content));
      entries.emplace_back(key, it->second);
    }
    std::ostringstream out;
    out << "// Generated at build time by vantrel-embed-assets; not committed.\n"
        << "#include \"ui/shell/embedded_assets.h\"\n\nnamespace vantrel_ui_shell {\nnamespace {\n";
    for (std::size_t b = 0; b < blobs.size(); ++b) {
      out << "const unsigned char kBlob" << b << "[] = {";
      for (std::size_t i = 0; i < blobs[b].size(); ++i) {
        if (i % 24 == 0) out << "\n";
        out << static_cast<unsigned>(static_cast<unsigned char>(blobs[b][i])) << ",";
      }
      out << "};\n";
    }
    out << "const EmbeddedAsset kAssets[] = {\n";
    for (const auto& [key, blob] : entries) out << "    {" << quoted(key) << ", kBlob" << blob << "},\n";
    out << "};\n}  // namespace\n\nstd::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n"
        << "}  // namespace vantrel_ui_shell\n";
    std::string tmp = std::string(argv[1]) + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary);
      f << out.str();
      if (!f) throw std::runtime_error("cannot write " + tmp);
    }
    std::filesystem::rename(tmp, argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "vantrel-embed-assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
