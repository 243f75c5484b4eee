// Readers of what the back end hands the editor and the run flow: one per command answer and
// event payload, each refusing a shape it does not know with a TypeError that names it.
import type { ExperienceContent, ExperienceRecord, ExperienceViewport, LocalExperienceSummary, RepeatEdgeValidation, SyncMetadata } from './contract/answers';

type Dict = Record<string, unknown>;

const isDict = (v: unknown): v is Dict => typeof v === 'object' && v !== null && !Array.isArray(v);

function fail(what: string, why: string): never {
  throw new TypeError(`${what}: ${why}`);
}

function dict(what: string, v: unknown): Dict {
  return isDict(v) ? v : fail(what, 'not an object');
}

function text(what: string, o: Dict, key: string): string {
  return typeof o[key] === 'string' ? (o[key] as string) : fail(what, `"${key}" is not a string`);
}

function count(what: string, o: Dict, key: string): number {
  const v = o[key];
  return typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : fail(what, `"${key}" is not a count`);
}

function flag(what: string, o: Dict, key: string): boolean {
  return typeof o[key] === 'boolean' ? (o[key] as boolean) : fail(what, `"${key}" is not a boolean`);
}

// `validate_repeat_edges`: {"edges": [{"edgeId", "valid", "reasons"}]}.
export function readRepeatValidation(answer: unknown): { edges: RepeatEdgeValidation[] } {
  const what = 'validate_repeat_edges';
  const o = dict(what, answer);
  if (!Array.isArray(o.edges)) fail(what, '"edges" is not a list');
  return {
    edges: o.edges.map((raw) => {
      const e = dict(what, raw);
      const reasons = Array.isArray(e.reasons) && e.reasons.every((r) => typeof r === 'string') ? (e.reasons as string[]) : fail(what, '"reasons" is not a list of texts');
      return { edgeId: text(what, e, 'edgeId'), valid: flag(what, e, 'valid'), reasons };
    })
  };
}

export interface ExperienceLocalStatus {
  experience_id: string;
  state: 'saved' | 'checkpoint_waiting' | 'quarantined';
  pending_revision_count: number;
  quarantined_count: number;
  backup_pending: boolean;
}

function sync(what: string, v: unknown): SyncMetadata {
  const o = dict(`${what} sync`, v);
  text(`${what} sync`, o, 'content_hash');
  return o as SyncMetadata;
}

function content(what: string, v: unknown): ExperienceContent {
  const o = dict(`${what} content`, v);
  if (!Array.isArray(o.nodes) || !Array.isArray(o.edges)) fail(what, 'the content has no node and edge lists');
  const label = o.label;
  if (label !== null && typeof label !== 'string') fail(`${what} content`, '"label" is not a string or null');
  return {
    ...o,
    name: text(`${what} content`, o, 'name'),
    start_message: text(`${what} content`, o, 'start_message'),
    initialized: flag(`${what} content`, o, 'initialized'),
    archived: flag(`${what} content`, o, 'archived'),
    viewport: dict(`${what} content viewport`, o.viewport) as unknown as ExperienceViewport,
    nodes: o.nodes,
    edges: o.edges,
    label
  };
}

// `create_experience` (and every whole local record): the record as stored.
export function readExperienceRecord(answer: unknown, what = 'create_experience'): ExperienceRecord {
  const o = dict(what, answer);
  return { ...o, experience_id: text(what, o, 'experience_id'), content: content(what, o.content), local: dict(`${what} local`, o.local), sync: sync(what, o.sync) };
}

// `save_experience` and `continue_with_local_experience`: the local and sync metadata of the
// stored content.
export function readSaveAnswer(answer: unknown, what = 'save_experience'): LocalExperienceSummary {
  const o = dict(what, answer);
  return { experience_id: text(what, o, 'experience_id'), local: dict(`${what} local`, o.local), sync: sync(what, o.sync) };
}

// `lock_experience_devices`: the run id.
export function readRunId(answer: unknown): string {
  if (typeof answer !== 'string' || answer === '') fail('lock_experience_devices', 'no run id');
  return answer;
}

// `get_hash`: the file's hash.
export function readHash(answer: unknown): string {
  if (typeof answer !== 'string' || answer === '') fail('get_hash', 'not a hash');
  return answer;
}

// `is_file_present`.
export function readFilePresent(answer: unknown): boolean {
  if (typeof answer !== 'boolean') fail('is_file_present', 'not a boolean');
  return answer;
}
