// The front end's lint: ESLint's and typescript-eslint's recommended rules, and the direction of imports between
// the source folders (lint/importDirection.js). `npm run lint`; ctest runs it as frontend_lint.
import { fileURLToPath } from 'node:url';
import js from '@eslint/js';
import tseslint from 'typescript-eslint';
import { importDirection } from './lint/importDirection.js';

const sources = fileURLToPath(new URL('./src', import.meta.url));

// Which top folders of src/ each folder may import from (itself always). Shared code (i18n, lib, ui) imports
// no page, no screen and no mock; the pages' entries (pages/) are where everything meets.
const allowedImports = {
  i18n: [],
  lib: ['i18n'],
  ui: ['i18n', 'lib'],
  demo: [],
  styles: [],
  mock: ['demo', 'lib'],
  overlay: ['demo', 'i18n', 'lib', 'ui'],
  main: ['i18n', 'lib', 'ui'],
  pages: ['i18n', 'lib', 'main', 'mock', 'overlay', 'styles', 'ui'],
};

export default tseslint.config(
  { ignores: ['dist/', 'dist-browser/', 'node_modules/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    // A leading underscore marks a value left out on purpose (`{ utterances: _u, ...item }`).
    rules: {
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', destructuredArrayIgnorePattern: '^_' },
      ],
    },
  },
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { orvek: { rules: { 'import-direction': importDirection } } },
    rules: {
      'orvek/import-direction': ['error', { root: sources, allowed: allowedImports }],
      // The commands of the core are reached through the typed wrappers of lib/api.ts only.
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            {
              group: ['**/bridge'],
              importNames: ['invokeCommand'],
              message: 'call the core through coreApi (lib/api.ts), whose answers are typed',
            },
          ],
        },
      ],
    },
  },
  {
    // The one caller of invokeCommand, and the tests, which drive the bridge itself and any folder they test.
    files: ['src/lib/api.ts', 'src/**/*.test.{ts,tsx}', 'src/test/**'],
    rules: { 'orvek/import-direction': 'off', 'no-restricted-imports': 'off' },
  },
  {
    // Tests read stored records and spy on calls loosely.
    files: ['src/**/*.test.{ts,tsx}', 'src/test/**', 'pages-test/**'],
    rules: { '@typescript-eslint/no-explicit-any': 'off' },
  },
  {
    files: ['lint/**/*.js', 'eslint.config.js'],
    languageOptions: { globals: { URL: 'readonly' } },
  },
  {
    // The page API the desktop shell injects into its pages (src/shell/page_api.js): a browser script, not a
    // module. Linted from the repository's root (ctest shell_page_api_lint):
    //   eslint -c frontend/eslint.config.js src/shell/page_api.js
    files: ['src/shell/*.js'],
    languageOptions: {
      sourceType: 'script',
      globals: { window: 'readonly', console: 'readonly' },
    },
    rules: {
      'no-restricted-syntax': ['error', 'ImportDeclaration', 'ExportNamedDeclaration', 'ExportDefaultDeclaration'],
    },
  },
);
