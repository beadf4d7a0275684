// The page-suite runner as ctest sees it: a suite that ran reports its own
// outcome; a suite that could not run (its browser or tools missing) is a
// skip (77) outside CI and a failure under CI=true, never a pass.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const RUNNER = fileURLToPath(new URL('./run-suite.mjs', import.meta.url));
const SKIPS = pathToFileURL(fileURLToPath(new URL('./skips.mjs', import.meta.url))).href;

const SUITES = {
  passing: `import { test } from 'node:test';\ntest('runs', () => {});\n`,
  failing: `import { test } from 'node:test';\nimport assert from 'node:assert/strict';\ntest('fails', () => { assert.equal(1, 2); });\n`,
  missing: `import { test } from 'node:test';\nimport { skipMissing } from '${SKIPS}';\n`
    + `test('needs a browser', (t) => { if (skipMissing(t, 'no browser here')) return; });\n`,
  // One test ran and failed, another could not run: the failure wins.
  'missing and failing': `import { test } from 'node:test';\nimport assert from 'node:assert/strict';\nimport { skipMissing } from '${SKIPS}';\n`
    + `test('needs a browser', (t) => { skipMissing(t, 'no browser here'); });\ntest('fails', () => { assert.equal(1, 2); });\n`,
  // A skip for another reason is the suite's own business.
  'plain skip': `import { test } from 'node:test';\ntest('not today', (t) => { t.skip('by choice'); });\n`,
};

const CASES = [
  // suite, CI, expected exit code
  ['passing', undefined, 0],
  ['passing', 'true', 0],
  ['failing', undefined, 1],
  ['missing', undefined, 77],
  ['missing', 'true', 1],
  ['missing and failing', undefined, 1],
  ['plain skip', undefined, 0],
];

test('the runner ends a suite with its outcome, 77 for a suite that could not run, and a failure for it under CI=true', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'murlo-runner-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  for (const [name, ci, expected] of CASES) {
    const file = join(dir, `${name.replace(/ /g, '-')}.test.mjs`);
    writeFileSync(file, SUITES[name]);
    const env = { ...process.env };
    delete env.CI;
    delete env.MURLO_SUITE_MISSING;
    // This file runs under the test runner itself, which marks its children.
    delete env.NODE_TEST_CONTEXT;
    if (ci) env.CI = ci;
    const run = spawnSync(process.execPath, [RUNNER, file], { env, encoding: 'utf8' });
    assert.equal(run.status, expected, `${name} with CI=${ci}: ${run.stdout}${run.stderr}`);
    if (expected === 77) assert.match(run.stdout, /Skipped: the suite did not run \(no browser here\)/);
  }
});
