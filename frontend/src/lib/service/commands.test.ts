import { describe, expect, it } from 'vitest';
import { COMMANDS, PLUGIN_PREFIX } from './commands';

// Node's modules, loaded at run time: the page's own type set has none of them.
const nodeModule = (name: string) => import(/* @vite-ignore */ name);
const { existsSync, readFileSync } = await nodeModule('node:fs');
const { fileURLToPath } = await nodeModule('node:url');

interface Row {
  name: string;
  args: string[];
  // The keys its body lets be absent (or null).
  optional: string[];
  binary: boolean;
}

// The back end's command table as the build wrote it (corvane_command_dump, src/app); scripts/test
// names the build folder's copy, a plain `npm run test` reads the one of ../build.
const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
const dump: string = env.CORVANE_COMMAND_TABLE ?? fileURLToPath(new URL('../../../../build/command_table.json', import.meta.url));

// What differs between the page's table and the back end's, one line a difference.
function contractDifferences(page: typeof COMMANDS, backEnd: Row[]): string[] {
  const out: string[] = [];
  const ours = new Map(Object.entries(page).filter(([name]) => !name.startsWith(PLUGIN_PREFIX)));
  const theirs = new Map(backEnd.map((row) => [row.name, row]));
  for (const name of theirs.keys()) if (!ours.has(name)) out.push(`${name}: only in the back end's table`);
  for (const name of ours.keys()) if (!theirs.has(name)) out.push(`${name}: only in the page's table`);
  for (const [name, row] of theirs) {
    const command = ours.get(name);
    if (!command) continue;
    const keys = [...command.keys].sort();
    const args = [...row.args].sort();
    if (keys.join() !== args.join()) out.push(`${name}: the page sends ${keys.join(', ') || 'no keys'}, the back end reads ${args.join(', ') || 'none'}`);
    const optional = new Set(row.optional);
    for (const key of command.keys.filter((k) => row.args.includes(k))) {
      const ourOptional = command.optional.includes(key);
      if (ourOptional !== optional.has(key)) out.push(`${name}: the back end ${optional.has(key) ? 'lets' : 'requires'} ${key}${optional.has(key) ? ' be absent' : ''}, the page ${ourOptional ? 'may leave it out' : 'always sends it'}`);
    }
    if (command.binary !== row.binary) out.push(`${name}: ${row.binary ? 'the back end answers bytes' : 'the back end answers JSON'}`);
  }
  return out;
}

describe('the command contract', () => {
  it("is the back end's command table: names, argument keys, the keys that may be absent and binary answers", () => {
    expect(existsSync(dump), `${dump} is missing: build the back end first (scripts/build)`).toBe(true);
    const backEnd = JSON.parse(readFileSync(dump, 'utf8')) as Row[];
    expect(backEnd.length).toBeGreaterThan(90);
    expect(contractDifferences(COMMANDS, backEnd)).toEqual([]);
  });

  it('names a command added on one side only, a changed key, a key that may or must be sent, and a changed answer', () => {
    const backEnd: Row[] = Object.entries(COMMANDS)
      .filter(([name]) => !name.startsWith(PLUGIN_PREFIX))
      .map(([name, c]) => ({ name, args: [...c.keys].reverse(), optional: [...c.optional], binary: c.binary }));
    expect(contractDifferences(COMMANDS, backEnd)).toEqual([]);

    const changes: Record<string, Partial<Row>> = {
      has_room: { args: ['roomId', 'floor'] },
      window_load: { binary: false },
      get_experience_history: { optional: ['lineageId'] },
      save_experience_view: { optional: ['viewport'] }
    };
    const changed = backEnd.map((row) => ({ ...row, ...changes[row.name] }));
    changed.push({ name: 'get_room_colour', args: ['roomId'], optional: [], binary: false });
    expect(contractDifferences(COMMANDS, changed.filter((row) => row.name !== 'auth_poll'))).toEqual([
      "get_room_colour: only in the back end's table",
      "auth_poll: only in the page's table",
      'has_room: the page sends roomId, the back end reads floor, roomId',
      'save_experience_view: the back end lets viewport be absent, the page always sends it',
      'window_load: the back end answers JSON',
      'get_experience_history: the back end requires cursor, the page may leave it out'
    ]);
  });
});
