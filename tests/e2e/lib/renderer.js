// The app's page renderer and sound streams, seen from outside the program:
// the end-to-end tests kill the renderer the way a crash would and look at
// what the sound server plays and records for the app.
import { execFile } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { promisify } from "node:util";
import { waitFor } from "./app.js";

const run = promisify(execFile);

// Every process below `root`, by parent link.
function descendants(root) {
  const parent = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // The command may hold spaces and parentheses: the fields after the last ")".
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const queue = [root];
  while (queue.length) {
    const pid = queue.shift();
    for (const [child, ppid] of parent) {
      if (ppid === pid) {
        found.push(child);
        queue.push(child);
      }
    }
  }
  return found;
}

// The pids of the app's page renderers (the engine's processes started with
// --type=renderer; its zygotes and utility processes are left alone).
export function renderers(app) {
  return descendants(app.child.pid).filter((pid) => {
    try {
      // Processes forked by the zygote rewrite their command line as one
      // text with spaces.
      return /(^|[\s\0])--type=renderer([\s\0]|$)/.test(readFileSync(`/proc/${pid}/cmdline`, "utf8"));
    } catch {
      return false;
    }
  });
}

export async function killRenderer(app) {
  const [pid] = await waitFor("the page's renderer", () => {
    const found = renderers(app);
    return found.length === 1 && found;
  });
  process.kill(pid, "SIGKILL");
  return pid;
}

// The page is back once a new renderer runs it and its bridge answers.
export async function pageBack(app, old) {
  await waitFor("a new renderer", () => renderers(app).some((pid) => pid !== old));
  app.cdp.close();
  await app.attach();
  return app.invoke("app_info");
}

// The application's sound streams of one kind ("source-outputs",
// "sink-inputs") in the test sound server.
export async function streamsOf(app, kind) {
  const { stdout } = await run("pactl", ["list", kind]);
  return stdout.split(/\n(?=\S)/).filter((block) => block.includes(`application.process.id = "${app.child.pid}"`));
}

// Reloads the page and waits until the next document has its bridge; the
// DevTools connection is made again to it.
export async function reloadPage(app) {
  await app.cdp.evaluate("(window.__e2eBeforeReload = true)");
  await app.cdp.send("Page.reload", {});
  await waitFor("the next document", () =>
    app.cdp.evaluate("window.__e2eBeforeReload === undefined && typeof window.__talvio === 'object'"));
  app.cdp.close();
  await app.attach();
}
