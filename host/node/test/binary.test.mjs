// Where the library finds the binary: the option, TAVRIN_BINARY, the platform package that npm
// installed for this machine, a binary put into this package, an Electron app's resources
// directory, PATH; inside an Electron app's asar archive (whose files cannot be executed) the
// package files come from app.asar.unpacked. Each case lays out an application's node_modules and
// asks a fresh Node process, from the ES module build and from the CommonJS one.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { asarUnpackedPath, platformPackage, resolveBinary } from '../dist/esm/index.js';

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

describe('platformPackage', () => {
  const cases = [
    [['linux', 'x64', true], '@tavrin/linux-x64'],
    [['linux', 'arm64', true], '@tavrin/linux-arm64'],
    [['linux', 'x64', false], undefined], // musl (Alpine): the glibc binary would not load
    [['linux', 'arm', true], undefined],
    [['linux', 'ia32', true], undefined],
    [['darwin', 'arm64', false], undefined],
  ];
  for (const [[platform, arch, glibc], expected] of cases) {
    test(`${platform} ${arch}${glibc ? '' : ' without glibc'}: ${expected}`, () =>
      assert.equal(platformPackage(platform, arch, glibc), expected));
  }
  test('this machine', () =>
    assert.equal(platformPackage(), process.arch === 'arm64' ? '@tavrin/linux-arm64' : '@tavrin/linux-x64'));
});

/** An executable that does nothing, or a file that may not be executed. */
function executable(path, mode = 0o755) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, '#!/bin/sh\n');
  chmodSync(path, mode);
}

const native = platformPackage();
const unpackAll =
  '(electron-builder: "asarUnpack": ["node_modules/@tavrin/*/bin/*"]; Electron Forge: packagerConfig.asar.unpack ' +
  '"**/node_modules/@tavrin/*/bin/*")';

/**
 * An application's files: the tavrin package (in `resources/app.asar` when `asar`, as the archive
 * looks to the app), the platform package as `platform` says ('installed'; 'packed': only inside
 * the archive, not unpacked; 'not executable'; 'forge': with the libraries a portable package ships
 * beside the binary, all of bin/ unpacked, as Electron Forge's packagerConfig.asar.unpack
 * "**\/node_modules/@tavrin/*\/bin/*" leaves it; 'forge, binary alone': an unpack glob that took the
 * binary and left the libraries in the archive; absent), a bin/tavrin of the app's own in the tavrin
 * package when `own`, a tavrin in `bin/` (for PATH), one in the resources directory when
 * `resources`. Returns the root and the places, by name.
 */
function application({ asar = false, platform, own = false, resources = false }) {
  const root = temporary('tavrin-node-binary-');
  const modules = join(root, 'resources', asar ? 'app.asar' : 'app', 'node_modules');
  const unpackedModules = asar ? asarUnpackedPath(modules) : modules;
  const library = join(modules, 'tavrin');
  mkdirSync(library, { recursive: true });
  cpSync(join(packageRoot, 'package.json'), join(library, 'package.json'));
  cpSync(join(packageRoot, 'dist'), join(library, 'dist'), { recursive: true });
  const places = {
    platform: join(unpackedModules, native, 'bin', 'tavrin'),
    own: join(unpackedModules, 'tavrin', 'bin', 'tavrin'),
    resources: join(root, 'resources', 'tavrin'),
    path: join(root, 'bin', 'tavrin'),
    platformFolder: join(unpackedModules, native, 'bin'),
    environment: join(root, 'from-environment'),
    option: join(root, 'from-option'),
  };
  if (platform !== undefined) {
    mkdirSync(join(modules, native), { recursive: true });
    writeFileSync(join(modules, native, 'package.json'), JSON.stringify({ name: native, version: '0.1.0' }));
    if (platform === 'packed') executable(join(modules, native, 'bin', 'tavrin'));
    else executable(places.platform, platform === 'not executable' ? 0o644 : 0o755);
    if (platform.startsWith('forge')) {
      // What the archive lists: the binary and the libraries beside it.
      for (const name of ['tavrin', 'libsoxr.so.0', 'libgomp.so.1']) executable(join(modules, native, 'bin', name));
      if (platform === 'forge') {
        for (const name of ['libsoxr.so.0', 'libgomp.so.1']) executable(join(dirname(places.platform), name));
      }
    }
  }
  if (own) executable(places.own);
  if (resources) executable(places.resources);
  executable(places.path);
  return { entry: (module) => join(library, 'dist', module, 'index.js'), root, places };
}

/** What resolveBinary() gives in a fresh Node process: the path, or the error's code and message. */
function resolvedIn(entry, module, { option, environment, path, resourcesPath }) {
  const setup = resourcesPath === undefined ? '' : `process.resourcesPath = ${JSON.stringify(resourcesPath)};`;
  const call =
    `try { console.log(JSON.stringify({ path: resolveBinary(${option === undefined ? '' : JSON.stringify(option)}) })); }` +
    ` catch (error) { console.log(JSON.stringify({ code: error.code, message: error.message })); }`;
  const source =
    module === 'esm'
      ? `import { resolveBinary } from ${JSON.stringify(entry)}; ${setup} ${call}`
      : `const { resolveBinary } = require(${JSON.stringify(entry)}); ${setup} ${call}`;
  const env = { ...process.env, PATH: path ?? '/nonexistent' };
  delete env.TAVRIN_BINARY;
  if (environment !== undefined) env.TAVRIN_BINARY = environment;
  const args =
    module === 'esm' ? ['--input-type=module', '-e', source] : ['--no-experimental-require-module', '-e', source];
  return JSON.parse(execFileSync(process.execPath, args, { env, encoding: 'utf8' }));
}

// [case, the application, what is set (option, TAVRIN_BINARY, PATH, resources), what is run or the error]
const cases = [
  ['the option wins over all', { platform: 'installed', own: true }, ['option', 'environment', 'path'], 'option'],
  ['TAVRIN_BINARY wins over the platform package', { platform: 'installed' }, ['environment', 'path'], 'environment'],
  ['the platform package comes before PATH', { platform: 'installed', own: true }, ['path', 'resources'], 'platform'],
  ['inside app.asar, the platform package from app.asar.unpacked', { asar: true, platform: 'installed' }, ['path'], 'platform'],
  [
    'Electron Forge (asar.unpack of bin/*): the platform package and its libraries from app.asar.unpacked',
    { asar: true, platform: 'forge' },
    ['path', 'resources'],
    'platform',
  ],
  [
    'Electron Forge unpacking the binary alone: the library left in the archive, named',
    { asar: true, platform: 'forge, binary alone' },
    [],
    {
      code: 'PLATFORM_PACKAGE_MISSING',
      message:
        `tavrin binary not found: the package ${native} is inside an asar archive, and its libgomp.so.1 is not ` +
        `unpacked beside the binary at {platformFolder} ${unpackAll}; not at {own}, not on PATH; pass the binary ` +
        'option or set TAVRIN_BINARY',
    },
  ],
  ["a binary put into the package, without the platform package", { own: true }, ['path'], 'own'],
  ["inside app.asar, the package's own binary from app.asar.unpacked", { asar: true, own: true }, ['path'], 'own'],
  ["an Electron app's resources directory", {}, ['path', 'resources'], 'resources'],
  ['without the platform package, PATH', {}, ['path'], 'path'],
  [
    'nothing: the missing platform package, named',
    {},
    [],
    {
      code: 'PLATFORM_PACKAGE_MISSING',
      message:
        `tavrin binary not found: the package ${native}, which carries it for this system, is not installed (npm ` +
        'leaves it out under --omit=optional or --no-optional, and a node_modules installed on another system ' +
        'lacks it: run npm install on this one, or install it); not at {own}, not on PATH; pass the binary option ' +
        'or set TAVRIN_BINARY',
    },
  ],
  [
    'the platform package left inside app.asar: the asarUnpack it needs',
    { asar: true, platform: 'packed' },
    [],
    {
      code: 'PLATFORM_PACKAGE_MISSING',
      message:
        `tavrin binary not found: the package ${native} is inside an asar archive, and its binary is not unpacked ` +
        `at {platform} ${unpackAll}; not at {own}, not on PATH; pass the binary option or set TAVRIN_BINARY`,
    },
  ],
  [
    'a platform package whose binary lost its executable bit, and PATH has one',
    { platform: 'not executable' },
    ['path'],
    'path',
  ],
  [
    'a platform package whose binary lost its executable bit',
    { platform: 'not executable' },
    [],
    {
      code: 'PLATFORM_PACKAGE_MISSING',
      message: `tavrin binary not found: the package ${native} has no executable {platform} (install it again); not at {own}, not on PATH; pass the binary option or set TAVRIN_BINARY`,
    },
  ],
];

describe('resolveBinary', { skip: native === undefined && 'no platform package for this machine' }, () => {
  for (const [name, layout, set, expected] of cases) {
    for (const module of ['esm', 'cjs']) {
      test(`${module}: ${name}`, () => {
        const { entry, root, places } = application({ ...layout, resources: set.includes('resources') });
        const result = resolvedIn(entry(module), module, {
          option: set.includes('option') ? places.option : undefined,
          environment: set.includes('environment') ? places.environment : undefined,
          path: set.includes('path') ? join(root, 'bin') : undefined,
          resourcesPath: set.includes('resources') ? join(root, 'resources') : undefined,
        });
        if (typeof expected === 'string') {
          assert.deepEqual(result, { path: places[expected] });
        } else {
          const message = expected.message.replaceAll(/\{(\w+)\}/g, (_, place) => places[place]);
          assert.deepEqual(result, { code: expected.code, message });
        }
      });
    }
  }

  test('a machine with no platform package: BINARY_NOT_FOUND, which names the machine', () => {
    const { entry } = application({});
    const source = `Object.defineProperty(process, 'arch', { value: 'ia32' }); const { resolveBinary } = require(${JSON.stringify(entry('cjs'))}); try { resolveBinary(); } catch (error) { console.log(JSON.stringify({ code: error.code, message: error.message })); }`;
    const env = { ...process.env, PATH: '/nonexistent' };
    delete env.TAVRIN_BINARY;
    const result = JSON.parse(execFileSync(process.execPath, ['-e', source], { env, encoding: 'utf8' }));
    assert.equal(result.code, 'BINARY_NOT_FOUND');
    assert.match(result.message, /^tavrin binary not found: no package carries one for linux ia32 \(@tavrin\/linux-x64 and @tavrin\/linux-arm64 are for glibc Linux\); not at .*, not on PATH; pass the binary option or set TAVRIN_BINARY$/);
  });

  test('in this process: the option and TAVRIN_BINARY come first', () => {
    assert.equal(resolveBinary('/opt/tavrin'), '/opt/tavrin');
    const saved = process.env.TAVRIN_BINARY;
    try {
      process.env.TAVRIN_BINARY = '/from/environment';
      assert.equal(resolveBinary(), '/from/environment');
    } finally {
      if (saved === undefined) delete process.env.TAVRIN_BINARY;
      else process.env.TAVRIN_BINARY = saved;
    }
  });
});
