import { describe, expect, it } from 'vitest';
import { EVENT_SHAPES, fitsShape, unknownParts, type EventName } from './events';

// Node's modules, loaded at run time: the page's own type set has none of them.
const nodeModule = (name: string) => import(/* @vite-ignore */ name);
const { readFileSync } = await nodeModule('node:fs');
const { fileURLToPath } = await nodeModule('node:url');
const root = new URL('../../../../', import.meta.url);
const read = (file: string): string => readFileSync(fileURLToPath(new URL(file, root)), 'utf8');
// The payloads the back end's tests wrote from its own writers (tests/devices, tests/experience,
// tests/rooms).
const written = (): Record<string, unknown> => ({
  ...JSON.parse(read('tests/devices/fixtures/device_page_payloads.json')),
  ...JSON.parse(read('tests/experience/fixtures/backend_payloads.json')),
  ...JSON.parse(read('tests/rooms/fixtures/page_event_payloads.json'))
});

describe('the event table', () => {
  it('knows every event the back end declares', () => {
    const declared = [...read('src/app/page_events.hpp').matchAll(/= "([^"]+)";/g)].map((m) => m[1]);
    expect(declared.length).toBeGreaterThan(20);
    expect(declared.filter((name) => !Object.hasOwn(EVENT_SHAPES, name))).toEqual([]);
  });

  it('knows every field of the event payloads the back end wrote', () => {
    const events = Object.entries(written()).filter(([name]) => Object.hasOwn(EVENT_SHAPES, name));
    expect(events.map(([name]) => name).sort()).toEqual([
      'autoconnect-updated',
      'bluetooth-adapter-state',
      'bluetooth-devices-updated',
      'camera-stream-ice-candidate',
      'camera-stream-offer',
      'camera-stream-state',
      'device-lifecycle-notify',
      'devices-updated',
      'error-notify',
      'experience-cloud-state',
      'experience-local-status',
      'experience-record-replaced',
      'persistent-notice',
      'prop-power-confirmed',
      'repeat-counters-updated',
      'repeat-fired',
      'room-assignment-state-updated',
      'shelly-plugs-waiting',
      'step-finished',
      'step-started',
      'wifi-scan-update'
    ]);
    for (const [name, payload] of events) {
      expect(unknownParts(name, payload), name).toEqual([]);
      expect(fitsShape(name as EventName, payload), name).toBe(true);
    }
  });

  it('takes the sign-in snapshots the back end announced, signed in and signed out', () => {
    // Written by tests/auth/auth_page_payload_test.cpp from the sign-in manager's own snapshots.
    const snapshots = JSON.parse(read('tests/auth/fixtures/auth_page_payloads.json')) as Record<string, unknown>;
    expect(Object.keys(snapshots).sort()).toEqual(['signed_in', 'signed_out']);
    for (const [name, snapshot] of Object.entries(snapshots)) {
      expect(unknownParts('auth-state-changed', snapshot), name).toEqual([]);
      expect(fitsShape('auth-state-changed', snapshot), name).toBe(true);
    }
    const signedIn = snapshots.signed_in as Record<string, unknown>;
    const user = signedIn.user as Record<string, unknown>;
    const refused: unknown[] = [
      { ...signedIn, user: { ...user, location: { id: 'l1' } } },
      { ...signedIn, accounts: [{ ...(signedIn.accounts as object[])[0], unlock_mode: 'pin' }] },
      { ...signedIn, mode: 'both' }
    ];
    for (const snapshot of refused) expect(fitsShape('auth-state-changed', snapshot), JSON.stringify(snapshot)).toBe(false);
  });

  it('refuses a payload with a field of the wrong type, at the top or in a nested record', () => {
    const payloads = written() as Record<string, Record<string, unknown>>;
    const devices = payloads['devices-updated'].devices as Record<string, Record<string, unknown>>;
    const [id, entry] = Object.entries(devices)[0];
    const sensors = entry.sensors as { snapshot: Record<string, unknown>; fresh: boolean };
    const nearby = payloads['bluetooth-devices-updated'];
    const [nearbyId, nearbyEntry] = Object.entries(nearby)[0];
    const remembered = payloads['autoconnect-updated'];
    const status = payloads['experience-local-status'];
    const cases: [EventName, unknown][] = [
      ['devices-updated', { ...payloads['devices-updated'], snapshotVersion: '12' }],
      ['devices-updated', { snapshotVersion: 13, devices: { [id]: { ...entry, port: '80' } } }],
      ['devices-updated', { snapshotVersion: 13, devices: { [id]: { ...entry, battery_status: { Battery: { percent: 'full' } } } } }],
      ['devices-updated', { snapshotVersion: 13, devices: { [id]: { ...entry, sensors: { ...sensors, snapshot: { ...sensors.snapshot, switches: { s1: { ready: { generation: 1, value: 'on' } } } } } } } }],
      ['bluetooth-devices-updated', { [nearbyId]: { ...(nearbyEntry as object), provisioning: 'no' } }],
      ['bluetooth-adapter-state', { found: null }],
      ['device-lifecycle-notify', { ...payloads['device-lifecycle-notify'], displayName: null }],
      ['autoconnect-updated', { ...remembered, devices: { A: { device_id: 'A' } } }],
      ['experience-local-status', { ...status, state: 'lost' }],
      ['experience-local-status', { ...status, pending_revision_count: -1 }],
      ['auth-state-changed', { revision: 2, phase: 'signed_out' }],
      ['experience-cloud-state', { scope_generation: 1, service: 'available', catalog: {}, facts: [] }],
      ['room-assignment-state-updated', [{ room_id: 'r1', status: 'assigned_live' }]],
      ['wifi-scan-update', { revision: 1, scanning: false, networks: [7], stale_networks: [], issue: null }],
      ['camera-object-rule-feedback', { consumerId: 'c', deviceId: 'd', rulesVersion: 1, ruleSatisfaction: [1], detectedClassIds: [] }],
      ['camera-stream-state', { deviceId: 'd', sessionId: 's', state: 'live' }],
      ['repeat-fired', { experienceId: 'e', runId: 'r', edgeId: 'x', remainingCount: '2', counterUpdates: [] }]
    ];
    for (const [name, payload] of cases) expect(fitsShape(name, payload), `${name} ${JSON.stringify(payload)}`).toBe(false);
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
