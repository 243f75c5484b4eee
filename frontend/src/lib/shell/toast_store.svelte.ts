// Short notices in the corner: newest first, each gone after 3 s; grouped ones count items. A
// kept notice has a key and no timer: it stays until the operator closes it.
export type ToastType = 'error' | 'warning' | 'success' | 'info';

export interface Toast {
  id: number;
  message: string;
  type: ToastType;
  groupKey?: string;
  itemKeys?: string[];
  noticeKey?: string;
}

export interface ToastGroup {
  key: string;
  itemKey: string;
  summary: (count: number) => string;
}

export interface ToastOptions {
  group?: ToastGroup;
}

export const TOAST_DURATION_MS = 3000;

export const toasts: Toast[] = $state([]);
let nextId = 0;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

function startTimer(id: number): void {
  clearTimeout(timers.get(id));
  timers.set(
    id,
    setTimeout(() => dismissToast(id), TOAST_DURATION_MS)
  );
}

export function dismissToast(id: number): void {
  clearTimeout(timers.get(id));
  timers.delete(id);
  const index = toasts.findIndex((t) => t.id === id);
  if (index >= 0) toasts.splice(index, 1);
}

function addToast(type: ToastType, message: string, options: ToastOptions = {}): void {
  const group = options.group;
  if (group) {
    const existing = toasts.find((t) => t.type === type && t.groupKey === group.key);
    if (existing) {
      const keys = existing.itemKeys ?? [];
      if (keys.includes(group.itemKey)) return;
      existing.itemKeys = [...keys, group.itemKey];
      existing.message = group.summary(existing.itemKeys.length);
      startTimer(existing.id);
      return;
    }
  } else if (type === 'error' && toasts.some((t) => t.type === 'error' && t.groupKey === undefined && t.message === message)) {
    return;
  }
  const toast: Toast = { id: nextId++, message, type };
  if (group) {
    toast.groupKey = group.key;
    toast.itemKeys = [group.itemKey];
  }
  toasts.unshift(toast);
  startTimer(toast.id);
}

// A notice that stays until it is closed; one per key. A newer text takes the place of the older
// in the same notice, brought to the front: the stack shows no second one fading out.
export function keepNotice(key: string, message: string): void {
  const index = toasts.findIndex((t) => t.noticeKey === key);
  const notice: Toast = index >= 0 ? toasts.splice(index, 1)[0] : { id: nextId++, message, type: 'warning', noticeKey: key };
  notice.message = message;
  toasts.unshift(notice);
}

export const toastError = (message: string, options?: ToastOptions) => addToast('error', message, options);
export const toastWarning = (message: string, options?: ToastOptions) => addToast('warning', message, options);
export const toastSuccess = (message: string, options?: ToastOptions) => addToast('success', message, options);
export const toastInfo = (message: string, options?: ToastOptions) => addToast('info', message, options);
