import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createHistory, HISTORY_TIMEOUT_MS, timedOut, type HistoryStateShape } from './history_store';

const meta = (id: string) => ({ revision_id: id, head_disposition: 'advanced', lineage_id: 'l', source_device_id: 'd' });

function setup(invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>) {
  const state: HistoryStateShape = {
    historyOpen: false,
    historyExperienceId: null,
    historyPages: [],
    historyLoading: false,
    historyError: null,
    recoveryPages: {},
    recoveryLoading: {},
    recoveryErrors: {}
  };
  const history = createHistory({
    state,
    invoke: invoke as never,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>)
  });
  return { state, history };
}

describe('history pages', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('loads the first page, then older ones, until no cursor is left', async () => {
    const calls: Record<string, unknown>[] = [];
    const answers = [
      { revisions: [meta('a'), meta('b')], next_cursor: 'c1' },
      { revisions: [meta('b'), meta('c')], next_cursor: null }
    ];
    const t = setup(async (_c, args) => {
      calls.push(args);
      return answers.shift();
    });
    await t.history.openExperienceHistory('e1');
    await t.history.loadHistoryPage();
    await t.history.loadHistoryPage();
    expect(calls).toEqual([
      { experienceId: 'e1', cursor: null, lineageId: null },
      { experienceId: 'e1', cursor: 'c1', lineageId: null }
    ]);
    expect(t.state.historyPages).toHaveLength(1);
    expect(t.state.historyPages[0].revisions.map((r) => (r as { revision_id: string }).revision_id)).toEqual(['a', 'b', 'c']);
  });

  it('gives up after 18 seconds and drops an answer for a closed history', async () => {
    let resolve: (v: unknown) => void = () => {};
    const t = setup(() => new Promise((r) => (resolve = r)));
    const first = t.history.openExperienceHistory('e1');
    await vi.advanceTimersByTimeAsync(HISTORY_TIMEOUT_MS - 1);
    expect(t.state.historyLoading).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    await first;
    expect(t.state.historyError).toEqual(timedOut());
    expect(t.state.historyLoading).toBe(false);

    const second = t.history.loadHistoryPage();
    t.history.closeExperienceHistory();
    resolve({ revisions: [meta('late')], next_cursor: null });
    await second;
    expect(t.state.historyPages).toEqual([]);
  });

  it('loads preserved work per lineage and keeps its error apart', async () => {
    const t = setup(async (_c, args) => {
      if (args.lineageId === 'bad') throw { code: 'offline', retryable: true };
      return { revisions: [meta(String(args.lineageId))], next_cursor: null };
    });
    t.state.historyOpen = true;
    t.state.historyExperienceId = 'e1';
    await t.history.loadPreservedWork('good');
    await t.history.loadPreservedWork('bad');
    expect(Object.keys(t.state.recoveryPages)).toEqual(['good']);
    expect(t.state.recoveryErrors).toEqual({ bad: { code: 'offline', retryable: true } });
    expect(t.state.recoveryLoading).toEqual({ good: false, bad: false });
  });
});
