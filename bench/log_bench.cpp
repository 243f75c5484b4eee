// Cost of one diagnostic event from the call to the finished line in memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "diagnostics/log.hpp"
#include "diagnostics/log_line.hpp"
#include "diagnostics/logger.hpp"
#include "diagnostics/redaction.hpp"
#include "foundation/json.hpp"

namespace corvane::bench::log_bench {

using namespace corvane;
using namespace corvane::diagnostics;

// Times the logging path at several depths. Three benchmarks put a logger with an in-memory sink
// in place and call log_event; the last two call the line formatter and the redactor directly. The
// sink renders each message and keeps only its length, so no file or terminal cost enters the
// numbers. The logger is shared state, so those three benchmarks uninstall it before they start
// and again when they end. Where a floor exists, it is timed in the same iteration and reported as
// a ratio.
class MemorySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Changed only in sink_it_, which base_sink calls with its mutex held; the benchmark reads it
  // directly once its loop is over.
  std::size_t bytes = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // A new buffer for each message, so a line that outgrows its built-in storage pays for an
    // allocation inside the measured time.
    spdlog::memory_buf_t out;
    formatter_->format(msg, out);
    bytes += out.size();
  }
  void flush_() override {}
};

// Twelve keys of mixed types. A password appears twice: as the value of its own key and inside the
// free text of the error.
Json dozen_fields() {
  return Json::parse(R"({
    "device_id": "esp32-a1b2c3", "room_id": "room-7", "operation_id": "0f8e4c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b",
    "attempt": 3, "duration_ms": 412, "rssi_dbm": -61, "connected": true,
    "address": "192.168.10.24:8443", "firmware": "1.4.2", "wifi_password": "not in the log",
    "error": "connect failed: password=hunter2 rejected", "tags": ["ble", "wifi", "retry"]
  })");
}

void BM_LogEventToMemory(benchmark::State& state) {
  uninstall_logger_for_tests();
  auto sink = std::make_shared<MemorySink>();
  (void)install_logger(*LogFilter::parse(kDefaultLogFilter), {sink});
  // Parsed once, outside the timing. Being const, it cannot be moved from, so each iteration logs
  // the same full record.
  const Json fields = dozen_fields();
  for (auto _ : state) {
    log_event(Level::info, "tamberlo_lib::devices", "device.connection_attempted", "Device connection attempted",
              fields);
  }
  benchmark::DoNotOptimize(sink->bytes);
  // The total over the whole run, so the throughput is in bytes of finished lines, not of input
  // fields.
  state.SetBytesProcessed(static_cast<std::int64_t>(sink->bytes));
  uninstall_logger_for_tests();
}
BENCHMARK(BM_LogEventToMemory);

// A record the size of the minute's snapshot at 300 devices, handed over as the snapshot hands
// it, beside its floor: one serialization of the same record. "ratio" is line / floor: the
// line's own copies of the record are what it shows.
void BM_LogSnapshotSizedEvent(benchmark::State& state) {
  uninstall_logger_for_tests();
  auto sink = std::make_shared<MemorySink>();
  (void)install_logger(*LogFilter::parse(kDefaultLogFilter), {sink});
  Json devices = Json::array();
  for (int i = 0; i < 300; ++i) devices.push_back(dozen_fields());
  // Copies the device list each time, so a record that has been moved away leaves the list whole
  // for the next iteration.
  const auto record = [&] {
    Json fields = Json::object();
    fields["reason"] = "periodic";
    fields["devices"] = devices;
    return fields;
  };
  double line_s = 0, floor_s = 0;
  for (auto _ : state) {
    // Built before t0 to keep the copy of 300 devices out of line_s.
    Json fields = record();
    auto t0 = std::chrono::steady_clock::now();
    log_event(Level::info, "tamberlo_lib::diagnostics_runtime", "application.snapshot", "Application diagnostic state",
              std::move(fields));
    auto t1 = std::chrono::steady_clock::now();
    // The first record was moved into log_event, so the floor needs its own; it is built between
    // t1 and t2, where neither sum counts it.
    Json same = record();
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(dump_compact(same));
    auto t3 = std::chrono::steady_clock::now();
    line_s += std::chrono::duration<double>(t1 - t0).count();
    floor_s += std::chrono::duration<double>(t3 - t2).count();
  }
  const double n = static_cast<double>(state.iterations());
  // Seconds summed over the run become microseconds per event: 0.9 s over 300 iterations gives
  // 3000.
  state.counters["line_us"] = line_s * 1e6 / n;
  state.counters["floor_us"] = floor_s * 1e6 / n;
  state.counters["ratio"] = floor_s > 0 ? line_s / floor_s : 0;
  uninstall_logger_for_tests();
}
BENCHMARK(BM_LogSnapshotSizedEvent)->Unit(benchmark::kMicrosecond);

// A debug line under the default filter, beside its floor: the bare level check. Both run in
// batches in the same iteration; "ratio" is dropped line / level check.
void BM_DroppedDebugEvent(benchmark::State& state) {
  uninstall_logger_for_tests();
  auto sink = std::make_shared<MemorySink>();
  (void)install_logger(*LogFilter::parse(kDefaultLogFilter), {sink});
  const Json fields = dozen_fields();
  // One call is too short to time between two clock reads, so their cost is spread over 1000
  // calls.
  constexpr int batch = 1000;
  double line_s = 0, floor_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i)
      log_event(Level::debug, "tamberlo_lib::devices", "device.poll", "Device polled", fields);
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; ++i) {
      bool on = level_enabled(Level::debug);
      benchmark::DoNotOptimize(on);
    }
    auto t2 = std::chrono::steady_clock::now();
    line_s += std::chrono::duration<double>(t1 - t0).count();
    floor_s += std::chrono::duration<double>(t2 - t1).count();
  }
  // Counts calls, not iterations: 500 iterations make 500000 calls, and 0.01 s over them is 20 ns
  // each.
  const double n = static_cast<double>(state.iterations()) * batch;
  state.counters["dropped_ns"] = line_s * 1e9 / n;
  state.counters["floor_ns"] = floor_s * 1e9 / n;
  state.counters["ratio"] = floor_s > 0 ? line_s / floor_s : 0;
  uninstall_logger_for_tests();
}
BENCHMARK(BM_DroppedDebugEvent);

void BM_FormatLogLine(benchmark::State& state) {
  LogRecord record{Level::info, "tamberlo_lib::devices", "Device connection attempted", {}};
  record.key_values.emplace_back("fields", dozen_fields());
  record.key_values.emplace_back("event", Json("device.connection_attempted"));
  for (auto _ : state) benchmark::DoNotOptimize(format_file_line(record));
}
BENCHMARK(BM_FormatLogLine);

void BM_RedactLongText(benchmark::State& state) {
  // Grows by whole 61-byte sentences until it reaches the limit: 263 of them, 16043 bytes.
  std::string text;
  while (text.size() < 16000) text += "request to https://host/api?access_token=abc&x=1 took 12 ms; ";
  for (auto _ : state) benchmark::DoNotOptimize(redact_secrets(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactLongText);

}  // namespace corvane::bench::log_bench
