import { describe, expect, it } from 'vitest';
import { compareRevisions, comparisonTitle, hasChanges, SUMMARY_NOTE, type RevisionRecord } from './compare';
import { normalizeExperienceContent } from '../workflow/experience_persistence.svelte';

const meta = (over: Record<string, unknown> = {}) =>
  ({
    revision_id: 'r2',
    kind: 'automatic',
    head_disposition: 'advanced',
    lineage_id: 'l',
    parent_revision_id: 'r1',
    source_revision_id: null,
    source_device_id: 'd',
    client_edited_at: '2026-03-01T10:00:00Z',
    server_received_at: '2026-03-01T10:00:00Z',
    change_summary: null,
    ...over
  }) as never;

const content = (nodes: unknown[], over: Record<string, unknown> = {}) => ({
  name: 'Vault',
  start_message: '',
  initialized: true,
  archived: false,
  viewport: { x: 0, y: 0, zoom: 1 },
  nodes,
  edges: [],
  label: null,
  ...over
});
const story = (id: string, html: string, x = 0) => ({ id, type: 'story_screen', position: { x, y: 0 }, data: { node_name: 'Intro', story_html: html } });
const timer = (id: string, duration: number) => ({ id, type: 'timer', position: { x: 0, y: 0 }, data: { duration } });
const rec = (c: Record<string, unknown>, m: Record<string, unknown> = {}): RevisionRecord => ({ metadata: meta(m), content: c });
const labels = { stepTypeLabel: (t: string) => ({ timer: 'Timer', story_screen: 'Story Screen' })[t] ?? 'Step' };

describe('comparing revisions', () => {
  it('lists a creation as additions without old values', () => {
    const c = compareRevisions(rec(content([timer('t1', 5)]), { parent_revision_id: null }), null, labels);
    expect(c.creation).toBe(true);
    expect(c.experience.map((p) => [p.label, p.before, p.after?.text])).toEqual([['Experience name', null, 'Vault']]);
    expect(c.steps).toEqual([
      expect.objectContaining({
        kind: 'added',
        title: 'Timer',
        properties: [expect.objectContaining({ label: 'Duration', before: null, after: { text: '5 seconds' } })]
      })
    ]);
  });

  it('lists an added step without its name, its type and the values it starts with', () => {
    const added = { id: 'a1', type: 'audio_playback', position: { x: 0, y: 0 }, data: { node_name: 'Hum', volume_percent: 100, loop: true, audio: '/m/hum.ogg' } };
    const defaults = (t: string) => (t === 'audio_playback' ? { volume_percent: 100, loop: false, audio: null } : {});
    const c = compareRevisions(rec(content([added])), rec(content([])), { ...labels, stepDefaults: defaults });
    expect(c.steps[0].properties.map((p) => [p.label, p.after?.text])).toEqual([
      ['Looping', 'Yes'],
      ['Audio', 'hum.ogg']
    ]);
  });

  it('tells moved, changed, added and removed steps apart', () => {
    const before = rec(content([story('s1', '<p>Hello</p>'), timer('t1', 5), timer('gone', 1)]));
    const after = rec(content([story('s1', '<p>Hello there</p>', 40), timer('t1', 10), timer('new', 2)], { name: 'Vault 2' }));
    const c = compareRevisions(after, before, labels);
    expect(c.steps.map((s) => [s.id, s.kind])).toEqual([['gone', 'removed'], ['new', 'added'], ['s1', 'changed'], ['t1', 'changed']]);
    expect(c.layout).toEqual([{ id: 's1', title: 'Intro' }]);
    const storyChange = c.steps.find((s) => s.id === 's1')?.properties[0];
    expect(storyChange?.label).toBe('Story text');
    expect(storyChange?.textChange).toMatchObject({ richText: true, before: '<p>Hello</p>', after: '<p>Hello there</p>' });
    expect(c.steps.find((s) => s.id === 't1')?.properties[0].textChange).toBeUndefined();
    expect(comparisonTitle(c)).toBe('1 step added · 1 step removed · 2 steps updated · Experience renamed');
  });

  it('reports a move alone under layout only', () => {
    const c = compareRevisions(rec(content([timer('t1', 5)].map((n) => ({ ...n, position: { x: 9, y: 9 } })))), rec(content([timer('t1', 5)])), labels);
    expect(c.steps).toEqual([]);
    expect(c.layout).toHaveLength(1);
    expect(comparisonTitle(c)).toBe('Layout changed');
  });

  it('refuses to index repeated ids and falls back to the summary without a base', () => {
    const twice = rec(content([timer('t1', 5), timer('t1', 6)]));
    expect(compareRevisions(twice, rec(content([])), labels).summaryItems).toEqual(['Step content changed']);
    const summaryOnly = compareRevisions(
      rec(content([]), {
        change_summary: {
          marker: null,
          changed_fields: ['name', 'viewport'],
          added_nodes: [{ id: 'n1', type: 'timer', display_label: 'Timer' }],
          removed_nodes: [],
          changed_nodes: [{ id: 'n2', changed_fields: ['position'], changed_data_fields: ['duration', 'executing'] }],
          edges: { added_count: 2, removed_count: 0 },
          fallback: true
        }
      }),
      null,
      labels
    );
    expect(summaryOnly).toMatchObject({ summaryOnly: true, summaryNote: SUMMARY_NOTE, summaryItems: ['Additional experience content changed'] });
    expect(summaryOnly.experience.map((p) => p.label)).toEqual(['Experience name']);
    expect(summaryOnly.connections[0].title).toBe('2 connections');
    expect(summaryOnly.layout.map((l) => l.id)).toEqual(['n2']);
  });

  it('finds no change between equal contents', () => {
    const c = compareRevisions(rec(content([timer('t1', 5)])), rec(content([timer('t1', 5)])), labels);
    expect(hasChanges(c)).toBe(false);
    expect(comparisonTitle(c)).toBeNull();
  });

  it('never throws on random contents', () => {
    let seed = 11;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const values = [null, 1, 'x', true, [], {}, { a: 1 }, [1, 2], '/a/b.png', 'C:\\x\\y.mp4', undefined];
    const pick = () => values[Math.floor(next() * values.length)];
    const node = () => ({ id: next() < 0.9 ? `n${Math.floor(next() * 4)}` : pick(), type: pick(), position: pick(), data: next() < 0.8 ? { duration: pick(), story_html: pick(), device: pick(), rules: pick(), search_box: pick() } : pick() });
    for (let i = 0; i < 300; i += 1) {
      const a = { name: pick(), nodes: next() < 0.9 ? Array.from({ length: Math.floor(next() * 5) }, node) : pick(), edges: next() < 0.5 ? [{ id: 'e', source: 'n1', target: pick() }] : pick() };
      const b = { name: pick(), nodes: Array.from({ length: Math.floor(next() * 5) }, node), label: pick() };
      expect(() => compareRevisions(rec(a as never, { parent_revision_id: next() < 0.3 ? null : 'p' }), next() < 0.2 ? null : rec(b as never), labels)).not.toThrow();
    }
  });
});

describe('the editor names in values', () => {
  const step = (type: string, data: Record<string, unknown>) => ({ id: 's1', type, position: { x: 0, y: 0 }, data: { node_name: 'Sensor', ...data } });
  const names = {
    ...labels,
    rfidTagNames: { 'tag-aaaaaaaa-1111': 'Golden key' },
    fontLabel: (id: string) => ({ creepster: 'Creepster' })[id],
    objectClassName: (id: number) => ['person', 'bicycle'][id],
    inputLabel: (id: string) => ({ 'in-7': '4F2A · Port 3' })[id]
  };
  const changedTo = (type: string, before: Record<string, unknown>, after: Record<string, unknown>, label: string) => {
    const c = compareRevisions(rec(content([step(type, after)])), rec(content([step(type, before)])), names);
    return c.steps[0]?.properties.find((p) => p.label === label)?.after;
  };

  it.each([
    [
      'camera rules, each as a sentence',
      'camera_object_sensor',
      { rules: [] },
      {
        rules: [
          { type: 'inside_box', class_id: 0, not: false, tolerance: 'mostly_inside', box: {} },
          { type: 'inside_box', class_id: 99, not: true },
          { type: 'relative_position', first_class_id: 0, second_class_id: 1, relation: 'left_of', not: false, tolerance_px: 150 },
          { first_class_id: 1, second_class_id: 5, not: true },
          'broken',
          { type: 'circle' }
        ]
      },
      'Camera rules',
      {
        text: '6 camera rules',
        detail: [
          'person is mostly inside',
          'an object is not inside the selected area',
          'person is left of bicycle within 150 pixels',
          'bicycle is not positioned relative to an object',
          'Rule 5',
          'Rule 6'
        ].join('\n')
      }
    ],
    [
      'RFID bindings with reader labels and tag names',
      'rfid_reader',
      { rfid_bindings: [] },
      {
        rfid_bindings: [
          { reader_id: 'in-7', required_tag: 'tag-aaaaaaaa-1111', enabled: true },
          { reader_id: 'r9', required_tag: 'tag-bbbbbbbb-2222', enabled: false },
          { reader_id: ' ', required_tag: null, enabled: true }
        ]
      },
      'RFID assignments',
      { text: '4F2A · Port 3: Golden key; r9: tag-bbbb… (disabled); Reselect reader: Not set' }
    ],
    ['a switch input', 'switch_sensor', { switch_id: 'sw-1' }, { switch_id: 'in-7' }, 'Switch input', { text: '4F2A · Port 3', title: 'in-7' }],
    ['a touch input without a label', 'touch_sensor', { touch_sensor_id: 'in-7' }, { touch_sensor_id: 't2' }, 'Touch sensor', { text: 't2', title: 't2' }],
    ['a puzzle font', 'tablet_puzzle', { font_id: 'dm_sans' }, { font_id: 'creepster' }, 'Puzzle font', { text: 'Creepster' }],
    [
      'a primary template by name',
      'camera_sensor',
      { primary_template_tag_id: 'x', template_tags: [{ id: 'tpl-1', name: 'Door' }] },
      { primary_template_tag_id: 'tpl-1', template_tags: [{ id: 'tpl-1', name: 'Door' }] },
      'Primary camera template',
      { text: 'Door', title: 'tpl-1' }
    ]
  ])('%s', (_name, type, before, after, label, expected) => {
    expect(changedTo(type, before, after, label)).toEqual(expected);
  });

  it('shows emptied lists as None', () => {
    expect(changedTo('rfid_reader', { rfid_bindings: [{ reader_id: 'r1', required_tag: null, enabled: true }] }, { rfid_bindings: [] }, 'RFID assignments')).toEqual({
      text: 'None'
    });
    expect(changedTo('rfid_reader', { required_rfid_tags: ['t'] }, { required_rfid_tags: [] }, 'Required RFID tags')?.text).toBe('None');
  });
});

describe('device inputs', () => {
  it('are named with their kind and the step device', () => {
    const asked: unknown[] = [];
    const inputLabel = (id: string, kind: string, device: string | null) => {
      asked.push([id, kind, device]);
      return `${device} · Port ${id}`;
    };
    const step = (data: Record<string, unknown>) => ({ id: 's1', type: 'switch_sensor', position: { x: 0, y: 0 }, data: { node_name: 'S', device: 'DEV1', ...data } });
    const c = compareRevisions(rec(content([step({ switch_id: 'b' })])), rec(content([step({ switch_id: 'a' })])), { inputLabel });
    expect(c.steps[0].properties.find((p) => p.label === 'Switch input')).toMatchObject({ before: { text: 'DEV1 · Port a' }, after: { text: 'DEV1 · Port b' } });
    expect(asked).toContainEqual(['b', 'switches', 'DEV1']);
  });
});

describe('contents in the editor form', () => {
  const normalize = (c: Record<string, unknown>) => normalizeExperienceContent(c);
  const story = (type: string, data: Record<string, unknown>) => ({ id: 'st', type, position: { x: 0, y: 0 }, data: { node_name: 'Intro', ...data } });

  it('sees no change in a legacy type name or the defaults the editor fills in', () => {
    const older = rec(content([story('story', { story_html: '<p>Hi</p>' })]));
    const newer = rec(content([story('story_screen', { story_html: '<p>Hi</p>', continue_button_text: 'Continue', selected: undefined })]));
    const c = compareRevisions(newer, older, { normalize });
    expect(c.steps).toEqual([]);
    expect(hasChanges(c)).toBe(false);
  });

  it('never throws on random contents', () => {
    let seed = 5;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const values = [null, 1, 'x', true, [], {}, { a: 1 }, 'story', 'timer', 'rfid_reader', undefined];
    const pick = () => values[Math.floor(next() * values.length)];
    const node = () => ({ id: `n${Math.floor(next() * 3)}`, type: pick(), position: pick(), data: next() < 0.8 ? { duration: pick(), rfid_bindings: pick(), node_name: pick() } : pick() });
    for (let i = 0; i < 200; i += 1) {
      const a = { nodes: next() < 0.9 ? Array.from({ length: Math.floor(next() * 4) }, node) : pick(), edges: pick(), viewport: pick() };
      const b = { nodes: Array.from({ length: Math.floor(next() * 4) }, node), edges: next() < 0.5 ? [{ id: 'e', source: 'n1', target: 'n2', data: pick() }] : pick() };
      expect(() => compareRevisions(rec(a as never), rec(b as never), { normalize })).not.toThrow();
    }
  });
});
