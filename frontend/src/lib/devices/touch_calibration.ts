// The touch calibration dialog's capture: samples of one point from distinct readings, checked
// against the sensor they started with, turned into the reading the device stores.
import { calibrationReading } from './device_rules';
import type { TouchSensorState } from './device_payloads';

export const POLL_PAUSE_MS = 150;
export const CAPTURE_DEADLINE_MS = 5000;
export const SAMPLES_PER_CAPTURE = 10;
export const TOUCH_POINTS = 6;

export type TouchState = TouchSensorState;

export const CHANGED_SENSOR =
  'The connected touch sensor changed during calibration. Capture both readings again with the intended sensor connected.';

export function checkState(state: TouchState | null): TouchState {
  if (state === null) throw new Error('The touch sensor is no longer connected.');
  if (state.points?.length !== TOUCH_POINTS || state.calibrations?.length !== TOUCH_POINTS)
    throw new Error('The touch sensor returned an unsupported number of points.');
  return state;
}

export interface CaptureDeps {
  read(): Promise<TouchState | null>;
  sleep(ms: number): Promise<void>;
  now(): number;
  current(): boolean; // still the newest capture of an open dialog
  progress(count: number): void;
}

export interface Capture {
  reading: number;
  sensorId: string;
  topologyVersion: number;
}

export async function capturePoint(point: number, kind: 'released' | 'touched', deps: CaptureDeps): Promise<Capture> {
  const first = checkState(await deps.read());
  const check = (s: TouchState) => {
    if (!deps.current()) throw new Error('Calibration was cancelled.');
    if (s.topology_version !== first.topology_version || s.sensor_id !== first.sensor_id) throw new Error(CHANGED_SENSOR);
  };
  check(first);
  const start = deps.now();
  const seen = new Set<number>();
  const samples: number[] = [];
  while (samples.length < SAMPLES_PER_CAPTURE && deps.now() - start < CAPTURE_DEADLINE_MS) {
    const s = checkState(await deps.read());
    check(s);
    if (!seen.has(s.sample_id)) {
      seen.add(s.sample_id);
      samples.push(s.points[point].filtered);
      deps.progress(samples.length);
    }
    if (samples.length < SAMPLES_PER_CAPTURE) await deps.sleep(POLL_PAUSE_MS);
  }
  if (samples.length < SAMPLES_PER_CAPTURE) throw new Error('Timed out while collecting touch sensor readings.');
  return {
    reading: calibrationReading(samples, kind),
    sensorId: first.sensor_id,
    topologyVersion: first.topology_version
  };
}
