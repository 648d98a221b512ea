// Opening long audio files through the real app: for each file, the peak
// growth of the program's resident memory while `file_open` runs (its peak
// counter reset just before, from /proc/<pid>/clear_refs), against the
// 16 kHz 16-bit recording the file becomes, and the time the command took.
// The files are FLAC silence written by the ffmpeg command line through a
// pipe, so that no length is declared and the decoder learns it only by
// decoding.
//
// Run by run-bench-inner.sh as the part "open" (TALVIO_BENCH_ONLY);
// TALVIO_BENCH_QUICK=1 shortens every file (the figures mean nothing then).
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { App, sleep, waitFor } from "../../tests/e2e/lib/app.js";

const quick = process.env.TALVIO_BENCH_QUICK === "1";
const only = (process.env.TALVIO_BENCH_ONLY ?? "").split(",").filter(Boolean);
if (only.length > 0 && !only.includes("open")) process.exit(0);

const scale = quick ? 1 / 60 : 1;
const rows = [
  { name: "1 h of silence at 384 kHz", rate: 384000, seconds: 3600 },
  { name: "2 h at 48 kHz", rate: 48000, seconds: 7200 },
  { name: "3 h 58 min at 48 kHz", rate: 48000, seconds: 14280 },
];
const goal = 3.5;

const kib = (pid, field) => Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
const mib = (k) => (k / 1024).toFixed(0);

function makeFlac(dir, row) {
  const file = join(dir, `${row.rate}-${row.seconds}.flac`);
  const seconds = Math.max(1, Math.round(row.seconds * scale));
  const flac = execFileSync("sh", ["-c",
    `ffmpeg -nostdin -loglevel error -f lavfi -i 'anullsrc=r=${row.rate}:cl=mono:nb_samples=16384' -t ${seconds} ` +
    "-c:a flac -compression_level 0 -frame_size 16384 -f flac pipe:1"], { maxBuffer: 1 << 30 });
  writeFileSync(file, flac);
  return { file, seconds };
}

const dir = mkdtempSync(join(tmpdir(), "talvio-open-files-"));
const app = await App.start();
try {
  console.log("## Opening long audio files through the app (file_open)");
  console.log("| file | size | peak growth | the 16 kHz recording | growth / recording | goal | file_open |");
  console.log("|---|---|---|---|---|---|---|");
  for (const row of rows) {
    const { file, seconds } = makeFlac(dir, row);
    const pid = app.child.pid;
    // The memory of the row before has gone back before this one starts.
    await sleep(500);
    writeFileSync(`/proc/${pid}/clear_refs`, "5");
    const before = kib(pid, "VmRSS");
    const started = process.hrtime.bigint();
    const opened = await app.invoke("file_open", { path: file });
    const ms = Number(process.hrtime.bigint() - started) / 1e6;
    const peak = kib(pid, "VmHWM");
    const recordingKib = (seconds * 16000 * 2 + 44) / 1024;
    const growth = peak - before;
    const outcome = opened.ok ? `${(ms / 1000).toFixed(1)} s, opened` : `${(ms / 1000).toFixed(1)} s, refused: ${opened.error.message}`;
    console.log(`| ${row.name}${quick ? " (quick)" : ""} | ${(statSync(file).size / 1024).toFixed(0)} KiB | ${mib(growth)} MiB | ` +
      `${mib(recordingKib)} MiB | ${(growth / recordingKib).toFixed(2)}× | ≤ ${goal}× | ${outcome} |`);
    if (opened.ok) await app.invoke("dictation_discard", { id: opened.value.id });
    rmSync(file);
    await waitFor("the recording's memory given back", () => kib(pid, "VmRSS") < before + recordingKib / 2 + 64 * 1024);
  }
  console.log("open-files: done");
} finally {
  await app.stop();
  app.home.remove();
  rmSync(dir, { recursive: true, force: true });
}
