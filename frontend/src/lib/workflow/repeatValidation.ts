// Repeat loops judged by the back end while the graph is edited.
import { hasOneRepeatHandle, isRepeatEdge, type Connection, type GraphEdge, type GraphNode } from './graph';

import type { Invoke } from '$lib/service/commands';
export type { RepeatEdgeValidation } from '$lib/service/contract/answers';
export type { Invoke };

export const ONE_REPEAT_HANDLE = 'Repeat connection must use one repeat handle.';

// Keeps the reasons of the invalid repeat edges of the latest graph; answers to older calls, or
// that arrive after the graph was replaced, are dropped.
export class RepeatIssues {
  #invoke: Invoke;
  #sequence = 0;
  #onChange: (issues: Map<string, string[]>) => void;
  issues = new Map<string, string[]>();

  constructor(invoke: Invoke, onChange: (issues: Map<string, string[]>) => void) {
    this.#invoke = invoke;
    this.#onChange = onChange;
  }

  #set(issues: Map<string, string[]>) {
    this.issues = issues;
    this.#onChange(issues);
  }

  // The graph was swapped for another one: whatever is in flight is for the old one.
  reset() {
    this.#sequence++;
    this.#set(new Map());
  }

  async refresh(nodes: GraphNode[], edges: GraphEdge[]): Promise<void> {
    const call = ++this.#sequence;
    if (!edges.some(isRepeatEdge)) {
      if (this.issues.size > 0) this.#set(new Map());
      return;
    }
    try {
      const answer = await this.#invoke('validate_repeat_edges', {
        nodes: plain(nodes),
        edges: plain(edges)
      });
      if (call !== this.#sequence) return;
      const issues = new Map<string, string[]>();
      for (const entry of answer?.edges ?? []) {
        if (!entry.valid) issues.set(entry.edgeId, [...entry.reasons]);
      }
      this.#set(issues);
    } catch (error) {
      if (call === this.#sequence) console.error('Failed to validate repeat connections:', error);
    }
  }
}

// Whether a repeat connection may be added, and why not.
export async function checkRepeatConnection(
  invoke: Invoke,
  nodes: GraphNode[],
  edges: GraphEdge[],
  connection: Connection
): Promise<{ valid: boolean; reason: string | null }> {
  if (!hasOneRepeatHandle(connection)) return { valid: false, reason: ONE_REPEAT_HANDLE };
  const answer = await invoke('validate_repeat_connection', {
    nodes: plain(nodes),
    edges: plain(edges),
    connection: {
      source: connection.source,
      target: connection.target,
      sourceHandle: connection.sourceHandle ?? null,
      targetHandle: connection.targetHandle ?? null
    }
  });
  return { valid: answer?.valid === true, reason: answer?.valid === true ? null : (answer?.reason ?? 'Invalid repeat.') };
}

// Reactive proxies and canvas members do not belong in a command's arguments.
function plain<T extends object>(items: T[]): unknown[] {
  return items.map((item) => {
    const { measured: _m, selected: _s, dragging: _d, ...rest } = item as Record<string, unknown>;
    return JSON.parse(JSON.stringify(rest));
  });
}
