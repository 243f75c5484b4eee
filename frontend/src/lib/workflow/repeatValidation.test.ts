import { describe, expect, it } from 'vitest';
import { RepeatIssues, checkRepeatConnection, type Invoke } from './repeatValidation';
import type { GraphEdge, GraphNode } from './graph';

const nodes: GraphNode[] = [
  { id: 'start', type: 'start', position: { x: 0, y: 0 }, data: {}, measured: { width: 1, height: 1 }, selected: true },
  { id: 'a', type: 'timer', position: { x: 0, y: 0 }, data: { duration: 5 } }
];
const repeat: GraphEdge = { id: 'r1', type: 'repeat', source: 'a', target: 'a', sourceHandle: 'repeat', selected: true };

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('repeat validation in the editor', () => {
  it('does not call without repeat edges and clears its marks', async () => {
    const calls: string[] = [];
    const invoke = (async (command: string) => {
      calls.push(command);
      return { edges: [{ edgeId: 'r1', valid: false, reasons: ['x'] }] };
    }) as Invoke;
    const seen: Map<string, string[]>[] = [];
    const issues = new RepeatIssues(invoke, (m) => seen.push(m));
    await issues.refresh(nodes, [repeat]);
    expect(issues.issues.get('r1')).toEqual(['x']);
    await issues.refresh(nodes, [{ id: 'e', source: 'start', target: 'a' }]);
    expect(calls).toEqual(['validate_repeat_edges']);
    expect(issues.issues.size).toBe(0);
    expect(seen.length).toBe(2);
  });

  it('sends plain nodes and edges and keeps only the invalid entries', async () => {
    let args: Record<string, unknown> = {};
    const invoke = (async <T>(_: string, a: Record<string, unknown>) => {
      args = a;
      return { edges: [{ edgeId: 'r1', valid: true, reasons: [] }, { edgeId: 'r2', valid: false, reasons: ['A step can only have one repeat.'] }] } as T;
    }) as never as Invoke;
    const issues = new RepeatIssues(invoke, () => {});
    await issues.refresh(nodes, [repeat]);
    expect([...issues.issues.keys()]).toEqual(['r2']);
    const sentNodes = args.nodes as Record<string, unknown>[];
    expect('measured' in sentNodes[0] || 'selected' in sentNodes[0]).toBe(false);
    expect('selected' in (args.edges as Record<string, unknown>[])[0]).toBe(false);
  });

  it('ignores an answer that arrives after a newer call or after the graph was replaced', async () => {
    const pending = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    let n = 0;
    const invoke: Invoke = <T>() => pending[n++].promise as Promise<T>;
    const issues = new RepeatIssues(invoke, () => {});
    const first = issues.refresh(nodes, [repeat]);
    const second = issues.refresh(nodes, [repeat]);
    pending[1].resolve({ edges: [{ edgeId: 'r1', valid: false, reasons: ['new'] }] });
    await second;
    pending[0].resolve({ edges: [{ edgeId: 'r1', valid: false, reasons: ['old'] }] });
    await first;
    expect(issues.issues.get('r1')).toEqual(['new']);
    const third = issues.refresh(nodes, [repeat]);
    issues.reset();
    pending[2].resolve({ edges: [{ edgeId: 'r1', valid: false, reasons: ['stale'] }] });
    await third;
    expect(issues.issues.size).toBe(0);
  });

  it('checks one repeat handle itself and asks the back end otherwise', async () => {
    const calls: Record<string, unknown>[] = [];
    const invoke = (async <T>(_: string, a: Record<string, unknown>) => {
      calls.push(a);
      return { valid: false, reason: 'A step can only have one repeat.' } as T;
    }) as never as Invoke;
    expect(await checkRepeatConnection(invoke, nodes, [], { source: 'a', target: 'b', sourceHandle: 'repeat', targetHandle: 'repeat' }))
      .toEqual({ valid: false, reason: 'Repeat connection must use one repeat handle.' });
    expect(calls.length).toBe(0);
    expect(await checkRepeatConnection(invoke, nodes, [], { source: 'a', target: 'b', sourceHandle: 'repeat' }))
      .toEqual({ valid: false, reason: 'A step can only have one repeat.' });
    expect(calls[0].connection).toEqual({ source: 'a', target: 'b', sourceHandle: 'repeat', targetHandle: null });
    expect('existingEdgeId' in (calls[0].connection as object)).toBe(false);
  });
});
