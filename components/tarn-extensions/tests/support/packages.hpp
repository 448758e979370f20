// Test packages: real extension folders zipped with our ZipWriter, and Python's zipfile for
// archives with hostile entries (optionally patched byte-wise afterwards).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tarn/workspace/archive/zip.hpp"

namespace tarn::extensions::test {

namespace fs = std::filesystem;

class TempDir {
public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarn-ext-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
  fs::path path_;
};

inline void write_text(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string manifest(const std::string& publisher, const std::string& name,
                            const std::string& version, const std::string& extra = "") {
  return "{\"publisher\":\"" + publisher + "\",\"name\":\"" + name + "\",\"displayName\":\"" +
         name + " tool\",\"version\":\"" + version + "\",\"main\":\"./out/main.js\"" + extra + "}";
}

// Zips `files` (relative to the archive root, so "extension/..." for package content) with our
// ZipWriter through the folder packer.
inline fs::path zip_folder(const fs::path& work, const std::string& name,
                           const std::map<std::string, std::string>& files) {
  const fs::path src = work / (name + ".src");
  for (const auto& [rel, content] : files)
    write_text(src / rel, content);
  const fs::path out = work / (name + ".vsix");
  auto ok = workspace::zip_create_folder(src.string(), out.string());
  EXPECT_TRUE(ok) << (ok ? "" : ok.error());
  return out;
}

// Runs Python with `z`, an open zipfile.ZipFile on the output, then applies the byte patches
// given as Python (old, new) pairs to the written file.
inline fs::path python_zip(const fs::path& work, const std::string& name, const std::string& body,
                           const std::string& patches = "[]") {
  const fs::path out = work / (name + ".vsix");
  const fs::path script = work / (name + ".py");
  write_text(script, "import sys, zipfile, struct\n"
                     "out = sys.argv[1]\n"
                     "z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n" +
                         body +
                         "\nz.close()\n"
                         "data = open(out, 'rb').read()\n"
                         "for old, new in " +
                         patches +
                         ":\n"
                         "    assert old in data, old\n"
                         "    data = data.replace(old, new)\n"
                         "open(out, 'wb').write(data)\n");
  EXPECT_EQ(std::system(("python3 " + script.string() + " " + out.string()).c_str()), 0);
  return out;
}

// Every file, folder and link below `root`, relative, folders with a trailing "/".
inline std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      rel += "@";
    else if (it->is_directory())
      rel += "/";
    out.insert(rel);
  }
  return out;
}

// Path and content of every regular file below `root`.
inline std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink())
      out[fs::relative(it->path(), root).string()] = read_text(it->path());
  return out;
}

} // namespace tarn::extensions::test
