// scripts/check-floors.sh over a small tree: every spelling of an include
// that the compiler accepts is judged by the file it names, and what the
// compiler reads as no include is none; g++ is asked too for each case.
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

// The check's run over the tree with `extra` added; `then(src)` may look at
// the tree before it goes.
function run(extra, then = () => {}) {
  const folder = mkdtempSync(path.join(tmpdir(), "check-floors-"));
  try {
    // Named src, as the real one: an include may climb out of it and back.
    const src = path.join(folder, "src");
    for (const [file, text] of Object.entries({ ...tree, ...extra })) {
      mkdirSync(path.dirname(path.join(src, file)), { recursive: true });
      writeFileSync(path.join(src, file), text);
    }
    const ran = spawnSync("bash", [check, src, ...floors], { encoding: "utf8" });
    then(src);
    return ran;
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// The files under `src` that g++ reads `file` to include, as the desktop
// targets search (SRC first), the system's folders left out.
function compilerIncludes(src, file) {
  const ran = spawnSync("g++", ["-x", "c++", "-std=c++20", "-M", "-MG", "-nostdinc", "-w", "-I", ".", file],
    { cwd: src, encoding: "utf8" });
  assert.equal(ran.status, 0, ran.stderr);
  return ran.stdout.replace(/\\\n/g, " ").split(/\s+/).slice(2).filter(Boolean);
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

test("an include is read as the compiler reads it: through comments and joined lines, not in a comment or a literal", () => {
  const climbs = "commands/draft.hpp";
  const cases = [
    // the text of state/x.cpp, whether the compiler reads it to include
    // commands/draft.hpp (a floor above state)
    ['#include /* x */ "commands/draft.hpp"\n', true],
    ['#include \\\n"commands/draft.hpp"\n', true],
    ['#include \\  \n"commands/draft.hpp"\n', true],
    ['#include \\\r\n"commands/draft.hpp"\r\n', true],
    ['#\\\ninclude "commands/draft.hpp"\n', true],
    ['#inc\\\nlude "commands/draft.hpp"\n', true],
    ['/* before */ # /* between */ include /* and */ <commands/draft.hpp> // after\n', true],
    ['/* a comment\n   on two lines */ #include "commands/draft.hpp"\n', true],
    ['#include /* a comment\n   on two lines */ "commands/draft.hpp"\n', true],
    ['%:include "commands/draft.hpp"\n', true],
    ['#import "commands/draft.hpp"\n', true],
    ['#include_next "commands/draft.hpp"\n', true],
    // A quote or a comment's start in a literal is none.
    ['const char* s = "/*";\n#include "commands/draft.hpp"\n// */\n', true],
    ["int n = 1'000; // '\n#include \"commands/draft.hpp\"\n", true],
    ["char c = '\"';\n#include \"commands/draft.hpp\"\n", true],
    // Not includes.
    ['// #include "commands/draft.hpp"\n', false],
    ['/*\n#include "commands/draft.hpp"\n*/\n', false],
    ['// a note \\\n#include "commands/draft.hpp"\n', false],
    ['const char* s = R"(\n#include "commands/draft.hpp"\n)";\n', false],
    ['const char* s = R"x(")\n#include "commands/draft.hpp"\n)x";\n', false],
    ['const char* s = "\\\n#include \\"commands/draft.hpp\\"";\n', false],
    ['#define NAME(a) #a include "commands/draft.hpp"\n', false],
  ];
  for (const [text, included] of cases) {
    const what = JSON.stringify(text);
    const ran = run({ "state/x.cpp": text }, (src) => {
      assert.equal(compilerIncludes(src, "state/x.cpp").includes(climbs), included, `g++ for ${what}`);
    });
    if (!included) {
      assert.equal(ran.status, 0, `${what}\n${ran.stderr}`);
      continue;
    }
    assert.equal(ran.status, 1, what);
    assert.match(ran.stderr, /^check-floors: state\/x\.cpp \(state\) includes ["<]commands\/draft\.hpp[">], commands\/draft\.hpp on the higher floor commands$/m, what);
  }
});

test("an include whose name a macro makes cannot be judged and fails", () => {
  const text = '#define DRAFT "commands/draft.hpp"\n#include DRAFT // the draft\n';
  const ran = run({ "state/x.cpp": text }, (src) => {
    assert.ok(compilerIncludes(src, "state/x.cpp").includes("commands/draft.hpp"));
  });
  assert.equal(ran.status, 1);
  assert.match(ran.stderr, /^check-floors: state\/x\.cpp includes a name made by a macro \(DRAFT\); the check cannot tell its floor$/m);
});

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
