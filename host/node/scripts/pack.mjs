// Makes the npm packages an application installs, offline, from a built binary for each machine:
// `tavrin` (the library, with the platform packages as its optional dependencies) and one
// `@tavrin/linux-<arch>` per binary given (that binary alone, with the os, cpu and libc fields
// by which npm installs only the one for the machine it runs on). Prints each tarball's path.
//
//   node scripts/pack.mjs [--out DIR] BINARY|TARBALL...
//
// BINARY is a built tavrin; TARBALL a portable build's dist/tavrin-VERSION-linux-ARCH.tar.gz (the
// binary at its top level or under bin/, of the archive or of its one top directory). The machine
// comes from the binary's ELF header. The library is built first when dist/ is missing.
import { execFileSync } from 'node:child_process';
import {
  chmodSync,
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { fileURLToPath } from 'node:url';

const root = dirname(dirname(fileURLToPath(import.meta.url)));
// ELF e_machine values, and the names Node (process.arch) and npm's cpu field give the machines.
const machines = { 62: 'x64', 183: 'arm64' };

function fail(message) {
  console.error(`pack: ${message}`);
  process.exit(1);
}

/**
 * The binary's bytes and what ships with it, from the file or from the portable tarball: the
 * libraries beside it (bin/libsoxr.so.0 and the OpenMP runtime it links, where tavrin looks first)
 * and, in a portable build's tree, its NOTICES.md and licenses/ (what those libraries are, under
 * which license, and where their source comes from).
 */
function readBuild(source, work) {
  let path = source;
  if (/\.(tar\.gz|tgz)$/.test(source)) {
    const unpacked = mkdtempSync(join(work, 'unpacked-'));
    try {
      execFileSync('tar', ['-xzf', source, '-C', unpacked], { stdio: ['ignore', 'ignore', 'pipe'] });
    } catch (error) {
      fail(`cannot unpack ${source}: ${String(error.stderr).trim()}`);
    }
    const top = readdirSync(unpacked);
    path = (top.length === 1 ? ['', top[0]] : [''])
      .flatMap((directory) => ['tavrin', join('bin', 'tavrin')].map((place) => join(unpacked, directory, place)))
      .find((candidate) => existsSync(candidate) && statSync(candidate).isFile());
    if (path === undefined) fail(`${source} holds no tavrin at its top level or under bin/`);
  }
  let binary;
  try {
    binary = readFileSync(path);
  } catch (error) {
    fail(`cannot read ${source}: ${error.message}`);
  }
  const folder = dirname(path);
  const libraries = readdirSync(folder).filter((name) => /^lib.+\.so\.\d+$/.test(name));
  const tree = basename(folder) === 'bin' ? dirname(folder) : undefined;
  const notices =
    tree !== undefined && existsSync(join(tree, 'NOTICES.md'))
      ? ['NOTICES.md', ...readdirSync(join(tree, 'licenses')).map((name) => join('licenses', name))]
      : [];
  return {
    binary,
    files: [
      ...libraries.map((name) => ({ path: join('bin', name), bytes: readFileSync(join(folder, name)), mode: 0o755 })),
      ...notices.map((name) => ({ path: name, bytes: readFileSync(join(tree, name)), mode: 0o644 })),
    ],
  };
}

/** npm's name of the machine the 64-bit little-endian ELF executable is built for. */
function machineOf(binary, source) {
  if (binary.length < 20 || binary.readUInt32BE(0) !== 0x7f454c46 || binary[4] !== 2 || binary[5] !== 1) {
    fail(`${source} is not a 64-bit little-endian ELF file`);
  }
  const machine = machines[binary.readUInt16LE(18)];
  if (machine === undefined) {
    fail(`${source} is built for ELF machine ${binary.readUInt16LE(18)}, for which there is no package (only x86_64 and aarch64)`);
  }
  return machine;
}

function npmPack(directory, out) {
  const output = execFileSync(
    'npm',
    ['pack', '--offline', '--ignore-scripts', '--json', '--pack-destination', out, '--loglevel=error'],
    { cwd: directory, encoding: 'utf8' },
  );
  return join(out, JSON.parse(output)[0].filename);
}

const { values, positionals } = parseArgs({ options: { out: { type: 'string', default: 'dist-npm' } }, allowPositionals: true });
if (positionals.length === 0) fail('usage: node scripts/pack.mjs [--out DIR] BINARY|TARBALL...');
const out = resolve(values.out);
mkdirSync(out, { recursive: true });
const manifest = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
const work = mkdtempSync(join(tmpdir(), 'tavrin-pack-'));
try {
  const binaries = new Map();
  for (const source of positionals) {
    const { binary, files } = readBuild(source, work);
    const machine = machineOf(binary, source);
    if (binaries.has(machine)) fail(`two binaries for ${machine}: ${binaries.get(machine).source} and ${source}`);
    binaries.set(machine, { binary, files, source });
  }

  if (!existsSync(join(root, 'dist', 'esm', 'index.js'))) {
    execFileSync(process.execPath, [join(root, 'build.mjs'), '--no-check'], { stdio: 'inherit' });
  }
  const tarballs = [];
  // The platform packages: the binary under bin/, executable, with the libraries beside it and
  // their notices, the license, and nothing that runs on install.
  for (const [machine, { binary, files }] of binaries) {
    const name = `@tavrin/linux-${machine}`;
    const directory = join(work, `linux-${machine}`);
    mkdirSync(join(directory, 'bin'), { recursive: true });
    writeFileSync(join(directory, 'bin', 'tavrin'), binary);
    chmodSync(join(directory, 'bin', 'tavrin'), 0o755);
    cpSync(join(root, '..', '..', 'LICENSE'), join(directory, 'LICENSE'));
    for (const { path, bytes, mode } of files) {
      mkdirSync(dirname(join(directory, path)), { recursive: true });
      writeFileSync(join(directory, path), bytes);
      chmodSync(join(directory, path), mode);
    }
    writeFileSync(
      join(directory, 'package.json'),
      `${JSON.stringify(
        {
          name,
          version: manifest.version,
          description: `The tavrin binary for Linux on ${machine === 'x64' ? 'x86_64' : 'aarch64'} (glibc), which the tavrin package runs`,
          license: manifest.license,
          os: ['linux'],
          cpu: [machine],
          libc: ['glibc'],
          files: ['bin/tavrin', 'LICENSE', ...files.map(({ path }) => path)],
          preferUnplugged: true,
        },
        null,
        2,
      )}\n`,
    );
    writeFileSync(
      join(directory, 'README.md'),
      `# ${name}\n\nThe \`tavrin\` binary for Linux on ${machine} with glibc, installed by npm as an optional dependency of the \`tavrin\` package on such machines (and skipped on others). Install \`tavrin\`, not this package.\n`,
    );
    tarballs.push(npmPack(directory, out));
  }
  // The library: this folder's package, with every platform package as an optional dependency
  // of exactly its version. The development manifest has none, so that an install here never
  // looks for them in a registry.
  const library = join(work, 'tavrin');
  mkdirSync(library);
  cpSync(join(root, 'dist'), join(library, 'dist'), { recursive: true });
  cpSync(join(root, 'README.md'), join(library, 'README.md'));
  cpSync(join(root, '..', '..', 'LICENSE'), join(library, 'LICENSE'));
  const { devDependencies: _dev, scripts: _scripts, ...published } = manifest;
  published.optionalDependencies = Object.fromEntries(
    Object.values(machines).map((machine) => [`@tavrin/linux-${machine}`, manifest.version]),
  );
  writeFileSync(join(library, 'package.json'), `${JSON.stringify(published, null, 2)}\n`);
  tarballs.unshift(npmPack(library, out));
  for (const machine of Object.values(machines)) {
    if (!binaries.has(machine)) console.error(`pack: no binary for ${machine} given: @tavrin/linux-${machine} is not packed`);
  }
  console.log(tarballs.join('\n'));
} finally {
  rmSync(work, { recursive: true, force: true });
}
