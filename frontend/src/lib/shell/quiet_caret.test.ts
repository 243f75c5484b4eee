import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { quietCaret } from './quiet_caret';

class FakeField extends EventTarget {
  readOnly = false;
  ownerDocument = { activeElement: null as unknown };
}
const fire = (node: EventTarget, name: string) => node.dispatchEvent(new Event(name));

describe('a quiet caret', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('rests after a while in focus without input and wakes on the next key, press or input', () => {
    const field = new FakeField();
    quietCaret(field, { after: 5000 });
    fire(field, 'focus');
    vi.advanceTimersByTime(4999);
    expect(field.readOnly).toBe(false);
    vi.advanceTimersByTime(1);
    expect(field.readOnly).toBe(true);
    for (const event of ['keydown', 'pointerdown', 'input']) {
      fire(field, event);
      expect(field.readOnly, event).toBe(false);
      vi.advanceTimersByTime(5000);
      expect(field.readOnly, event).toBe(true);
    }
    // Typing keeps it awake.
    fire(field, 'keydown');
    vi.advanceTimersByTime(3000);
    fire(field, 'input');
    vi.advanceTimersByTime(3000);
    expect(field.readOnly).toBe(false);
  });

  it("leaves the page's own read-only state alone and stops with the focus", () => {
    const field = new FakeField();
    field.ownerDocument.activeElement = field;
    const caret = quietCaret(field, { readonly: true, after: 1000 });
    expect(field.readOnly).toBe(true);
    fire(field, 'keydown');
    expect(field.readOnly).toBe(true);
    caret.update({ readonly: false });
    expect(field.readOnly).toBe(false);
    vi.advanceTimersByTime(1000);
    expect(field.readOnly).toBe(true);
    fire(field, 'blur');
    expect(field.readOnly).toBe(false);
    vi.advanceTimersByTime(5000);
    expect(field.readOnly).toBe(false);
  });
});
