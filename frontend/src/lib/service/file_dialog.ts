// The shell's native open dialog ("dialog" plugin): the page never reads a file chooser's
// contents itself, it hands the back end a path.
export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenFileOptions {
  title?: string;
  filters?: FileFilter[];
  // Which kind of file this is: the dialog opens in the folder of the last one picked for it
  // (without one, the shell opens in the operator's home).
  kind?: string;
}

import type { Invoke } from './commands';
export type { Invoke };

export const VIDEO_EXTENSIONS = ['mp4', 'mkv', 'webm', 'avi', 'mov', '3gp', 'm4v', 'flv'];
export const AUDIO_EXTENSIONS = ['mp3', 'wav', 'ogg', 'oga', 'm4a', 'aac', 'flac', 'opus'];
export const IMAGE_EXTENSIONS = ['png', 'jpg', 'jpeg', 'gif', 'bmp', 'webp', 'svg'];

export type MediaKind = 'video' | 'audio' | 'image' | 'background';

// The extensions a field of that kind takes; the back end keeps the same lists.
export function kindExtensions(kind: MediaKind): string[] {
  if (kind === 'background') return [...IMAGE_EXTENSIONS, ...VIDEO_EXTENSIONS];
  return { video: VIDEO_EXTENSIONS, audio: AUDIO_EXTENSIONS, image: IMAGE_EXTENSIONS }[kind];
}

// True when the path's final component ends in an extension of that kind (any letter case).
export function isMediaOfKind(path: string, kind: MediaKind): boolean {
  const base = path.split(/[\\/]/).pop() ?? '';
  const dot = base.lastIndexOf('.');
  if (dot <= 0) return false;
  return kindExtensions(kind).includes(base.slice(dot + 1).toLowerCase());
}

// The filters the editor offers per kind of media field; a background may be a picture or a film.
export function mediaFilters(kind: MediaKind): FileFilter[] {
  const video = { name: 'Video', extensions: VIDEO_EXTENSIONS };
  const audio = { name: 'Audio', extensions: AUDIO_EXTENSIONS };
  const image = { name: 'Image', extensions: IMAGE_EXTENSIONS };
  switch (kind) {
    case 'video':
      return [video];
    case 'audio':
      return [audio];
    case 'image':
      return [image];
    case 'background':
      return [{ name: 'Image or video', extensions: kindExtensions('background') }, image, video];
  }
}

// The dialog's answer for one file: the chosen path, or null when it was cancelled.
export function readChosenPath(answer: unknown): string | null {
  if (typeof answer === 'string') return answer === '' ? null : answer;
  if (Array.isArray(answer) && typeof answer[0] === 'string' && answer[0] !== '') return answer[0];
  if (answer === null || answer === undefined) return null;
  throw new TypeError('the file dialog answered with neither a path nor nothing');
}

// The folder that holds a file, or null for a bare name.
export function folderOf(path: string): string | null {
  const cut = path.replace(/\/+$/, '').lastIndexOf('/');
  if (cut < 0) return null;
  return cut === 0 ? '/' : path.slice(0, cut);
}

// The folder of the last file picked, per kind, for this session.
export function createFolderMemory() {
  const folders = new Map<string, string>();
  return {
    folderFor: (kind: string | undefined) => (kind ? (folders.get(kind) ?? null) : null),
    picked(kind: string | undefined, path: string) {
      const folder = folderOf(path);
      if (kind && folder) folders.set(kind, folder);
    }
  };
}

const lastFolders = createFolderMemory();

export async function chooseFile(invoke: Invoke, options: OpenFileOptions, memory = lastFolders): Promise<string | null> {
  const start = memory.folderFor(options.kind);
  const answer = await invoke('plugin:dialog|open', {
    options: {
      title: options.title ?? '',
      multiple: false,
      directory: false,
      filters: options.filters ?? [],
      ...(start ? { defaultPath: start } : {})
    }
  });
  const path = readChosenPath(answer);
  if (path !== null) memory.picked(options.kind, path);
  return path;
}
