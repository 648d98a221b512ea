// Which accelerators are accepted, how they are spelled, and their labels.
#include <gtest/gtest.h>

#include "app/accelerator.hpp"
#include "app/shortcut.hpp"

using namespace talvio::desktop;

namespace {

struct Case {
  const char* accelerator;
  const char* expected;  // "ok", or the error message
};

// These texts are compared in full with the message of the error, so a change of wording there has
// to be made here too.
const char* kReserved = "the system and most apps use this shortcut";
const char* kNeedsModifier = "a shortcut needs Cmd, Ctrl or Alt, unless it is a function key";

TEST(ValidateShortcut, AcceptsAndRefusesByTheRules) {
  // Near neighbours mark the edges of the rules. F24 passes and F25 does not. Shift alone is not
  // enough for KeyK, though function keys need no modifier at all. Alt+F4 is reserved but Alt+F5
  // is free. Control+Alt+KeyK is reserved, and adding Super makes it acceptable.
  const Case cases[] = {
      {"CommandOrControl+D", "ok"},
      {"F5", "ok"},
      {"F24", "ok"},
      {"F25", "not a shortcut: F25 cannot be registered on this system"},
      {"Shift+F35", "not a shortcut: F35 cannot be registered on this system"},
      {"KeyK", kNeedsModifier},
      {"Shift+KeyK", kNeedsModifier},
      {"Escape", kNeedsModifier},
      {"Control+KeyC", kReserved},
      {"Control+Space", kReserved},
      {"Control+Tab", kReserved},
      {"Control+Shift+KeyZ", kReserved},
      {"Alt+Tab", kReserved},
      {"Alt+F4", kReserved},
      {"Control+Shift+KeyC", "ok"},
      {"Control+Home", kReserved},
      {"Alt+ArrowUp", kReserved},
      {"Control+Alt+Home", "ok"},
      {"Shift+Control+Alt+Home", "ok"},
      {"Alt+KeyK", kReserved},
      {"Alt+Shift+KeyK", kReserved},
      {"Control+Alt+KeyK", kReserved},
      {"Control+Alt+Shift+KeyK", kReserved},
      {"Control+KeyK", "ok"},
      {"Super+KeyK", "ok"},
      {"Control+Alt+Super+KeyK", "ok"},
      {"Control+Escape", "ok"},
      {"Alt+F5", "ok"},
      {"Alt+Numpad5", kReserved},
      {"Control+Numpad5", "ok"},
      {"Control+Shift+KeyS", "ok"},
      {"Control+KeyS", kReserved},
  };
  for (const auto& c : cases) {
    auto result = validate_shortcut(c.accelerator);
    // Folds both outcomes into one string, so a row fails just the same when a shortcut is wrongly
    // accepted, wrongly refused or refused for another reason.
    const std::string got = result.ok() ? "ok" : result.error().message();
    EXPECT_EQ(got, c.expected) << c.accelerator;
  }
}

TEST(ValidateShortcut, ParseFailuresAreInvalidWithTheParsersReason) {
  // In order: no text, no key after the plus, an empty part between two pluses, an unknown word, a
  // key ahead of its modifier, and two keys.
  for (const char* text : {"", "Control+", "Control++D", "Control+Banana", "KeyD+Control", "KeyA+KeyB"}) {
    auto result = validate_shortcut(text);
    ASSERT_FALSE(result.ok()) << text;
    EXPECT_EQ(result.error().kind, talvio::desktop::ShortcutError::Kind::Invalid) << text;
    EXPECT_EQ(result.error().message().rfind("not a shortcut: ", 0), 0u) << text;
  }
}

TEST(ParseAccelerator, ModifierWordsAndShortKeyFormsMeanTheSameShortcut) {
  // CommandOrControl and its variants stand for Control here, in any letter case, and a bare "D"
  // means KeyD.
  const char* same_as_ctrl_d[] = {"CommandOrControl+D", "CmdOrCtrl+KeyD", "cmdorcontrol+d", "CommandOrCtrl+keyd",
                                  "CTRL+D", "control+KeyD"};
  for (const char* text : same_as_ctrl_d) EXPECT_TRUE(same_shortcut(text, "Control+KeyD")) << text;
  // Command or Cmd on its own is Super, unlike CommandOrControl, which is Control. Option is Alt,
  // and Up and 5 are short for ArrowUp and Digit5.
  EXPECT_TRUE(same_shortcut("Option+Cmd+Up", "Alt+Super+ArrowUp"));
  EXPECT_TRUE(same_shortcut("Command+Shift+5", "Super+Shift+Digit5"));
  EXPECT_FALSE(same_shortcut("Control+KeyD", "Control+Shift+KeyD"));
  // Text that does not parse makes the comparison false instead of raising an error.
  EXPECT_FALSE(same_shortcut("Control+KeyD", "not a key"));
  // The modifiers are given out of order and Esc in its short form, to show that the text is
  // rebuilt from the parsed shortcut: Control, Alt, Shift, Super, then the full key name.
  auto parsed = parse_accelerator("Shift+Alt+Ctrl+Super+Esc");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(accelerator_text(*parsed), "Control+Alt+Shift+Super+Escape");
}

TEST(ShortcutLabel, FixedModifierOrderAndKeyNames) {
  // Labels do not depend on the rules for acceptance: Control+Space is reserved and still gets
  // one. Text that cannot be parsed, such as Hyper+Q with its unknown modifier, comes back
  // unchanged, and empty text stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"CommandOrControl+D", "Ctrl+D"},
      {"Control+Shift+Super+ArrowUp", "Ctrl+Shift+Win+\u2191"},
      {"Control+Alt+Shift+Super+Digit5", "Ctrl+Alt+Shift+Win+5"},
      {"Super+Shift+Alt+Control+Slash", "Ctrl+Alt+Shift+Win+/"},
      {"Control+Backquote", "Ctrl+`"},
      {"Alt+Shift+F5", "Alt+Shift+F5"},
      {"Control+Space", "Ctrl+Space"},
      {"Control+Numpad1", "Ctrl+Numpad1"},
      {"Control+ArrowLeft", "Ctrl+\u2190"},
      {"Hyper+Q", "Hyper+Q"},
      {"", ""},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(shortcut_label(text), label) << text;
}

}  // namespace
