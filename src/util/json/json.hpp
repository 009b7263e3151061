// JSON for the whole worker: the value it holds, reading it, writing it,
// looking into it. This header brings the everyday parts; the record
// reader is included on its own by the few that read backend records.
//
// Which reader serves which need:
// - parse_json (parse.hpp): any whole text to a value; a quick reader
//   (Boost.JSON's event parser) with nlohmann's own reader deciding every
//   text the quick one doubts.
// - parse_json_members (members.hpp): the agent's output lines, on the hot
//   path; the same two readers, building only the members routing reads and
//   bounding what a line's values may cost to hold.
// - parse_json_node and read_record (record_reader.hpp, record.hpp): the
//   backend's records, whose errors name what the backend's own reader
//   would: key order as written, repeated keys, and line and column of every
//   value. A reader of its own: Boost.JSON's events carry no position.
// - JsonStringFinder (string_finder.hpp): a few string members of a text
//   read in pieces (the first line of an engine's rollout file), stopping
//   once they are known; Boost.JSON's event parser, nothing else held.
// Every reader refuses nesting deeper than kJsonNestingLimit (value.hpp).
#pragma once

#include "util/json/lookup.hpp"
#include "util/json/members.hpp"
#include "util/json/parse.hpp"
#include "util/json/text_budget.hpp"
#include "util/json/value.hpp"
#include "util/json/writer.hpp"
