#pragma once
// The loopback HTTP server that lets the editor's page show local media files: each file is
// registered under an unguessable token and served at http://127.0.0.1:<port>/preview/<token>.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "foundation/runtime.hpp"

namespace corvane::media {

inline constexpr std::string_view kPreviewLogTarget = "tamberlo_lib::preview_media";

struct PreviewFileInfo {
  bool regular = false;
  // Where the opened descriptor leads, links resolved; empty when not known.
  std::string target;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;  // seconds since the epoch
  std::uint64_t links = 1;               // names the file has (hard links)
};

// One opened file. Its calls may block: the server makes them on the blocking pool.
class PreviewFile {
 public:
  virtual ~PreviewFile() = default;
  virtual PreviewFileInfo info() const = 0;
  // Up to out.size() bytes at `offset`; 0 at the end.
  virtual std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<char> out) = 0;
};

// The server's way to the file system; tests put failures in it. Called on the blocking pool.
class PreviewFileLayer {
 public:
  virtual ~PreviewFileLayer() = default;
  // Follows links.
  virtual std::expected<PreviewFileInfo, std::error_code> stat(const std::string& path) = 0;
  // Never waits for a writer or a device: whatever the path names now, the answer comes at once,
  // and info() tells what was opened. A link in the last component is not followed.
  virtual std::expected<std::unique_ptr<PreviewFile>, std::error_code> open(const std::string& path) = 0;
};

std::shared_ptr<PreviewFileLayer> system_preview_file_layer();

// Token to stored path; entries are only added, never removed.
class PreviewFileTable {
 public:
  void insert(std::string token, std::string path);
  std::optional<std::string> find(const std::string& token) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> entries_;
};

struct PreviewServerOptions {
  // A connection that does not bring a whole request, or take an answer's next bytes, in this
  // time is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
  // Beyond this many open connections, the one that has waited longest for a request is closed.
  std::size_t max_connections = 256;
  // Pages whose scripts may read the answers (exact Origin values); no other gets a grant.
  std::vector<std::string> allowed_origins;
};

struct PreviewServerCore;

struct RunningPreviewServer {
  boost::asio::ip::tcp::endpoint address;
  std::shared_ptr<PreviewFileTable> files;
  std::shared_ptr<PreviewServerCore> core;
};

// The port of the server this process runs now, if any: the window may show its pages.
std::optional<std::uint16_t> running_preview_port();

// The command side's managed state: none until the first good call starts a server, and none
// again once that server's serving task has ended, so the next call starts a new one.
class PreviewServerState : public std::enable_shared_from_this<PreviewServerState> {
 public:
  explicit PreviewServerState(std::shared_ptr<PreviewFileLayer> files = system_preview_file_layer(),
                              PreviewServerOptions options = {});

  // The running server's address and table, starting one on `runtime` when there is none.
  std::expected<std::pair<boost::asio::ip::tcp::endpoint, std::shared_ptr<PreviewFileTable>>, std::string>
  get_or_start_server(Runtime& runtime);

  std::optional<boost::asio::ip::tcp::endpoint> running_address() const;
  // Ends the serving task in order (nothing is logged).
  void shutdown();
  // The listener's descriptor, for tests that break it underneath the server.
  std::optional<int> listener_handle() const;
  // Connections the running server holds open now (0 without a server).
  std::size_t open_connections() const;

 private:
  friend struct PreviewServerCore;
  void forget(const std::shared_ptr<PreviewServerCore>& core);

  std::shared_ptr<PreviewFileLayer> files_;
  PreviewServerOptions options_;
  mutable std::mutex mutex_;
  std::optional<RunningPreviewServer> running_;
};

// The command `get_media_preview_url`: the preview URL of the checked path, or the error text.
std::expected<std::string, std::string> get_media_preview_url(PreviewServerState& state, Runtime& runtime,
                                                              std::string_view path);

}  // namespace corvane::media
