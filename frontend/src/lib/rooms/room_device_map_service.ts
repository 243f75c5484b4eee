// The room-to-display map commands. A failed command rejects with the back end's error text.
import { invoke } from '../service/bridge';

export class RoomDeviceMapService {
  static set(roomId: string, deviceId: string): Promise<null> {
    return invoke('link_room_device', { roomId, deviceId });
  }
  static getDeviceByRoom(roomId: string): Promise<string | null> {
    return invoke('get_device_by_room', { roomId });
  }
  static getRoomByDevice(deviceId: string): Promise<string | null> {
    return invoke('get_room_by_device', { deviceId });
  }
  static deleteByRoom(roomId: string): Promise<string | null> {
    return invoke('remove_by_room', { roomId });
  }
  static deleteByDevice(deviceId: string): Promise<string | null> {
    return invoke('remove_by_device', { deviceId });
  }
  static hasRoom(roomId: string): Promise<boolean> {
    return invoke('has_room', { roomId });
  }
  static hasDevice(deviceId: string): Promise<boolean> {
    return invoke('has_device', { deviceId });
  }
  static clear(): Promise<null> {
    return invoke('clear_room_device_map', {});
  }
  static size(): Promise<number> {
    return invoke('room_device_map_size', {});
  }
}
