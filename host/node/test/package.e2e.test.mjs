// The packages as an application gets them: scripts/pack.mjs packs the library and a platform
// package per machine, an empty project installs the library offline (the platform packages come
// from their tarballs, where a registry would serve them), and with no tavrin on PATH and no
// TAVRIN_BINARY it captures a tone played in the private session from an ES module, from CommonJS on
// a Node without require(esm), and from esbuild bundles (an Electron main process's build), CommonJS
// and ES module, each with the binary of the platform package npm chose for this machine.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { accessSync, constants, cpSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { build } from 'esbuild';

import {
  binary,
  play,
  samplesOf,
  skipReason,
  stopPlayers,
  toneFile,
  toneLevel,
  untilPlaying,
} from './support/session.mjs';

const packageRoot = dirname(dirname(fileURLToPath(import.meta.url)));
const work = mkdtempSync(join(tmpdir(), 'tavrin-node-package-'));
const app = join(work, 'app');
after(() => rmSync(work, { recursive: true, force: true }));

// The application's capture: one second in 0.2 s chunks, written raw to the file named by its
// argument; on stdout the binary it ran and the format.
const body = `
  const audio = capture({ chunkDuration: 0.2 });
  const chunks = [];
  for await (const chunk of audio) if (chunks.push(chunk) === 5) break;
  await audio.stop();
  writeFileSync(process.argv[2], Buffer.concat(chunks));
  console.log(JSON.stringify({ binary: resolveBinary(), format: audio.format }));
`;
const esmSource = `import { writeFileSync } from 'node:fs';\nimport { capture, resolveBinary } from 'tavrin';\n${body}`;
const cjsSource = `const { writeFileSync } = require('node:fs');\nconst { capture, resolveBinary } = require('tavrin');\n(async () => {${body}})().catch((error) => { console.error(error); process.exit(1); });\n`;
const bundleSource = `import { writeFileSync } from 'node:fs';\nimport { capture, resolveBinary } from 'tavrin';\n(async () => {${body}})().catch((error) => { console.error(error); process.exit(1); });\n`;

function npm(args, cwd) {
  return execFileSync('npm', [...args, '--no-audit', '--no-fund', '--loglevel=error'], { cwd, encoding: 'utf8' });
}

/** Runs `args` with node in the application's directory; resolves to its stdout once it exits with 0. */
function runNode(args, environment) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, { cwd: app, env: environment, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (text) => (stdout += text));
    child.stderr.on('data', (text) => (stderr += text));
    child.on('close', (status) => (status === 0 ? resolve(stdout) : reject(new Error(`exit ${status}: ${stderr}`))));
  });
}

const machine = process.arch === 'arm64' ? 'arm64' : 'x64';
const other = machine === 'arm64' ? 'x64' : 'arm64';

/** This environment without TAVRIN_BINARY, and without the PATH directories that hold a tavrin. */
function withoutTavrin() {
  const environment = { ...process.env };
  delete environment.TAVRIN_BINARY;
  environment.PATH = (process.env.PATH ?? '')
    .split(delimiter)
    .filter((directory) => {
      try {
        accessSync(join(directory, 'tavrin'), constants.X_OK);
        return false;
      } catch {
        return directory !== '';
      }
    })
    .join(delimiter);
  return environment;
}

/** A tarball's files, with their modes, by `tar -tvzf`. */
function listing(tarball) {
  return Object.fromEntries(
    execFileSync('tar', ['-tvzf', tarball], { encoding: 'utf8' })
      .trim()
      .split('\n')
      .map((line) => line.split(/\s+/))
      .map((fields) => [fields.at(-1), fields[0]]),
  );
}

describe('the packed packages in an application', { skip: skipReason }, () => {
  const tarballs = {};
  before(async () => {
    // The other machine's binary: an ELF header that says aarch64 (or x86_64), all pack reads.
    const foreign = Buffer.alloc(64);
    Buffer.from([0x7f, 0x45, 0x4c, 0x46, 2, 1, 1]).copy(foreign);
    foreign.writeUInt16LE(other === 'arm64' ? 183 : 62, 18);
    writeFileSync(join(work, 'foreign-tavrin'), foreign);
    // dist/ is already built by the test script; packing must not build it again.
    const packed = execFileSync(
      process.execPath,
      [join(packageRoot, 'scripts', 'pack.mjs'), '--out', work, binary, join(work, 'foreign-tavrin')],
      { encoding: 'utf8' },
    )
      .trim()
      .split('\n');
    for (const tarball of packed) tarballs[tarball.slice(work.length + 1)] = tarball;
    execFileSync('mkdir', [app]);
    // The platform packages from their tarballs, as a registry would serve them to npm.
    const overrides = Object.fromEntries(
      ['x64', 'arm64'].map((arch) => [`@tavrin/linux-${arch}`, `file:${tarballs[`tavrin-linux-${arch}-0.1.0.tgz`]}`]),
    );
    writeFileSync(join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true, overrides }));
    npm(['install', '--offline', tarballs['tavrin-0.1.0.tgz']], app);
    writeFileSync(join(app, 'app.mjs'), esmSource);
    writeFileSync(join(app, 'app.cjs'), cjsSource);
    writeFileSync(join(app, 'bundle-entry.mjs'), bundleSource);
    const player = play(toneFile(440));
    await untilPlaying(player.pid);
  });
  after(stopPlayers);

  test('three tarballs: the library with both builds and its declarations, and a binary for each machine', () => {
    assert.deepEqual(Object.keys(tarballs).sort(), [
      'tavrin-0.1.0.tgz',
      'tavrin-linux-arm64-0.1.0.tgz',
      'tavrin-linux-x64-0.1.0.tgz',
    ]);
    const files = Object.keys(listing(tarballs['tavrin-0.1.0.tgz'])).map((path) => path.slice('package/'.length));
    for (const file of ['dist/esm/index.js', 'dist/esm/index.d.ts', 'dist/cjs/index.js', 'dist/cjs/index.d.ts', 'dist/cjs/package.json', 'README.md']) {
      assert.ok(files.includes(file), `${file} is not in the tarball`);
    }
    assert.deepEqual(
      files.filter((file) => !file.startsWith('dist/') && !['package.json', 'README.md'].includes(file)),
      ['LICENSE'],
    );
    const manifest = JSON.parse(execFileSync('tar', ['-xzOf', tarballs['tavrin-0.1.0.tgz'], 'package/package.json'], { encoding: 'utf8' }));
    assert.deepEqual(manifest.optionalDependencies, { '@tavrin/linux-x64': '0.1.0', '@tavrin/linux-arm64': '0.1.0' });
    assert.equal(manifest.scripts, undefined);
    assert.equal(manifest.devDependencies, undefined);
    // A portable build's tree has the resampler beside the binary, and says what it is: all of it
    // goes into this machine's package; the stand-in for the other machine is a bare binary.
    const folder = dirname(binary);
    const beside = readdirSync(folder).filter((name) => /^lib.+\.so\.\d+$/.test(name));
    const tree = dirname(folder);
    const notices = existsSync(join(tree, 'NOTICES.md'))
      ? ['NOTICES.md', ...readdirSync(join(tree, 'licenses')).map((name) => `licenses/${name}`)]
      : [];
    for (const arch of ['x64', 'arm64']) {
      const tarball = tarballs[`tavrin-linux-${arch}-0.1.0.tgz`];
      const carried = arch === machine ? [...beside.map((name) => [`bin/${name}`, '-rwxr-xr-x']), ...notices.map((name) => [name, '-rw-r--r--'])] : [];
      assert.deepEqual(listing(tarball), {
        'package/bin/tavrin': '-rwxr-xr-x',
        'package/LICENSE': '-rw-r--r--',
        'package/package.json': '-rw-r--r--',
        'package/README.md': '-rw-r--r--',
        ...Object.fromEntries(carried.map(([name, mode]) => [`package/${name}`, mode])),
      });
      const platform = JSON.parse(execFileSync('tar', ['-xzOf', tarball, 'package/package.json'], { encoding: 'utf8' }));
      assert.deepEqual([platform.name, platform.version, platform.license, platform.os, platform.cpu, platform.libc, platform.scripts], [
        `@tavrin/linux-${arch}`,
        '0.1.0',
        'MIT',
        ['linux'],
        [arch],
        ['glibc'],
        undefined,
      ]);
    }
  });

  test("npm installed this machine's platform package alone, with its binary executable", () => {
    const installed = join(app, 'node_modules', '@tavrin', `linux-${machine}`, 'bin', 'tavrin');
    assert.deepEqual(readFileSync(installed), readFileSync(binary));
    assert.equal(statSync(installed).mode & 0o777, 0o755);
    for (const name of readdirSync(dirname(binary)).filter((name) => /^lib.+\.so\.\d+$/.test(name))) {
      assert.deepEqual(readFileSync(join(dirname(installed), name)), readFileSync(join(dirname(binary), name)));
    }
    assert.equal(existsSync(join(app, 'node_modules', '@tavrin', `linux-${other}`)), false);
  });

  // An app built for the other machine (or for Linux from macOS or Windows) installs with npm's
  // --os, --cpu and --libc, which stand for the machine the app is for.
  test("npm --os=linux --cpu --libc=glibc installs the other machine's platform package instead", () => {
    const crossApp = join(work, 'cross-app');
    execFileSync('mkdir', [crossApp]);
    cpSync(join(app, 'package.json'), join(crossApp, 'package.json'));
    npm(['install', '--offline', '--os=linux', `--cpu=${other}`, '--libc=glibc', tarballs['tavrin-0.1.0.tgz']], crossApp);
    const installed = join(crossApp, 'node_modules', '@tavrin');
    assert.deepEqual(readdirSync(installed), [`linux-${other}`]);
  });

  const runs = [
    ['an ES module', async (output) => runNode(['app.mjs', output], withoutTavrin())],
    [
      'CommonJS without require(esm)',
      async (output) => runNode(['--no-experimental-require-module', 'app.cjs', output], withoutTavrin()),
    ],
    [
      'an esbuild CommonJS bundle',
      async (output) => {
        const result = await build({
          absWorkingDir: app,
          entryPoints: ['bundle-entry.mjs'],
          bundle: true,
          platform: 'node',
          format: 'cjs',
          target: 'node20',
          outfile: 'bundle.cjs',
          logLevel: 'silent',
        });
        // import.meta in the library would be one: it is empty in such a bundle.
        assert.deepEqual(result.warnings, []);
        // The bundle has left the package behind; it finds the platform package from its own place.
        return runNode(['--no-experimental-require-module', 'bundle.cjs', output], withoutTavrin());
      },
    ],
    [
      'an esbuild ES module bundle with a require of its own',
      async (output) => {
        const result = await build({
          absWorkingDir: app,
          entryPoints: ['bundle-entry.mjs'],
          bundle: true,
          platform: 'node',
          format: 'esm',
          target: 'node20',
          outfile: 'bundle.mjs',
          logLevel: 'silent',
          // The banner the README gives: the bundle's own require, from its own place.
          banner: { js: "import { createRequire } from 'node:module'; const require = createRequire(import.meta.url);" },
        });
        assert.deepEqual(result.warnings, []);
        return runNode(['bundle.mjs', output], withoutTavrin());
      },
    ],
  ];
  for (const [name, run] of runs) {
    test(`captures the tone from ${name}`, async () => {
      const output = join(work, `${name.replaceAll(' ', '-')}.raw`);
      const result = JSON.parse(await run(output));
      assert.equal(result.binary, join(app, 'node_modules', '@tavrin', `linux-${machine}`, 'bin', 'tavrin'));
      const format = result.format;
      assert.equal(format.encoding, 'pcm_f32le');
      const samples = samplesOf(readFileSync(output), format);
      assert.equal(samples.length, format.sampleRate);
      const level = toneLevel(samples, format.sampleRate, 440);
      assert.ok(level > 0.15, `440 Hz level ${level}`);
    });
  }
});
