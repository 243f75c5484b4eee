#pragma once
// The process-wide logger behind the facade: a target filter and the writers it feeds.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/fwd.h>

#include "diagnostics/log.hpp"

namespace corvane::diagnostics {

inline constexpr std::string_view kDefaultLogFilter =
    "warn,tamberlo=info,tamberlo_lib=info,frontend=info";

// off admits nothing; trace admits everything.
enum class LevelFilter : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Directives separated by commas: a bare level sets the default, "target=level" sets the
// level of every target equal to `target` or beneath it ("target::..."); the longest such
// prefix wins. A bare target admits everything beneath it.
class LogFilter {
 public:
  static std::expected<LogFilter, std::string> parse(std::string_view spec);

  bool admits(Level level, std::string_view target) const noexcept;
  LevelFilter level_for(std::string_view target) const noexcept;
  // The most verbose level admitted for any target.
  LevelFilter max_level() const noexcept;

 private:
  LevelFilter default_ = LevelFilter::off;
  std::vector<std::pair<std::string, LevelFilter>> directives_;
};

// Installs the process-wide logger with these writers (the line is passed as the message;
// the writers add the line end). Fails when a logger is installed already.
std::expected<void, std::string> install_logger(LogFilter filter,
                                                std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);
bool logger_installed() noexcept;

// Removes the process-wide logger so a test can install another one.
void uninstall_logger_for_tests() noexcept;

}  // namespace corvane::diagnostics
