// What the workflow editor's camera steps do with the camera commands: the focus sent to the
// device, the live rule feedback of a camera-object step, the captured match pattern, and the
// preview URL of a story or hint background.

import type { Invoke } from '$lib/service/commands';
import type { TemplateCapture } from '$lib/service/contract/answers';
import type { RuleFeedbackEvent } from '$lib/service/events';
export type { TemplateCapture } from '$lib/service/contract/answers';
export type { Invoke };

export const FOCUS_DEBOUNCE_MS = 250;
export const FOCUS_FAILED_TEXT = 'Failed to update camera focus.';
export const CAPTURE_FAILED_TEXT = 'Failed to capture camera template.';

export function clampFocus(value: unknown): number {
  const n = typeof value === 'number' && Number.isFinite(value) ? value : 10;
  return Math.min(20, Math.max(0, n));
}

const quietFocusError = (text: string) => text.includes('is not available') || text.includes('is not connected');

interface Timers {
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

// Sends the node's focus 250 ms after its device or focus last changed, once per
// (device, focus rounded to three decimals).
export class FocusSender {
  private timer: unknown = null;
  private last: string | null = null;

  constructor(
    private readonly invoke: Invoke,
    private readonly timers: Timers,
    private readonly showError: (text: string) => void,
    private readonly connected: (deviceId: string) => boolean
  ) {}

  // Called on every change of the node; `enabled` is the node's "Apply focus to device".
  changed(deviceId: string | null, focus: unknown, enabled: boolean): void {
    if (this.timer !== null) this.timers.clearTimer(this.timer);
    this.timer = null;
    if (!enabled || !deviceId || !this.connected(deviceId)) return;
    const value = clampFocus(focus);
    this.timer = this.timers.setTimer(() => {
      this.timer = null;
      const key = `${deviceId}|${value.toFixed(3)}`;
      if (key === this.last) return;
      this.last = key;
      this.invoke('set_device_camera_focus', { deviceId, focus: value }).catch((e: unknown) => {
        const text = e instanceof Error ? e.message : String(e);
        if (quietFocusError(text) || !this.connected(deviceId)) return;
        this.showError(FOCUS_FAILED_TEXT);
      });
    }, FOCUS_DEBOUNCE_MS);
  }

  dispose(): void {
    if (this.timer !== null) this.timers.clearTimer(this.timer);
    this.timer = null;
  }
}

const quietFeedbackError = (text: string) =>
  ['is not available', 'is not connected', 'is not active', 'backend is not ready'].some((t) => text.includes(t));

// One consumer per open panel: started for the selected connected camera device, updated on
// every change of the rules or the minimum confidence, stopped when the device changes or
// the panel closes.
export class RuleFeedbackPanel {
  version = 0;
  consumerId: string | null = null;
  satisfaction: boolean[] = [];
  detected: number[] = [];
  private seen: string | null = null;
  private deviceId: string | null = null;
  private rules: unknown[] = [];
  private confidence = 0.5;
  private generation = 0;
  private closed = false;

  constructor(
    private readonly invoke: Invoke,
    private readonly nodeId: string,
    private readonly showError: (text: string) => void,
    private readonly onChange: () => void = () => {}
  ) {}

  // The panel's inputs; `deviceId` null while no connected camera device is selected.
  set(deviceId: string | null, rules: unknown[], minimumConfidence: number): void {
    if (this.closed) return;
    const key = JSON.stringify(rules) + '|' + String(minimumConfidence);
    const changed = key !== this.seen;
    if (changed) {
      this.version += 1;
      this.seen = key;
    }
    this.rules = rules;
    this.confidence = minimumConfidence;
    if (deviceId !== this.deviceId) {
      this.stopCurrent();
      this.deviceId = deviceId;
      if (deviceId) void this.start(deviceId);
      return;
    }
    if (changed && this.consumerId) {
      this.invoke('update_camera_object_rule_feedback', {
        consumerId: this.consumerId,
        rules: this.rules,
        minimumConfidence: this.confidence,
        rulesVersion: this.version
      }).catch((e: unknown) => this.report(e));
    }
  }

  // The event "camera-object-rule-feedback"; `framesShown` while the live preview shows frames.
  event(e: RuleFeedbackEvent, framesShown: boolean): void {
    if (!this.consumerId || e.consumerId !== this.consumerId || e.deviceId !== this.deviceId) return;
    if (framesShown) this.detected = e.detectedClassIds;
    if (e.rulesVersion === this.version) this.satisfaction = e.ruleSatisfaction;
    this.onChange();
  }

  close(): void {
    this.closed = true;
    this.stopCurrent();
  }

  private async start(deviceId: string): Promise<void> {
    const generation = ++this.generation;
    try {
      const id = (await this.invoke('start_camera_object_rule_feedback', {
        deviceId,
        nodeId: this.nodeId,
        rules: this.rules,
        minimumConfidence: this.confidence,
        rulesVersion: this.version
      })) as string;
      if (generation !== this.generation || this.closed) {
        void this.invoke('stop_camera_object_rule_feedback', { consumerId: id }).catch(() => {});
        return;
      }
      this.consumerId = id;
      this.onChange();
    } catch (e) {
      if (generation === this.generation) this.report(e);
    }
  }

  private stopCurrent(): void {
    this.generation += 1;
    const id = this.consumerId;
    this.consumerId = null;
    this.satisfaction = [];
    this.detected = [];
    if (id) void this.invoke('stop_camera_object_rule_feedback', { consumerId: id }).catch(() => {});
  }

  private report(e: unknown): void {
    const text = e instanceof Error ? e.message : String(e);
    if (!quietFeedbackError(text)) this.showError(text);
  }
}

// A new named match pattern of a camera sensor step from one capture.
export function matchPatternFrom(
  capture: { deviceId: string; selectionPolygon: { points: { x: number; y: number }[] }; capture: TemplateCapture },
  existing: number,
  id: string,
  now: string
): Record<string, unknown> {
  return {
    id,
    name: `Pattern ${existing + 1}`,
    ...capture.capture,
    device_id: capture.deviceId,
    selection_polygon: capture.selectionPolygon,
    created_at: now,
    updated_at: now
  };
}

// Asks for the preview URL of the latest background path and drops answers for older ones.
export class BackgroundPreview {
  url: string | null = null;
  private requested: string | null = null;

  constructor(
    private readonly invoke: Invoke,
    private readonly logError: (message: string, error: unknown) => void,
    private readonly onChange: () => void = () => {}
  ) {}

  async set(path: string | null | undefined): Promise<void> {
    const trimmed = (path ?? '').trim();
    this.requested = trimmed;
    if (!trimmed) {
      this.url = null;
      this.onChange();
      return;
    }
    try {
      const url = (await this.invoke('get_media_preview_url', { path: trimmed })) as string;
      if (this.requested !== trimmed) return;
      this.url = url;
    } catch (e) {
      if (this.requested !== trimmed) return;
      this.url = null;
      this.logError('Failed to create story background preview:', e);
    }
    this.onChange();
  }
}
