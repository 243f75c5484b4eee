// Names a device input (RFID reader, switch, touch sensor) by the device that reports it, as
// the editor shows it: the device id prefix and the input's port, with the kind added when the
// device reports the same port for inputs of another kind too.
type Dict = Record<string, unknown>;

export type InputKind = 'rfid' | 'switches' | 'touch';

const KIND_NAMES: Record<InputKind, string> = { rfid: 'RFID reader', switches: 'Switch', touch: 'Touch sensor' };

const isObject = (v: unknown): v is Dict => v !== null && typeof v === 'object' && !Array.isArray(v);

const devicePrefix = (id: string) => (id.length > 8 ? id.slice(0, 8) : id);

const snapshotOf = (entry: unknown): Dict | null => {
  const sensors = isObject(entry) ? entry.sensors : null;
  return isObject(sensors) && isObject(sensors.snapshot) ? sensors.snapshot : null;
};

const lists = (snapshot: Dict, kind: InputKind, inputId: string) => isObject(snapshot[kind]) && Object.hasOwn(snapshot[kind] as Dict, inputId);

// `device` is the step's device, looked up as the device list keys it; without one, the first
// device (in id order) that reports the input.
export function deviceInputLabel(
  inputId: string,
  kind: InputKind,
  device: string | null,
  devices: Dict | null | undefined
): string | null {
  if (!inputId || !isObject(devices)) return null;
  const keys = device !== null ? (Object.hasOwn(devices, device) ? [device] : []) : Object.keys(devices).sort();
  for (const key of keys) {
    const entry = devices[key];
    const snapshot = snapshotOf(entry);
    if (!snapshot || !lists(snapshot, kind, inputId)) continue;
    const id = isObject(entry) && typeof entry.device_id === 'string' && entry.device_id ? entry.device_id : key;
    const shared = (Object.keys(KIND_NAMES) as InputKind[]).some((k) => k !== kind && lists(snapshot, k, inputId));
    return `${devicePrefix(id)} · Port ${inputId}${shared ? ` · ${KIND_NAMES[kind]}` : ''}`;
  }
  return null;
}
