import { afterEach, describe, expect, it, vi } from 'vitest';
import { createSettingsRunner } from '../service/settings_persistence';
import { createRoomsPage, newRoom, popupPosition, type RoomAssignmentState, type RoomsDeps } from './rooms_page.svelte';

type Call = [string, Record<string, unknown> | undefined];

function fixture(options: { fail?: Record<string, unknown>; hold?: string[] } = {}) {
  const calls: Call[] = [];
  const held: Array<{ command: string; resolve: () => void }> = [];
  let key: string | null = 'g:u:l';
  const store = { rooms: {} as Record<string, unknown>, experiences: {} as Record<string, unknown>, controllerId: 'Controller-me' as string | null };
  const invoke = async <T>(command: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push([command, args]);
    if (options.fail && command in options.fail) throw options.fail[command];
    if (options.hold?.includes(command)) await new Promise<void>((resolve) => held.push({ command, resolve }));
    if (command === 'get_room_assignment_state') return [] as T;
    return null as T;
  };
  const settings = createSettingsRunner({
    scopeKey: () => key,
    invoke,
    read: async () => ({ rooms: store.rooms }),
    apply: () => {},
    recoveryFailed: () => {}
  });
  const toasts: string[] = [];
  const errors: string[] = [];
  const logs: string[] = [];
  let listener: ((e: { payload: RoomAssignmentState[] }) => void) | null = null;
  const deps: RoomsDeps = {
    store,
    settings,
    scopeKey: () => key,
    invoke,
    listen: async (_event, handler) => {
      listener = handler as never;
      return () => (listener = null);
    },
    link: (roomId, deviceId) => invoke('link_room_device', { roomId, deviceId }),
    unlink: (roomId) => invoke('remove_by_room', { roomId }),
    toastError: (t) => toasts.push(t),
    showError: (t) => errors.push(t),
    confirm: async () => true,
    logError: (m) => logs.push(m),
    storage: null,
    randomUUID: () => 'new-id',
    updateExperienceLabel: async () => {}
  };
  const page = createRoomsPage(deps);
  return {
    page,
    deps,
    store,
    calls,
    held,
    toasts,
    errors,
    logs,
    emit: (list: RoomAssignmentState[]) => listener?.({ payload: list }),
    setKey: (k: string | null) => (key = k),
    sent: (command: string) => calls.filter((c) => c[0] === command).map((c) => c[1])
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const assignment = (room: string, owner: string | null): RoomAssignmentState => ({
  room_id: room,
  desired_device_id: null,
  desired_device_label: null,
  live_device_id: owner ? 'A1B2C3D4' : null,
  live_owner_controller_id: owner,
  live_room_id: owner ? room : null,
  live_state_source: owner ? 'rpc' : 'none',
  status: owner ? 'assigned_live' : 'unassigned'
});

describe('rooms page', () => {
  afterEach(() => vi.useRealTimers());

  it('sends one room at a time in order, the newest waiting edit last', async () => {
    const f = fixture({ hold: ['update_room'] });
    f.store.rooms = { r1: newRoom() };
    f.page.openPopup('r1', 0, 0);
    for (const text of ['K', 'Ki', 'Kit', 'Kitchen']) f.page.setName(text);
    expect(f.sent('update_room').map((a) => (a!.room as { name: string }).name)).toEqual(['K']);
    f.held.shift()!.resolve();
    await flush();
    await flush();
    expect(f.sent('update_room').map((a) => (a!.room as { name: string }).name)).toEqual(['K', 'Kitchen']);
    expect((f.store.rooms.r1 as { name: string }).name).toBe('Kitchen');
  });

  it('saves a colour chosen just before closing, but not for a locked room or under another account', async () => {
    vi.useFakeTimers();
    const f = fixture();
    f.store.rooms = { r1: newRoom(), r2: newRoom() };
    await f.page.mount();
    f.page.openPopup('r1', 0, 0);
    f.page.setColour('background_color', '#ff0000');
    vi.advanceTimersByTime(100);
    f.page.closePopup();
    expect(f.sent('update_room')).toHaveLength(1);
    expect((f.sent('update_room')[0]!.room as { background_color: string }).background_color).toBe('#ff0000');

    f.page.openPopup('r2', 0, 0);
    f.page.setColour('experience_color', '#00ff00');
    f.emit([assignment('r2', 'Controller-other')]);
    f.page.closePopup();
    vi.advanceTimersByTime(1000);
    expect(f.sent('update_room')).toHaveLength(1);

    // Chosen under one account, closed under another: not saved, even where the room id is the same.
    f.emit([]);
    f.page.openPopup('r1', 0, 0);
    f.page.setColour('room_text_color', '#0000ff');
    f.setKey('g2:u:l');
    f.page.closePopup();
    await vi.advanceTimersByTimeAsync(1000);
    expect(f.sent('update_room')).toHaveLength(1);
  });

  it('reorders shown rooms with archived ones after them, one request after another', async () => {
    const f = fixture({ hold: ['save_room_order'] });
    const archived = { ...newRoom(), archived: true };
    f.store.rooms = { a: newRoom(), x: archived, b: newRoom(), c: newRoom() };
    f.page.syncDisplayedOrder();
    expect(f.page.state.displayedOrder).toEqual(['a', 'b', 'c']);
    f.page.reorderRooms(['c', 'a', 'b']);
    f.page.reorderRooms(['b', 'c', 'a']);
    await flush();
    expect(f.sent('save_room_order')).toEqual([{ orderedIds: ['c', 'a', 'b', 'x'] }]);
    f.held.shift()!.resolve();
    await flush();
    await flush();
    expect(f.sent('save_room_order')).toEqual([{ orderedIds: ['c', 'a', 'b', 'x'] }, { orderedIds: ['b', 'c', 'a', 'x'] }]);
    expect(Object.keys(f.store.rooms)).toEqual(['b', 'c', 'a', 'x']);
  });

  it('takes at most nine experiences, each once', () => {
    const f = fixture();
    f.store.rooms = { r: { ...newRoom(), experience_ids: ['e1'] } };
    f.page.addExperience('r', 'e1');
    expect(f.sent('update_room')).toHaveLength(0);
    for (let i = 2; i <= 9; i++) f.page.addExperience('r', `e${i}`, 0);
    expect(f.page.canTakeExperience('r', 'e10')).toBe(false);
    f.page.addExperience('r', 'e10');
    expect((f.store.rooms.r as { experience_ids: string[] }).experience_ids).toHaveLength(9);
    expect((f.store.rooms.r as { experience_ids: string[] }).experience_ids[0]).toBe('e9');
  });

  it('a locked room refuses device, image and deletion with the lock message and sends nothing', async () => {
    const f = fixture();
    f.store.rooms = { r: newRoom() };
    f.emit([]);
    await f.page.mount();
    f.emit([assignment('r', 'Controller-other')]);
    expect(f.page.lockOwner('r')).toBe('Controller-other');
    f.page.openPopup('r', 0, 0);
    await f.page.chooseDevice('A1B2C3D4');
    f.page.setImage('/tmp/a.png', new Uint8Array([1, 2, 3]));
    await f.page.deleteRoom();
    f.page.setName('ignored');
    const message = 'This room display is locked by Controller-other. Only the owning controller can modify it.';
    expect(f.errors).toEqual([message, message, message]);
    expect(f.calls.map((c) => c[0])).toEqual(['get_room_assignment_state']);
  });

  it('Select picks one image through the shell dialog with the Image filter and reads it by its path', async () => {
    const f = fixture();
    f.store.rooms = { r: newRoom() };
    f.page.openPopup('r', 0, 0);
    const asked: unknown[] = [];
    let answer: string | null = null;
    let read: (path: string) => Promise<Uint8Array> = async () => new Uint8Array([1, 2, 3]);
    f.deps.chooseFile = async (filters) => (asked.push(filters), answer);
    f.deps.readFile = (path) => read(path);
    await f.page.selectImage();
    expect(asked).toEqual([[{ name: 'Image', extensions: ['png', 'jpg', 'jpeg', 'gif', 'bmp', 'webp', 'svg'] }]]);
    expect(f.sent('update_room')).toEqual([]); // cancelled

    answer = 'C:\\Rooms\\vault.png';
    await f.page.selectImage();
    expect(f.store.rooms.r).toMatchObject({ background_image_name: 'vault.png', background_image_data: 'AQID' });

    read = async () => {
      throw new Error('forbidden path');
    };
    await f.page.selectImage();
    expect(f.logs).toEqual(['Failed to read image:']);
    expect(f.errors).toEqual([]);
  });

  it('a failed device choice re-reads the state and shows the back end reason', async () => {
    const f = fixture({ fail: { link_room_device: 'Room is currently locked by \'X\'.' } });
    f.store.rooms = { r: newRoom() };
    f.page.openPopup('r', 0, 0);
    await f.page.chooseDevice('A1B2C3D4');
    expect(f.calls.map((c) => c[0])).toEqual(['link_room_device', 'get_room_assignment_state']);
    expect(f.errors).toEqual(["Room is currently locked by 'X'."]);
    await f.page.chooseDevice(null);
    expect(f.sent('remove_by_room')).toEqual([{ roomId: 'r' }]);
  });

  it('deletes the display link before the room and keeps the room until both succeeded', async () => {
    const f = fixture();
    f.store.rooms = { r: newRoom(), s: newRoom() };
    f.page.openPopup('r', 0, 0);
    await f.page.deleteRoom();
    expect(f.calls.map((c) => c[0])).toEqual(['remove_by_room', 'delete_room']);
    expect(Object.keys(f.store.rooms)).toEqual(['s']);
    expect(f.page.state.popupRoomId).toBeNull();
  });

  it('failures after a scope change are silent', async () => {
    const f = fixture({ fail: { add_room: 'stale_scope' } });
    const run = f.page.addRoom();
    f.setKey('g2:u:l');
    await run;
    expect(f.toasts).toEqual([]);
    const g = fixture({ fail: { add_room: 'boom' } });
    await g.page.addRoom();
    expect(g.toasts).toEqual(['Failed to create the room.']);
    expect(Object.keys(g.store.rooms)).toEqual(['new-id']);
  });

  it('places the popup inside the window', () => {
    expect(popupPosition(1800, 100, 130, 1920, 1080)).toEqual({ left: 1920 - 550 - 20, top: 138 });
    expect(popupPosition(5, 900, 930, 1920, 1080)).toEqual({ left: 20, top: 900 - 670 - 8 });
    expect(popupPosition(100, 500, 530, 800, 600)).toEqual({ left: 100, top: 20 });
    expect(popupPosition(100, 500, 530, 500, 600).left).toBe(20);
  });
});
