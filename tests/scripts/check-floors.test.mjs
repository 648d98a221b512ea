// scripts/check-floors.sh over a small tree: every spelling of an include
// that the compiler accepts is judged by the file it names.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const check = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../scripts/check-floors.sh");
const floors = ["platform", "platform/fake", "state", "commands", "platform/linux", "main.cpp"];
const tree = {
  "platform/clock.hpp": "",
  "platform/fake/fake_clock.hpp": '#include "platform/clock.hpp"\n',
  "state/settings.hpp": "",
  "commands/draft.hpp": '#include "state/settings.hpp"\n',
  "platform/linux/qt_clock.hpp": "#include <QTimer>\n",
  "main.cpp": '#include "commands/draft.hpp"\n#include "platform/linux/qt_clock.hpp"\n',
};

function run(extra) {
  const folder = mkdtempSync(path.join(tmpdir(), "check-floors-"));
  try {
    // Named src, as the real one: an include may climb out of it and back.
    const src = path.join(folder, "src");
    for (const [file, text] of Object.entries({ ...tree, ...extra })) {
      mkdirSync(path.dirname(path.join(src, file)), { recursive: true });
      writeFileSync(path.join(src, file), text);
    }
    return spawnSync("bash", [check, src, ...floors], { encoding: "utf8" });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

test("the tree as it stands passes", () => {
  const ran = run({});
  assert.equal(ran.status, 0, ran.stderr);
  assert.match(ran.stdout, /4 includes of files under SRC checked, none climbs/);
});

test("an include of a higher floor fails in every spelling, one of the same or a lower floor passes", () => {
  const cases = [
    // the including file, its include, the file it names on a higher floor
    // (or null), more files
    ["state/x.cpp", '#include "commands/draft.hpp"', "commands/draft.hpp"],
    ["state/x.cpp", '#include "../commands/draft.hpp"', "commands/draft.hpp"],
    ["state/x.cpp", '#include "../../src/commands/draft.hpp"', "commands/draft.hpp"],
    ["state/x.cpp", "#include <commands/draft.hpp>", "commands/draft.hpp"],
    ["state/x.cpp", "  #  include<commands/draft.hpp>  // spaced", "commands/draft.hpp"],
    ["platform/x.hpp", '#include "platform/linux/qt_clock.hpp"', "platform/linux/qt_clock.hpp"],
    ["platform/x.hpp", '#include "linux/qt_clock.hpp"', "platform/linux/qt_clock.hpp"],
    ["platform/x.hpp", "#include <platform/linux/qt_clock.hpp>", "platform/linux/qt_clock.hpp"],
    ["platform/x.hpp", '#include "fake/fake_clock.hpp"', "platform/fake/fake_clock.hpp"],
    ["platform/fake/x.hpp", '#include "../linux/qt_clock.hpp"', "platform/linux/qt_clock.hpp"],
    // Beside the file, and lower floors in each spelling.
    ["commands/x.cpp", '#include "draft.hpp"', null],
    ["commands/x.cpp", '#include "../state/settings.hpp"', null],
    ["platform/linux/x.cpp", '#include "../fake/fake_clock.hpp"', null],
    ["platform/linux/x.cpp", "#include <platform/clock.hpp>", null],
    ["platform/linux/x.cpp", '#include "qt_clock.hpp"', null],
    // "…" is looked for beside the file first: state/commands/draft.hpp
    // is of the state floor.
    ["state/x.cpp", '#include "commands/draft.hpp"', null, { "state/commands/draft.hpp": "" }],
    // <…> is not: from platform/ this is the system's linux/ folder.
    ["platform/x.hpp", "#include <linux/qt_clock.hpp>", null],
    // An include that names no file under SRC is not judged.
    ["state/x.cpp", '#include "nowhere.hpp"', null],
  ];
  for (const [file, include, climbed, extra] of cases) {
    const ran = run({ [file]: `${include}\n`, ...extra });
    const what = `${file}: ${include}`;
    if (climbed === null) {
      assert.equal(ran.status, 0, `${what}\n${ran.stderr}`);
      continue;
    }
    assert.equal(ran.status, 1, what);
    const own = floors.filter((f) => file.startsWith(f + "/")).sort((a, b) => b.length - a.length)[0];
    const theirs = floors.filter((f) => climbed.startsWith(f + "/")).sort((a, b) => b.length - a.length)[0];
    const spelled = include.match(/include\s*(["<][^">]*[">])/)[1];
    assert.match(ran.stderr, new RegExp(`^check-floors: ${file} \\(${own}\\) includes ${escape(spelled)}, ${climbed} on the higher floor ${theirs}$`, "m"), what);
  }
});

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
