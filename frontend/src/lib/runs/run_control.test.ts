import { beforeEach, describe, expect, it, vi } from 'vitest';
import { app_store } from '../service/state.svelte';
import { ALREADY_ACTIVE, jumpToStep, startExperienceRun, stopExperienceRun, type RunControlDeps } from './run_control.svelte';

// A back end that answers each command as the test says and records the calls.
function fakeDeps(answers: Record<string, (args: Record<string, unknown>) => unknown>, confirmed = true) {
  const calls: [string, Record<string, unknown>][] = [];
  const errors: string[] = [];
  const deps: RunControlDeps = {
    invoke: async <T,>(command: string, args: Record<string, unknown> = {}) => {
      calls.push([command, args]);
      const answer = answers[command];
      if (!answer) throw new Error(`unexpected ${command}`);
      return (await answer(args)) as T;
    },
    confirm: vi.fn(async () => confirmed),
    notifyError: (m) => void errors.push(m),
    sync: () => undefined
  };
  return { deps, calls, errors };
}

const fail = (text: string) => () => {
  throw new Error(text);
};
const request = { experienceId: 'e1', nodes: [{ id: 's' }], edges: [] };
const running = { experienceId: 'e1', runId: 'r1', state: 'running', sourceDeviceId: null };

beforeEach(() => {
  app_store.workflowRuntimes = [];
  app_store.startingExperienceIds.clear();
  app_store.stoppingExperienceIds.clear();
  app_store.experiencePreparations = {};
  app_store.timerPreviews = {};
});

describe('start flow', () => {
  it('locks, then starts under the run id', async () => {
    const { deps, calls } = fakeDeps({ lock_experience_devices: () => 'r1', start_workflow: () => null });
    await expect(startExperienceRun(request, deps)).resolves.toBe('r1');
    expect(calls).toEqual([
      ['lock_experience_devices', { experienceId: 'e1', sourceDeviceId: null, nodes: request.nodes, edges: [] }],
      ['start_workflow', { nodes: request.nodes, edges: [], experienceId: 'e1', runId: 'r1' }]
    ]);
    expect(app_store.startingExperienceIds.has('e1')).toBe(false);
  });

  it.each([
    ['a refused lock gives nothing back', { lock_experience_devices: fail('Device busy') }, 'Device busy', 1],
    [
      'a refused start gives the locks back',
      { lock_experience_devices: () => 'r1', start_workflow: fail('Device X is not connected.'), unlock_experience_devices: () => null },
      'Device X is not connected.',
      3
    ]
  ])('%s', async (_, answers, text, count) => {
    const { deps, calls } = fakeDeps(answers as never);
    await expect(startExperienceRun(request, deps)).rejects.toThrow(text);
    expect(calls).toHaveLength(count);
    if (count === 3) expect(calls[2]).toEqual(['unlock_experience_devices', { experienceId: 'e1', runId: 'r1' }]);
    expect(app_store.experiencePreparations.e1).toBeUndefined();
  });

  it('refuses a second start of a known run', async () => {
    app_store.workflowRuntimes = [running];
    const { deps, calls } = fakeDeps({});
    await expect(startExperienceRun(request, deps)).rejects.toThrow(ALREADY_ACTIVE);
    expect(calls).toHaveLength(0);
  });
});

describe('stop and jump', () => {
  it.each([
    [true, true],
    [false, false]
  ])('stop answered %s marks stopping: %s', async (answer, stopping) => {
    app_store.timerPreviews = { e1: { revision: 1 } };
    const { deps, calls } = fakeDeps({ stop_workflow: () => answer });
    await stopExperienceRun(running, deps);
    expect(calls).toEqual([['stop_workflow', { expectedRunId: 'r1', expectedExperienceId: 'e1' }]]);
    expect(app_store.stoppingExperienceIds.has('e1')).toBe(stopping);
    expect('e1' in app_store.timerPreviews).toBe(!stopping);
  });

  it('asks before jumping and sends the shown run', async () => {
    const { deps, calls } = fakeDeps({ jump_to_step: () => null });
    await expect(jumpToStep('t2', running, deps)).resolves.toBe(true);
    expect(deps.confirm).toHaveBeenCalledWith('Confirm Jump', 'Jump to this step?');
    expect(calls).toEqual([['jump_to_step', { stepId: 't2', expectedRunId: 'r1', expectedExperienceId: 'e1' }]]);
  });

  it.each([
    ['declined', false, {}, []],
    ['refused', true, { jump_to_step: fail('Rejected stale jump request.') }, ['Rejected stale jump request.']]
  ])('a %s jump changes nothing', async (_, confirmed, answers, errors) => {
    const fake = fakeDeps(answers as never, confirmed as boolean);
    await expect(jumpToStep('t2', running, fake.deps)).resolves.toBe(false);
    expect(fake.errors).toEqual(errors);
  });
});
