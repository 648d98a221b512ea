// What the app benches read of running processes from /proc: the tree below
// a process and CPU time by process and by thread.
import { readFileSync, readdirSync } from "node:fs";

export const tick = 100; // clock ticks per second on Linux

// The fields of a stat line after the command name (which may hold spaces).
const statFields = (stat) => stat.slice(stat.lastIndexOf(")") + 2).split(" ");

// The process and every process below it.
export function processTree(root) {
  const parent = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      parent.set(Number(name), Number(statFields(readFileSync(`/proc/${name}/stat`, "utf8"))[1]));
    } catch {}
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) {
    for (const [pid, ppid] of parent) if (ppid === tree[i]) tree.push(pid);
  }
  return tree;
}

// CPU seconds (user + system) used so far by the given processes.
export function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const f = statFields(readFileSync(`/proc/${pid}/stat`, "utf8"));
      ticks += Number(f[11]) + Number(f[12]);
    } catch {}
  }
  return ticks / tick;
}

// CPU ticks of every thread of the given processes, by "process/thread"
// name; with `withPid`, the key starts with the process id.
export function threadTicks(pids, { withPid = false } = {}) {
  const out = new Map();
  for (const pid of pids) {
    let comm = "?";
    try { comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim(); } catch {}
    let tasks = [];
    try { tasks = readdirSync(`/proc/${pid}/task`); } catch {}
    for (const tid of tasks) {
      try {
        const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
        const f = statFields(stat);
        const key = withPid ? `${pid} ${comm}/${name}` : `${comm}/${name}`;
        out.set(key, (out.get(key) ?? 0) + Number(f[11]) + Number(f[12]));
      } catch {}
    }
  }
  return out;
}
