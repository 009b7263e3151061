/*
 * Gets FreeCAD answering before a job and tidies up after it. prepare_freecad_for_job pings,
 * starts the program if needed and lists the open documents; close_freecad_leftovers takes such a
 * list as its baseline, subtracts it from the current one and closes the rest through a generated
 * Python script run inside FreeCAD. Failing to reach FreeCAD beforehand is returned to the caller,
 * while trouble in the clean-up is only logged.
 */
#include "builtin/freecad_steps.hpp"

#include <algorithm>
#include <cstdio>

#include "events/coded_error.hpp"
#include "events/job_event.hpp"
#include "freecad/launch.hpp"
#include "freecad/xmlrpc.hpp"
#include "util/async/timers.hpp"
#include "util/json/json.hpp"
#include "util/log.hpp"
#include "util/log_targets.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {


// Lets a fixed marker match a reply whatever line breaks or indentation stand between its XML
// tags.
std::string without_white_space(std::string_view text) {
  std::vector<char32_t> kept;
  for (char32_t cp : decode_utf8(text))
    if (!is_white_space(cp)) kept.push_back(cp);
  return encode_utf8(kept.data(), kept.data() + kept.size());
}

}  // namespace

std::vector<std::string> drop_known_names(const std::vector<std::string>& current,
                                          const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& name : current)
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  return out;
}

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char32_t cp : decode_utf8(names[i])) {
      switch (cp) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\0': out += "\\0"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
          } else {
            append_utf8(out, cp);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

// The names are embedded as a JSON array, which for plain strings also reads as a Python list: the
// name Body gives for _n in ["Body"]:. Quotes and backslashes in a name are left to the JSON
// writer.
std::string freecad_cleanup_code(const std::vector<std::string>& names) {
  Json list = Json::array();
  for (const auto& n : names) list.push_back(n);
  return "import FreeCAD\n"
         "for _n in " + to_json_text(list) + ":\n"
         "    if _n in FreeCAD.listDocuments():\n"
         "        FreeCAD.closeDocument(_n)\n";
}

Task<Status> ensure_freecad_running(const FreecadClient& freecad, std::chrono::steady_clock::duration timeout,
                                    std::chrono::steady_clock::duration poll_interval) {
  // It may have come up since the caller's own ping; then nothing is started.
  if (co_await freecad_ping(freecad)) co_return Status{};
  if (!freecad.launch) co_return Error("FreeCAD is not running");

  log::info(kFreecadTarget, "starting FreeCAD (" + launch_path_text(*freecad.launch) + ")");
  KV_CO_CHECK(launch_freecad(*freecad.launch, freecad.launch_environment));
  // The clock starts once the launch call has returned. With 120 s and a 1 s interval, about 120
  // pings follow at most.
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  // The deadline is only tested between pings, so the last ping may run past it.
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      co_return Error("FreeCAD did not bring up its MCP RPC server within " + std::to_string(secs) +
                      "s; check that the MCP addon is installed with \"auto start\" enabled");
    }
    co_await sleep_for(poll_interval);
    if (co_await freecad_ping(freecad)) co_return Status{};
  }
}

Task<Result<DocumentBaseline>> prepare_freecad_for_job(const FreecadClient& freecad, JobEventLog& events) {
  if (!co_await freecad_ping(freecad)) {
    co_await events.record(freecad_starting_event());
    Status running = co_await ensure_freecad_running(freecad, kFreecadStartTimeout);
    if (!running) {
      // The owner sees only the coded message; the reason stays in the log.
      log::warn(kRunnerTarget, "FreeCAD unavailable: " + running.error().one_line());
      co_return freecad_unavailable_error();
    }
    co_await events.record(freecad_started_event());
  }

  auto docs = co_await freecad_list_documents(freecad);
  // A failed listing does not fail the job. The empty optional means unknown, unlike an empty
  // list, against which drop_known_names would report every open document as new.
  if (!docs) co_return DocumentBaseline{};
  co_return DocumentBaseline{std::move(*docs)};
}

Task<Status> freecad_close_documents(const FreecadClient& freecad, std::vector<std::string> names) {
  // Named first: g++ 12 mishandles braced temporaries inside co_await.
  std::vector<std::string> params{freecad_cleanup_code(names)};
  KV_CO_TRY(auto reply, co_await freecad_call(freecad, "execute_code", std::move(params)));
  // The call can succeed although the script inside it failed, so the reply itself is searched
  // too; the message is taken from the unstripped reply.
  if (without_white_space(reply).find(kExecuteFailureMarker) != std::string::npos)
    co_return Error("FreeCAD could not close documents: " + join(xmlrpc_strings(reply), " "));
  co_return Status{};
}

Task<void> close_freecad_leftovers(const FreecadClient& freecad, std::vector<std::string> baseline,
                                   JobEventLog& events) {
  auto current = co_await freecad_list_documents(freecad);
  if (!current) {
    log::warn(kRunnerTarget, "cannot list FreeCAD documents for cleanup: " + current.error().one_line());
    co_return;
  }
  // Matching is by name alone: with baseline A and current A, B, only B is closed, and A stays
  // open even if its content changed.
  std::vector<std::string> opened = drop_known_names(*current, baseline);
  if (opened.empty()) co_return;

  // Passed as a copy, not moved: the names are needed below for the warning and the count.
  Status closed = co_await freecad_close_documents(freecad, opened);
  if (!closed) {
    log::warn(kRunnerTarget,
              "could not close FreeCAD documents " + quoted_name_list(opened) + ": " + closed.error().one_line());
    co_return;
  }
  co_await events.record(freecad_cleaned_event(opened.size()));
}

}  // namespace korvane
