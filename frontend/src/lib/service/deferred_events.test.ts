import { describe, expect, it } from 'vitest';
import { createDeferredEvents, type EventHandlers } from './deferred_events';
import type { EventName } from './events';

function setup() {
  const subscribed = new Map<string, (payload: unknown) => void>();
  const handled: string[] = [];
  const reports: string[] = [];
  const imports: { resolve: (h: EventHandlers) => void; reject: (e: unknown) => void }[] = [];
  const note = (event: string) => (payload: unknown) => handled.push(`${event}:${String(payload)}`);
  const table: EventHandlers = {
    'devices-updated': note('devices-updated'),
    'workflow-started': note('workflow-started'),
    'error-notify': () => {
      throw new Error('broken handler');
    }
  };
  const events = createDeferredEvents({
    listen: (event, handler) => {
      subscribed.set(event, handler);
      return Promise.resolve(() => subscribed.delete(event));
    },
    importHandlers: () => new Promise((resolve, reject) => imports.push({ resolve, reject })),
    report: (message) => reports.push(message)
  });
  const emit = (event: EventName, payload: unknown) => subscribed.get(event)!(payload);
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return { events, subscribed, handled, reports, imports, table, emit, tick, note };
}

describe('deferred event subscriptions', () => {
  it('stand at once and keep every delivery, in arrival order across events, until the handlers are in', async () => {
    const s = setup();
    const now = { 'auth-state-changed': s.note('auth-state-changed') };
    await s.events.subscribe(['devices-updated', 'workflow-started']);
    await s.events.subscribe(['auth-state-changed'], now);
    expect([...s.subscribed.keys()]).toEqual(['devices-updated', 'workflow-started', 'auth-state-changed']);
    expect(s.imports).toHaveLength(0);

    // Handled at once while nothing waits.
    s.emit('auth-state-changed', 1);
    s.emit('devices-updated', 2);
    s.emit('auth-state-changed', 3);
    s.emit('workflow-started', 4);
    expect(s.handled).toEqual(['auth-state-changed:1']);
    expect(s.imports).toHaveLength(1);

    s.imports[0].resolve(s.table);
    await s.tick();
    expect(s.handled).toEqual(['auth-state-changed:1', 'devices-updated:2', 'auth-state-changed:3', 'workflow-started:4']);

    s.emit('workflow-started', 5);
    s.emit('auth-state-changed', 6);
    expect(s.handled.slice(4)).toEqual(['workflow-started:5', 'auth-state-changed:6']);
    expect(s.imports).toHaveLength(1);
  });

  it('import again after a failed import, losing nothing, while the handlers at hand go on', async () => {
    const s = setup();
    await s.events.subscribe(['devices-updated'], {});
    await s.events.subscribe(['auth-state-changed'], { 'auth-state-changed': s.note('auth-state-changed') });
    s.emit('devices-updated', 1);
    s.emit('auth-state-changed', 2);
    s.imports[0].reject(new Error('chunk missing'));
    await s.tick();
    expect(s.reports).toEqual(['Failed to load the back-end event handlers:']);
    expect(s.handled).toEqual(['auth-state-changed:2']);

    s.emit('auth-state-changed', 3);
    s.emit('devices-updated', 4);
    expect(s.handled).toEqual(['auth-state-changed:2', 'auth-state-changed:3']);
    expect(s.imports).toHaveLength(2);
    s.imports[1].resolve(s.table);
    await s.tick();
    expect(s.handled).toEqual(['auth-state-changed:2', 'auth-state-changed:3', 'devices-updated:1', 'devices-updated:4']);
  });

  it('import ahead when asked, and a handler that throws does not stop the ones after it', async () => {
    const s = setup();
    await s.events.subscribe(['error-notify', 'devices-updated', 'timer-state-changed']);
    const ahead = s.events.load();
    s.emit('error-notify', 1);
    s.emit('timer-state-changed', 2);
    s.emit('devices-updated', 3);
    expect(s.imports).toHaveLength(1);
    s.imports[0].resolve(s.table);
    await ahead;
    expect(s.handled).toEqual(['devices-updated:3']);
    expect(s.reports).toEqual([
      'Handling the back-end event error-notify failed:',
      'No handler for the back-end event timer-state-changed'
    ]);
  });
});
