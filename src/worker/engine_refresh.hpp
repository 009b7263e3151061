// The engine status refresh: every configured engine is asked for its
// subscription and usage, the set of engines without a subscription is kept
// up to date from the answers, and each answer is published with
// worker_report_engine_status.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "acp/engines.hpp"
#include "engine_status/engine_status.hpp"
#include "supabase/client.hpp"
#include "util/async/cancellation.hpp"
#include "worker/worker_context.hpp"

namespace korvane {

inline constexpr const char* kEngineStatusDir = ".engine-status";

// {work_root}/.engine-status/{engine id}: the same directory on every refresh.
std::filesystem::path engine_probe_dir(const std::filesystem::path& work_root, const std::string& engine_id);

// Records a successful probe: the engine is left out of claims exactly when
// it reported no subscription.
void note_engine_status(UnsubscribedEngines& unsubscribed, const std::string& engine_id, const EngineStatus& status);

// Probes the engines one after the other; never fails. Cancelling `stop`
// ends the refresh at once: the probe under way is cut short (its agent
// closed, its transcripts removed), a publication under way is abandoned,
// and nothing more is probed or published.
Task<void> refresh_engine_status(std::shared_ptr<SupabaseClient> client, WorkerContext& ctx, CancellationToken stop);

}  // namespace korvane
