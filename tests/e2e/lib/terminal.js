// A real terminal for the end-to-end tests: a tmux server of the test's own
// (its socket in the test's folders) with one window running an
// interactive bash, which starts programs as its foreground jobs the way a
// user's shell does. Closing it takes the pseudo-terminal away: the kernel
// hangs up the shell and its foreground job, and the shell hangs up its
// jobs.
import { execFile } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { waitFor } from "./app.js";

const run = promisify(execFile);
// The shell's prompt (the screen shows it without its trailing blank).
const PROMPT = "e2e-ready$";

// A word for the shell, whatever it holds.
export const shellQuote = (text) => `'${String(text).replace(/'/g, `'\\''`)}'`;

// The parent, group and name of every process.
function processTable() {
  const table = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const [state, ppid, pgid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      table.set(Number(entry), { state, ppid: Number(ppid), pgid: Number(pgid), name });
    } catch {
      // gone meanwhile
    }
  }
  return table;
}

// Every process below `root`, by parent link.
export function descendantsOf(root) {
  const table = processTable();
  const found = [];
  const queue = [root];
  while (queue.length) {
    const pid = queue.shift();
    for (const [child, { ppid }] of table) {
      if (ppid === pid) {
        found.push(child);
        queue.push(child);
      }
    }
  }
  return found;
}

// Whether `pid` has ended (a process ended and not yet collected counts).
export function ended(pid) {
  const entry = processTable().get(pid);
  return !entry || entry.state === "Z";
}

export class Terminal {
  // Opens the terminal with `env` as the shell's environment and waits for
  // its first prompt.
  static async open(folder, env) {
    const terminal = new Terminal(join(folder, "tmux.sock"));
    // An interactive shell takes its prompt from its start-up file only.
    const rc = join(folder, "bashrc");
    writeFileSync(rc, `PS1=${shellQuote(`${PROMPT} `)}\n`);
    await terminal.tmux(["-f", "/dev/null", "new-session", "-d", "-s", "e2e", "-x", "160", "-y", "40",
      `bash --rcfile ${shellQuote(rc)} -i`], env);
    const { stdout } = await terminal.tmux(["display-message", "-p", "-t", "e2e", "#{pid} #{pane_pid}"]);
    [terminal.server, terminal.shell] = stdout.trim().split(" ").map(Number);
    await waitFor("the shell's prompt", async () => (await terminal.screen()).includes(PROMPT));
    return terminal;
  }

  constructor(socket) {
    this.socket = socket;
    this.open = true;
  }

  tmux(args, env = process.env) {
    return run("tmux", ["-S", this.socket, ...args], { env });
  }

  async screen() {
    const { stdout } = await this.tmux(["capture-pane", "-p", "-t", "e2e"]);
    return stdout;
  }

  // Types `line` into the shell and presses Enter.
  async type(line) {
    await this.tmux(["send-keys", "-t", "e2e", "-l", line]);
    await this.tmux(["send-keys", "-t", "e2e", "Enter"]);
  }

  // Starts `program` as the shell's foreground job, its standard error
  // into `log`, and once it has ended the shell writes its exit status into
  // `status` (a shell that is hung up writes nothing). Gives its pid.
  async start(program, args, log, status) {
    const words = [program, ...args].map(shellQuote).join(" ");
    await this.type(`${words} 2>>${shellQuote(log)}; echo "$?" >${shellQuote(status)}`);
    const [pid] = await waitFor("the program started from the shell", () => {
      const found = [...processTable()].filter(([, p]) => p.ppid === this.shell && program.endsWith(`/${p.name}`));
      return found.length === 1 && found[0];
    });
    return pid;
  }

  // Ctrl+C typed into the terminal.
  interrupt() {
    return this.tmux(["send-keys", "-t", "e2e", "C-c"]);
  }

  // The terminal goes away as a closed terminal window does.
  async close() {
    if (!this.open) return;
    this.open = false;
    await this.tmux(["kill-server"]).catch(() => {
      // Its socket gone: the server by its pid.
      try { process.kill(this.server, "SIGTERM"); } catch {}
    });
  }
}
