// Whether the help window is open and where it stands; kept across restarts.
import { create_logger } from '../../service/logger';

export const HELP_STORAGE_KEY = 'corvane.help-overlay-state';
const WRITE_DELAY_MS = 160;

export interface HelpGeometry {
  x: number;
  y: number;
  width: number;
  height: number;
}

const log = create_logger('help_store.svelte');

export const help_store = $state({
  initialized: false,
  open: false,
  geometry: null as HelpGeometry | null,
  activeStepType: null as string | null
});

let pendingWrite: ReturnType<typeof setTimeout> | null = null;

// The stored record, or null when it is missing or breaks any rule.
export function parseHelpRecord(text: string | null): { open: boolean; geometry: HelpGeometry } | null {
  if (text === null) return null;
  try {
    const record = JSON.parse(text);
    if (record === null || typeof record !== 'object' || record.version !== 1) return null;
    if (typeof record.open !== 'boolean') return null;
    const { x, y, width, height } = record;
    if (![x, y, width, height].every((n) => typeof n === 'number' && Number.isFinite(n))) return null;
    if (!(width > 0 && height > 0)) return null;
    return { open: record.open, geometry: { x, y, width, height } };
  } catch {
    return null;
  }
}

export function initializeHelp(): void {
  if (help_store.initialized) return;
  help_store.initialized = true;
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(HELP_STORAGE_KEY);
  } catch {
    stored = null;
  }
  const record = parseHelpRecord(stored);
  if (record) {
    help_store.open = record.open;
    help_store.geometry = record.geometry;
  }
}

function cancelPendingWrite(): void {
  if (pendingWrite !== null) clearTimeout(pendingWrite);
  pendingWrite = null;
}

function writeNow(): void {
  const geometry = help_store.geometry;
  if (!geometry) return;
  try {
    localStorage.setItem(HELP_STORAGE_KEY, JSON.stringify({ version: 1, open: help_store.open, ...geometry }));
  } catch (error) {
    log.warn('Failed to persist help overlay state:', error);
  }
}

export const isHelpOpen = () => help_store.open;
export const helpGeometry = () => help_store.geometry;
export const activeStepType = () => help_store.activeStepType;

export function setHelpOpen(open: boolean): void {
  initializeHelp();
  help_store.open = open;
  cancelPendingWrite();
  writeNow();
}

export function toggleHelp(): void {
  setHelpOpen(!help_store.open);
}

export function setHelpGeometry(geometry: HelpGeometry, persistNow = false): void {
  initializeHelp();
  help_store.geometry = { ...geometry };
  cancelPendingWrite();
  if (persistNow) writeNow();
  else pendingWrite = setTimeout(() => {
    pendingWrite = null;
    writeNow();
  }, WRITE_DELAY_MS);
}

export function flushHelpState(): void {
  cancelPendingWrite();
  writeNow();
}

export function setActiveStepType(type: string | null): void {
  help_store.activeStepType = type;
}
