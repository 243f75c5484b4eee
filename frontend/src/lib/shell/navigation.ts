export interface NavigationItem {
  label: string;
  href: string;
  // Further routes on which the item counts as current.
  also?: string[];
}

export const navigation: NavigationItem[] = [
  { label: 'Home', href: '/rooms' },
  { label: 'Experiences', href: '/experiences', also: ['/workflow'] },
  { label: 'Devices', href: '/devices' },
  { label: 'Preferences', href: '/preferences' },
  { label: 'Accounts', href: '/accounts' }
];

export function isCurrent(item: NavigationItem, pathname: string): boolean {
  const path = pathname.length > 1 ? pathname.replace(/\/+$/, '') : pathname;
  return path === item.href || (item.also ?? []).includes(path);
}

// Every move the shell starts replaces the history entry: the window has no back button.
export async function navigate(path: string): Promise<void> {
  const { goto } = await import('$app/navigation');
  await goto(path, { replaceState: true });
}
