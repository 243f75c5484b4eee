// The graph the editor holds: new graphs and nodes, ordinary and repeat connections, and the
// shape a loaded graph is brought into.
import { defaultNodeData, isPlainObject, normalizeNodeData, type NodeData } from './nodeData';
import { canonicalStepType } from './stepCatalogue';

export interface GraphNode {
  id: string;
  type: string;
  position: { x: number; y: number };
  data: NodeData;
  selectable?: boolean;
  [member: string]: unknown;
}

export interface RepeatEdgeData {
  mode: 'until_experience_ends' | 'number_of_times';
  repeat_count: number;
}

export interface GraphEdge {
  id: string;
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
  type?: string;
  data?: unknown;
  [member: string]: unknown;
}

export const START_NODE_ID = 'start';
export const REPEAT_HANDLE = 'repeat';
export const END_STEP_OFFSET_Y = 220;

function randomUuid(): string | null {
  const c = globalThis.crypto as Crypto | undefined;
  return typeof c?.randomUUID === 'function' ? c.randomUUID() : null;
}

// The kind name and a random UUID, or, without one, the time and a few random characters.
export function newNodeId(kind: string): string {
  const uuid = randomUuid();
  if (uuid) return `${kind}_${uuid}`;
  return `${kind}_${Date.now()}_${Math.random().toString(36).slice(2, 10)}`;
}

export function newEdgeId(): string {
  return randomUuid() ?? `edge_${Date.now()}_${Math.random().toString(36).slice(2, 10)}`;
}

export function startNode(): GraphNode {
  return { id: START_NODE_ID, type: 'start', position: { x: 0, y: 0 }, data: {}, selectable: false };
}

export function endNode(below: { x: number; y: number } = { x: 0, y: 0 }): GraphNode {
  return {
    id: `end_${randomUuid() ?? `${Date.now()}_${Math.random().toString(36).slice(2, 10)}`}`,
    type: 'end_step',
    position: { x: below.x, y: below.y + END_STEP_OFFSET_Y },
    data: {}
  };
}

export function newGraph(): { nodes: GraphNode[]; edges: GraphEdge[] } {
  const start = startNode();
  return { nodes: [start, endNode(start.position)], edges: [] };
}

export function newNode(kind: string, position: { x: number; y: number }): GraphNode {
  return { id: newNodeId(kind), type: kind, position: { x: position.x, y: position.y }, data: defaultNodeData(kind) };
}

const isEndType = (type: unknown) => type === 'end_step' || type === 'end';

// One node in the editor's canonical form: its type through the alias table, its data merged
// over the kind's defaults. Other members stay as they are.
export function normalizeWorkflowNode(node: unknown): unknown {
  if (!isPlainObject(node)) return node;
  if (typeof node.type !== 'string') return { ...node, data: normalizeNodeData('', node.data) };
  const type = canonicalStepType(node.type);
  return { ...node, type, data: normalizeNodeData(type, node.data) };
}

// A node list with an end step appended below the start node when it has none.
export function withEndStep(nodes: unknown[]): unknown[] {
  if (nodes.some((n) => isPlainObject(n) && isEndType(n.type))) return nodes;
  const start = nodes.find((n) => isPlainObject(n) && n.id === START_NODE_ID) as { position?: unknown } | undefined;
  const position = isPlainObject(start?.position) ? start.position : {};
  return [...nodes, endNode({ x: Number(position.x) || 0, y: Number(position.y) || 0 })];
}

// The workflow of a new experience.
export function defaultWorkflow(): {
  nodes: GraphNode[];
  edges: GraphEdge[];
  viewport: { x: number; y: number; zoom: number };
  initialized: boolean;
} {
  const graph = newGraph();
  return { ...graph, viewport: { x: 0, y: 0, zoom: 2 }, initialized: false };
}

// Legacy kind names mapped, data normalised, the running view's member dropped, an end step
// added when there is none; edges are kept as stored.
export function loadGraph(nodes: unknown[], edges: unknown[]): { nodes: GraphNode[]; edges: GraphEdge[] } {
  const loaded: GraphNode[] = [];
  for (const value of nodes) {
    if (!isPlainObject(value)) continue;
    const type = typeof value.type === 'string' ? canonicalStepType(value.type) : String(value.type);
    const data = isPlainObject(value.data) ? { ...value.data } : {};
    delete data.executing;
    const position = isPlainObject(value.position) ? value.position : {};
    const node: GraphNode = {
      ...value,
      id: String(value.id),
      type,
      position: { x: Number(position.x) || 0, y: Number(position.y) || 0 },
      data: normalizeNodeData(type, data)
    };
    // Never selected, so never deleted.
    if (node.id === START_NODE_ID) node.selectable = false;
    loaded.push(node);
  }
  if (!loaded.some((n) => isEndType(n.type))) {
    const start = loaded.find((n) => n.id === START_NODE_ID);
    loaded.push(endNode(start?.position));
  }
  return { nodes: loaded, edges: edges.filter(isPlainObject) as GraphEdge[] };
}

// A node with the canvas's transient members left out, as it is handed on.
export function nodeForStoring(node: GraphNode): GraphNode {
  const { measured: _m, selected: _s, dragging: _d, ...rest } = node as GraphNode & Record<string, unknown>;
  const data = normalizeNodeData(node.type, node.data);
  delete data.executing;
  return { ...rest, data } as GraphNode;
}

// A copy of a step beside the original, with a new identifier and normalised data.
export function copyNode(node: GraphNode, offset = 40): GraphNode {
  const stored = nodeForStoring(node);
  return {
    ...stored,
    id: newNodeId(node.type),
    position: { x: node.position.x + offset, y: node.position.y + offset },
    data: normalizeNodeData(node.type, node.data)
  };
}

export function edgeForStoring(edge: GraphEdge): GraphEdge {
  const { selected: _s, ...rest } = edge as GraphEdge & Record<string, unknown>;
  return rest as GraphEdge;
}

// --- connections ---------------------------------------------------------------------------------

export interface Connection {
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
}

export function isRepeatEdge(edge: { type?: unknown; sourceHandle?: unknown; targetHandle?: unknown }): boolean {
  return edge.type === REPEAT_HANDLE || edge.sourceHandle === REPEAT_HANDLE || edge.targetHandle === REPEAT_HANDLE;
}

export function isRepeatConnection(c: Connection): boolean {
  return c.sourceHandle === REPEAT_HANDLE || c.targetHandle === REPEAT_HANDLE;
}

// Exactly one end of a repeat connection is a repeat handle.
export function hasOneRepeatHandle(c: Connection): boolean {
  return (c.sourceHandle === REPEAT_HANDLE) !== (c.targetHandle === REPEAT_HANDLE);
}

export function ordinaryEdgeId(c: Connection): string {
  return `xy-edge__${c.source}${c.sourceHandle ?? ''}-${c.target}${c.targetHandle ?? ''}`;
}

export function ordinaryEdge(c: Connection): GraphEdge {
  return {
    id: ordinaryEdgeId(c),
    source: c.source,
    target: c.target,
    sourceHandle: c.sourceHandle ?? null,
    targetHandle: c.targetHandle ?? null
  };
}

// The repeat handle always ends up as the source handle.
export function repeatEdge(c: Connection): GraphEdge {
  const swapped = c.targetHandle === REPEAT_HANDLE && c.sourceHandle !== REPEAT_HANDLE;
  const source = swapped ? c.target : c.source;
  const target = swapped ? c.source : c.target;
  const otherHandle = swapped ? c.sourceHandle : c.targetHandle;
  const edge: GraphEdge = {
    id: newEdgeId(),
    type: REPEAT_HANDLE,
    source,
    target,
    sourceHandle: REPEAT_HANDLE,
    data: { mode: 'until_experience_ends', repeat_count: 1 } satisfies RepeatEdgeData
  };
  if (otherHandle !== undefined && otherHandle !== null) edge.targetHandle = otherHandle;
  return edge;
}

export function normalizeRepeatEdgeData(data: unknown): RepeatEdgeData {
  const d = isPlainObject(data) ? data : {};
  const mode = d.mode === 'number_of_times' ? 'number_of_times' : 'until_experience_ends';
  const count = d.repeat_count;
  let repeat_count = 1;
  if (typeof count === 'number' && Number.isFinite(count)) repeat_count = Math.max(1, Math.trunc(count));
  else if (typeof count === 'string') {
    const n = Number.parseInt(count, 10);
    repeat_count = Number.isFinite(n) ? Math.max(1, n) : 1;
  }
  return { mode, repeat_count };
}

// A repeat edge as its settings panel writes it back. One stored with the repeat handle on its
// target end is turned round first, so that it keeps its origin and stays a one-handle repeat.
export function repeatEdgeForSettings(edge: GraphEdge): GraphEdge {
  const turned =
    edge.targetHandle === REPEAT_HANDLE && edge.sourceHandle !== REPEAT_HANDLE
      ? { ...edge, source: edge.target, target: edge.source, targetHandle: edge.sourceHandle ?? null }
      : edge;
  const out: GraphEdge = { ...turned, type: REPEAT_HANDLE, sourceHandle: REPEAT_HANDLE, data: normalizeRepeatEdgeData(edge.data) };
  if (out.targetHandle === null || out.targetHandle === undefined) delete out.targetHandle;
  return out;
}
