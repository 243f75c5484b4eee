// The media preview server over loopback HTTP: path checks, tokens, ranges, conditional
// requests, the cross-origin answers, and a server that starts anew after its task ended.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <utime.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "diagnostics/log_capture.hpp"
#include "media/preview_http.hpp"
#include "media/preview_server.hpp"
#include "support/hostile_media.hpp"

namespace corvane::media {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

// Drives a preview server over real loopback sockets and compares the status, headers and body it
// sends back with tables of expected answers. A fixture owns a temporary folder, the runtime and
// the server state; a test writes a file, registers its path to obtain a URL, then requests that
// URL with a blocking client whose answer comes back as a plain struct. The server works on the
// runtime's threads while the test thread waits. Teardown shuts the server down first, then stops
// and joins the runtime, and deletes the folder last. The closing tests call the range, date and
// path functions directly, with no server.
struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Expects `name` in lower case, because fetch stores names that way. An absent header gives an
  // empty string, so a test cannot tell it from one sent with an empty value.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a fresh connection ("Connection: close").
Reply fetch(std::uint16_t port, const std::string& method, const std::string& target,
            std::vector<std::pair<std::string, std::string>> extra = {}) {
  // The client uses blocking calls, so this context never has to be run; the server makes progress
  // on the runtime's own threads meanwhile.
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "close");
  // set replaces a field that is already there, so a Host passed in `extra` overrides the default
  // above. The host checks depend on this.
  for (auto& [k, v] : extra) req.set(k, v);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the parser's own default limit, past which a large body would be reported as an error
  // instead of being returned.
  parser.body_limit(512 * 1024 * 1024);
  // A HEAD answer announces a Content-Length but sends no body. Without skip the parser would
  // expect those bytes and the read would fail when the connection closes.
  if (method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser);
  Reply r;
  r.status = parser.get().result_int();
  for (const auto& f : parser.get()) {
    std::string name(f.name_string());
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char may hold.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header sent more than once keeps its last value here.
    r.headers[name] = std::string(f.value());
  }
  r.body = parser.get().body();
  return r;
}

std::uint16_t port_of(const std::string& url) {
  const auto start = std::string("http://127.0.0.1:").size();
  return static_cast<std::uint16_t>(std::stoi(url.substr(start, url.find('/', start) - start)));
}
std::string target_of(const std::string& url) { return url.substr(url.find('/', std::string("http://").size())); }

// Gives a test its own folder, runtime and server state. `state` is declared after `runtime` and
// so is destroyed before it.
class PreviewServerTest : public ::testing::Test {
 protected:
  PreviewServerTest() {
    // Process id plus object address keeps test processes running side by side out of each other's
    // folders.
    dir = fs::temp_directory_path() / ("preview-test-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(dir);
  }
  ~PreviewServerTest() override {
    // The order matters: the server is told to end while the runtime can still run its task, and
    // join makes sure no worker is still using a file when the folder goes.
    state->shutdown();
    runtime.stop();
    runtime.join();
    // With an error code remove_all reports a failure instead of throwing, which would end the
    // program from inside a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Byte i is the letter at i % 26, so the content at an offset can be worked out: offset 26 is
  // 'a' again. The stream closes on return, so the caller finds the file complete; an existing
  // file of that name is replaced.
  std::string write(const std::string& name, std::size_t size) {
    const auto p = dir / name;
    std::ofstream out(p, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    return p.string();
  }
  // Registers `path` and returns its URL; the server is started by the first call that succeeds.
  std::string url_for(const std::string& path) {
    auto url = get_media_preview_url(*state, runtime, path);
    // EXPECT is used because ASSERT cannot return from a function that yields a value. The
    // streamed error() is evaluated only on failure, when an error is really held.
    EXPECT_TRUE(url.has_value()) << url.error();
    return url.value_or("");
  }
  Reply get(const std::string& url, std::vector<std::pair<std::string, std::string>> extra = {},
            const std::string& method = "GET") {
    return fetch(port_of(url), method, target_of(url), std::move(extra));
  }

  fs::path dir;
  // The test thread blocks in fetch, so the server needs these threads to answer it.
  Runtime runtime{Runtime::Options{.threads = 2, .blocking_threads = 1}};
  // The default initializer may use kAppOrigin although it is declared below, since initializers
  // see the complete class. This origin is the single one granted cross-origin access.
  std::shared_ptr<PreviewServerState> state = std::make_shared<PreviewServerState>(
      system_preview_file_layer(), PreviewServerOptions{.allowed_origins = {std::string(kAppOrigin)}});
  static constexpr std::string_view kAppOrigin = "corvane://localhost";
};

TEST_F(PreviewServerTest, PathChecksAnswerTheirTexts) {
  const std::string photo = write("photo.PNG", 10);
  fs::create_directories(dir / "folder");
  const std::string folder = (dir / "folder").string();
  const std::string notes = write("notes.txt", 3);
  const std::string bare = write("noextension", 3);
  const std::string jpe = write("clip.jpe", 3);
  const std::string missing = (dir / "missing.png").string();
  // A name that is nothing but a dot and letters has no extension in std::filesystem terms, so
  // this file is expected to be refused like one without a suffix.
  const std::string hidden = write(".png", 3);

  struct Case {
    std::string path;
    std::string error_prefix;  // empty: accepted
  };
  // Rows are compared by prefix because the text for a missing file goes on with a system message
  // in parentheses, which differs between platforms. The last row shows that surrounding blanks
  // are trimmed and that the upper-case suffix is accepted.
  const Case cases[] = {
      {"   ", "File path is empty"},
      {folder, "Preview path is not a file: " + folder},
      {notes, "Unsupported preview file type: " + notes},
      {bare, "Unsupported preview file type: " + bare},
      {jpe, "Unsupported preview file type: " + jpe},
      {hidden, "Unsupported preview file type: " + hidden},
      {missing, "File not found: " + missing + " ("},
      {"  " + photo + " \t", ""},
  };
  for (const auto& c : cases) {
    auto stored = validate_preview_path(c.path);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(stored.has_value()) << c.path;
      // The stored path is the resolved one, so the expectation is resolved too; the temporary
      // folder may itself lie behind a link.
      EXPECT_EQ(*stored, fs::canonical(photo).string());
    } else {
      ASSERT_FALSE(stored.has_value()) << c.path;
      EXPECT_TRUE(stored.error().starts_with(c.error_prefix)) << stored.error();
    }
  }
  EXPECT_TRUE(validate_preview_path(missing).error().ends_with(")"));
}

TEST_F(PreviewServerTest, TokensAreFreshAndKeepTheLowerCaseExtension) {
  const std::string photo = write("photo.PNG", 10);
  const std::string a = url_for("  " + photo + "  ");
  const std::string b = url_for(photo);
  EXPECT_TRUE(a.starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(a.ends_with(".png"));
  // Registering the same file twice gives two tokens, and both must go on working, as the two
  // requests below show.
  EXPECT_NE(a, b);
  const std::string token = a.substr(a.rfind('/') + 1);
  // 36 characters of UUID plus the 4 of ".png". In the 8-4-4-4-12 layout the third group starts at
  // 8 + 1 + 4 + 1 = 14, which is where the version digit is looked for.
  EXPECT_EQ(token.size(), 40u);
  EXPECT_EQ(token[14], '4');  // version nibble
  EXPECT_EQ(get(a).status, 200u);
  EXPECT_EQ(get(b).status, 200u);
  // Skipping the 36 UUID characters leaves the suffix; a path without an extension gets ".media".
  EXPECT_EQ(preview_token("/x/noext").substr(36), ".media");
}

TEST_F(PreviewServerTest, AFailedFirstCallStartsNoServerAndLaterCallsShareOne) {
  EXPECT_FALSE(get_media_preview_url(*state, runtime, (dir / "none.png").string()).has_value());
  // A path that fails its check must not leave a listener behind, so the check has to come before
  // the server is started.
  EXPECT_FALSE(state->running_address().has_value());
  const std::string first = url_for(write("a.png", 5));
  ASSERT_TRUE(state->running_address().has_value());
  const std::string second = url_for(write("b.mp4", 5));
  EXPECT_EQ(port_of(first), port_of(second));
}

TEST_F(PreviewServerTest, ServesWholeFilesAndRanges) {
  const std::string url = url_for(write("clip.mp4", 1000));
  struct Case {
    std::string range;  // empty: no header
    unsigned status;
    std::string content_range;
    std::size_t body_size;
    std::string body;  // checked when set
  };
  const Case cases[] = {
      {"", 200, "", 1000, ""},
      {"bytes=0-99", 206, "bytes 0-99/1000", 100, ""},
      {"bytes=990-", 206, "bytes 990-999/1000", 10, ""},
      {"bytes=-5", 206, "bytes 995-999/1000", 5, ""},
      {"bytes=900-5000", 206, "bytes 900-999/1000", 100, ""},
      {"bytes=0-1,5-6", 416, "bytes */1000", 0, "Cannot serve multipart range requests"},
      {"bytes=2000-", 416, "bytes */1000", 0, ""},
      {"bytes=x-y", 416, "bytes */1000", 0, ""},
      {"items=0-1", 416, "bytes */1000", 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> extra;
    if (!c.range.empty()) extra.emplace_back("Range", c.range);
    Reply r = get(url, extra);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
    // A refusal is compared by its exact body, even an empty one, and the media headers below are
    // not expected on it.
    if (c.status == 416) {
      EXPECT_EQ(r.body, c.body) << c.range;
      continue;
    }
    EXPECT_EQ(r.body.size(), c.body_size) << c.range;
    EXPECT_EQ(r.header("content-type"), "video/mp4");
    EXPECT_EQ(r.header("accept-ranges"), "bytes");
    EXPECT_FALSE(r.header("last-modified").empty());
  }
  // 26 % 26 is 0, so the three bytes from offset 26 are "abc". This proves the right part is sent,
  // where the table compares sizes.
  Reply part = get(url, {{"Range", "bytes=26-28"}});
  EXPECT_EQ(part.body, "abc");
}

TEST_F(PreviewServerTest, ConditionalRequestsCompareWholeSeconds) {
  const std::string path = write("still.jpg", 50);
  const std::int64_t mtime = 1'700'000'000;
  // The fields are access time and modification time. Setting a whole second gives the dates below
  // an exact value to match.
  struct utimbuf times {
    mtime, mtime
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
  const std::string url = url_for(path);
  const std::string at = format_http_date(mtime);
  const std::string before = format_http_date(mtime - 1);
  struct Case {
    std::string header;
    std::string date;
    unsigned status;
  };
  // An equal date counts as not modified, hence 304, while a date one second earlier gives 200.
  // If-Unmodified-Since is the mirror image: the earlier date fails with 412. A date that cannot
  // be parsed is ignored and the file is served.
  const Case cases[] = {
      {"If-Modified-Since", at, 304},      {"If-Modified-Since", before, 200},
      {"If-Unmodified-Since", before, 412}, {"If-Unmodified-Since", at, 200},
      {"If-Modified-Since", "yesterday", 200},
  };
  for (const auto& c : cases) {
    Reply r = get(url, {{c.header, c.date}});
    EXPECT_EQ(r.status, c.status) << c.header << ": " << c.date;
    if (c.status != 200) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  EXPECT_EQ(get(url).header("last-modified"), at);
}

TEST_F(PreviewServerTest, MethodsPathsAndCrossOriginHeaders) {
  const std::string url = url_for(write("movie.MOV", 20));
  Reply head = get(url, {}, "HEAD");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.header("content-length"), "20");
  EXPECT_EQ(head.header("content-type"), "video/quicktime");
  EXPECT_TRUE(head.body.empty());

  Reply post = get(url, {}, "POST");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");

  const std::pair<std::string, std::string> app{"Origin", std::string(kAppOrigin)};
  // The path names no registered file, yet OPTIONS gets 200: a preflight is answered before any
  // token is looked up.
  Reply options = fetch(port_of(url), "OPTIONS", "/anything", {app});
  EXPECT_EQ(options.status, 200u);
  EXPECT_EQ(options.header("access-control-allow-origin"), kAppOrigin);
  EXPECT_EQ(options.header("access-control-allow-methods"), "*");
  EXPECT_EQ(options.header("access-control-allow-headers"), "*");
  EXPECT_TRUE(options.header("access-control-expose-headers").empty());

  const std::string token = url.substr(url.rfind('/') + 1);
  std::string upper = token;
  // The suffix ".mov" contains none of these letters, so the hit lies in the hexadecimal part of
  // the token. Changing its case must make the token unknown, which shows the match is
  // case-sensitive.
  const auto letter = upper.find_first_of("abcdef");
  ASSERT_NE(letter, std::string::npos);
  upper[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[letter])));
  // Unknown tokens and paths of the wrong shape give 404. The last one decodes to the bytes ff fe,
  // which are not valid UTF-8, and gives 400 instead.
  const std::pair<std::string, unsigned> targets[] = {
      {"/preview/" + upper, 404}, {"/preview/never-issued.png", 404}, {"/other", 404},
      {"/preview/", 404},          {"/preview/a/b", 404},              {"/preview/%ff%fe", 400},
  };
  for (const auto& [target, status] : targets) EXPECT_EQ(fetch(port_of(url), "GET", target).status, status) << target;

  // The set mixes success, 405, preflight and 404 answers, because these headers must be present
  // on errors as well. Vary tells a cache that the answer depends on the origin that asked.
  for (const Reply& r : {head, post, options, fetch(port_of(url), "GET", "/other", {app}), get(url, {app})}) {
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  }
  EXPECT_EQ(get(url, {app}).header("access-control-allow-origin"), kAppOrigin);
  EXPECT_EQ(get(url, {app}).header("access-control-expose-headers"), "*");
}

// Pages of other sites get no grant, requests under another host name are not answered, and a
// media name on a link to some other file shows nothing.
TEST_F(PreviewServerTest, OnlyTheAppsOwnPageAndHostAndMediaTargetsAreServed) {
  const std::string url = url_for(write("still.png", 20));
  const std::string port = std::to_string(port_of(url));
  // The third origin begins with the app's own, so a comparison by prefix would let it through;
  // the fourth is the server's own address, which gets no grant either.
  const std::string origins[] = {"http://example.test", "null", "corvane://localhost.evil", "http://127.0.0.1:" + port};
  for (const auto& origin : origins) {
    for (const std::string method : {"GET", "OPTIONS"}) {
      Reply r = get(url, {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}}, method);
      // The request itself still succeeds; leaving out the grant headers is what makes a browser
      // withhold the answer from the page.
      EXPECT_EQ(r.status, 200u) << origin;
      for (const char* h : {"access-control-allow-origin", "access-control-allow-methods",
                            "access-control-allow-headers", "access-control-expose-headers"})
        EXPECT_TRUE(r.header(h).empty()) << origin << " " << method << " " << h;
    }
  }
  EXPECT_TRUE(get(url).header("access-control-allow-origin").empty());

  // The host must match address and port together: the right name with another port, or the right
  // address with no port, is answered 421.
  const std::pair<std::string, unsigned> hosts[] = {
      {"localhost:" + port, 421}, {"evil.test", 421}, {"127.0.0.1", 421}, {"127.0.0.1:1", 421},
      {"evil.test:" + port, 421}, {"", 400},
  };
  for (const auto& [host, status] : hosts) {
    Reply r = get(url, {{"Host", host}});
    EXPECT_EQ(r.status, status) << host;
    EXPECT_TRUE(r.body.empty()) << host;
  }
  EXPECT_EQ(get(url, {{"Host", "127.0.0.1:" + port}}).status, 200u);

  const std::string notes = write("notes.txt", 5);
  fs::create_symlink(notes, dir / "passwd.png");
  fs::create_symlink("/etc/passwd", dir / "etc.png");
  // This link leads to another accepted media file, so it is served; the 20 bytes at the end are
  // those of still.png.
  fs::create_symlink(dir / "still.png", dir / "poster.jpg");
  for (const auto& name : {"passwd.png", "etc.png"}) {
    const std::string p = (dir / name).string();
    // The type is judged by the file the link leads to, but the message names the path the caller
    // gave.
    EXPECT_EQ(get_media_preview_url(*state, runtime, p), std::unexpected("Unsupported preview file type: " + p));
  }
  EXPECT_EQ(get(url_for((dir / "poster.jpg").string())).body.size(), 20u);
}

// Only the file the registered path names is previewed: not one that has a second name (at
// registration or later), nor one reached through a folder that turned into a link since.
TEST_F(PreviewServerTest, HardLinksAndLinkedFoldersAreNotPreviewed) {
  // The refusal uses the text for a missing file, without the system message that a path which is
  // really missing gets.
  for (const auto& p : test_support::make_hard_linked_media(dir / "hostile", dir / "data"))
    EXPECT_EQ(get_media_preview_url(*state, runtime, p), std::unexpected("File not found: " + p));

  const std::string alone = write("alone.png", 8);
  const std::string url = url_for(alone);
  EXPECT_EQ(get(url).status, 200u);
  // The URL was issued while the file had one name, so a 404 now means the link count is looked at
  // again on a request. Removing the second name brings the same URL back to life.
  fs::create_hard_link(alone, dir / "second-name.png");
  Reply linked = get(url);
  EXPECT_EQ(linked.status, 404u);
  EXPECT_TRUE(linked.body.empty());
  fs::remove(dir / "second-name.png");
  EXPECT_EQ(get(url).status, 200u);

  fs::create_directories(dir / "shows");
  fs::create_directories(dir / "elsewhere");
  write("shows/clip.mp4", 5);
  // The sizes differ, 5 against 7, so an answer would show which of the two files was read.
  write("elsewhere/clip.mp4", 7);
  const std::string via = url_for((dir / "shows" / "clip.mp4").string());
  EXPECT_EQ(get(via).body.size(), 5u);
  fs::rename(dir / "shows", dir / "shows-before");
  // The registered path text is unchanged but now passes through a link to the other folder.
  // Following it would give 200 and 7 bytes; 404 is required.
  fs::create_directory_symlink(dir / "elsewhere", dir / "shows");
  EXPECT_EQ(get(via).status, 404u);
}

TEST_F(PreviewServerTest, ADeletedFileAnswersNotFoundUntilItIsBack) {
  const std::string path = write("gone.webm", 30);
  const std::string url = url_for(path);
  EXPECT_EQ(get(url).status, 200u);
  fs::remove(path);
  EXPECT_EQ(get(url).status, 404u);
  // A folder now has the registered name, so the path exists again but is not a regular file, and
  // it must look just as absent.
  fs::create_directories(path);
  EXPECT_EQ(get(url).status, 404u);
  fs::remove(path);
  // The new file has 12 bytes instead of 30, so the last check shows that the size is taken at the
  // request and not remembered from registration.
  write("gone.webm", 12);
  Reply back = get(url);
  EXPECT_EQ(back.status, 200u);
  EXPECT_EQ(back.body.size(), 12u);
}

TEST_F(PreviewServerTest, OversizedRequestHeadsAreRefused) {
  const std::string url = url_for(write("a.gif", 4));
  // The filler value alone exceeds the limit by 10 bytes, whatever the other header lines add.
  Reply r = get(url, {{"X-Filler", std::string(kMaxRequestHeadBytes + 10, 'x')}});
  EXPECT_EQ(r.status, 400u);
}

TEST_F(PreviewServerTest, AnEndedServerIsStartedAnewByTheNextCall) {
  const std::string path = write("a.png", 8);
  const std::string first = url_for(path);
  const auto first_port = port_of(first);
  state->shutdown();
  // shutdown does not wait for the server's task to end, so the address is polled for up to 500 ×
  // 5 ms, about 2.5 seconds.
  for (int i = 0; i < 500 && state->running_address(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(state->running_address().has_value());
  const std::string second = url_for(path);
  EXPECT_EQ(get(second).status, 200u);
  EXPECT_EQ(state->running_address()->port(), port_of(second));
  (void)first_port;
}

TEST_F(PreviewServerTest, AServerThatFailsLogsAndIsReplaced) {
  // Created before the server starts, so that what it logs when it stops is captured.
  diagnostics::LogCapture capture;
  const std::string path = write("a.png", 8);
  (void)url_for(path);
  auto fd = state->listener_handle();
  ASSERT_TRUE(fd.has_value());
  // A listener shut down underneath makes its accept fail.
  ::shutdown(*fd, SHUT_RDWR);
  for (int i = 0; i < 500 && state->running_address(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(state->running_address().has_value());
  // The record is read as soon as the address is gone, so the server has to log its failure before
  // it clears the address.
  auto stopped = capture.with_event("preview_media.get_or_start_server");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].message, "Media preview server stopped");
  EXPECT_EQ(stopped[0].level, diagnostics::Level::error);
  EXPECT_TRUE(stopped[0].kv()["error"].is_string());
  const std::string again = url_for(path);
  EXPECT_EQ(get(again).status, 200u);
}

// Opens fail with a chosen error; everything else is the real file system.
class FailingLayer final : public PreviewFileLayer {
 public:
  explicit FailingLayer(std::errc e) : error(e) {}
  // Metadata stays real, so a path passes its checks and the failure comes only when the file is
  // opened.
  std::expected<PreviewFileInfo, std::error_code> stat(const std::string& path) override {
    return real->stat(path);
  }
  std::expected<std::unique_ptr<PreviewFile>, std::error_code> open(const std::string&) override {
    return std::unexpected(std::make_error_code(error));
  }
  std::errc error;
  std::shared_ptr<PreviewFileLayer> real = system_preview_file_layer();
};

TEST_F(PreviewServerTest, ReadFailuresAnswer500OrHideThemselves) {
  const std::string path = write("a.png", 8);
  struct Case {
    std::errc error;
    unsigned status;
    std::size_t warnings;
  };
  // An I/O error is a server fault: 500 and one warning. A denied permission is answered like a
  // missing file, 404 with no warning, so the client does not learn that the file exists.
  const Case cases[] = {{std::errc::io_error, 500, 1}, {std::errc::permission_denied, 404, 0}};
  for (const auto& c : cases) {
    // A new capture for each case keeps the warnings of one from being counted in the next.
    diagnostics::LogCapture capture;
    auto failing = std::make_shared<PreviewServerState>(std::make_shared<FailingLayer>(c.error));
    auto url = get_media_preview_url(*failing, runtime, path);
    ASSERT_TRUE(url.has_value());
    Reply r = get(*url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.empty());
    auto warned = capture.with_event("preview_media.serve_preview_file");
    EXPECT_EQ(warned.size(), c.warnings);
    if (!warned.empty()) {
      EXPECT_EQ(warned[0].message, "Media preview file response failed");
    }
    // This state is separate from the fixture's, whose destructor does not know it, so it is shut
    // down here while the runtime is still running.
    failing->shutdown();
  }
}

TEST(PreviewHttp, RangeForms) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    RangeAnswer::Kind kind;
    std::uint64_t first = 0, last = 0;
  };
  using K = RangeAnswer::Kind;
  // A suffix longer than the file covers all of it: "-20" of 10 bytes is 0 to 9. One range out of
  // bounds spoils the set, so "1-2,99-" is unsatisfiable rather than multiple. A byte outside
  // ASCII makes the header count as absent, and a number too large for 64 bits is refused instead
  // of wrapping round.
  const Case cases[] = {
      {std::nullopt, 10, K::whole},          {"bytes=0-0", 10, K::single, 0, 0},
      {"bytes=3-", 10, K::single, 3, 9},     {"bytes=-20", 10, K::single, 0, 9},
      {"bytes=-0", 10, K::unsatisfiable},    {"bytes=5-2", 10, K::unsatisfiable},
      {"bytes=0-", 0, K::unsatisfiable},     {"bytes=1-2, 4-5", 10, K::multiple},
      {"bytes=1-2,99-", 10, K::unsatisfiable}, {"bytes=", 10, K::unsatisfiable},
      {"bytes=\xff-1", 10, K::whole},        {" bytes=1-1 ", 10, K::single, 1, 1},
      {"bytes=99999999999999999999-", 10, K::unsatisfiable},
  };
  for (const auto& c : cases) {
    auto a = evaluate_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
    EXPECT_EQ(a.kind, c.kind) << c.header.value_or("(none)");
    // The bounds have a meaning for a single range alone, so they are not compared for the other
    // kinds.
    if (c.kind == K::single) {
      EXPECT_EQ(a.range.first, c.first);
      EXPECT_EQ(a.range.last, c.last);
    }
  }
}

TEST(PreviewHttp, DatesInTheThreeForms) {
  // The first three rows are one instant in the three date forms HTTP knows; the two-digit year 94
  // is read as 1994, and the third form pads the day with a space. Another zone name, a 31st of
  // February or an hour of 25 gives no value instead of a corrected date.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_http_date(text), expected) << text;
  EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date(format_http_date(1'700'000'000)), 1'700'000'000);
}

TEST(PreviewHttp, PathSegmentsAndMediaTypes) {
  EXPECT_EQ(decode_path_segment("a%2Eb"), "a.b");
  // A percent sign without two hex digits behind it is kept as it stands. The decoded bytes must
  // form valid UTF-8: C3 A9 is one character, but C3 alone lacks its second byte and gives no
  // value.
  EXPECT_EQ(decode_path_segment("100%"), "100%");
  EXPECT_EQ(decode_path_segment("%zz"), "%zz");
  EXPECT_EQ(decode_path_segment("%C3%A9"), "\xc3\xa9");
  EXPECT_EQ(decode_path_segment("%C3"), std::nullopt);
  // The extension is matched without regard to case, and an unknown or absent one falls back to
  // the general binary type.
  const std::pair<std::string, std::string> types[] = {
      {"/a/b.MOV", "video/quicktime"}, {"x.JPEG", "image/jpeg"}, {"x.svg", "image/svg+xml"},
      {"x.m4v", "video/x-m4v"},        {"x.zzz", "application/octet-stream"}, {"noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : types) EXPECT_EQ(preview_content_type(path), type) << path;
}

}  // namespace
}  // namespace corvane::media
