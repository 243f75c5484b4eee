// The colour theme: chosen before first paint from local storage, changed from the menu.
import { create_logger } from '../service/logger';

export const THEME_STORAGE_KEY = 'corvane.controller-theme';
export const THEMES = [
  { id: 'dark-monochrome', label: 'Dark Monochrome' },
  { id: 'navy', label: 'Navy' },
  { id: 'light', label: 'Light' }
] as const;
export type ThemeId = (typeof THEMES)[number]['id'];
export const DEFAULT_THEME: ThemeId = 'dark-monochrome';

const log = create_logger('theme');

export function normalizeTheme(id: unknown): ThemeId {
  return THEMES.some((t) => t.id === id) ? (id as ThemeId) : DEFAULT_THEME;
}

export function themeLabel(id: unknown): string {
  return THEMES.find((t) => t.id === normalizeTheme(id))!.label;
}

export function currentTheme(): ThemeId {
  return normalizeTheme(document.documentElement.getAttribute('data-theme'));
}

export function applyTheme(id: string): void {
  const theme = normalizeTheme(id);
  document.documentElement.setAttribute('data-theme', theme);
  try {
    localStorage.setItem(THEME_STORAGE_KEY, theme);
  } catch (error) {
    log.warn('Failed to persist controller theme:', error);
  }
}
