import { beforeEach, describe, expect, it } from 'vitest';
import { app_store } from './state.svelte';
import {
  applyRuntimeStatuses,
  consoleClock,
  estimateClockOffset,
  hideStaleTimerPreviews,
  raiseTimerPreviewMinimumRevision
} from './workflow_runtime_sync.svelte';

const status = (revision: number, sampledAtMs: number, runId = 'r1') => ({
  experienceId: 'e1',
  runId,
  state: 'running',
  sourceDeviceId: null,
  timerSnapshot: { revision, sampledAtMs, timers: [] }
});
const preview = () => app_store.timerPreviews.e1 as { revision: number; sampledAtMs: number } | undefined;

beforeEach(() => {
  app_store.timerPreviews = {};
  app_store.workflowRuntimes = [];
});

describe('timer preview', () => {
  it.each([
    ['a newer revision replaces', status(3, 100), status(4, 50), 4, 50],
    ['an older revision is dropped', status(4, 100), status(3, 200), 4, 100],
    ['the same revision sampled earlier is dropped', status(4, 100), status(4, 90), 4, 100],
    ['the same revision sampled later replaces', status(4, 100), status(4, 120), 4, 120]
  ])('%s', (_, first, second, revision, sampled) => {
    applyRuntimeStatuses([first], 0);
    applyRuntimeStatuses([second], 0);
    expect(preview()).toMatchObject({ revision, sampledAtMs: sampled });
  });

  it('waits for the minimum revision a run event announced', () => {
    raiseTimerPreviewMinimumRevision('e1', 'r9', 7);
    applyRuntimeStatuses([status(6, 100, 'r9')], 0);
    expect(preview()).toBeUndefined();
    applyRuntimeStatuses([status(7, 100, 'r9')], 0);
    expect(preview()?.revision).toBe(7);
  });

  it('hides a preview 3000 ms after the answer that brought it', () => {
    applyRuntimeStatuses([status(1, 100)], 1000);
    hideStaleTimerPreviews(3999);
    expect(preview()).toBeDefined();
    hideStaleTimerPreviews(4000);
    expect(preview()).toBeUndefined();
  });

  it('estimates the clock offset from the midpoint of the call', () => {
    estimateClockOffset([status(1, 10_500)], 1000, 2000);
    expect(consoleClock.offsetMs).toBe(9000);
  });
});
