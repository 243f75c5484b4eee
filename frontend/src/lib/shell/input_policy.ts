// Makes the view behave like a desktop program: no browser keys, menus, zoom or file drops.
const NAV_KEYS = new Set([
  'Tab', 'ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown', 'Enter', ' ', 'Escape'
]);
const NON_TEXT_INPUTS = new Set(['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio', 'range', 'reset', 'submit']);
const SWALLOWED_KEYS = new Set([
  'f1', 'f3', 'f5', 'f6', 'f7', 'f10', 'f11', 'f12',
  'browserback', 'browserforward', 'browserrefresh', 'browserstop', 'browsersearch', 'browserfavorites', 'browserhome'
]);
const CTRL_ANY = new Set(['d', 'f', 'g', 'n', 'o', 'p', 'r', 's', 't', 'w', '+', '=', '-', '_', '0', 'tab', 'pageup', 'pagedown']);
const CTRL_SHIFT = new Set(['b', 'c', 'i', 'j', 'delete']);
const CTRL_NO_SHIFT = new Set(['h', 'j', 'l', 'u', '[', ']']);
const META_ALT = new Set(['i', 'j', 'c', 'u']);
const ALT_ONLY = new Set(['arrowleft', 'arrowright', 'home', 'd', 'e', 'f']);

export function isEditableTarget(target: EventTarget | null): boolean {
  if (typeof HTMLElement === 'undefined' || !(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement) return !target.disabled;
  if (target instanceof HTMLInputElement) return !target.disabled && !NON_TEXT_INPUTS.has(target.type);
  return false;
}

// Whether the browser's own meaning of this key press is swallowed.
export function isBrowserKey(e: KeyboardEvent): boolean {
  const key = e.key.toLowerCase();
  const ctrlOrMeta = e.ctrlKey || e.metaKey;
  if (SWALLOWED_KEYS.has(key)) return true;
  if (!isEditableTarget(e.target)) {
    if (key === 'backspace') return true;
    if (e.metaKey && (key === 'arrowleft' || key === 'arrowright')) return true;
  }
  if (ctrlOrMeta && !e.altKey) {
    if (CTRL_ANY.has(key) || /^[1-9]$/.test(key)) return true;
    if (e.shiftKey && CTRL_SHIFT.has(key)) return true;
    if (!e.shiftKey && CTRL_NO_SHIFT.has(key)) return true;
  }
  if (e.metaKey && e.altKey && META_ALT.has(key)) return true;
  if (e.altKey && !e.ctrlKey && !e.metaKey && ALT_ONLY.has(key)) return true;
  return false;
}

// The desktop's meaning of a key press that reached the document: the browser's own keys do
// nothing, and Enter toggles a checkbox as Space does. A dialog applies it itself to keys it keeps
// from what lies behind it.
export function applyDesktopKeys(e: KeyboardEvent): void {
  if (e.defaultPrevented || e.isComposing) return;
  if (isBrowserKey(e)) {
    e.preventDefault();
    return;
  }
  const t = e.target;
  if (
    e.key === 'Enter' &&
    !e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey &&
    t instanceof HTMLInputElement && t.type === 'checkbox' && !t.disabled && t.getAttribute('aria-disabled') !== 'true'
  ) {
    e.preventDefault();
    if (!e.repeat) t.click();
  }
}

function isDevToolsKey(e: KeyboardEvent): boolean {
  if (e.key === 'F12') return true;
  const isI = e.key.toLowerCase() === 'i' || e.code === 'KeyI';
  return isI && ((e.ctrlKey && e.shiftKey) || (e.metaKey && e.altKey));
}

export function installInputPolicy(win: Window = window): () => void {
  const doc = win.document;
  const root = doc.documentElement;
  const previous = root.getAttribute('data-input-method');
  const setMethod = (m: string) => root.setAttribute('data-input-method', m);
  setMethod('pointer');

  const pointer = () => setMethod('pointer');
  const click = (e: MouseEvent) => {
    if (e.detail > 0) setMethod('pointer');
  };
  const keyMethod = (e: KeyboardEvent) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.isComposing) return;
    if (NAV_KEYS.has(e.key)) setMethod('keyboard');
  };

  const captureKeys = (e: KeyboardEvent) => {
    if (isDevToolsKey(e)) {
      e.preventDefault();
      e.stopImmediatePropagation();
      return;
    }
    const selectAll = (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'a';
    if (selectAll && !e.defaultPrevented && !e.isComposing && !isEditableTarget(e.target)) {
      e.preventDefault();
      const region = e.target instanceof Element ? e.target.closest('[data-selectable-text]') : null;
      if (region) {
        const selection = win.getSelection();
        const range = doc.createRange();
        range.selectNodeContents(region);
        selection?.removeAllRanges();
        selection?.addRange(range);
      }
    }
  };

  const mouseButtons = (e: MouseEvent) => {
    if (e.button === 3 || e.button === 4) e.preventDefault();
  };
  const prevent = (e: Event) => e.preventDefault();
  const wheel = (e: WheelEvent) => {
    if (e.ctrlKey || e.metaKey) e.preventDefault();
  };

  const handlers: [EventTarget, string, EventListener, AddEventListenerOptions | boolean][] = [
    [win, 'pointerdown', pointer, true],
    [win, 'mousedown', pointer, true],
    [win, 'touchstart', pointer, { capture: true, passive: true }],
    [win, 'click', click as EventListener, true],
    [win, 'keydown', keyMethod as EventListener, true],
    [doc, 'keydown', captureKeys as EventListener, true],
    [doc, 'keydown', applyDesktopKeys as EventListener, false],
    [doc, 'mousedown', mouseButtons as EventListener, false],
    [doc, 'mouseup', mouseButtons as EventListener, false],
    [doc, 'auxclick', mouseButtons as EventListener, false],
    [doc, 'contextmenu', prevent, false],
    [doc, 'wheel', wheel as EventListener, { passive: false }],
    [doc, 'dragover', prevent, false],
    [doc, 'drop', prevent, false]
  ];
  for (const [target, type, fn, options] of handlers) target.addEventListener(type, fn, options);
  return () => {
    for (const [target, type, fn, options] of handlers) target.removeEventListener(type, fn, options);
    if (previous === null) root.removeAttribute('data-input-method');
    else root.setAttribute('data-input-method', previous);
  };
}
