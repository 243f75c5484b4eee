// Links to outside addresses open in the system browser, never inside the window.
import { openExternal } from '../service/bridge';
import { create_logger } from '../service/logger';

const log = create_logger('routes/+layout');
const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1']);

export function isExternalUrl(url: URL, ownHost: string): boolean {
  return (url.protocol === 'http:' || url.protocol === 'https:') && !LOCAL_HOSTS.has(url.hostname) && url.hostname !== ownHost;
}

export function installExternalLinkHandler(doc: Document = document): () => void {
  const onClick = (e: MouseEvent) => {
    const link = e.target instanceof Element ? e.target.closest('[href]') : null;
    const href = link?.getAttribute('href');
    if (!href) return;
    let url: URL;
    try {
      url = new URL(href, doc.baseURI);
    } catch {
      return;
    }
    if (!isExternalUrl(url, location.hostname)) return;
    e.preventDefault();
    openExternal(url.href).catch((error) => log.error('Failed to open external link:', error));
  };
  doc.addEventListener('click', onClick);
  return () => doc.removeEventListener('click', onClick);
}
