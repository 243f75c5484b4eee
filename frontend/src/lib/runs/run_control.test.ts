import { beforeEach, describe, expect, it, vi } from 'vitest';
import { app_store } from '../service/state.svelte';
import {
  ALREADY_ACTIVE,
  activeTimers,
  formatRemaining,
  hashedSize,
  jumpToStep,
  MAX_MEDIA_BYTES,
  runMediaFiles,
  SAVE_FAILED_WARNING,
  startExperienceRun,
  stopExperienceRun,
  type RunControlDeps
} from './run_control.svelte';

// A back end that answers each command as the test says and records the calls.
function fakeDeps(answers: Record<string, (args: Record<string, unknown>) => unknown>, confirmed = true) {
  const calls: [string, Record<string, unknown>][] = [];
  const errors: string[] = [];
  const warnings: string[] = [];
  const syncs: string[] = [];
  const all: Record<string, (args: Record<string, unknown>) => unknown> = { validate_repeat_edges: () => ({ edges: [] }), ...answers };
  const deps: RunControlDeps = {
    invoke: async <T,>(command: string, args: Record<string, unknown> = {}) => {
      calls.push([command, args]);
      const answer = all[command];
      if (!answer) throw new Error(`unexpected ${command}`);
      return (await answer(args)) as T;
    },
    confirm: vi.fn(async () => confirmed),
    notifyError: (m) => void errors.push(m),
    notifyWarning: (m) => void warnings.push(m),
    sync: (reason) => void syncs.push(reason),
    save: async () => undefined,
    log: () => undefined
  };
  const named = (command: string) => calls.filter(([c]) => c === command).map(([, a]) => a);
  return { deps, calls, errors, warnings, syncs, named };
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
      ['validate_repeat_edges', { nodes: request.nodes, edges: [] }],
      ['lock_experience_devices', { experienceId: 'e1', sourceDeviceId: null, nodes: request.nodes, edges: [] }],
      ['start_workflow', { nodes: request.nodes, edges: [], experienceId: 'e1', runId: 'r1' }]
    ]);
    expect(app_store.startingExperienceIds.has('e1')).toBe(false);
  });

  it.each([
    ['a refused lock gives nothing back', { lock_experience_devices: fail('Device busy') }, 'Cannot start experience: Device busy', false],
    [
      'a refused start gives the locks back',
      { lock_experience_devices: () => 'r1', start_workflow: fail('Device X is not connected.'), unlock_experience_devices: () => null },
      'Cannot start experience: Device X is not connected.',
      true
    ],
    [
      'a text that already says so is not said twice',
      { lock_experience_devices: () => 'r1', start_workflow: fail('Cannot start experience: The ending point must be reachable.'), unlock_experience_devices: () => null },
      'Cannot start experience: The ending point must be reachable.',
      true
    ]
  ])('%s', async (_, answers, text, unlocked) => {
    const fake = fakeDeps(answers as never);
    await expect(startExperienceRun(request, fake.deps)).rejects.toThrow(text);
    expect(fake.named('unlock_experience_devices')).toEqual(unlocked ? [{ experienceId: 'e1', runId: 'r1' }] : []);
    expect(fake.syncs.includes('start-failed')).toBe(unlocked);
    expect(app_store.experiencePreparations.e1).toBeUndefined();
  });

  it('a failed unlock skips the resync and keeps the start failure', async () => {
    const fake = fakeDeps({ lock_experience_devices: () => 'r1', start_workflow: fail('gone'), unlock_experience_devices: fail('worker gone') });
    await expect(startExperienceRun(request, fake.deps)).rejects.toThrow('Cannot start experience: gone');
    expect(fake.syncs).not.toContain('start-failed');
    expect(fake.errors).toEqual([]);
  });

  it('refuses a second start of a known run', async () => {
    app_store.workflowRuntimes = [running];
    const { deps, calls } = fakeDeps({});
    await expect(startExperienceRun(request, deps)).rejects.toThrow(ALREADY_ACTIVE);
    expect(calls).toHaveLength(0);
  });

  it('a failed save warns and the start goes on', async () => {
    const fake = fakeDeps({ lock_experience_devices: () => 'r1', start_workflow: () => null });
    fake.deps.save = async () => {
      throw new Error('disk full');
    };
    const logged: string[] = [];
    fake.deps.log = (text) => void logged.push(text);
    await expect(startExperienceRun(request, fake.deps)).resolves.toBe('r1');
    expect(fake.warnings).toEqual([SAVE_FAILED_WARNING]);
    expect(logged).toContain('Failed to save experience before starting:');
  });

  const step = (id: string, type: string, data: Record<string, unknown>) => ({ id, type, data: { node_name: 'Unnamed', ...data } });
  it.each([
    ['a story without a device', [step('s1', 'story_screen', { device: null })], "Select a device for the step 'Story Screen'.", 's1'],
    ['a named video without its file', [step('v1', 'video_playback', { node_name: 'Intro', device: '0a1b2c3d', video: null })], "Choose a video file for the step 'Intro'.", 'v1'],
    ['audio on a malformed device', [step('a1', 'audio_playback', { device: 'tablet', audio: '/m/a.mp3' })], "Select a device for the step 'Audio Playback'.", 'a1'],
    ['face tracking without its camera', [step('f1', 'face_tracking_video', { device: '0A1B2C3D', video: '/m/v.mp4', tracking_device: null })], "Select a tracking device for the step 'Face Tracking Video'.", 'f1'],
    ['a camera step without rules', [step('c1', 'camera_object_sensor', { device: '0A1B2C3D', rules: [] })], 'Unnamed: Add at least one object rule.', null],
    [
      'a named camera step whose second rule uses one class twice',
      [
        step('c1', 'camera_object_sensor', {
          node_name: ' Door watch ',
          device: '0A1B2C3D',
          rules: [
            { type: 'inside_box', class_id: 0, not: false, box: { x: 0.1, y: 0.1, width: 0.5, height: 0.5 }, tolerance: 'mostly_inside' },
            { type: 'relative_position', first_class_id: 3, second_class_id: 3, relation: 'left_of', not: false, tolerance_px: 640 }
          ]
        })
      ],
      'Door watch: Rule 2 must use two different classes.',
      null
    ]
  ])('its own check refuses %s before anything is locked, and shows the step', async (_, nodes, text, shown) => {
    const fake = fakeDeps({});
    const steps: string[] = [];
    fake.deps.showStep = (id) => void steps.push(id);
    await expect(startExperienceRun({ experienceId: 'e1', nodes, edges: [] }, fake.deps)).rejects.toThrow(new Error(text));
    expect(steps).toEqual(shown ? [shown] : []);
    expect(fake.calls).toEqual([]);
    expect(app_store.startingExperienceIds.has('e1')).toBe(false);
  });

  it('a broken repeat loop is refused with its reason', async () => {
    const fake = fakeDeps({ validate_repeat_edges: () => ({ edges: [{ edgeId: 'r', valid: false, reasons: ['Loop leaves.'] }] }) });
    await expect(startExperienceRun(request, fake.deps)).rejects.toThrow(new Error('Loop leaves.'));
    expect(fake.named('lock_experience_devices')).toEqual([]);
  });

  const media = [
    step('v1', 'video_playback', { device: ' 0a1b2c3d ', video: '/m/intro.mp4' }),
    step('s1', 'story_screen', { device: '0A1B2C3D', background: '/m/stars.png', image_files: [] }),
    step('a1', 'audio_playback', { device: '0a1b2c3e', audio: '/m/theme.mp3' })
  ];
  const hashOf = ({ path }: Record<string, unknown>) =>
    ({ '/m/intro.mp4': '10_5.mp4', '/m/stars.png': '20_6.png', '/m/theme.mp3': '30_7.mp3' })[path as string];

  it('hashes the media into the nodes, locks, checks every copy at once and uploads only the missing ones', async () => {
    const stages: string[] = [];
    const fake = fakeDeps({
      get_hash: hashOf,
      lock_experience_devices: () => 'r1',
      is_file_present: ({ deviceId, path }) => !(deviceId === '0A1B2C3E' || path === '/m/stars.png'),
      upload_file: () => void stages.push(`${app_store.experiencePreparations.e1.stage} ${app_store.experiencePreparations.e1.fileIndex}/${app_store.experiencePreparations.e1.totalFiles}`),
      start_workflow: () => void stages.push(app_store.experiencePreparations.e1.stage)
    });
    await expect(startExperienceRun({ experienceId: 'e1', nodes: media, edges: [] }, fake.deps)).resolves.toBe('r1');
    const [locked] = fake.named('lock_experience_devices');
    const data = (locked.nodes as { data: Record<string, unknown> }[]).map((n) => n.data);
    expect(data.map((d) => [d.device, d.hash ?? d.background_hash])).toEqual([
      ['0A1B2C3D', '10_5.mp4'],
      ['0A1B2C3D', '20_6.png'],
      ['0A1B2C3E', '30_7.mp3']
    ]);
    expect((media[0].data as { device?: string }).device).toBe(' 0a1b2c3d ');
    expect(fake.named('get_hash')).toHaveLength(3);
    expect(fake.named('is_file_present')).toEqual([
      { experienceId: 'e1', runId: 'r1', path: '/m/intro.mp4', deviceId: '0A1B2C3D' },
      { experienceId: 'e1', runId: 'r1', path: '/m/theme.mp3', deviceId: '0A1B2C3E' },
      { experienceId: 'e1', runId: 'r1', path: '/m/stars.png', deviceId: '0A1B2C3D' }
    ]);
    expect(fake.named('upload_file')).toEqual([
      { path: '/m/theme.mp3', deviceId: '0A1B2C3E', experienceId: 'e1', runId: 'r1' },
      { path: '/m/stars.png', deviceId: '0A1B2C3D', experienceId: 'e1', runId: 'r1' }
    ]);
    expect(stages).toEqual(['uploading 0/2', 'uploading 1/2', 'starting']);
    expect(fake.named('start_workflow')[0].nodes).toEqual(locked.nodes);
  });

  it.each([
    ['a file of more than 2 GB', { get_hash: () => '2000000001_5.mp4' }, "Cannot start experience: File '/m/intro.mp4' must be less than 2GB", false],
    [
      'a file the back end refuses',
      { get_hash: fail('File not found: /m/intro.mp4') },
      "Cannot start experience: The step 'Video Playback' cannot use its file. File not found: /m/intro.mp4",
      false
    ],
    [
      'a failed upload',
      { get_hash: hashOf, lock_experience_devices: () => 'r1', is_file_present: () => false, upload_file: fail('No ip found for device'), unlock_experience_devices: () => null },
      'Cannot start experience: No ip found for device',
      true
    ]
  ])('%s fails the start', async (_, answers, text, unlocked) => {
    const fake = fakeDeps(answers as never);
    await expect(startExperienceRun({ experienceId: 'e1', nodes: media, edges: [] }, fake.deps)).rejects.toThrow(new Error(text));
    expect(fake.named('unlock_experience_devices').length).toBe(unlocked ? 1 : 0);
    expect(fake.named('start_workflow')).toEqual([]);
  });

  // A path that is no media of the step's kind is refused by name before anything is asked.
  it.each([
    ['video_playback', { video: '/etc/passwd' }, '/etc/passwd'],
    ['audio_playback', { audio: '/m/intro.mp4' }, '/m/intro.mp4'],
    ['tablet_puzzle', { background: '/m/theme.mp3' }, '/m/theme.mp3'],
    ['story_screen', { image_files: ['/m/intro.mp4'] }, '/m/intro.mp4'],
    ['story_screen', { background: '/m/passwd.png.txt' }, '/m/passwd.png.txt']
  ])('a %s step naming %o cannot start', async (kind, data, path) => {
    const fake = fakeDeps({ get_hash: hashOf });
    const nodes = [media[0], { ...step('k1', kind, { device: '0A1B2C3D', ...data }), data: { device: '0A1B2C3D', node_name: 'Keypad', ...data } }];
    await expect(startExperienceRun({ experienceId: 'e1', nodes, edges: [] }, fake.deps)).rejects.toThrow(
      new Error(`Cannot start experience: The step 'Keypad' cannot use its file. File not found: ${path}`)
    );
    expect(fake.named('get_hash')).toEqual([]);
  });

  it('a file of exactly 2,000,000,000 bytes may go', () => {
    expect(hashedSize('2000000000_5.mp4')).toBe(MAX_MEDIA_BYTES);
    expect(hashedSize('x')).toBe(0);
  });

  it('lists pictures after the media the steps play', () => {
    expect(runMediaFiles(media).map((f) => [f.path, f.picture])).toEqual([
      ['/m/intro.mp4', false],
      ['/m/theme.mp3', false],
      ['/m/stars.png', true]
    ]);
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

describe('running view timers', () => {
  const preview = {
    revision: 4,
    sampledAtMs: 10_000,
    timers: [
      { stepId: 'a', durationMs: 90_000, state: 'active', executionId: 'x', deadlineMs: 100_000 },
      { stepId: 'b', durationMs: 5_000, state: 'waiting' },
      { stepId: 'c', durationMs: 5_000, state: 'finished' },
      { stepId: 'd', state: 'active' },
      null
    ]
  };
  it.each([
    ['counted on the console clock', 40_000, 0, [{ stepId: 'a', remainingMs: 60_000 }]],
    ['the page clock behind the console', 40_000, 5_000, [{ stepId: 'a', remainingMs: 55_000 }]],
    ['past the deadline it shows zero', 200_000, 0, [{ stepId: 'a', remainingMs: 0 }]]
  ])('only active timers with a deadline: %s', (_, now, offset, rows) => {
    expect(activeTimers(preview, now, offset)).toEqual(rows);
  });
  it('no preview, or a preview without a list, shows nothing', () => {
    expect(activeTimers(undefined, 0, 0)).toEqual([]);
    expect(activeTimers({ revision: 1 }, 0, 0)).toEqual([]);
  });
  it.each([
    [0, '0:00'],
    [1, '0:01'],
    [59_001, '1:00'],
    [90_000, '1:30'],
    [3_600_000, '1:00:00'],
    [3_725_000, '1:02:05'],
    [-5, '0:00']
  ])('%d ms reads %s', (ms, text) => {
    expect(formatRemaining(ms)).toBe(text);
  });
});
