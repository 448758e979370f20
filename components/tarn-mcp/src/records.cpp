/*
 * Ties the MCP message structs to their JSON field names and renders a tool result as plain text.
 * The JSON code picks a record_spec overload by its tag type. Each builds its table once, in a
 * function-local static, so the returned reference stays valid. A missing required field fails the
 * decoding, a missing default one does not.
 */
#include "tarn/mcp/records.hpp"

namespace tarn::mcp {

// Joins the items with line feeds and shows one without text as its type in brackets. Text "a", an
// image and text "b" give three lines: a, [image], b.
std::string CallToolResult::text() const {
  std::string out;
  for (const auto& item : content) {
    // An item with neither text nor type adds nothing, not even a separator.
    if (!item.text && item.type.empty())
      continue;
    // The test looks at the output so far, so an empty text in front leaves no blank line.
    if (!out.empty())
      out += '\n';
    if (item.text)
      out += *item.text;
    else
      out += "[" + item.type + "]";
  }
  return out;
}

const json::RecordSpec<Implementation>& record_spec(json::Tag<Implementation>) {
  using R = Implementation;
  static const auto spec = json::RecordSpec<R>("Implementation")
                               .required("name", &R::name)
                               .required("version", &R::version);
  return spec;
}

const json::RecordSpec<Tool>& record_spec(json::Tag<Tool>) {
  using R = Tool;
  static const auto spec = json::RecordSpec<R>("Tool")
                               .required("name", &R::name)
                               .with_default("description", &R::description)
                               .with_default("inputSchema", &R::input_schema);
  return spec;
}

const json::RecordSpec<Content>& record_spec(json::Tag<Content>) {
  using R = Content;
  static const auto spec =
      json::RecordSpec<R>("Content").with_default("type", &R::type).with_default("text", &R::text);
  return spec;
}

const json::RecordSpec<RpcError>& record_spec(json::Tag<RpcError>) {
  using R = RpcError;
  // An error object lacking its code or message makes the whole response unreadable, and request
  // then skips that line.
  static const auto spec = json::RecordSpec<R>("RpcError")
                               .required("code", &R::code)
                               .required("message", &R::message)
                               .with_default("data", &R::data);
  return spec;
}

const json::RecordSpec<Response>& record_spec(json::Tag<Response>) {
  using R = Response;
  // With no field required, a server's own notification decodes too; it is its missing id that
  // makes request pass over it.
  static const auto spec = json::RecordSpec<R>("Response")
                               .with_default("id", &R::id)
                               .with_default("result", &R::result)
                               .with_default("error", &R::error);
  return spec;
}

const json::RecordSpec<InitializeResult>& record_spec(json::Tag<InitializeResult>) {
  using R = InitializeResult;
  // serverInfo may be absent, but one that is present needs both name and version.
  static const auto spec = json::RecordSpec<R>("InitializeResult")
                               .with_default("protocolVersion", &R::protocol_version)
                               .with_default("serverInfo", &R::server_info);
  return spec;
}

const json::RecordSpec<ListToolsResult>& record_spec(json::Tag<ListToolsResult>) {
  static const auto spec = json::RecordSpec<ListToolsResult>("ListToolsResult")
                               .with_default("tools", &ListToolsResult::tools);
  return spec;
}

const json::RecordSpec<CallToolResult>& record_spec(json::Tag<CallToolResult>) {
  using R = CallToolResult;
  static const auto spec = json::RecordSpec<R>("CallToolResult")
                               .with_default("content", &R::content)
                               .with_default("isError", &R::is_error);
  return spec;
}

} // namespace tarn::mcp
