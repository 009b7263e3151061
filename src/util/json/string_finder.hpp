// Finding a few string members of a JSON object read in pieces, as far as it
// takes to know them and no further: a file whose first record is large
// (megabytes of text after the members wanted) is read only up to them.
// Nothing of the text is held but the strings wanted, each cut off at a
// bound, so a text of any size costs the reading alone.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

class JsonStringFinder {
 public:
  // Each path names a member by its keys from the top-level object down
  // ({"payload", "id"}); a string longer than `max_string` is taken for no
  // string at all.
  JsonStringFinder(std::vector<std::vector<std::string>> paths, std::size_t max_string);
  ~JsonStringFinder();
  JsonStringFinder(const JsonStringFinder&) = delete;
  JsonStringFinder& operator=(const JsonStringFinder&) = delete;

  // Reads the next piece of the text; false once reading on can tell
  // nothing more: every path is settled (found, or its object closed
  // without it), or the text is no JSON object, or it ended (`last`).
  bool take(std::string_view piece, bool last = false);

  // The string at path `i`, when read before the reading stopped: the first
  // member of that name, none when it is no string or absent.
  const std::optional<std::string>& found(std::size_t i) const;
  // Whether the text read so far is no JSON object.
  bool failed() const;

 private:
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

}  // namespace korvane
