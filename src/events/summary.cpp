#include "events/summary.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace korvane {

namespace {

// The end of the longest start of `kept` whose units the decoder reads the
// same in every continuation. A unit is at most four bytes, and only its
// first byte may be other than a continuation byte (10xxxxxx). So such a
// byte always starts a unit, and the unit before it ends there whether that
// byte or the end of the text comes next. When none is among the last four
// bytes, any unit begun before them has ended by the last, which is a unit
// of its own: the text ends where a unit does.
size_t units_fixed_up_to(std::string_view kept) {
  for (size_t back = 1; back <= 4 && back <= kept.size(); ++back) {
    if ((static_cast<unsigned char>(kept[kept.size() - back]) & 0xC0) != 0x80) return kept.size() - back;
  }
  return kept.size();
}

// The summary is the trimmed, path-hidden reply cut to kSummaryLimit
// characters, so a long reply needs only its start. Whether the text kept
// so far already fixes the summary, whatever follows:
// - up to units_fixed_up_to the text reads the same in every continuation,
//   so its trimmed, repaired form is the start of the whole reply's;
// - hiding paths in that start, as far as its continuation cannot change
//   them (hide_paths_in_start), leaves a start of the hidden whole reply;
// - every unit the decoder reads in that start is one of the whole's, but
//   for its last, which may be cut short there: more than kSummaryLimit
//   characters fix the cut.
bool reply_fixes_summary(const PathHiding& h, std::string_view kept) {
  const size_t fixed = units_fixed_up_to(kept);
  if (fixed == 0) return false;
  std::string text = utf8_lossy(trim_white_space(kept.substr(0, fixed)));
  hide_paths_in_start(h, text);
  return count_chars(text) > kSummaryLimit;
}

}  // namespace

// The check runs each time the text has doubled, so its cost stays linear; a
// long chunk is kept up to each check in turn, so what is kept never grows
// far past what fixes the summary.
void keep_reply_text(const PathHiding& h, KeptReply& kept, std::string_view text) {
  while (!kept.settled && !text.empty()) {
    // Fewer bytes than that cannot hold enough characters.
    const size_t enough = std::max(kept.next_check, kSummaryLimit);
    const std::string_view piece = text.substr(0, enough + 1 - std::min(enough, kept.text.size()));
    kept.text += piece;
    text.remove_prefix(piece.size());
    if (kept.text.size() <= enough) return;
    if (reply_fixes_summary(h, kept.text)) {
      kept.settled = true;
      kept.text.shrink_to_fit();
    } else {
      kept.next_check = 2 * kept.text.size();
    }
  }
}

std::optional<std::string> summary_text(const PathHiding& h, std::string_view reply) {
  std::string text = redact_paths(h, utf8_lossy(trim_white_space(reply)));
  if (text.empty()) return std::nullopt;
  return truncate_chars(text, kSummaryLimit);
}

std::string cut_as_summary(const PathHiding& h, const std::string& reply) {
  return truncate_chars(redact_paths(h, reply), kSummaryLimit);
}

}  // namespace korvane
