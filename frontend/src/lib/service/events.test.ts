import { describe, expect, it } from 'vitest';
import { EVENT_SHAPES, unknownParts } from './events';

// Node's modules, loaded at run time: the page's own type set has none of them.
const nodeModule = (name: string) => import(/* @vite-ignore */ name);
const { readFileSync } = await nodeModule('node:fs');
const { fileURLToPath } = await nodeModule('node:url');
const root = new URL('../../../../', import.meta.url);
const read = (file: string): string => readFileSync(fileURLToPath(new URL(file, root)), 'utf8');

describe('the event table', () => {
  it('knows every event the back end declares', () => {
    const declared = [...read('src/app/page_events.hpp').matchAll(/= "([^"]+)";/g)].map((m) => m[1]);
    expect(declared.length).toBeGreaterThan(20);
    expect(declared.filter((name) => !Object.hasOwn(EVENT_SHAPES, name))).toEqual([]);
  });

  it('knows every field of the event payloads the back end wrote', () => {
    // Checked in by the back end's payload tests (tests/devices, tests/experience).
    const written = {
      ...JSON.parse(read('tests/devices/fixtures/device_page_payloads.json')),
      ...JSON.parse(read('tests/experience/fixtures/backend_payloads.json'))
    } as Record<string, unknown>;
    const events = Object.entries(written).filter(([name]) => Object.hasOwn(EVENT_SHAPES, name));
    expect(events.map(([name]) => name).sort()).toEqual([
      'autoconnect-updated',
      'bluetooth-adapter-state',
      'bluetooth-devices-updated',
      'device-lifecycle-notify',
      'devices-updated',
      'experience-local-status'
    ]);
    for (const [name, payload] of events) expect(unknownParts(name, payload), name).toEqual([]);
  });

  it('names what it does not know: an event, or a field of a record, a list item or a record by id', () => {
    const cases: [string, unknown, string[]][] = [
      ['devices-updated', { snapshotVersion: 1, devices: {} }, []],
      ['devices-updated', { snapshotVersion: 1, devices: {}, extra: 1 }, ['devices-updated.extra']],
      ['camera-stream-wobble', {}, ['camera-stream-wobble']],
      ['room-assignment-state-updated', [{ room_id: 'r1' }, { room_id: 'r2', colour: 'red' }], ['room-assignment-state-updated.colour']],
      ['bluetooth-devices-updated', { A1: { id: 'A1', rssi: -40 } }, ['bluetooth-devices-updated.rssi']],
      ['error-notify', 'Could not connect', []],
      ['current-network-update', null, []],
      ['auth-state-changed', 'not a record', []]
    ];
    for (const [name, payload, unknown] of cases) expect(unknownParts(name, payload), name).toEqual(unknown);
  });
});
