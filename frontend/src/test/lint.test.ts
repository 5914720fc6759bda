// The lint configuration holds the direction of imports and keeps the core's commands behind coreApi.
import { resolve } from 'node:path';
import { ESLint } from 'eslint';
import { describe, expect, it } from 'vitest';

const root = resolve(import.meta.dirname, '../..');
const eslint = new ESLint({ cwd: root });

/** The rule ids and messages ESLint reports for `code` as if it were the file `path` (from frontend/). */
async function lint(path: string, code: string): Promise<string[]> {
  const [result] = await eslint.lintText(code, { filePath: resolve(root, path) });
  return result.messages.map((m) => `${m.ruleId}: ${m.message}`);
}

describe('import direction', () => {
  const cases: Array<[string, string, string | null]> = [
    ['src/lib/x.ts', "import { MainRoot } from '../main/MainRoot';", 'lib/ may not import from main/'],
    ['src/lib/x.ts', "import { getMockBackend } from '../mock/backend';", 'lib/ may not import from mock/'],
    ['src/lib/x.ts', "export { Button } from '../ui/Button';", 'lib/ may not import from ui/'],
    ['src/ui/x.ts', "const m = import('../mock/backend');", 'ui/ may not import from mock/'],
    ['src/i18n/x.ts', "import { coreApi } from '../lib/api';", 'i18n/ may not import from lib/'],
    ['src/overlay/x.ts', "import { HomeScreen } from '../main/home/HomeScreen';", 'overlay/ may not import from main/'],
    ['src/feature/x.ts', "import { coreApi } from '../lib/api';", 'the folder feature/ has no place'],
    ['src/ui/x.ts', "import { coreApi } from '../lib/api';", null],
    ['src/main/x.ts', "import { coreApi } from '../lib/api';\nimport 'react';", null],
    ['src/pages/x.ts', "const m = import('../mock/backend');", null],
  ];
  it.each(cases)('%s: %s', async (path, code, expected) => {
    const messages = await lint(path, `${code}\nexport {};\n`);
    const direction = messages.filter((m) => m.startsWith('orvek/import-direction'));
    if (expected === null) expect(direction).toEqual([]);
    else expect(direction).toEqual([expect.stringContaining(expected)]);
  });
});

describe('the core behind coreApi', () => {
  it('refuses invokeCommand outside lib/api.ts, and allows the bridge rest', async () => {
    const call = "import { invokeCommand } from '../lib/bridge';\nvoid invokeCommand('get_me');\n";
    expect(await lint('src/main/x.ts', call)).toEqual([expect.stringContaining('no-restricted-imports')]);
    expect(await lint('src/lib/x.ts', call.replace('../lib/bridge', './bridge'))).toEqual([
      expect.stringContaining('no-restricted-imports'),
    ]);
    expect(await lint('src/lib/api.ts', call.replace('../lib/bridge', './bridge'))).toEqual([]);
    expect(await lint('src/main/x.ts', "import { listenEvent } from '../lib/bridge';\nvoid listenEvent;\n")).toEqual([]);
  });
});
