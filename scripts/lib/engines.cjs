// node engines.cjs <version> <package-lock.json>
// Exits 0 when the Node version (e.g. v20.19.0) lies in the `engines.node` range of every package the lock file
// installs on this machine (entries whose os, cpu or libc leave this machine out are skipped, as npm skips them).
// Otherwise exits 1 and prints the first package whose range leaves the version out, with that range; exits 2 on
// a range it cannot read. Kept to plain CommonJS so that an old Node can run it to judge itself.
'use strict';
const fs = require('fs');

function parseVersion(text) {
  const m = /^v?(\d+)\.(\d+)\.(\d+)$/.exec(text.trim());
  if (!m) throw new Error('not a version: ' + text);
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

function compare(a, b) {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// One comparator (">=20.19.0", "^22.12", "18", "~1.2", "*") as a list of [operator, version] bounds.
function bounds(token) {
  const m = /^(<=|>=|<|>|=|\^|~)?v?(?:(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?)$/.exec(token);
  if (!m) throw new Error('cannot read the comparator ' + JSON.stringify(token));
  const op = m[1] || '=';
  const parts = [m[2], m[3], m[4]];
  let known = 0;
  while (known < 3 && parts[known] !== undefined && /^\d+$/.test(parts[known])) known++;
  const v = [0, 1, 2].map((i) => (i < known ? Number(parts[i]) : 0));
  const bump = (i) => v.map((x, j) => (j < i ? x : j === i ? x + 1 : 0));
  if (known === 0) return op === '<' || op === '>' ? [['<', [0, 0, 0]]] : [];
  switch (op) {
    case '=':
      return known === 3 ? [['>=', v], ['<=', v]] : [['>=', v], ['<', bump(known - 1)]];
    case '>=':
      return [['>=', v]];
    case '<':
      return [['<', v]];
    case '>':
      return known === 3 ? [['>', v]] : [['>=', bump(known - 1)]];
    case '<=':
      return known === 3 ? [['<=', v]] : [['<', bump(known - 1)]];
    case '~':
      return [['>=', v], ['<', bump(known === 1 ? 0 : 1)]];
    case '^': {
      // The upper bound bumps the first non-zero part among those given (or the last given one).
      let i = 0;
      while (i < known - 1 && v[i] === 0) i++;
      return [['>=', v], ['<', bump(i)]];
    }
  }
  throw new Error('cannot read the comparator ' + JSON.stringify(token));
}

function holds([op, b], v) {
  const c = compare(v, b);
  return op === '>=' ? c >= 0 : op === '>' ? c > 0 : op === '<=' ? c <= 0 : c < 0;
}

function satisfies(version, range) {
  return range.split('||').some((alternative) => {
    const text = alternative.trim().replace(/(<=|>=|<|>|=|\^|~)\s+/g, '$1');
    const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
    const tokens = hyphen ? ['>=' + hyphen[1], '<=' + hyphen[2]] : text === '' ? [] : text.split(/\s+/);
    return tokens.every((t) => bounds(t).every((b) => holds(b, version)));
  });
}

function appliesHere(entry) {
  const fits = (list, value) => {
    if (list === undefined) return true;
    const items = Array.isArray(list) ? list : [list];
    if (items.includes('!' + value)) return false;
    return items.every((i) => i.startsWith('!')) || items.includes(value);
  };
  return fits(entry.os, process.platform) && fits(entry.cpu, process.arch) && fits(entry.libc, 'glibc');
}

function main() {
  const [versionText, lockPath] = process.argv.slice(2);
  const version = parseVersion(versionText);
  const lock = JSON.parse(fs.readFileSync(lockPath, 'utf8'));
  const packages = lock.packages || {};
  for (const name of Object.keys(packages)) {
    const entry = packages[name];
    const range = entry.engines && entry.engines.node;
    if (typeof range !== 'string' || !appliesHere(entry)) continue;
    if (!satisfies(version, range)) {
      console.log((name.replace(/^.*node_modules\//, '') || 'the package itself') + ' needs node ' + range);
      return 1;
    }
  }
  return 0;
}

try {
  process.exitCode = main();
} catch (e) {
  console.log(e.message);
  process.exitCode = 2;
}
