#include "foundation/runtime.hpp"
#include "foundation/runtime_thread.hpp"

#include "foundation/hand_off.hpp"
#include "foundation/wait_queue.hpp"

#include <cstdio>

#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace corvane {
namespace {

void default_report(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task failed with an unknown exception\n");
  }
}

thread_local const Runtime* tl_runtime = nullptr;

}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    // Hint 1, though several threads run it: a thread runs what it hands on and what its socket
    // wait found itself, instead of waking another per step. Work from outside wakes a free
    // thread; when a handler run lasts, the hand-off's watcher starts what it handed on for a
    // free thread and wakes one for the socket wait and the queue the busy thread left behind.
    : io_(1),
      hand_off_(std::make_unique<HandOff>()),
      blocking_(options.blocking_threads == 0 ? 1 : options.blocking_threads),
      bus_(options.bus_threads) {
  work_.emplace(io_.get_executor());
  const std::size_t n = options.threads == 0 ? 1 : options.threads;
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      tl_runtime = this;
      hand_off_->enter_thread(io_);
      for (;;) {
        try {
          io_.run();
          break;
        } catch (...) {
          // A handler threw; report it and keep the thread serving.
          report_exception(std::current_exception());
        }
      }
      hand_off_->leave_thread();
      tl_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  stop();
  join();
}

Executor Runtime::executor() const {
  return make_context_executor(RuntimeIoExecutor(const_cast<boost::asio::io_context&>(io_).get_executor()), nullptr);
}

void Runtime::spawn(boost::asio::awaitable<void> task) {
  auto strand = boost::asio::make_strand(RuntimeIoExecutor(io_.get_executor()));
  boost::asio::co_spawn(make_context_executor(strand, nullptr), std::move(task), [this](std::exception_ptr e) {
    if (e && !detail::is_cancellation(e)) report_exception(e);
  });
}

void Runtime::set_exception_handler(ExceptionHandler handler) {
  std::lock_guard l(handler_mutex_);
  handler_ = handler ? std::make_shared<ExceptionHandler>(std::move(handler)) : nullptr;
}

void Runtime::report_exception(std::exception_ptr error) noexcept {
  std::shared_ptr<ExceptionHandler> h;
  {
    std::lock_guard l(handler_mutex_);
    h = handler_;
  }
  if (!h) {
    default_report(error);
    return;
  }
  try {
    (*h)(error);
  } catch (...) {
    default_report(std::current_exception());
  }
}

void Runtime::stop() {
  work_.reset();
  io_.stop();
  blocking_.stop();
  bus_.stop();
}

void Runtime::join() {
  std::call_once(joined_, [this] {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    hand_off_->stop();
    blocking_.join();
    bus_.release_idle();
  });
}

bool Runtime::running_in_this_runtime() const noexcept { return tl_runtime == this; }

bool on_runtime_thread() noexcept { return tl_runtime != nullptr; }

void spawn_detached(const Executor& ex, boost::asio::awaitable<void> task, ExceptionHandler on_error) {
  boost::asio::co_spawn(ex, std::move(task), [on_error = std::move(on_error)](std::exception_ptr e) {
    if (!e || detail::is_cancellation(e) || !on_error) return;
    try {
      on_error(e);
    } catch (...) {
    }
  });
}

}  // namespace corvane
