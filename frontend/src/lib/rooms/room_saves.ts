// Saving one room's fields in the order they were edited. The store serialises concurrent
// `update_room` commands in whatever order they take its lock, so an older room could be
// committed last; here each room has at most one request in flight and only the newest
// waiting room follows it.

export type SendRoom<R> = (roomId: string, room: R) => Promise<void>;

export interface RoomSaveQueue<R> {
  // Resolves once this room (or a newer one that replaced it while waiting) was sent.
  save(roomId: string, room: R): Promise<void>;
}

interface Lane<R> {
  inFlight: Promise<void> | null;
  waiting: { room: R; settle: Array<{ resolve: () => void; reject: (e: unknown) => void }> } | null;
}

export function createRoomSaveQueue<R>(send: SendRoom<R>): RoomSaveQueue<R> {
  const lanes = new Map<string, Lane<R>>();

  function start(roomId: string, lane: Lane<R>): void {
    const next = lane.waiting;
    if (!next) {
      lane.inFlight = null;
      lanes.delete(roomId);
      return;
    }
    lane.waiting = null;
    lane.inFlight = send(roomId, next.room).then(
      () => next.settle.forEach((s) => s.resolve()),
      (error) => next.settle.forEach((s) => s.reject(error))
    );
    void lane.inFlight.then(() => start(roomId, lane));
  }

  return {
    save(roomId, room) {
      let lane = lanes.get(roomId);
      if (!lane) {
        lane = { inFlight: null, waiting: null };
        lanes.set(roomId, lane);
      }
      const result = new Promise<void>((resolve, reject) => {
        const settle = lane!.waiting?.settle ?? [];
        settle.push({ resolve, reject });
        lane!.waiting = { room, settle };
      });
      if (!lane.inFlight) start(roomId, lane);
      return result;
    }
  };
}

// The popup's colour timer: 500 ms after the last change the colours are saved. Closing the
// popup, opening another room's or leaving the page runs a pending save at once, unless the
// caller says it no longer applies (room gone or locked, scope changed).
export interface ColourSaveTimer {
  schedule(roomId: string, save: () => void): void;
  flush(stillApplies: (roomId: string) => boolean): void;
  cancel(): void;
}

export const COLOUR_SAVE_DELAY_MS = 500;

export function createColourSaveTimer(delayMs = COLOUR_SAVE_DELAY_MS): ColourSaveTimer {
  let pending: { roomId: string; save: () => void; timer: ReturnType<typeof setTimeout> } | null = null;
  const cancel = () => {
    if (pending) clearTimeout(pending.timer);
    pending = null;
  };
  return {
    schedule(roomId, save) {
      cancel();
      const timer = setTimeout(() => {
        pending = null;
        save();
      }, delayMs);
      pending = { roomId, save, timer };
    },
    flush(stillApplies) {
      const current = pending;
      cancel();
      if (current && stillApplies(current.roomId)) current.save();
    },
    cancel
  };
}
