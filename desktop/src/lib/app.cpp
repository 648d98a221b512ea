// The application handle is header-only; this unit anchors it in the library.
#include "lib/app.hpp"
