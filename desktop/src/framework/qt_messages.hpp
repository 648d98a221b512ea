// Qt's own messages while the program runs. Installed before the
// application object exists, so that it sees every message Qt writes:
//   - a fatal message while the program is still starting (no platform
//     plugin, a bad QT_QPA_PLATFORM, a display that is gone) becomes the one
//     line "talvio: the app could not start: {}" and exit code 1, instead of
//     Qt's abort;
//   - Qt's reports and the web engine's chatter (its start-up report on the
//     graphics set-up, warnings meant for developers) stay off the user's
//     terminal, unless Qt's own logging switches (QT_LOGGING_RULES,
//     QT_MESSAGE_PATTERN) ask for them. Critical messages always show.
// The program's own "talvio: " lines do not pass through here and stay.
#pragma once

namespace talvio::framework {

void install_qt_message_handler();
// Called once the event loop runs: a fatal message from then on is Qt's
// own (it ends the process as Qt ends it).
void end_start_up();

}  // namespace talvio::framework
