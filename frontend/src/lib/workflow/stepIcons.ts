import type { Component } from 'svelte';
import BookOpen from '@lucide/svelte/icons/book-open';
import Film from '@lucide/svelte/icons/film';
import Volume2 from '@lucide/svelte/icons/volume-2';
import Lightbulb from '@lucide/svelte/icons/lightbulb';
import ScanFace from '@lucide/svelte/icons/scan-face';
import Nfc from '@lucide/svelte/icons/nfc';
import Hand from '@lucide/svelte/icons/hand';
import ToggleRight from '@lucide/svelte/icons/toggle-right';
import Camera from '@lucide/svelte/icons/camera';
import Timer from '@lucide/svelte/icons/timer';
import GitMerge from '@lucide/svelte/icons/git-merge';
import Flag from '@lucide/svelte/icons/flag';
import Plug from '@lucide/svelte/icons/plug';
import KeyRound from '@lucide/svelte/icons/key-round';
import Play from '@lucide/svelte/icons/play';
import CircleHelp from '@lucide/svelte/icons/circle-question-mark';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
const ICONS: Record<string, Component<any>> = {
  start: Play,
  end_step: Flag,
  join_steps: GitMerge,
  story_screen: BookOpen,
  clue_hint_display: Lightbulb,
  video_playback: Film,
  audio_playback: Volume2,
  face_tracking_video: ScanFace,
  tablet_puzzle: KeyRound,
  rfid_reader: Nfc,
  camera_object_sensor: Camera,
  camera_sensor: Camera,
  touch_sensor: Hand,
  switch_sensor: ToggleRight,
  prop_activation: Plug,
  timer: Timer
};

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export const stepIcon = (type: string): Component<any> => ICONS[type] ?? CircleHelp;
