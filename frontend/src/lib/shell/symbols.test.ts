import { describe, expect, it } from 'vitest';
import Plug from '@lucide/svelte/icons/plug';
import Tag from '@lucide/svelte/icons/tag';
import Trash2 from '@lucide/svelte/icons/trash-2';
import TriangleAlert from '@lucide/svelte/icons/triangle-alert';
import { symbolIcon } from './symbols';

describe('dialog symbols', () => {
  it.each([
    ['⚠️', TriangleAlert],
    ['⚠', TriangleAlert],
    ['🗑️', Trash2],
    ['🗑', Trash2],
    ['🏷️', Tag],
    ['🔌', Plug],
    ['', null],
    ['★', null]
  ])('%j is drawn with %s', (symbol, icon) => {
    expect(symbolIcon(symbol)).toBe(icon);
  });
});
