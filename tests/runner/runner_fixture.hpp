// A job's world for runner tests: the fake backend (tests/fixtures/
// fake_supabase.py) behind a signed-in client, the scripted fake agent as
// the worker's only engine, a work root in a temporary folder, and the log
// lines of the run.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/agent_record.hpp"
#include "../support/backend_session.hpp"
#include "../support/log_capture.hpp"
#include "../support/process_settings.hpp"
#include "../support/temp_dir.hpp"
#include "../supabase/fake_backend.hpp"
#include "supabase/client.hpp"
#include "worker/worker_context.hpp"

namespace korvane::testing {

class RunnerFixture : public ::testing::Test {
 protected:
  static constexpr const char* kJobId = "job-1";

  void SetUp() override {
    tmp_.reset();
    tmp_.emplace("korvane-runner");
    dir_ = tmp_->path;
    logs_.reset();
    logs_.emplace("debug,agent=off");

    // Built anew: cases run one after another in one test.
    RunnerConfig runner;
    runner.job_timeout = std::chrono::seconds(30);
    runner.prompt_timings.event_tick = std::chrono::milliseconds(100);
    runner.prompt_timings.cancel_grace = std::chrono::milliseconds(300);
    WorkspaceConfig workspace;
    workspace.work_root = dir_ / "jobs";
    ctx = WorkerContext(WorkerConfig{std::move(runner), std::move(workspace)});
  }

  void TearDown() override {
    client.reset();
    backend.reset();
    tmp_.reset();
  }

  // Starts the backend with the worker's account and these input artifacts
  // of the job ({name, storage_path} with their stored content, oldest first).
  void start_backend(const std::vector<std::pair<std::string, std::string>>& inputs = {},
                     const std::vector<std::string>& contents = {}) {
    Json scenario = Json::parse(R"({
      "accounts": {"w@example.test": {"password": "pw", "user_id": "u1", "app_metadata": {"role": "worker"}}},
      "tables": {"job_artifacts": [], "job_events": []},
      "objects": {}
    })");
    for (size_t i = 0; i < inputs.size(); ++i) {
      scenario["tables"]["job_artifacts"].push_back(Json{{"job_id", kJobId},
                                                         {"kind", "input"},
                                                         {"name", inputs[i].first},
                                                         {"storage_path", inputs[i].second},
                                                         {"created_at", std::to_string(i)}});
      if (i < contents.size()) scenario["objects"]["job-artifacts/" + inputs[i].second] = contents[i];
    }
    backend = std::make_unique<FakeBackend>(scenario);
    client = connect_ok(*backend, "w@example.test");
  }

  // Makes the fake agent with this scenario the worker's only engine.
  void use_agent(Json scenario, const std::string& engine_id = "fake") {
    ctx.engines.push_back(Engine{engine_id, korvane::testing::fake_agent_command(std::move(scenario),
                                                                                 dir_ / ("agent-" + engine_id + ".json"),
                                                                                 dir_ / "agent-received.jsonl")});
  }

  Job job(Json options = nullptr) {
    Job j;
    j.id = kJobId;
    j.title = "Bracket";
    j.instructions = "Model the bracket.";
    j.options = std::move(options);
    return j;
  }

  std::filesystem::path workspace() const { return ctx.work_root / kJobId; }

  // Every message the agent received, parsed.
  std::vector<Json> agent_received() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "agent-received.jsonl");
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Json> agent_received(const std::string& method) const {
    std::vector<Json> out;
    for (auto& m : agent_received())
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }

  // Every job_events row the backend was sent, batches flattened, in order.
  std::vector<Json> event_rows() const {
    std::vector<Json> rows;
    for (const auto& r : backend->requests_to("/rest/v1/job_events")) {
      Json body = Json::parse(r["body"].get<std::string>());
      if (body.is_array()) {
        for (auto& row : body) rows.push_back(row);
      } else {
        rows.push_back(body);
      }
    }
    return rows;
  }
  // The codes (or, for uncoded events, the kinds) of the rows, in order.
  std::vector<std::string> event_codes() const {
    std::vector<std::string> codes;
    for (const auto& row : event_rows()) {
      const Json& payload = row["payload"];
      codes.push_back(payload.contains("code") ? payload["code"].get<std::string>() : row["kind"].get<std::string>());
    }
    return codes;
  }
  std::optional<Json> event_with_code(const std::string& code) const {
    for (const auto& row : event_rows())
      if (row["payload"].value("code", "") == code) return row;
    return std::nullopt;
  }
  // The job_artifacts rows inserted (output artifacts).
  std::vector<Json> artifact_rows() const {
    std::vector<Json> rows;
    for (const auto& r : backend->requests_to("/rest/v1/job_artifacts"))
      if (r["method"] == "POST") rows.push_back(Json::parse(r["body"].get<std::string>()));
    return rows;
  }
  size_t uploads() const {
    size_t n = 0;
    for (const auto& r : backend->requests())
      if (r["method"] == "POST" && r["path"].get<std::string>().rfind("/storage/v1/object/", 0) == 0) ++n;
    return n;
  }

  // What the worker reads at start-up, from the environment as the test has
  // set it by now.
  void take_settings() {
    ProcessSettings settings = korvane::testing::settings_now();
    ctx.agents = std::move(settings.agents);
    ctx.host = settings.host;
    ctx.event_batch_memory = settings.event_batch_memory;
  }

  std::vector<std::string> logged(const std::string& needle) const {
    return logs_->matching(needle);
  }

  // A session/update carrying one chunk of the agent's reply.
  static Json reply_chunk(const std::string& text) {
    return Json{{"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
  }
  // A request of the agent to write a file (relative to its working directory).
  static Json write_request(const std::string& path, const std::string& content) {
    return Json{{"request",
                 {{"method", "fs/write_text_file"},
                  {"params", {{"sessionId", "sess-1"}, {"path", path}, {"content", content}}}}}};
  }
  static Json prompt_steps(std::vector<Json> steps) { return Json{{"methods", {{"session/prompt", steps}}}}; }

  WorkerContext ctx;
  std::unique_ptr<FakeBackend> backend;
  std::shared_ptr<SupabaseClient> client;
  std::optional<TempDir> tmp_;
  std::filesystem::path dir_;
  std::optional<LogCapture> logs_;
};

}  // namespace korvane::testing
