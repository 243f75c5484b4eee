// For the readers' tests: the payloads as the back end wrote them into
// tests/experience/fixtures/backend_payloads.json (tests/experience/backend_payloads_test.cpp).
const nodeModule = (name: string) => import(/* @vite-ignore */ name);

export async function backendPayloads(): Promise<ReturnType<typeof JSON.parse>> {
  const { readFileSync } = await nodeModule('node:fs');
  const path = (await nodeModule('node:path')).default;
  const { fileURLToPath } = await nodeModule('node:url');
  const here = path.dirname(fileURLToPath(import.meta.url));
  return JSON.parse(readFileSync(path.resolve(here, '../../../../tests/experience/fixtures/backend_payloads.json'), 'utf8'));
}

// The command answers as the bodies wrote them into tests/app/fixtures/command_answers.json
// (tests/app/command_answers_test.cpp).
export async function commandAnswers(): Promise<ReturnType<typeof JSON.parse>> {
  const { readFileSync } = await nodeModule('node:fs');
  const path = (await nodeModule('node:path')).default;
  const { fileURLToPath } = await nodeModule('node:url');
  const here = path.dirname(fileURLToPath(import.meta.url));
  return JSON.parse(readFileSync(path.resolve(here, '../../../../tests/app/fixtures/command_answers.json'), 'utf8'));
}

// The command answers a module's own tests wrote into tests/<module>/fixtures/command_answers.json.
export async function moduleCommandAnswers(module: 'cameras' | 'network' | 'rooms' | 'runs' | 'sync'): Promise<ReturnType<typeof JSON.parse>> {
  const { readFileSync } = await nodeModule('node:fs');
  const path = (await nodeModule('node:path')).default;
  const { fileURLToPath } = await nodeModule('node:url');
  const here = path.dirname(fileURLToPath(import.meta.url));
  return JSON.parse(readFileSync(path.resolve(here, `../../../../tests/${module}/fixtures/command_answers.json`), 'utf8'));
}
