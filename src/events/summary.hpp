// The job's summary: the agent's reply, trimmed, repaired, paths hidden and
// cut to kSummaryLimit characters; and the keeping of the reply it is made
// from, which stops where the kept text fixes the summary, so a reply of any
// length costs no more than the summary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "events/path_hiding.hpp"

namespace korvane {

inline constexpr size_t kSummaryLimit = 50000;  // characters

// A reply kept for the job's summary: the text as received, up to the point
// where what is kept fixes the summary whatever follows.
struct KeptReply {
  std::string text;
  bool settled = false;        // nothing more is kept
  std::size_t next_check = 0;  // size at which to check again
};

// Keeps a reply chunk for the summary until the kept text fixes it.
void keep_reply_text(const PathHiding& h, KeptReply& kept, std::string_view text);

// The summary of a reply: trimmed, repaired, paths hidden, at most
// kSummaryLimit characters; none when that leaves no text.
std::optional<std::string> summary_text(const PathHiding& h, std::string_view reply);

// A reply already trimmed and repaired, shown as its summary shows it: paths
// hidden, then cut to kSummaryLimit characters.
std::string cut_as_summary(const PathHiding& h, const std::string& reply);

}  // namespace korvane
