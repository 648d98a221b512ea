// The store tests' temporary folder.
#pragma once

#include "testing/temp_folder.hpp"

namespace talvio::test {

using TempDir = talvio::testing::TempFolder;

}  // namespace talvio::test
