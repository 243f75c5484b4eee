#include "auth/pending_revocations.hpp"

#include <atomic>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "auth/account_cache.hpp"
#include "auth/stored_secrets.hpp"
#include "diagnostics/log.hpp"
#include "foundation/diagnostic_context.hpp"
#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"
#include "storage/secure_storage.hpp"

namespace corvane::auth {

namespace fs = std::filesystem;

namespace {

// The elements as they stand in the file, sealed or not; none when there is no file.
std::expected<std::optional<std::vector<std::string>>, std::string> read_elements(const fs::path& path,
                                                                                  storage::FileOps& files) {
  auto bytes = files.read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::vector<std::string>>{};
    return std::unexpected("read " + path.string() + ": " + bytes.error().message());
  }
  auto elements = read_json_text<std::vector<std::string>>(*bytes);
  wipe(*bytes);
  if (!elements) return std::unexpected(std::move(elements.error()));
  return std::optional<std::vector<std::string>>(std::move(*elements));
}

// The elements written as they are.
std::expected<void, std::string> write_elements(const fs::path& path, const std::vector<std::string>& elements,
                                                storage::FileOps& files) {
  Json list = Json::array();
  for (const auto& element : elements) list.push_back(element);
  std::string text = dump_pretty(list);
  for (auto& element : list) wipe(element.get_ref<std::string&>());
  auto written = storage::secure_storage::write_private_file(path, text, files);
  wipe(text);
  if (!written) return std::unexpected(stable_write_error(std::move(written.error())));
  return {};
}

void wipe_all(std::vector<std::string>& elements) {
  for (auto& element : elements) wipe(element);
}

}  // namespace

std::expected<std::optional<std::vector<SecretBytes>>, std::string> read_pending_revocations(const fs::path& path,
                                                                                             storage::FileOps& files) {
  auto elements = read_elements(path, files);
  if (!elements) return std::unexpected(std::move(elements.error()));
  if (!*elements) return std::optional<std::vector<SecretBytes>>{};
  std::vector<SecretBytes> tokens;
  tokens.reserve((*elements)->size());
  auto& protection = user_data_protection();
  for (auto& element : **elements) {
    // A sealed element that cannot be opened now stays as it is, still sealed, for a later
    // drain; it is never sent as if it were the token.
    auto opened = open_sealed_or_plain(protection, element);
    tokens.push_back(opened ? std::move(*opened) : SecretBytes(element));
    wipe(element);
  }
  return std::optional<std::vector<SecretBytes>>(std::move(tokens));
}

std::string sealed_element(std::string_view token) {
  if (is_sealed_text(token)) return std::string(token);
  auto sealed = user_data_protection().seal(token);
  // No credential store answers in this session: as with stored secrets, the private file
  // (0600 in a 0700 folder) is then the protection; refusing would leave the cloud session
  // unrevoked for good. A later write seals it again.
  if (!sealed) return std::string(token);
  return std::move(*sealed);
}

std::expected<void, std::string> write_pending_revocations(const fs::path& path, const std::vector<SecretBytes>& tokens,
                                                           storage::FileOps& files) {
  std::vector<std::string> elements;
  elements.reserve(tokens.size());
  for (const auto& token : tokens) elements.push_back(sealed_element(token.view()));
  auto written = write_elements(path, elements, files);
  wipe_all(elements);
  return written;
}

std::string_view to_string(RevocationKind kind) noexcept {
  return kind == RevocationKind::refresh_token ? "refresh_token" : "session_token";
}

Json logout_body(RevocationKind kind, std::string_view token) {
  Json body = Json::object();
  body[std::string(to_string(kind))] = std::string(token);
  return body;
}

bool revocation_should_queue(const LogoutOutcome& outcome) noexcept {
  if (!outcome) return true;
  const int status = *outcome;
  if (status >= 200 && status <= 299) return false;
  if (status >= 500 && status <= 599) return true;
  return status == 401 || status == 403 || status == 429;
}

bool revocation_should_keep(const LogoutOutcome& outcome) noexcept {
  if (!outcome) return true;
  const int status = *outcome;
  // A 429 only says "not now": the token is still owed, like after a 5xx.
  return (status >= 500 && status <= 599) || status == 429;
}

struct PendingRevocations::State {
  fs::path auth_dir;
  storage::FileOps* files = nullptr;
  std::atomic<boost::asio::thread_pool*> disk{nullptr};
  std::atomic<BusPool*> bus{nullptr};
  std::chrono::milliseconds seal_bound = kSealBound;
  AsyncMutex revocation_lock;
  // A store call of this queue still out on the bus pool (given up or not): no second one is
  // started beside it.
  std::shared_ptr<std::atomic<bool>> store_call_out = std::make_shared<std::atomic<bool>>(false);
};

namespace {

// The file's reads and writes, on the disk pool; inline without one.
template <class F>
Task<std::invoke_result_t<F&>> on_disk(const PendingRevocations::State& state, F fn) {
  auto* pool = state.disk.load();
  if (!pool) co_return fn();
  co_return co_await corvane::off_runtime(*pool, std::move(fn));
}

// A call of the sealing key's credential store, on the bus pool and awaited at most
// `seal_bound`: none when it was refused, failed or is still out (it then ends on its own).
// `silent` is set when the store gave no answer in time, or an earlier call is still out (at
// most one bus thread is held for the queue). Inline without a pool.
template <class R, class F>
Task<std::optional<R>> with_store(const PendingRevocations::State& state, F fn, bool* silent = nullptr,
                                  std::optional<std::chrono::milliseconds> bound = std::nullopt) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto* pool = state.bus.load();
  if (!pool) co_return fn();
  auto out = state.store_call_out;
  if (out->exchange(true)) {
    if (silent) *silent = true;
    co_return std::nullopt;
  }
  auto channel = make_oneshot<R>();
  std::move_only_function<void()> job = [fn = std::move(fn), tx = std::move(channel.first), out,
                                         context = DiagnosticContext::capture()]() mutable {
    DiagnosticScope scope(std::move(context));
    std::optional<R> r;
    try {
      r = fn();
    } catch (...) {  // counts as no answer
    }
    // Cleared before the answer is handed over, the bus thread freed with it: the caller may
    // ask again the moment it has the answer.
    out->store(false);
    BusPool::answered();
    if (r) tx.send(std::move(*r));
  };
  if (!pool->try_run(job)) {
    out->store(false);
    if (silent) *silent = true;
    co_return std::nullopt;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, bound.value_or(state.seal_bound));
  auto answered = channel.second.recv();
  auto waited = timer.async_wait(boost::asio::use_awaitable);
  auto first = co_await (std::move(answered) || std::move(waited));
  if (first.index() != 0) {
    if (silent) *silent = true;
    co_return std::nullopt;
  }
  if (!std::get<0>(first)) co_return std::nullopt;
  co_return std::move(*std::get<0>(first));
}

// The queue's form of a token: sealed when the store answers in time, else the private
// file's own protection, as with no credential store at all.
Task<std::string> seal_element(const PendingRevocations::State& state, const SecretBytes& token,
                               bool* silent = nullptr, std::optional<std::chrono::milliseconds> bound = std::nullopt) {
  auto seal = [plain = token]() -> std::optional<std::string> {
    auto sealed = user_data_protection().seal(plain.view());
    if (!sealed) return std::nullopt;
    return std::move(*sealed);
  };
  auto sealed = co_await with_store<std::string>(state, std::move(seal), silent, bound);
  if (sealed) co_return std::move(*sealed);
  co_return std::string(token.view());
}

// The cloud refused the token for good: it leaves the queue, and the log says so.
void log_revocation_refused(int status) {
  diagnostics::log_lazy(diagnostics::Level::warn, kAuthLogTarget, "account.revocation_refused",
                        "Queued cloud logout refused; dropped from the queue", [&] {
    return with_diagnostic_context(Json{{"operation", "drain_pending_revocations"}, {"status", status}});
  });
}

}  // namespace

PendingRevocations::PendingRevocations(fs::path auth_dir, storage::FileOps& files) : state_(std::make_shared<State>()) {
  state_->auth_dir = std::move(auth_dir);
  state_->files = &files;
}

void PendingRevocations::use_pools(boost::asio::thread_pool& disk, BusPool& bus) {
  state_->disk = &disk;
  state_->bus = &bus;
}

void PendingRevocations::set_seal_bound(std::chrono::milliseconds bound) { state_->seal_bound = bound; }

fs::path PendingRevocations::file() const { return state_->auth_dir / kPendingRevocationsFileName; }

const AsyncMutex& PendingRevocations::revocation_lock() const noexcept { return state_->revocation_lock; }

Task<std::expected<void, std::string>> PendingRevocations::queue_pending_revocation(
    SecretBytes token, bool store_silent, std::optional<std::chrono::milliseconds> seal_bound) const {
  auto state = state_;
  AsyncMutex::Guard guard = co_await state->revocation_lock.lock();
  // Sealed first, so that the file work needs no credential store and no bus thread.
  std::string element;
  if (store_silent) {
    element = std::string(token.view());
  } else {
    element = co_await seal_element(*state, token, nullptr, seal_bound);
  }
  token.clear();
  auto job = [state, element = std::move(element)]() mutable -> std::expected<void, std::string> {
    const fs::path path = state->auth_dir / kPendingRevocationsFileName;
    auto existing = read_elements(path, *state->files);
    if (!existing) {
      wipe(element);
      return std::unexpected(std::move(existing.error()));
    }
    std::vector<std::string> elements = existing->value_or(std::vector<std::string>{});
    elements.push_back(std::move(element));
    auto written = write_elements(path, elements, *state->files);
    wipe_all(elements);
    return written;
  };
  co_return co_await on_disk(*state, std::move(job));
}

Task<void> PendingRevocations::drain_pending_revocations(RevocationSender sender) const {
  auto state = state_;
  AsyncMutex::Guard guard = co_await state->revocation_lock.lock();
  const fs::path path = state->auth_dir / kPendingRevocationsFileName;
  auto read = [state, path] { return read_elements(path, *state->files); };
  auto queued = co_await on_disk(*state, std::move(read));
  if (!queued || !*queued) co_return;
  std::vector<std::string> kept;
  // Once the store has not answered for one element it is not asked for the others: each ask
  // would hold a bus thread and this lock for a whole bound.
  bool store_silent = false;
  for (auto& element : **queued) {
    // A sealed element that cannot be opened now stays as it is for a later drain; it is
    // never sent as if it were the token.
    std::optional<SecretBytes> token;
    if (!is_sealed_text(element)) {
      token.emplace(element);
    } else if (!store_silent) {
      auto open = [sealed = element]() { return user_data_protection().unseal(sealed); };
      token = co_await with_store<SecretBytes>(*state, std::move(open), &store_silent);
    }
    if (!token) {
      kept.push_back(std::move(element));
      continue;
    }
    LogoutOutcome outcome;
    try {
      outcome = co_await sender(RevocationKind::session_token, *token);
    } catch (...) {
      outcome = std::nullopt;  // counts as no answer: the token stays owed
    }
    if (revocation_should_keep(outcome)) {
      // Written back sealed when the store answers now.
      if (is_sealed_text(element)) {
        kept.push_back(std::move(element));
      } else if (store_silent) {
        kept.push_back(std::move(element));
      } else {
        std::string sealed = co_await seal_element(*state, *token, &store_silent);
        kept.push_back(std::move(sealed));
      }
    } else if (outcome && (*outcome < 200 || *outcome > 299)) {
      log_revocation_refused(*outcome);
    }
    wipe(element);
  }
  auto rewrite = [state, path, kept = std::move(kept)]() mutable -> std::expected<void, std::string> {
    if (kept.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
      return {};
    }
    auto written = write_elements(path, kept, *state->files);
    wipe_all(kept);
    return written;
  };
  (void)co_await on_disk(*state, std::move(rewrite));
}

}  // namespace corvane::auth
