// How ctest runs a page suite: node's test runner on the arguments given,
// with one difference. A suite that could not run because its browser or
// tools are missing (skips.mjs) ends with ctest's skip code, so that ctest
// shows it as skipped rather than passed; a failure still ends as a failure.
// Under CI=true a missing tool is already a failure inside the suite.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// The SKIP_RETURN_CODE the page tests are registered with.
const SKIP_CODE = 77;

const scratch = mkdtempSync(join(tmpdir(), 'murlo-suite-'));
const marker = join(scratch, 'missing');
const child = spawn(process.execPath, ['--test', ...process.argv.slice(2)], {
  stdio: 'inherit',
  env: { ...process.env, MURLO_SUITE_MISSING: marker },
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => child.kill(signal));
child.on('exit', (code, signal) => {
  const missing = existsSync(marker) ? readFileSync(marker, 'utf8').trim() : '';
  rmSync(scratch, { recursive: true, force: true });
  if (signal || code !== 0) {
    process.exitCode = code || 1;
  } else if (missing) {
    const reasons = [...new Set(missing.split('\n'))].join('; ');
    process.stdout.write(`Skipped: the suite did not run (${reasons}).\n`);
    process.exitCode = process.env.CI === 'true' ? 1 : SKIP_CODE;
  }
});
