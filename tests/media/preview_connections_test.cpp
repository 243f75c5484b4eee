// The media preview server under hostile local clients, on a runtime shaped like the program's
// (several threads on one io_context): idle and half-sent connections, a file swapped for a FIFO,
// and request bodies whose end cannot be told.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/preview_http.hpp"
#include "media/preview_server.hpp"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Raises the soft descriptor limit towards `want`; false when the hard limit is lower.
bool ensure_fd_limit(rlim_t want) {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= want) return true;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur >= want;
}

// A plain loopback client socket; every wait on it has a deadline.
class Client {
 public:
  explicit Client(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Appends what arrives until `enough` says so, the server closes, or the deadline passes.
  // True when the server closed (end of stream or reset).
  template <class Enough>
  bool read(std::string& into, Clock::time_point deadline, Enough enough) {
    char buf[16384];
    while (!enough(into)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      into.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }
  bool read_until_closed(std::string& into, Clock::time_point deadline) {
    return read(into, deadline, [](const std::string&) { return false; });
  }
  // True when nothing has arrived and the server has not closed.
  bool quiet() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Length of a whole answer at the front of `data` (head and Content-Length body), or 0.
std::size_t answer_length(const std::string& data) {
  const auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::string head = data.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = head.find("\r\ncontent-length:");
  const std::size_t body = at == std::string::npos ? 0 : std::stoull(head.substr(at + 17));
  return data.size() >= end + 4 + body ? end + 4 + body : 0;
}

unsigned status_of(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return static_cast<unsigned>(std::stoul(answer.substr(9, 3)));
}

std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Fetched {
  unsigned status = 0;
  std::string body;
  bool closed = false;
};

// One GET on a fresh connection that asks to be closed after it.
Fetched fetch(std::uint16_t port, const std::string& target, std::chrono::milliseconds wait = 10s) {
  Client c(port);
  Fetched out;
  if (!c.connected() ||
      !c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n"))
    return out;
  std::string data;
  out.closed = c.read_until_closed(data, Clock::now() + wait);
  out.status = status_of(data);
  out.body = body_of(data);
  return out;
}

class PreviewConnectionsTest : public ::testing::Test {
 protected:
  PreviewConnectionsTest() {
    dir = fs::temp_directory_path() / ("preview-connections-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir);
  }
  ~PreviewConnectionsTest() override {
    if (state) state->shutdown();
    runtime.stop();
    runtime.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void start(PreviewServerOptions options, std::shared_ptr<PreviewFileLayer> files = system_preview_file_layer()) {
    state = std::make_shared<PreviewServerState>(std::move(files), options);
  }
  std::string write(const std::string& name, std::size_t size) {
    const auto p = dir / name;
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    return p.string();
  }
  // The port and the target of a fresh preview URL.
  std::pair<std::uint16_t, std::string> serve(const std::string& path) {
    auto url = get_media_preview_url(*state, runtime, path);
    EXPECT_TRUE(url.has_value()) << url.error();
    const std::string u = url.value_or("http://127.0.0.1:0/");
    const auto start = std::string("http://127.0.0.1:").size();
    const auto slash = u.find('/', start);
    return {static_cast<std::uint16_t>(std::stoi(u.substr(start, slash - start))), u.substr(slash)};
  }
  // Waits for the server to hold `n` connections.
  bool open_becomes(std::size_t n, std::chrono::milliseconds wait = 10s) {
    const auto deadline = Clock::now() + wait;
    while (state->open_connections() != n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  fs::path dir;
  Runtime runtime;  // as the program runs it
  std::shared_ptr<PreviewServerState> state;
};

TEST_F(PreviewConnectionsTest, IdleAndHalfSentConnectionsNeitherCrashNorStallTheServer) {
  constexpr int kIdle = 1000, kKeptAlive = 100, kHalfSent = 200;
  ASSERT_TRUE(ensure_fd_limit(4096)) << "the descriptor limit is too low for this test";
  const auto timeout = 200ms;
  start({.idle_timeout = timeout});
  const std::string content(5000, 'v');
  {
    std::ofstream(dir / "clip.mp4", std::ios::binary) << content;
  }
  const auto [port, target] = serve((dir / "clip.mp4").string());
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";

  std::vector<std::unique_ptr<Client>> clients;
  // Finished keep-alive conversations, then connections that never send, then half a head each.
  for (int i = 0; i < kKeptAlive; ++i) {
    auto& c = clients.emplace_back(std::make_unique<Client>(port));
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->send(request + "\r\n"));
    std::string answer;
    c->read(answer, Clock::now() + 10s, [](const std::string& d) { return answer_length(d) > 0; });
    ASSERT_EQ(status_of(answer), 200u);
  }
  for (int i = 0; i < kIdle - kKeptAlive; ++i) {
    ASSERT_TRUE(clients.emplace_back(std::make_unique<Client>(port))->connected());
  }
  std::vector<Client*> half_sent;
  for (int i = 0; i < kHalfSent; ++i) {
    auto& c = clients.emplace_back(std::make_unique<Client>(port));
    ASSERT_TRUE(c->connected());
    c->send(request + "X-Slow: ");
    half_sent.push_back(c.get());
  }
  // The half-sent heads keep growing a byte at a time, so reads complete while timeouts fire.
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (Client* c : half_sent) c->send("s");
      std::this_thread::sleep_for(3ms);
    }
  });

  const Fetched during = fetch(port, target);
  EXPECT_EQ(during.status, 200u);
  EXPECT_EQ(during.body, content);

  std::this_thread::sleep_for(timeout * 10);
  trickling = false;
  trickle.join();

  // Every connection was closed by the server: for room, or for waiting too long.
  const auto deadline = Clock::now() + 10s;
  std::size_t still_open = 0;
  for (auto& c : clients) {
    std::string rest;
    if (!c->read_until_closed(rest, deadline)) ++still_open;
  }
  EXPECT_EQ(still_open, 0u);
  EXPECT_TRUE(open_becomes(0));

  const Fetched after = fetch(port, target);
  EXPECT_EQ(after.status, 200u);
  EXPECT_EQ(after.body, content);
  EXPECT_TRUE(after.closed);
}

TEST_F(PreviewConnectionsTest, BeyondTheBoundTheConnectionWaitingLongestIsClosed) {
  start({.idle_timeout = 60s, .max_connections = 3});
  const auto [port, target] = serve(write("big.mp4", 8 * 1024 * 1024));

  // Busy: it asked for a large file and reads nothing, so its answer cannot finish.
  Client busy(port, 4096);
  ASSERT_TRUE(busy.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  std::string head;
  busy.read(head, Clock::now() + 10s, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; });
  ASSERT_EQ(status_of(head), 200u);

  Client first(port), second(port);
  ASSERT_TRUE(open_becomes(3));
  Client third(port);
  std::string nothing;
  EXPECT_TRUE(first.read_until_closed(nothing, Clock::now() + 10s));
  EXPECT_TRUE(nothing.empty());
  ASSERT_TRUE(open_becomes(3));
  EXPECT_TRUE(second.quiet());
  EXPECT_TRUE(third.quiet());

  Client fourth(port);
  EXPECT_TRUE(second.read_until_closed(nothing, Clock::now() + 10s));
  ASSERT_TRUE(open_becomes(3));
  EXPECT_TRUE(third.quiet());
  // The busy one still gets its whole file.
  std::string all = head;
  busy.read(all, Clock::now() + 30s, [](const std::string& d) { return answer_length(d) > 0; });
  EXPECT_EQ(all.size() - (all.find("\r\n\r\n") + 4), 8u * 1024 * 1024);
}

// The real file system, with a hook between the check and the open, and a count of opens that
// found something else than a regular file.
class WatchedLayer final : public PreviewFileLayer {
 public:
  std::expected<PreviewFileInfo, std::error_code> stat(const std::string& path) override {
    auto info = real->stat(path);
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex);
      hook = std::exchange(after_next_check, {});
    }
    if (hook) hook();
    return info;
  }
  std::expected<std::unique_ptr<PreviewFile>, std::error_code> open(const std::string& path) override {
    auto file = real->open(path);
    if (file && !(*file)->info().regular) ++irregular_opens;
    return file;
  }
  std::shared_ptr<PreviewFileLayer> real = system_preview_file_layer();
  std::mutex mutex;
  std::function<void()> after_next_check;
  std::atomic<int> irregular_opens{0};
};

TEST_F(PreviewConnectionsTest, AFileSwappedForAFifoAnswersWithoutStallingTheRuntime) {
  auto layer = std::make_shared<WatchedLayer>();
  start({}, layer);
  const std::size_t size = 300 * 1024;
  const std::string file = write("clip.src", size);
  const std::string expected = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const std::string fifo = (dir / "clip.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string path = (dir / "clip.mp4").string();
  // Copies, not second names: a file with a second name is never served.
  ASSERT_TRUE(fs::copy_file(file, path));
  const auto [port, target] = serve(path);
  const std::string other = write("other.png", 10);
  // Puts the file or the FIFO under the registered name in one rename.
  auto put = [&, path = path](const std::string& what) {
    const std::string swap = path + ".swap";
    ::unlink(swap.c_str());
    std::error_code copied;
    const bool placed = what == file ? fs::copy_file(what, swap, copied) : ::link(what.c_str(), swap.c_str()) == 0;
    if (placed) ::rename(swap.c_str(), path.c_str());
  };

  // Swapped exactly between the check and the open.
  {
    std::lock_guard lock(layer->mutex);
    layer->after_next_check = [&] { put(fifo); };
  }
  const Fetched swapped = fetch(port, target);
  EXPECT_EQ(swapped.status, 404u);
  EXPECT_EQ(layer->irregular_opens.load(), 1);
  put(file);
  EXPECT_EQ(fetch(port, target).status, 200u);

  std::atomic<bool> flipping{true};
  std::thread flipper([&] {
    for (unsigned i = 0; flipping; ++i) {
      put(i % 2 ? fifo : file);
      std::this_thread::yield();
    }
  });

  constexpr int kRequests = 50;
  std::vector<std::future<Fetched>> requests;
  for (int i = 0; i < kRequests; ++i)
    requests.push_back(std::async(std::launch::async, [port = port, target = target] { return fetch(port, target); }));

  // Meanwhile the runtime and its blocking pool serve other work, the preview command included.
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    runtime.spawn([&, done]() -> Task<void> {
      auto job = [] { return 1; };
      const int one = co_await runtime.spawn_blocking(std::move(job));
      done->set_value(one == 1 && get_media_preview_url(*state, runtime, other).has_value());
    });
    if (answer.wait_for(10s) == std::future_status::ready && answer.get()) ++answered;
  }
  EXPECT_EQ(answered, 20);

  int served = 0, missing = 0;
  for (auto& r : requests) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    const Fetched f = r.get();
    EXPECT_TRUE(f.closed);
    if (f.status == 200) {
      ++served;
      EXPECT_EQ(f.body, expected);
    } else {
      ++missing;
      EXPECT_EQ(f.status, 404u);
      EXPECT_TRUE(f.body.empty());
    }
  }
  EXPECT_EQ(served + missing, kRequests);
  flipping = false;
  flipper.join();
  // Should an open still wait on the FIFO, a writer that comes and goes lets it go, so a
  // regression fails here instead of hanging the runtime's teardown.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
  put(file);
  EXPECT_EQ(fetch(port, target).status, 200u);
}

TEST_F(PreviewConnectionsTest, ABodyWhoseEndCannotBeToldIsRefusedAndNothingAfterItIsServed) {
  start({});
  const auto [port, target] = serve(write("a.png", 64));
  const auto [other_port, smuggled] = serve(write("b.png", 32));
  const std::string next = "GET " + smuggled + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  struct Case {
    std::string fields;  // header lines
    std::string body;
    unsigned status;  // of the first answer; 200 cases must serve the next request too
  };
  const Case cases[] = {
      {"Transfer-Encoding: xchunked\r\n", "", 501},
      {"Transfer-Encoding: gzip\r\n", "", 400},
      {"Transfer-Encoding: chunked, identity\r\n", "", 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", "", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "", 400},
      {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 200},
      {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    Client client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + c.fields + "\r\n" + c.body +
                            next));
    std::string data;
    if (c.status == 200) {
      client.read(data, Clock::now() + 10s, [](const std::string& d) {
        const auto first = answer_length(d);
        return first > 0 && answer_length(d.substr(first)) > 0;
      });
      EXPECT_EQ(status_of(data), 200u) << c.fields;
      EXPECT_EQ(count_of(data, "HTTP/1.1 200"), 2u) << c.fields;
      continue;
    }
    EXPECT_TRUE(client.read_until_closed(data, Clock::now() + 10s)) << c.fields;
    EXPECT_EQ(status_of(data), c.status) << c.fields;
    EXPECT_EQ(count_of(data, "HTTP/1.1 "), 1u) << c.fields << data;
    EXPECT_NE(data.find("Connection: close"), std::string::npos) << c.fields;
  }
}

TEST(PreviewHttp, TransferCodingVerdicts) {
  using V = TransferCodingVerdict;
  struct Case {
    std::vector<std::string_view> fields;
    V verdict;
  };
  const Case cases[] = {
      {{}, V::accept},
      {{"chunked"}, V::accept},
      {{"Chunked"}, V::accept},
      {{"gzip, chunked"}, V::accept},
      {{"gzip", "chunked"}, V::accept},
      {{"gzip,, chunked "}, V::accept},
      {{"xchunked"}, V::not_implemented},
      {{"chunked, br"}, V::not_implemented},
      {{"gzip"}, V::bad_request},
      {{"chunked, identity"}, V::bad_request},
      {{"chunked, chunked"}, V::bad_request},
      {{"chunked", "gzip"}, V::bad_request},
      {{""}, V::bad_request},
      {{";q=1"}, V::bad_request},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto f : c.fields) shown += "[" + std::string(f) + "]";
    EXPECT_EQ(transfer_coding_verdict(c.fields), c.verdict) << shown;
  }
}

}  // namespace
}  // namespace corvane::media
