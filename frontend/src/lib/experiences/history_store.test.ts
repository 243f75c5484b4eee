import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createHistory,
  HISTORY_POLL_MS,
  HISTORY_TIMEOUT_MS,
  historyNeedsRefresh,
  startHistoryAutoRefresh,
  timedOut,
  type HistoryStateShape
} from './history_store';
import { moduleCommandAnswers } from '$lib/service/backend_fixture';

// A revision as the back end writes it (the first, without a parent), under another id.
const written = (await moduleCommandAnswers('sync')).get_experience_history.revisions[1];
const meta = (id: string) => ({ ...written, revision_id: id, head_disposition: 'advanced', lineage_id: 'l', source_device_id: 'd' });

function setup(invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>, scope = { generation: 1 as number | null }) {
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
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    scopeGeneration: () => scope.generation
  });
  return { state, history, scope };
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

  it('continues a lineage from its cursor until the last page', async () => {
    const asked: unknown[] = [];
    const answers = [
      { revisions: [meta('b2'), meta('b1')], next_cursor: 'older' },
      { revisions: [meta('b0')], next_cursor: null }
    ];
    const t = setup(async (_c, args) => {
      asked.push(args.cursor);
      return answers.shift();
    });
    t.state.historyOpen = true;
    t.state.historyExperienceId = 'e1';
    await t.history.loadPreservedWork('lin');
    await t.history.loadPreservedWork('lin');
    await t.history.loadPreservedWork('lin');
    expect(asked).toEqual([null, 'older']);
    expect(t.state.recoveryPages.lin.flatMap((p) => p.revisions.map((r) => (r as { revision_id: string }).revision_id))).toEqual(['b2', 'b1', 'b0']);
  });
});

const ids = (state: HistoryStateShape) => state.historyPages.flatMap((p) => p.revisions.map((r) => (r as { revision_id: string }).revision_id));

describe('history refresh', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('puts new revisions in front after the delay, once for several requests', async () => {
    const answers = [
      { revisions: [meta('b'), meta('a')], next_cursor: 'older' },
      { revisions: [meta('c'), meta('b')], next_cursor: 'newer' }
    ];
    let calls = 0;
    const t = setup(async () => {
      calls += 1;
      return answers.shift();
    });
    await t.history.openExperienceHistory('e1');
    t.history.scheduleHistoryRefresh();
    t.history.scheduleHistoryRefresh();
    await vi.advanceTimersByTimeAsync(399);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(2);
    expect(ids(t.state)).toEqual(['c', 'b', 'a']);
    // The overlap keeps the older cursor, so loading older pages goes on where it stopped.
    expect(t.state.historyPages[0].next_cursor).toBe('older');
    expect(t.state.historyRefreshing).toBe(false);
  });

  it('waits for a running load and asks again a second later', async () => {
    const releases: ((v: unknown) => void)[] = [];
    const t = setup(() => new Promise((r) => releases.push(r)));
    const opening = t.history.openExperienceHistory('e1');
    await t.history.refreshExperienceHistory();
    expect(releases).toHaveLength(1);
    releases[0]({ revisions: [meta('a')], next_cursor: null });
    await opening;
    await vi.advanceTimersByTimeAsync(1000);
    expect(releases).toHaveLength(2);
    expect(t.state.historyRefreshing).toBe(true);
    releases[1]({ revisions: [meta('b')], next_cursor: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(ids(t.state)).toEqual(['b', 'a']);
  });

  it('drops an answer of another scope and forgets a pending refresh on closing', async () => {
    const releases: ((v: unknown) => void)[] = [];
    const t = setup(async (_c, args) => (args.cursor === null && releases.length === 0 ? new Promise((r) => releases.push(r)) : null));
    t.state.historyOpen = true;
    t.state.historyExperienceId = 'e1';
    t.state.historyPages = [{ revisions: [meta('a')], next_cursor: null }];
    const refreshing = t.history.refreshExperienceHistory();
    t.scope.generation = 2;
    releases[0]({ revisions: [meta('x')], next_cursor: null });
    await refreshing;
    expect(ids(t.state)).toEqual(['a']);
    expect(t.state.historyRefreshing).toBe(false);

    let asked = 0;
    const u = setup(async () => {
      asked += 1;
      return { revisions: [], next_cursor: null };
    });
    await u.history.openExperienceHistory('e1');
    u.history.scheduleHistoryRefresh(0);
    u.history.closeExperienceHistory();
    await vi.advanceTimersByTimeAsync(1000);
    expect(asked).toBe(1);
  });

  it.each([
    ['the head moved', { r: 'r2', b: 't1', g: 1 }, true],
    ['a new backup', { r: 'r1', b: 't2', g: 1 }, true],
    ['nothing of the experience changed', { r: 'r1', b: 't1', g: 1 }, false],
    ['another scope', { r: 'r2', b: 't2', g: 2 }, false]
  ])('a published state asks for a refresh when %s: %s', (_name, next, expected) => {
    const state = (r: string, b: string, g: number) => ({
      scope_generation: g,
      catalog: [{ experience_id: 'e1', current_revision_id: r }],
      facts: [{ experience_id: 'e1', last_backed_up_at: b }]
    });
    expect(historyNeedsRefresh(state('r1', 't1', 1), state(next.r, next.b, next.g), 'e1')).toBe(expected);
  });

  it('refreshes every minute and on focus, only online and in view', () => {
    let refreshes = 0;
    let online = true;
    let visible = true;
    let focus: () => void = () => {};
    let listening = false;
    const stop = startHistoryAutoRefresh({
      refresh: () => (refreshes += 1),
      online: () => online,
      visible: () => visible,
      setInterval: (fn, ms) => setInterval(fn, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
      onFocusOrVisible: (fn) => {
        focus = fn;
        listening = true;
        return () => (listening = false);
      }
    });
    vi.advanceTimersByTime(HISTORY_POLL_MS);
    focus();
    expect(refreshes).toBe(2);
    online = false;
    vi.advanceTimersByTime(HISTORY_POLL_MS);
    online = true;
    visible = false;
    focus();
    expect(refreshes).toBe(2);
    stop();
    visible = true;
    vi.advanceTimersByTime(HISTORY_POLL_MS * 2);
    expect(refreshes).toBe(2);
    expect(listening).toBe(false);
  });
});
