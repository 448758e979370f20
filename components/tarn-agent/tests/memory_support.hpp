// A real memory database file in a scratch folder, opened as a run's locked store, with the
// sqlite3 shell as an outside reader.
#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "scratch.hpp"
#include "tarn/agent/tool_context.hpp"
#include "tarn/memory/operations.hpp"
#include "tarn/memory/store.hpp"

namespace tarn::agent::testing {

using tarn::test::sqlite_cli;

// A tool context on a scratch workspace whose memory store is a fresh tarn.db.
class MemoryFixture {
public:
  MemoryFixture() : context_(tmp_.path().string()) {
    context_.memory.emplace(std::move(memory::migrate(db()).value()));
  }
  std::filesystem::path db() const { return tmp_.path() / "tarn.db"; }
  ToolContext& memory() { return context_; }
  memory::MemoryStore& store() { return *context_.memory; }
  std::string sql(const std::string& q) const { return sqlite_cli(db(), q); }

private:
  test::TempDir tmp_;
  ToolContext context_;
};

} // namespace tarn::agent::testing
