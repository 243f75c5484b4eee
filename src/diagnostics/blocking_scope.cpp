/*
 * Numbers storage jobs and words the texts for those that throw or are cancelled.
 */
#include "diagnostics/blocking_scope.hpp"

#include "foundation/record_reader.hpp"

namespace corvane::diagnostics {
namespace {

std::atomic<std::uint64_t> g_job_numbers{0};

}  // namespace

// fetch_add returns the old value, so adding 1 makes the first number 1.
std::uint64_t next_storage_job_number() noexcept { return g_job_numbers.fetch_add(1) + 1; }

std::string describe_storage_job_failure(std::uint64_t task_number, std::exception_ptr error) {
  std::string out = "task " + std::to_string(task_number);
  try {
    // A null pointer or an exception not derived from std::exception yields the text without a
    // message.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return out + " panicked with message " + debug_quoted(e.what());
  } catch (...) {
  }
  return out + " panicked";
}

std::string describe_storage_job_cancelled(std::uint64_t task_number) {
  return "task " + std::to_string(task_number) + " was cancelled";
}

}  // namespace corvane::diagnostics
