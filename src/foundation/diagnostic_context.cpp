#include "foundation/diagnostic_context.hpp"

#include <atomic>

namespace corvane {
namespace {

thread_local ContextValue tl_context;
std::atomic<DiagnosticContext::ProcessContextSource> g_process_source{nullptr};

}  // namespace

Json DiagnosticContext::current() {
  const Json* c = task_context();
  if (c && c->is_object()) return *c;
  return Json::object();
}

const Json* DiagnosticContext::task_context() noexcept { return tl_context.get(); }

ContextValue DiagnosticContext::capture() noexcept { return tl_context; }

ContextValue DiagnosticContext::exchange(ContextValue value) noexcept {
  tl_context.swap(value);
  return value;
}

void DiagnosticContext::set_process_context_source(ProcessContextSource source) noexcept {
  g_process_source.store(source);
}

Json DiagnosticContext::process_context() {
  auto source = g_process_source.load();
  if (!source) return nullptr;
  try {
    return source();
  } catch (...) {
    return nullptr;
  }
}

DiagnosticScope::DiagnosticScope(Json context)
    : DiagnosticScope(std::make_shared<const Json>(std::move(context))) {}

DiagnosticScope::DiagnosticScope(ContextValue context) noexcept
    : previous_(DiagnosticContext::exchange(std::move(context))) {}

DiagnosticScope::~DiagnosticScope() { DiagnosticContext::exchange(std::move(previous_)); }

Json with_diagnostic_context(Json fields) {
  Json merged = merge_fields(DiagnosticContext::process_context(),
                             DiagnosticContext::task_context() ? *DiagnosticContext::task_context() : Json());
  return merge_fields(std::move(merged), fields);
}

boost::asio::any_io_executor make_context_executor(const boost::asio::any_io_executor& ex, ContextValue context) {
  using Wrapped = ContextExecutor<boost::asio::any_io_executor>;
  // Never nest wrappers: the inner one would install its own value last.
  if (const auto* w = ex.target<Wrapped>()) return Wrapped(w->inner(), std::move(context));
  return Wrapped(ex, std::move(context));
}

}  // namespace corvane
