import { describe, expect, it } from 'vitest';
import {
  copyNode,
  loadGraph,
  newGraph,
  newNode,
  newNodeId,
  nodeForStoring,
  normalizeRepeatEdgeData,
  ordinaryEdge,
  repeatEdge,
  repeatEdgeForSettings
} from './graph';
import { defaultNodeData } from './nodeData';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('graph', () => {
  it('starts a new graph with the start step and an end step below it', () => {
    const { nodes, edges } = newGraph();
    expect(edges).toEqual([]);
    expect(nodes[0]).toMatchObject({ id: 'start', type: 'start', position: { x: 0, y: 0 }, data: {}, selectable: false });
    expect(nodes[1].type).toBe('end_step');
    expect(nodes[1].position).toEqual({ x: 0, y: 220 });
    expect(nodes[1].id.slice(0, 4)).toBe('end_');
    expect(nodes[1].id.slice(4)).toMatch(UUID);
  });

  it('names a new node by its kind and a UUID, and gives it the kind defaults', () => {
    const node = newNode('timer', { x: 5, y: 6 });
    expect(node.id.startsWith('timer_')).toBe(true);
    expect(node.id.slice('timer_'.length)).toMatch(UUID);
    expect(node.data).toEqual(defaultNodeData('timer'));
    const crypto = globalThis.crypto;
    try {
      Object.defineProperty(globalThis, 'crypto', { value: {}, configurable: true });
      expect(newNodeId('timer')).toMatch(/^timer_\d+_[0-9a-z]{1,8}$/);
    } finally {
      Object.defineProperty(globalThis, 'crypto', { value: crypto, configurable: true });
    }
  });

  it('loads a stored graph: legacy names mapped, data normalised, executing dropped, end step added', () => {
    const edges = [{ id: 'e1', source: 'start', target: 'intro', extra: 1 }];
    const { nodes, edges: kept } = loadGraph(
      [
        { id: 'start', type: 'start', position: { x: 10, y: 20 }, data: {} },
        { id: 'intro', type: 'story', position: { x: 0, y: 100 }, data: { executing: true, duration: 0 }, width: 200 },
        { id: 'pad', type: 'keypad_puzzle', position: { x: 0, y: 200 }, data: { code: 'ab-1' } }
      ],
      edges
    );
    expect(nodes.map((n) => n.type)).toEqual(['start', 'story_screen', 'tablet_puzzle', 'end_step']);
    expect(nodes[1].data.executing).toBeUndefined();
    expect(nodes[1].data.duration).toBe(5);
    expect(nodes[1].width).toBe(200);
    expect(nodes[2].data.code).toBe('AB1');
    expect(nodes[3].position).toEqual({ x: 10, y: 240 });
    expect(kept).toEqual(edges);
  });

  it('keeps the end step a graph already has', () => {
    const { nodes } = loadGraph([{ id: 'start', type: 'start', data: {} }, { id: 'e', type: 'end', data: {} }], []);
    expect(nodes.map((n) => n.type)).toEqual(['start', 'end_step']);
  });

  it('leaves the canvas members out of a stored node', () => {
    const stored = nodeForStoring({
      id: 't', type: 'timer', position: { x: 0, y: 0 }, data: { duration: 0, executing: true },
      measured: { width: 1, height: 2 }, selected: true, dragging: false
    });
    expect(stored).toEqual({ id: 't', type: 'timer', position: { x: 0, y: 0 }, data: { node_name: 'Unnamed', duration: 5 } });
  });

  it('copies a step beside the original with a new id and normalised data', () => {
    const original = { id: 'timer_1', type: 'timer', position: { x: 10, y: 20 }, data: { duration: 0, note: 'x' }, selected: true, measured: { width: 1, height: 1 } };
    const copy = copyNode(original);
    expect(copy.id).not.toBe(original.id);
    expect(copy.id.startsWith('timer_')).toBe(true);
    expect(copy).toEqual({ id: copy.id, type: 'timer', position: { x: 50, y: 60 }, data: { node_name: 'Unnamed', duration: 5, note: 'x' } });
    expect(original.data).toEqual({ duration: 0, note: 'x' });
  });

  it('writes ordinary connections with the canvas identifier', () => {
    expect(ordinaryEdge({ source: 'a', target: 'b' }).id).toBe('xy-edge__a-b');
    expect(ordinaryEdge({ source: 'a', sourceHandle: 'out', target: 'b', targetHandle: 'in' }).id).toBe('xy-edge__aout-bin');
  });

  it('writes a repeat connection from its repeat handle', () => {
    const drawn = repeatEdge({ source: 'c', sourceHandle: 'repeat', target: 'a', targetHandle: null });
    expect(drawn.id).toMatch(UUID);
    expect(drawn).toEqual({ id: drawn.id, type: 'repeat', source: 'c', target: 'a', sourceHandle: 'repeat',
      data: { mode: 'until_experience_ends', repeat_count: 1 } });
    const into = repeatEdge({ source: 'a', sourceHandle: 'out', target: 'c', targetHandle: 'repeat' });
    expect(into).toMatchObject({ source: 'c', target: 'a', sourceHandle: 'repeat', targetHandle: 'out' });
  });

  it.each([
    [undefined, { mode: 'until_experience_ends', repeat_count: 1 }],
    ['x', { mode: 'until_experience_ends', repeat_count: 1 }],
    [{ mode: 'number_of_times', repeat_count: 3.9 }, { mode: 'number_of_times', repeat_count: 3 }],
    [{ mode: 'Number_of_times', repeat_count: 0 }, { mode: 'until_experience_ends', repeat_count: 1 }],
    [{ mode: 'number_of_times', repeat_count: '12 times' }, { mode: 'number_of_times', repeat_count: 12 }],
    [{ mode: 'number_of_times', repeat_count: '-4' }, { mode: 'number_of_times', repeat_count: 1 }],
    [{ mode: 'number_of_times', repeat_count: 'many' }, { mode: 'number_of_times', repeat_count: 1 }],
    [{ mode: 'number_of_times', repeat_count: null }, { mode: 'number_of_times', repeat_count: 1 }]
  ])('repeat settings %j normalise to %j', (data, expected) => {
    expect(normalizeRepeatEdgeData(data)).toEqual(expected);
  });

  it('writes repeat settings back as a source-handle repeat that keeps its origin', () => {
    expect(repeatEdgeForSettings({ id: 'r', source: 'c', target: 'a', sourceHandle: 'repeat', data: null })).toEqual({
      id: 'r', source: 'c', target: 'a', type: 'repeat', sourceHandle: 'repeat', data: { mode: 'until_experience_ends', repeat_count: 1 }
    });
    // Stored with the repeat handle on the target end: origin "c" stays the origin.
    expect(repeatEdgeForSettings({ id: 'r', source: 'a', target: 'c', targetHandle: 'repeat', data: { mode: 'number_of_times', repeat_count: 2 } }))
      .toEqual({ id: 'r', source: 'c', target: 'a', type: 'repeat', sourceHandle: 'repeat', data: { mode: 'number_of_times', repeat_count: 2 } });
  });
});
