import { describe, expect, it } from 'vitest';
import { isTruncated, titleWhenTruncated } from './truncation_title';

function fakeNode(size: { scrollWidth: number; clientWidth: number; scrollHeight?: number; clientHeight?: number }) {
  const attributes = new Map<string, string>();
  const listeners = new Map<string, () => void>();
  const node = {
    scrollWidth: size.scrollWidth,
    clientWidth: size.clientWidth,
    scrollHeight: size.scrollHeight ?? 20,
    clientHeight: size.clientHeight ?? 20,
    setAttribute: (name: string, value: string) => attributes.set(name, value),
    removeAttribute: (name: string) => attributes.delete(name),
    addEventListener: (type: string, handler: () => void) => listeners.set(type, handler),
    removeEventListener: (type: string) => listeners.delete(type)
  };
  return { node, attributes, listeners, hover: () => listeners.get('mouseenter')?.() };
}

describe('title when truncated', () => {
  it.each([
    [{ scrollWidth: 100, clientWidth: 100, scrollHeight: 20, clientHeight: 20 }, false],
    [{ scrollWidth: 101, clientWidth: 100, scrollHeight: 20, clientHeight: 20 }, true],
    [{ scrollWidth: 100, clientWidth: 100, scrollHeight: 60, clientHeight: 40 }, true]
  ])('%o truncated: %s', (size, expected) => {
    expect(isTruncated(size)).toBe(expected);
  });

  it('shows the tooltip only while the text is cut off', () => {
    const f = fakeNode({ scrollWidth: 80, clientWidth: 100 });
    const action = titleWhenTruncated(f.node as never, 'running: Escape');
    f.hover();
    expect(f.attributes.has('title')).toBe(false);
    f.node.scrollWidth = 140;
    f.hover();
    expect(f.attributes.get('title')).toBe('running: Escape');
    action.update('stopping: Escape');
    expect(f.attributes.get('title')).toBe('stopping: Escape');
    f.node.scrollWidth = 90;
    f.hover();
    expect(f.attributes.has('title')).toBe(false);
    action.destroy();
    expect(f.listeners.size).toBe(0);
  });
});
