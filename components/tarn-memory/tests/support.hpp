// Test helpers: the shared scratch folder and environment guard, and the sqlite3 command-line
// shell as an independent reader of the database files.
#pragma once

#include "scratch.hpp"

namespace tarn::memory_store::testing {

using tarn::test::EnvGuard;
using tarn::test::TempDir;
using tarn::test::sqlite_cli;

} // namespace tarn::memory_store::testing
