// Where the toasts begin: 12 px below the lowest header shown (the bar's, the page's, the
// sign-in screen's), so that none of their controls is covered; 0 when none is measured.
export function belowHeaders(doc: Pick<Document, 'querySelectorAll'>): number {
  let bottom = 0;
  for (const header of doc.querySelectorAll('[data-toast-clear], .app-page-header')) {
    const box = header.getBoundingClientRect();
    if (box.width > 0 && box.height > 0 && box.top < 200) bottom = Math.max(bottom, box.bottom);
  }
  return bottom > 0 ? Math.round(bottom + 12) : 0;
}
