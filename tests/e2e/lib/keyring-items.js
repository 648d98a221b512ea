// What a private keyring (lib/keyring.js) holds for the app: whether the
// item of one account is stored (found locked or unlocked), as the app
// stores it: attributes service = the app's identifier, account = the
// entry's user name ("unsent-key", "history-key", ...).
import { execFile } from "node:child_process";
import { promisify } from "node:util";

const run = promisify(execFile);
const SERVICE = "app.talvio.desktop";

export async function keyringHolds(keyring, account) {
  const { stdout } = await run("gdbus", ["call", "--session", "--dest", "org.freedesktop.secrets",
    "--object-path", "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
    `{'service': '${SERVICE}', 'account': '${account}'}`], { env: { ...process.env, ...keyring.env } });
  return stdout.includes("/org/freedesktop/secrets/collection/");
}
