// Whether the media files that steps name are on this computer, asked of the back end's
// `get_hash` when a file is chosen and when an experience opens. A file it cannot find is
// shown under its field with the back end's own text ("File not found: ...").
import { isPlainObject } from './nodeData';

import type { Invoke } from '$lib/service/commands';

// The data members of a step that name a media file on this computer.
export const MEDIA_MEMBERS = ['video', 'audio', 'background'] as const;

export function mediaPathsOf(nodes: unknown[]): string[] {
  const paths = new Set<string>();
  for (const node of nodes) {
    const data = isPlainObject(node) && isPlainObject(node.data) ? node.data : null;
    if (!data) continue;
    for (const member of MEDIA_MEMBERS) {
      const value = data[member];
      if (typeof value === 'string' && value.trim() !== '') paths.add(value);
    }
  }
  return [...paths];
}

const failureText = (error: unknown, path: string): string => {
  const text = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return text || `File not found: ${path}`;
};

export function createMediaPresence() {
  // Per path: the missing-file text, or null when the file was found.
  const missing = $state<Record<string, string | null>>({});
  const latest = new Map<string, number>();
  let asked = 0;

  async function check(invoke: Invoke, path: string): Promise<void> {
    if (path.trim() === '') return;
    const mine = ++asked;
    latest.set(path, mine);
    let result: string | null;
    try {
      await invoke('get_hash', { path });
      result = null;
    } catch (error) {
      result = failureText(error, path);
    }
    // Only the newest answer for a path counts.
    if (latest.get(path) === mine) missing[path] = result;
  }

  return {
    check,
    checkAll: (invoke: Invoke, nodes: unknown[]) => Promise.all(mediaPathsOf(nodes).map((p) => check(invoke, p))).then(() => undefined),
    missingText: (path: unknown): string | null => (typeof path === 'string' ? (missing[path] ?? null) : null)
  };
}

export const mediaPresence = createMediaPresence();
