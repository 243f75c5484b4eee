import { describe, expect, it } from 'vitest';
import { THEMES } from './theme';

// The style sheets as written (a CSS import gives nothing in tests); Node's reader is typed here
// because the front end carries no Node type declarations.
const fsModule: string = 'node:fs';
const { readFileSync } = (await import(/* @vite-ignore */ fsModule)) as {
  readFileSync(path: URL, encoding: 'utf8'): string;
};

const sheet = (relative: string) => readFileSync(new URL(relative, import.meta.url), 'utf8');
const appCss = sheet('../../app.css');
const workflowCss = sheet('../workflow/workflow.css');

// The colours a theme gives the editor's step cards, worked out from the style sheets the way
// the engine does: custom properties on the root by specificity and order, colour mixing only
// where the engine supports it (the window's Chromium 102 does not), translucent cards over the
// canvas and the summary line's opacity over its card.

interface Rule {
  selectors: string[];
  decls: [string, string][];
  mix: boolean;
}

function parseRules(css: string, mix = false): Rule[] {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const rules: Rule[] = [];
  let i = 0;
  while (i < text.length) {
    const open = text.indexOf('{', i);
    if (open < 0) break;
    const prelude = text.slice(i, open).trim();
    let depth = 1;
    let j = open + 1;
    while (depth > 0 && j < text.length) {
      if (text[j] === '{') depth++;
      else if (text[j] === '}') depth--;
      j++;
    }
    const body = text.slice(open + 1, j - 1);
    if (prelude.startsWith('@supports')) rules.push(...parseRules(body, prelude.includes('color-mix')));
    else if (!prelude.startsWith('@')) {
      const decls = body
        .split(';')
        .map((d) => d.trim())
        .filter((d) => d.includes(':'))
        .map((d) => [d.slice(0, d.indexOf(':')).trim(), d.slice(d.indexOf(':') + 1).trim()] as [string, string]);
      rules.push({ selectors: prelude.split(',').map((s) => s.trim().replace(/"/g, "'")), decls, mix });
    }
    i = j;
  }
  return rules;
}

type Rgba = [number, number, number, number];

// The value of var(...) references, innermost first, with their fallbacks.
function substitute(value: string, vars: Map<string, string>, depth = 0): string {
  if (depth > 20) throw new Error(`var() loop in ${value}`);
  const at = value.indexOf('var(');
  if (at < 0) return value;
  let d = 0;
  let end = at + 4;
  for (; end < value.length; end++) {
    if (value[end] === '(') d++;
    else if (value[end] === ')') {
      if (d === 0) break;
      d--;
    }
  }
  const inner = value.slice(at + 4, end);
  const comma = inner.indexOf(',');
  const name = (comma < 0 ? inner : inner.slice(0, comma)).trim();
  const fallback = comma < 0 ? undefined : inner.slice(comma + 1).trim();
  const own = vars.get(name) ?? fallback;
  if (own === undefined) throw new Error(`${name} is not defined`);
  const replaced = value.slice(0, at) + substitute(own, vars, depth + 1) + value.slice(end + 1);
  return substitute(replaced, vars, depth + 1);
}

function splitTop(text: string): string[] {
  const parts: string[] = [];
  let d = 0;
  let from = 0;
  for (let k = 0; k < text.length; k++) {
    if (text[k] === '(') d++;
    else if (text[k] === ')') d--;
    else if (text[k] === ',' && d === 0) {
      parts.push(text.slice(from, k).trim());
      from = k + 1;
    }
  }
  parts.push(text.slice(from).trim());
  return parts;
}

function color(value: string): Rgba {
  const v = value.trim();
  if (v === 'transparent') return [0, 0, 0, 0];
  const hex = /^#([0-9a-f]{3,8})$/i.exec(v);
  if (hex) {
    let h = hex[1];
    if (h.length <= 4) h = [...h].map((c) => c + c).join('');
    const n = (k: number) => parseInt(h.slice(k, k + 2), 16);
    return [n(0), n(2), n(4), h.length === 8 ? n(6) / 255 : 1];
  }
  const mix = /^color-mix\(in srgb,(.*)\)$/.exec(v);
  if (mix) {
    const [a, b] = splitTop(mix[1]).map((part) => {
      const m = /^(.*?)(?:\s+([\d.]+)%)?$/.exec(part)!;
      return { c: color(m[1]), p: m[2] === undefined ? undefined : Number(m[2]) / 100 };
    });
    const pa = a.p ?? 1 - (b.p ?? 0.5);
    const pb = 1 - pa;
    // Premultiplied, as the engine mixes.
    const alpha = a.c[3] * pa + b.c[3] * pb;
    const ch = (k: number) => (alpha === 0 ? 0 : (a.c[k] * a.c[3] * pa + b.c[k] * b.c[3] * pb) / alpha);
    return [ch(0), ch(1), ch(2), alpha];
  }
  throw new Error(`not a colour: ${v}`);
}

function over(top: Rgba, below: Rgba, opacity = 1): Rgba {
  const a = top[3] * opacity;
  return [0, 1, 2].map((k) => top[k] * a + below[k] * (1 - a)).concat(1) as Rgba;
}

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrastRatio(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const appRules = parseRules(appCss);
const editorRules = parseRules(workflowCss);

function rootVars(theme: string, mixSupported: boolean): Map<string, string> {
  const found: { specificity: number; order: number; name: string; value: string }[] = [];
  appRules.forEach((rule, order) => {
    if (rule.mix && !mixSupported) return;
    let specificity = -1;
    for (const s of rule.selectors) {
      if (s === ':root') specificity = Math.max(specificity, 1);
      else if (s === `:root[data-theme='${theme}']`) specificity = Math.max(specificity, 2);
    }
    if (specificity < 0) return;
    for (const [name, value] of rule.decls) if (name.startsWith('--')) found.push({ specificity, order, name, value });
  });
  found.sort((a, b) => a.specificity - b.specificity || a.order - b.order);
  return new Map(found.map((f) => [f.name, f.value]));
}

function declared(selector: string, property: string): string | undefined {
  let value: string | undefined;
  for (const rule of editorRules) {
    if (!rule.selectors.includes(selector)) continue;
    for (const [name, v] of rule.decls) if (name === property) value = v;
  }
  return value;
}

function card(theme: string, mixSupported: boolean, kind: 'start' | 'join' | 'end') {
  const vars = rootVars(theme, mixSupported);
  // The editor's own properties, set on its root element.
  for (const rule of editorRules) {
    if (rule.selectors.includes('.wf-editor')) for (const [n, v] of rule.decls) if (n.startsWith('--')) vars.set(n, v);
  }
  const resolve = (v: string) => color(substitute(v, vars));
  const canvas = resolve(declared('.wf-canvas', 'background')!);
  const background = over(resolve(declared(`.wf-node-${kind}`, 'background') ?? declared('.wf-node', 'background')!), canvas);
  const text = resolve(declared(`.wf-node-${kind}`, 'color') ?? declared('.wf-node', 'color')!);
  const summaryRule = `.wf-node-${kind} .wf-node-summary`;
  const summaryColor = declared(summaryRule, 'color');
  const summaryText = summaryColor === 'inherit' || summaryColor === undefined ? text : resolve(summaryColor);
  const opacity = Number(declared(summaryRule, 'opacity') ?? 1);
  return {
    label: contrastRatio(over(text, background), background),
    summary: contrastRatio(over(summaryText, background, opacity), background)
  };
}

// A running prop card's plug state, in its words' colour over a plain card.
function plugState(theme: string, mixSupported: boolean, rule: '.wf-node-state' | '.wf-node-state-waiting') {
  const vars = rootVars(theme, mixSupported);
  for (const r of editorRules) {
    if (r.selectors.includes('.wf-editor')) for (const [n, v] of r.decls) if (n.startsWith('--')) vars.set(n, v);
  }
  const resolve = (v: string) => color(substitute(v, vars));
  const background = over(resolve(declared('.wf-node', 'background')!), resolve(declared('.wf-canvas', 'background')!));
  return contrastRatio(over(resolve(declared(rule, 'color')!), background), background);
}

describe('step card contrast', () => {
  const cases = THEMES.flatMap((t) =>
    (['start', 'join', 'end'] as const).flatMap((kind) => [true, false].map((mix) => [t.id, kind, mix] as const))
  );

  it.each(cases)('%s: the %s card reads at 4.5:1 or more (colour mixing %s)', (theme, kind, mix) => {
    const ratios = card(theme, mix, kind);
    expect(ratios.label).toBeGreaterThanOrEqual(4.5);
    expect(ratios.summary).toBeGreaterThanOrEqual(4.5);
  });

  it.each(THEMES.flatMap((t) => (['.wf-node-state', '.wf-node-state-waiting'] as const).flatMap((rule) => [true, false].map((mix) => [t.id, rule, mix] as const))))(
    '%s: a prop card says its plug state (%s) at 4.5:1 or more (colour mixing %s)',
    (theme, rule, mix) => expect(plugState(theme, mix, rule)).toBeGreaterThanOrEqual(4.5)
  );

  it('computes the ratio as the guidelines define it', () => {
    expect(contrastRatio([0, 0, 0, 1], [255, 255, 255, 1])).toBeCloseTo(21, 5);
    expect(contrastRatio([119, 119, 119, 1], [255, 255, 255, 1])).toBeCloseTo(4.48, 2);
    expect(color('color-mix(in srgb, #ff0000 50%, transparent)')).toEqual([255, 0, 0, 0.5]);
  });
});
