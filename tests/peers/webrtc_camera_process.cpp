/*
 * Runs a Python child and translates between its JSON lines and a simulated camera. Commands go
 * out through send() on the caller's thread; replies come back on one reader thread, which turns
 * them into session events queued on the camera. The mutex covers command writes and the last
 * error. The reader starts only after the child's first line has been read, so the two never
 * compete for its output.
 */
#include "peers/webrtc_camera_process.hpp"

#include "peers/line_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvane::test_peers {

namespace {

// A missing key and a value that is not a string both give an empty string, which matches none of
// the event kinds.
std::string text_of(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Blocks until the child has written its first line. The object is returned even when the launch
// or the greeting fails, so callers must check ready().
std::shared_ptr<WebRtcCameraProcess> WebRtcCameraProcess::spawn(const std::string& script, SimCamera& camera) {
  std::shared_ptr<WebRtcCameraProcess> p(new WebRtcCameraProcess(camera));
  auto child = spawn_line_process("/usr/bin/python3", {"python3", script});
  if (child.pid < 0) return p;
  p->pid_ = child.pid;
  p->in_ = child.in;
  p->out_ = child.out;
  auto hello = parse_json(read_line(p->out_));
  p->ready_ = hello && text_of(*hello, "event") == "ready";
  // The thread gets a raw pointer: a shared_ptr here would keep the object alive and its
  // destructor from running. The destructor joins the thread, so the pointer stays valid.
  if (p->ready_) p->reader_ = std::thread([raw = p.get()] { raw->read_events(); });
  return p;
}

WebRtcCameraProcess::~WebRtcCameraProcess() {
  if (in_) {
    std::fputs("{\"op\":\"quit\"}\n", in_);
    std::fclose(in_);
  }
  if (pid_ > 0) {
    int status = 0;
    // Waits up to 300 x 10 ms = 3 s for a voluntary exit. Once the child is reaped here, the next
    // waitpid returns -1, not 0, so the kill is skipped.
    for (int i = 0; i < 300 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(10000);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (reader_.joinable()) reader_.join();  // the pipe is closed now, so the reader has ended
  // Closed after the join, because the reader uses this stream until it ends.
  if (out_) std::fclose(out_);
}

std::string WebRtcCameraProcess::last_error() const {
  std::lock_guard l(m_);
  return last_error_;
}

void WebRtcCameraProcess::send(const Json& command) {
  std::lock_guard l(m_);
  if (!in_) return;
  // One lock spans the whole line, so commands from different threads cannot mix; without the
  // flush the line could stay in the stdio buffer while the child waits.
  const std::string line = dump_compact(command) + "\n";
  std::fputs(line.c_str(), in_);
  std::fflush(in_);
}

void WebRtcCameraProcess::start(const std::string& session_id) {
  send(Json{{"op", "start"}, {"session", session_id}});
}

void WebRtcCameraProcess::answer(const std::string& session_id, const std::string& sdp) {
  send(Json{{"op", "answer"}, {"session", session_id}, {"sdp", sdp}});
}

void WebRtcCameraProcess::candidate(const std::string& session_id, const shared::WebRtcIceCandidate& c) {
  send(Json{{"op", "candidate"},
            {"session", session_id},
            {"candidate", c.candidate},
            {"sdp_mid", c.sdp_mid ? Json(*c.sdp_mid) : Json(nullptr)},
            {"sdp_m_line_index", c.sdp_m_line_index}});
}

void WebRtcCameraProcess::stop(const std::string& session_id) { send(Json{{"op", "stop"}, {"session", session_id}}); }

void WebRtcCameraProcess::read_events() {
  for (;;) {
    if (std::feof(out_)) return;
    const std::string line = read_line(out_);
    // An empty result can be a blank line or the end of the output; only feof tells them apart.
    if (line.empty()) {
      if (std::feof(out_)) return;
      continue;
    }
    auto event = parse_json(line);
    if (!event || !event->is_object()) continue;
    const std::string kind = text_of(*event, "event");
    const std::string session = text_of(*event, "session");
    if (kind == "offer") {
      camera_.queue_session_event(session, SimCamera::offer_event({shared::WebRtcSdpType::offer, text_of(*event, "sdp")}));
      camera_.queue_session_event(session, SimCamera::state_event(shared::CameraStreamStatus::waiting_for_answer));
    } else if (kind == "candidate") {
      shared::WebRtcIceCandidate c;
      c.candidate = text_of(*event, "candidate");
      auto index = event->find("sdp_m_line_index");
      // A negative, fractional or missing index leaves the field at its default.
      if (index != event->end() && index->is_number_unsigned()) c.sdp_m_line_index = index->get<std::uint32_t>();
      auto mid = event->find("sdp_mid");
      if (mid != event->end() && mid->is_string()) c.sdp_mid = mid->get<std::string>();
      camera_.queue_session_event(session, SimCamera::candidate_event(std::move(c)));
    } else if (kind == "state") {
      const std::string state = text_of(*event, "state");
      if (state == "connected")
        camera_.queue_session_event(session, SimCamera::state_event(shared::CameraStreamStatus::streaming));
      else if (state == "failed")
        camera_.queue_session_event(
            session, SimCamera::state_event(shared::CameraStreamStatus::failed, "WebRTC connection failed"));
    } else if (kind == "error") {
      // A camera whose media side failed says so through the stream state.
      const std::string error = text_of(*event, "error");
      {
        // Stored before the failed state is queued, so whoever sees that state can already read
        // the text. The lock is dropped before the camera is called, since send() takes the same
        // one.
        std::lock_guard l(m_);
        last_error_ = error;
      }
      camera_.queue_session_event(session, SimCamera::state_event(shared::CameraStreamStatus::failed, error));
    }
  }
}

}  // namespace corvane::test_peers
