#include "diagnostics/blocking_scope.hpp"

namespace corvane::diagnostics {
namespace {

std::atomic<std::uint64_t> g_job_numbers{0};

// The message as a double-quoted string with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::uint64_t next_storage_job_number() noexcept { return g_job_numbers.fetch_add(1) + 1; }

std::string describe_storage_job_failure(std::uint64_t task_number, std::exception_ptr error) {
  std::string out = "task " + std::to_string(task_number);
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return out + " panicked with message " + quoted(e.what());
  } catch (...) {
  }
  return out + " panicked";
}

std::string describe_storage_job_cancelled(std::uint64_t task_number) {
  return "task " + std::to_string(task_number) + " was cancelled";
}

}  // namespace corvane::diagnostics
