/*
 * Turns a LogRecord into one redacted JSON line and supplies the ids and elapsed time stamped on
 * it. format_log_line folds the key-values into one object, sets the common keys over them and
 * redacts both message and object; the string variants dump the result. Session start and id are
 * created together on first use and shared by the process. Random bytes and id counters are kept
 * per thread, while the elapsed clock can be replaced through an atomic shared pointer.
 */
#include "diagnostics/log_line.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "diagnostics/redaction.hpp"

namespace corvane::diagnostics {
namespace {

struct Session {
  std::chrono::steady_clock::time_point start;
  std::string id;
};

void fill_random(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    // getrandom may deliver fewer bytes than asked for or be interrupted, so the loop goes on from
    // `got`.
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // No getrandom: the kernel's device is the same source.
    std::ifstream in("/dev/urandom", std::ios::binary);
    in.read(reinterpret_cast<char*>(out + got), static_cast<std::streamsize>(size - got));
    break;
  }
}

// The kernel's bytes fetched a few thousand at a time: a step opens a record every few
// hundred nanoseconds, a system call for each would cost more than the step itself. Every byte is
// handed out once.
std::array<unsigned char, 16> random_bytes() {
  // Must stay a multiple of 16, because the refill test looks for exact equality: 4096 bytes serve
  // 256 calls.
  constexpr std::size_t kBatch = 4096;
  thread_local std::array<unsigned char, kBatch> pool{};
  thread_local std::size_t used = kBatch;
  if (used == kBatch) {
    fill_random(pool.data(), pool.size());
    used = 0;
  }
  std::array<unsigned char, 16> bytes{};
  std::copy_n(pool.begin() + static_cast<std::ptrdiff_t>(used), bytes.size(), bytes.begin());
  // Wiped once handed out, so the bytes of an id do not linger in the pool.
  std::fill_n(pool.begin() + static_cast<std::ptrdiff_t>(used), bytes.size(), 0);
  used += bytes.size();
  return bytes;
}

}  // namespace

std::string make_uuid_v4() {
  const auto text = make_uuid_v4_text();
  return std::string(text.data(), text.size());
}

namespace {
// Both digits of every byte value, so each byte is one two-character copy.
constexpr auto kHexPairs = [] {
  constexpr char hex[] = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) pairs[v] = {hex[v >> 4], hex[v & 0x0F]};
  return pairs;
}();
}  // namespace

// Calls on one thread give consecutive ids: the first 24 characters come from a random UUID, the
// last 12 count up from zero. Only the first call and a used-up counter need random bytes.
std::array<char, 36> make_unique_id_text() {
  // The counter's 48 bits fill the last group; a thread that uses them up takes a new base.
  // The next id is kept as text and counted up in place, digit by digit.
  thread_local std::array<char, 36> next{};
  thread_local bool used_up = true;
  if (used_up) {
    next = make_uuid_v4_text();
    std::memset(next.data() + 24, '0', 12);
    used_up = false;
  }
  const std::array<char, 36> out = next;
  for (std::size_t i = 35;; --i) {
    char& c = next[i];
    // An 'f' turns to '0' and carries to the left: "00ff" becomes "0100". Index 24 is the first
    // counter digit, so the carry stops short of the hyphen at 23.
    if (c == 'f') {
      c = '0';
      if (i == 24) {
        used_up = true;
        break;
      }
      continue;
    }
    c = c == '9' ? 'a' : static_cast<char>(c + 1);
    break;
  }
  return out;
}

std::array<char, 36> make_uuid_v4_text() {
  auto b = random_bytes();
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
  // variant, so the 20th character is 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::array<char, 36> out;
  char* text = out.data();
  auto put = [&](std::size_t from, std::size_t to, char* at) {
    for (std::size_t i = from; i < to; ++i, at += 2) std::memcpy(at, kHexPairs[b[i]].data(), 2);
  };
  put(0, 4, text);
  text[8] = '-';
  put(4, 6, text + 9);
  text[13] = '-';
  put(6, 8, text + 14);
  text[18] = '-';
  put(8, 10, text + 19);
  text[23] = '-';
  put(10, 16, text + 24);
  return out;
}

namespace {

// A function-local static, so concurrent first calls still agree on one start and one id.
const Session& session() {
  static const Session s{std::chrono::steady_clock::now(), make_uuid_v4()};
  return s;
}

// Folds one record's key-values into one object; "fields" objects are merged in.
Json collect_key_values(const LogRecord& record) {
  Json kv = Json::object();
  for (const auto& [name, value] : record.key_values) {
    // Under this name only objects are merged; other values are dropped. A later entry with an
    // ordinary name replaces an earlier one.
    if (name == "fields") {
      if (value.is_object()) kv = merge_fields(std::move(kv), value);
      continue;
    }
    kv[std::string(name)] = value;
  }
  return kv;
}

void set_in_place(Json& object, const char* key, Json value) { object[key] = std::move(value); }

}  // namespace

std::string_view app_session_id() { return session().id; }

// A reading is base_ms plus the time `clock` has moved since `origin`. The clock is not owned and
// must outlive the sources that point to it.
struct ScopedElapsedClock::Source {
  const Clock* clock = nullptr;
  SteadyTime origin;
  std::uint64_t base_ms = 0;
};

namespace {

std::atomic<std::shared_ptr<const ScopedElapsedClock::Source>>& elapsed_source() {
  static std::atomic<std::shared_ptr<const ScopedElapsedClock::Source>> source;
  return source;
}

// Keeps the common path free of the shared_ptr load.
std::atomic<bool> g_elapsed_overridden{false};

std::uint64_t real_elapsed_ms() {
  const auto since = std::chrono::steady_clock::now() - session().start;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::uint64_t app_elapsed_ms() {
  // The acquire pairs with the release store that follows each change of source. A reader that
  // sees the flag but finds no source falls back to the real clock.
  if (!g_elapsed_overridden.load(std::memory_order_acquire)) return real_elapsed_ms();
  const auto source = elapsed_source().load();
  if (!source) return real_elapsed_ms();
  const auto since = source->clock->steady_now() - source->origin;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return source->base_ms + static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
}

ScopedElapsedClock::ScopedElapsedClock(const Clock& clock) {
  auto next = std::make_shared<Source>();
  next->clock = &clock;
  next->origin = clock.steady_now();
  // Read before the exchange, so the new source continues from the current value: installed at 500
  // ms, it shows 520 after its clock moves by 20.
  next->base_ms = app_elapsed_ms();
  previous_ = elapsed_source().exchange(std::move(next));
  g_elapsed_overridden.store(true, std::memory_order_release);
}

ScopedElapsedClock::~ScopedElapsedClock() {
  // Going back to the earlier source must not make the clock run backwards.
  const std::uint64_t now = app_elapsed_ms();
  std::shared_ptr<const Source> restored = previous_;
  if (restored) {
    // Works on a copy because other threads may still be reading the published source. Rebasing it
    // on `now` leaves out the time its clock moved while it was replaced.
    auto copy = std::make_shared<Source>(*restored);
    copy->origin = copy->clock->steady_now();
    copy->base_ms = now;
    restored = std::move(copy);
  }
  const bool overridden = restored != nullptr;
  elapsed_source().store(std::move(restored));
  g_elapsed_overridden.store(overridden, std::memory_order_release);
}

// UTC with as many decimals as needed: 250 ms gives ".25", a whole second none. Years outside 0 to
// 9999 give an empty string.
std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(when);
  // floor rather than truncation, so times before 1970 still get a non-negative time of day.
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return {};
  const auto in_day = ns - day;
  const auto secs = duration_cast<seconds>(in_day);
  const auto frac = (in_day - secs).count();
  const long long s = secs.count();
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", y,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        s / 3600, (s / 60) % 60, s % 60);
  std::string out(buf, static_cast<std::size_t>(n));
  if (frac != 0) {
    char f[16];
    // Padded to nine digits before the zeros are trimmed; without the padding, 5 ms would read as
    // ".5" rather than ".005".
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    std::string digits(f);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

Json format_log_line(const LogRecord& record, std::chrono::system_clock::time_point now) {
  const bool frontend = record.target == kFrontendTarget;
  Json kv = collect_key_values(record);
  if (!kv.contains("event")) kv["event"] = "diagnostic.message";
  // Set after the record's own key-values, so these names replace whatever the caller passed under
  // them.
  set_in_place(kv, "schema_version", 1);
  set_in_place(kv, "app_session_id", std::string(app_session_id()));
  set_in_place(kv, "app_elapsed_ms", app_elapsed_ms());
  set_in_place(kv, "component", frontend ? "frontend" : "backend");
  if (frontend) swap_remove(kv, "source");

  Json line = Json::object();
  line["timestamp"] = format_timestamp(now);
  line["level"] = std::string(level_name(record.level));
  line["text"] = redact_secrets(record.message);
  // Runs once the object is complete, so merged fields and added keys are all covered.
  redact_in_place(kv, 0);
  line["kv"] = std::move(kv);
  return line;
}

Json format_log_line(const LogRecord& record) {
  return format_log_line(record, std::chrono::system_clock::now());
}

std::string format_file_line(const LogRecord& record) { return dump_compact(format_log_line(record)); }

std::string format_stderr_line(const LogRecord& record) {
  std::string line = format_file_line(record);
  line += '\n';
  return line;
}

}  // namespace corvane::diagnostics
