// A small tmpfs mounted over a folder of a test home, which the test can
// fill to the last byte, remount read-only and give back. Mounting needs
// the rights to (root, or a container that allows it): `mountTmpfs` gives
// null when the mount is refused, and the test skips.
import { execFile } from "node:child_process";
import { closeSync, mkdirSync, openSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { homeForTest } from "./app.js";
import { toneWav } from "./holding-provider.js";

const run = promisify(execFile);

export async function mountTmpfs(folder, sizeKiB) {
  mkdirSync(folder, { recursive: true });
  try {
    // 0700 and owned by the test's user: the program keeps private folders only.
    await run("mount", ["-t", "tmpfs", "-o", `size=${sizeKiB}k,mode=0700`, "tmpfs", folder]);
  } catch {
    return null;
  }
  const filler = join(folder, "filler");
  const mount = { folder, mounted: true };
  const remount = (how) => run("mount", ["-o", `remount,${how}`, folder]);
  // Writes zeros until the file system says it is full.
  mount.fill = () => {
    const fd = openSync(filler, "w");
    const block = Buffer.alloc(4096);
    try {
      for (;;) writeSync(fd, block);
    } catch (e) {
      if (e.code !== "ENOSPC") throw e;
    } finally {
      closeSync(fd);
    }
  };
  mount.unfill = () => rmSync(filler, { force: true });
  mount.readOnly = () => remount("ro");
  mount.writable = () => remount("rw");
  mount.unmount = async () => {
    if (!mount.mounted) return;
    mount.mounted = false;
    try {
      await run("umount", [folder]);
    } catch {
      // Still in use by a program that did not end: detached now, freed
      // once it is gone.
      await run("umount", ["-l", folder]);
    }
  };
  return mount;
}

// A test home (as homeForTest gives it, with `options`) whose data folder is
// a tmpfs of `sizeKiB`, and a two-second tone to record beside it; null
// when mounting a tmpfs is refused here.
export async function homeOnSmallDisk(t, sizeKiB, options) {
  const scope = homeForTest(t, options);
  const data = await mountTmpfs(scope.home.dataFolder, sizeKiB);
  if (!data) return null;
  scope.mounts.push(data);
  const wav = join(scope.home.root, "tone.wav");
  writeFileSync(wav, toneWav(2, 16000));
  return { ...scope, data, wav };
}
