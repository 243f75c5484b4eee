// Which help page the overlay shows: the route's page, or on the editor the selected step's.
import { StepCatalogue } from '$lib/workflow/stepCatalogue';

export interface HelpContext {
  key: string;
  label: string;
  path: string;
}

const pages = import.meta.glob('./help_contexts/**/*.md', { query: '?raw', import: 'default', eager: true }) as Record<
  string,
  string
>;

// Paths as "help_contexts/home.md".
const HELP_PAGES = new Map(Object.entries(pages).map(([file, text]) => [file.replace(/^\.\//, ''), text]));

export function helpPagePaths(): string[] {
  return [...HELP_PAGES.keys()].sort();
}

export function lookupHelpPage(path: string): string {
  const text = HELP_PAGES.get(path);
  if (text === undefined) throw new Error(`Bundled help is unavailable: ${path}`);
  return text;
}

const HOME: HelpContext = { key: 'page:home', label: 'Home', path: 'help_contexts/home.md' };
const PAGE_CONTEXTS: Record<string, HelpContext> = {
  '/rooms': HOME,
  '/experiences': { key: 'page:experiences', label: 'Experiences', path: 'help_contexts/experiences.md' },
  '/devices': { key: 'page:devices', label: 'Devices', path: 'help_contexts/devices.md' },
  '/preferences': { key: 'page:preferences', label: 'Preferences', path: 'help_contexts/preferences.md' },
  '/accounts': { key: 'page:accounts', label: 'Accounts', path: 'help_contexts/accounts.md' },
  '/workflow': { key: 'page:experience_editor', label: 'Experience Editor', path: 'help_contexts/experience_editor.md' }
};

// On the editor, a step kind of the catalogue shows its own page under the catalogue's label.
export function helpContextFor(pathname: string, activeStepType: string | null): HelpContext {
  const path = pathname.length > 1 ? pathname.replace(/\/+$/, '') : pathname;
  const step = path === '/workflow' ? StepCatalogue.resolve(activeStepType) : null;
  if (step) return { key: `step:${step.type}`, label: step.label, path: `help_contexts/steps/${step.type}.md` };
  return PAGE_CONTEXTS[path] ?? HOME;
}
