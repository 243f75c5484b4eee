import type { RememberedDevices } from './contract/answers';

// Follows the remembered-device list of the signed-in location across `window_load` and the
// `autoconnect-updated` events, so neither a late event nor the load brings back an older list.
export interface RememberedDeviceSnapshot {
  scope_generation: number;
  snapshot_version: number;
  devices: Record<string, unknown>;
}

// `S` is the snapshot as its check typed it; the tracker reads only its numbers.
export class RememberedDeviceTracker<S extends RememberedDeviceSnapshot = RememberedDevices> {
  private scope: number | null = null;
  private version = -1;
  private pending = new Map<number, S>();

  static valid(snapshot: unknown): snapshot is RememberedDeviceSnapshot {
    if (snapshot === null || typeof snapshot !== 'object') return false;
    const s = snapshot as Partial<RememberedDeviceSnapshot>;
    const positive = (n: unknown) => Number.isSafeInteger(n) && (n as number) > 0;
    return positive(s.scope_generation) && positive(s.snapshot_version);
  }

  valid(snapshot: S | null | undefined): snapshot is S {
    return RememberedDeviceTracker.valid(snapshot);
  }

  reset(): void {
    this.scope = null;
    this.version = -1;
    this.pending.clear();
  }

  // A snapshot as the bridge checked it (`autoconnect-updated`); only its numbers are judged here.
  receive(snapshot: S): S | null {
    if (!this.valid(snapshot)) return null;
    if (this.scope === null) {
      const held = this.pending.get(snapshot.scope_generation);
      if (!held || snapshot.snapshot_version > held.snapshot_version) this.pending.set(snapshot.scope_generation, snapshot);
      return null;
    }
    if (snapshot.scope_generation !== this.scope || snapshot.snapshot_version <= this.version) return null;
    this.version = snapshot.snapshot_version;
    return snapshot;
  }

  // The snapshot of `window_load`'s answer, as its reader checked it.
  initialize(snapshot: S | null | undefined): S | null {
    if (!this.valid(snapshot)) return null;
    if (this.scope !== null && snapshot.scope_generation !== this.scope) return null;
    const held = this.pending.get(snapshot.scope_generation);
    this.pending.clear();
    this.scope = snapshot.scope_generation;
    const newer = held && held.snapshot_version > snapshot.snapshot_version ? held : snapshot;
    return this.receive(newer);
  }
}

export const rememberedDevices = new RememberedDeviceTracker();
