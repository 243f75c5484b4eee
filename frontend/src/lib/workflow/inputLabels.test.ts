import { describe, expect, it } from 'vitest';
import { deviceInputLabel } from './inputLabels';

const device = (id: string, snapshot: Record<string, unknown>) => ({
  device_id: id,
  sensors: { snapshot: { revision: 1, rfid: {}, switches: {}, touch: {}, ...snapshot }, fresh: true }
});
const ready = { ready: { generation: 1, value: null } };

describe('device input labels', () => {
  const devices = {
    A1B2C3D4E5F6: device('A1B2C3D4E5F6', { rfid: { r1: ready, p1: ready }, switches: { s1: ready, p1: ready }, touch: { t1: ready } }),
    FFEEDDCCBBAA: device('FFEEDDCCBBAA', { rfid: { r1: ready }, touch: { t2: ready } }),
    NOSENSORS: { device_id: 'NOSENSORS', sensors: null }
  };
  it.each([
    ['a switch of the step device', 's1', 'switches', 'A1B2C3D4E5F6', 'A1B2C3D4 · Port s1'],
    ['the step device decides between two readers', 'r1', 'rfid', 'FFEEDDCCBBAA', 'FFEEDDCC · Port r1'],
    ['without a step device the first reporting device', 't2', 'touch', null, 'FFEEDDCC · Port t2'],
    ['a port shared by two kinds names the kind', 'p1', 'switches', 'A1B2C3D4E5F6', 'A1B2C3D4 · Port p1 · Switch'],
    ['another kind is no match', 's1', 'touch', 'A1B2C3D4E5F6', null],
    ['a device not in the list', 's1', 'switches', 'GONE', null],
    ['a device without sensors', 's1', 'switches', 'NOSENSORS', null],
    ['an empty id', '', 'rfid', null, null]
  ] as const)('%s', (_name, id, kind, dev, label) => {
    expect(deviceInputLabel(id, kind, dev, devices)).toBe(label);
  });

  it('reads nothing from odd device lists', () => {
    expect(deviceInputLabel('s1', 'switches', null, null)).toBeNull();
    expect(deviceInputLabel('s1', 'switches', null, { a: 1, b: { sensors: { snapshot: [] } } } as never)).toBeNull();
  });
});
