/*
 * Carries one agent request from its arguments to the final reply. run_agent builds the
 * conversation, the gateway settings and the tool context, adds recalled memory, may ask the model
 * for a thinking pass, runs the step loop, and under autopilot lets a critic ask for one revision
 * before the outcome goes to memory. The text builders before it join fixed texts with their
 * arguments and keep no state. The steps share one conversation vector that grows in place, so
 * their order matters: blocks inserted after the loop has started would come too late for its
 * first request.
 */
#include "tarn/agent/run.hpp"

#include "tarn/agent/gateway.hpp"
#include "tarn/agent/loop.hpp"
#include "tarn/agent/prompt_memory.hpp"
#include "tarn/agent/run_texts.hpp"
#include "tarn/agent/tools/knowledge_tools.hpp"
#include "tarn/browser/tools.hpp"
#include "tarn/mcp/config.hpp"
#include "tarn/mcp/registry.hpp"
#include "tarn/mcp/trust.hpp"
#include "tarn/nul_text.hpp"

namespace tarn::agent {

// The quoted names are the JSON keys, so renaming one changes the input format. A maxHistoryChars
// of 0 stands for 24000; run_agent makes that substitution.
const json::RecordSpec<AgentRunArgs>& record_spec(json::Tag<AgentRunArgs>) {
  // Built on the first call and kept until the program ends, which is what makes returning a
  // reference valid.
  static const auto spec = json::RecordSpec<AgentRunArgs>("AgentRunArgs")
                               .required("gatewayUrl", &AgentRunArgs::gateway_url)
                               .with_default("accessKey", &AgentRunArgs::access_key)
                               .with_default("userToken", &AgentRunArgs::user_token)
                               .with_default("deviceId", &AgentRunArgs::device_id)
                               .required("model", &AgentRunArgs::model)
                               .required("workspaceRoot", &AgentRunArgs::workspace_root)
                               .required("messages", &AgentRunArgs::messages)
                               .optional("browserExe", &AgentRunArgs::browser_exe)
                               .with_default("maxHistoryChars", &AgentRunArgs::max_history_chars)
                               .with_default("autopilot", &AgentRunArgs::autopilot)
                               .with_default("sagStandard", &AgentRunArgs::sag_standard)
                               .with_default("browserHeaded", &AgentRunArgs::browser_headed);
  return spec;
}

namespace {

Role map_role(std::string_view role) {
  if (role == "system")
    return Role::system;
  if (role == "assistant")
    return Role::assistant;
  if (role == "tool")
    return Role::tool;
  // An unknown or empty role, or another spelling such as "System", is treated as the user's;
  // there is no error path.
  return Role::user;
}

// Counts UTF-8 characters by leaving out continuation bytes, whose top two bits are 10. For "é",
// the bytes C3 A9, C3 is counted and A9 masks to 80 and is not, which gives 1.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80;
  return n;
}

} // namespace

std::vector<Message> assemble_conversation(const std::vector<AgentMessageArg>& messages,
                                           std::string_view workspace_root) {
  std::vector<Message> conversation;
  conversation.reserve(messages.size() + 1);
  // A leading system message from the caller replaces the default prompt, and the workspace line
  // is then left out too. Only the first message is looked at, so a system message further down
  // does not prevent the default.
  if (messages.empty() || messages.front().role != "system") {
    std::string system(texts::kSystemPrompt);
    if (!workspace_root.empty()) {
      system += texts::kWorkspaceLineHead;
      system += workspace_root;
      system += texts::kWorkspaceLineTail;
    }
    conversation.push_back(Message{Role::system, std::move(system), {}, std::nullopt});
  }
  for (const auto& m : messages)
    conversation.push_back(Message{map_role(m.role), m.content, {}, std::nullopt});
  return conversation;
}

// Finds the newest user message by walking backwards. The result is a copy, so it stays valid when
// later inserts move the conversation's storage. It is empty both when there is no user message
// and when the newest one has no text.
std::string take_task(const std::vector<Message>& conversation) {
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it)
    if (it->role == Role::user)
      return it->content;
  return {};
}

// Keeps the main system prompt at index 0: blocks go in right behind it, or at the front when the
// conversation is empty or starts with another role.
std::size_t insertion_position(const std::vector<Message>& conversation) {
  return !conversation.empty() && conversation.front().role == Role::system ? 1 : 0;
}

// The position does not advance between calls, so a later block lands ahead of earlier ones:
// inserting A and then B gives prompt, B, A.
void insert_block(std::vector<Message>& conversation, std::string content) {
  const auto pos = static_cast<std::ptrdiff_t>(insertion_position(conversation));
  conversation.insert(conversation.begin() + pos,
                      Message{Role::system, std::move(content), {}, std::nullopt});
}

std::vector<ToolSchema> builtin_tool_schemas() {
  auto prop = [](std::string_view type, std::string_view description) {
    return json::Value{{"type", std::string(type)}, {"description", std::string(description)}};
  };
  json::Value semantic_props = json::Value::object();
  semantic_props["query"] = prop("string", texts::kSemanticQueryDescription);
  semantic_props["max_results"] = prop("integer", texts::kSemanticMaxResultsDescription);
  json::Value semantic = json::Value::object();
  semantic["type"] = "object";
  semantic["properties"] = std::move(semantic_props);
  semantic["required"] = json::Value::array();
  // max_results is described but not listed here, so the model may leave it out.
  semantic["required"].push_back("query");

  std::vector<ToolSchema> list;
  list.push_back(ToolSchema{"semantic_search", std::string(texts::kSemanticSearchDescription),
                            std::move(semantic)});
  for (auto& def : browser::browser_tool_definitions())
    list.push_back(
        ToolSchema{std::move(def.name), std::move(def.description), std::move(def.parameters)});
  return list;
}

// Each skill adds the lens head, its name, a newline, its trimmed body and a blank line. The
// trimming keeps the spacing even, whatever white space a body has at its ends.
std::string thinking_prompt(const std::vector<Skill>& skills) {
  std::string prompt(texts::kThinkingPrompt);
  for (const auto& skill : skills) {
    prompt += texts::kLensHead;
    prompt += skill.name;
    prompt += '\n';
    prompt += trim_white_space(skill.body);
    prompt += "\n\n";
  }
  return prompt;
}

// The bracket closed here has to be opened by the head text. Two skills "a" and "b" give the head,
// then "a, b]", a newline and the trimmed answer.
std::string thinking_message(const std::vector<Skill>& skills, std::string_view answer) {
  std::string text(texts::kThinkingHead);
  for (std::size_t i = 0; i < skills.size(); ++i) {
    if (i)
      text += ", ";
    text += skills[i].name;
  }
  text += "]\n";
  text += trim_white_space(answer);
  return text;
}

// The length threshold is in characters, not bytes, so accented text has to be as long as plain
// ASCII text to qualify. An empty skill list also rules the pass out, since the prompt would have
// no lens to apply.
bool thinking_applies(const std::vector<Message>& conversation, const std::vector<Skill>& skills,
                      std::string_view task) {
  bool has_user = false;
  for (const auto& m : conversation)
    has_user = has_user || m.role == Role::user;
  return has_user && !skills.empty() && scalar_count(task) >= kThinkingMinChars;
}

std::string critic_system_prompt(const std::vector<CriticCriterion>& criteria) {
  std::string prompt(texts::kCriticPrompt);
  prompt += texts::kCriticCriteriaHead;
  for (const auto& c : criteria) {
    prompt += "- ";
    prompt += c.name;
    prompt += ": ";
    prompt += trim_white_space(c.question);
    prompt += '\n';
  }
  return prompt;
}

std::string critic_review_text(std::string_view task, std::string_view draft) {
  std::string text(texts::kReviewTaskHead);
  text += task;
  text += texts::kReviewDraftHead;
  text += draft;
  return text;
}

// The first issue follows the head directly and the bullet is written only between issues, so the
// issues "a" and "b" give the head, "a", a newline and "- b". The caller passes a list that is not
// empty.
std::string revision_request_text(const std::vector<std::string>& issues) {
  std::string text(texts::kRevisionHead);
  for (std::size_t i = 0; i < issues.size(); ++i) {
    if (i)
      text += "\n- ";
    text += issues[i];
  }
  return text;
}

// Returns the schemas offered to the model and, when servers are started, also leaves their
// registry in the context. The two belong together: a listed server tool needs that registry to be
// run.
std::vector<ToolSchema> build_tool_list(ToolContext& context, bool autopilot,
                                        const RunEnvironment& env) {
  std::vector<ToolSchema> list = builtin_tool_schemas();
  // Workspace specs come back separately because they are merged only if the trust file accepts
  // this root together with the fingerprint of these specs. Without a trust file they are dropped.
  auto [servers, workspace] = mcp::collect_server_specs(context.root, env.mcp_user_dir);
  if (!workspace.empty() && env.trust_file &&
      mcp::is_trusted(*env.trust_file, context.root, mcp::specs_fingerprint(workspace))) {
    // On a name clash the trusted workspace spec replaces the other one.
    for (auto& [name, spec] : workspace)
      servers.insert_or_assign(name, std::move(spec));
  }
  // Outside autopilot no server is started, whatever the configuration says, and the built-in
  // tools are the whole list.
  if (!autopilot || servers.empty())
    return list;
  auto registry = std::make_shared<mcp::McpRegistry>(mcp::McpRegistry::start(servers));
  for (auto& schema : registry->tool_schemas())
    list.push_back(ToolSchema{std::move(schema.name), std::move(schema.description),
                              std::move(schema.parameters)});
  // The registry is published under its mutex and only after its schemas have been collected.
  std::lock_guard lock(context.mcp_mu);
  context.mcp = std::move(registry);
  return list;
}

std::expected<std::string, std::string> run_agent(const AgentRunArgs& args, AgentEventSink& sink,
                                                  const RunEnvironment& env) {
  // The root confines every tool; read cut at a NUL it would be another (wider) folder.
  if (holds_nul(args.workspace_root))
    return std::unexpected(std::string(kPathNulText));
  // 1. Conversation.
  std::vector<Message> conversation = assemble_conversation(args.messages, args.workspace_root);
  // 2. Gateway.
  GatewayConfig gateway{strip_trailing_slashes(args.gateway_url),
                        args.access_key,
                        args.user_token,
                        args.device_id,
                        args.model,
                        make_gateway_client(),
                        nullptr};
  // 3. Tool context; a store that does not open is left out silently.
  ToolContext context(args.workspace_root);
  if (auto store = memory::open())
    context.memory.emplace(std::move(*store));
  context.web_search =
      WebSearchEndpoint{gateway.gateway_url, gateway.access_key, gateway.user_token,
                        gateway.device_id, make_gateway_client()};
  context.gateway = gateway;
  context.semantic = std::make_shared<SemanticAccess>(SemanticAccess{env.semantic});
  context.sag_standard = args.sag_standard;
  context.browser_exe = args.browser_exe;
  context.browser_headed = args.browser_headed;
  // 4. Tools and MCP servers.
  const std::vector<ToolSchema> tools = build_tool_list(context, args.autopilot, env);
  // 5. Task.
  const std::string task = take_task(conversation);
  // 6. Memory blocks.
  if (!task.empty())
    recall_facts(context, task, conversation);
  // Lessons do not depend on the task, so they are recalled under autopilot even when the task is
  // empty.
  if (args.autopilot)
    recall_lessons(context, conversation);
  // 7. Skills and criteria.
  const std::vector<Skill> skills = load_skills(context.root);
  const std::vector<CriticCriterion> criteria =
      args.autopilot ? critic_criteria() : std::vector<CriticCriterion>{};
  // 8. Options; the sink is the caller's.
  AgentConfig config;
  config.max_steps = 16;
  // Zero means "use the default", not "keep no history".
  config.max_history_chars = args.max_history_chars == 0 ? 24000 : args.max_history_chars;
  config.max_revisions = 1;
  config.critic = args.autopilot;
  constexpr bool kThinking = true;
  GatewayCompletion completion(gateway);
  ContextToolExecutor executor(context);
  // Captures the caller's sink by reference, so this callback must not outlive the call.
  const EventSink loop_sink = [&sink](AgentEvent e) { emit_agent_event(sink, e); };
  const TokenCallback no_tokens = [](std::string_view) {};
  // 9. Thinking.
  if (kThinking && thinking_applies(conversation, skills, task)) {
    std::vector<Message> request{Message{Role::system, thinking_prompt(skills), {}, std::nullopt},
                                 Message{Role::user, task, {}, std::nullopt}};
    auto turn = completion.complete(request, {}, no_tokens);
    // A failed thinking call ends the whole run with an error, unlike a failed review further
    // down, which leaves the reply as it is.
    if (!turn)
      return std::unexpected(AgentError{AgentError::Kind::completion, turn.error(), 0}.message());
    // A blank answer adds nothing, so the loop does not see a thinking head with no text behind
    // it.
    if (!trim_white_space(turn->content).empty())
      insert_block(conversation, thinking_message(skills, turn->content));
  }
  // 10. Step loop.
  auto draft = run_agent_loop(conversation, config, tools, completion, executor, loop_sink);
  if (!draft)
    return std::unexpected(draft.error().message());
  std::string reply = std::move(*draft);
  // 11. Review and at most one revision.
  if (config.critic && !criteria.empty()) {
    for (std::size_t review = 0; review < config.max_revisions; ++review) {
      std::vector<Message> request{
          Message{Role::system, critic_system_prompt(criteria), {}, std::nullopt},
          Message{Role::user, critic_review_text(task, reply), {}, std::nullopt}};
      auto turn = completion.complete(request, {}, no_tokens);
      // A failed review call yields a default verdict. Its issue list is empty, so the check below
      // ends the review and the current reply stands.
      CriticVerdict verdict = turn ? parse_critic_verdict(turn->content) : CriticVerdict{};
      emit_agent_event(sink, CritiqueEvent{verdict.pass, verdict.score, verdict.issues});
      // A rejection without issues also stops here, because there would be nothing to put in the
      // revision request.
      if (verdict.pass || verdict.issues.empty())
        break;
      // The draft goes in before the request, so the model sees its own answer followed by the
      // user's objections. The reply is copied because it is still needed if the loop's result
      // replaces it later.
      conversation.push_back(Message{Role::assistant, reply, {}, std::nullopt});
      conversation.push_back(
          Message{Role::user, revision_request_text(verdict.issues), {}, std::nullopt});
      auto revised = run_agent_loop(conversation, config, tools, completion, executor, loop_sink);
      if (!revised)
        return std::unexpected(revised.error().message());
      reply = std::move(*revised);
    }
  }
  // 12. Memory.
  remember_session_summary(context, task, reply);
  {
    // Both sink mutexes are held while its issues and lowest score are read. Code that takes both
    // elsewhere must use this order, issues before score, or the two could deadlock.
    std::lock_guard issues_lock(sink.issues_mu);
    std::lock_guard score_lock(sink.score_mu);
    remember_critic_note(context, task, sink.rejected_issues, sink.lowest_score);
  }
  // 13. The context (MCP servers, browser session, memory connection) is released on return.
  return reply;
}

} // namespace tarn::agent
