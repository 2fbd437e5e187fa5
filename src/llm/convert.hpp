// Request conversion: a request, a conversation and a tool snapshot become a vendor's request body.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "llm/wire.hpp"

namespace tryx::llm {

// The default completion length sent when the request sets none.
inline constexpr std::uint32_t kDefaultMaxTokens = 12800;

// Pure: reads its inputs, returns a new record with stream = false. Never fails.
ChatCompletionRequest convert_request(Vendor vendor, const LlmRequest& request,
                                      const std::vector<LlmMessage>& conversation, const ToolSnapshot& snapshot);

// The vendors accept function names matching ^[a-zA-Z0-9_-]{1,64}$ only, while registered names may hold
// "/" (MCP tools' "namespace/tool"). A safe name is sent as it is; any other gets a stable wire alias
// (unsafe bytes as "_", cut to 55 bytes, then "_" and 8 hex digits of a hash of the full name).
bool is_wire_safe_tool_name(std::string_view name) noexcept;
std::string wire_tool_name(std::string_view name);

// The registered name behind a name the model sent: the snapshot tool whose alias it is, else unchanged.
std::string registered_tool_name(std::string_view wire_name, const ToolSnapshot& snapshot);

}  // namespace tryx::llm
