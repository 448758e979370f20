// Test helpers: the shared scratch folder and environment guard, and the sqlite3 command-line
// shell as an independent reader of the database files.
#pragma once

#include "scratch.hpp"

namespace tarn::memory::testing {

using tarn::test::EnvGuard;
using tarn::test::sqlite_cli;
using tarn::test::TempDir;

} // namespace tarn::memory::testing
