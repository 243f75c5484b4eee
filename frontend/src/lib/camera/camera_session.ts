// The session side of the camera preview: starts a device's stream through the back end,
// polls its signalling, answers its offer, restarts with back-off when the stream breaks, and
// reports one stage at a time. Every flow that resumes after a wait checks that its session,
// selection token and generation are still current, and otherwise drops its work.
import type { Invoke } from '$lib/service/commands';
import type { SignalEvent } from '$lib/service/contract/answers';
import { readCameraStreamStart, readSignalEvents } from '$lib/service/contract/readers';
export type { SignalEvent } from '$lib/service/contract/answers';

export type CameraStage =
  | 'idle'
  | 'starting'
  | 'waiting_for_offer'
  | 'negotiating'
  | 'live'
  | 'waiting_for_frames'
  | 'error';

export const EMPTY_POLL_PAUSE_MS = 150;
export const POLL_FAILURE_DELAYS_MS = [500];
export const RECOVERY_DELAYS_MS = [0, 500, 1000, 2000, 5000, 10000];
export const DISCONNECT_GRACE_MS = 8000;
export const STATS_PROBE_DELAY_MS = 1000;
export const STOP_ATTEMPTS = 3;
export const STOP_RETRY_MS = 100;

export const UNSUPPORTED_ANDROID =
  'This controller WebView does not expose WebRTC. Update Android System WebView or Chrome on the controller device.';
export const UNSUPPORTED_OTHER = 'This controller runtime does not expose WebRTC peer connections.';

export interface SessionDescriptionLike {
  type?: string | null;
  sdp?: string | null;
}
export interface IceCandidateLike {
  candidate: string;
  sdpMLineIndex?: number | null;
  sdpMid?: string | null;
}
export interface TrackLike {
  kind?: string;
  stop(): void;
}
export interface MediaStreamLike {
  getTracks(): TrackLike[];
  addTrack(track: TrackLike): void;
}
export interface StatsReportLike {
  forEach(fn: (report: Record<string, unknown>) => void): void;
}
export interface PeerConnectionLike {
  signalingState: string;
  connectionState: string;
  iceConnectionState?: string;
  iceGatheringState?: string;
  localDescription: SessionDescriptionLike | null;
  onicecandidate: ((e: { candidate: IceCandidateLike | null }) => void) | null;
  ontrack: ((e: { track?: TrackLike | null; streams?: MediaStreamLike[] }) => void) | null;
  onconnectionstatechange: (() => void) | null;
  onsignalingstatechange: (() => void) | null;
  oniceconnectionstatechange: (() => void) | null;
  onicegatheringstatechange: (() => void) | null;
  setRemoteDescription(d: SessionDescriptionLike): Promise<void>;
  createAnswer(): Promise<SessionDescriptionLike>;
  setLocalDescription(d: SessionDescriptionLike): Promise<void>;
  addIceCandidate(c: IceCandidateLike): Promise<void>;
  getStats(): Promise<StatsReportLike>;
  close(): void;
}

export interface CameraSessionDeps {
  invoke: Invoke;
  PeerConnection: (new (config?: Record<string, unknown>) => PeerConnectionLike) | null;
  makeStream: () => MediaStreamLike;
  randomUUID: () => string;
  now: () => number;
  userAgent: string;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  nextFrame: (fn: () => void) => void;
  log: (level: 'debug' | 'info' | 'error', event: string, text: string, fields: Record<string, unknown>) => void;
  logError: (message: string, ...details: unknown[]) => void;
}

// What the video element gives and takes.
export interface CameraView {
  setSource(stream: MediaStreamLike | null): void;
  frameSize(): { width: number; height: number } | null;
}

export interface CameraStatusReport {
  deviceId: string | null;
  sessionId: string | null;
  stage: CameraStage;
  isLive: boolean;
  hasVideoFrame: boolean;
  canInteract: boolean;
}

interface SessionRecord {
  sessionId: string;
  deviceId: string;
  start: Promise<{ status?: string; reason?: string | null } | null>;
  stop: Promise<boolean> | null;
}

type StartOutcome = 'started' | 'retry' | 'unsupported';

const CHANNEL_LOST = 'channel was disconnected due to a critical error';

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}
function failureReason(e: unknown): string {
  return errorText(e).includes(CHANNEL_LOST) ? 'webview_channel_lost' : 'error';
}

export function sdpSummary(sdp: string): { length: number; media_lines: number; codecs: string[] } {
  const lines = sdp.split(/\r?\n/);
  const codecs: string[] = [];
  let media = 0;
  for (const line of lines) {
    if (line.startsWith('m=')) media += 1;
    if (line.startsWith('a=rtpmap:')) {
      const field = line.split(' ')[1];
      if (field === undefined) continue;
      const name = field.split('/')[0].trim();
      if (name && !codecs.includes(name)) codecs.push(name);
    }
  }
  return { length: sdp.length, media_lines: media, codecs };
}

export function candidateSummary(candidate: string): { length: number; protocol: string; type: string } {
  const tokens = candidate.trim().split(/\s+/).filter((t) => t.length > 0);
  const typ = tokens.indexOf('typ');
  return {
    length: candidate.length,
    protocol: tokens[2] ?? 'unknown',
    type: typ >= 0 && typ + 1 < tokens.length ? tokens[typ + 1] : 'unknown'
  };
}

export interface VideoStats {
  codec: string;
  clock_rate: unknown;
  fmtp: unknown;
  frames_decoded: unknown;
  frame_width: unknown;
  frame_height: unknown;
}

// The first inbound video report with its codec.
export function videoStats(stats: StatsReportLike): VideoStats | null {
  const all: Record<string, unknown>[] = [];
  stats.forEach((r) => all.push(r));
  const inbound = all.find((r) => r.type === 'inbound-rtp' && (r.kind ?? r.mediaType) === 'video');
  if (!inbound) return null;
  const codec = all.find((r) => r.type === 'codec' && r.id === inbound.codecId);
  return {
    codec: (codec?.mimeType as string | undefined) ?? 'unknown',
    clock_rate: codec?.clockRate ?? null,
    fmtp: codec?.sdpFmtpLine ?? null,
    frames_decoded: inbound.framesDecoded ?? null,
    frame_width: inbound.frameWidth ?? null,
    frame_height: inbound.frameHeight ?? null
  };
}

export class CameraSession {
  stage: CameraStage = 'idle';
  errorText: string | null = null;
  sessionId: string | null = null;
  sessionDeviceId: string | null = null;
  frame: { width: number; height: number } | null = null;
  capturing = false;

  private readonly created: number;
  private record: SessionRecord | null = null;
  private pc: PeerConnectionLike | null = null;
  private remote: MediaStreamLike | null = null;
  private localIce = 0;
  private remoteIce = 0;
  private disconnectTimer: unknown = null;
  private selectionToken = 0;
  private pollGeneration = 0;
  private recoveryGeneration = 0;
  private destroyed = false;
  private tearingDown = false;
  private teardown: Promise<void> | null = null;
  private recovery: { token: number; done: Promise<void> } | null = null;
  private lastTarget: string | null | undefined = undefined;
  private statsReported = new WeakSet<PeerConnectionLike>();
  private targetId: string | null = null;

  constructor(
    private readonly deps: CameraSessionDeps,
    private readonly view: CameraView,
    private readonly onChange: () => void = () => {},
    private readonly selectedDeviceId: () => string | null = () => null
  ) {
    this.created = deps.now();
  }

  // --- public surface ---

  // The target device (already checked connected and camera-capable), or null.
  setTarget(deviceId: string | null): void {
    if (deviceId === this.lastTarget) return;
    this.lastTarget = deviceId;
    this.targetId = deviceId;
    void this.sync(deviceId);
  }

  destroy(): void {
    this.destroyed = true;
    this.pollGeneration += 1;
    this.recoveryGeneration += 1;
    this.selectionToken += 1;
    this.clearDisconnectTimer();
    if (this.sessionId || this.pc || this.remote) void this.runTeardown(true, 'idle');
  }

  status(): CameraStatusReport {
    const live = this.stage === 'live';
    return {
      deviceId: this.targetId,
      sessionId: this.sessionId,
      stage: this.stage,
      isLive: live,
      hasVideoFrame: this.frame !== null,
      canInteract: live && !!this.sessionId && !!this.targetId && this.frame !== null && !this.capturing
    };
  }

  // Reads the video's frame size again (loaded metadata, a new track).
  refreshFrameSize(): void {
    const size = this.view.frameSize();
    this.frame = size && size.width > 0 && size.height > 0 ? size : null;
    this.onChange();
  }

  // --- records ---

  private logStep(stage: string, reason: string, fields: Record<string, unknown> = {}): void {
    const level =
      reason === 'error' || reason === 'webview_channel_lost' || reason === 'webview_runtime_error'
        ? 'error'
        : ['poll', 'ice_local', 'ice_remote', 'invoke'].includes(stage)
          ? 'debug'
          : 'info';
    this.deps.log(level, 'frontend.camera_session', 'Camera session diagnostic', {
      ts_ms: Math.max(0, Math.round(this.deps.now() - this.created)),
      selected_device_id: this.selectedDeviceId(),
      session_device_id: this.sessionDeviceId,
      session_id: this.sessionId,
      stage,
      reason,
      ...fields
    });
  }

  private setStage(stage: CameraStage, error: string | null = null): void {
    this.stage = stage;
    this.errorText = error;
    this.onChange();
  }

  private current(sessionId: string, deviceId: string, token: number): boolean {
    return (
      !this.destroyed &&
      !this.tearingDown &&
      this.sessionId === sessionId &&
      this.sessionDeviceId === deviceId &&
      this.selectionToken === token
    );
  }

  private sleep(ms: number): Promise<void> {
    return new Promise((resolve) => {
      this.deps.setTimer(resolve, ms);
    });
  }

  private clearDisconnectTimer(): void {
    if (this.disconnectTimer !== null) this.deps.clearTimer(this.disconnectTimer);
    this.disconnectTimer = null;
  }

  // --- sync and start ---

  private async sync(deviceId: string | null): Promise<void> {
    this.selectionToken += 1;
    this.recoveryGeneration += 1;
    const token = this.selectionToken;
    this.clearDisconnectTimer();
    this.logStep('selection', 'requested', { action: 'sync_target_device', target_device_id: deviceId });
    if (!deviceId) {
      if (this.sessionDeviceId || this.sessionId || this.pc) await this.runTeardown(true, 'idle');
      else this.setStage('idle');
      return;
    }
    if (this.sessionDeviceId === deviceId && this.sessionId) return;
    if (this.sessionDeviceId || this.sessionId || this.pc || this.record) {
      await this.runTeardown(true, 'idle');
      if (this.destroyed || this.selectionToken !== token) return;
    }
    try {
      const outcome = await this.start(deviceId, token);
      if (outcome === 'retry' && this.selectionToken === token)
        void this.runRecovery(deviceId, token, 'Device rejected the camera stream start', false);
    } catch (e) {
      this.logStep('error', failureReason(e), { action: 'start_live_feed_failed', error: errorText(e) });
      void this.runRecovery(deviceId, token, 'Camera stream start failed: ' + errorText(e), true);
    }
  }

  private async start(deviceId: string, token: number): Promise<StartOutcome> {
    this.localIce = 0;
    this.remoteIce = 0;
    this.sessionDeviceId = deviceId;
    this.setStage('starting');
    this.logStep('start', 'requested', { action: 'start_live_feed', device_id: deviceId });
    if (!this.deps.PeerConnection) {
      this.logStep('start', 'error', { action: 'peer_connection_constructor_missing' });
      this.setStage('error', /android/i.test(this.deps.userAgent) ? UNSUPPORTED_ANDROID : UNSUPPORTED_OTHER);
      return 'unsupported';
    }
    const sessionId = this.deps.randomUUID();
    this.sessionId = sessionId;
    this.logStep('invoke', 'requested', { command: 'start_device_camera_stream', device_id: deviceId, session_id: sessionId });
    const call = this.deps.invoke('start_device_camera_stream', { deviceId, sessionId }).then(readCameraStreamStart);
    const record: SessionRecord = { sessionId, deviceId, start: call.then((r) => r ?? null, () => null), stop: null };
    this.record = record;
    const reply = await call;
    const rejected = reply?.status === 'rejected';
    this.logStep('invoke', rejected ? 'error' : 'success', {
      command: 'start_device_camera_stream',
      device_id: deviceId,
      session_id: sessionId,
      result_status: reply?.status ?? null,
      result_reason: reply?.reason ?? null
    });
    if (this.current(sessionId, deviceId, token)) {
      if (rejected) {
        this.logStep('start', 'error', { action: 'start_live_feed_rejected', reason: reply?.reason ?? null });
        return 'retry';
      }
      this.setStage('waiting_for_offer');
      this.deps.setTimer(() => {
        if (this.current(sessionId, deviceId, token)) void this.pollLoop(deviceId, sessionId, token);
      }, 0);
      return 'started';
    }
    if (!rejected) void this.deviceStop(record);
    return 'retry';
  }

  // --- polling and events ---

  private async pollLoop(deviceId: string, sessionId: string, token: number): Promise<void> {
    this.pollGeneration += 1;
    const generation = this.pollGeneration;
    let failures = 0;
    const live = () => this.current(sessionId, deviceId, token) && this.pollGeneration === generation;
    while (live()) {
      let events: SignalEvent[];
      try {
        events = readSignalEvents(await this.deps.invoke('poll_device_camera_stream_events', { deviceId, sessionId }));
      } catch (e) {
        if (!live()) return;
        failures += 1;
        const delay = POLL_FAILURE_DELAYS_MS[failures - 1];
        this.logStep('poll', failureReason(e), {
          action: 'poll_stream_events_failed',
          consecutive_failures: failures,
          retry_delay_ms: delay ?? null,
          error: errorText(e)
        });
        if (delay === undefined) {
          void this.runRecovery(deviceId, token, 'Camera stream event polling failed: ' + errorText(e), true);
          return;
        }
        await this.sleep(delay);
        continue;
      }
      failures = 0;
      if (!live()) return;
      if (events.length > 0) this.logStep('poll', 'success', { action: 'events_received', event_count: events.length });
      for (const event of events) {
        if (!live()) return;
        await this.handleEvent(event, deviceId, sessionId, token);
      }
      if (events.length === 0) await this.sleep(EMPTY_POLL_PAUSE_MS);
    }
  }

  private async handleEvent(event: SignalEvent, deviceId: string, sessionId: string, token: number): Promise<void> {
    if (event.kind === 'offer' && event.offer) await this.onOffer(event.offer, deviceId, sessionId, token);
    else if (event.kind === 'ice_candidate' && event.candidate) await this.onRemoteCandidate(event.candidate, sessionId, deviceId, token);
    else if (event.kind === 'state' && event.state) this.onState(event.state, deviceId, sessionId, token);
  }

  private async onOffer(
    offer: { sdp_type: string; sdp: string },
    deviceId: string,
    sessionId: string,
    token: number
  ): Promise<void> {
    if (!this.current(sessionId, deviceId, token)) return;
    try {
      const pc = this.peerConnection(deviceId, sessionId, token);
      const type = ['offer', 'pranswer', 'answer', 'rollback'].includes(offer.sdp_type) ? offer.sdp_type : null;
      this.logStep('offer', 'requested', {
        action: 'offer_event_received',
        sdp_type: offer.sdp_type,
        rtc_sdp_type: type,
        signaling_state: pc.signalingState,
        summary: sdpSummary(offer.sdp)
      });
      if (type !== 'offer') throw new Error('Expected a remote WebRTC offer but received ' + type);
      this.setStage('negotiating');
      await pc.setRemoteDescription({ type, sdp: offer.sdp });
      this.logStep('offer', 'success', { action: 'set_remote_description', signaling_state: pc.signalingState });
      await this.answer(pc, deviceId, sessionId, token);
    } catch (e) {
      this.logStep('offer', failureReason(e), { action: 'offer_handling_failed', error: errorText(e) });
      void this.runRecovery(deviceId, token, 'WebRTC negotiation failed: ' + errorText(e), true);
    }
  }

  private async answer(pc: PeerConnectionLike, deviceId: string, sessionId: string, token: number): Promise<void> {
    if (!this.current(sessionId, deviceId, token)) return;
    this.logStep('answer', 'requested', { action: 'create_local_answer', signaling_state: pc.signalingState });
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
    const local = pc.localDescription;
    if (!local?.sdp) throw new Error('Missing local WebRTC answer SDP');
    this.logStep('answer', 'success', { action: 'set_local_description', summary: sdpSummary(local.sdp) });
    this.logStep('invoke', 'requested', { command: 'submit_device_camera_stream_answer', device_id: deviceId, session_id: sessionId });
    const accepted = await this.deps.invoke('submit_device_camera_stream_answer', {
      deviceId,
      sessionId,
      answer: { sdp_type: local.type ?? 'answer', sdp: local.sdp }
    });
    this.logStep('invoke', accepted === true ? 'success' : 'error', {
      command: 'submit_device_camera_stream_answer',
      device_id: deviceId,
      session_id: sessionId,
      accepted
    });
    if (accepted !== true) throw new Error('Device rejected the WebRTC answer');
  }

  private async onRemoteCandidate(
    c: { candidate: string; sdp_m_line_index: number; sdp_mid: string | null },
    sessionId: string,
    deviceId: string,
    token: number
  ): Promise<void> {
    if (!this.current(sessionId, deviceId, token) || !this.pc) return;
    this.remoteIce += 1;
    this.logStep('ice_remote', 'requested', {
      action: 'add_remote_ice',
      remote_ice_count: this.remoteIce,
      summary: candidateSummary(c.candidate)
    });
    try {
      await this.pc.addIceCandidate({ candidate: c.candidate, sdpMLineIndex: c.sdp_m_line_index, sdpMid: c.sdp_mid });
      this.logStep('ice_remote', 'success', { action: 'add_remote_ice_complete', remote_ice_count: this.remoteIce });
    } catch (e) {
      this.logStep('ice_remote', 'error', { action: 'add_remote_ice_failed', error: errorText(e) });
    }
  }

  private onState(state: { status: string; reason: string | null }, deviceId: string, sessionId: string, token: number): void {
    if (!this.current(sessionId, deviceId, token)) return;
    this.logStep('state_event', 'success', { state: state.status });
    switch (state.status) {
      case 'starting':
        this.setStage('starting');
        break;
      case 'waiting_for_answer':
        this.setStage('negotiating');
        break;
      case 'streaming':
        this.setStage('live');
        break;
      case 'waiting_for_frames':
        this.setStage('waiting_for_frames');
        break;
      case 'closed':
        void this.runRecovery(deviceId, token, 'Device closed the camera stream', false);
        break;
      case 'failed':
        this.logStep('state_event', 'error', { state: 'failed', reason: state.reason });
        void this.runRecovery(deviceId, token, state.reason ?? 'Device reported a failed camera stream', false);
        break;
    }
  }

  // --- the peer connection ---

  private peerConnection(deviceId: string, sessionId: string, token: number): PeerConnectionLike {
    if (this.pc) return this.pc;
    const Ctor = this.deps.PeerConnection;
    if (!Ctor) throw new Error(/android/i.test(this.deps.userAgent) ? UNSUPPORTED_ANDROID : UNSUPPORTED_OTHER);
    if (!this.remote) this.remote = this.deps.makeStream();
    this.view.setSource(this.remote);
    const pc = new Ctor({});
    this.pc = pc;
    this.logStep('connection', 'success', { action: 'peer_connection_created', device_id: deviceId, session_id: sessionId });
    pc.onsignalingstatechange = () =>
      this.logStep('connection', 'success', { action: 'signaling_state_change', signaling_state: pc.signalingState });
    pc.oniceconnectionstatechange = () =>
      this.logStep('connection', 'success', { action: 'ice_connection_state_change', ice_connection_state: pc.iceConnectionState });
    pc.onicegatheringstatechange = () =>
      this.logStep('connection', 'success', { action: 'ice_gathering_state_change', ice_gathering_state: pc.iceGatheringState });
    pc.ontrack = (e) => {
      if (this.pc !== pc || !this.current(sessionId, deviceId, token)) return;
      if (e.streams && e.streams.length > 0) {
        this.remote = e.streams[0];
      } else if (this.remote && e.track) {
        this.remote.addTrack(e.track);
      }
      this.view.setSource(this.remote);
      this.deps.nextFrame(() => this.refreshFrameSize());
      if (this.stage !== 'waiting_for_frames') this.setStage('live');
      this.logStep('connection', 'success', { action: 'remote_track_received', track_kind: e.track?.kind ?? 'unknown' });
      this.deps.setTimer(() => void this.statsProbe(pc), STATS_PROBE_DELAY_MS);
    };
    pc.onicecandidate = (e) => {
      const c = e.candidate;
      if (!c || !this.current(sessionId, deviceId, token)) return;
      this.localIce += 1;
      this.logStep('ice_local', 'requested', {
        action: 'send_local_ice',
        local_ice_count: this.localIce,
        summary: candidateSummary(c.candidate ?? '')
      });
      this.deps
        .invoke('add_device_camera_stream_ice_candidate', {
          deviceId,
          sessionId,
          candidate: { candidate: c.candidate, sdp_m_line_index: c.sdpMLineIndex ?? 0, sdp_mid: c.sdpMid ?? null }
        })
        .then(
          () => this.logStep('ice_local', 'success', { action: 'send_local_ice_complete' }),
          (err) => this.logStep('ice_local', failureReason(err), { action: 'send_local_ice_failed', error: errorText(err) })
        );
    };
    pc.onconnectionstatechange = () => {
      const state = pc.connectionState;
      this.logStep('connection', 'success', { action: 'connection_state_change', connection_state: state });
      if (state !== 'disconnected') this.clearDisconnectTimer();
      if (state === 'connected') void this.statsProbe(pc);
      if (state === 'disconnected') {
        this.clearDisconnectTimer();
        this.disconnectTimer = this.deps.setTimer(() => {
          this.disconnectTimer = null;
          if (this.pc === pc && pc.connectionState === 'disconnected' && this.current(sessionId, deviceId, token))
            void this.runRecovery(deviceId, token, 'WebRTC connection remained disconnected', true);
        }, DISCONNECT_GRACE_MS);
      }
      if (state === 'failed') void this.runRecovery(deviceId, token, 'WebRTC connection failed', true);
    };
    return pc;
  }

  private async statsProbe(pc: PeerConnectionLike): Promise<void> {
    if (this.statsReported.has(pc)) return;
    try {
      const stats = videoStats(await pc.getStats());
      if (!stats || this.statsReported.has(pc)) return;
      this.statsReported.add(pc);
      this.logStep('connection', 'success', { action: 'negotiated_video_stats', ...stats });
    } catch (e) {
      this.logStep('connection', 'error', { action: 'negotiated_video_stats_failed', error: errorText(e) });
    }
  }

  // The current connection's inbound video statistics, read afresh (null without a connection
  // or before any video arrived).
  async readVideoStats(): Promise<VideoStats | null> {
    const pc = this.pc;
    return pc ? videoStats(await pc.getStats()) : null;
  }

  // --- stop, teardown, recovery ---

  private deviceStop(record: SessionRecord): Promise<boolean> {
    if (record.stop) return record.stop;
    record.stop = (async () => {
      const started = await record.start;
      if (started?.status === 'rejected') return true;
      for (let attempt = 1; attempt <= STOP_ATTEMPTS; attempt += 1) {
        const fields = { command: 'stop_device_camera_stream', device_id: record.deviceId, session_id: record.sessionId, attempt };
        this.logStep('invoke', 'requested', fields);
        try {
          const stopped = await this.deps.invoke('stop_device_camera_stream', {
            deviceId: record.deviceId,
            sessionId: record.sessionId
          });
          this.logStep('invoke', stopped === true ? 'success' : 'error', { ...fields, stopped });
          if (stopped === true) return true;
        } catch (e) {
          this.logStep('invoke', failureReason(e), { ...fields, error: errorText(e) });
        }
        if (attempt < STOP_ATTEMPTS) await this.sleep(STOP_RETRY_MS);
      }
      this.deps.logError('Device did not confirm camera stream stop for session ' + record.sessionId);
      return false;
    })();
    return record.stop;
  }

  private runTeardown(notify: boolean, next: CameraStage): Promise<void> {
    if (this.teardown) return this.teardown;
    this.teardown = (async () => {
      this.tearingDown = true;
      try {
        this.logStep('teardown', 'requested', { action: 'stop_session_begin', notify_device: notify });
        this.pollGeneration += 1;
        this.clearDisconnectTimer();
        const record = this.record;
        this.record = null;
        this.sessionId = null;
        this.sessionDeviceId = null;
        const pc = this.pc;
        const stream = this.remote;
        this.pc = null;
        this.remote = null;
        this.view.setSource(null);
        this.frame = null;
        stream?.getTracks().forEach((t) => t.stop());
        if (pc) {
          pc.ontrack = null;
          pc.onicecandidate = null;
          pc.onconnectionstatechange = null;
          try {
            pc.close();
          } catch {
            // A closed connection stays closed.
          }
        }
        if (notify && record) await this.deviceStop(record);
        this.setStage(next);
        this.logStep('teardown', 'success', { action: 'stop_session_complete' });
      } finally {
        this.tearingDown = false;
        this.teardown = null;
      }
    })();
    return this.teardown;
  }

  private runRecovery(deviceId: string, token: number, reason: string, notify: boolean): Promise<void> {
    if (this.destroyed || token !== this.selectionToken) return Promise.resolve();
    if (this.recovery && this.recovery.token === token) return this.recovery.done;
    const entry = { token, done: Promise.resolve() };
    this.recovery = entry;
    entry.done = (async () => {
      this.recoveryGeneration += 1;
      const generation = this.recoveryGeneration;
      const holds = () =>
        !this.destroyed && this.selectionToken === token && this.recoveryGeneration === generation && this.targetId === deviceId;
      let failure: string | null = null;
      try {
        this.logStep('connection', 'requested', { action: 'stream_recovery_begin', reason, notify_device: notify });
        this.setStage('starting');
        await this.runTeardown(notify, 'starting');
        for (let attempt = 1; holds(); attempt += 1) {
          const delay = RECOVERY_DELAYS_MS[Math.min(attempt, RECOVERY_DELAYS_MS.length) - 1];
          if (delay > 0) {
            this.logStep('connection', 'requested', { action: 'stream_recovery_wait', attempt, delay_ms: delay });
            await this.sleep(delay);
            if (!holds()) break;
          }
          this.setStage('starting');
          this.logStep('start', 'requested', { action: 'stream_recovery_attempt', attempt });
          try {
            const outcome = await this.start(deviceId, token);
            if (!holds()) break;
            if (outcome === 'started') {
              this.logStep('connection', 'success', { action: 'stream_recovery_complete', attempt });
              break;
            }
            if (outcome === 'unsupported') break;
            await this.runTeardown(false, 'starting');
          } catch (e) {
            this.logStep('start', failureReason(e), { action: 'stream_recovery_attempt_failed', attempt, error: errorText(e) });
            await this.runTeardown(true, 'starting');
          }
        }
      } catch (e) {
        failure = errorText(e);
      } finally {
        if (this.recovery === entry) this.recovery = null;
      }
      if (failure !== null) this.logStep('error', 'error', { action: 'stream_recovery_failed', error: failure });
    })();
    return entry.done;
  }
}
