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
  // Where the set-aside folders lie.
  quarantine: string | null;
}

export const scan_notice = $state<{ value: ScanNotice }>({ value: { setAside: [], skipped: [], quarantine: null } });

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

// The payload as the back end writes it: {"set_aside": [{folder, name}], "skipped": [...],
// "quarantine": path}.
export function readScanNotice(raw: unknown): ScanNotice {
  if (typeof raw !== 'object' || raw === null) return { setAside: [], skipped: [], quarantine: null };
  const { set_aside, skipped, quarantine } = raw as Record<string, unknown>;
  return {
    setAside: readFolders(set_aside),
    skipped: readFolders(skipped),
    quarantine: typeof quarantine === 'string' && quarantine !== '' ? quarantine : null
  };
}

function part(count: number, what: string, folders: ScanNoticeFolder[]): string {
  const names = folders.map((f) => f.name).filter((n): n is string => n !== null);
  const shown = names.length ? ` (${names.join(', ')})` : '';
  return `${count} ${what}${shown}`;
}

// The experiences page's line on what lies set aside (at every start while it lies there, and
// where), or null when nothing does.
export function setAsideLine(notice: ScanNotice): string | null {
  const aside = notice.setAside.length;
  if (!aside) return null;
  const what = part(aside, `${aside === 1 ? 'experience' : 'experiences'} could not be read and ${aside === 1 ? 'was' : 'were'} set aside`, notice.setAside);
  const where = notice.quarantine ? `; ${aside === 1 ? 'it lies' : 'they lie'} in ${notice.quarantine}` : '';
  return `Not listed: ${what}${where}.`;
}

// The line beside it on folders the latest scan left where they are, or null when none.
export function scanNoticeLine(notice: ScanNotice): string | null {
  const skipped = notice.skipped.length;
  if (!skipped) return null;
  return `Not listed: ${part(skipped, `${skipped === 1 ? 'folder was' : 'folders were'} skipped for now`, notice.skipped)}.`;
}
