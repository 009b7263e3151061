/*
 * Cuts a command text into words in one pass: quoted and bare pieces are appended to the same
 * `word` until a separator ends it, so a'b c'd gives the single word ab cd.
 */
#include "acp/shell_words.hpp"

namespace korvane {

std::optional<std::vector<std::string>> split_shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  size_t i = 0;
  auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (i < s.size()) {
    char c = s[i];
    if (!in_word) {
      if (separator(c)) {
        ++i;
        continue;
      }
      // Tested only between words, so a#b stays one word; the line feed is left for the separator
      // test.
      if (c == '#') {
        while (i < s.size() && s[i] != '\n') ++i;
        continue;
      }
      // Set before the character is handled, so '' yields an empty word rather than none.
      in_word = true;
    }
    if (separator(c)) {
      words.push_back(std::move(word));
      word.clear();
      in_word = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      // An escaped line feed joins the lines.
      if (s[i + 1] != '\n') word += s[i + 1];
      i += 2;
    } else if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(s.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= s.size()) return std::nullopt;
        char d = s[i];
        if (d == '"') {
          ++i;
          break;
        }
        // A backslash as the last byte is appended as it is, and the next round then fails on the
        // unclosed quote.
        if (d == '\\' && i + 1 < s.size()) {
          char e = s[i + 1];
          if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word += e;
          } else if (e != '\n') {
            word += '\\';
            word += e;
          }
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
    } else {
      word += c;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace korvane
