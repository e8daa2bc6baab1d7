// Where the tavrin binary is: the caller's path, else $TAVRIN_BINARY, else the binary of the package
// that carries it for this platform (@tavrin/linux-x64, @tavrin/linux-arm64: optional dependencies
// of this one, of which npm installs the one for the machine), else bin/tavrin inside this package,
// else tavrin in an Electron app's resources directory, else the first executable "tavrin" on PATH.
// In an Electron app the package files are read from outside the asar archive.

import { accessSync, constants, existsSync, readFileSync, readdirSync } from 'node:fs';
import { delimiter, dirname, join, sep } from 'node:path';

import { TavrinError } from './errors.js';
import { moduleDirectory, packageManifest } from './package_location.cjs';

/**
 * `path` with an `app.asar` directory replaced by `app.asar.unpacked`, where Electron keeps the
 * files of an archive that must stay real files (executables cannot be run from inside the archive).
 * Any other path is returned as it is.
 */
export function asarUnpackedPath(path: string): string {
  return path
    .split(sep)
    .map((part) => (part === 'app.asar' ? 'app.asar.unpacked' : part))
    .join(sep);
}

/**
 * The root of this package: two levels above the compiled file, where a package.json names it. A
 * bundle that copied this code elsewhere has none.
 */
function packageRoot(): string | undefined {
  const here = moduleDirectory();
  if (here === undefined) {
    return undefined;
  }
  const root = dirname(dirname(here));
  try {
    const manifest = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')) as { name?: unknown };
    return manifest.name === 'tavrin' ? root : undefined;
  } catch {
    return undefined;
  }
}

/** The shared libraries in `folder` (lib*.so.N), which a portable package ships beside its binary. */
function librariesIn(folder: string): string[] {
  try {
    return readdirSync(folder)
      .filter((name) => /^lib.+\.so\.\d+$/.test(name))
      .sort();
  } catch {
    return [];
  }
}

function isExecutable(path: string): boolean {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

let glibc: boolean | undefined;

/** Whether Node runs on glibc; assumed where the process report cannot say (npm checks it too). */
function runsOnGlibc(): boolean {
  if (glibc === undefined) {
    try {
      const report = (process as { report?: { getReport?: () => { header?: { glibcVersionRuntime?: unknown } } } })
        .report;
      const header = report?.getReport?.().header;
      glibc = header === undefined || typeof header.glibcVersionRuntime === 'string';
    } catch {
      glibc = true;
    }
  }
  return glibc;
}

/**
 * The package that carries the binary for `platform` and `arch` (Node's names) on a system whose C
 * library is glibc or not, or undefined where tavrin ships none.
 */
export function platformPackage(
  platform: string = process.platform,
  arch: string = process.arch,
  onGlibc: boolean = platform === 'linux' && runsOnGlibc(),
): string | undefined {
  if (platform !== 'linux' || !onGlibc) {
    return undefined;
  }
  return { x64: '@tavrin/linux-x64', arm64: '@tavrin/linux-arm64' }[arch];
}

/** The platform package's binary, or why there is none to run. */
function platformBinary(name: string): { path: string } | { problem: string } {
  const manifest = packageManifest(name);
  if (manifest === null) {
    return {
      problem:
        `this copy of the library cannot look for the package ${name}, which carries it for this system ` +
        `(an ES module bundle has no require unless its banner makes one with createRequire, and a bundler may replace it: see the README, or give the binary's path)`,
    };
  }
  if (manifest === undefined) {
    return {
      problem:
        `the package ${name}, which carries it for this system, is not installed (npm leaves it out under ` +
        `--omit=optional or --no-optional, and a node_modules installed on another system lacks it: run npm ` +
        `install on this one, or install it)`,
    };
  }
  const inPackage = join(dirname(manifest), 'bin', 'tavrin');
  const path = asarUnpackedPath(inPackage);
  const unpackAll =
    '(electron-builder: "asarUnpack": ["node_modules/@tavrin/*/bin/*"]; Electron Forge: packagerConfig.asar.unpack ' +
    '"**/node_modules/@tavrin/*/bin/*")';
  if (isExecutable(path)) {
    // The libraries beside it (the resampler) are opened from the binary's own folder: a file left
    // in the archive is not there for it.
    const packed = path === inPackage ? [] : librariesIn(dirname(inPackage));
    const left = packed.find((library) => !existsSync(join(dirname(path), library)));
    if (left === undefined) {
      return { path };
    }
    return {
      problem: `the package ${name} is inside an asar archive, and its ${left} is not unpacked beside the binary at ${dirname(path)} ${unpackAll}`,
    };
  }
  if (path !== inPackage) {
    return {
      problem: `the package ${name} is inside an asar archive, and its binary is not unpacked at ${path} ${unpackAll}`,
    };
  }
  return { problem: `the package ${name} has no executable ${path} (install it again)` };
}

/** The places looked at after the option, $TAVRIN_BINARY and the platform package, in order. */
function candidates(): string[] {
  const places: string[] = [];
  const root = packageRoot();
  if (root !== undefined) {
    places.push(asarUnpackedPath(join(root, 'bin', 'tavrin')));
  }
  // Electron's main process: where electron-builder's extraResources puts files.
  const resources = (process as { resourcesPath?: unknown }).resourcesPath;
  if (typeof resources === 'string' && resources !== '') {
    places.push(join(resources, 'tavrin'));
  }
  return places;
}

/** The binary to run, or a TavrinError that says where it was looked for. */
export function findBinary(explicit: string | undefined): string | TavrinError {
  if (explicit !== undefined) {
    return explicit;
  }
  const fromEnvironment = process.env['TAVRIN_BINARY'];
  if (fromEnvironment !== undefined && fromEnvironment !== '') {
    return fromEnvironment;
  }
  const name = platformPackage();
  const fromPackage = name === undefined ? undefined : platformBinary(name);
  if (fromPackage !== undefined && 'path' in fromPackage) {
    return fromPackage.path;
  }
  const places = candidates();
  const found = places.find(isExecutable);
  if (found !== undefined) {
    return found;
  }
  for (const directory of (process.env['PATH'] ?? '').split(delimiter)) {
    if (directory !== '' && isExecutable(join(directory, 'tavrin'))) {
      return join(directory, 'tavrin');
    }
  }
  const where = places.length === 0 ? '' : `not at ${places.join(', ')}, `;
  const remedy = 'pass the binary option or set TAVRIN_BINARY';
  if (fromPackage !== undefined && 'problem' in fromPackage) {
    return new TavrinError(
      'PLATFORM_PACKAGE_MISSING',
      `tavrin binary not found: ${fromPackage.problem}; ${where}not on PATH; ${remedy}`,
    );
  }
  const system = `${process.platform} ${process.arch}${process.platform === 'linux' && !runsOnGlibc() ? ' without glibc' : ''}`;
  return new TavrinError(
    'BINARY_NOT_FOUND',
    `tavrin binary not found: no package carries one for ${system} (@tavrin/linux-x64 and @tavrin/linux-arm64 ` +
      `are for glibc Linux); ${where}not on PATH; ${remedy}`,
  );
}

/**
 * The path of the tavrin binary the library would run: `binary` when given, else $TAVRIN_BINARY,
 * else bin/tavrin of the package for this platform (@tavrin/linux-x64 or @tavrin/linux-arm64),
 * else bin/tavrin in this package (either outside app.asar in an Electron app), else `tavrin` in
 * an Electron app's resources directory, else the first `tavrin` on PATH. Throws a TavrinError
 * when there is none: PLATFORM_PACKAGE_MISSING, which names the package and why, where tavrin ships
 * one for this system, else BINARY_NOT_FOUND; both list the places looked at.
 */
export function resolveBinary(binary?: string): string {
  const found = findBinary(binary);
  if (found instanceof TavrinError) {
    throw found;
  }
  return found;
}
