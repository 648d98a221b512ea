// A keyring of the test's own that it can lock, unlock, kill, freeze and
// bring back while the app runs: a private D-Bus session bus (without
// service activation, so a killed keyring is not started again behind the
// test's back by the bus, with some other home) and a gnome-keyring daemon
// on it whose "login" keyring holds a throw-away password, as in
// scripts/env/keyring.sh. The app reaches it by DBUS_SESSION_BUS_ADDRESS.
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { App, makeHome, waitFor } from "./app.js";

const run = promisify(execFile);
const PASSWORD = "talvio-test-keyring";
const LOGIN = "/org/freedesktop/secrets/collection/login";

export const haveKeyringTools = async () => {
  try {
    await run("sh", ["-c", "command -v dbus-daemon && command -v gnome-keyring-daemon && command -v gdbus"]);
    return true;
  } catch {
    return false;
  }
};

// The daemon's control socket takes the password the way a login does
// (the PAM module's unlock): a credentials byte, then one packet of
// big-endian words: its length, the operation (1, unlock), the password
// as a counted string. The answer's second word is 0 when it unlocked.
function controlUnlock(socketPath, password) {
  const secret = Buffer.from(password);
  const packet = Buffer.alloc(12 + secret.length);
  packet.writeUInt32BE(packet.length, 0);
  packet.writeUInt32BE(1, 4);
  packet.writeUInt32BE(secret.length, 8);
  secret.copy(packet, 12);
  return new Promise((resolve, reject) => {
    let answer = Buffer.alloc(0);
    const socket = connect(socketPath, () => socket.write(Buffer.concat([Buffer.from([0]), packet])));
    socket.on("data", (d) => {
      answer = Buffer.concat([answer, d]);
      if (answer.length >= 8) {
        socket.end();
        resolve(answer.readUInt32BE(4));
      }
    });
    socket.on("error", reject);
  });
}

export async function privateKeyring() {
  const root = mkdtempSync(join(tmpdir(), "talvio-e2e-keyring-"));
  const dirs = { home: join(root, "home"), data: join(root, "data"), run: join(root, "run") };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  const config = join(root, "bus.conf");
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${root}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const bus = spawn("dbus-daemon", ["--config-file", config, "--nofork", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const address = await new Promise((resolve, reject) => {
    let out = "";
    bus.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) resolve(out.split("\n")[0].trim());
    });
    bus.on("exit", (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
  });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };
  const gdbus = (...args) => run("gdbus", ["call", "--session", ...args], { env });
  const owner = async () => {
    try {
      const { stdout } = await run("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
        "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"], { env });
      return Number(/uint32 (\d+)/.exec(stdout)?.[1]) || null;
    } catch {
      return null;
    }
  };

  const keyring = { env: { DBUS_SESSION_BUS_ADDRESS: address }, daemon: null };
  // A daemon in the foreground (so that this test owns its process) that
  // unlocks the login keyring with the password read from its input.
  keyring.start = async () => {
    const daemon = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
      env: { ...env, HOME: dirs.home, XDG_DATA_HOME: dirs.data, XDG_RUNTIME_DIR: dirs.run },
      stdio: ["pipe", "ignore", "ignore"],
    });
    daemon.stdin.end(PASSWORD);
    daemon.exited = new Promise((r) => daemon.on("exit", r));
    keyring.daemon = daemon;
    await waitFor("the keyring on the private bus", async () => (await owner()) === daemon.pid, 30000);
    await waitFor("the login keyring unlocked", async () => (await keyring.locked()) === false, 30000);
  };
  keyring.locked = async () => {
    const { stdout } = await gdbus("--dest", "org.freedesktop.secrets", "--object-path", LOGIN,
      "--method", "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked");
    return stdout.includes("true");
  };
  keyring.lock = async () => {
    await gdbus("--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
      "--method", "org.freedesktop.Secret.Service.Lock", `['${LOGIN}']`);
    if (!(await keyring.locked())) throw new Error("the login keyring did not lock");
  };
  keyring.unlock = async () => {
    const result = await controlUnlock(join(dirs.run, "keyring", "control"), PASSWORD);
    if (result !== 0) throw new Error(`the keyring refused the unlock (${result})`);
    if (await keyring.locked()) throw new Error("the login keyring is still locked");
  };
  keyring.kill = async () => {
    const daemon = keyring.daemon;
    daemon.kill("SIGKILL");
    await daemon.exited;
    keyring.daemon = null;
  };
  // The method calls made to the keyring daemon from now on (by any name it
  // owns), as the bus routes them: what the program asks of the keyring,
  // frozen or not. `calls()` lists them; `stop()` ends the watch.
  keyring.watchCalls = async () => {
    const { stdout } = await run("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
      "org.freedesktop.DBus.GetNameOwner", "string:org.freedesktop.secrets"], { env });
    const unique = /string "([^"]+)"/.exec(stdout)?.[1];
    if (!unique) throw new Error(`the keyring owns no name: ${stdout}`);
    const monitor = spawn("dbus-monitor", ["--address", address, "type='method_call'"], { stdio: ["ignore", "pipe", "ignore"] });
    const calls = [];
    let rest = "";
    // A monitor is told it lost its own name once it watches.
    let watching;
    const ready = new Promise((resolve, reject) => {
      watching = resolve;
      monitor.on("exit", (code) => reject(new Error(`dbus-monitor ended with ${code}`)));
    });
    monitor.stdout.on("data", (d) => {
      rest += d;
      const lines = rest.split("\n");
      rest = lines.pop();
      for (const line of lines) {
        if (line.includes("member=NameLost")) watching();
        if (!line.startsWith("method call")) continue;
        const to = /destination=(\S+)/.exec(line)?.[1];
        if (to === unique || to === "org.freedesktop.secrets") calls.push(line);
      }
    });
    await ready;
    return { calls: () => [...calls], stop: () => monitor.kill("SIGTERM") };
  };
  keyring.freeze = () => keyring.daemon.kill("SIGSTOP");
  keyring.thaw = () => keyring.daemon?.kill("SIGCONT");
  keyring.close = async () => {
    if (keyring.daemon) {
      keyring.thaw();
      await keyring.kill();
    }
    bus.kill("SIGTERM");
    rmSync(root, { recursive: true, force: true });
  };
  try {
    await keyring.start();
  } catch (e) {
    await keyring.close();
    throw e;
  }
  return keyring;
}

// A home with a keyring of its own for one test; `start` starts the app in
// it. The programs it started, the keyring and the home go with the test.
export async function keyringHome(t) {
  const keyring = await privateKeyring();
  const home = makeHome();
  const programs = [];
  t.after(async () => {
    for (const p of programs.reverse()) await p.stop();
    await keyring.close();
    home.remove();
  });
  const start = async () => {
    const app = await App.start({ home, env: keyring.env });
    programs.push(app);
    return app;
  };
  return { keyring, home, start };
}
