// The rooms page's state and actions: the assignment list, the displayed order, the expanded
// room, the experiences of each room, and the Configure Room popup with its device choice,
// image, colours and deletion. Store first, then the command; failures under a changed scope
// are silent.
import type { EventName, EventPayloads } from '$lib/service/events';
import { createColourSaveTimer, createRoomSaveQueue } from './room_saves';
import type { Invoke } from '$lib/service/commands';
import type { SettingsCall } from '$lib/service/settings_persistence';
import type { RoomAssignmentState } from '$lib/service/contract/answers';
import { readRoomAssignmentStates } from '$lib/service/contract/readers';
export type { RoomAssignmentState } from '$lib/service/contract/answers';

export interface Room {
  name: string;
  experience_ids: string[];
  archived: boolean;
  background_image_data: string | null;
  background_image_name: string | null;
  background_color: string;
  experience_color: string;
  room_text_color: string;
  experience_text_color: string;
  scale_background: boolean;
  [key: string]: unknown;
}

export interface RoomsStore {
  rooms: Record<string, unknown>;
  experiences: Record<string, unknown>;
  controllerId: string | null;
}

export interface SettingsRun {
  run: SettingsCall;
  deleteRoom(roomId: string): Promise<void>;
}

export interface RoomsDeps {
  store: RoomsStore;
  settings: SettingsRun;
  scopeKey(): string | null;
  invoke: Invoke;
  listen<K extends EventName>(event: K, handler: (event: { payload: EventPayloads[K] }) => void): Promise<() => void>;
  link(roomId: string, deviceId: string): Promise<unknown>;
  unlink(roomId: string): Promise<unknown>;
  toastError(text: string): void;
  showError(text: string): void;
  confirm(title: string, symbol: string, green: boolean, message: string): Promise<boolean>;
  logError(message: string, ...details: unknown[]): void;
  storage?: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
  randomUUID(): string;
  updateExperienceLabel(experienceId: string, label: string | null): Promise<void>;
  // The shell's file dialog (one path, or null when cancelled) and its file reading.
  chooseFile?(filters: { name: string; extensions: string[] }[]): Promise<string | null>;
  readFile?(path: string): Promise<Uint8Array>;
}

export const IMAGE_FILTER = { name: 'Image', extensions: ['png', 'jpg', 'jpeg', 'gif', 'bmp', 'webp', 'svg'] };

export const EXPANDED_KEY = 'rooms-expanded-room-id';
export const MAX_EXPERIENCES_PER_ROOM = 9;
export const MAX_BACKGROUND_BASE64 = 13_000_000;
export const POPUP_WIDTH = 550;
export const POPUP_HEIGHT = 670;
export const DEFAULT_COLOURS = {
  background_color: '#1d1e20',
  experience_color: '#1a1a1a',
  room_text_color: '#dedede',
  experience_text_color: '#dedede'
} as const;
export type ColourField = keyof typeof DEFAULT_COLOURS;
export const COLOUR_FIELDS: ColourField[] = [
  'background_color',
  'experience_color',
  'room_text_color',
  'experience_text_color'
];

export function newRoom(): Room {
  return {
    name: 'Unnamed Room',
    experience_ids: [],
    archived: false,
    background_image_data: null,
    background_image_name: null,
    background_color: '#1d1e20',
    experience_color: '#1a1a1a',
    room_text_color: '#dedede',
    experience_text_color: '#dedede',
    scale_background: true
  };
}

// Left and top of the popup for a click at `pointerX` on a button spanning `buttonTop` to
// `buttonBottom`, kept inside a window of `width` by `height`.
export function popupPosition(pointerX: number, buttonTop: number, buttonBottom: number, width: number, height: number) {
  let left = pointerX;
  let top = buttonBottom + 8;
  if (left + POPUP_WIDTH > width) left = width - POPUP_WIDTH - 20;
  if (left < 20) left = 20;
  if (top + POPUP_HEIGHT > height) {
    top = buttonTop - POPUP_HEIGHT - 8;
    if (top < 20) top = 20;
  }
  return { left, top };
}

// Standard Base64 of the bytes.
export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}

export function imageName(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1];
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

export function createRoomsPage(deps: RoomsDeps) {
  const state = $state({
    assignments: {} as Record<string, RoomAssignmentState>,
    displayedOrder: [] as string[],
    expandedRoomId: null as string | null,
    mounted: false,
    popupRoomId: null as string | null,
    popupLeft: 0,
    popupTop: 0,
    colours: { ...DEFAULT_COLOURS } as Record<ColourField, string>,
    confirmOpen: false,
    roomListRevision: 0,
    experienceRevisions: {} as Record<string, number>
  });
  let unlisten: (() => void) | null = null;
  let saveOrderChain: Promise<unknown> = Promise.resolve();
  const colourTimer = createColourSaveTimer();
  const roomSaves = createRoomSaveQueue<{ room: Room; key: string | null }>((roomId, { room, key }) =>
    deps.settings.run('update_room', { uuid: roomId, room }, key).then(
      () => undefined,
      (error) => {
        if (deps.scopeKey() === key) {
          deps.logError('Failed to update room:', error);
          deps.toastError('Failed to save the room.');
        }
      }
    )
  );

  const rooms = () => deps.store.rooms as Record<string, Room>;
  const roomOf = (id: string | null): Room | undefined => (id === null ? undefined : rooms()[id]);

  function setAssignments(list: RoomAssignmentState[]): void {
    const next: Record<string, RoomAssignmentState> = {};
    for (const entry of list ?? []) next[entry.room_id] = entry;
    state.assignments = next;
  }

  async function refreshAssignments(logText: string): Promise<void> {
    try {
      setAssignments(readRoomAssignmentStates(await deps.invoke('get_room_assignment_state')));
    } catch (error) {
      deps.logError(logText, error);
    }
  }

  function setExpanded(id: string | null): void {
    state.expandedRoomId = id;
    if (!state.mounted || !deps.storage) return;
    try {
      if (id === null) deps.storage.removeItem(EXPANDED_KEY);
      else deps.storage.setItem(EXPANDED_KEY, id);
    } catch {
      // Storage refused: the expansion simply does not survive a reload.
    }
  }

  function lockOwner(roomId: string): string | null {
    const owner = state.assignments[roomId]?.live_owner_controller_id ?? null;
    if (!owner) return null;
    const mine = deps.store.controllerId;
    return mine === null || mine !== owner ? owner : null;
  }

  // Replaces one room in the store, keeping its place, and sends it whole.
  function saveRoom(roomId: string, room: Room): Promise<void> {
    deps.store.rooms = { ...rooms(), [roomId]: room };
    return roomSaves.save(roomId, { room, key: deps.scopeKey() });
  }

  function fieldUpdate<K extends keyof Room>(roomId: string, field: K, value: Room[K]): void {
    const room = roomOf(roomId);
    if (!room || lockOwner(roomId)) return;
    void saveRoom(roomId, { ...room, [field]: value });
  }

  function bumpExperiences(roomId: string): void {
    state.experienceRevisions = { ...state.experienceRevisions, [roomId]: (state.experienceRevisions[roomId] ?? 0) + 1 };
  }

  function lockRefusal(roomId: string): boolean {
    const owner = lockOwner(roomId);
    if (!owner) return false;
    deps.showError(`This room display is locked by ${owner}. Only the owning controller can modify it.`);
    return true;
  }

  function saveColours(roomId: string): void {
    const room = roomOf(roomId);
    if (!room) return;
    for (const field of COLOUR_FIELDS) {
      const working = state.colours[field];
      const current = roomOf(roomId);
      if (current && working !== current[field]) fieldUpdate(roomId, field, working);
    }
  }

  // The scope the pending colour save was started under.
  let colourKey: string | null = null;
  function scheduleColours(roomId: string): void {
    colourKey = deps.scopeKey();
    colourTimer.schedule(roomId, () => saveColours(roomId));
  }

  // A colour chosen just before the popup closes is still saved, unless it no longer applies.
  function flushColours(): void {
    const key = colourKey;
    colourTimer.flush((roomId) => !!roomOf(roomId) && !lockOwner(roomId) && deps.scopeKey() === key);
  }

  const page = {
    state,
    lockOwner,

    async mount(): Promise<void> {
      void refreshAssignments('Failed to load room assignment state:');
      try {
        unlisten = await deps.listen('room-assignment-state-updated', (event) =>
          setAssignments(event.payload)
        );
      } catch (error) {
        deps.logError('Failed to subscribe to room assignment updates:', error);
      }
      let stored: string | null = null;
      try {
        stored = deps.storage?.getItem(EXPANDED_KEY) ?? null;
      } catch {
        stored = null;
      }
      state.expandedRoomId = typeof stored === 'string' && stored ? stored : null;
      state.mounted = true;
    },

    unmount(): void {
      flushColours();
      unlisten?.();
      unlisten = null;
    },

    // Keeps the displayed order: gone or archived rooms leave, new ones join at the end.
    syncDisplayedOrder(): void {
      const all = rooms();
      const visible = (id: string) => all[id] && all[id].archived === false;
      const kept = state.displayedOrder.filter(visible);
      for (const id of Object.keys(all)) if (visible(id) && !kept.includes(id)) kept.push(id);
      if (kept.length !== state.displayedOrder.length || kept.some((id, i) => id !== state.displayedOrder[i]))
        state.displayedOrder = kept;
      if (state.mounted && kept.length > 0 && state.expandedRoomId !== null && !kept.includes(state.expandedRoomId))
        setExpanded(null);
      if (state.popupRoomId !== null && !all[state.popupRoomId]) page.closePopup();
    },

    desiredDevice(roomId: string): string | null {
      return state.assignments[roomId]?.desired_device_id ?? null;
    },
    desiredLabel(roomId: string): string | null {
      return state.assignments[roomId]?.desired_device_label ?? null;
    },
    // Devices other rooms want or show.
    inUseDevices(roomId: string): string[] {
      const out = new Set<string>();
      for (const [id, a] of Object.entries(state.assignments)) {
        if (id === roomId) continue;
        if (a.live_device_id) out.add(a.live_device_id);
        if (a.desired_device_id) out.add(a.desired_device_id);
      }
      return [...out];
    },

    toggleExpanded(roomId: string): void {
      setExpanded(state.expandedRoomId === roomId ? null : roomId);
    },

    async addRoom(): Promise<void> {
      const key = deps.scopeKey();
      const id = deps.randomUUID();
      const room = newRoom();
      deps.store.rooms = { ...rooms(), [id]: room };
      try {
        await deps.settings.run('add_room', { uuid: id, room }, key);
      } catch (error) {
        if (deps.scopeKey() === key) {
          deps.logError('Failed to create new room:', error);
          deps.toastError('Failed to create the room.');
        }
      }
    },

    // After a drag of the room list: `dragged` is the list's new order of ids.
    reorderRooms(dragged: string[]): void {
      const all = rooms();
      const shown = dragged.filter((id) => all[id] && all[id].archived === false);
      const expected = Object.keys(all).filter((id) => all[id].archived === false);
      if (shown.length === 0 || shown.length !== expected.length) return;
      const full = [...shown, ...Object.keys(all).filter((id) => !shown.includes(id))];
      const current = Object.keys(all);
      if (full.every((id, i) => id === current[i])) return;
      const reordered: Record<string, Room> = {};
      for (const id of full) reordered[id] = all[id];
      deps.store.rooms = reordered;
      state.displayedOrder = shown;
      state.roomListRevision++;
      const key = deps.scopeKey();
      saveOrderChain = saveOrderChain
        .catch(() => undefined)
        .then(() => deps.settings.run('save_room_order', { orderedIds: full }, key))
        .catch((error) => {
          if (deps.scopeKey() === key) {
            deps.logError('Failed to save rooms order:', error);
            deps.toastError('Failed to save the room order.');
          }
        });
    },

    canTakeExperience(roomId: string, experienceId: string): boolean {
      const room = roomOf(roomId);
      return !!room && !room.experience_ids.includes(experienceId) && room.experience_ids.length < MAX_EXPERIENCES_PER_ROOM;
    },

    addExperience(roomId: string, experienceId: string, index?: number): void {
      const room = roomOf(roomId);
      bumpExperiences(roomId);
      if (!room || !page.canTakeExperience(roomId, experienceId)) return;
      const ids = [...room.experience_ids];
      const at = index === undefined ? ids.length : Math.max(0, Math.min(index, ids.length));
      ids.splice(at, 0, experienceId);
      void saveRoom(roomId, { ...room, experience_ids: ids });
    },

    removeExperience(roomId: string, experienceId: string): void {
      const room = roomOf(roomId);
      bumpExperiences(roomId);
      if (!room || !room.experience_ids.includes(experienceId)) return;
      void saveRoom(roomId, { ...room, experience_ids: room.experience_ids.filter((id) => id !== experienceId) });
    },

    reorderExperiences(roomId: string, ids: string[]): void {
      const room = roomOf(roomId);
      bumpExperiences(roomId);
      if (!room || ids.length !== room.experience_ids.length || ids.every((id, i) => id === room.experience_ids[i])) return;
      void saveRoom(roomId, { ...room, experience_ids: ids });
    },

    async saveLabel(experienceId: string, text: string): Promise<void> {
      const trimmed = text.trim();
      const key = deps.scopeKey();
      try {
        await deps.updateExperienceLabel(experienceId, trimmed === '' ? null : trimmed);
      } catch (error) {
        if (deps.scopeKey() === key) {
          deps.logError('Failed to update experience label:', error);
          deps.toastError('Failed to save the experience label. Changes will be retried.');
        }
      }
    },

    // --- the popup ---

    openPopup(roomId: string, left: number, top: number): void {
      if (state.popupRoomId !== null && state.popupRoomId !== roomId) flushColours();
      state.popupRoomId = roomId;
      state.popupLeft = left;
      state.popupTop = top;
      const room = roomOf(roomId);
      const colours = { ...DEFAULT_COLOURS } as Record<ColourField, string>;
      for (const field of COLOUR_FIELDS) colours[field] = (room?.[field] as string | undefined) ?? DEFAULT_COLOURS[field];
      state.colours = colours;
    },

    closePopup(): void {
      flushColours();
      state.popupRoomId = null;
      state.confirmOpen = false;
    },

    // A mouse-down outside the popup.
    outsideMouseDown(): void {
      if (state.popupRoomId !== null && !state.confirmOpen) page.closePopup();
    },

    setName(text: string): void {
      if (state.popupRoomId) fieldUpdate(state.popupRoomId, 'name', text);
    },
    setScale(scale: boolean): void {
      if (state.popupRoomId) fieldUpdate(state.popupRoomId, 'scale_background', scale);
    },
    clearImage(): void {
      const id = state.popupRoomId;
      if (!id) return;
      fieldUpdate(id, 'background_image_data', null);
      fieldUpdate(id, 'background_image_name', null);
    },
    setColour(field: ColourField, value: string): void {
      state.colours = { ...state.colours, [field]: value };
      const id = state.popupRoomId;
      if (id && roomOf(id)) scheduleColours(id);
    },
    // A change of the open room in the store restarts a pending colour save.
    roomChanged(): void {
      const id = state.popupRoomId;
      if (id && roomOf(id)) scheduleColours(id);
    },

    checkLock(roomId: string): boolean {
      return lockRefusal(roomId);
    },

    // A file picked for the background: refused above 13,000,000 Base64 characters.
    setImage(path: string, bytes: Uint8Array): void {
      const id = state.popupRoomId;
      if (!id || lockRefusal(id)) return;
      const data = toBase64(bytes);
      if (data.length > MAX_BACKGROUND_BASE64) {
        deps.showError(`There was an error selecting a file: File '${path}' must be less than 10MB`);
        return;
      }
      const room = roomOf(id);
      if (!room) return;
      void saveRoom(id, { ...room, background_image_data: data, background_image_name: imageName(path) });
    },

    // The picked file could not be read: logged with its path, shown to nobody.
    imageUnreadable(error: unknown, path?: string): void {
      if (path === undefined) deps.logError('Failed to read image:', error);
      else deps.logError('Failed to read image:', error, { path });
    },

    // "Select": one image through the shell's file dialog, read through its file plugin.
    async selectImage(): Promise<void> {
      const id = state.popupRoomId;
      if (!id || lockRefusal(id) || !deps.chooseFile || !deps.readFile) return;
      const path = await deps.chooseFile([IMAGE_FILTER]);
      if (path === null) return;
      let bytes: Uint8Array;
      try {
        bytes = await deps.readFile(path);
      } catch (error) {
        page.imageUnreadable(error, path);
        return;
      }
      page.setImage(path, bytes);
    },

    escapePressed(): void {
      page.outsideMouseDown();
    },

    async chooseDevice(deviceId: string | null): Promise<void> {
      const id = state.popupRoomId;
      if (!id || lockRefusal(id)) return;
      try {
        if (deviceId === null) await deps.unlink(id);
        else await deps.link(id, deviceId);
      } catch (error) {
        deps.logError('Failed to update room-device mapping:', error);
        await refreshAssignments('Failed to refresh room assignment state after error:');
        deps.showError(errorText(error));
      }
    },

    async deleteRoom(): Promise<void> {
      const id = state.popupRoomId;
      if (!id || lockRefusal(id)) return;
      const key = deps.scopeKey();
      if (!roomOf(id)) return;
      state.confirmOpen = true;
      let confirmed = false;
      try {
        confirmed = await deps.confirm(
          'Confirm Deletion',
          '🗑️',
          false,
          'Are you sure you want to delete this room? Experiences will not be deleted.'
        );
      } finally {
        state.confirmOpen = false;
      }
      if (!confirmed || deps.scopeKey() !== key) return;
      try {
        await deps.settings.deleteRoom(id);
        const rest = { ...rooms() };
        delete rest[id];
        deps.store.rooms = rest;
        if (state.popupRoomId === id) {
          colourTimer.cancel();
          state.popupRoomId = null;
        }
      } catch (error) {
        if (deps.scopeKey() === key) {
          deps.logError('Failed to delete room:', error);
          deps.toastError('Failed to delete the room.');
        }
      }
    }
  };
  return page;
}

export type RoomsPage = ReturnType<typeof createRoomsPage>;
