#!/usr/bin/python3
"""A camera's WebRTC side for tests, on python3-aiortc: one offering peer per session that
sends a moving VP8 test picture.

Reads one JSON command per line on stdin; writes one JSON line per answer or event on stdout:
  {"op": "start", "session": id}            -> {"event": "offer", "session", "sdp"}
                                               then {"event": "candidate", "session",
                                               "candidate", "sdp_mid", "sdp_m_line_index"} each
  {"op": "answer", "session": id, "sdp": s}  (applied once the first remote candidate arrived,
                                               or after a short wait)
  {"op": "candidate", "session": id, "candidate": c, "sdp_mid": m, "sdp_m_line_index": i}
  {"op": "stop", "session": id}
  {"op": "quit"}
State changes of a session's connection come as {"event": "state", "session", "state"}.
Errors come as {"event": "error", "session", "error"}. The offer carries no candidate lines:
they follow one by one, as a device trickles them. Nothing here chooses a network: the caller
runs it where only test addresses exist (a private network namespace).
"""
import asyncio
import json
import sys

import numpy
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack
from aiortc.rtcrtpsender import RTCRtpSender
from aiortc.sdp import candidate_from_sdp
from av import VideoFrame

WIDTH, HEIGHT, FPS = 320, 180, 15
ANSWER_WAIT_S = 2.0


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class MovingPicture(VideoStreamTrack):
    """Colour bars with a white block that crosses the picture, so every frame differs."""

    def __init__(self):
        super().__init__()
        self.count = 0
        bars = numpy.array(
            [[235, 235, 235], [235, 235, 16], [16, 235, 235], [16, 235, 16], [235, 16, 235], [235, 16, 16], [16, 16, 235]],
            dtype=numpy.uint8,
        )
        self.base = numpy.repeat(bars, WIDTH // len(bars) + 1, axis=0)[:WIDTH][numpy.newaxis, :, :].repeat(HEIGHT, axis=0)

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        img = self.base.copy()
        x = (self.count * 6) % (WIDTH - 40)
        img[HEIGHT // 2 - 20 : HEIGHT // 2 + 20, x : x + 40] = 255
        self.count += 1
        frame = VideoFrame.from_ndarray(img, format="rgb24")
        frame.pts = pts
        frame.time_base = time_base
        return frame


class Session:
    def __init__(self, session_id):
        self.id = session_id
        self.pc = RTCPeerConnection()
        self.remote_candidates = asyncio.Event()
        self.answered = False


def split_candidates(sdp):
    """The offer without its candidate lines, and those lines with their media's mid and index."""
    kept, found = [], []
    mid, index = None, -1
    for line in sdp.splitlines():
        if line.startswith("m="):
            index += 1
            mid = None
        elif line.startswith("a=mid:"):
            mid = line[len("a=mid:") :]
        if line.startswith("a=candidate:"):
            found.append((line[len("a=") :], index))
            continue
        if line.startswith("a=end-of-candidates"):
            continue
        kept.append(line)
    mids = []
    index = -1
    for line in kept:
        if line.startswith("m="):
            index += 1
            mids.append(None)
        elif line.startswith("a=mid:"):
            mids[index] = line[len("a=mid:") :]
    return "\r\n".join(kept) + "\r\n", [(c, mids[i], i) for c, i in found]


async def start(sessions, session_id):
    s = Session(session_id)
    sessions[session_id] = s

    @s.pc.on("connectionstatechange")
    def on_state():
        emit({"event": "state", "session": session_id, "state": s.pc.connectionState})

    transceiver = s.pc.addTransceiver(MovingPicture(), direction="sendonly")
    vp8 = [c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/VP8"]
    transceiver.setCodecPreferences(vp8)
    await s.pc.setLocalDescription(await s.pc.createOffer())
    sdp, candidates = split_candidates(s.pc.localDescription.sdp)
    emit({"event": "offer", "session": session_id, "sdp": sdp})
    for candidate, mid, index in candidates:
        emit({"event": "candidate", "session": session_id, "candidate": candidate, "sdp_mid": mid,
              "sdp_m_line_index": index})


async def answer(sessions, session_id, sdp):
    s = sessions[session_id]
    # The answer usually comes before the browser's first candidate; starting the checks with
    # no remote candidate at all would fail them at once.
    try:
        await asyncio.wait_for(s.remote_candidates.wait(), ANSWER_WAIT_S)
    except asyncio.TimeoutError:
        pass
    await s.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))


async def candidate(sessions, cmd):
    s = sessions[cmd["session"]]
    text = cmd["candidate"]
    if text.startswith("candidate:"):
        text = text[len("candidate:") :]
    if not text:
        return
    c = candidate_from_sdp(text)
    c.sdpMid = cmd.get("sdp_mid")
    c.sdpMLineIndex = cmd.get("sdp_m_line_index")
    await s.pc.addIceCandidate(c)
    s.remote_candidates.set()


async def run(cmd, sessions):
    op = cmd.get("op")
    session_id = cmd.get("session")
    try:
        if op == "start":
            await start(sessions, session_id)
        elif op == "answer":
            await answer(sessions, session_id, cmd["sdp"])
        elif op == "candidate":
            await candidate(sessions, cmd)
        elif op == "stop":
            s = sessions.pop(session_id, None)
            if s:
                await s.pc.close()
    except Exception as e:  # noqa: BLE001 - every failure goes back to the driver
        emit({"event": "error", "session": session_id, "error": "%s: %s" % (type(e).__name__, e)})


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    sessions = {}
    pending = set()
    emit({"event": "ready"})
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        if cmd.get("op") == "quit":
            break
        # Each command runs on its own so that a waiting answer does not hold up candidates.
        task = asyncio.ensure_future(run(cmd, sessions))
        pending.add(task)
        task.add_done_callback(pending.discard)
    for s in list(sessions.values()):
        await s.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
