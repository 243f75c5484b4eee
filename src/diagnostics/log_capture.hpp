#pragma once
// In-memory capture of log records, for tests of any module.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/log.hpp"
#include "diagnostics/logger.hpp"
#include "foundation/json.hpp"

namespace corvane::diagnostics {

struct CapturedRecord {
  Level level = Level::info;
  std::string target;
  std::string message;
  Json line;  // the LogLine as written: {"timestamp", "level", "text", "kv"}

  std::string_view event() const;  // line["kv"]["event"]
  const Json& kv() const;          // line["kv"]
};

// While alive, records go to this capture instead of the process-wide logger, through the
// given filter. Restores the previous logger when destroyed. Not for nesting across threads.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = kDefaultLogFilter);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // Records whose "event" equals `event`, in logging order.
  std::vector<CapturedRecord> with_event(std::string_view event) const;
  // The compact text of each line, as a file would hold it.
  std::vector<std::string> lines() const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<const void> previous_;
};

}  // namespace corvane::diagnostics
