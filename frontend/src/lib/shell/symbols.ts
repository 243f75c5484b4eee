// Dialog and toast symbols drawn as icons: emoji and dingbats depend on the fonts the PC happens
// to have, and one that is missing shows as an empty box.
import type { Component } from 'svelte';
import CircleCheck from '@lucide/svelte/icons/circle-check';
import CircleX from '@lucide/svelte/icons/circle-x';
import Info from '@lucide/svelte/icons/info';
import Trash2 from '@lucide/svelte/icons/trash-2';
import TriangleAlert from '@lucide/svelte/icons/triangle-alert';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const ICONS: Record<string, Component<any>> = {
  '⚠': TriangleAlert,
  '🗑': Trash2,
  '✓': CircleCheck,
  '✔': CircleCheck,
  '✕': CircleX,
  '❌': CircleX,
  'ℹ': Info,
  i: Info
};

// The icon for a symbol, ignoring the emoji presentation selector; null: draw it as text.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function symbolIcon(symbol: string): Component<any> | null {
  return ICONS[symbol.replace(/\uFE0F/g, '').trim()] ?? null;
}
