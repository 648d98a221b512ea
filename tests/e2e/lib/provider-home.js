// A home of its own for one test: a private keyring, the fake provider
// serving Mistral's speech-to-text (its requests logged to `logFile`), and
// `start`, which starts the program there. The programs, the provider, the
// keyring and the home all end with the test; `atEnd` adds what ends first.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { App, makeHome } from "./app.js";
import { fakeProviderBinary, startFakeProvider } from "./page-driver.js";
import { privateKeyring } from "./keyring.js";

export async function providerHome(t) {
  assert.ok(existsSync(fakeProviderBinary), `${fakeProviderBinary} is not built`);
  const keyring = await privateKeyring();
  const home = makeHome();
  const logFile = join(home.root, "fake-provider.jsonl");
  const provider = startFakeProvider(logFile);
  const programs = [];
  const first = [];
  t.after(async () => {
    for (const end of first) end();
    for (const p of programs.reverse()) await p.stop();
    provider.child.kill("SIGTERM");
    await keyring.close();
    home.remove();
  });
  const base = `http://127.0.0.1:${await provider.port}`;
  const start = async () => {
    const app = await App.start({ home, env: { ...keyring.env, TALVIO_PROVIDER_URLS: JSON.stringify({ mistral: `${base}/v1` }) } });
    programs.push(app);
    return app;
  };
  return { keyring, home, logFile, start, atEnd: (end) => first.push(end) };
}
