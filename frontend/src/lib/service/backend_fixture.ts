// For the readers' tests: the payloads as the back end's own tests wrote them into tests/.
const nodeModule = (name: string) => import(/* @vite-ignore */ name);

// A fixture file by its path under tests/.
async function testsFixture(relative: string): Promise<ReturnType<typeof JSON.parse>> {
  const { readFileSync } = await nodeModule('node:fs');
  const path = (await nodeModule('node:path')).default;
  const { fileURLToPath } = await nodeModule('node:url');
  const here = path.dirname(fileURLToPath(import.meta.url));
  return JSON.parse(readFileSync(path.resolve(here, '../../../../tests', relative), 'utf8'));
}

// tests/experience/fixtures/backend_payloads.json (tests/experience/backend_payloads_test.cpp).
export function backendPayloads(): Promise<ReturnType<typeof JSON.parse>> {
  return testsFixture('experience/fixtures/backend_payloads.json');
}

// The command answers as the bodies wrote them into tests/app/fixtures/command_answers.json
// (tests/app/command_answers_test.cpp).
export function commandAnswers(): Promise<ReturnType<typeof JSON.parse>> {
  return testsFixture('app/fixtures/command_answers.json');
}

// The command answers a module's own tests wrote into tests/<module>/fixtures/command_answers.json.
export function moduleCommandAnswers(module: 'cameras' | 'network' | 'rooms' | 'runs' | 'sync'): Promise<ReturnType<typeof JSON.parse>> {
  return testsFixture(`${module}/fixtures/command_answers.json`);
}

// The devices page's events and answers (tests/devices/device_page_payloads_test.cpp).
export function devicePagePayloads(): Promise<ReturnType<typeof JSON.parse>> {
  return testsFixture('devices/fixtures/device_page_payloads.json');
}
