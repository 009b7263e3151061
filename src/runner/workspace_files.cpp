/*
 * Lists what lies below a folder and turns names from outside into names fit for the local disk or
 * for object storage. The path form of list_files opens the folder and hands it to the other form,
 * which walks, sorts and sets aside what is no regular file. The name functions work on text
 * alone: safe_file_name cleans a name, unique_name settles clashes through the caller's set, and
 * storage_file_name applies a narrower ASCII rule of its own.
 */
#include "runner/workspace_files.hpp"

#include <algorithm>
#include <system_error>

#include "platform/folder_tree.hpp"
#include "platform/regular_file.hpp"
#include "util/json/json.hpp"
#include "util/text.hpp"

namespace korvane {

namespace fs = std::filesystem;

Result<Listing> list_files(const fs::path& dir) {
  KV_TRY(OpenedFolder folder, open_folder(dir, FinalLink::Follow));
  return list_files(folder);
}

Result<Listing> list_files(const OpenedFolder& dir) {
  Listing found;
  // The type is the entry's own: links are never followed, so a link to a
  // file inside is not listed either.
  KV_CHECK(walk_folder(dir, [&](const FolderEntry& entry) {
    if (entry.type == fs::file_type::symlink) return false;
    if (entry.type == fs::file_type::directory) return true;
    // Joined part by part so that the separator is '/' on every system; `below` is kept beside it
    // because this text may differ from the real name's bytes.
    std::string relative;
    for (const fs::path& part : entry.below) {
      if (!relative.empty()) relative += '/';
      relative += path_text(part);
    }
    if (entry.type == fs::file_type::regular) {
      found.files.push_back({dir.path / entry.below, std::move(relative), entry.below});
    } else {
      found.skipped.push_back({std::move(relative), std::string(file_kind_name(entry.type))});
    }
    return false;
  }));

  // Plain byte comparison: "a.txt" comes before "a/b" because '.' (0x2E) is below '/' (0x2F).
  std::sort(found.files.begin(), found.files.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.relative < b.relative; });
  std::sort(found.skipped.begin(), found.skipped.end(),
            [](const SkippedEntry& a, const SkippedEntry& b) { return a.relative < b.relative; });
  return found;
}

namespace {

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Splits at the last '.', which goes with the extension; a name without one,
// or whose only dot comes first, is all stem.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name = name.substr(sep + 1);

  std::vector<char32_t> cps = decode_utf8(name);
  // Replacing comes before trimming, so a tab at either end becomes '_' and stays instead of being
  // trimmed.
  for (char32_t& cp : cps) {
    if (is_control(cp) || cp == U':') cp = U'_';
  }
  size_t from = 0, to = cps.size();
  while (from < to && is_white_space(cps[from])) ++from;
  while (to > from && is_white_space(cps[to - 1])) --to;
  while (from < to && cps[from] == U'.') ++from;

  // A name of dots alone ends here: ".." loses both and becomes "file", never the parent folder.
  if (from == to) return "file";
  return encode_utf8(cps.data() + from, cps.data() + to);
}

std::string unique_name(std::string_view name, std::set<std::string>& used) {
  if (used.insert(std::string(name)).second) return std::string(name);
  auto [stem, ext] = split_extension(name);
  // The insert both tests and claims a candidate: with "a.txt" and "a (2).txt" taken, "a.txt"
  // gives "a (3).txt".
  for (unsigned long long n = 2;; ++n) {
    std::string candidate = std::string(stem) + " (" + std::to_string(n) + ")" + std::string(ext);
    if (used.insert(candidate).second) return candidate;
  }
}

std::string storage_file_name(std::string_view name) {
  constexpr size_t kMaxExtension = 20;
  constexpr size_t kMaxStem = 120;

  auto [stem_in, ext_in] = split_extension(name);

  // The dot counts towards the limit, so at most 19 characters follow it; characters outside the
  // set are dropped, not replaced.
  std::string ext;
  for (char c : ext_in) {
    if (ext.size() == kMaxExtension) break;
    if (c == '.' || is_ascii_alnum(c)) ext += c;
  }

  // Byte by byte is enough: every byte of a non-ASCII character maps to '_'
  // and a run of '_' collapses, so a character gives one '_' as it should.
  std::string stem;
  // An '_' of the name itself takes the second branch too, so "a__b" gives "a_b".
  for (char c : stem_in) {
    if (is_ascii_alnum(c) || c == '-' || c == '.') {
      stem += c;
    } else if (stem.empty() || stem.back() != '_') {
      stem += '_';
    }
  }
  auto trim_front = [&stem](char c) { stem.erase(0, std::min(stem.find_first_not_of(c), stem.size())); };
  trim_front('_');
  while (!stem.empty() && stem.back() == '_') stem.pop_back();
  trim_front('.');
  // The stem is pure ASCII by now, so the cut cannot split a character.
  if (stem.size() > kMaxStem) stem.resize(kMaxStem);
  if (stem.empty()) stem = "file";
  return stem + ext;
}

}  // namespace korvane
