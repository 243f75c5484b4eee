// The service layer sits under every page: it takes its types from itself (or a package), never
// from a feature's module, and no chain of imports leads from it back into itself. Read from the
// sources as the compiler sees their import declarations, type-only ones included.
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

// Node's modules, loaded at run time: the page's own type set has none of them.
const nodeModule = (name: string) => import(/* @vite-ignore */ name);
interface DirEntry {
  name: string;
  isDirectory(): boolean;
}
const { readdirSync, readFileSync }: {
  readdirSync(dir: string, options: { withFileTypes: true }): DirEntry[];
  readFileSync(path: string, encoding: 'utf8'): string;
} = await nodeModule('node:fs');
const { dirname, join, relative, resolve }: {
  dirname(path: string): string;
  join(...parts: string[]): string;
  relative(from: string, to: string): string;
  resolve(...parts: string[]): string;
} = await nodeModule('node:path');
const { fileURLToPath }: { fileURLToPath(url: string): string } = await nodeModule('node:url');

const LIB = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const SRC = dirname(LIB);
const SERVICE = join(LIB, 'service');

interface Edge {
  from: string;
  to: string;
  // The names taken only as types: every name of an `import type`, or those marked `type`.
  typeNames: string[];
}

function sourcesUnder(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sourcesUnder(path);
    return /\.(ts|svelte)$/.test(e.name) && !e.name.endsWith('.test.ts') ? [path] : [];
  });
}

function resolveImport(from: string, spec: string, known: Set<string>): string | null {
  let base: string;
  if (spec.startsWith('$lib/')) base = join(LIB, spec.slice('$lib/'.length));
  else if (spec.startsWith('.')) base = resolve(dirname(from), spec);
  else return null;
  return [base, `${base}.ts`, `${base}.js`, join(base, 'index.ts')].find((path) => known.has(path)) ?? null;
}

// A component's imports are those of its script blocks.
function scriptOf(path: string, text: string): string {
  if (!path.endsWith('.svelte')) return text;
  return [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]).join('\n');
}

function importsIn(path: string, text: string, known: Set<string>): Edge[] {
  const file = ts.createSourceFile(path, scriptOf(path, text), ts.ScriptTarget.Latest, false, ts.ScriptKind.TS);
  const edges: Edge[] = [];
  for (const statement of file.statements) {
    let spec: ts.Expression | undefined;
    let typeNames: string[] = [];
    if (ts.isImportDeclaration(statement)) {
      spec = statement.moduleSpecifier;
      const clause = statement.importClause;
      const all = clause?.isTypeOnly === true;
      if (clause?.name && all) typeNames.push(clause.name.text);
      const bindings = clause?.namedBindings;
      if (bindings && ts.isNamedImports(bindings)) {
        typeNames.push(...bindings.elements.filter((e) => all || e.isTypeOnly).map((e) => e.name.text));
      } else if (bindings && all) typeNames.push(`* as ${bindings.name.text}`);
    } else if (ts.isExportDeclaration(statement) && statement.moduleSpecifier) {
      spec = statement.moduleSpecifier;
      const clause = statement.exportClause;
      if (clause && ts.isNamedExports(clause)) {
        typeNames = clause.elements.filter((e) => statement.isTypeOnly || e.isTypeOnly).map((e) => e.name.text);
      } else if (statement.isTypeOnly) typeNames = ['*'];
    }
    if (!spec || !ts.isStringLiteral(spec)) continue;
    const to = resolveImport(path, spec.text, known);
    if (to) edges.push({ from: path, to, typeNames });
  }
  return edges;
}

// The graph of the given sources (path to text); an import of anything else is left out.
function graphOf(files: Record<string, string>): Map<string, Edge[]> {
  const known = new Set(Object.keys(files));
  return new Map(Object.entries(files).map(([path, text]) => [path, importsIn(path, text, known)]));
}

const inService = (path: string) => !relative(SERVICE, path).startsWith('..');
const name = (path: string) => relative(LIB, path);

// "service/x.ts: A, B from rooms/y.ts" for each type a service module takes from a feature.
function featureTypeImports(graph: Map<string, Edge[]>): string[] {
  return [...graph.values()]
    .flat()
    .filter((e) => inService(e.from) && !inService(e.to) && e.typeNames.length > 0)
    .map((e) => `${name(e.from)}: ${e.typeNames.join(', ')} from ${name(e.to)}`);
}

// Each circle of imports that passes through the service layer, as the chain of its modules.
function serviceCircles(graph: Map<string, Edge[]>): string[] {
  const found = new Set<string>();
  for (const start of graph.keys()) {
    if (!inService(start)) continue;
    // Breadth first, so the chain reported is a shortest one back to `start`.
    const previous = new Map<string, string>();
    const queue = [start];
    while (queue.length > 0) {
      const at = queue.shift()!;
      const next = (graph.get(at) ?? []).map((e) => e.to);
      if (next.includes(start)) {
        const chain = [start];
        for (let step = at; step !== start; step = previous.get(step)!) chain.splice(1, 0, step);
        // The same circle seen from each of its service modules is reported once.
        const names = chain.map(name);
        const first = names.indexOf([...names].sort()[0]);
        found.add([...names.slice(first), ...names.slice(0, first), names[first]].join(' -> '));
        break;
      }
      for (const to of next) {
        if (to !== start && !previous.has(to)) {
          previous.set(to, at);
          queue.push(to);
        }
      }
    }
  }
  return [...found].sort();
}

describe('the checks themselves', () => {
  const fixture = (files: Record<string, string>) =>
    graphOf(Object.fromEntries(Object.entries(files).map(([p, text]) => [join(LIB, p), text])));

  it.each([
    ['an import type', `import type { Room } from '$lib/rooms/page.svelte';`, ['service/a.ts: Room from rooms/page.svelte.ts']],
    ['a type among values', `import { load, type Room } from '../rooms/page.svelte';`, ['service/a.ts: Room from rooms/page.svelte.ts']],
    ['a type re-exported', `export type { Room } from '$lib/rooms/page.svelte';`, ['service/a.ts: Room from rooms/page.svelte.ts']],
    ['values only', `import { load } from '$lib/rooms/page.svelte';`, []],
    ['a type of the layer', `import type { Snapshot } from './b';`, []]
  ])('finds the feature types of %s', (_, source, expected) => {
    const graph = fixture({ 'service/a.ts': source, 'service/b.ts': '', 'rooms/page.svelte.ts': '' });
    expect(featureTypeImports(graph)).toEqual(expected);
  });

  it('finds each circle through the layer once, whatever its kind of import, and no other', () => {
    const graph = fixture({
      'service/a.ts': `import { b } from './b';`,
      'service/b.ts': `import type { Room } from '$lib/rooms/page.svelte';`,
      'rooms/page.svelte.ts': `export type { A } from '$lib/service/a';`,
      'service/c.ts': `import Card from '../rooms/Card.svelte';`,
      'rooms/Card.svelte': `<script lang="ts">\n  import { c } from '$lib/service/c';\n</script>\n<p>{c}</p>`,
      'rooms/x.ts': `import { y } from './y';`,
      'rooms/y.ts': `import { x } from './x';`
    });
    expect(serviceCircles(graph)).toEqual([
      'rooms/Card.svelte -> service/c.ts -> rooms/Card.svelte',
      'rooms/page.svelte.ts -> service/a.ts -> service/b.ts -> rooms/page.svelte.ts'
    ]);
  });
});

describe('the service layer', () => {
  const files = Object.fromEntries(sourcesUnder(SRC).map((path) => [path, readFileSync(path, 'utf8')]));
  const graph = graphOf(files);

  it('is read with the imports of its modules and of the components', () => {
    // A reader that lost the imports would find nothing wrong anywhere.
    expect((graph.get(join(SERVICE, 'events.ts')) ?? []).map((e) => name(e.to))).toContain('service/guards.ts');
    expect((graph.get(join(SRC, 'routes/+layout.svelte')) ?? []).some((e) => inService(e.to))).toBe(true);
  });

  it('takes no type from a feature module', () => {
    expect(featureTypeImports(graph)).toEqual([]);
  });

  it('is on no circle of imports', () => {
    expect(serviceCircles(graph)).toEqual([]);
  });
});
