// An ESLint rule that holds the direction of imports between the top folders of the front end's sources:
// each folder names the folders it may import from, so shared code never reaches into a page's screens or the
// mock, and two folders never import each other. A folder missing from the table is reported too, so a new
// folder is placed on purpose. Only relative imports are checked; packages are free.
import path from 'node:path';

/** @type {import('eslint').Rule.RuleModule} */
export const importDirection = {
  meta: {
    type: 'problem',
    docs: { description: 'imports between the top source folders follow the allowed direction' },
    schema: [
      {
        type: 'object',
        properties: {
          root: { type: 'string' },
          allowed: { type: 'object', additionalProperties: { type: 'array', items: { type: 'string' } } },
        },
        required: ['root', 'allowed'],
        additionalProperties: false,
      },
    ],
    messages: {
      forbidden: '{{from}}/ may not import from {{to}}/ (it may import from: {{may}})',
      unplaced: 'the folder {{from}}/ has no place in the import-direction table',
    },
  },
  create(context) {
    const { root, allowed } = context.options[0];
    const file = context.filename;
    const inRoot = path.relative(root, file);
    if (inRoot.startsWith('..') || path.isAbsolute(inRoot)) return {};
    const parts = inRoot.split(path.sep);
    if (parts.length < 2) return {};
    const from = parts[0];

    const check = (node, source) => {
      if (typeof source !== 'string' || !source.startsWith('.')) return;
      const target = path.relative(root, path.resolve(path.dirname(file), source));
      if (target.startsWith('..') || path.isAbsolute(target)) return;
      const to = target.split(path.sep)[0];
      if (to === from) return;
      if (!Object.hasOwn(allowed, from)) {
        context.report({ node, messageId: 'unplaced', data: { from } });
      } else if (!allowed[from].includes(to)) {
        context.report({ node, messageId: 'forbidden', data: { from, to, may: allowed[from].join(', ') || 'none' } });
      }
    };
    return {
      ImportDeclaration: (node) => check(node, node.source.value),
      ExportNamedDeclaration: (node) => node.source && check(node, node.source.value),
      ExportAllDeclaration: (node) => check(node, node.source.value),
      ImportExpression: (node) => node.source.type === 'Literal' && check(node, node.source.value),
    };
  },
};
