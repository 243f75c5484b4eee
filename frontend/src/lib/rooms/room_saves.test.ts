import { describe, expect, it, vi, afterEach } from 'vitest';
import { createColourSaveTimer, createRoomSaveQueue } from './room_saves';

vi.mock('../service/bridge', () => ({ invoke: vi.fn(async () => null) }));
import { invoke } from '../service/bridge';
import { RoomDeviceMapService } from './room_device_map_service';

function deferredSender() {
  const sent: Array<{ roomId: string; room: string; resolve: () => void; reject: (e: unknown) => void }> = [];
  const send = (roomId: string, room: string) =>
    new Promise<void>((resolve, reject) => sent.push({ roomId, room, resolve, reject }));
  return { sent, send };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('ordered room saves', () => {
  it('keeps one request per room in flight and sends only the newest waiting room', async () => {
    const { sent, send } = deferredSender();
    const queue = createRoomSaveQueue(send);
    const first = queue.save('r1', 'a');
    const second = queue.save('r1', 'ab');
    const third = queue.save('r1', 'abc');
    const other = queue.save('r2', 'x');
    expect(sent.map((s) => `${s.roomId}:${s.room}`)).toEqual(['r1:a', 'r2:x']);
    sent[0].resolve();
    await first;
    await tick();
    expect(sent.map((s) => s.room)).toEqual(['a', 'x', 'abc']);
    sent[2].resolve();
    sent[1].resolve();
    await Promise.all([second, third, other]);
    expect(sent).toHaveLength(3);
  });

  it('a failed save rejects its callers and the next waiting room is still sent', async () => {
    const { sent, send } = deferredSender();
    const queue = createRoomSaveQueue(send);
    const first = queue.save('r1', 'a');
    const later = queue.save('r1', 'b');
    sent[0].reject('room_not_found');
    await expect(first).rejects.toBe('room_not_found');
    await tick();
    expect(sent.map((s) => s.room)).toEqual(['a', 'b']);
    sent[1].resolve();
    await later;
  });
});

describe('colour save timer', () => {
  afterEach(() => vi.useRealTimers());

  it('saves 500 ms after the last change only', () => {
    vi.useFakeTimers();
    const timer = createColourSaveTimer();
    const save = vi.fn();
    for (let i = 0; i < 20; i++) {
      timer.schedule('r1', save);
      vi.advanceTimersByTime(100);
    }
    expect(save).not.toHaveBeenCalled();
    vi.advanceTimersByTime(400);
    expect(save).toHaveBeenCalledTimes(1);
  });

  it('closing runs a pending save at once unless it no longer applies', () => {
    vi.useFakeTimers();
    const timer = createColourSaveTimer();
    const save = vi.fn();
    timer.schedule('r1', save);
    timer.flush((room) => room === 'r1');
    expect(save).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(save).toHaveBeenCalledTimes(1);

    const gone = vi.fn();
    timer.schedule('r2', gone);
    timer.flush(() => false);
    vi.advanceTimersByTime(1000);
    expect(gone).not.toHaveBeenCalled();
  });
});

describe('RoomDeviceMapService', () => {
  it('sends each map command with its arguments', async () => {
    const calls: Array<[string, unknown]> = [
      ['link_room_device', { roomId: 'r', deviceId: 'd' }],
      ['get_device_by_room', { roomId: 'r' }],
      ['get_room_by_device', { deviceId: 'd' }],
      ['remove_by_room', { roomId: 'r' }],
      ['remove_by_device', { deviceId: 'd' }],
      ['has_room', { roomId: 'r' }],
      ['has_device', { deviceId: 'd' }],
      ['clear_room_device_map', {}],
      ['room_device_map_size', {}]
    ];
    await RoomDeviceMapService.set('r', 'd');
    await RoomDeviceMapService.getDeviceByRoom('r');
    await RoomDeviceMapService.getRoomByDevice('d');
    await RoomDeviceMapService.deleteByRoom('r');
    await RoomDeviceMapService.deleteByDevice('d');
    await RoomDeviceMapService.hasRoom('r');
    await RoomDeviceMapService.hasDevice('d');
    await RoomDeviceMapService.clear();
    await RoomDeviceMapService.size();
    expect(vi.mocked(invoke).mock.calls).toEqual(calls);
  });
});
