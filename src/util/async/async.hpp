// The asynchronous base: C++20 coroutines on Boost.Asio.
//
// The threading rule. Every coroutine runs on one event-loop thread (the
// io_context that main, or block_on, runs), and everything the primitives
// of this folder hold (channels, one-shots, tokens, task handles, scopes,
// AsyncMutex) and the state coroutines share (a connection's core, the
// engine list's flags) is touched from that thread only: it takes no lock.
// Blocking work (file I/O, waitpid) goes to the blocking pool through
// run_blocking, and a pool thread's completion is the one thing that crosses
// threads: it is left in a hand-off of its own, under that hand-off's lock,
// and the waiting coroutine is woken by a post to its executor. Another
// thread that must signal the loop (a test's helper thread, say) posts to
// the loop's executor likewise; it never sends or cancels itself. Signals
// reach the loop through Asio's signal_set, and libcurl is driven by the
// loop's sockets and timers (its name lookups run in a thread of its own
// that calls nothing of ours); the log keeps a lock of its own, since any
// thread may write a record. A wake-up is posted to the waiter's executor,
// never run inside the send: the sender goes on first.
//
// Every wait here reacts to Asio's per-operation cancellation, so these
// operations can be raced against each other with awaitable operators (||):
// the loser ends with boost::system::system_error(operation_aborted). When two
// raced waits complete in the same turn, the loser's result is discarded, so
// race the non-consuming waits (Receiver::ready, OneshotReceiver::wait) and
// take the value afterwards.
//
// This header holds what they all share: the task type, the executor and
// OnCancel. Each primitive has a header of its own, so a file includes only
// what it uses:
// - timers.hpp: sleep_for, sleep_until.
// - race.hpp: ends_first, unless, with_deadline.
// - channel.hpp: the unbounded multi-producer channel.
// - oneshot.hpp: the one-shot channel.
// - cancellation.hpp: the hierarchical cancellation token.
// - blocking_pool.hpp: the blocking pool and run_blocking.
// - join_handle.hpp: spawn_task and the handle that owns its task.
// - task_scope.hpp: tasks that borrow their owner's state, with_task_scope.
// - block_on.hpp: one task run to its end on a fresh loop, for main and tests.
// - wait.hpp: the wait for a state change that the primitives are made of.
// AsyncMutex is in util/async_mutex.hpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korvane {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// What a wait does when its coroutine is cancelled. A wait raced with `||`
// is cancelled whenever another wins, and an exception for each loser,
// passed up through every coroutine between, costs more than the pass of a
// busy loop around the race; such a wait may end quietly instead. The
// racing coroutine itself still sees its own cancellation: Asio throws it
// at its next co_await.
enum class OnCancel { Throw, Return };

}  // namespace korvane
