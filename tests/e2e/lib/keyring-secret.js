// The app's data key in a private keyring (lib/keyring.js), as another
// program changing the credential store sees it: read, removed and put
// back with secret-tool, under the attributes the app stores it with.
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";

const run = promisify(execFile);
const SCHEMA = "app.talvio.desktop.Credential";
const SERVICE = "app.talvio.desktop";

export const haveSecretTool = async () => {
  try {
    await run("sh", ["-c", "command -v secret-tool"]);
    return true;
  } catch {
    return false;
  }
};

const envOf = (keyring) => ({ ...process.env, ...keyring.env });

// The stored bytes of `account`'s item (a Buffer; empty when none).
export async function secretOf(keyring, account) {
  try {
    const { stdout } = await run("secret-tool", ["lookup", "service", SERVICE, "account", account], {
      env: envOf(keyring),
      encoding: "buffer",
    });
    return stdout;
  } catch {
    return Buffer.alloc(0);
  }
}

export async function clearSecret(keyring, account) {
  await run("secret-tool", ["clear", "service", SERVICE, "account", account], { env: envOf(keyring) });
}

// Stores `bytes` as `account`'s item, replacing what is there.
export function storeSecret(keyring, account, bytes) {
  return new Promise((resolve, reject) => {
    const child = spawn(
      "secret-tool",
      ["store", "--label", `${SERVICE} ${account}`, "xdg:schema", SCHEMA, "service", SERVICE, "account", account],
      { env: envOf(keyring), stdio: ["pipe", "ignore", "pipe"] },
    );
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`secret-tool store: ${code} ${err}`))));
    child.stdin.end(bytes);
  });
}
