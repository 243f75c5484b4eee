// A content hash broken off by an exception (an allocation failure on a large record) leaves
// the next hash on its thread right, and the scan that follows keeps an intact experience; the
// per-thread buffers of a large record are let go after use.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "store_fixture.hpp"

namespace {
// Counts down allocations on this thread; the one at zero fails. Negative: none fails.
thread_local long t_allocations_until_failure = -1;
}  // namespace

void* operator new(std::size_t size) {
  if (t_allocations_until_failure == 0) {
    t_allocations_until_failure = -1;
    throw std::bad_alloc();
  }
  if (t_allocations_until_failure > 0) --t_allocations_until_failure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvane::experience_storage::testing {
namespace {

// Nodes whose writing allocates after the text before them went to the digest: an object of
// more members than are sorted on the stack.
ExperienceContent wide_content() {
  ExperienceContent c = sample_content("Wide");
  Json data = Json::object();
  for (int i = 0; i < 40; ++i) data["k" + std::to_string(40 - i)] = i;
  c.nodes = Json::array({Json{{"id", "start"}, {"type", "start"}, {"data", data}}});
  c.edges = *parse_json(R"([{"id":"e1","source":"start","target":"start"}])");
  return c;
}

class HashInterruption : public StoreTest {};

TEST_F(HashInterruption, TheNextHashOnTheThreadIsRightAndTheScanKeepsTheExperience) {
  const ExperienceContent content = wide_content();
  const std::string expected = content_hash(content);
  std::string edges;
  write_canonical_json(content.edges, edges);
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  put_record(id, content);

  // Each allocation of a hash fails in turn, until one runs through.
  int interrupted = 0;
  for (long n = 0;; ++n) {
    bool threw = false;
    t_allocations_until_failure = n;
    try {
      (void)content_hash_with(content, nullptr, &edges);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    t_allocations_until_failure = -1;
    if (!threw) break;
    ++interrupted;
    EXPECT_EQ(content_hash(content), expected) << "after allocation " << n << " failed";
    t_allocations_until_failure = n;
    try {
      (void)content_hash_with(content, nullptr, &edges);
    } catch (const std::bad_alloc&) {
    }
    t_allocations_until_failure = -1;
    ScanReport report;
    auto scanned = scan_experiences(files, experiences(), UnreadableExperience::set_aside, &report);
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_TRUE(scanned->contains(id)) << "after allocation " << n << " failed";
    EXPECT_TRUE(report.set_aside.empty());
  }
  EXPECT_GT(interrupted, 0);
  EXPECT_FALSE(fs::exists(location / "experiences-quarantine"));
}

std::size_t allocated_bytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// What a thread keeps after hashing and scanning a record of several MiB stays under the bound.
TEST_F(HashInterruption, AThreadLetsGoOfALargeRecordsBuffers) {
  ExperienceContent content = sample_content("Large");
  Json nodes = Json::array();
  for (int i = 0; i < 4000; ++i)
    nodes.push_back(Json{{"id", "n" + std::to_string(i)}, {"type", "timer"}, {"data", {{"note", std::string(1000, 'x')}}}});
  content.nodes = std::move(nodes);
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3302";
  put_record(id, content);

  std::size_t kept = 0;
  std::thread worker([&] {
    const std::size_t before = allocated_bytes();
    {
      CanonicalArrays arrays;
      StoreArrays store;
      (void)content_hash(content, arrays, store);
      (void)content_hash(content);
      auto scanned = scan_experiences(files, experiences());
      ASSERT_TRUE(scanned && scanned->contains(id));
    }
    const std::size_t after = allocated_bytes();
    kept = after > before ? after - before : 0;
  });
  worker.join();
  EXPECT_LT(kept, std::size_t{2} << 20) << kept;
}

}  // namespace
}  // namespace corvane::experience_storage::testing
