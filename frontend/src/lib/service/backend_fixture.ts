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
