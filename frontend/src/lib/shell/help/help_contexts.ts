// Which help page the overlay shows: the route's page, or on the editor the selected step's.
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

// Step kinds that have a help page, with the label the editor shows for them.
export const STEP_HELP_LABELS: Record<string, string> = {
  start: 'Start',
  end_step: 'End Step',
  story_screen: 'Story Screen',
  clue_hint_display: 'Clue / Hint Display',
  audio_playback: 'Audio Playback',
  video_playback: 'Video Playback',
  tablet_puzzle: 'Tablet Puzzle',
  rfid_reader: 'RFID Reader',
  camera_sensor: 'Camera Sensor',
  camera_object_sensor: 'Camera Object Sensor',
  touch_sensor: 'Touch Sensor',
  switch_sensor: 'Switch Sensor',
  face_tracking_video: 'Face Tracking Video',
  prop_activation: 'Prop Activation',
  timer: 'Timer',
  join_steps: 'Join'
};

export function helpContextFor(
  pathname: string,
  activeStepType: string | null,
  stepLabels: Record<string, string> = STEP_HELP_LABELS
): HelpContext {
  const path = pathname.length > 1 ? pathname.replace(/\/+$/, '') : pathname;
  if (path === '/workflow' && activeStepType && Object.hasOwn(stepLabels, activeStepType)) {
    return {
      key: `step:${activeStepType}`,
      label: stepLabels[activeStepType],
      path: `help_contexts/steps/${activeStepType}.md`
    };
  }
  return PAGE_CONTEXTS[path] ?? HOME;
}
