#include "auth/pending_revocations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include <sched.h>

#include "auth/saved_account_support.hpp"
#include "diagnostics/log_capture.hpp"
#include "foundation/test_async.hpp"

namespace corvane::auth {
namespace {

namespace fs = std::filesystem;
using testing::CredentialStoreFixture;
using testing::read_text;
using testing::ScratchDir;
using testing::write_text;

std::vector<std::string> views(const std::vector<SecretBytes>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.emplace_back(t.view());
  return out;
}

// The cloud's answer per token, and what was sent.
struct Script {
  std::map<std::string, LogoutOutcome> answers;
  std::vector<std::string> sent;
  std::vector<std::string> kinds;
  const AsyncMutex* lock = nullptr;
  bool lock_held_while_sending = true;
};

Task<LogoutOutcome> scripted_send(std::shared_ptr<Script> script, RevocationKind kind, SecretBytes token) {
  script->sent.emplace_back(token.view());
  script->kinds.emplace_back(to_string(kind));
  if (script->lock && !script->lock->is_locked()) script->lock_held_while_sending = false;
  auto it = script->answers.find(std::string(token.view()));
  co_return it == script->answers.end() ? LogoutOutcome{200} : it->second;
}

class AccountRevocations : public CredentialStoreFixture {
 protected:
  ScratchDir dir;
  fs::path auth = dir.path() / "auth";
  fs::path file = auth / "pending_revocations.json";
  PendingRevocations pending{auth};
  boost::asio::io_context io;
  std::shared_ptr<Script> script = std::make_shared<Script>();

  void drain() {
    script->lock = &pending.revocation_lock();
    RevocationSender sender = std::bind_front(scripted_send, script);
    test::run(io, [&]() -> Task<void> { co_await pending.drain_pending_revocations(sender); });
  }
  std::expected<void, std::string> queue(const std::string& token) {
    return test::run(io, [&]() -> Task<std::expected<void, std::string>> {
      co_return co_await pending.queue_pending_revocation(SecretBytes(token));
    });
  }
  std::vector<std::string> queued() { return views(read_pending_revocations(file).value().value()); }
};

TEST_F(AccountRevocations, FileFormatIsAnIndentedArrayOfSealedTokens) {
  ASSERT_TRUE(write_pending_revocations(file, {}));
  EXPECT_EQ(read_text(file), "[]");
  ASSERT_TRUE(write_pending_revocations(file, {SecretBytes("tok-a"), SecretBytes("tok-b")}));
  const std::string text = read_text(file);
  EXPECT_EQ(text.find("tok-"), std::string::npos);
  auto parsed = parse_json(text).value();
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(text, "[\n  \"" + parsed[0].get<std::string>() + "\",\n  \"" + parsed[1].get<std::string>() + "\"\n]");
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(queued(), (std::vector<std::string>{"tok-a", "tok-b"}));
}

TEST_F(AccountRevocations, ReadingRules) {
  EXPECT_FALSE(read_pending_revocations(file).value());
  write_text(file, " [\"plain-1\", \"plain-2\"] \r\n\t");
  EXPECT_EQ(queued(), (std::vector<std::string>{"plain-1", "plain-2"}));
  for (const char* bad : {"", "{}", "[1]", "[\"a\"] x", "[\"a\",]"}) {
    write_text(file, bad);
    EXPECT_FALSE(read_pending_revocations(file)) << bad;
  }
}

TEST_F(AccountRevocations, QueueingAppendsAndCreatesTheFile) {
  ASSERT_TRUE(queue("t1"));
  ASSERT_TRUE(queue("t2"));
  ASSERT_TRUE(queue("t1"));
  EXPECT_EQ(queued(), (std::vector<std::string>{"t1", "t2", "t1"}));
}

TEST_F(AccountRevocations, QueueingIntoADamagedFileFailsAndLeavesIt) {
  write_text(file, "[\"a\"");
  EXPECT_FALSE(queue("t1"));
  EXPECT_EQ(read_text(file), "[\"a\"");
  drain();
  EXPECT_TRUE(script->sent.empty());
  EXPECT_EQ(read_text(file), "[\"a\"");
}

TEST_F(AccountRevocations, DrainKeepsOnlyTokensStillOwedInTheirOrder) {
  for (const char* t : {"ok", "gone-401", "slow-503", "forbidden-403", "busy-429", "lost", "missing-404", "late-500"})
    ASSERT_TRUE(queue(t));
  script->answers = {{"ok", 204},           {"gone-401", 401},      {"slow-503", 503}, {"forbidden-403", 403},
                     {"busy-429", 429},     {"lost", std::nullopt}, {"missing-404", 404}, {"late-500", 500}};
  drain();
  EXPECT_EQ(script->sent,
            (std::vector<std::string>{"ok", "gone-401", "slow-503", "forbidden-403", "busy-429", "lost", "missing-404",
                                      "late-500"}));
  EXPECT_EQ(script->kinds, std::vector<std::string>(8, "session_token"));
  EXPECT_TRUE(script->lock_held_while_sending);
  EXPECT_EQ(queued(), (std::vector<std::string>{"slow-503", "busy-429", "lost", "late-500"}));
  // The next drain starts from what the last one left.
  script->sent.clear();
  script->answers["slow-503"] = 200;
  drain();
  EXPECT_EQ(script->sent, (std::vector<std::string>{"slow-503", "busy-429", "lost", "late-500"}));
  EXPECT_EQ(queued(), (std::vector<std::string>{"busy-429", "lost", "late-500"}));
}

TEST_F(AccountRevocations, DrainThatKeepsNothingDeletesTheFile) {
  ASSERT_TRUE(queue("a"));
  drain();
  EXPECT_FALSE(fs::exists(file));
  write_text(file, "[]");
  drain();
  EXPECT_FALSE(fs::exists(file));
  drain();  // no file: nothing sent, nothing created
  EXPECT_EQ(script->sent, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AccountRevocations, PlainTokensKeptByADrainAreWrittenBackSealed) {
  write_text(file, "[\"plain-token\"]");
  script->answers["plain-token"] = 503;
  drain();
  EXPECT_EQ(read_text(file).find("plain-token"), std::string::npos);
  EXPECT_EQ(queued(), (std::vector<std::string>{"plain-token"}));
}

// Without a credential store the queue falls back to the private file, as stored secrets do:
// only its owner can read it, and the next write with the store back seals the token again.
TEST_F(AccountRevocations, WithoutACredentialStoreTheQueueIsAPrivateFileSealedAgainLater) {
  store->fail = true;
  ASSERT_TRUE(write_pending_revocations(file, {SecretBytes("queued-token")}));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(queued(), (std::vector<std::string>{"queued-token"}));
  store->fail = false;
  ASSERT_TRUE(write_pending_revocations(file, {SecretBytes("queued-token")}));
  EXPECT_EQ(read_text(file).find("queued-token"), std::string::npos);
  EXPECT_EQ(queued(), (std::vector<std::string>{"queued-token"}));
}

// A token the cloud refuses for good leaves the queue with a warning, never silently.
TEST_F(AccountRevocations, ARefusedTokenLeavesTheQueueWithAWarning) {
  diagnostics::LogCapture log;
  ASSERT_TRUE(queue("tok-401"));
  ASSERT_TRUE(queue("accepted"));
  script->answers["tok-401"] = 401;
  drain();
  EXPECT_FALSE(fs::exists(file));
  auto warned = log.with_event("account.revocation_refused");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].kv()["status"], 401);
  EXPECT_EQ(dump_compact(warned[0].kv()).find("tok-401"), std::string::npos);
}

// Sealing that waits: the store sits on the key until released.
class HeldProtection final : public UserDataProtection {
 public:
  std::expected<std::string, std::string> seal(std::string_view plain) override {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return released_; });
    return "corvane-sealed:1:" + std::string(plain.size(), 'x');
  }
  std::optional<SecretBytes> unseal(std::string_view) override { return std::nullopt; }
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The sign-out of a removal is queued whatever the bus does: with every bus thread taken,
// and with the store sitting on the sealing key past the seal bound. The token then waits in
// the private file as it is, and the next drain with the cloud answering sends it.
TEST_F(AccountRevocations, QueueingNeverWaitsOnTheBusAndADrainSendsWhatWasQueued) {
  struct Case {
    const char* name;
    bool bus_full;
  };
  for (const Case c : {Case{"every bus thread taken", true}, Case{"the store sits on the key", false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    script->sent.clear();
    auto protection = std::make_shared<HeldProtection>();
    if (!c.bus_full) install_user_data_protection(protection);
    boost::asio::thread_pool disk(1);
    BusPool bus(1);
    std::promise<void> go;
    std::move_only_function<void()> hold = [held = go.get_future().share()] { held.wait(); };
    if (c.bus_full) {
      ASSERT_TRUE(bus.try_run(hold));
    }
    PendingRevocations queue_on_pools(auth);
    queue_on_pools.use_pools(disk, bus);
    queue_on_pools.set_seal_bound(std::chrono::milliseconds(200));

    const auto asked = std::chrono::steady_clock::now();
    auto queued_now = test::run(io, [&]() -> Task<std::expected<void, std::string>> {
      co_return co_await queue_on_pools.queue_pending_revocation(SecretBytes("owed-token"));
    });
    ASSERT_TRUE(queued_now) << queued_now.error();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    install_user_data_protection(nullptr);
    EXPECT_EQ(queued(), (std::vector<std::string>{"owed-token"}));

    // No answer from the cloud keeps it; the answer sends it and ends the queue.
    script->answers["owed-token"] = std::nullopt;
    RevocationSender sender = std::bind_front(scripted_send, script);
    test::run(io, [&]() -> Task<void> { co_await queue_on_pools.drain_pending_revocations(sender); });
    EXPECT_EQ(queued(), (std::vector<std::string>{"owed-token"}));
    script->answers["owed-token"] = 204;
    test::run(io, [&]() -> Task<void> { co_await queue_on_pools.drain_pending_revocations(sender); });
    EXPECT_EQ(script->sent, (std::vector<std::string>{"owed-token", "owed-token"}));
    EXPECT_FALSE(fs::exists(file));
    go.set_value();
    protection->release();
    bus.stop();
    disk.join();
  }
}

// Opening that waits: every unseal is held until released; counts the asks.
class HeldOpening final : public UserDataProtection {
 public:
  std::expected<std::string, std::string> seal(std::string_view) override { return std::unexpected(std::string("no")); }
  std::optional<SecretBytes> unseal(std::string_view sealed) override {
    ++asked;
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return released_; });
    return SecretBytes(std::string(sealed.substr(sealed.rfind(':') + 1)));
  }
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<int> asked{0};

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A drain whose store sits on the first sealed element opens no other: every element stays
// queued, sealed, in its order, and one bus thread at most is ever taken, by this drain or the next.
TEST_F(AccountRevocations, ADrainStopsOpeningAtTheFirstElementTheStoreDoesNotAnswer) {
  auto protection = std::make_shared<HeldOpening>();
  install_user_data_protection(protection);
  const std::vector<std::string> elements = {"corvane-sealed:1:a", "plain-b", "corvane-sealed:1:c", "corvane-sealed:1:d"};
  Json list = Json::array();
  for (const auto& e : elements) list.push_back(e);
  write_text(file, dump_pretty(list));
  boost::asio::thread_pool disk(1);
  BusPool bus(4);
  PendingRevocations held_store(auth);
  held_store.use_pools(disk, bus);
  held_store.set_seal_bound(std::chrono::milliseconds(100));
  script->answers["plain-b"] = std::nullopt;  // not answered: stays owed
  RevocationSender sender = std::bind_front(scripted_send, script);
  for (int drain_no = 0; drain_no < 2; ++drain_no) {
    test::run(io, [&]() -> Task<void> { co_await held_store.drain_pending_revocations(sender); });
    EXPECT_EQ(protection->asked.load(), 1);
    auto kept = parse_json(read_text(file));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->get<std::vector<std::string>>(), elements);
  }
  EXPECT_EQ(script->sent, (std::vector<std::string>{"plain-b", "plain-b"}));
  protection->release();
  bus.stop();
  disk.join();
  install_user_data_protection(nullptr);
}

// Opening on a real-time thread on the core of the drain's own thread, behind it: it runs only
// while the drain waits, whatever else the machine runs. The drain goes on the moment an answer
// is handed over, before the opening thread has ended its call, as on a busy machine.
class YieldingOpening final : public UserDataProtection {
 public:
  explicit YieldingOpening(int cpu) : cpu_(cpu) {}
  std::expected<std::string, std::string> seal(std::string_view) override { return std::unexpected(std::string("no")); }
  std::optional<SecretBytes> unseal(std::string_view sealed) override {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu_, &set);
    sched_setaffinity(0, sizeof set, &set);
    sched_param behind{.sched_priority = 1};
    if (sched_setscheduler(0, SCHED_FIFO, &behind) != 0) ++unscheduled;
    ++asked;
    return SecretBytes(std::string(sealed.substr(sealed.rfind(':') + 1)));
  }
  std::atomic<int> asked{0};
  std::atomic<int> unscheduled{0};

 private:
  int cpu_;
};

// Each sealed element is opened in its turn when the store answers each ask, with one bus
// thread: an answered call no longer counts as one still out, nor as one holding its thread.
TEST_F(AccountRevocations, EverySealedElementIsOpenedWhenTheStoreAnswersEachAsk) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  const int policy_before = sched_getscheduler(0);
  sched_param param_before{};
  ASSERT_EQ(sched_getparam(0, &param_before), 0);
  sched_param ahead{.sched_priority = 2};
  if (sched_setscheduler(0, SCHED_FIFO, &ahead) != 0) GTEST_SKIP() << "needs real-time scheduling";
  const int cpu = sched_getcpu();
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  auto protection = std::make_shared<YieldingOpening>(cpu);
  install_user_data_protection(protection);
  std::vector<std::string> tokens;
  Json list = Json::array();
  for (int i = 0; i < 8; ++i) {
    tokens.push_back("token-" + std::to_string(i));
    list.push_back("corvane-sealed:1:" + tokens.back());
  }
  write_text(file, dump_pretty(list));
  {
    boost::asio::thread_pool disk(1);
    BusPool bus(1);
    PendingRevocations on_pools(auth);
    on_pools.use_pools(disk, bus);
    RevocationSender sender = std::bind_front(scripted_send, script);
    test::run(io, [&]() -> Task<void> { co_await on_pools.drain_pending_revocations(sender); });
    bus.stop();
    disk.join();
  }
  install_user_data_protection(nullptr);
  sched_setscheduler(0, policy_before, &param_before);
  sched_setaffinity(0, sizeof before, &before);
  EXPECT_EQ(protection->unscheduled.load(), 0);
  EXPECT_EQ(protection->asked.load(), 8);
  EXPECT_EQ(script->sent, tokens);
  EXPECT_FALSE(fs::exists(file));
}

TEST(AccountRevocationOutcomes, WhatIsQueuedAndWhatIsKept) {
  struct Row {
    LogoutOutcome outcome;
    bool queue;
    bool keep;
  };
  const Row rows[] = {{200, false, false}, {299, false, false}, {std::nullopt, true, true}, {500, true, true},
                      {599, true, true},   {401, true, false},  {403, true, false},        {429, true, true},
                      {400, false, false}, {404, false, false}, {302, false, false}};
  for (const auto& r : rows) {
    EXPECT_EQ(revocation_should_queue(r.outcome), r.queue) << r.outcome.value_or(-1);
    EXPECT_EQ(revocation_should_keep(r.outcome), r.keep) << r.outcome.value_or(-1);
  }
  EXPECT_EQ(dump_compact(logout_body(RevocationKind::refresh_token, "r")), R"({"refresh_token":"r"})");
  EXPECT_EQ(dump_compact(logout_body(RevocationKind::session_token, "s")), R"({"session_token":"s"})");
}

}  // namespace
}  // namespace corvane::auth
