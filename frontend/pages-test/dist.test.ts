// The pages the program embeds (dist/) carry no mock backend: neither its code, its sample data nor the sign-in
// code it accepts.
// The browser-mode build (dist-browser/) of the same sources does, which shows that the markers are the right ones.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { mockChannelName, mockKeys, mockSignInCode } from '../src/mock/backend';
import { soundTestSentence } from '../src/mock/samples';

const root = resolve(import.meta.dirname, '..');

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

// String literals survive minifying; each is quoted in the output, whatever the quote.
const markers = [mockSignInCode, mockChannelName, mockKeys.me, soundTestSentence.text];
const quoted = (text: string) => new RegExp(`["'\`]${text.replace(/[.]/g, '\\.')}["'\`]`);

function markersIn(dir: string): string[] {
  const found = new Set<string>();
  for (const path of files(dir)) {
    if (!/\.(js|html)$/.test(path)) continue;
    const text = readFileSync(path, 'utf8');
    for (const m of markers) if (quoted(m).test(text)) found.add(m);
  }
  return [...found].sort();
}

describe('the embedded build', () => {
  it('has no mock code; the browser-mode build has all of it', () => {
    expect(markersIn(join(root, 'dist'))).toEqual([]);
    expect(markersIn(join(root, 'dist-browser'))).toEqual([...markers].sort());
  });
});
