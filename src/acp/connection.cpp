#include "acp/connection.hpp"

#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "agent_env/agent_env.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvane {

namespace {

constexpr const char* kLogTarget = "korvane_worker::acp";
constexpr const char* kAgentLogTarget = "agent";
// A pipe holds 64 KiB by default: one read takes what the agent has written.
constexpr size_t kReadBufferSize = 64 * 1024;
// Once the agent has exited, what is still waiting in its output pipe is
// read, up to the most a pipe can hold; a process it left behind that
// still writes is not followed further.
constexpr size_t kExitDrainLimit = 1024 * 1024;
// The agent's standard error is only kept for its last lines.
constexpr size_t kStderrReadBufferSize = 8 * 1024;
// Once the agent and all it started are gone its pipes reach their end at
// once; this bounds the wait for the stream tasks should a process that
// could not be ended still hold a pipe open.
constexpr auto kStreamDrainGrace = std::chrono::milliseconds(500);

// While the owner of a connection asks for it (pace_notices), the reader
// stops reading once this many notices wait for it, and reads on when half
// of them are taken: a flood then waits in the agent's pipe instead of in
// the worker's memory while the owner is busy elsewhere, as during a write
// of job events.
constexpr size_t kNoticeBacklog = 128;

Task<void> no_pause() { co_return; }

// A stream of the agent's, and whether the agent has exited: a process the
// agent started may hold the stream open long after, so its end is not
// waited for once the agent is gone.
struct AgentStream {
  AgentStream(Executor ex, int fd) : sd(ex, fd) {}
  asio::posix::stream_descriptor sd;
  bool agent_exited = false;
};

// Reads what is waiting in the pipe without waiting for more.
template <class Feed>
void drain_waiting(asio::posix::stream_descriptor& sd, std::vector<char>& buf, Feed feed) {
  boost::system::error_code ec;
  sd.non_blocking(true, ec);
  for (size_t taken = 0; !ec && taken < kExitDrainLimit;) {
    size_t n = sd.read_some(asio::buffer(buf), ec);
    if (ec) break;
    feed(std::string_view(buf.data(), n));
    taken += n;
  }
}

// Reads the stream to its end (a read error, or the agent's exit) and hands
// every line to on_line; between two reads it awaits pause().
template <class OnLine, class Pause>
Task<void> read_lines(AgentStream& stream, size_t block, OnLine on_line, Pause pause) {
  LineSplitter splitter;
  std::vector<char> buf(block);
  auto feed = [&](std::string_view chunk) { splitter.feed(chunk, on_line); };
  for (;;) {
    // Everything the agent wrote before it exited is in the pipe by now.
    if (stream.agent_exited) {
      drain_waiting(stream.sd, buf, feed);
      break;
    }
    boost::system::error_code ec;
    size_t n =
        co_await stream.sd.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted && stream.agent_exited) continue;
    if (ec) break;
    feed(std::string_view(buf.data(), n));
    co_await pause();
  }
  if (auto rest = splitter.finish()) on_line(std::string_view(*rest));
}

// Marks the agent's exit on its output stream and stops the read under way.
Task<void> notice_agent_exit(Task<void> exited, std::shared_ptr<AgentStream> out) {
  co_await std::move(exited);
  out->agent_exited = true;
  boost::system::error_code ignored;
  out->sd.cancel(ignored);
}

Task<void> write_agent_stdin(Executor ex, int fd, Receiver<Json> queue) {
  asio::posix::stream_descriptor sd(ex, fd);
  while (auto message = co_await queue.recv()) {
    std::string text = to_json_text(*message);
    text += '\n';
    boost::system::error_code ec;
    co_await asio::async_write(sd, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
}

Task<void> pump_agent_stderr(Executor ex, int fd, std::shared_ptr<StderrTail> tail) {
  AgentStream err(ex, fd);
  co_await read_lines(err, kStderrReadBufferSize, [&](std::string_view line) {
    // A line with invalid bytes is kept readable rather than ending the pump.
    std::string text = utf8_lossy(line);
    log::debug(kAgentLogTarget, text);
    tail->push(std::move(text));
  }, no_pause);
}

// Fails every waiting request however the reader ends, cancellation included.
struct FailPendingOnExit {
  std::shared_ptr<PendingRequests> pending;
  ~FailPendingOnExit() { pending->close(RpcError{kInternalErrorCode, kAgentExitedMessage}); }
};

// The reader holds no sender of the outgoing queue of its own: it borrows the
// connection's for each agent request, so closing the connection closes the
// agent's input at once instead of when the agent's output ends.
//
// The agent's requests run as tasks of the reader: once the output has ended
// those under way still answer, and the reader ends after them; a reader
// that is cancelled cancels them.
//
// The output ends at its end or once the agent has exited, whichever comes
// first, so a request never waits for a process the agent left behind.
Task<void> read_agent_stdout(std::shared_ptr<AgentStream> out, std::shared_ptr<ConnectionCore> core,
                             std::shared_ptr<AgentRequestContext> ctx) {
  auto pending = core->pending;
  co_await with_task_scope([&](TaskScope& requests) -> Task<void> {
    {
      FailPendingOnExit guard{pending};
      co_await read_lines(*out, kReadBufferSize, [&](std::string_view line) {
        AgentLine parsed = read_agent_line(line);
        switch (parsed.kind) {
          case StdoutLine::Kind::Empty:
            break;
          case StdoutLine::Kind::NotJson:
            log::debug(kAgentLogTarget, "non-JSON stdout: " + parsed.text);
            break;
          case StdoutLine::Kind::Message:
            dispatch_routed(requests, std::move(parsed.routed), *core, ctx);
            break;
        }
      }, [&]() -> Task<void> {
        if (core->pace_notices.load() && ctx->notices.queued() >= kNoticeBacklog)
          co_await ctx->notices.until_fewer_than(kNoticeBacklog / 2);
      });
    }
    co_await requests.join_all();
  });
}

Task<void> join_both(JoinHandle& a, JoinHandle& b) {
  co_await a.join();
  co_await b.join();
}

}  // namespace

void StderrTail::push(std::string line) {
  std::lock_guard lk(m_);
  if (lines_.size() >= kStderrTailLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::string StderrTail::joined() const {
  std::lock_guard lk(m_);
  return join(lines_, "\n");
}

Sender<Json> ConnectionCore::outgoing_sender() {
  std::lock_guard lk(outgoing_m);
  return outgoing;
}

bool ConnectionCore::send(Json message) {
  std::lock_guard lk(outgoing_m);
  return outgoing.send(std::move(message));
}

void dispatch_routed(TaskScope& requests, RoutedMessage routed, ConnectionCore& core,
                     const std::shared_ptr<AgentRequestContext>& ctx) {
  if (auto* request = std::get_if<IncomingRequest>(&routed)) {
    requests.spawn(handle_agent_request(std::move(request->method), std::move(request->params),
                                        std::move(request->id), ctx, core.outgoing_sender()));
  } else if (auto* notice = std::get_if<AgentNotice>(&routed)) {
    ctx->notices.send(std::move(*notice));
  } else if (auto* response = std::get_if<IncomingResponse>(&routed)) {
    core.pending->complete(response->id, std::move(response->reply));
  }
}

Result<AcpConnection> spawn_agent(Executor ex, const std::vector<std::string>& command,
                                  const std::filesystem::path& work_dir, PermissionPolicy policy) {
  if (command.empty()) return Error("agent command is empty");
  auto child = platform::ChildProcess::spawn({command, work_dir, agent_environment()});
  if (!child.ok()) {
    log::error(kLogTarget, "cannot start agent `" + join(command, " ") + "`: " + child.error().one_line());
    return std::move(child).error().context("failed to start the agent process");
  }
  AcpConnection conn;
  conn.child_ = std::move(*child);
  auto pipes = conn.child_.take_pipes();

  auto [out_tx, out_rx] = make_channel<Json>();
  auto [notice_tx, notice_rx] = make_channel<AgentNotice>();
  conn.core = std::make_shared<ConnectionCore>();
  conn.notices = std::move(notice_rx);

  conn.writer_ = spawn_task(ex, write_agent_stdin(ex, pipes.stdin_fd, std::move(out_rx)));
  conn.stderr_pump_ = spawn_task(ex, pump_agent_stderr(ex, pipes.stderr_fd, conn.core->stderr_lines));

  std::error_code ec;
  auto root = std::filesystem::canonical(work_dir, ec);
  if (ec) root = work_dir;
  auto ctx = std::make_shared<AgentRequestContext>(AgentRequestContext{root, std::move(notice_tx), policy});
  conn.core->outgoing = std::move(out_tx);
  auto out = std::make_shared<AgentStream>(ex, pipes.stdout_fd);
  conn.exit_watch_ = spawn_task(ex, notice_agent_exit(conn.child_.exit_watch(), out));
  conn.reader_ = spawn_task(ex, read_agent_stdout(std::move(out), conn.core, std::move(ctx)));
  return conn;
}

std::string stderr_tail(const AcpConnection& conn) { return conn.core ? conn.core->stderr_lines->joined() : ""; }

Task<void> close_agent(AcpConnection conn) {
  if (!conn.core) co_return;
  {
    std::lock_guard lk(conn.core->outgoing_m);
    conn.core->outgoing.reset();
  }
  co_await with_deadline(conn.child_.exited(), kAgentExitGrace);
  // Also ends whatever the agent started, should the agent still run.
  co_await conn.child_.kill_and_reap();
  co_await with_deadline(join_both(conn.reader_, conn.stderr_pump_), kStreamDrainGrace);
}

Task<Result<Json>> acp_request(AcpConnection& conn, std::string method, Json params) {
  return acp_request(conn.core, std::move(method), std::move(params));
}

Task<Result<Json>> acp_request(std::shared_ptr<ConnectionCore> core, std::string method, Json params) {
  std::int64_t id = core->next_id.fetch_add(1);
  // Registered before the message can reach the agent, so its reply always
  // finds the entry.
  auto reply_slot = core->pending->insert(id);
  if (!core->send(make_request(id, method, std::move(params)))) co_return Error("agent is not running");
  auto reply = co_await reply_slot.recv();
  if (!reply) co_return Error("agent dropped request").context("ACP " + method);
  if (auto* e = std::get_if<RpcError>(&*reply)) co_return rpc_error(*e).context("ACP " + method);
  co_return std::get<Json>(std::move(*reply));
}

}  // namespace korvane
