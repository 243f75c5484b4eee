// Classifiers, transport diagnostics and the attempt budget, without sockets.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>

#include "devices/attempt_budget.hpp"
#include "devices/disconnect_reasons.hpp"
#include "diagnostics/log_capture.hpp"
#include "diagnostics/runtime_state.hpp"

namespace corvane::devices {
namespace {

TEST(ClassifyRpcError, Table) {
  struct Row {
    const char* text;
    DisconnectReason reason;
  };
  // Rows that contain several key phrases fix the order of precedence: a reset beats "closed", a
  // deadline beats "closed", and "closed" beats "unexpected eof". The literal before "closed" is
  // split because a hex escape takes in as many hex digits as follow, and the c would become part
  // of it.
  const Row rows[] = {
      {"", DisconnectReason::unknown},
      {"Connection Reset By Peer (os error 104)", DisconnectReason::remote_reset},
      {"connection reset by peer and closed", DisconnectReason::remote_reset},
      {"the request exceeded its deadline", DisconnectReason::heartbeat_deadline},
      {"deadline and channel closed", DisconnectReason::heartbeat_deadline},
      {"operation TIMED OUT", DisconnectReason::heartbeat_deadline},
      {"TIMEOUT", DisconnectReason::heartbeat_deadline},
      {"the connection to the server was already shutdown", DisconnectReason::rpc_channel_closed},
      {"channel gone", DisconnectReason::rpc_channel_closed},
      {"closed with unexpected eof", DisconnectReason::rpc_channel_closed},
      {"Unexpected EOF", DisconnectReason::clean_eof},
      {"end of file", DisconnectReason::unknown},
      {"\xC3\x84" "closed", DisconnectReason::rpc_channel_closed},
      {"CL\xC3\x96SED", DisconnectReason::unknown},  // only A to Z are folded
  };
  // The row's text is printed on a mismatch, and the loop goes on to the remaining rows.
  for (const auto& r : rows) EXPECT_EQ(classify_rpc_error(r.text), r.reason) << r.text;
}

TEST(ClassifyCallError, ByKind) {
  using K = shared::CallError::Kind;
  EXPECT_EQ(classify_call_error(shared::CallError::of(K::shut_down)), DisconnectReason::rpc_channel_closed);
  EXPECT_EQ(classify_call_error(shared::CallError::of(K::deadline)), DisconnectReason::heartbeat_deadline);
  EXPECT_EQ(classify_call_error(shared::CallError::of(K::not_written)), DisconnectReason::unknown);
  EXPECT_EQ(classify_call_error(shared::CallError::of(K::channel_failed)), DisconnectReason::rpc_channel_closed);
  auto failure = shared::CallError::of(K::device_failure);
  // The kind alone decides here. Although both the inner error kind and its text speak of a
  // timeout, a failure reported by the device says nothing about the link and stays unknown.
  failure.failure = shared::CallFailure{shared::IoErrorKind::timed_out, "timed out"};
  EXPECT_EQ(classify_call_error(failure), DisconnectReason::unknown);
  // A wrapped call error decides, not the outer text.
  auto wrapped = ConnectionError::of_call(shared::CallError::of(K::shut_down)).wrapped("timed out somewhere");
  EXPECT_EQ(classify_connection_error(wrapped), DisconnectReason::rpc_channel_closed);
  // With no call error inside, the message text is all there is to go by, so it goes through the
  // text rules.
  EXPECT_EQ(classify_connection_error(ConnectionError::of("timed out")), DisconnectReason::heartbeat_deadline);
}

TEST(TransportDiagnostic, OwnFieldsOverExtraOverContext) {
  // Capturing from debug level up is needed because the second record reports a success, not a
  // failure.
  diagnostics::LogCapture capture("debug");
  {
    // The inner block ends the lock's life before the recorder is called, since the recorder looks
    // up the same connections map for its context.
    auto s = diagnostics::diagnostics_runtime_state().lock_or_die();
    Json context = Json::object();
    context["connection_id"] = "c-1";
    context["device_id"] = "OTHER";
    context["phase"] = "from-context";
    // The context is stored under the device id it belongs to. Its device_id deliberately
    // disagrees with that key, and its phase with the one passed below, so that each override
    // becomes visible.
    s->connections["DEV1"] = context;
  }
  Json extra = Json::object();
  extra["phase"] = "heartbeat_failed";
  extra["reason"] = "heartbeat_deadline";
  // The record's own reason field holds the outcome, so a reason in the extra fields would collide
  // with it. It is kept under disconnect_reason instead, and the record ends up with "error" and
  // "heartbeat_deadline" side by side.
  record_transport_diagnostic("DEV1", 9, std::nullopt, TransportStage::connection_lifecycle, TransportOutcome::error,
                              extra);
  // Extra data that is not an object has no fields to merge, yet the record must still be written.
  // DEV2 has no stored context either, so this record shows the bare fields.
  record_transport_diagnostic("DEV2", std::nullopt, std::string("s"), TransportStage::stream_event,
                              TransportOutcome::success, Json("not an object"));
  auto records = capture.with_event("device.transport_diagnostic");
  // Asserted, not expected, because both records are indexed below.
  ASSERT_EQ(records.size(), 2u);
  const Json& a = records[0].kv();
  EXPECT_EQ(records[0].message, "Device transport reported a failure");
  // No argument supplies the connection id; it can only have come from the stored context.
  EXPECT_EQ(a["connection_id"], "c-1");
  EXPECT_EQ(a["device_id"], "DEV1");
  EXPECT_EQ(a["phase"], "heartbeat_failed");
  EXPECT_EQ(a["reason"], "error");
  EXPECT_EQ(a["disconnect_reason"], "heartbeat_deadline");
  EXPECT_EQ(a["trace_id"], 9);
  EXPECT_EQ(a["stage"], "connection_lifecycle");
  const Json& b = records[1].kv();
  EXPECT_EQ(records[1].message, "Device transport diagnostic");
  EXPECT_EQ(b["stream_session_id"], "s");
  // A missing trace id is written as null.
  EXPECT_TRUE(b["trace_id"].is_null());
  EXPECT_EQ(b["reason"], "success");
  // The state is shared by the whole process, so the entry is taken out again to keep it from
  // colouring the records of later tests.
  diagnostics::diagnostics_runtime_state().lock_or_die()->connections.erase("DEV1");
}

TEST(TransportDiagnostic, DebugRecordsAreNotWrittenByDefault) {
  diagnostics::LogCapture capture;
  // The outcome is "requested", which is logged below the level captured by default. The test
  // fails if such routine records become visible there.
  record_transport_diagnostic("DEV", std::nullopt, std::nullopt, TransportStage::connection_lifecycle,
                              TransportOutcome::requested, Json::object());
  EXPECT_TRUE(capture.with_event("device.transport_diagnostic").empty());
}

Task<std::expected<int, ConnectionError>> immediate(int v) { co_return v; }
Task<std::expected<int, ConnectionError>> failing() { co_return std::unexpected(ConnectionError::of("refused")); }
// Its hour is counted on the test clock and is far longer than the 15 seconds a test moves that
// clock, so the budget runs out first. The clock is held by reference and has to outlive the task.
Task<std::expected<int, ConnectionError>> never(Clock& clock) {
  co_await clock.sleep_for(std::chrono::hours(1));
  co_return 0;
}

class BudgetTest : public ::testing::Test {
 protected:
  // Time moves only for phases that wait on it, so the elapsed times in the texts are exact
  // however slowly the runtime gets to the task.
  template <class T>
  // Time moves in whole seconds up to `advance_until` and no further, so a text that quotes the
  // elapsed time reads the same however late the task gets to run.
  T run(Task<T> t, std::optional<SteadyTime> advance_until = std::nullopt) {
    // The task runs on the runtime's thread while the test thread holds a future for it, which
    // leaves the test thread free to move the clock.
    auto f = boost::asio::co_spawn(runtime.executor(), std::move(t), boost::asio::use_future);
    // Each poll waits 2 ms of real time and then, below the limit, adds one second. With a limit
    // of start plus 15 s the clock takes 15 steps and then stands still until the task has
    // finished.
    while (f.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
      if (advance_until && clock.steady_now() < *advance_until) clock.advance(std::chrono::seconds(1));
    return f.get();
  }
  Runtime runtime{Runtime::Options{.threads = 1, .blocking_threads = 1}};
  // It stands still unless a test advances it, and code under test must be given this clock and no
  // other for the timings to hold.
  ManualClock clock;
};

TEST_F(BudgetTest, RemainingBudgetAndItsErrors) {
  const SteadyTime start = clock.steady_now();
  clock.advance(std::chrono::seconds(15));
  auto left = remaining_connect_budget(clock, start);
  ASSERT_TRUE(left);
  // At exactly 15 s the budget is zero but not yet an error; one millisecond more makes it one.
  EXPECT_EQ(*left, Duration::zero());
  clock.advance(std::chrono::milliseconds(1));
  auto gone = remaining_connect_budget(clock, start);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "connection attempt timed out after 15001ms");
  // A phase past the budget does not run.
  auto r = run(run_budgeted_phase<int>(clock, start, "tcp_connect", immediate(1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("during"), std::string::npos);
}

TEST_F(BudgetTest, PhaseOutcomes) {
  const SteadyTime start = clock.steady_now();
  auto ok = run(run_budgeted_phase<int>(clock, start, "tcp_connect", immediate(7)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto failed = run(run_budgeted_phase<int>(clock, start, "tcp_connect", failing()));
  ASSERT_FALSE(failed);
  // The text joins the phase, the elapsed time and the cause. It reads 0ms because no limit was
  // passed to run, so the clock never moved.
  EXPECT_EQ(failed.error().message, "connection attempt failed during tcp_connect after 0ms: refused");
  // The phase finishes only if the clock moves an hour, so the timeout has to win at 15 s.
  // Stopping the clock there gives exactly 15000ms.
  auto timed_out = run(run_budgeted_phase<int>(clock, start, "tls_connect", never(clock)),
                       start + std::chrono::seconds(15));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "connection attempt timed out during tls_connect after 15000ms");
}

TEST_F(BudgetTest, ZeroBudgetStillGivesThePhaseOneChance) {
  const SteadyTime start = clock.steady_now();
  clock.advance(std::chrono::seconds(15));
  // Zero is left, so the timer is due at once. A phase that can finish without waiting must still
  // win over it, which means the phase has to be started before the timeout is acted on.
  auto ok = run(run_budgeted_phase<int>(clock, start, "open_device_client_substream", immediate(3)));
  ASSERT_TRUE(ok);
}

}  // namespace
}  // namespace corvane::devices
