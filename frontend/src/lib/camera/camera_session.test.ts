import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CameraSession,
  UNSUPPORTED_ANDROID,
  UNSUPPORTED_OTHER,
  candidateSummary,
  sdpSummary,
  type CameraSessionDeps,
  type IceCandidateLike,
  type MediaStreamLike,
  type PeerConnectionLike,
  type SignalEvent
} from './camera_session';

// A peer connection that answers every offer and reports what it was given.
class FakePeer implements PeerConnectionLike {
  static made: FakePeer[] = [];
  signalingState = 'stable';
  connectionState = 'new';
  localDescription: { type: string; sdp: string } | null = null;
  remote: { type?: string | null; sdp?: string | null } | null = null;
  added: IceCandidateLike[] = [];
  closed = false;
  onicecandidate: PeerConnectionLike['onicecandidate'] = null;
  ontrack: PeerConnectionLike['ontrack'] = null;
  onconnectionstatechange: (() => void) | null = null;
  onsignalingstatechange: (() => void) | null = null;
  oniceconnectionstatechange: (() => void) | null = null;
  onicegatheringstatechange: (() => void) | null = null;
  constructor() {
    FakePeer.made.push(this);
  }
  async setRemoteDescription(d: { type?: string | null; sdp?: string | null }) {
    this.remote = d;
    this.signalingState = 'have-remote-offer';
  }
  async createAnswer() {
    return { type: 'answer', sdp: 'v=0\r\nm=video 9\r\na=rtpmap:96 VP8/90000\r\n' };
  }
  async setLocalDescription(d: { type?: string | null; sdp?: string | null }) {
    this.localDescription = { type: d.type ?? 'answer', sdp: d.sdp ?? '' };
    this.signalingState = 'stable';
  }
  async addIceCandidate(c: IceCandidateLike) {
    this.added.push(c);
  }
  async getStats() {
    return { forEach: () => {} };
  }
  close() {
    this.closed = true;
  }
  setState(state: string) {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }
}

const stream = (): MediaStreamLike => ({ getTracks: () => [], addTrack: () => {} });
// Events as the back end writes them: every member, the kind's own set and the others null.
const signal = (e: Partial<SignalEvent> & Pick<SignalEvent, 'kind'>): SignalEvent => ({ offer: null, candidate: null, state: null, ...e });
const stateEvent = (status: string): SignalEvent => signal({ kind: 'state', state: { status, reason: null } });
const offerEvents = (): SignalEvent[] => [
  signal({ kind: 'offer', offer: { sdp_type: 'offer', sdp: 'v=0\r\nm=video 9\r\n' } }),
  signal({ kind: 'ice_candidate', candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdp_m_line_index: 0, sdp_mid: '0' } })
];

interface Harness {
  session: CameraSession;
  calls: { command: string; args: Record<string, unknown> }[];
  logs: { level: string; fields: Record<string, unknown> }[];
  errors: string[];
  polls: SignalEvent[][];
  answers: Record<string, (args: Record<string, unknown>) => unknown>;
}

function harness(overrides: Partial<CameraSessionDeps> = {}): Harness {
  let n = 0;
  const h: Harness = {
    session: null as unknown as CameraSession,
    calls: [],
    logs: [],
    errors: [],
    polls: [],
    answers: {
      start_device_camera_stream: () => ({ status: 'started', reason: null }),
      poll_device_camera_stream_events: () => h.polls.shift() ?? [],
      submit_device_camera_stream_answer: () => true,
      add_device_camera_stream_ice_candidate: () => true,
      stop_device_camera_stream: () => true
    }
  };
  const deps: CameraSessionDeps = {
    invoke: (async (command: string, args: Record<string, unknown>) => {
      h.calls.push({ command, args });
      const answer = h.answers[command]?.(args);
      if (answer instanceof Error) throw answer;
      return answer;
    }) as never,
    PeerConnection: FakePeer as unknown as CameraSessionDeps['PeerConnection'],
    makeStream: stream,
    randomUUID: () => `session-${++n}`,
    now: () => Date.now(),
    userAgent: 'QtWebEngine',
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    nextFrame: (fn) => setTimeout(fn, 0),
    log: (level, _event, _text, fields) => h.logs.push({ level, fields }),
    logError: (message) => h.errors.push(message),
    ...overrides
  };
  h.session = new CameraSession(deps, { setSource: () => {}, frameSize: () => ({ width: 640, height: 480 }) });
  return h;
}

const commands = (h: Harness, name: string) => h.calls.filter((c) => c.command === name);
const actions = (h: Harness) => h.logs.map((l) => l.fields.action).filter(Boolean);

beforeEach(() => {
  vi.useFakeTimers();
  FakePeer.made = [];
});
afterEach(() => {
  vi.useRealTimers();
});

describe('stages of one session', () => {
  it('starts, answers the offer, relays candidates and goes live on a track', async () => {
    const h = harness();
    h.polls.push(offerEvents());
    h.session.setTarget('AABBCCDD');
    await vi.advanceTimersByTimeAsync(1);
    expect(commands(h, 'start_device_camera_stream')[0].args).toEqual({ deviceId: 'AABBCCDD', sessionId: 'session-1' });
    expect(h.session.stage).toBe('negotiating');
    const answer = commands(h, 'submit_device_camera_stream_answer')[0].args;
    expect(answer.answer).toEqual({ sdp_type: 'answer', sdp: 'v=0\r\nm=video 9\r\na=rtpmap:96 VP8/90000\r\n' });
    const pc = FakePeer.made[0];
    expect(pc.added[0]).toEqual({ candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host', sdpMLineIndex: 0, sdpMid: '0' });
    pc.onicecandidate?.({ candidate: { candidate: 'candidate:2 1 udp 1 10.0.0.1 5 typ host' } });
    await vi.advanceTimersByTimeAsync(1);
    expect(commands(h, 'add_device_camera_stream_ice_candidate')[0].args.candidate).toEqual({
      candidate: 'candidate:2 1 udp 1 10.0.0.1 5 typ host',
      sdp_m_line_index: 0,
      sdp_mid: null
    });
    pc.ontrack?.({ track: { kind: 'video', stop: () => {} }, streams: [stream()] });
    await vi.advanceTimersByTimeAsync(1);
    expect(h.session.stage).toBe('live');
    expect(h.session.status().canInteract).toBe(true);
    h.session.destroy();
  });

  it('keeps waiting_for_frames over a later track until the device streams', async () => {
    const h = harness();
    h.polls.push([...offerEvents(), stateEvent('waiting_for_frames')]);
    h.session.setTarget('AABBCCDD');
    await vi.advanceTimersByTimeAsync(1);
    expect(h.session.stage).toBe('waiting_for_frames');
    FakePeer.made[0].ontrack?.({ track: { kind: 'video', stop: () => {} } });
    expect(h.session.stage).toBe('waiting_for_frames');
    h.polls.push([stateEvent('streaming')]);
    await vi.advanceTimersByTimeAsync(200);
    expect(h.session.stage).toBe('live');
    h.session.destroy();
  });

  it('pauses 150 ms after an empty poll', async () => {
    const h = harness();
    h.session.setTarget('AABBCCDD');
    await vi.advanceTimersByTimeAsync(1);
    const after = commands(h, 'poll_device_camera_stream_events').length;
    await vi.advanceTimersByTimeAsync(140);
    expect(commands(h, 'poll_device_camera_stream_events').length).toBe(after);
    await vi.advanceTimersByTimeAsync(20);
    expect(commands(h, 'poll_device_camera_stream_events').length).toBe(after + 1);
    h.session.destroy();
  });

  it.each([
    ['Mozilla/5.0 (Linux; Android 12) QtWebEngine', UNSUPPORTED_ANDROID],
    ['QtWebEngine/6.4', UNSUPPORTED_OTHER]
  ])('has a final error without a peer connection constructor (%s)', async (ua, text) => {
    const h = harness({ PeerConnection: null, userAgent: ua });
    h.session.setTarget('AABBCCDD');
    await vi.advanceTimersByTimeAsync(20000);
    expect(h.session.stage).toBe('error');
    expect(h.session.errorText).toBe(text);
    expect(h.calls).toEqual([]);
  });
});

describe('failures and the recovery ladder', () => {
  it('retries a failed poll after 500 ms, then recovers with a new session', async () => {
    const h = harness();
    h.answers.poll_device_camera_stream_events = () => new Error('the request exceeded its deadline');
    h.session.setTarget('AABBCCDD');
    await vi.advanceTimersByTimeAsync(0);
    expect(commands(h, 'poll_device_camera_stream_events').length).toBe(1);
    await vi.advanceTimersByTimeAsync(499);
    expect(commands(h, 'poll_device_camera_stream_events').length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(commands(h, 'poll_device_camera_stream_events').length).toBe(2);
    await vi.advanceTimersByTimeAsync(300);
    // The broken session was stopped and the first attempt started at once with a new ID.
    expect(commands(h, 'stop_device_camera_stream')[0].args.sessionId).toBe('session-1');
    expect(commands(h, 'start_device_camera_stream').map((c) => c.args.sessionId)).toEqual(['session-1', 'session-2']);
    h.session.destroy();
  });

  it('waits 500, 1000, 2000, 5000 and then 10000 ms between rejected starts', async () => {
    const h = harness();
    h.answers.start_device_camera_stream = () => ({ status: 'rejected', reason: 'busy' });
    h.session.setTarget('AABBCCDD');
    const starts = () => commands(h, 'start_device_camera_stream').length;
    await vi.advanceTimersByTimeAsync(0);
    expect(starts()).toBe(2); // the first start, then attempt 1 at once
    for (const [delay, total] of [[500, 3], [1000, 4], [2000, 5], [5000, 6], [10000, 7], [10000, 8]] as const) {
      await vi.advanceTimersByTimeAsync(delay - 1);
      expect(starts()).toBe(total - 1);
      await vi.advanceTimersByTimeAsync(1);
      expect(starts()).toBe(total);
    }
    expect(commands(h, 'stop_device_camera_stream')).toEqual([]);
    h.session.destroy();
  });

  it('records a false answer reply as a negotiation failure', async () => {
    const h = harness();
    h.answers.submit_device_camera_stream_answer = () => false;
    h.polls.push(offerEvents());
    h.session.setTarget('AABBCCDD');
    await vi.advanceTimersByTimeAsync(1);
    const begin = h.logs.find((l) => l.fields.action === 'stream_recovery_begin');
    expect(begin?.fields.reason).toBe('WebRTC negotiation failed: Device rejected the WebRTC answer');
    h.session.destroy();
  });

  it('recovers after 8000 ms disconnected, not before, and not when it reconnects', async () => {
    const h = harness();
    h.polls.push(offerEvents());
    h.session.setTarget('AABBCCDD');
    await vi.advanceTimersByTimeAsync(1);
    const pc = FakePeer.made[0];
    pc.setState('disconnected');
    await vi.advanceTimersByTimeAsync(5000);
    pc.setState('connected');
    await vi.advanceTimersByTimeAsync(5000);
    expect(actions(h)).not.toContain('stream_recovery_begin');
    pc.setState('disconnected');
    await vi.advanceTimersByTimeAsync(7999);
    expect(actions(h)).not.toContain('stream_recovery_begin');
    await vi.advanceTimersByTimeAsync(1);
    expect(h.logs.find((l) => l.fields.action === 'stream_recovery_begin')?.fields.reason).toBe(
      'WebRTC connection remained disconnected'
    );
    h.session.destroy();
  });

  it('tries the stop three times, 100 ms apart, then gives up with an error', async () => {
    const h = harness();
    h.answers.stop_device_camera_stream = () => false;
    h.session.setTarget('AABBCCDD');
    await vi.advanceTimersByTimeAsync(1);
    h.session.setTarget(null);
    await vi.advanceTimersByTimeAsync(1);
    expect(commands(h, 'stop_device_camera_stream').length).toBe(1);
    await vi.advanceTimersByTimeAsync(200);
    expect(commands(h, 'stop_device_camera_stream').length).toBe(3);
    expect(h.errors).toEqual(['Device did not confirm camera stream stop for session session-1']);
    expect(h.session.stage).toBe('idle');
  });
});

describe('targets and generations', () => {
  it('stops device A before starting B, and stops a start of A that answers late', async () => {
    const h = harness();
    let release: (v: unknown) => void = () => {};
    h.answers.start_device_camera_stream = (args) =>
      args.deviceId === 'AAAA0001' ? new Promise((r) => (release = r)) : { status: 'started', reason: null };
    h.session.setTarget('AAAA0001');
    await vi.advanceTimersByTimeAsync(1);
    h.session.setTarget('BBBB0002');
    await vi.advanceTimersByTimeAsync(1);
    release({ status: 'started', reason: null });
    await vi.advanceTimersByTimeAsync(1);
    const order = h.calls.filter((c) => c.command !== 'poll_device_camera_stream_events').map((c) => `${c.command}:${c.args.deviceId}`);
    expect(order.indexOf('stop_device_camera_stream:AAAA0001')).toBeLessThan(order.indexOf('start_device_camera_stream:BBBB0002'));
    expect(h.session.sessionDeviceId).toBe('BBBB0002');
    h.session.destroy();
  });

  it('leaves nothing running after unmount during a negotiation', async () => {
    const h = harness();
    h.polls.push(offerEvents());
    h.session.setTarget('AABBCCDD');
    await vi.advanceTimersByTimeAsync(1);
    h.session.destroy();
    await vi.advanceTimersByTimeAsync(1);
    expect(commands(h, 'stop_device_camera_stream').length).toBe(1);
    const before = h.calls.length;
    await vi.advanceTimersByTimeAsync(60000);
    expect(h.calls.length).toBe(before);
    expect(FakePeer.made[0].closed).toBe(true);
  });

  it('a device reporting closed recovers without a device stop', async () => {
    const h = harness();
    h.polls.push([stateEvent('closed')]);
    h.session.setTarget('AABBCCDD');
    await vi.advanceTimersByTimeAsync(1);
    expect(h.logs.find((l) => l.fields.action === 'stream_recovery_begin')?.fields.notify_device).toBe(false);
    expect(commands(h, 'stop_device_camera_stream')).toEqual([]);
    h.session.destroy();
  });
});

describe('front-end summaries', () => {
  it('summarise SDP and candidates without their text', () => {
    const sdp = 'v=0\r\nm=video 9\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 VP8/90000\n';
    expect(sdpSummary(sdp)).toEqual({
      length: sdp.length,
      media_lines: 1,
      codecs: ['VP8']
    });
    expect(candidateSummary(' candidate:1 1 udp 5 1.2.3.4 9 typ srflx ')).toEqual({ length: 41, protocol: 'udp', type: 'srflx' });
    expect(candidateSummary('')).toEqual({ length: 0, protocol: 'unknown', type: 'unknown' });
  });
});
