// Dialog symbols drawn as icons: emoji and dingbats depend on the fonts the PC happens
// to have, and one that is missing shows as an empty box.
import CircleCheck from '@lucide/svelte/icons/circle-check';
import CircleX from '@lucide/svelte/icons/circle-x';
import Info from '@lucide/svelte/icons/info';
import Plug from '@lucide/svelte/icons/plug';
import Tag from '@lucide/svelte/icons/tag';
import Trash2 from '@lucide/svelte/icons/trash-2';
import TriangleAlert from '@lucide/svelte/icons/triangle-alert';

type Icon = typeof TriangleAlert;

const ICONS: Record<string, Icon> = {
  '⚠': TriangleAlert,
  '🗑': Trash2,
  '✓': CircleCheck,
  '✔': CircleCheck,
  '✕': CircleX,
  '❌': CircleX,
  'ℹ': Info,
  i: Info,
  '🏷': Tag,
  '🔌': Plug
};

// The icon for a symbol, ignoring the emoji presentation selector; null: draw it as text.
export function symbolIcon(symbol: string): Icon | null {
  return ICONS[symbol.replace(/\uFE0F/g, '').trim()] ?? null;
}
