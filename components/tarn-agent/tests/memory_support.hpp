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

inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char c : s)
      out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string out;
  if (FILE* p =
          ::popen(("sqlite3 " + quote(db.string()) + " " + quote(sql) + " 2>&1").c_str(), "r")) {
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
      out.append(buf.data(), n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// A tool context on a scratch workspace whose memory store is a fresh tarn.db.
class MemoryFixture {
public:
  MemoryFixture() : context_(tmp_.path().string()) {
    context_.memory.emplace(std::move(memory_store::migrate(db()).value()));
  }
  std::filesystem::path db() const { return tmp_.path() / "tarn.db"; }
  ToolContext& memory() { return context_; }
  memory_store::MemoryStore& store() { return *context_.memory; }
  std::string sql(const std::string& q) const { return sqlite_cli(db(), q); }

private:
  test::TempDir tmp_;
  ToolContext context_;
};

} // namespace tarn::agent::testing
