// The pieces of a chat run that need no gateway: argument decoding, the conversation, the insert
// position, the built-in tool definitions and the pre-pass, critic and revision texts.
#include "tarn/agent/run.hpp"

#include <gtest/gtest.h>

#include "tarn/agent/run_texts.hpp"
#include "tarn/json/read.hpp"
#include "tarn/json/write.hpp"

namespace tarn::agent {
namespace {

// Checks the steps of a chat run that need no gateway: decoding its arguments, building the
// conversation, inserting blocks, and composing the thinking, critic and revision texts. msgs()
// makes role and content pairs from literals; assemble_conversation turns them into typed messages
// headed by a system message, and take_task picks the task out of those. Later steps depend on
// that leading message, since blocks are placed relative to it. Much of the Vietnamese wording is
// compared literally, so a change to it has to be repeated here.
std::vector<AgentMessageArg> msgs(std::initializer_list<std::pair<const char*, const char*>> l) {
  std::vector<AgentMessageArg> out;
  for (auto [r, c] : l)
    out.push_back({r, c});
  return out;
}

TEST(AgentRunArgs, DefaultsAndRefusals) {
  // browserExe may be null, and members left out fall back to an empty string, 0 or false.
  // workspaceRoot may be empty but, as the last refused text shows, not absent.
  auto ok = json::from_text<AgentRunArgs>(
      R"({"gatewayUrl":"g","model":"m","workspaceRoot":"","messages":[],"browserExe":null})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_key, "");
  EXPECT_EQ(ok->max_history_chars, 0u);
  EXPECT_FALSE(ok->browser_exe);
  EXPECT_FALSE(ok->autopilot);
  // In order: a negative size, a fractional size, a message without a role, a repeated member and
  // a missing workspaceRoot.
  for (
      const char* bad : {
          R"({"gatewayUrl":"g","model":"m","workspaceRoot":"","messages":[],"maxHistoryChars":-1})",
          R"({"gatewayUrl":"g","model":"m","workspaceRoot":"","messages":[],"maxHistoryChars":1.5})",
          R"({"gatewayUrl":"g","model":"m","workspaceRoot":"","messages":[{"content":"x"}]})",
          R"({"gatewayUrl":"g","model":"m","model":"n","workspaceRoot":"","messages":[]})",
          R"({"gatewayUrl":"g","model":"m","messages":[]})",
      })
    EXPECT_FALSE(json::from_text<AgentRunArgs>(bad)) << bad;
}

TEST(AssembleConversation, SystemPromptWorkspaceLineAndRoles) {
  auto c = assemble_conversation(msgs({{"user", "hi"}}), "D:\\proj");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].role, Role::system);
  EXPECT_EQ(c[0].content, std::string(texts::kSystemPrompt) +
                              "\nWorkspace hiện tại: D:\\proj — path tương đối resolve từ đây.");
  EXPECT_EQ(take_task(c), "hi");

  // An empty workspace adds nothing, not even the newline before the workspace line, so the
  // content equals the bare prompt.
  auto bare = assemble_conversation(msgs({{"user", "hi"}}), "");
  EXPECT_TRUE(bare[0].content.ends_with("làm."));
  EXPECT_EQ(bare[0].content, texts::kSystemPrompt);

  // Only the exact role text "system" counts; other texts become user.
  auto mapped = assemble_conversation(
      msgs({{"System", "s"}, {"tool", "t"}, {"assistant", "a"}, {"USER", "u"}}), "/w");
  // "tool" and "assistant" keep their roles; "System" differs in case and so counts as user. As
  // none of the four is then a system message, the built-in prompt is put in front, which makes
  // five.
  ASSERT_EQ(mapped.size(), 5u);
  EXPECT_EQ(mapped[1].role, Role::user);
  EXPECT_EQ(mapped[2].role, Role::tool);
  // The arguments have only a role and a content, so there is no call id to carry over.
  EXPECT_FALSE(mapped[2].tool_call_id);
  EXPECT_EQ(mapped[3].role, Role::assistant);
  EXPECT_EQ(mapped[4].role, Role::user);
  // Roles are mapped by now, so the text sent as "USER" qualifies. "s" became a user message as
  // well, but the last one wins.
  EXPECT_EQ(take_task(mapped), "u");

  // The caller's own system message replaces the built-in prompt, and the workspace line is not
  // added to it either, although a workspace is given.
  auto own = assemble_conversation(msgs({{"system", "mine"}, {"user", "a"}}), "/w");
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].content, "mine");

  // Without a user message the task is empty; this is not an error.
  EXPECT_EQ(take_task(assemble_conversation(msgs({{"assistant", "b"}}), "")), "");
  EXPECT_EQ(take_task(assemble_conversation(
                msgs({{"user", "a"}, {"assistant", "b"}, {"user", "c"}}), "")),
            "c");
}

TEST(AssembleConversation, LaterInsertionsComeFirst) {
  auto c = assemble_conversation(msgs({{"user", "x"}}), "/w");
  // Each block goes directly behind the leading system message and pushes earlier blocks down.
  // Whoever inserts last therefore stands first, so changing the order of the calls changes the
  // prompt.
  insert_block(c, "facts");
  insert_block(c, "lessons");
  insert_block(c, "thinking");
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[1].content, "thinking");
  EXPECT_EQ(c[2].content, "lessons");
  EXPECT_EQ(c[3].content, "facts");
  EXPECT_EQ(c[4].content, "x");

  // Without a leading system message blocks go to the front.
  std::vector<Message> none{Message{Role::user, "x", {}, std::nullopt}};
  insert_block(none, "facts");
  EXPECT_EQ(none[0].content, "facts");
}

TEST(BuiltinTools, SixDefinitionsInOrder) {
  auto tools = builtin_tool_schemas();
  ASSERT_EQ(tools.size(), 6u);
  EXPECT_EQ(tools[0].name, "semantic_search");
  EXPECT_EQ(tools[0].description,
            "Tìm code theo ý nghĩa trong project — mô tả bằng lời, trả về các đoạn code liên "
            "quan. Dùng khi tìm theo từ khóa không đủ.");
  // Compared as parsed JSON, so layout doesn't matter. The raw strings need the j delimiter
  // because the descriptions contain a closing parenthesis followed by a quote, which would end a
  // plain raw string early.
  EXPECT_EQ(tools[0].parameters,
            *json::parse(R"j({"type":"object","properties":{"query":{"type":"string",)j"
                         R"j("description":"Mô tả điều cần tìm (câu tự nhiên)"},)j"
                         R"j("max_results":{"type":"integer",)j"
                         R"j("description":"Số kết quả tối đa (mặc định 12)"}},)j"
                         R"j("required":["query"]})j"));
  std::vector<std::string> names;
  for (const auto& t : tools)
    names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"semantic_search", "browser_open", "browser_snapshot",
                                             "browser_click", "browser_type", "browser_console"}));
  // browser_snapshot leaves the required member out altogether instead of giving an empty list.
  EXPECT_FALSE(tools[2].parameters.contains("required"));
  EXPECT_EQ(tools[5].parameters, *json::parse(R"({"type":"object","properties":{}})"));
}

TEST(RunTexts, ThinkingCriticAndRevision) {
  // The bodies are trimmed, and the second one starts with U+3000, the ideographic space. A trim
  // that knows only ASCII blanks would fail here.
  const std::vector<Skill> skills{{"one", "  body one\n"}, {"two", "\u3000b2"}};
  EXPECT_EQ(thinking_prompt(skills),
            std::string(texts::kThinkingPrompt) +
                "## Lăng kính: one\nbody one\n\n## Lăng kính: two\nb2\n\n");
  EXPECT_EQ(thinking_message(skills, " \n plan \n"),
            "[Suy nghĩ nội bộ — đã áp dụng kỹ năng: one, two]\nplan");

  std::vector<Message> c{Message{Role::system, "s", {}, std::nullopt},
                         Message{Role::user, "t", {}, std::nullopt}};
  // The limit is inclusive: 39 characters are too few and 40 are enough. The accented case below
  // has 37 + 2 * 3 = 43 bytes, so counting bytes would wrongly let it through.
  EXPECT_FALSE(thinking_applies(c, skills, std::string(39, 'x')));
  EXPECT_TRUE(thinking_applies(c, skills, std::string(40, 'x')));
  // Characters, not bytes: 39 of them in more than 40 bytes.
  EXPECT_FALSE(thinking_applies(c, skills, std::string(37, 'x') + "ếệ"));
  EXPECT_FALSE(thinking_applies(c, {}, std::string(40, 'x')));
  // Removes the user message, so only the system message is left. The pass must then not apply,
  // even though the skills and the length would allow it.
  c.pop_back();
  EXPECT_FALSE(thinking_applies(c, skills, std::string(40, 'x')));

  // The questions are trimmed and each line ends with a newline, the last one too. The revision
  // request below ends without one.
  EXPECT_EQ(critic_system_prompt({{"A", " q1 "}, {"B", "q2"}}),
            std::string(texts::kCriticPrompt) + "\n\n## Tiêu chí\n- A: q1\n- B: q2\n");
  EXPECT_EQ(critic_review_text("task", "draft"), "## Nhiệm vụ\ntask\n\n## Bản nháp\ndraft");
  EXPECT_EQ(revision_request_text({"a", "b"}),
            "Bản nháp bị critic từ chối — sửa rồi trả lời lại:\n- a\n- b");
}

} // namespace
} // namespace tarn::agent
