/*
 * Takes OperationRecord from start through context changes to its end, checking the captured
 * events and the shared lists of running uploads and steps. A record logs a started event and then
 * one ending, picked from a result, a named outcome or its destruction. The user and location in
 * the process or task context form the scope that decides whether an upload or step is listed.
 * Later tests cover fields built on demand, steps on many threads, and the sync and async wrappers
 * that run work inside a record's context.
 */
#include "diagnostics/operation_record.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "diagnostics/diagnostics_snapshot.hpp"
#include "diagnostics/log_capture.hpp"
#include "diagnostics_fixture.hpp"

namespace corvane::diagnostics {
namespace {

using testing::DiagnosticsTest;
using testing::event_fields;
using testing::keys_of;

class OperationRecords : public DiagnosticsTest {
 protected:
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) out.emplace_back(r.event());
    return out;
  }
  // The lock sits in a temporary and is released at the end of the statement, so tests can call
  // this between record operations without holding the state.
  static std::size_t uploads() { return diagnostics_runtime_state().lock_or_die()->uploads.size(); }
  static std::size_t steps() { return running_steps().size(); }
};

TEST(OperationLabel, FixedAndDerived) {
  // The first nine labels are fixed texts that the name alone would not give. The others are
  // derived: a leading "command." is dropped, underscores become spaces and the first letter is
  // capitalised. Other prefixes keep their dot, so cloud.resolve_with_local becomes "Cloud.resolve
  // with local".
  const std::pair<const char*, const char*> cases[] = {
      {"file.upload", "File upload"},
      {"experience.step", "Experience step"},
      {"experience.jump", "Experience step jump"},
      {"experience.start", "Experience start request"},
      {"experience.prepare", "Experience preparation"},
      {"file.presence_check", "Device file lookup"},
      {"cloud.revision_upload", "Cloud revision upload"},
      {"cloud.revision_promote", "Cloud revision promotion"},
      {"cloud.revision_download", "Cloud revision download"},
      {"command.set_device_name", "Set device name"},
      {"command.set_shelly_device_display_name", "Set shelly device display name"},
      {"cloud.resolve_with_local", "Cloud.resolve with local"},
      {"cloud.open", "Cloud.open"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(operation_label(name), label) << name;
}

TEST_F(OperationRecords, EndingFromAnErrorText) {
  struct Case {
    std::string text;
    const char* suffix;
    Level level;
  };
  // Some error texts mean the work was overtaken rather than broken, and those end as cancelled at
  // info level. The match is strict: stale_scope counts as the whole text, but not with ":
  // generation 3" after it, and "Rejected stale" needs a word break, so "Rejected stalerequest" is
  // a failure.
  const Case cases[] = {
      {"stale_scope", "cancelled", Level::info},
      {"stale_scope: generation 3", "failed", Level::error},
      {"Rejected stale stop request", "cancelled", Level::info},
      {"Rejected stalerequest", "failed", Level::error},
      {"Upload cancelled because the run is no longer preparing. experience_id=e", "cancelled", Level::info},
      {"Queued lock request is no longer current. experience_id=e", "cancelled", Level::info},
      {"disk full", "failed", Level::error},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty capture, so index 0 is its started event and index 1 its
    // ending.
    capture.clear();
    {
      auto op = OperationRecord::start("command.save_experience");
      op.finish(std::expected<int, std::string>(std::unexpected(c.text)));
    }
    auto recs = capture.records();
    ASSERT_EQ(recs.size(), 2u) << c.text;
    EXPECT_EQ(recs[1].event(), std::string("command.save_experience.") + c.suffix) << c.text;
    EXPECT_EQ(recs[1].level, c.level) << c.text;
    EXPECT_EQ(recs[1].message, std::string("Save experience ") + c.suffix) << c.text;
    // Comparing the dumped text shows that a plain string error becomes an object with message as
    // its sole key.
    EXPECT_EQ(dump_compact(recs[1].kv()["error"]), dump_compact(Json{{"message", c.text}})) << c.text;
    EXPECT_EQ(recs[1].kv()["outcome"], c.suffix) << c.text;
  }
}

TEST_F(OperationRecords, StartAndFinishEvents) {
  set_process_context(*parse_json(R"({"user_id":"u1","location_id":"l1"})"));
  // Three of these fields collide with ones the record sets itself. The checks below show the
  // record's values winning: a generated operation_id instead of "mine", the real operation name
  // instead of "x", and a duration of 0 instead of -1.
  Json fields = *parse_json(R"({"experience_id":"e1","operation_id":"mine","operation":"x","duration_ms":-1})");
  auto op = OperationRecord::start("experience.start", fields);
  // Moves the test clock on, so the ending reports duration_ms 25 while the started event keeps 0.
  advance_ms(25);
  op.finish(std::expected<void, std::string>());
  auto recs = capture.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].event(), "experience.start.started");
  EXPECT_EQ(recs[0].message, "Experience start request started");
  EXPECT_EQ(recs[0].target, kDiagnosticsTarget);
  EXPECT_EQ(keys_of(event_fields(recs[0])),
            (std::vector<std::string>{"user_id", "location_id", "experience_id", "operation_id", "operation",
                                      "duration_ms"}));
  EXPECT_EQ(recs[0].kv()["operation_id"], op.operation_id());
  // A UUID in text form has 36 characters including hyphens. The character at index 14 is its
  // version digit, and 4 marks a random UUID.
  EXPECT_EQ(op.operation_id().size(), 36u);
  EXPECT_EQ(op.operation_id()[14], '4');
  EXPECT_EQ(recs[0].kv()["operation"], "experience.start");
  EXPECT_EQ(recs[0].kv()["duration_ms"], 0);
  EXPECT_EQ(recs[1].event(), "experience.start.finished");
  EXPECT_EQ(recs[1].message, "Experience start request completed");
  EXPECT_EQ(recs[1].kv()["outcome"], "completed");
  EXPECT_EQ(recs[1].kv()["duration_ms"], 25);
  EXPECT_FALSE(op.context().contains("upload_id"));
}

TEST_F(OperationRecords, OnlyTheFirstEndCounts) {
  {
    auto op = OperationRecord::start("command.link_room_device");
    op.finish(std::expected<void, std::string>());
    // The record has already ended, so this error neither logs a failed event nor alters the
    // finished one.
    op.finish(std::expected<void, std::string>(std::unexpected("late")));
  }
  {
    auto op = OperationRecord::start("experience.step");
    op.finish_with_outcome("interrupted");
    op.finish(std::expected<void, std::string>());
  }
  // Both blocks have closed by now, so this also shows that destroying an ended record adds no
  // cancelled event.
  EXPECT_EQ(events(), (std::vector<std::string>{"command.link_room_device.started", "command.link_room_device.finished",
                                                "experience.step.started", "experience.step.interrupted"}));
}

TEST_F(OperationRecords, DroppedUnendedIsCancelled) {
  { auto op = OperationRecord::start("file.presence_check", Json{{"device_id", "d"}}); }
  // The destructor supplies the missing ending. It logs at warn, unlike a cancellation read from
  // an error text, which is info, and it gives a reason in place of an outcome because no result
  // was ever known.
  auto recs = capture.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].event(), "file.presence_check.cancelled");
  EXPECT_EQ(recs[1].level, Level::warn);
  EXPECT_EQ(recs[1].message, "Operation ended before a result was recorded");
  EXPECT_EQ(recs[1].kv()["reason"], "task_cancelled_or_unwound");
  EXPECT_FALSE(recs[1].kv().contains("outcome"));
}

TEST_F(OperationRecords, MovedRecordEndsOnce) {
  std::vector<OperationRecord> held;
  held.push_back(OperationRecord::start("command.select_network"));
  auto moved = std::move(held.back());
  // Destroys the moved-from record. The duty to log an ending went with the move, so the capture
  // must still hold just the started event.
  held.clear();
  EXPECT_EQ(capture.records().size(), 1u);
  moved.finish(std::expected<void, std::string>());
  EXPECT_EQ(capture.records().size(), 2u);
}

TEST_F(OperationRecords, ChosenOutcomes) {
  // end_reached and completed share the finished event and differ in message and outcome, while
  // interrupted has an event suffix of its own. Code that reads the log has to look at outcome to
  // tell the first two apart.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"end_reached", "experience.step.finished", "Experience step end reached"},
      {"interrupted", "experience.step.interrupted", "Experience step interrupted"},
      {"completed", "experience.step.finished", "Experience step completed"},
  };
  for (const auto& [outcome, event, text] : cases) {
    capture.clear();
    auto op = OperationRecord::start("experience.step");
    op.finish_with_outcome(outcome);
    auto recs = capture.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].event(), event);
    EXPECT_EQ(recs[1].message, text);
    EXPECT_EQ(recs[1].kv()["outcome"], outcome);
  }
}

TEST_F(OperationRecords, RecordedErrorIsReported) {
  auto op = OperationRecord::start("cloud.revision_upload");
  // A description recorded beforehand takes precedence over the text given to finish, so the log
  // shows "write failed" with its category and not the bare "upload_failed".
  op.record_error(ErrorDescription::io("write failed", IoFailure{IoKind::StorageFull, 28}));
  op.finish(std::expected<void, std::string>(std::unexpected("upload_failed")));
  auto recs = capture.records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].kv()["error"]["category"], "io");
  EXPECT_EQ(recs[1].kv()["error"]["message"], "write failed");
}

TEST_F(OperationRecords, NonObjectStartFields) {
  set_process_context(*parse_json(R"({"user_id":"u"})"));
  // A default Json is null, not an object. It adds no fields, and the context is still built from
  // the process context and the new id.
  auto op = OperationRecord::start("command.update_preferences", Json());
  EXPECT_EQ(keys_of(op.context()), (std::vector<std::string>{"user_id", "operation_id"}));
  op.finish_success();
}

TEST_F(OperationRecords, UploadIdAndRunningList) {
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l"})"));
  auto op = OperationRecord::start("file.upload", Json{{"upload_id", "caller"}, {"experience_id", "e"}});
  // For file.upload the upload_id is the operation id, even when the caller passes one. The same
  // id is the key in the uploads map.
  EXPECT_EQ(op.context()["upload_id"], op.operation_id());
  {
    // The guard is confined to this block because extend_context below has to update the same
    // uploads map.
    auto state = diagnostics_runtime_state().lock_or_die();
    ASSERT_EQ(state->uploads.count(std::string(op.operation_id())), 1u);
  }
  op.extend_context(Json{{"bytes_sent", 10}});
  // No fields are passed here, so the bytes_sent found in the progress event can only come from
  // the extended context.
  op.emit(Level::info, "progress", "File upload progressed", Json::object());
  {
    auto state = diagnostics_runtime_state().lock_or_die();
    EXPECT_EQ(state->uploads.at(std::string(op.operation_id()))["bytes_sent"], 10);
  }
  EXPECT_EQ(capture.with_event("file.upload.progress").at(0).kv()["bytes_sent"], 10);
  op.finish_success();
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(OperationRecords, ScopeChangeKeepsRecordOutOfTheLists) {
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l1"})"));
  auto upload = OperationRecord::start("file.upload");
  auto step = OperationRecord::start("experience.step");
  // Belongs to neither list: with three records open, the counts below are one upload and one
  // step.
  auto other = OperationRecord::start("command.save_experience");
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(steps(), 1u);
  // A new location changes the scope, and the uploads list is emptied at once, without waiting for
  // the records to end.
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l2"})"));
  EXPECT_EQ(uploads(), 0u);
  // Extending a listed record normally refreshes its entry. Here the record belongs to the old
  // scope, so the extension must not put it back.
  upload.extend_context(Json{{"bytes_sent", 5}});
  step.extend_context(Json{{"step_id", "s"}});
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(steps(), 0u);
  // Ending a record whose entry is already gone has to work as well.
  upload.finish_success();
  step.finish_with_outcome("completed");
  other.finish_success();
}

TEST_F(OperationRecords, DeferredStartFieldsAreBuiltOnlyWhenRead) {
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l"})"));
  int builds = 0;
  // Counts its calls, so the test can tell when the fields are really built and that one record
  // builds them no more than once.
  auto build = [&builds] {
    ++builds;
    return Json{{"step_id", "s1"}};
  };
  {
    // No line admitted: nothing is built, and the step is listed all the same.
    LogCapture quiet("error");
    auto op = OperationRecord::start_deferred("experience.step", build);
    EXPECT_EQ(builds, 0);
    ASSERT_EQ(steps(), 1u);
    {
      // Copying the listed entry needs the real fields, so this read triggers the build. The count
      // goes from 0 to 1 and stays there through the extension and the ending.
      const Json listed = running_steps().find(op.operation_id())->copy();
      EXPECT_EQ(keys_of(listed), (std::vector<std::string>{"user_id", "location_id", "step_id", "operation_id"}));
      EXPECT_EQ(listed["operation_id"], op.operation_id());
    }
    EXPECT_EQ(builds, 1);
    // A null value still makes the key present, which is what contains checks on the next line.
    op.extend_context(Json{{"stop_reason", nullptr}});
    EXPECT_TRUE(op.context().contains("stop_reason"));
    // The work's scope keeps the context as it was right after the start.
    EXPECT_FALSE(op.scope_context()->get().contains("stop_reason"));
    op.finish_with_outcome("completed");
    EXPECT_EQ(steps(), 0u);
    EXPECT_EQ(builds, 1);
  }
  // Written lines of a deferred record read as those of a record given its fields at once.
  capture.clear();
  {
    // With info lines admitted again, the eager and the deferred record must produce the same keys
    // in the same order, at the start and at the end.
    auto eager = OperationRecord::start("experience.step", Json{{"step_id", "s1"}});
    auto deferred = OperationRecord::start_deferred("experience.step", build);
    eager.finish_with_outcome("end_reached");
    deferred.finish_with_outcome("end_reached");
  }
  auto started = capture.with_event("experience.step.started");
  auto finished = capture.with_event("experience.step.finished");
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(keys_of(started[0].kv()), keys_of(started[1].kv()));
  EXPECT_EQ(keys_of(finished[0].kv()), keys_of(finished[1].kv()));
  EXPECT_EQ(finished[1].kv()["step_id"], "s1");
  EXPECT_EQ(finished[1].kv()["user_id"], "u");
  // A deferred record of an earlier account scope stays out of the emptied list.
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l1"})"));
  auto before = OperationRecord::start_deferred("experience.step", build);
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l2"})"));
  // The extension arrives after the move from l1 to l2, so it must not list the step under the new
  // location.
  before.extend_context(Json{{"stop_reason", "Workflow"}});
  EXPECT_EQ(steps(), 0u);
  before.finish_with_outcome("interrupted");
}

// A listed step shows every extension, also fields the caller keeps and shares; emptied out by
// a change of scope, it is listed again only once its own scope is back.
TEST_F(OperationRecords, ListedStepFollowsItsExtensionsAndItsScope) {
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l1"})"));
  auto step = OperationRecord::start_deferred("experience.step", [] { return Json{{"step_id", "s"}}; });
  // The caller keeps a reference to these fields and passes them twice. The record may share them
  // but must not write later extensions such as stage into them, which the comparison with kept
  // checks further down.
  const auto kept = std::make_shared<const Json>(Json{{"stop_reason", "Jump"}});
  // Gives a null Json when the step is not listed, so a lookup after a scope change does not
  // dereference an empty result.
  auto listed = [&] {
    const auto listed_step = running_steps().find(step.operation_id());
    return listed_step ? listed_step->copy() : Json();
  };
  step.extend_context(kept);
  EXPECT_EQ(listed()["stop_reason"], "Jump");
  step.extend_context(Json{{"stage", 1}});
  step.extend_context(kept);
  EXPECT_EQ(listed()["stage"], 1);
  EXPECT_EQ(step.context()["stop_reason"], "Jump");
  EXPECT_EQ(*kept, (Json{{"stop_reason", "Jump"}}));
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l2"})"));
  step.extend_context(Json{{"stage", 2}});
  EXPECT_EQ(steps(), 0u);
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l1"})"));
  // Returning to l1 does not refill the list by itself. The entry comes back with the next
  // extension, which is why stage reads 3 afterwards.
  EXPECT_EQ(steps(), 0u);
  step.extend_context(Json{{"stage", 3}});
  EXPECT_EQ(listed()["stage"], 3);
  step.finish_with_outcome("completed");
  EXPECT_EQ(steps(), 0u);
}

// A step started inside a task context is of that context's user and location where it names
// them; contexts made one after another (the same memory, perhaps) are each judged afresh.
TEST_F(OperationRecords, StepIsListedByTheScopeOfItsTaskContext) {
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l"})"));
  struct Case {
    const char* task;
    bool listed;
  };
  // A key missing from the task context falls back to the process context, so naming only a run_id
  // keeps the step listed. A key that is present must match: user_id null counts as a different
  // user, not as a missing one.
  const Case cases[] = {
      {R"({"run_id":"r"})", true},         {R"({"user_id":"u"})", true},
      {R"({"user_id":"other"})", false},   {R"({"location_id":"l"})", true},
      {R"({"location_id":"l2"})", false},  {R"({"user_id":"u","location_id":"l"})", true},
      {R"({"user_id":null})", false},
  };
  // The second round meets every context again after differing ones have come and gone, so an
  // answer remembered from an earlier context would show up as a wrong count.
  for (int round = 0; round < 2; ++round)
    for (const auto& c : cases) {
      SCOPED_TRACE(c.task);
      DiagnosticScope scope(make_context_value(*parse_json(c.task)));
      // Two starts under one context must get the same answer, whether or not the first one's
      // result is reused.
      for (int again = 0; again < 2; ++again) {
        auto op = OperationRecord::start_deferred("experience.step", [] { return Json{{"step_id", "s"}}; });
        EXPECT_EQ(steps(), c.listed ? 1u : 0u);
        op.finish_with_outcome("completed");
      }
    }
  EXPECT_EQ(steps(), 0u);
}

// Steps of many threads are listed side by side, and a change of location empties the lists of
// every thread at once: what started before stays out, and what starts after is listed again.
TEST_F(OperationRecords, StepsOfManyThreadsAreListedUntilTheirScopeChanges) {
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l1"})"));
  constexpr int kThreads = 40;
  // Sized up front so that each thread writes its own element. The vector must not grow while the
  // threads run, since no lock protects it.
  std::vector<std::unique_ptr<OperationRecord>> open(kThreads);
  auto start_all = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&open, i] {
        open[i] = std::make_unique<OperationRecord>(OperationRecord::start_deferred(
            "experience.step", [i] { return Json{{"step_id", "s" + std::to_string(i)}}; }));
      });
    // Joining makes every slot visible to the test thread before it counts or reorders them.
    for (auto& t : threads) t.join();
  };
  auto finish_all = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&open, i] { open[i]->finish_with_outcome("completed"); });
    for (auto& t : threads) t.join();
  };
  // Counts through the snapshot as well, since that is a separate path to the same steps. The
  // state lock is held while the snapshot is made.
  auto listed_count = [] {
    auto state = diagnostics_runtime_state().lock_or_die();
    return diagnostics_snapshot(*state, 0)["active_steps"].size();
  };
  start_all();
  EXPECT_EQ(steps(), std::size_t{kThreads});
  EXPECT_EQ(listed_count(), std::size_t{kThreads});
  // Ended on other threads than they started on.
  std::reverse(open.begin(), open.end());
  // After the reversal, finishing thread 0 ends the record that starting thread 39 made, so
  // removal cannot depend on the thread that added the entry.
  finish_all();
  EXPECT_EQ(steps(), 0u);

  start_all();
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l2"})"));
  EXPECT_EQ(steps(), 0u);
  EXPECT_EQ(listed_count(), 0u);
  // All of these steps began at l1, so extending them at l2 must leave the list empty.
  for (auto& op : open) op->extend_context(Json{{"stage", 1}});
  EXPECT_EQ(steps(), 0u);
  // The old records are ended before start_all overwrites their slots. Otherwise replacing them
  // would destroy unended records and log cancellations.
  finish_all();
  start_all();
  EXPECT_EQ(steps(), std::size_t{kThreads});
  finish_all();
  EXPECT_EQ(steps(), 0u);
}

// However steps come and go, the snapshot lists the running ones by operation id.
TEST_F(OperationRecords, SnapshotListsRunningStepsInIdOrder) {
  set_process_context(*parse_json(R"({"user_id":"u","location_id":"l"})"));
  std::vector<std::unique_ptr<OperationRecord>> open;
  for (int i = 0; i < 12; ++i)
    open.push_back(std::make_unique<OperationRecord>(OperationRecord::start_deferred(
        "experience.step", [i] { return Json{{"step_id", "s" + std::to_string(i)}}; })));
  auto listed = [] {
    auto state = diagnostics_runtime_state().lock_or_die();
    return diagnostics_snapshot(*state, 0)["active_steps"];
  };
  // Compares the snapshot's keys with the ids of the records still held in open. Finished slots
  // are reset to null and skipped, and the ids are sorted because they are random and do not
  // follow the order of starting.
  auto expect_listed = [&](const char* when) {
    SCOPED_TRACE(when);
    std::vector<std::string> ids;
    for (const auto& op : open)
      if (op) ids.emplace_back(op->operation_id());
    std::sort(ids.begin(), ids.end());
    const Json snapshot = listed();
    EXPECT_EQ(keys_of(snapshot), ids);
    for (const auto& op : open)
      if (op) { EXPECT_EQ(snapshot[std::string(op->operation_id())]["operation_id"], op->operation_id()); }
  };
  expect_listed("all running");
  // Ended in the middle, at the end and first.
  for (const std::size_t at : {std::size_t{5}, std::size_t{11}, std::size_t{0}, std::size_t{6}}) {
    // Finishing takes the step off the list, and the reset keeps expect_listed from expecting it.
    // The positions cover the middle, the last and the first entry, then a neighbour of one
    // already removed.
    open[at]->finish_with_outcome("completed");
    open[at].reset();
  }
  expect_listed("some ended");
  // Dropped unended.
  open[3].reset();
  // Destruction without a finish must remove the entry too, or an abandoned step would be listed
  // for good.
  expect_listed("one dropped");
  for (auto& op : open)
    if (op) op->finish_with_outcome("completed");
  open.clear();
  // With nothing running the snapshot still holds an empty object, not null.
  EXPECT_EQ(listed(), Json::object());
}

TEST_F(OperationRecords, EmitUsesTheRecordContextNotTheCaller) {
  auto op = OperationRecord::start("command.add_manual_network", Json{{"ssid", "Venue"}});
  {
    // This scope surrounds the emit call but not the start of the record, so its field must not
    // reach the event.
    DiagnosticScope scope(Json{{"stray", true}});
    op.emit(Level::info, "note", "note", Json{{"ssid", "Other"}});
  }
  auto note = capture.with_event("command.add_manual_network.note").at(0);
  EXPECT_FALSE(note.kv().contains("stray"));
  // Fields given to emit override the record's context for that one event: "Other" replaces the
  // "Venue" set at the start.
  EXPECT_EQ(note.kv()["ssid"], "Other");
  op.finish_success();
}

TEST_F(OperationRecords, SyncFormCarriesTheOperationIdIntoTheWork) {
  std::string seen;
  auto result = run_operation_sync("command.set_shelly_device_display_name", Json{{"device_id", "d"}},
                                   [&](OperationRecord& op) -> std::expected<int, std::string> {
                                     log_event(Level::info, "tamberlo_lib::devices", "devices.renamed", "x",
                                               Json::object());
                                     // Copied into a string that outlives the record, which is
                                     // gone once run_operation_sync returns.
                                     seen = op.operation_id();
                                     return 7;
                                   });
  EXPECT_EQ(result, 7);
  auto inner = capture.with_event("devices.renamed").at(0);
  // The log call inside the work passed no fields, so both values come from the context the
  // wrapper set around it.
  EXPECT_EQ(inner.kv()["operation_id"], seen);
  EXPECT_EQ(inner.kv()["device_id"], "d");
  EXPECT_EQ(capture.with_event("command.set_shelly_device_display_name.finished").size(), 1u);
  // The wrapper has to take its context down again, or later log lines on this thread would carry
  // a finished operation's id.
  EXPECT_EQ(DiagnosticContext::task_context(), nullptr);
}

TEST_F(OperationRecords, NestedRecordInheritsOuterContext) {
  auto outer = OperationRecord::start("cloud.restore", Json{{"experience_id", "e"}});
  std::string inner_id;
  run_with_diagnostic_context(outer.context(), [&] {
    auto inner = OperationRecord::start("cloud.revision_download");
    // The inner record takes over the surrounding fields but replaces operation_id with its own,
    // so nested operations stay distinguishable in the log.
    EXPECT_EQ(inner.context()["experience_id"], "e");
    EXPECT_NE(inner.context()["operation_id"], outer.operation_id());
    inner.finish_success();
  });
  outer.finish_success();
}

TEST_F(OperationRecords, AsyncFormFinishesAndCancels) {
  boost::asio::io_context io;
  // co_spawn just queues the work on the io_context. Results and exceptions are delivered through
  // the futures once io.run() has driven the coroutines.
  auto ok = boost::asio::co_spawn(
      io,
      run_operation("command.create_experience", Json{{"experience_id", "e"}},
                    [](OperationRecord&) -> boost::asio::awaitable<std::expected<int, std::string>> {
                      log_event(Level::info, "tamberlo_lib::experience_storage", "inner.event", "x", Json::object());
                      co_return 1;
                    }),
      boost::asio::use_future);
  auto thrown = boost::asio::co_spawn(
      io,
      run_operation("command.save_experience", Json::object(),
                    [](OperationRecord&) -> boost::asio::awaitable<std::expected<int, std::string>> {
                      throw std::runtime_error("unwound");
                      // Not reached, but the co_return makes the lambda a coroutine. Without it
                      // the throw would happen while the lambda is being called, not while its
                      // awaitable is awaited.
                      co_return 1;
                    }),
      boost::asio::use_future);
  io.run();
  EXPECT_EQ(ok.get(), 1);
  // The exception passes through run_operation to the caller with its type intact. The record is
  // ended by the unwinding, which is why the log shows cancelled at warn level and not failed.
  EXPECT_THROW(thrown.get(), std::runtime_error);
  auto inner = capture.with_event("inner.event").at(0);
  EXPECT_EQ(inner.kv()["experience_id"], "e");
  EXPECT_TRUE(inner.kv().contains("operation_id"));
  EXPECT_EQ(capture.with_event("command.create_experience.finished").size(), 1u);
  ASSERT_EQ(capture.with_event("command.save_experience.cancelled").size(), 1u);
  EXPECT_EQ(capture.with_event("command.save_experience.cancelled")[0].level, Level::warn);
}

}  // namespace
}  // namespace corvane::diagnostics
