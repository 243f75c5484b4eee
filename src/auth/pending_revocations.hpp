#pragma once
// Cloud sign-outs still owed: the queue "pending_revocations.json" in the auth folder (one
// sealed session token per element, oldest first) and its drain.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_crypto.hpp"
#include "foundation/async.hpp"
#include "foundation/json.hpp"
#include "foundation/runtime.hpp"
#include "storage/file_ops.hpp"

namespace corvane::auth {

class UserDataProtection;

inline constexpr std::string_view kPendingRevocationsFileName = "pending_revocations.json";

// None when the file does not exist. Plain elements are the tokens; sealed ones are opened, or
// kept sealed when they cannot be opened now (written back as they are, never sent).
// Errors: the read failure's text, the JSON reader's text.
std::expected<std::optional<std::vector<SecretBytes>>, std::string> read_pending_revocations(
    const std::filesystem::path& path, storage::FileOps& files = storage::real_file_ops());
// Every element sealed; "[" / line break, two spaces, element / "]"; "[]" when empty.
std::expected<void, std::string> write_pending_revocations(const std::filesystem::path& path,
                                                           const std::vector<SecretBytes>& tokens,
                                                           storage::FileOps& files = storage::real_file_ops());

// How long queueing a sign-out waits for the credential store to seal the token; past it the
// token goes into the private file as it is, as when no store answers at all.
inline constexpr std::chrono::milliseconds kSealBound{3000};
// What a Log out gives the store to seal its queued sign-out: it answers within a second.
inline constexpr std::chrono::milliseconds kLogoutSealBound{500};

// The JSON member under which POST "/logout" receives the token.
enum class RevocationKind : std::uint8_t { session_token, refresh_token };
std::string_view to_string(RevocationKind kind) noexcept;
// The body of POST "/logout": {"<kind>": token}.
Json logout_body(RevocationKind kind, std::string_view token);

// The HTTP status of POST "/logout", or none when it could not be sent or failed in transit.
using LogoutOutcome = std::optional<int>;
// Sends POST "/logout" with logout_body(kind, token) and no bearer token. Bind a named
// coroutine function (std::bind_front(send_logout, manager)), not a capturing lambda.
using RevocationSender = std::function<Task<LogoutOutcome>(RevocationKind kind, SecretBytes token)>;

// After the immediate sign-out of a removal: queue a session token on no answer, 5xx, 401,
// 403 and 429.
bool revocation_should_queue(const LogoutOutcome& outcome) noexcept;
// In a drain: keep the token on no answer, 5xx and 429; drop it on 2xx and other refusals.
bool revocation_should_keep(const LogoutOutcome& outcome) noexcept;

// The queue with its lock (`revocation_lock`); copies share both.
class PendingRevocations {
 public:
  explicit PendingRevocations(std::filesystem::path auth_dir, storage::FileOps& files = storage::real_file_ops());

  // From now on the file's reads and writes run on `disk`, and the sealing (a credential-store
  // call) on `bus`, awaited at most the seal bound; until then all of it inline.
  void use_pools(boost::asio::thread_pool& disk, BusPool& bus);
  void set_seal_bound(std::chrono::milliseconds bound);

  std::filesystem::path file() const;
  const AsyncMutex& revocation_lock() const noexcept;

  // Appends the token under the lock (no duplicate check). A read failure writes nothing.
  // `store_silent`: the credential store is known not to answer now, so it is not asked for
  // the sealing key; the token goes in as an unsealed element. `seal_bound`: how long the
  // store may take to seal it, when not the queue's own bound.
  Task<std::expected<void, std::string>> queue_pending_revocation(
      SecretBytes token, bool store_silent = false,
      std::optional<std::chrono::milliseconds> seal_bound = std::nullopt) const;
  // Under the lock: sends every queued token in order, keeps those the outcome keeps, then
  // rewrites the file, or deletes it when none is kept. Reports nothing. After the first
  // sealed element the store does not open in time, no further one is opened: they are all
  // kept for the next drain.
  Task<void> drain_pending_revocations(RevocationSender sender) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::auth
