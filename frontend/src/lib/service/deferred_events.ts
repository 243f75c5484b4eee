// Subscriptions that stand before the module that handles them is loaded. Each event is subscribed
// at once; what arrives while the handlers are still being imported waits in one queue, in the
// order it came across all the events, and is handled in that order once they are in. A handler
// that is there from the start waits behind the queue too, so no event overtakes another; only
// while the import has failed do those go first, so the sign-in screens never wait on it.
import type { Unlisten } from './bridge';
import type { EventName, EventPayloads } from './events';

export type EventHandlers = { [K in EventName]?: (payload: EventPayloads[K]) => void };

export interface DeferredEventsDeps {
  listen(event: EventName, handler: (payload: unknown) => void): Promise<Unlisten>;
  // The handlers' module; a failed import is tried again by the next delivery.
  importHandlers(): Promise<EventHandlers>;
  report(message: string, error: unknown): void;
}

export interface DeferredEvents {
  // Subscribes to every event at once and resolves when all of them stand. `now` handles its
  // events without the import.
  subscribe(events: readonly EventName[], now?: EventHandlers): Promise<void>;
  // Imports the handlers ahead of the first delivery that needs them.
  load(): Promise<void>;
}

type AnyHandler = (payload: unknown) => void;

export function createDeferredEvents(deps: DeferredEventsDeps): DeferredEvents {
  const queue: { event: EventName; payload: unknown; now?: AnyHandler }[] = [];
  let handlers: EventHandlers | null = null;
  let loading: Promise<void> | null = null;
  let failed = false;

  function handle(event: EventName, payload: unknown, now?: AnyHandler): void {
    const handler = now ?? (handlers?.[event] as AnyHandler | undefined);
    if (!handler) {
      deps.report(`No handler for the back-end event ${event}`, null);
      return;
    }
    try {
      handler(payload);
    } catch (error) {
      deps.report(`Handling the back-end event ${event} failed:`, error);
    }
  }

  function drain(): void {
    while (queue.length > 0) {
      const next = queue.shift()!;
      handle(next.event, next.payload, next.now);
    }
  }

  function load(): Promise<void> {
    loading ??= deps.importHandlers().then(
      (loaded) => {
        handlers = loaded;
        failed = false;
        drain();
      },
      (error: unknown) => {
        loading = null;
        failed = true;
        deps.report('Failed to load the back-end event handlers:', error);
        const waiting = queue.splice(0);
        for (const item of waiting) {
          if (item.now) handle(item.event, item.payload, item.now);
          else queue.push(item);
        }
      }
    );
    return loading;
  }

  function deliver(event: EventName, payload: unknown, now?: AnyHandler): void {
    if ((queue.length === 0 || (failed && now)) && (now || handlers)) {
      handle(event, payload, now);
      return;
    }
    queue.push({ event, payload, now });
    if (handlers) drain();
    else void load();
  }

  return {
    subscribe(events, now = {}) {
      return Promise.all(
        events.map((event) => deps.listen(event, (payload) => deliver(event, payload, now[event] as AnyHandler | undefined)))
      ).then(() => undefined);
    },
    load
  };
}
