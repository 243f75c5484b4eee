#pragma once
// Yamux stream multiplexer (version 0 framing) over one ByteStream.
//
// All session state lives on one strand; every public operation may be awaited
// from any executor. Memory is bounded: a stream buffers at most its receive
// window, the send queue has a byte cap, and a peer that breaks the window,
// sends an unknown frame type or an oversized frame loses the session with a
// protocol-error go-away.

#include "shared/byte_stream.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace corvane::shared {

namespace yamux {

inline constexpr std::uint8_t protocol_version = 0;
inline constexpr std::size_t header_size = 12;
inline constexpr std::uint32_t initial_stream_window = 256 * 1024;

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flag {
inline constexpr std::uint16_t syn = 0x1;
inline constexpr std::uint16_t ack = 0x2;
inline constexpr std::uint16_t fin = 0x4;
inline constexpr std::uint16_t rst = 0x8;
}  // namespace flag

enum class GoAwayCode : std::uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

struct FrameHeader {
  std::uint8_t version = protocol_version;
  FrameType type = FrameType::data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;  // payload bytes, window delta, ping value or go-away code

  bool has(std::uint16_t f) const { return (flags & f) != 0; }
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

std::array<std::uint8_t, header_size> encode_header(const FrameHeader& h);
// Rejects an unknown version or frame type; the text says which.
std::expected<FrameHeader, std::string> decode_header(std::span<const std::uint8_t, header_size> bytes);

}  // namespace yamux

enum class YamuxRole { client, server };

struct YamuxConfig {
  YamuxRole role = YamuxRole::client;
  std::uint32_t stream_receive_window = yamux::initial_stream_window;
  std::uint64_t connection_receive_window = 1ull << 30;
  std::size_t max_streams = 512;
  bool read_after_close = true;
  std::size_t split_send_size = 16 * 1024;
  // Streams the peer opens wait here for accept(); beyond it they are reset.
  std::size_t accept_backlog = 64;
  // Bytes of stream data queued for the byte stream before writers wait.
  std::size_t send_queue_bytes = 1024 * 1024;
  // How long close() waits for the peer to end the connection after our go-away.
  std::chrono::milliseconds close_timeout{5000};
};

// The console's side of the device link.
YamuxConfig device_link_config();

// What open_stream and accept give once the peer has sent a normal go-away.
inline constexpr std::string_view yamux_remote_went_away_text = "remote end is not accepting connections";

struct YamuxError {
  enum class Kind {
    io,              // the byte stream failed; code holds the cause
    unexpected_eof,  // the byte stream ended inside a frame
    protocol,        // the peer broke the protocol
    remote_go_away,  // the peer ended the session with an error code
    closed,          // the session has ended
    aborted,         // the session was aborted, or the operation cancelled
    stream_reset,    // the peer reset this stream
    stream_closed,   // this stream is closed for the operation
    stream_limit,    // no more streams may be opened
  };
  Kind kind = Kind::closed;
  std::string message;
  boost::system::error_code code;

  const std::string& what() const { return message; }
};

class YamuxSession;

// Handle to one stream. Dropping a handle whose stream is still open resets it.
class YamuxStream {
 public:
  YamuxStream() = default;
  YamuxStream(YamuxStream&& other) noexcept;
  YamuxStream& operator=(YamuxStream&& other) noexcept;
  YamuxStream(const YamuxStream&) = delete;
  YamuxStream& operator=(const YamuxStream&) = delete;
  ~YamuxStream();

  bool valid() const { return session_ != nullptr; }
  std::uint32_t id() const { return id_; }
  asio::any_io_executor get_executor() const;

  // 0 bytes: the peer finished sending (or the session ended cleanly).
  asio::awaitable<std::expected<std::size_t, YamuxError>> read_some(asio::mutable_buffer buffer);
  // Fills the buffer; an end before that is unexpected_eof.
  asio::awaitable<std::expected<void, YamuxError>> read_exact(asio::mutable_buffer buffer);
  // Queues up to one split-size frame within the send window; returns bytes taken.
  asio::awaitable<std::expected<std::size_t, YamuxError>> write_some(asio::const_buffer buffer);
  asio::awaitable<std::expected<void, YamuxError>> write_all(asio::const_buffer buffer);
  // Waits until everything queued on this stream has gone to the byte stream.
  asio::awaitable<std::expected<void, YamuxError>> flush();
  // Half-close: sends FIN after the queued data.
  asio::awaitable<std::expected<void, YamuxError>> close();
  // Sends RST and releases the handle.
  void reset();

 private:
  friend class YamuxSession;
  YamuxStream(std::shared_ptr<YamuxSession> session, std::uint32_t id) : session_(std::move(session)), id_(id) {}
  std::shared_ptr<YamuxSession> session_;
  std::uint32_t id_ = 0;
};

class YamuxSession : public std::enable_shared_from_this<YamuxSession> {
  struct Private {};

 public:
  static std::shared_ptr<YamuxSession> create(std::unique_ptr<ByteStream> stream, YamuxConfig config);
  YamuxSession(Private, std::unique_ptr<ByteStream> stream, YamuxConfig config);
  ~YamuxSession();

  const YamuxConfig& config() const { return config_; }
  asio::any_io_executor get_executor() const { return strand_; }

  // New outbound stream; its SYN goes out once the session runs.
  asio::awaitable<std::expected<YamuxStream, YamuxError>> open_stream();
  // Next stream the peer opened; an error once the session has ended or the peer sent a
  // normal go-away (closed, yamux_remote_went_away_text) and nothing is left to take.
  asio::awaitable<std::expected<YamuxStream, YamuxError>> accept();
  // Drives the byte stream until the session ends. Success: the peer ended it in
  // order (go-away normal, or end of stream between frames). Cancelling it aborts.
  asio::awaitable<std::expected<void, YamuxError>> run();
  // Orderly end: go-away normal after the queued frames, then waits for the end.
  asio::awaitable<std::expected<void, YamuxError>> close();
  // Ends the session at once and drops the byte stream. Safe from any thread.
  void abort();

  bool ended() const;  // only meaningful on the session's strand

  // Operations that had to start a task to reach a session's strand, over the process's life.
  static std::uint64_t strand_hops() noexcept;

 private:
  friend class YamuxStream;
  struct StreamState;
  struct OutFrame {
    std::array<std::uint8_t, yamux::header_size> header;
    std::vector<std::uint8_t> body;
    std::uint64_t seq = 0;
    bool control = true;
  };

  // True when `ex` is the session's strand: a coroutine on it needs no hop.
  bool runs_here(const asio::any_io_executor& ex) const;
  template <class T>
  asio::awaitable<T> on_strand(asio::awaitable<T> op);

  asio::awaitable<std::expected<YamuxStream, YamuxError>> open_stream_impl();
  asio::awaitable<std::expected<YamuxStream, YamuxError>> accept_impl();
  asio::awaitable<std::expected<void, YamuxError>> run_impl();
  asio::awaitable<std::expected<void, YamuxError>> wait_end_impl();
  void start_close();
  // `entered`: called from a handle, on any executor; the session is kept alive meanwhile.
  asio::awaitable<std::expected<std::size_t, YamuxError>> read_impl(std::uint32_t id, asio::mutable_buffer buffer,
                                                                    std::shared_ptr<YamuxSession> entered = {});
  asio::awaitable<std::expected<void, YamuxError>> read_exact_impl(std::uint32_t id, asio::mutable_buffer buffer);
  template <bool All>
  using WriteResult = std::conditional_t<All, std::expected<void, YamuxError>, std::expected<std::size_t, YamuxError>>;
  // All (write_all): every byte, frames up to the send window at a time; else one frame, the
  // bytes taken. `entered` as for read_impl.
  template <bool All>
  asio::awaitable<WriteResult<All>> write_impl(std::uint32_t id, asio::const_buffer buffer,
                                               std::shared_ptr<YamuxSession> entered = {});
  asio::awaitable<std::expected<void, YamuxError>> flush_impl(std::uint32_t id);
  asio::awaitable<std::expected<void, YamuxError>> close_stream_impl(std::uint32_t id);
  void release_stream(std::uint32_t id, bool reset);

  asio::awaitable<void> reader_loop();
  asio::awaitable<void> writer_loop();
  // Takes whole frames and body bytes from the read block; true when it stopped for the
  // control backlog, false when it needs more bytes (or the session ended).
  bool parse();
  bool begin_frame(const yamux::FrameHeader& h);  // false: the session ended
  void finish_frame();
  StreamState* cur_target();
  // Readers whose bytes are ready; the reader loop resumes them between rounds.
  void wake(StreamState& st);
  void resume_handed();
  // What the reader loop does after reading what the byte stream holds without waiting.
  enum class ReadStep { again, wait, slow, failed };
  // `expect_reader`: the reader of the last data frame took its buffer and has not lent one
  // again. `slow`: the stream reads only by waiting; `failed` sets `error`.
  ReadStep read_now(bool expect_reader, std::optional<YamuxError>& error, bool& clean_eof);
  YamuxError read_failed(const ReadResult& r, bool& clean_eof) const;
  // After a wait for bytes: whether the reader loop has work before the next read.
  bool round_has_work();
  ReadResult read_direct(bool& offered);
  // Moves the unparsed tail to where the next read has room, keeping bytes streams still hold.
  void make_room();
  // `need` free bytes behind the unparsed tail; false when a block cannot hold them.
  bool ensure_room(std::size_t need);
  // Moves the unparsed tail to the front of the current block, or of the other one while
  // streams still hold bytes in this one.
  void move_tail();
  // Streams' bytes still lying in read block `b` are copied out, so the block can be reused.
  void own_views(int b);
  void deliver(StreamState& st, const std::uint8_t* p, std::size_t n);
  void drop_buffered(StreamState& st);
  std::optional<YamuxError> handle_header(const yamux::FrameHeader& h, std::uint32_t& discard,
                                          StreamState*& data_target);
  void handle_stream_flags(StreamState& st, const yamux::FrameHeader& h);
  // A reader took n bytes: the window goes back to the peer in halves.
  void consumed(StreamState& st, std::size_t n);

  // Coroutines parked on one condition; notify() resumes each on its own executor.
  struct Waiters {
    struct Entry {
      std::uint64_t id;
      // (woken, here): a coroutine whose executor is `*here` runs now, on the caller's stack.
      std::move_only_function<void(bool, const asio::any_io_executor*)> resume;
    };
    std::vector<Entry> parked;
    std::vector<Entry> spare;  // keeps its capacity between notifications
    std::uint64_t next_id = 0;
    void notify(const asio::any_io_executor* here = nullptr) {
      if (parked.empty()) return;
      spare.swap(parked);
      for (auto& e : spare) e.resume(true, here);
      spare.clear();
    }
  };
  // true: woken; false: the waiting operation was cancelled.
  asio::awaitable<bool> wait(std::shared_ptr<Waiters> cv);
  void enqueue(yamux::FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
               StreamState* owner);
  void enqueue_data(std::uint32_t id, std::vector<std::uint8_t>&& body, StreamState* owner);
  void push_frame(OutFrame&& frame, StreamState* owner);
  void end_session(std::optional<YamuxError> error, std::optional<yamux::GoAwayCode> go_away);
  YamuxError session_error() const;
  StreamState* find(std::uint32_t id);
  StreamState& add_stream(std::uint32_t id, bool outbound);
  void erase_stream(std::uint32_t id);
  void notify_all_streams();

  asio::any_io_executor strand_;  // a strand; over the bare io_context executor when there is one
  std::unique_ptr<ByteStream> stream_;
  YamuxConfig config_;

  std::unordered_map<std::uint32_t, std::unique_ptr<StreamState>> streams_;
  StreamState* found_ = nullptr;  // the stream find() gave last
  std::deque<std::uint32_t> backlog_;
  std::uint32_t next_id_;
  std::uint64_t buffered_total_ = 0;
  std::uint32_t max_stream_window_ = 0;
  // Windows grow beyond their first grant out of what the connection window leaves once every
  // stream could hold its first grant: a peer within its stream windows stays within it.
  std::uint64_t growth_budget_ = 0;
  std::uint64_t grown_total_ = 0;

  // Frames one write from an idle writer's caller may carry.
  static constexpr std::size_t max_direct_frames = 16;
  // The headers and pieces of that write; only one caller holds the byte stream at a time.
  struct DirectWrite {
    std::array<std::array<std::uint8_t, yamux::header_size>, max_direct_frames> headers;
    std::array<asio::const_buffer, 2 * max_direct_frames> pieces;
  };
  DirectWrite direct_;

  std::deque<OutFrame> outq_;
  std::size_t out_data_bytes_ = 0;
  std::size_t out_control_frames_ = 0;
  std::uint64_t next_seq_ = 1;
  std::uint64_t written_seq_ = 0;

  // The byte stream is read into one of two blocks in large reads. A body no reader waits for
  // stays where it landed until the block is needed again; pinned_ counts those bytes.
  // The blocks are mappings of their own: the heap would keep the pages a session touched
  // resident after it ends, and many sessions come and go.
  class ReadBlock {
   public:
    ReadBlock() = default;
    explicit ReadBlock(std::uint8_t* p) noexcept : p_(p) {}
    ReadBlock(ReadBlock&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ReadBlock& operator=(ReadBlock&& other) noexcept {
      if (this != &other) {
        unmap();
        p_ = other.p_;
        other.p_ = nullptr;
      }
      return *this;
    }
    ~ReadBlock() { unmap(); }
    std::uint8_t* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

   private:
    void unmap() noexcept;
    std::uint8_t* p_ = nullptr;
  };
  // Null, with `error` set, when no block could be mapped.
  static ReadBlock map_read_block(boost::system::error_code& error);
  std::array<ReadBlock, 2> rblocks_;
  std::array<std::size_t, 2> pinned_{};
  int rcur_ = 0;
  std::size_t rpos_ = 0;
  std::size_t rend_ = 0;
  // The data frame being read: its header, whether a stream takes its body, what is to come.
  yamux::FrameHeader cur_{};
  bool in_body_ = false;
  bool cur_has_target_ = false;
  std::uint32_t cur_body_ = 0;
  // The last data frame a stream took: the next is guessed to be like it.
  std::uint32_t last_data_id_ = 0;
  std::uint32_t last_data_len_ = 0;
  bool direct_reads_ = true;  // the byte stream can read without waiting
  bool woke_reader_ = false;
  // Readers woken while the loop parsed: resumed on its stack once it holds no parse state.
  Waiters handed_;
  // The last read came short of the room it had: the next one waits for bytes first.
  bool drained_ = false;

  bool running_ = false;
  bool writer_busy_ = false;
  bool closing_ = false;   // our go-away is queued: no new streams either way
  bool ended_ = false;
  bool go_away_last_ = false;  // the queue ends with our go-away: close after it
  bool send_closed_ = false;     // our go-away went out and our direction is shut: nothing follows it
  bool remote_go_away_ = false;  // the peer opens no more streams and takes none of ours
  std::optional<YamuxError> result_;

  std::shared_ptr<Waiters> out_ready_ = std::make_shared<Waiters>();    // the writer has work
  std::shared_ptr<Waiters> out_drained_ = std::make_shared<Waiters>();  // frames went to the byte stream
  std::shared_ptr<Waiters> accept_cv_ = std::make_shared<Waiters>();
  std::shared_ptr<Waiters> ended_cv_ = std::make_shared<Waiters>();
  asio::steady_timer linger_;       // bounds the last go-away write
  asio::steady_timer close_timer_;  // bounds close() against a peer that keeps the connection
};

}  // namespace corvane::shared
