// Links to outside addresses open in the system's handler, never inside the window.
import { openExternal } from '../service/bridge';
import { create_logger } from '../service/logger';

const log = create_logger('routes/+layout');
const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1']);
const OPENER_PROTOCOLS = new Set(['http:', 'https:', 'mailto:', 'tel:']);

export function isExternalUrl(url: URL, ownHost: string): boolean {
  return (url.protocol === 'http:' || url.protocol === 'https:') && !LOCAL_HOSTS.has(url.hostname) && url.hostname !== ownHost;
}

export interface ClickFacts {
  button: number;
  metaKey: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  defaultPrevented: boolean;
}

// The shell opener's rule for clicks the page left alone: a plain primary click on a link that
// would open a new window (target "_blank", or Ctrl or Shift held) goes to the system.
export function opensInSystem(click: ClickFacts, target: string, url: URL): boolean {
  if (click.defaultPrevented || click.button !== 0 || click.metaKey || click.altKey) return false;
  if (target !== '_blank' && !click.ctrlKey && !click.shiftKey) return false;
  return OPENER_PROTOCOLS.has(url.protocol);
}

function linkOf(e: MouseEvent): Element | null {
  return e.target instanceof Element ? e.target.closest('[href]') : null;
}

function resolve(href: string | null | undefined, base: string): URL | null {
  if (!href) return null;
  try {
    return new URL(href, base);
  } catch {
    return null;
  }
}

function open(url: URL): void {
  openExternal(url.href).catch((error) => log.error('Failed to open external link:', error));
}

export function installExternalLinkHandler(doc: Document = document): () => void {
  // The page's own rule, on the document: outside web addresses never load in the view.
  const onClick = (e: MouseEvent) => {
    const url = resolve(linkOf(e)?.getAttribute('href'), doc.baseURI);
    if (!url || !isExternalUrl(url, location.hostname)) return;
    e.preventDefault();
    open(url);
  };
  // The opener's rule, on the window: it sees the click after the page's handlers.
  const onWindowClick = (e: MouseEvent) => {
    const link = linkOf(e);
    const url = resolve(link?.getAttribute('href'), doc.baseURI);
    if (!link || !url || !opensInSystem(e, link.getAttribute('target') ?? '', url)) return;
    e.preventDefault();
    open(url);
  };
  const view = doc.defaultView;
  doc.addEventListener('click', onClick);
  view?.addEventListener('click', onWindowClick);
  return () => {
    doc.removeEventListener('click', onClick);
    view?.removeEventListener('click', onWindowClick);
  };
}
