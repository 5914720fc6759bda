// The Debian package that CPack makes from this build tree, read back with dpkg-deb: its file name, its control
// fields (the dependencies computed from the binaries) and exactly the files the install rules put under /usr.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const version = process.env.ORVEK_APP_VERSION;
const out = mkdtempSync(join(tmpdir(), 'orvek-package-'));
let deb;

const dpkgDeb = (...args) => execFileSync('dpkg-deb', args, { maxBuffer: 64 << 20 }).toString();

before(() => {
  execFileSync(process.env.ORVEK_CPACK, ['-G', 'DEB', '--config', join(process.env.ORVEK_PACKAGE_FROM, 'CPackConfig.cmake'), '-B', out],
    { stdio: 'pipe' });
  deb = join(out, `orvek-desktop_${version}_amd64.deb`);
});

after(() => rmSync(out, { recursive: true, force: true }));

test('the package is orvek-desktop_<version>_amd64.deb', () => {
  assert.deepEqual(readdirSync(out).filter((f) => f.endsWith('.deb')), [`orvek-desktop_${version}_amd64.deb`]);
});

test('its control fields name the package and the libraries its binaries need', () => {
  const field = (name) => dpkgDeb('--field', deb, name).trim();
  assert.equal(field('Package'), 'orvek-desktop');
  assert.equal(field('Version'), version);
  assert.equal(field('Architecture'), 'amd64');
  const [summary, ...more] = field('Description').split('\n');
  assert.equal(summary, 'Orvek desktop shell with its main window, overlay window, tray and audio adapters');
  assert.ok(more.length > 0, 'a long description');
  // Computed by dpkg-shlibdeps from the program (and the runtime library: libstdc++, libc).
  const depends = field('Depends').split(/,\s*/).map((d) => d.split(' ')[0]);
  for (const lib of ['libc6', 'libstdc++6', 'libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libayatana-appindicator3-1', 'libpulse0',
    'libsecret-1-0', 'libcurl4', 'libsqlite3-0', 'libssl3']) {
    assert.ok(depends.includes(lib), `${lib} in ${depends.join(', ')}`);
  }
});

test('it holds the program, the runtime library with its licence, the desktop entry and the icons', () => {
  // dpkg-deb --contents: "mode owner/group size date time ./path".
  const files = dpkgDeb('--contents', deb).split('\n').filter((l) => l.startsWith('-'))
    .map((l) => { const f = l.split(/\s+/); return `${f[0]} ${f[5]}`; }).sort();
  const icons = [16, 24, 32, 48, 64, 128, 256].map((s) => `-rw-r--r-- ./usr/share/icons/hicolor/${s}x${s}/apps/app.orvek.desktop.png`);
  assert.deepEqual(files, [
    '-rw-r--r-- ./usr/lib/orvek/LICENSE.onnxruntime',
    '-rw-r--r-- ./usr/lib/orvek/libonnxruntime.so.1',
    '-rw-r--r-- ./usr/share/applications/app.orvek.desktop.desktop',
    ...icons,
    '-rwxr-xr-x ./usr/bin/orvek',
  ].sort());
});

test("the desktop entry starts the packaged program and carries the package's version", () => {
  const entry = execFileSync('sh', ['-c', 'dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/share/applications/app.orvek.desktop.desktop', 'sh', deb]).toString();
  assert.match(entry, /^Exec=orvek$/m);
  assert.match(entry, new RegExp(`^X-AppVersion=${version.replaceAll('.', '\\.')}$`, 'm'));
});
