// A tooltip that appears only when the element's text is cut off (ellipsis or line clamp).
// Measured when the pointer arrives, since layout changes (resizes, new badges) happen freely.

export interface Measured {
  scrollWidth: number;
  clientWidth: number;
  scrollHeight: number;
  clientHeight: number;
}

export function isTruncated(node: Measured): boolean {
  return node.scrollWidth > node.clientWidth || node.scrollHeight > node.clientHeight;
}

type TitledNode = Measured & Pick<HTMLElement, 'addEventListener' | 'removeEventListener' | 'setAttribute' | 'removeAttribute'>;

export function titleWhenTruncated(node: TitledNode, text: string) {
  let current = text;
  const refresh = () => {
    if (current && isTruncated(node)) node.setAttribute('title', current);
    else node.removeAttribute('title');
  };
  node.addEventListener('mouseenter', refresh);
  return {
    update(next: string) {
      current = next;
      refresh();
    },
    destroy() {
      node.removeEventListener('mouseenter', refresh);
    }
  };
}
