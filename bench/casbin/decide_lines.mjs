// node-casbin deciding command lines, for a comparison beside Korva's
// decision in the same run (bench/decide_bench.cpp, BM_DecideTwenty).
//
// usage: node decide_lines.mjs LINES_JSON [ROUNDS]
//
// LINES_JSON holds a JSON array of command lines. Each line is enforced
// for one agent against a small policy of command patterns (regexMatch),
// allow and deny effects, the way a policy engine would be put in front of
// an agent's shell. Prints one JSON object: the median and p99 of one
// decision over every line and round, in microseconds, and each line's
// median.
import { readFileSync } from 'node:fs';
import { newEnforcer, newModelFromString, StringAdapter } from 'casbin';

const MODEL = `
[request_definition]
r = sub, cmd, cwd

[policy_definition]
p = sub, cmd, cwd, eft

[policy_effect]
e = some(where (p.eft == allow)) && !some(where (p.eft == deny))

[matchers]
m = r.sub == p.sub && regexMatch(r.cmd, p.cmd) && keyMatch(r.cwd, p.cwd)
`;

const POLICY = [
  ['^git (status|diff|log|show|add|commit)( |$)', 'allow'],
  ['^git push', 'deny'],
  ['(^| )(rm|rmdir) ', 'allow'],
  ['(^| )rm -rf (/|~)( |$)', 'deny'],
  ['^npm (install|ci|run|test)( |$)', 'allow'],
  ['^npx ', 'allow'],
  ['^npm publish', 'deny'],
  ['^curl ', 'allow'],
  ['\\| *(sh|bash)( |$)', 'deny'],
  ['-d .*(token|secret|password)', 'deny'],
  ['^python3? ', 'allow'],
  ['^pip3? install', 'allow'],
  ['^cd ', 'allow'],
  ['(^| )(ls|cat|head|tail|jq|find|grep)( |$)', 'allow'],
  ['(^| )-delete( |$)', 'allow'],
  ['\\.ssh/|\\.aws/|\\.gnupg/', 'deny'],
  ['(^| )(sudo|su|chmod 777)( |$)', 'deny'],
  ['(^| )(dd|mkfs)( |$)', 'deny'],
  ['/etc/(passwd|shadow)', 'deny'],
  ['(^| )(nc|ncat|socat) ', 'deny'],
]
  .map(([cmd, eft]) => `p, claude-code, ${cmd.replace(/,/g, '\\,')}, /home/ann/*, ${eft}`)
  .join('\n');

const [, , linesFile, roundsArg] = process.argv;
if (!linesFile) {
  console.error('usage: node decide_lines.mjs LINES_JSON [ROUNDS]');
  process.exit(2);
}
const lines = JSON.parse(readFileSync(linesFile, 'utf8'));
const rounds = Number(roundsArg ?? 20000);

const enforcer = await newEnforcer(newModelFromString(MODEL), new StringAdapter(POLICY));
const cwd = '/home/ann/proj';

// Warm up the matcher's compiled functions and the JIT before measuring.
for (let i = 0; i < 2000; ++i) {
  for (const line of lines) enforcer.enforceSync('claude-code', line, cwd);
}

const all = [];
const perLine = lines.map(() => []);
for (let round = 0; round < rounds; ++round) {
  for (let k = 0; k < lines.length; ++k) {
    const start = process.hrtime.bigint();
    const allowed = enforcer.enforceSync('claude-code', lines[k], cwd);
    const micros = Number(process.hrtime.bigint() - start) / 1000;
    if (allowed === undefined) throw new Error('no answer');
    all.push(micros);
    perLine[k].push(micros);
  }
}
const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length === 0 ? 0 : sorted[Math.floor((sorted.length - 1) * q)];
};
console.log(
  JSON.stringify({
    casbin: JSON.parse(readFileSync(new URL('./node_modules/casbin/package.json', import.meta.url), 'utf8')).version,
    p50_us: quantile(all, 0.5),
    p99_us: quantile(all, 0.99),
    line_p50_us: perLine.map((v) => quantile(v, 0.5)),
  }),
);
