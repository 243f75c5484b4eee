// What the last look at the location's experiences folder did not list: folders set aside as
// unreadable (moved into "experiences-quarantine") and folders left where they are for now.
// window_load carries it as `experience_scan_notice`.

export interface ScanNoticeFolder {
  folder: string;
  name: string | null;
}

export interface ScanNotice {
  setAside: ScanNoticeFolder[];
  skipped: ScanNoticeFolder[];
}

export const scan_notice = $state<{ value: ScanNotice }>({ value: { setAside: [], skipped: [] } });

function readFolders(raw: unknown): ScanNoticeFolder[] {
  if (!Array.isArray(raw)) return [];
  const out: ScanNoticeFolder[] = [];
  for (const item of raw) {
    if (typeof item !== 'object' || item === null) continue;
    const { folder, name } = item as Record<string, unknown>;
    if (typeof folder !== 'string') continue;
    out.push({ folder, name: typeof name === 'string' && name.trim() !== '' ? name : null });
  }
  return out;
}

// The payload as the back end writes it: {"set_aside": [{folder, name}], "skipped": [...]}.
export function readScanNotice(raw: unknown): ScanNotice {
  if (typeof raw !== 'object' || raw === null) return { setAside: [], skipped: [] };
  const { set_aside, skipped } = raw as Record<string, unknown>;
  return { setAside: readFolders(set_aside), skipped: readFolders(skipped) };
}

function part(count: number, what: string, folders: ScanNoticeFolder[]): string {
  const names = folders.map((f) => f.name).filter((n): n is string => n !== null);
  const shown = names.length ? ` (${names.join(', ')})` : '';
  return `${count} ${what}${shown}`;
}

// One line for the experiences page, or null when every folder was listed.
export function scanNoticeLine(notice: ScanNotice): string | null {
  const parts: string[] = [];
  const aside = notice.setAside.length;
  const skipped = notice.skipped.length;
  if (aside) parts.push(part(aside, `${aside === 1 ? 'experience' : 'experiences'} could not be read and ${aside === 1 ? 'was' : 'were'} set aside`, notice.setAside));
  if (skipped) parts.push(part(skipped, `${skipped === 1 ? 'folder was' : 'folders were'} skipped for now`, notice.skipped));
  return parts.length ? `Not listed: ${parts.join('; ')}.` : null;
}
