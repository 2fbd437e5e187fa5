// Session files: an agent's conversation saved as one pretty JSON document and read back.
//
// The document is {"messages": [...], "context": any, "metadata": {"created_at", "updated_at", "message_count"}},
// each message in its tagged form ({"User": {"content": "hi"}}), a tool call's "args" with their numbers as written
// (integers beyond 64 bits, a float's digits, numbers beyond a double's range), which a restore reads back so.
// Saving leaves no half-written file behind: the document goes to a new file beside the target, which then
// replaces the target in one rename (so another hard link to the old file keeps the old content); the new file
// keeps the replaced file's mode and, where the process may set it, its owner, and a new path gets mode 0666 less
// the umask. Only where the directory's permissions refuse a new file is an existing file written in place,
// without that protection. A save also removes what saves of the same target killed mid-write left behind.
// Restoring reads only regular files, of any size, reads and checks the whole file first and changes the agent
// only when everything was read. Whatever a save wrote restores: a save refuses a session nested deeper than a
// restore reads, and a restore refuses a tool call's argument integer too long for Python to read back.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "llm/message.hpp"
#include "react/agent_error.hpp"

namespace tryx::agent {

// The deepest nesting of arrays and objects a session file may have: a restore refuses deeper text ("recursion
// limit exceeded"), so a save refuses, before anything is written, a session it would write deeper.
inline constexpr std::size_t kSessionFileMaxDepth = kMaxJsonDepth;

// How a save or a restore takes the agent's context lock and does the work that needs no lock. The conversation
// is copied (a save) or put in place (a restore) under the lock; the file is written or read, and a replaced
// conversation freed, outside it, so that a large file holds up no other user of the agent.
struct SessionSteps {
  // Runs `step` with the agent's context lock held.
  std::function<void(Agent& agent, const std::function<void()>& step)> under_context_lock;
  // Runs `work`, which takes no lock.
  std::function<void(const std::function<void()>& work)> outside_lock;
};

// Takes the context lock as it comes and does all the work on the calling thread.
const SessionSteps& plain_session_steps();

// Saves the agent's context to the path as a session file. The path is used as given; a link is followed, so the
// file it names is replaced and the link stays. Failures are AgentError::Session with the system's text followed
// by the path ("No such file or directory (os error 2): '/no/dir/s.json'"); on failure the file at the path is
// left as it was, except after a write in place. The context is not changed.
Result<void, react::AgentError> save_session_file(Agent& agent, const std::string& path,
                                                  const SessionSteps& steps = plain_session_steps());

// Restores a session file into the agent's context: messages, session context and time stamps from the file, the
// message count recounted from the messages. The whole file is read and checked first; anything but a regular
// file is refused unread ("not a regular file"). Failures name the path as a save's do, and leave the context
// exactly as it was.
Result<void, react::AgentError> load_session_file(Agent& agent, const std::string& path,
                                                  const SessionSteps& steps = plain_session_steps());

// The document of a context: pretty JSON with a two-space indent, no line feed at the end.
std::string session_document(const llm::Context& context);

// Reads a document. Errors read "<message> at line L column C" with the place where reading stopped
// ("missing field `updated_at` at line 9 column 3", "unknown variant `user`, expected one of ..."). A number
// beyond a double's range is read only in a tool call's "args" (kept as written); elsewhere it is refused as
// parse_json refuses it.
Result<llm::Context, std::string> parse_session_document(std::string_view text);

// The tagged form of one message with its fields as members, keys sorted: {"ToolResult": {"content": ...,
// "tool_call_id": ...}}.
JsonValue tagged_message(const llm::LlmMessage& message);

// The messages in their tagged form (keys sorted, as above) as one compact JSON array, a tool call's arguments
// with their numbers as written.
std::string tagged_messages_text(const std::vector<llm::LlmMessage>& messages);

}  // namespace tryx::agent
