#pragma once
// Whether the calling thread is one of a runtime's, for checks that must not pull in the
// runtime's whole header.

namespace corvane {

// True on a thread that runs a Runtime's io_context (not its pools).
bool on_runtime_thread() noexcept;

}  // namespace corvane
