// Whether the selected network's password is known to be saved, and how far the console knows
// it: "network_ready" with "network_credentials" of `get_settings` and `window_load`. A false
// `ready` means a missing password only once the status is "known"; before that the console is
// still reading the credential store, or the store does not answer. The console says when what
// it knows changed ("network-credentials-updated"); the page then reads the settings again.
import { coalesce } from './coalesce';

export type CredentialStatus = 'known' | 'looking_up' | 'store_not_answering';

export interface NetworkReadiness {
  ready: boolean;
  status: CredentialStatus;
  // Of two answers the later one counts; every change of what the console knows raises it.
  revision: number;
}

export function readNetworkReadiness(snapshot: unknown): NetworkReadiness {
  const s = (typeof snapshot === 'object' && snapshot !== null ? snapshot : {}) as Record<string, unknown>;
  const c = (typeof s.network_credentials === 'object' && s.network_credentials !== null
    ? s.network_credentials
    : {}) as Record<string, unknown>;
  const status: CredentialStatus =
    c.status === 'looking_up' || c.status === 'store_not_answering' ? c.status : 'known';
  const revision = typeof c.revision === 'number' && Number.isFinite(c.revision) ? c.revision : 0;
  return { ready: s.network_ready === true, status, revision };
}

export const STORE_NO_ANSWER = 'network_credential_store_no_answer';
const PROVISIONING_REFUSAL_PREFIX = 'Unable to load the selected network preference: ';

// Whether a command was refused because the credential store did not answer: the network
// commands answer the code alone, the provisioning command after its refusal's prefix.
export function refusedForStoreNoAnswer(error: unknown): boolean {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return text === STORE_NO_ANSWER || text === PROVISIONING_REFUSAL_PREFIX + STORE_NO_ANSWER;
}

export interface ReadinessTarget {
  selected_network_ready: boolean;
  network_credentials: { status: CredentialStatus; revision: number };
}

// Puts an answer's readiness into the store unless the store holds a later one.
export function applyNetworkReadiness(target: ReadinessTarget, readiness: NetworkReadiness): boolean {
  if (readiness.revision < target.network_credentials.revision) return false;
  target.selected_network_ready = readiness.ready;
  target.network_credentials = { status: readiness.status, revision: readiness.revision };
  return true;
}

// A network command's own answer: the store answered it, so what it says is known.
export function applyCommandReadiness(target: ReadinessTarget, ready: boolean): void {
  target.selected_network_ready = ready;
  target.network_credentials = { status: 'known', revision: target.network_credentials.revision };
}

export interface ReadinessRefreshDeps {
  target: ReadinessTarget;
  scopeKey: () => string | null;
  // Resolves once the scope's first load is in the store (rejects when there is none).
  whenLoaded: () => Promise<void>;
  read: () => Promise<unknown>;
  selectedNetwork: () => string | null;
  preferencesVersion: () => number;
  onError: (error: unknown) => void;
}

// The re-read after the console's notice: at most one at a time, one more for any notices meanwhile.
// Only the readiness is taken, and only while it is about the network the page shows as
// selected and no preferences change started during the read: a change's own answer wins.
export function createReadinessRefresh(deps: ReadinessRefreshDeps): (revision: number) => Promise<void> {
  const refresh = coalesce(async () => {
    const key = deps.scopeKey();
    if (key === null) return;
    try {
      await deps.whenLoaded();
    } catch {
      return;
    }
    if (deps.scopeKey() !== key) return;
    const version = deps.preferencesVersion();
    let snapshot: unknown;
    try {
      snapshot = await deps.read();
    } catch (error) {
      if (deps.scopeKey() === key) deps.onError(error);
      return;
    }
    if (deps.scopeKey() !== key || deps.preferencesVersion() !== version) return;
    const preferences = (snapshot as { preferences?: { selected_network?: unknown } } | null)?.preferences;
    const selected = typeof preferences?.selected_network === 'string' ? preferences.selected_network : null;
    if (selected !== deps.selectedNetwork()) return;
    applyNetworkReadiness(deps.target, readNetworkReadiness(snapshot));
  });
  return (revision) => {
    if (revision <= deps.target.network_credentials.revision) return Promise.resolve();
    return refresh();
  };
}
