// The readers against what the back end wrote: tests/experience/backend_payloads_test.cpp
// writes the fixture from the back end's own serialisers.
import { describe, expect, it } from 'vitest';
import { backendPayloads } from './backend_fixture';
import {
  readExperienceRecord,
  readFilePresent,
  readHash,
  readRepeatValidation,
  readRunId,
  readSaveAnswer
} from './editor_payloads';

const written = await backendPayloads();

describe('readers of the back end payloads', () => {
  it('read what the back end wrote', () => {
    const repeat = readRepeatValidation(written.validate_repeat_edges);
    expect(repeat.edges).toHaveLength(1);
    expect(repeat.edges[0]).toMatchObject({ edgeId: 'r1', valid: false });
    expect(repeat.edges[0].reasons[0]).toMatch(/\.$/);

    const record = readExperienceRecord(written.create_experience);
    expect(record.content.name).toBe('Vault');
    expect(record.sync.content_hash).toBe('a3f1');
    // A save answers with the record's local and sync metadata under its id.
    const { experience_id, local, sync } = written.create_experience;
    expect(readSaveAnswer({ experience_id, local, sync }).sync.content_hash).toBe('a3f1');
  });

  it.each([
    ['a repeat answer without its list', () => readRepeatValidation({}), /validate_repeat_edges/],
    ['a repeat entry with a reason that is no text', () => readRepeatValidation({ edges: [{ edgeId: 'r', valid: false, reasons: [1] }] }), /reasons/],
    ['a record without sync metadata', () => readExperienceRecord({ ...written.create_experience, sync: null }), /sync/],
    ['a record whose content has no name', () => readExperienceRecord({ ...written.create_experience, content: { ...written.create_experience.content, name: undefined } }), /content: "name" is not a string/],
    ['a record whose label is a number', () => readExperienceRecord({ ...written.create_experience, content: { ...written.create_experience.content, label: 3 } }), /"label"/],
    ['a save answer whose hash is a number', () => readSaveAnswer({ experience_id: 'e', local: {}, sync: { content_hash: 7 } }), /content_hash/],
    ['a lock without a run id', () => readRunId(''), /run id/],
    ['a hash that is not a text', () => readHash(12), /get_hash/],
    ['a presence answer that is a text', () => readFilePresent('true'), /is_file_present/]
  ])('refuse %s', (_, read, message) => {
    expect(read).toThrow(message);
  });
});
