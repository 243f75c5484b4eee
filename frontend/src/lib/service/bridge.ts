// The page's road to the back end: commands with promised answers, and events.
// The desktop shell publishes one channel object ("corvane") over Qt WebChannel.
import { type Invoke, type InvokeJson } from './commands';
import { EVENT_SHAPES, fitsShape, unknownParts, type EventName, type EventPayloads } from './events';

export { JSON_BYTES_COMMANDS } from './commands';

export type AnswerKind = 'json' | 'bytes' | 'error' | 'not_found';

export interface ChannelSignal<Args extends unknown[]> {
  connect(handler: (...args: Args) => void): void;
  disconnect?(handler: (...args: Args) => void): void;
}

// The shell's side of the channel, as QWebChannel hands it to the page.
export interface ChannelObject {
  invoke(id: string, command: string, argsJson: string): void;
  answered: ChannelSignal<[id: string, kind: AnswerKind, body: string]>;
  delivered: ChannelSignal<[name: string, payloadJson: string]>;
  // The window's close: held for the page while it asks, destroyed when it says so.
  holdClose?(hold: boolean): void;
  destroyWindow?(): void;
  closeRequested?: ChannelSignal<[]>;
}

export interface BackendEvent<T = unknown> {
  event: string;
  // Counts the deliveries of this page load.
  id: number;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BackendEvent<T>) => void;
export type Unlisten = () => void;

export interface ListenOptions {
  // A window label; the window has one page, so every label reaches it.
  target?: string;
}

export interface Bridge {
  // Opens the channel now; every call opens it when needed. Start-up opens it while the pages
  // load, so the first call does not wait for the shell's handshake.
  connect(): Promise<void>;
  // The channel is open: `invoke` sends and `listen` subscribes before they return.
  isOpen(): boolean;
  // Only the commands of the contract (commands.ts), each with its arguments and answer.
  invoke: Invoke;
  invokeJson: InvokeJson;
  listen<K extends EventName>(event: K, handler: EventHandler<EventPayloads[K]>, options?: ListenOptions): Promise<Unlisten>;
  once<K extends EventName>(event: K, handler: EventHandler<EventPayloads[K]>, options?: ListenOptions): Promise<Unlisten>;
  // Holds every close request of the window until `handler` has finished, then destroys it.
  onCloseRequested(handler: () => Promise<void>): Promise<Unlisten>;
  // Hands an address (http, https, mailto, tel) to the system's handler: the shell's opener.
  openExternal(url: string): Promise<void>;
}

const utf8 = new TextDecoder('utf-8', { fatal: true });

// Accepts a byte buffer or a list of byte values, as the commands above may answer.
export function parseJsonBytes<T = unknown>(command: string, answer: unknown): T {
  let bytes: Uint8Array;
  if (answer instanceof Uint8Array) bytes = answer;
  else if (answer instanceof ArrayBuffer) bytes = new Uint8Array(answer);
  else if (Array.isArray(answer) && answer.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) {
    bytes = Uint8Array.from(answer as number[]);
  } else {
    throw new TypeError(`${command} did not answer with JSON bytes`);
  }
  return JSON.parse(utf8.decode(bytes)) as T;
}

function decodeBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Parts of deliveries the event table does not know, each reported once; the page hook
// `data-unknown-events` lists them for the window tests.
const unknownSeen = new Set<string>();
// A payload without its event's shape is not handed on: it counts as "<name>:shape".
function noteUnknown(name: string, payload: unknown, fits: boolean): void {
  const parts = unknownParts(name, payload);
  if (!fits) parts.push(`${name}:shape`);
  const fresh = parts.filter((part) => !unknownSeen.has(part));
  if (fresh.length === 0) return;
  for (const part of fresh) unknownSeen.add(part);
  console.error(`Unknown back-end event parts: ${fresh.join(' ')}`);
  if (typeof document !== 'undefined') document.documentElement.dataset.unknownEvents = [...unknownSeen].join(' ');
}

function parseOr(text: string): unknown {
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function createBridge(connect: () => Promise<ChannelObject>): Bridge {
  const pending = new Map<string, { command: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Map<string, Set<EventHandler>>();
  // Ids differ per document, so a late answer meant for a previous page load matches nothing.
  const idPrefix = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}-`;
  let nextId = 1;
  let nextEventId = 1;
  let channel: Promise<ChannelObject> | undefined;
  // Once the channel is open, calls go out and subscriptions stand within the call itself, not a
  // turn of the event loop later: the start-up's sign-in call then leaves before the first render.
  let open: ChannelObject | null = null;

  const ready = (): Promise<ChannelObject> => {
    channel ??= connect().then((object) => {
      object.answered.connect((id, kind, body) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        switch (kind) {
          case 'json':
            call.resolve(parseOr(body));
            break;
          case 'bytes':
            call.resolve(decodeBase64(body));
            break;
          case 'not_found':
            call.reject(`command ${call.command} not found`);
            break;
          default:
            call.reject(parseOr(body));
        }
      });
      object.delivered.connect((name, payloadJson) => {
        const payload = parseOr(payloadJson);
        const known = Object.hasOwn(EVENT_SHAPES, name);
        const fits = !known || fitsShape(name as EventName, payload);
        noteUnknown(name, payload, fits);
        const handlers = listeners.get(name);
        if (!known || !fits || !handlers || handlers.size === 0) return;
        const id = nextEventId++;
        for (const handler of [...handlers]) {
          try {
            handler({ event: name, id, payload });
          } catch (error) {
            console.error(`Listener for ${name} failed:`, error);
          }
        }
      });
      open = object;
      return object;
    });
    return channel;
  };

  async function send(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    if (args === null || typeof args !== 'object' || Array.isArray(args)) {
      throw new TypeError(`arguments of ${command} must be an object`);
    }
    const argsJson = JSON.stringify(args);
    const object = open ?? (await ready());
    const id = idPrefix + String(nextId++);
    return new Promise<unknown>((resolve, reject) => {
      pending.set(id, { command, resolve, reject });
      object.invoke(id, command, argsJson);
    });
  }

  const bridge: Bridge = {
    async connect(): Promise<void> {
      await ready();
    },

    isOpen(): boolean {
      return open !== null;
    },

    // The channel carries names and JSON text; the contract's types stop at this line.
    invoke: send as Invoke,

    invokeJson: (async (command: string, args?: Record<string, unknown>) =>
      parseJsonBytes(command, await send(command, args))) as InvokeJson,

    async listen<K extends EventName>(event: K, handler: EventHandler<EventPayloads[K]>): Promise<Unlisten> {
      if (!open) await ready();
      let handlers = listeners.get(event);
      if (!handlers) listeners.set(event, (handlers = new Set()));
      const entry = handler as EventHandler;
      handlers.add(entry);
      return () => {
        handlers.delete(entry);
      };
    },

    async once<K extends EventName>(event: K, handler: EventHandler<EventPayloads[K]>, options?: ListenOptions): Promise<Unlisten> {
      // A delivery may come before `listen` has handed back its unlisten.
      let done = false;
      let unlisten: Unlisten | undefined;
      unlisten = await bridge.listen(
        event,
        (e) => {
          if (done) return;
          done = true;
          unlisten?.();
          handler(e);
        },
        options
      );
      if (done) unlisten();
      return unlisten;
    },

    async openExternal(url: string): Promise<void> {
      await bridge.invoke('plugin:opener|open_url', { url });
    },

    async onCloseRequested(handler: () => Promise<void>): Promise<Unlisten> {
      const object = await ready();
      if (!object.closeRequested || !object.holdClose || !object.destroyWindow) return () => {};
      let active = true;
      const onClose = () => {
        if (!active) return;
        handler()
          .catch(() => {})
          .finally(() => object.destroyWindow?.());
      };
      object.closeRequested.connect(onClose);
      object.holdClose(true);
      return () => {
        if (!active) return;
        active = false;
        object.holdClose?.(false);
        object.closeRequested?.disconnect?.(onClose);
      };
    }
  };
  return bridge;
}

// The page's head opens the channel (app.html) as soon as the shell has injected qwebchannel.js
// and the transport, before the modules load.
export function connectQtChannel(): Promise<ChannelObject> {
  const opened = (globalThis as { __corvaneChannel?: Promise<ChannelObject> }).__corvaneChannel;
  return opened ?? Promise.reject(new Error('the desktop bridge is not available in this page'));
}

const shared = createBridge(connectQtChannel);

export const connectBridge: Bridge['connect'] = () => shared.connect();
export const bridgeOpen: Bridge['isOpen'] = () => shared.isOpen();
export const invoke: Bridge['invoke'] = (command, ...args) => shared.invoke(command, ...args);
export const invokeJson: Bridge['invokeJson'] = (command, ...args) => shared.invokeJson(command, ...args);
export const listen: Bridge['listen'] = (event, handler, options) => shared.listen(event, handler, options);
export const once: Bridge['once'] = (event, handler, options) => shared.once(event, handler, options);
export const onCloseRequested: Bridge['onCloseRequested'] = (handler) => shared.onCloseRequested(handler);

export const openExternal: Bridge['openExternal'] = (url) => shared.openExternal(url);
