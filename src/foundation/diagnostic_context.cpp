/*
 * Keeps the diagnostic context of the running code in a thread-local value and adds it to the
 * fields of a report. Scopes exchange that value on entry and put the earlier one back on exit,
 * while wrapped executors carry a context along with a task. A task's slot can be written late:
 * DeferredSlotScope sets the thread's value at once and leaves the slot until the run ends or
 * somebody needs it. Until then, load() and exchange() on the same thread consult the list of
 * deferred scopes.
 */
#include "foundation/diagnostic_context.hpp"

#include <atomic>
#include <utility>

namespace corvane {
namespace {

thread_local ContextValue tl_context;
// Deferred slot scopes made on this thread whose slot is not written yet, the latest first; at
// most one per slot.
thread_local detail::DeferredSlotScope* tl_deferred = nullptr;
// Null until a source is set; the process context is then null too.
std::atomic<DiagnosticContext::ProcessContextSource> g_process_source{nullptr};
std::atomic<DiagnosticContext::ProcessContextHandleSource> g_process_handle_source{nullptr};

}  // namespace

detail::DeferredSlotScope* detail::DeferredSlotScope::of(const ContextSlot& slot) noexcept {
  for (DeferredSlotScope* d = tl_deferred; d; d = d->next_)
    if (&d->slot_ == &slot) return d;
  return nullptr;
}

ContextValue ContextSlot::load() const noexcept {
  // The slot still holds the old value while a scope is deferred, so this thread reads the scope's
  // value instead.
  if (const auto* d = detail::DeferredSlotScope::of(*this)) return d->value_;
  return value_.load(std::memory_order_acquire);
}

ContextValue ContextSlot::exchange(ContextValue value) noexcept {
  // Writing the deferred value first makes it the earlier value returned here, and lets the scope
  // record what the slot held before it.
  if (auto* d = detail::DeferredSlotScope::of(*this)) d->write();
  return value_.exchange(std::move(value));
}

detail::DeferredSlotScope::DeferredSlotScope(ContextSlot& slot, ContextValue value, bool defer) noexcept
    : slot_(slot),
      value_(value),
      previous_thread_(DiagnosticContext::exchange(std::move(value))),
      at_run_end_([](void* self) noexcept { static_cast<DeferredSlotScope*>(self)->write(); }, this) {
  // When the end-of-run call cannot be arranged, the slot is written right away below.
  if (defer && at_run_end_.call_at_run_end()) {
    // An earlier deferred scope of the slot is written first, so that this one's earlier value
    // is its value.
    if (auto* d = of(slot_)) d->write();
    next_ = std::exchange(tl_deferred, this);
    deferred_ = true;
    return;
  }
  previous_slot_ = slot_.exchange(value_);
  written_ = true;
}

void detail::DeferredSlotScope::stop_deferring() noexcept {
  if (!deferred_) return;
  deferred_ = false;
  at_run_end_.cancel();
  // Walks the links rather than the scopes, so the head needs no special case: taking B out of C,
  // B, A makes C point to A.
  for (DeferredSlotScope** at = &tl_deferred; *at; at = &(*at)->next_)
    if (*at == this) {
      *at = next_;
      break;
    }
  next_ = nullptr;
}

void detail::DeferredSlotScope::write() noexcept {
  if (!deferred_) return;
  // Unlinks the scope and cancels the end-of-run call first, so the slot is written at most once.
  stop_deferring();
  previous_slot_ = slot_.value_.exchange(value_);
  written_ = true;
}

detail::DeferredSlotScope::~DeferredSlotScope() {
  stop_deferring();
  // A scope that ends while still deferred never touched the slot and has nothing to restore
  // there.
  if (written_) slot_.exchange(std::move(previous_slot_));
  // A frame dropped outside its task's handlers leaves that thread's context alone.
  if (DiagnosticContext::installed() == value_.get()) DiagnosticContext::exchange(std::move(previous_thread_));
}

Json DiagnosticContext::current() {
  const Json* c = task_context();
  if (c && c->is_object()) return *c;
  return Json::object();
}

const Json* DiagnosticContext::task_context() noexcept {
  const DeferredJson* c = tl_context.get();
  if (!c) return nullptr;
  // Getting the value may throw, and an exception leaving this noexcept function would end the
  // program.
  try {
    return &c->get();
  } catch (...) {
    return nullptr;
  }
}

ContextValue DiagnosticContext::capture() noexcept { return tl_context; }

const DeferredJson* DiagnosticContext::installed() noexcept { return tl_context.get(); }

ContextValue DiagnosticContext::exchange(ContextValue value) noexcept {
  // After the swap the parameter holds the earlier value, which is returned without copying it.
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

void DiagnosticContext::set_process_context_handle_source(ProcessContextHandleSource source) noexcept {
  g_process_handle_source.store(source);
}

std::shared_ptr<const Json> DiagnosticContext::process_context_handle() {
  auto source = g_process_handle_source.load();
  if (!source) return nullptr;
  try {
    return source();
  } catch (...) {
    return nullptr;
  }
}

DiagnosticScope::DiagnosticScope(Json context) : DiagnosticScope(make_context_value(std::move(context))) {}

DiagnosticScope::DiagnosticScope(ContextValue context) noexcept
    : previous_(DiagnosticContext::exchange(std::move(context))) {}

// Restores what was there at construction, so nested scopes on a thread must end in reverse order.
DiagnosticScope::~DiagnosticScope() { DiagnosticContext::exchange(std::move(previous_)); }

Json merge_context_layers(const Json* process, const Json* task, const Json& fields) {
  // An absent layer counts as a null Json. The order is process, task, then the call's own fields.
  Json merged = merge_fields(process ? *process : Json(), task ? *task : Json());
  return merge_fields(std::move(merged), fields);
}

Json with_diagnostic_context(Json fields) {
  Json merged = merge_fields(DiagnosticContext::process_context(),
                             DiagnosticContext::task_context() ? *DiagnosticContext::task_context() : Json());
  return merge_fields(std::move(merged), std::move(fields));
}

boost::asio::any_io_executor make_context_executor(const boost::asio::any_io_executor& ex, ContextValue context) {
  using Wrapped = ContextExecutor<boost::asio::any_io_executor>;
  // Never nest wrappers: the inner one would install its own value last.
  if (const auto* w = ex.target<Wrapped>()) return Wrapped(w->inner(), std::move(context));
  return Wrapped(ex, std::move(context));
}

boost::asio::any_io_executor make_owned_context_executor(const boost::asio::any_io_executor& ex,
                                                         ContextValue context) {
  using Wrapped = ContextExecutor<boost::asio::any_io_executor>;
  // The slot is shared by copies of the executor, so a value exchanged through one is seen by the
  // others.
  auto slot = std::make_shared<ContextSlot>(std::move(context), true);
  if (const auto* w = ex.target<Wrapped>()) return Wrapped(w->inner(), std::move(slot));
  return Wrapped(ex, std::move(slot));
}

ContextSlot* context_slot_of(const boost::asio::any_io_executor& ex) noexcept {
  using Wrapped = ContextExecutor<boost::asio::any_io_executor>;
  // The pointer is borrowed: it is valid while some executor or other owner still holds the slot.
  if (const auto* w = ex.target<Wrapped>()) return w->slot().get();
  return nullptr;
}

}  // namespace corvane
