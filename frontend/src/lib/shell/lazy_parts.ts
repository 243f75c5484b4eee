// The signed-in shell, its pages and the confirmation box, each imported on first use: the
// sign-in form waits for none of them.
import type { Component, Snippet } from 'svelte';
import { createLazyModule, type LazyModule } from './lazy_module.svelte';

export const signedInShell: LazyModule<Component<{ children: Snippet }>> = createLazyModule(
  'the signed-in shell',
  () => import('./SignedInShell.svelte')
);

export type Session = typeof import('./session');

export const signedInSession: LazyModule<Session> = createLazyModule('the signed-in session', () =>
  import('./session').then((module) => ({ default: module }))
);

export const confirmDialog: LazyModule<Component> = createLazyModule(
  'the confirmation box',
  () => import('./ConfirmDialog.svelte')
);

export type PageName = 'rooms' | 'experiences' | 'devices' | 'preferences' | 'accounts';

export const pages: Record<PageName, LazyModule<Component>> = {
  rooms: createLazyModule('the rooms page', () => import('../rooms/RoomsPage.svelte')),
  experiences: createLazyModule('the experiences page', () => import('../experiences/ExperiencesPage.svelte')),
  devices: createLazyModule('the devices page', () => import('../devices/DevicesPage.svelte')),
  preferences: createLazyModule('the preferences page', () => import('../preferences/PreferencesPage.svelte')),
  accounts: createLazyModule('the accounts page', () => import('../accounts/AccountsPage.svelte'))
};

// The page of a route, if it is one of them.
export function pageAt(pathname: string): LazyModule<Component> | null {
  const name = pathname.replace(/^\/+|\/+$/g, '');
  return Object.hasOwn(pages, name) ? pages[name as PageName] : null;
}

// Once the sign-in form is shown: what comes next, the shell with its session, the route's page and
// the confirmation box (removing a saved account asks first).
export function preloadSignedIn(pathname: string): void {
  void signedInSession.load();
  void signedInShell.load();
  void pageAt(pathname)?.load();
  void confirmDialog.load();
}
