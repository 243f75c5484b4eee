#include "auth/pending_revocations.hpp"

#include <atomic>
#include <system_error>

#include "auth/account_cache.hpp"
#include "auth/stored_secrets.hpp"
#include "diagnostics/log.hpp"
#include "foundation/json.hpp"
#include "foundation/record_reader.hpp"
#include "storage/secure_storage.hpp"

namespace corvane::auth {

namespace fs = std::filesystem;

std::expected<std::optional<std::vector<SecretBytes>>, std::string> read_pending_revocations(const fs::path& path,
                                                                                             storage::FileOps& files) {
  auto bytes = files.read_file(path);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::vector<SecretBytes>>{};
    return std::unexpected("read " + path.string() + ": " + bytes.error().message());
  }
  auto elements = read_json_text<std::vector<std::string>>(*bytes);
  wipe(*bytes);
  if (!elements) return std::unexpected(std::move(elements.error()));
  std::vector<SecretBytes> tokens;
  tokens.reserve(elements->size());
  auto& protection = user_data_protection();
  for (auto& element : *elements) {
    // A sealed element that cannot be opened now stays as it is, still sealed, for a later
    // drain; it is never sent as if it were the token.
    auto opened = open_sealed_or_plain(protection, element);
    tokens.push_back(opened ? std::move(*opened) : SecretBytes(element));
    wipe(element);
  }
  return std::optional<std::vector<SecretBytes>>(std::move(tokens));
}

std::expected<void, std::string> write_pending_revocations(const fs::path& path, const std::vector<SecretBytes>& tokens,
                                                           storage::FileOps& files) {
  Json list = Json::array();
  auto& protection = user_data_protection();
  for (const auto& token : tokens) {
    if (is_sealed_text(token.view())) {
      list.push_back(std::string(token.view()));
      continue;
    }
    auto sealed = protection.seal(token.view());
    // No credential store answers in this session: as with stored secrets, the private file
    // (0600 in a 0700 folder) is then the protection; refusing would leave the cloud session
    // unrevoked for good. A later write seals it again.
    if (!sealed) sealed = std::string(token.view());
    list.push_back(std::move(*sealed));
  }
  std::string text = dump_pretty(list);
  for (auto& element : list) wipe(element.get_ref<std::string&>());
  auto written = storage::secure_storage::write_private_file(path, text, files);
  wipe(text);
  if (!written) return std::unexpected(stable_write_error(std::move(written.error())));
  return {};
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
  std::atomic<BusPool*> blocking{nullptr};
  AsyncMutex revocation_lock;
};

namespace {

// The file and the sealing key's credential-store call, on the bus pool; inline without one.
template <class F>
Task<std::invoke_result_t<F&>> off_runtime(BusPool* pool, F fn) {
  if (!pool) co_return fn();
  co_return co_await corvane::off_runtime(*pool, std::move(fn));
}

// The cloud refused the token for good: it leaves the queue, and the log says so.
void log_revocation_refused(int status) {
  static constexpr std::string_view kTarget = "tamberlo_lib::auth";
  if (!diagnostics::enabled(diagnostics::Level::warn, kTarget)) return;
  diagnostics::log_event(diagnostics::Level::warn, kTarget, "account.revocation_refused",
                         "Queued cloud logout refused; dropped from the queue",
                         with_diagnostic_context(Json{{"operation", "drain_pending_revocations"}, {"status", status}}));
}

}  // namespace

PendingRevocations::PendingRevocations(fs::path auth_dir, storage::FileOps& files) : state_(std::make_shared<State>()) {
  state_->auth_dir = std::move(auth_dir);
  state_->files = &files;
}

void PendingRevocations::use_bus_pool(BusPool& pool) { state_->blocking = &pool; }

fs::path PendingRevocations::file() const { return state_->auth_dir / kPendingRevocationsFileName; }

const AsyncMutex& PendingRevocations::revocation_lock() const noexcept { return state_->revocation_lock; }

Task<std::expected<void, std::string>> PendingRevocations::queue_pending_revocation(SecretBytes token) const {
  auto state = state_;
  AsyncMutex::Guard guard = co_await state->revocation_lock.lock();
  auto job = [state, token = std::move(token)]() mutable -> std::expected<void, std::string> {
    const fs::path path = state->auth_dir / kPendingRevocationsFileName;
    auto existing = read_pending_revocations(path, *state->files);
    if (!existing) return std::unexpected(std::move(existing.error()));
    std::vector<SecretBytes> tokens = existing->value_or(std::vector<SecretBytes>{});
    tokens.push_back(std::move(token));
    return write_pending_revocations(path, tokens, *state->files);
  };
  co_return co_await off_runtime(state->blocking.load(), std::move(job));
}

Task<void> PendingRevocations::drain_pending_revocations(RevocationSender sender) const {
  auto state = state_;
  AsyncMutex::Guard guard = co_await state->revocation_lock.lock();
  const fs::path path = state->auth_dir / kPendingRevocationsFileName;
  auto read = [state, path] { return read_pending_revocations(path, *state->files); };
  auto queued = co_await off_runtime(state->blocking.load(), std::move(read));
  if (!queued || !*queued) co_return;
  std::vector<SecretBytes> kept;
  for (auto& token : **queued) {
    if (is_sealed_text(token.view())) {
      kept.push_back(std::move(token));
      continue;
    }
    LogoutOutcome outcome;
    try {
      outcome = co_await sender(RevocationKind::session_token, token);
    } catch (...) {
      outcome = std::nullopt;  // counts as no answer: the token stays owed
    }
    if (revocation_should_keep(outcome)) kept.push_back(std::move(token));
    else if (outcome && (*outcome < 200 || *outcome > 299)) log_revocation_refused(*outcome);
  }
  auto rewrite = [state, path, kept = std::move(kept)]() -> std::expected<void, std::string> {
    if (!kept.empty()) return write_pending_revocations(path, kept, *state->files);
    std::error_code ec;
    fs::remove(path, ec);
    return {};
  };
  (void)co_await off_runtime(state->blocking.load(), std::move(rewrite));
}

}  // namespace corvane::auth
