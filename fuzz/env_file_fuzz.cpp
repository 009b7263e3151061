// A settings file's text; every value read, written back quoted, must read
// back as the same value. Values holding a NUL byte are left out: no
// environment can hold one, and the reader refuses them on purpose.
#include "check.hpp"
#include "config/env_file.hpp"

using namespace korvane;

namespace {

std::optional<std::string> lookup(const std::string& name) {
  if (name == "HOME") return std::string("/home/op");
  if (name == "EMPTY") return std::string();
  return std::nullopt;
}

void check_round_trip(const std::string& value) {
  if (value.find('\0') != std::string::npos) return;
  EnvParse back = parse_env_text("K=" + quote_env_value(value) + "\n", lookup);
  fuzz::check(back.complete && back.entries.size() == 1 && back.entries[0].name == "K" &&
                  back.entries[0].value == value,
              "a quoted value reads back as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  EnvParse parsed = parse_env_text(text, lookup);
  for (const auto& entry : parsed.entries) {
    fuzz::check(!entry.name.empty(), "every entry has a name");
    check_round_trip(entry.value);
  }
  check_round_trip(std::string(text));
  return 0;
}
