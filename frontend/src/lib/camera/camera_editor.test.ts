import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BackgroundPreview, FOCUS_FAILED_TEXT, FocusSender, RuleFeedbackPanel, clampFocus, matchPatternFrom } from './camera_editor';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const timers = { setTimer: (fn: () => void, ms: number) => setTimeout(fn, ms), clearTimer: (t: unknown) => clearTimeout(t as ReturnType<typeof setTimeout>) };

describe('focus sent from a camera step', () => {
  it.each([
    [7.25, 7.25],
    [-3, 0],
    [25, 20],
    ['x', 10],
    [Number.NaN, 10]
  ])('clamps %s to %s', (input, expected) => expect(clampFocus(input)).toBe(expected));

  it('waits 250 ms after the last change and skips an unchanged rounded focus', async () => {
    const invoke = vi.fn(async () => null);
    const sender = new FocusSender(invoke as never, timers, vi.fn(), () => true);
    sender.changed('AABBCCDD', 5, true);
    await vi.advanceTimersByTimeAsync(200);
    sender.changed('AABBCCDD', 6, true);
    await vi.advanceTimersByTimeAsync(249);
    expect(invoke).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(invoke).toHaveBeenCalledWith('set_device_camera_focus', { deviceId: 'AABBCCDD', focus: 6 });
    sender.changed('AABBCCDD', 6.0001, true);
    await vi.advanceTimersByTimeAsync(300);
    expect(invoke).toHaveBeenCalledTimes(1);
    sender.changed('AABBCCDD', 6, false);
    await vi.advanceTimersByTimeAsync(300);
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["Device 'AABBCCDD' is not connected", true, false],
    ['focus motor busy', true, true],
    ['focus motor busy', false, false]
  ])('error %s (still connected: %s) shows a toast: %s', async (text, stillConnected, toast) => {
    let online = true;
    const show = vi.fn();
    const sender = new FocusSender(async () => Promise.reject(new Error(text)), timers, show, () => online);
    sender.changed('AABBCCDD', 1, true);
    online = stillConnected;
    await vi.advanceTimersByTimeAsync(250);
    if (toast) expect(show).toHaveBeenCalledWith(FOCUS_FAILED_TEXT);
    else expect(show).not.toHaveBeenCalled();
  });
});

describe('rule feedback panel', () => {
  const rules = [{ type: 'inside_box', class_id: 0 }];
  const event = (m: Record<string, unknown> = {}) => ({
    consumerId: 'c1',
    deviceId: 'AABBCCDD',
    rulesVersion: 1,
    ruleSatisfaction: [true],
    detectedClassIds: [0, 2],
    ...m
  });

  it('numbers rule sets, updates on change and applies only matching events', async () => {
    const invoke = vi.fn(async (command: string) => (command === 'start_camera_object_rule_feedback' ? 'c1' : null));
    const panel = new RuleFeedbackPanel(invoke as never, 'node-1', vi.fn());
    panel.set('AABBCCDD', rules, 0.5);
    await vi.advanceTimersByTimeAsync(0);
    expect(invoke).toHaveBeenCalledWith('start_camera_object_rule_feedback', {
      deviceId: 'AABBCCDD',
      nodeId: 'node-1',
      rules,
      minimumConfidence: 0.5,
      rulesVersion: 1
    });
    panel.event(event({ consumerId: 'other' }), true);
    expect(panel.satisfaction).toEqual([]);
    panel.event(event(), true);
    expect(panel.satisfaction).toEqual([true]);
    expect(panel.detected).toEqual([0, 2]);
    panel.set('AABBCCDD', rules, 0.5);
    expect(invoke).toHaveBeenCalledTimes(1);
    panel.set('AABBCCDD', rules, 0.6);
    expect(invoke).toHaveBeenLastCalledWith('update_camera_object_rule_feedback', {
      consumerId: 'c1',
      rules,
      minimumConfidence: 0.6,
      rulesVersion: 2
    });
    panel.event(event({ ruleSatisfaction: [false], detectedClassIds: [5] }), false);
    expect(panel.satisfaction).toEqual([true]);
    expect(panel.detected).toEqual([0, 2]);
    panel.close();
    expect(invoke).toHaveBeenLastCalledWith('stop_camera_object_rule_feedback', { consumerId: 'c1' });
  });

  it('stops a start that completes after the panel closed, and hides the expected errors', async () => {
    let release: (v: string) => void = () => {};
    const invoke = vi.fn((command: string) =>
      command === 'start_camera_object_rule_feedback' ? new Promise<string>((r) => (release = r)) : Promise.resolve(null)
    );
    const show = vi.fn();
    const panel = new RuleFeedbackPanel(invoke as never, 'n', show);
    panel.set('AABBCCDD', rules, 0.5);
    panel.close();
    release('late');
    await vi.advanceTimersByTimeAsync(0);
    expect(invoke).toHaveBeenLastCalledWith('stop_camera_object_rule_feedback', { consumerId: 'late' });

    const quiet = new RuleFeedbackPanel(async () => Promise.reject(new Error('Camera inference backend is not ready')), 'n', show);
    quiet.set('AABBCCDD', rules, 0.5);
    await vi.advanceTimersByTimeAsync(0);
    expect(show).not.toHaveBeenCalled();
  });
});

describe('captured patterns and background previews', () => {
  it('builds a named pattern from a capture', () => {
    const capture = {
      matcher_format: 'orb',
      matcher_data_base64: 'AQI=',
      template_width: 10,
      template_height: 8,
      source_frame_width: 640,
      source_frame_height: 480,
      source_bounds: { x: 1, y: 2, width: 10, height: 8 }
    };
    const polygon = { points: [{ x: 0, y: 0 }, { x: 1, y: 0 }, { x: 1, y: 1 }] };
    const p = matchPatternFrom({ deviceId: 'AABBCCDD', selectionPolygon: polygon, capture }, 2, 'p-1', '2026-01-01T00:00:00Z');
    expect(p).toMatchObject({ id: 'p-1', name: 'Pattern 3', matcher_format: 'orb', device_id: 'AABBCCDD', selection_polygon: polygon });
  });

  it('drops the answer of an older path and logs a failure', async () => {
    const answers: Record<string, (v: unknown) => void> = {};
    const invoke = vi.fn((_c: string, args: Record<string, unknown>) => new Promise((r) => (answers[args.path as string] = r)));
    const log = vi.fn();
    const preview = new BackgroundPreview(invoke as never, log);
    const first = preview.set(' /a.png ');
    const second = preview.set('/b.mp4');
    answers['/b.mp4']('http://127.0.0.1:1/preview/b');
    answers['/a.png']('http://127.0.0.1:1/preview/a');
    await Promise.all([first, second]);
    expect(preview.url).toBe('http://127.0.0.1:1/preview/b');
    const failing = new BackgroundPreview(async () => Promise.reject(new Error('File path is empty')), log);
    await failing.set('/x.png');
    expect(failing.url).toBeNull();
    expect(log).toHaveBeenCalledWith('Failed to create story background preview:', expect.any(Error));
  });
});
