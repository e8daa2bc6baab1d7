// The package as an application gets it: `npm pack`, installed from the tarball into an empty
// project, captures a tone played in the private session from an ES module, from CommonJS on a
// Node without require(esm), and from an esbuild CommonJS bundle (an Electron main process's build).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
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
// argument, the format on stdout.
const body = `
  const audio = capture({ chunkDuration: 0.2 });
  const chunks = [];
  for await (const chunk of audio) if (chunks.push(chunk) === 5) break;
  await audio.stop();
  writeFileSync(process.argv[2], Buffer.concat(chunks));
  console.log(JSON.stringify(audio.format));
`;
const esmSource = `import { writeFileSync } from 'node:fs';\nimport { capture } from 'tavrin';\n${body}`;
const cjsSource = `const { writeFileSync } = require('node:fs');\nconst { capture } = require('tavrin');\n(async () => {${body}})().catch((error) => { console.error(error); process.exit(1); });\n`;
const bundleSource = `import { writeFileSync } from 'node:fs';\nimport { capture } from 'tavrin';\n(async () => {${body}})().catch((error) => { console.error(error); process.exit(1); });\n`;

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

describe('the packed package in an application', { skip: skipReason }, () => {
  let files;
  before(async () => {
    // dist/ is already built by the test script; packing must not build it again.
    const [packed] = JSON.parse(npm(['pack', '--ignore-scripts', '--json', '--pack-destination', work], packageRoot));
    files = packed.files.map((file) => file.path);
    writeFileSync(join(work, 'package.json'), '{}');
    execFileSync('mkdir', [app]);
    writeFileSync(join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
    npm(['install', '--offline', join(work, packed.filename)], app);
    writeFileSync(join(app, 'app.mjs'), esmSource);
    writeFileSync(join(app, 'app.cjs'), cjsSource);
    writeFileSync(join(app, 'bundle-entry.mjs'), bundleSource);
    const player = play(toneFile(440));
    await untilPlaying(player.pid);
  });
  after(stopPlayers);

  test('the tarball holds both builds with their declarations, and no sources or tests', () => {
    for (const file of [
      'dist/esm/index.js',
      'dist/esm/index.d.ts',
      'dist/cjs/index.js',
      'dist/cjs/index.d.ts',
      'dist/cjs/package.json',
      'README.md',
    ]) {
      assert.ok(files.includes(file), `${file} is not in the tarball`);
    }
    assert.deepEqual(
      files.filter((file) => !file.startsWith('dist/') && !['package.json', 'README.md'].includes(file)),
      [],
    );
  });

  // The binary where an application bundles it: bin/tavrin in the installed package.
  const inPackage = () => {
    const environment = { ...process.env };
    delete environment.TAVRIN_BINARY;
    try {
      symlinkSync(binary, join(app, 'node_modules', 'tavrin', 'bin', 'tavrin'));
    } catch (error) {
      if (error.code === 'ENOENT') {
        execFileSync('mkdir', ['-p', join(app, 'node_modules', 'tavrin', 'bin')]);
        symlinkSync(binary, join(app, 'node_modules', 'tavrin', 'bin', 'tavrin'));
      } else if (error.code !== 'EEXIST') throw error;
    }
    return environment;
  };
  const runs = [
    ['an ES module', async (output) => runNode(['app.mjs', output], inPackage())],
    [
      'CommonJS without require(esm)',
      async (output) => runNode(['--no-experimental-require-module', 'app.cjs', output], inPackage()),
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
        // The bundle has left the package behind: the binary comes from the environment.
        return runNode(['--no-experimental-require-module', 'bundle.cjs', output], {
          ...process.env,
          TAVRIN_BINARY: binary,
        });
      },
    ],
  ];
  for (const [name, run] of runs) {
    test(`captures the tone from ${name}`, async () => {
      const output = join(work, `${name.replaceAll(' ', '-')}.raw`);
      const format = JSON.parse(await run(output));
      assert.equal(format.encoding, 'pcm_f32le');
      const samples = samplesOf(readFileSync(output), format);
      assert.equal(samples.length, format.sampleRate);
      const level = toneLevel(samples, format.sampleRate, 440);
      assert.ok(level > 0.15, `440 Hz level ${level}`);
    });
  }
});
