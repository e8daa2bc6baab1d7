// What scripts/pack.mjs refuses before it packs anything: a file that is no binary of a machine
// tavrin ships for, a tarball without one, two binaries for one machine.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const packageRoot = dirname(dirname(fileURLToPath(import.meta.url)));
const work = mkdtempSync(join(tmpdir(), 'tavrin-node-pack-'));
after(() => rmSync(work, { recursive: true, force: true }));

/** The first 64 bytes of a 64-bit little-endian ELF file for ELF machine `machine`. */
function elfHeader(machine) {
  const header = Buffer.alloc(64);
  Buffer.from([0x7f, 0x45, 0x4c, 0x46, 2, 1, 1]).copy(header);
  header.writeUInt16LE(machine, 18);
  return header;
}

function file(name, content) {
  writeFileSync(join(work, name), content);
  return join(work, name);
}

const emptyTarball = () => {
  mkdirSync(join(work, 'empty', 'share'), { recursive: true });
  execFileSync('tar', ['-czf', join(work, 'empty.tar.gz'), '-C', join(work, 'empty'), 'share']);
  return join(work, 'empty.tar.gz');
};

const cases = [
  ['a script', () => [file('script', '#!/bin/sh\n')], 'is not a 64-bit little-endian ELF file'],
  ['a 32-bit ARM binary', () => [file('arm', elfHeader(40))], 'is built for ELF machine 40, for which there is no package'],
  ['a tarball with no tavrin', () => [emptyTarball()], 'holds no tavrin at its top level or under bin/'],
  [
    'two binaries for one machine',
    () => [file('one', elfHeader(183)), file('two', elfHeader(183))],
    'two binaries for arm64',
  ],
];
for (const [name, make, error] of cases) {
  test(`refuses ${name}`, () => {
    const out = join(work, `out-${name.replaceAll(' ', '-')}`);
    const run = spawnSync(process.execPath, [join(packageRoot, 'scripts', 'pack.mjs'), '--out', out, ...make()], {
      encoding: 'utf8',
    });
    assert.equal(run.status, 1);
    assert.match(run.stderr, new RegExp(`^pack: .*${error.replace(/[()/]/g, '\\$&')}`));
    assert.ok(!existsSync(out) || readdirSync(out).length === 0, 'nothing is packed');
  });
}
