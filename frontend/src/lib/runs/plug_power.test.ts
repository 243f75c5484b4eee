import { beforeEach, describe, expect, it } from 'vitest';
import { fitsShape, unknownParts, type EventName, type PlugsWaiting } from '../service/events';
import { app_store } from '../service/state.svelte';
import { onPropPowerConfirmed, onShellyPlugsWaiting, plugWait, plugWaitText, plug_power, poweredSteps } from './plug_power.svelte';

const fog = { deviceId: '3C6105C0FFEE', name: 'Fog machine' };
const heater = { deviceId: '3C6105C0FFE1', name: 'Heater' };

const waiting = (over: Partial<PlugsWaiting> = {}): PlugsWaiting => ({ experienceId: 'e1', runId: 'run-1', phase: 'stop', plugs: [fog], ...over });
const confirmed = (nodeId: string, on: boolean, runId = 'run-1') => ({ experienceId: 'e1', runId, nodeId, deviceId: fog.deviceId, on });

function running(runId: string) {
  app_store.workflowRuntimes = [{ experienceId: 'e1', runId, state: 'running', sourceDeviceId: null }];
}

beforeEach(() => {
  plug_power.waits = {};
  plug_power.powered = {};
  app_store.workflowRuntimes = [];
  app_store.experiencePreparations = {};
});

// Node's modules, loaded at run time: the page's own type set has none of them.
const nodeModule = (name: string) => import(/* @vite-ignore */ name);
const { readFileSync } = await nodeModule('node:fs');
const { fileURLToPath } = await nodeModule('node:url');
// The payloads as the back end's own writers wrote them (tests/rooms/page_event_payloads_test.cpp).
const written: Record<string, Record<string, unknown>> = JSON.parse(
  readFileSync(fileURLToPath(new URL('../../../../tests/rooms/fixtures/page_event_payloads.json', import.meta.url)), 'utf8')
);

describe('the payloads of the plug events', () => {
  const wait = written['shelly-plugs-waiting'];
  const confirm = written['prop-power-confirmed'];
  const taken: [EventName, unknown][] = [
    ['shelly-plugs-waiting', wait],
    ['shelly-plugs-waiting', { ...wait, phase: 'start', plugs: [] }],
    ['persistent-notice', written['persistent-notice']],
    ['prop-power-confirmed', confirm],
    ['prop-power-confirmed', { ...confirm, on: false }]
  ];
  const refused: [EventName, unknown][] = [
    ['shelly-plugs-waiting', { ...wait, phase: 'pause' }],
    ['shelly-plugs-waiting', { ...wait, plugs: [{ deviceId: fog.deviceId }] }],
    ['shelly-plugs-waiting', { ...wait, runId: '' }],
    ['shelly-plugs-waiting', { ...wait, plugs: null }],
    ['persistent-notice', { ...written['persistent-notice'], key: '' }],
    ['persistent-notice', 'Could not switch off'],
    ['prop-power-confirmed', { ...confirm, on: 'true' }],
    ['prop-power-confirmed', { ...confirm, nodeId: undefined }]
  ];
  it.each(taken)('takes %s %j', (name, payload) => {
    expect(fitsShape(name, payload)).toBe(true);
    expect(unknownParts(name, payload)).toEqual([]);
  });
  it.each(refused)('refuses %s %j', (name, payload) => expect(fitsShape(name, payload)).toBe(false));
});

describe('the plugs a start or a stop waits on', () => {
  it('names them while the pass waits and forgets them when it ends', () => {
    running('run-1');
    onShellyPlugsWaiting(waiting({ plugs: [fog, heater] }));
    expect(plugWait('e1')?.plugs).toEqual([fog, heater]);
    onShellyPlugsWaiting(waiting({ plugs: [heater] }));
    expect(plugWait('e1')?.plugs).toEqual([heater]);
    onShellyPlugsWaiting(waiting({ plugs: [] }));
    expect(plugWait('e1')).toBeUndefined();
  });

  it("takes a start's wait for the run being prepared", () => {
    app_store.experiencePreparations = {
      e1: { runId: 'run-2', stage: 'starting', percentage: 0, fileIndex: 0, totalFiles: 0, sourceDeviceId: null }
    };
    onShellyPlugsWaiting(waiting({ runId: 'run-2', phase: 'start' }));
    expect(plugWait('e1')?.phase).toBe('start');
  });

  it.each([
    ['a wait of an older run', () => onShellyPlugsWaiting(waiting({ runId: 'run-0' })), [fog]],
    ["another run's end of its pass", () => onShellyPlugsWaiting(waiting({ runId: 'run-0', plugs: [] })), [fog]],
    ["the start's end while the stop waits", () => onShellyPlugsWaiting(waiting({ phase: 'start', plugs: [] })), [fog]]
  ])('leaves the shown wait alone on %s', (_, event, plugs) => {
    running('run-1');
    onShellyPlugsWaiting(waiting());
    event();
    expect(plugWait('e1')?.plugs).toEqual(plugs);
  });

  it('shows nothing once the run has ended or another has taken its place', () => {
    running('run-1');
    onShellyPlugsWaiting(waiting());
    app_store.workflowRuntimes = [];
    expect(plugWait('e1')).toBeUndefined();
    running('run-2');
    expect(plugWait('e1')).toBeUndefined();
  });

  it.each([
    [[fog], "Waiting for 'Fog machine' to answer…"],
    [[fog, heater], "Waiting for 'Fog machine' and 'Heater' to answer…"],
    [[fog, heater, { deviceId: 'AABBCCDDEEFF', name: '  ' }], "Waiting for 'Fog machine', 'Heater' and 'AABBCCDDEEFF' to answer…"],
    [[], '']
  ])('says %j as %s', (plugs, text) => expect(plugWaitText(plugs)).toBe(text));
});

describe('the prop steps a plug confirmed', () => {
  it('are powered from the confirmed switch-on until the switch-off, in their run only', () => {
    running('run-1');
    expect(poweredSteps('e1')).toBeUndefined();
    onPropPowerConfirmed(confirmed('prop_1', true));
    onPropPowerConfirmed(confirmed('prop_2', true));
    onPropPowerConfirmed(confirmed('prop_2', false));
    expect([...(poweredSteps('e1') ?? [])]).toEqual(['prop_1']);
    // A confirmation of an older run's switch changes nothing.
    onPropPowerConfirmed(confirmed('prop_3', true, 'run-0'));
    expect([...(poweredSteps('e1') ?? [])]).toEqual(['prop_1']);
    // The next run starts with nothing powered.
    running('run-2');
    expect(poweredSteps('e1')).toBeUndefined();
    onPropPowerConfirmed(confirmed('prop_2', true, 'run-2'));
    expect([...(poweredSteps('e1') ?? [])]).toEqual(['prop_2']);
  });
});
