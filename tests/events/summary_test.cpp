#include "events/summary.hpp"

#include <cstdint>

#include <gtest/gtest.h>

#include "events/event_translator.hpp"
#include "translator_cases.hpp"
#include "util/text.hpp"

using namespace korvane;
using namespace korvane::translator_cases;

TEST(Summary, IsTrimmedAndCutToItsLimit) {
  struct Case {
    std::string transcript;
    std::optional<std::string> expected;
  } cases[] = {
      {std::string(50001, 'z'), std::string(50000, 'z') + "\xE2\x80\xA6"},
      {std::string(50000, 'z'), std::string(50000, 'z')},
      {" \n\t ", std::nullopt},
      {"", std::nullopt},
      // Characters, not bytes: 50,001 two-byte characters are cut after 50,000 of them.
      {[] { std::string s; for (int i = 0; i < 50001; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 50000; ++i) s += "\xC3\xA9"; return s + "\xE2\x80\xA6"; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transcript.size());
    EventTranslator t = new_event_translator(false, {});
    translate_update(t, message_chunk(c.transcript));
    EXPECT_EQ(final_agent_text(t), c.expected);
  }
}

// A long reply is kept only as far as the summary needs, so the summary must
// come out as if every chunk had been kept: paths cut across chunks, blank
// runs at either end, invalid and split characters, replies that hiding
// shrinks to almost nothing, and replies near the character limit.
TEST(Summary, SameAsOnTheWholeReplyHoweverItIsChunked) {
  const std::vector<std::string> roots = {"/srv/jobs/j7", "/jobs/j7"};
  const std::string home = "/home/\xC3\xB6ps";
  const std::vector<std::string> pieces = {
      "/srv/jobs/j7/", "/srv/jobs/j7", "/jobs/j7/", "/jobs/j7", "/srv/jobs/", "/home/\xC3\xB6ps", "/home/\xC3\xB6",
      "/", " ", "\n", "\t", "\xE3\x80\x80", "\xC2\xA0", "\xE2\x80\xA8", "\xC2\x85", "\xFF", "\xE2\x82", "\x80",
      "\xC3\xA9", "\xE7\x8F\x82", "\xF0\x9F\x98\x80", "a", "word ", "outputs/a.step",
  };
  const std::string x(kSummaryLimit, 'x');
  struct Edge {
    bool hide;
    std::vector<std::string> chunks;
  };
  std::vector<Edge> edges = {
      // A blank or a character that is only whole in the next chunk.
      {true, {x + std::string(100, ' ') + "\xE3\x80", "\x80"}},
      {true, {x + std::string(100, ' ') + "\xC2", "\xA0", " "}},
      {false, {x + "\xE3\x80", "\x80"}},
      {false, {x + "\xC3", "\xA9"}},
      // Characters that do not yet count, or blanks only so far.
      {true, {std::string(60000, ' '), "x"}},
      {true, {std::string(60000, ' ')}},
      {true, {[] { std::string s; for (int i = 0; i < 30000; ++i) s += "\xE3\x80\x80"; return s; }(), "x"}},
  };
  // A path cut at each of its bytes where the kept text comes near the
  // characters the summary needs.
  for (const std::string path : {"/srv/jobs/j7/", "/jobs/j7/", "/home/\xC3\xB6ps"}) {
    for (size_t near = 0; near < 48; near += 4) {
      for (size_t cut = 1; cut < path.size(); ++cut) {
        edges.push_back({true, {x.substr(near) + path.substr(0, cut), path.substr(cut), near % 2 ? "y" : ""}});
      }
    }
  }
  for (const auto& edge : edges) {
    std::string reply;
    EventTranslator t = new_event_translator(false, edge.hide ? roots : std::vector<std::string>{});
    if (edge.hide) set_home_to_hide(t, home);
    for (const auto& c : edge.chunks) {
      translate_update(t, message_chunk(c));
      reply += c;
    }
    EXPECT_EQ(final_agent_text(t), edge.hide ? plain_summary(roots, home, reply) : plain_summary({}, std::nullopt, reply))
        << testing::PrintToString(edge.chunks.back()) << " after " << reply.size() << " bytes";
    if (HasFailure()) break;
  }
  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  for (int round = 0; round < 60; ++round) {
    // Stretches of one kind, some long, so that every round is one of:
    // mostly plain text, mostly paths that hiding removes, mostly blanks,
    // mostly text without any ASCII.
    std::string reply;
    const size_t target = next_random(seed) % 4 == 0 ? next_random(seed) % 3000 : 40000 + next_random(seed) % 140000;
    const uint64_t flavour = next_random(seed) % 5;
    while (reply.size() < target) {
      const uint64_t pick = next_random(seed);
      if (flavour == 1 && pick % 3 != 0) {
        reply += pick % 2 ? "/srv/jobs/j7/" : "/jobs/j7/";
      } else if (flavour == 2 && pick % 4 != 0) {
        reply += std::string(1 + pick % 700, pick % 8 == 1 ? '\n' : ' ');
      } else if (flavour == 3 && pick % 8 != 0) {
        reply += pick % 2 ? "\xE7\x8F\x82\xE7\x8F\x82" : "\xC3\xA9\xE3\x80\x80";
      } else if (pick % 17 == 0) {
        reply += std::string(1 + pick % 5000, 'x');
      } else {
        reply += pieces[pick % pieces.size()];
      }
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(reply.size()) + " bytes");
    EventTranslator t = new_event_translator(false, {roots[1], roots[0]});
    set_home_to_hide(t, home);
    // Cut anywhere, also inside a path or a character.
    for (size_t at = 0; at < reply.size();) {
      const size_t size = 1 + next_random(seed) % (next_random(seed) % 4 == 0 ? 9000 : 300);
      translate_update(t, message_chunk(reply.substr(at, size)));
      if (next_random(seed) % 50 == 0) translate_update(t, thought_chunk("a thought /jobs/j7 "));
      at += size;
    }
    flush_pending_text(t);
    EXPECT_EQ(final_agent_text(t), plain_summary(roots, home, reply));
    if (HasFailure()) break;
  }
}

TEST(Summary, ALongReplyIsKeptOnlyAsFarAsTheSummaryNeeds) {
  const std::string chunk_text = std::string(150, 'r') + " /w/j1/out.step ";
  std::string whole;
  for (int i = 0; i < 3000; ++i) whole += chunk_text;
  // In many small chunks, or in one.
  for (size_t chunk : {chunk_text.size(), whole.size()}) {
    SCOPED_TRACE(chunk);
    EventTranslator t = new_event_translator(false, {"/w/j1"});
    for (size_t at = 0; at < whole.size(); at += chunk) translate_update(t, message_chunk(whole.substr(at, chunk)));
    EXPECT_LT(std::get<FullMode>(t.mode).transcript.text.size(), 4 * kSummaryLimit);
    EXPECT_EQ(final_agent_text(t), plain_summary({"/w/j1"}, std::nullopt, whole));
  }
}

// Without a single ASCII byte the kept text must still settle where the
// decoder's units are fixed: at a byte that starts a unit, or past a run of
// continuation bytes. Roots and home without ASCII are hidden across chunks.
TEST(Summary, AReplyWithoutAsciiIsKeptOnlyAsFarAsTheSummaryNeeds) {
  const std::vector<std::string> roots = {"\xE5\xB7\xA5\xE4\xBD\x9C\xE5\x8C\xBA"};
  const std::string home = "\xE5\xAE\xB6\xE7\x9B\xAE";
  const std::vector<std::string> pieces = {
      kCjk, roots[0], roots[0].substr(0, 4), home, "\xE3\x80\x80", "\xC2\xA0", "\xC3\xA9", "\xF0\x9F\x98\x80",
      "\xFF", "\xE2\x82", "\x80", "\x80\x80\x80\x80\x80", "\xF0\x9F", "\xED\xA0\x80", "\xC0\xAF",
  };
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"characters of three bytes", repeated(kCjk, 200000)},
      {"blanks first", repeated("\xE3\x80\x80", 70000) + repeated(kCjk, 100000)},
      {"lone continuation bytes only", std::string(600000, '\x80')},
      {"a lead, then continuation bytes", "\xF0" + std::string(600000, '\xBF')},
      {"paths to hide", repeated(roots[0] + kCjk + home, 60000)},
  };
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  std::vector<Case> all(std::begin(cases), std::end(cases));
  for (int round = 0; round < 20; ++round) {
    std::string reply;
    while (reply.size() < 400000) reply += pieces[next_random(seed) % pieces.size()];
    all.push_back({"random pieces", std::move(reply)});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(false, roots);
    set_home_to_hide(t, home);
    // Cut anywhere, also inside a character.
    for (size_t at = 0; at < c.reply.size();) {
      const size_t size = 1 + next_random(seed) % (next_random(seed) % 4 == 0 ? 70000 : 900);
      translate_update(t, message_chunk(c.reply.substr(at, size)));
      at += size;
    }
    EXPECT_LT(std::get<FullMode>(t.mode).transcript.text.size(), 16 * kSummaryLimit);
    EXPECT_EQ(final_agent_text(t), plain_summary(roots, home, c.reply));
    if (HasFailure()) break;
  }
}

// A built-in agent's turn is kept as the summary needs it; its event shows
// what the summary shows, so a reply within the limit is shown whole, and
// hiding paths comes before the cut.
TEST(ProgressMode, ALongTurnIsShownAsTheSummaryShowsIt) {
  const std::string y(kSummaryLimit, 'y');
  struct Case {
    const char* name;
    std::string reply;
    std::string shown;
  } cases[] = {
      {"exactly the limit", repeated(kCjk, kSummaryLimit / 2), repeated(kCjk, kSummaryLimit / 2)},
      {"one character more", repeated(kCjk, kSummaryLimit / 2) + "x",
       repeated(kCjk, kSummaryLimit / 2) + "\xE2\x80\xA6"},
      {"hidden paths make it fit", " " + repeated("/w/j1/", 20000) + y + "\n", y},
      {"a long reply without ASCII", repeated(kCjk, 1000000), repeated(kCjk, kSummaryLimit / 2) + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(true, {"/w/j1"});
    translate_update(t, message_chunk(std::string(3 * kSummaryLimit, 'p')));
    translate_update(t, tool_call("x", "read"));
    for (size_t at = 0; at < c.reply.size(); at += 4099) translate_update(t, message_chunk(c.reply.substr(at, 4099)));
    EXPECT_LT(std::get<ProgressMode>(t.mode).turn_text.text.size(), 16 * kSummaryLimit);
    flush_turn_message(t);
    const auto events = take_events(t);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, "agent_message");
    EXPECT_EQ(events[1].message, c.shown);
    EXPECT_EQ(final_agent_text(t), c.shown);
    EXPECT_EQ(final_agent_text(t), plain_summary({"/w/j1"}, std::nullopt, c.reply));
  }
}

TEST(Summary, RepliesThatACallOrAnotherMessageSeparatesKeepALineBetween) {
  const auto with_id = [](const std::string& text, const std::string& id) {
    return notice::SessionUpdate{Json{{"sessionUpdate", "agent_message_chunk"}, {"messageId", id},
                                      {"content", Json{{"type", "text"}, {"text", text}}}}};
  };
  // A notice as claude-agent-acp writes it into the reply, marked in _meta.
  const auto notice_chunk = [](const std::string& text) {
    return notice::SessionUpdate{Json{{"sessionUpdate", "agent_message_chunk"},
                                      {"_meta", Json{{"claudeCode", Json{{"kind", "informational"}}}}},
                                      {"content", Json{{"type", "text"}, {"text", text}}}}};
  };
  // The form a plain chunk arrives in, which has no room for an id.
  const auto fast_chunk = [](const std::string& text) { return notice::TextChunk{false, text}; };
  struct Case {
    const char* name;
    bool progress;
    std::vector<AgentNotice> notices;
    std::string summary;
  } cases[] = {
      {"a tool call between", false, {message_chunk("Planning."), tool_call("Read"), message_chunk("Done.")},
       "Planning.\nDone."},
      {"another message", false, {with_id("One.", "m1"), with_id(" Still one.", "m1"), with_id("Two.", "m2")},
       "One. Still one.\nTwo."},
      {"thoughts do not separate", false, {message_chunk("Hel"), thought_chunk("hmm"), message_chunk("lo")}, "Hello"},
      {"no text before the call", false, {tool_call("Read"), message_chunk("Done.")}, "Done."},
      {"a turn of several messages", true, {with_id("Looked.", "m1"), with_id("Made it.", "m2")}, "Looked.\nMade it."},
      // An agent that names its replies sends notices of its own without an id.
      {"a notice after a named reply", false, {with_id("Planning.", "m1"), notice_chunk("**Warning:** auto mode")},
       "Planning.\n**Warning:** auto mode"},
      {"a notice of several chunks", false, {with_id("Planning.", "m1"), fast_chunk("Note: "), fast_chunk("more.")},
       "Planning.\nNote: more."},
      {"a named reply after a notice", false,
       {with_id("One.", "m1"), fast_chunk("Aside."), with_id("Two.", "m2"), with_id(" Still two.", "m2")},
       "One.\nAside.\nTwo. Still two."},
      {"a notice before the first named reply", false, {notice_chunk("**MCP server failed**"), with_id("Planning.", "m1")},
       "**MCP server failed**\nPlanning."},
      {"a notice in a turn", true, {with_id("Made it.", "m1"), fast_chunk("Warning.")}, "Made it.\nWarning."},
      {"no ids at all", false, {fast_chunk("Hel"), message_chunk("lo"), fast_chunk(" there")}, "Hello there"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventTranslator t = new_event_translator(c.progress, {});
    for (auto& n : c.notices) translate_update(t, AgentNotice(n));
    flush_turn_message(t);
    EXPECT_EQ(final_agent_text(t), c.summary);
    // A row of reply text that holds several messages has the same breaks.
    if (c.progress || std::string_view(c.name) == "a tool call between" ||
        std::string_view(c.name) == "thoughts do not separate")
      continue;
    flush_pending_text(t);
    std::vector<std::string> rows;
    for (const auto& e : take_events(t))
      if (e.kind == "agent_message") rows.push_back(*e.message);
    EXPECT_EQ(rows, std::vector<std::string>{c.summary});
  }
}
