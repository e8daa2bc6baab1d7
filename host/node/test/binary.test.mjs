// Where the library finds the binary, in an installed package, inside an Electron app's asar
// archive (whose files cannot be executed: the binary must come from app.asar.unpacked) and in
// an Electron app's resources directory.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { asarUnpackedPath, resolveBinary } from '../dist/esm/index.js';

const packageRoot = dirname(dirname(fileURLToPath(import.meta.url)));
const made = [];
const temporary = (prefix) => made[made.push(mkdtempSync(join(tmpdir(), prefix))) - 1];
after(() => made.forEach((path) => rmSync(path, { recursive: true, force: true })));

describe('asarUnpackedPath', () => {
  const cases = [
    [
      '/opt/App/resources/app.asar/node_modules/tavrin/bin/tavrin',
      '/opt/App/resources/app.asar.unpacked/node_modules/tavrin/bin/tavrin',
    ],
    [
      '/opt/App/resources/app.asar.unpacked/node_modules/tavrin/bin/tavrin',
      '/opt/App/resources/app.asar.unpacked/node_modules/tavrin/bin/tavrin',
    ],
    ['/home/me/my-app.asar/bin/tavrin', '/home/me/my-app.asar/bin/tavrin'],
    ['/usr/lib/node_modules/tavrin/bin/tavrin', '/usr/lib/node_modules/tavrin/bin/tavrin'],
  ];
  for (const [path, expected] of cases) {
    test(path, () => assert.equal(asarUnpackedPath(path), expected));
  }
});

/** An executable that does nothing. */
function executable(path) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, '#!/bin/sh\n');
  chmodSync(path, 0o755);
}

/** What resolveBinary() gives in a fresh Node process, with no TAVRIN_BINARY and no tavrin on PATH. */
function resolvedIn(entry, { resourcesPath, module }) {
  const setup = resourcesPath === undefined ? '' : `process.resourcesPath = ${JSON.stringify(resourcesPath)};`;
  const call = `try { console.log(resolveBinary()); } catch (error) { console.log(error.code); }`;
  const source =
    module === 'esm'
      ? `import { resolveBinary } from ${JSON.stringify(entry)}; ${setup} ${call}`
      : `const { resolveBinary } = require(${JSON.stringify(entry)}); ${setup} ${call}`;
  const environment = { ...process.env, PATH: '/nonexistent' };
  delete environment.TAVRIN_BINARY;
  const args =
    module === 'esm' ? ['--input-type=module', '-e', source] : ['--no-experimental-require-module', '-e', source];
  return execFileSync(process.execPath, args, { env: environment, encoding: 'utf8' }).trim();
}

describe('resolveBinary', () => {
  // The package as electron-builder lays it out: the code inside app.asar (here a plain folder,
  // as the archive looks to the app), the binary unpacked beside it (asarUnpack).
  const resources = temporary('tavrin-node-electron-');
  const packed = join(resources, 'app.asar', 'node_modules', 'tavrin');
  mkdirSync(packed, { recursive: true });
  cpSync(join(packageRoot, 'package.json'), join(packed, 'package.json'));
  cpSync(join(packageRoot, 'dist'), join(packed, 'dist'), { recursive: true });
  const unpacked = join(resources, 'app.asar.unpacked', 'node_modules', 'tavrin', 'bin', 'tavrin');
  executable(unpacked);
  // A binary inside the archive would be found by a plain lookup, and could not run there.
  executable(join(packed, 'bin', 'tavrin'));

  for (const module of ['esm', 'cjs']) {
    const entry = join(packed, 'dist', module, 'index.js');
    test(`${module}: the package's binary inside app.asar is taken from app.asar.unpacked`, () => {
      assert.equal(resolvedIn(entry, { module }), unpacked);
    });
  }

  test("an Electron app's resources directory is looked at after the package", () => {
    const appResources = temporary('tavrin-node-resources-');
    executable(join(appResources, 'tavrin'));
    // A copy of the package with no binary of its own.
    const bare = join(temporary('tavrin-node-bare-'), 'tavrin');
    mkdirSync(bare);
    cpSync(join(packageRoot, 'package.json'), join(bare, 'package.json'));
    cpSync(join(packageRoot, 'dist'), join(bare, 'dist'), { recursive: true });
    const entry = join(bare, 'dist', 'cjs', 'index.js');
    assert.equal(resolvedIn(entry, { module: 'cjs', resourcesPath: appResources }), join(appResources, 'tavrin'));
    assert.equal(resolvedIn(entry, { module: 'cjs' }), 'BINARY_NOT_FOUND');
  });

  test('the option and TAVRIN_BINARY come first; nothing found is a TavrinError that lists the places', () => {
    assert.equal(resolveBinary('/opt/tavrin'), '/opt/tavrin');
    const saved = { PATH: process.env.PATH, TAVRIN_BINARY: process.env.TAVRIN_BINARY };
    try {
      process.env.TAVRIN_BINARY = '/from/environment';
      assert.equal(resolveBinary(), '/from/environment');
      delete process.env.TAVRIN_BINARY;
      process.env.PATH = '/nonexistent';
      assert.throws(() => resolveBinary(), {
        name: 'TavrinError',
        code: 'BINARY_NOT_FOUND',
        message: `tavrin binary not found: not at ${join(packageRoot, 'bin', 'tavrin')}, not on PATH; pass the binary option or set TAVRIN_BINARY`,
      });
    } finally {
      Object.assign(process.env, saved);
      if (saved.TAVRIN_BINARY === undefined) delete process.env.TAVRIN_BINARY;
    }
  });
});
