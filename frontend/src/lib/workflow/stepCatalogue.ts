// The step kinds the workflow editor knows: canonical names, labels, palette groups, help text.

export type StepType =
  | 'start'
  | 'end_step'
  | 'join_steps'
  | 'story_screen'
  | 'clue_hint_display'
  | 'video_playback'
  | 'audio_playback'
  | 'face_tracking_video'
  | 'tablet_puzzle'
  | 'rfid_reader'
  | 'camera_object_sensor'
  | 'touch_sensor'
  | 'switch_sensor'
  | 'prop_activation'
  | 'timer'
  | 'camera_sensor';

export interface StepCatalogueEntry {
  type: StepType;
  label: string;
  group: PaletteGroup | null;
  help: string;
}

export const PALETTE_GROUPS = [
  'Media And Storytelling',
  'Sensors and Triggers',
  'Flow And Game Logic',
  'Device Control/Automation',
  'Interactive Puzzles'
] as const;
export type PaletteGroup = (typeof PALETTE_GROUPS)[number];

// Older names that stored graphs may carry, mapped to the names the editor writes.
export const LEGACY_STEP_TYPES: Readonly<Record<string, StepType>> = {
  story: 'story_screen',
  video: 'video_playback',
  audio: 'audio_playback',
  hint: 'clue_hint_display',
  tracking: 'face_tracking_video',
  object_sensor_puzzle: 'rfid_reader',
  switch: 'switch_sensor',
  join: 'join_steps',
  end: 'end_step',
  shelly_plug: 'prop_activation',
  keypad_puzzle: 'tablet_puzzle'
};

// Palette order first; the start step and the camera sensor are not offered.
const ENTRIES: readonly StepCatalogueEntry[] = [
  {
    type: 'story_screen',
    label: 'Story Screen',
    group: 'Media And Storytelling',
    help: 'Shows formatted story text on a room screen, with an optional background and continue button.'
  },
  {
    type: 'video_playback',
    label: 'Video Playback',
    group: 'Media And Storytelling',
    help: 'Plays a video file on a room display.'
  },
  {
    type: 'audio_playback',
    label: 'Audio Playback',
    group: 'Media And Storytelling',
    help: 'Plays an audio file on a device, once or looping, at a chosen volume.'
  },
  {
    type: 'clue_hint_display',
    label: 'Clue / Hint Display',
    group: 'Media And Storytelling',
    help: 'Shows a clue or hint on a room screen, optionally tied to other steps.'
  },
  {
    type: 'face_tracking_video',
    label: 'Face Tracking Video',
    group: 'Media And Storytelling',
    help: 'Plays a video that follows the faces seen by a tracking camera.'
  },
  {
    type: 'rfid_reader',
    label: 'RFID Reader',
    group: 'Sensors and Triggers',
    help: 'Waits until the RFID readers of a device see the required tags.'
  },
  {
    type: 'touch_sensor',
    label: 'Touch Sensor',
    group: 'Sensors and Triggers',
    help: 'Waits until chosen touch points are touched or released.'
  },
  {
    type: 'switch_sensor',
    label: 'Switch Sensor',
    group: 'Sensors and Triggers',
    help: 'Waits until a switch input is activated or deactivated.'
  },
  {
    type: 'camera_object_sensor',
    label: 'Camera Object Sensor',
    group: 'Sensors and Triggers',
    help: 'Waits until a camera sees objects that satisfy the object rules.'
  },
  {
    type: 'timer',
    label: 'Timer',
    group: 'Flow And Game Logic',
    help: 'Waits for a number of seconds before the branch goes on.'
  },
  {
    type: 'join_steps',
    label: 'Join Steps',
    group: 'Flow And Game Logic',
    help: 'Joins branches: goes on after all of them, or after the first one.'
  },
  {
    type: 'end_step',
    label: 'Ending Point',
    group: 'Flow And Game Logic',
    help: 'Ends the experience when a branch reaches it.'
  },
  {
    type: 'prop_activation',
    label: 'Prop Activation',
    group: 'Device Control/Automation',
    help: 'Switches a smart plug on or off, for a time and with repeats if wanted.'
  },
  {
    type: 'tablet_puzzle',
    label: 'Code Entry Puzzle',
    group: 'Interactive Puzzles',
    help: 'Shows a keypad on a tablet; the step completes when the code is entered.'
  },
  { type: 'start', label: 'Starting Point', group: null, help: 'Where every run of the experience begins.' },
  { type: 'camera_sensor', label: 'Camera Sensor', group: null, help: 'An older camera step that can no longer run.' }
];

const BY_TYPE = new Map(ENTRIES.map((e) => [e.type as string, e]));

export const UNKNOWN_STEP_LABEL = 'Step';

// The name the editor writes for a stored or legacy type name.
export function canonicalStepType(type: string): string {
  return Object.prototype.hasOwnProperty.call(LEGACY_STEP_TYPES, type) ? LEGACY_STEP_TYPES[type] : type;
}

export const StepCatalogue = {
  entries: ENTRIES,
  // The canonical type and label of a step type, or null for a type the editor does not know.
  resolve(type: string | null | undefined): { type: StepType; label: string } | null {
    if (typeof type !== 'string') return null;
    const entry = BY_TYPE.get(canonicalStepType(type));
    return entry ? { type: entry.type, label: entry.label } : null;
  },
  entry(type: string): StepCatalogueEntry | null {
    return BY_TYPE.get(canonicalStepType(type)) ?? null;
  },
  label(type: string): string {
    return BY_TYPE.get(canonicalStepType(type))?.label ?? UNKNOWN_STEP_LABEL;
  },
  // The palette: its groups in order, each with its kinds in order.
  palette(): { group: PaletteGroup; entries: StepCatalogueEntry[] }[] {
    return PALETTE_GROUPS.map((group) => ({ group, entries: ENTRIES.filter((e) => e.group === group) }));
  }
};

// Kinds the palette offers, in palette order.
export const PALETTE_TYPES: readonly StepType[] = ENTRIES.filter((e) => e.group !== null).map((e) => e.type);
