// The baseline of boss_hook_bench: the same hook run the way a Node embedding would isolate
// it, a fresh `vm` context per call with the compiled script kept (as our runner keeps its
// stencils). Reads a count per line on standard input, runs that many calls, and answers
// with the nanoseconds they took. Usage: node node_vm_hook.js HOOK_FILE
'use strict';
const fs = require('fs');
const vm = require('vm');
const readline = require('readline');

const script = new vm.Script(fs.readFileSync(process.argv[2], 'utf8'), {filename: 'boss_hook_action.js'});
let used = 0;

function call() {
  const ctx = {
    hookaction: false, round: 0, is_first: false,
    our: {pet_id: 1, catch_time: 2, hp: 80, max_hp: 100}, opp: null,
    skills: [{skill_id: 101, pp: 5, can_use: true}, {skill_id: 102, pp: 0, can_use: false},
             {skill_id: 103, pp: 3, can_use: true}, {skill_id: 104, pp: 1, can_use: false}],
    our_attack: null, opp_attack: null, action: '', skill_id: 0, catch_time: 0,
  };
  const sandbox = vm.createContext({useSkill: (id) => { used = id; }, switchPet: () => {}});
  script.runInContext(sandbox);
  const hook = sandbox.hookAction || sandbox.HookAction || sandbox.hookaction;
  const answer = hook.call(undefined, ctx);
  return answer === undefined || answer === null ? ctx.hookaction : !!answer;
}

readline.createInterface({input: process.stdin}).on('line', (line) => {
  const n = Number(line);
  const start = process.hrtime.bigint();
  for (let i = 0; i < n; i++) call();
  const took = process.hrtime.bigint() - start;
  process.stdout.write(`${took} ${used}\n`);
});
