#include "util/json/members.hpp"

#include "util/json/lookup.hpp"
#include "util/json/quick_reader.hpp"
#include "util/json/thorough_reader.hpp"

namespace korvane {

Result<JsonMembers> parse_json_members(std::string_view text, const std::vector<std::string_view>& names,
                                       const std::vector<std::string_view>& strings_path,
                                       const std::vector<std::string_view>& strings_keys, std::size_t max_cost,
                                       const std::function<void(std::size_t)>& passed) {
  // Filled in place and returned as it is (every return names it): the
  // members are not moved again.
  Result<JsonMembers> result = JsonMembers{};
  if (names.size() > kMaxJsonMembers) {
    result = Error("too many members asked for");
    return result;
  }
  JsonMembers& out = *result;
  const json_detail::QuickMembers quick =
      json_detail::quick_members(text, names, strings_path, strings_keys, max_cost, passed, out);
  if (quick.read) return result;
  // The thorough reader builds every value the quick one built and more.
  if (quick.too_costly) {
    result = json_detail::too_costly_error(max_cost);
    return result;
  }
  if (passed) {
    // What was read is gone; a text found Quick does not get here.
    out = JsonMembers{};
    result = Error("not read by the quick reader");
    return result;
  }

  // What the quick reader built goes before the thorough one builds again.
  out = JsonMembers{};
  std::size_t cost = 0;
  bool inexact_whole = false;
  Result<Json> whole = json_detail::parse_json_thorough(text, max_cost, &cost, &inexact_whole);
  if (!whole.ok()) {
    result = std::move(whole).error();
    return result;
  }
  out = JsonMembers{whole->is_object(), {}, std::nullopt, cost, inexact_whole};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (Json* member = json_get_mut(*whole, names[i])) out.values[i] = std::move(*member);
  }
  return result;
}

JsonCheck check_json_quick(std::string_view text) {
  using json_detail::CheckRead;
  // The thorough reader skips a byte-order mark.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) return JsonCheck::Doubtful;
  switch (json_detail::quick_check(text, false)) {
    case CheckRead::Whole: return JsonCheck::Quick;
    case CheckRead::Doubt: return JsonCheck::Doubtful;
    case CheckRead::Error: break;
  }
  // A bad byte in a string is repaired before the readers decide; outside a
  // string it is refused, repaired or not.
  return json_detail::quick_check(text, true) == CheckRead::Error ? JsonCheck::Refused : JsonCheck::Doubtful;
}

Json JsonStrings::to_json(std::size_t object) const {
  Json out = Json::object();
  // Entries come in the order of the text, each object's inside it.
  std::array<Json*, kMaxEntries + 1> at{};
  at[object] = &out;
  for (std::size_t i = object; i < count && entries[i].parent >= object; ++i) {
    const Entry& e = entries[i];
    Json& member = (*at[e.parent])[std::string(key(e))];
    if (e.object) {
      member = Json::object();
      at[i + 1] = &member;
    } else {
      member = value(e);
    }
  }
  return out;
}

std::size_t JsonStrings::find(std::size_t object, std::string_view name) const {
  for (std::size_t i = object; i < count && entries[i].parent >= object; ++i) {
    const Entry& e = entries[i];
    if (e.parent == object && json_detail::same_key(key(e), name)) return i + 1;
  }
  return 0;
}

}  // namespace korvane
