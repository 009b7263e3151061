// Small on-disk fixtures for archive and built-in job tests: files written
// in one call, and archives made by Python's zipfile/tarfile so that entries
// can hold any name or type. The scratch directory is the shared TempDir.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/temp_dir.hpp"

namespace korvane::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One archive entry: a regular file with content, a symbolic link or (tar
// only) a folder or a special file; `mode` is stored in the entry when given.
struct Entry {
  std::string name;
  std::string content = {};
  std::string link_target = {};  // non-empty: a symbolic link
  bool folder = false;
  int mode = -1;
  char special = 0;  // a tar type: '3' character device (1, 1), '4' block device (7, 0), '6' FIFO
};

inline std::string py_bytes(const std::string& s) {
  std::string out = "bytes([";
  for (unsigned char c : s) out += std::to_string(c) + ",";
  return out + "])";
}

// Writes `archive` as a zip (by its ".zip" name) or an uncompressed tar.
inline void make_archive(const fs::path& archive, const std::vector<Entry>& entries) {
  const bool zip = archive.extension() == ".zip";
  std::string py = "import io, sys, tarfile, zipfile\n";
  py += "name = " + py_bytes(archive.native()) + ".decode('utf-8', 'surrogateescape')\n";
  if (zip) {
    py += "a = zipfile.ZipFile(name, 'w')\n";
    for (const auto& e : entries) py += "a.writestr(" + py_bytes(e.name) + ".decode(), " + py_bytes(e.content) + ")\n";
  } else {
    py += "a = tarfile.open(name, 'w')\n";
    for (const auto& e : entries) {
      py += "t = tarfile.TarInfo(" + py_bytes(e.name) + ".decode())\n";
      if (e.mode >= 0) py += "t.mode = " + std::to_string(e.mode) + "\n";
      if (e.special) {
        py += "t.type = b'" + std::string(1, e.special) + "'\n";
        py += e.special == '3' ? "t.devmajor, t.devminor = 1, 1\n" : "t.devmajor, t.devminor = 7, 0\n";
        py += "a.addfile(t)\n";
      } else if (e.folder) {
        py += "t.type = tarfile.DIRTYPE\na.addfile(t)\n";
      } else if (!e.link_target.empty()) {
        py += "t.type = tarfile.SYMTYPE\nt.linkname = " + py_bytes(e.link_target) + ".decode()\na.addfile(t)\n";
      } else {
        py += "d = " + py_bytes(e.content) + "\nt.size = len(d)\na.addfile(t, io.BytesIO(d))\n";
      }
    }
  }
  py += "a.close()\n";
  const fs::path script = archive.parent_path() / ".make_archive.py";
  write_file(script, py);
  ASSERT_EQ(std::system(("python3 '" + script.native() + "'").c_str()), 0) << py;
  fs::remove(script);
}

}  // namespace korvane::testing
