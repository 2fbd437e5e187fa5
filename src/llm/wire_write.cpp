// Writing the chat-completion records: request bodies per vendor and the logged form of a response.
#include <stdexcept>

#include "llm/json_write.hpp"
#include "llm/wire.hpp"

namespace tryx::llm {
namespace jw = json_write;
namespace {

// Members that are absent are left out altogether, unlike in write_chat_message, which writes them
// as null. The one `first` flag goes through all the key calls of this object, so the separators
// come out right whichever optional members are present.
void write_message(std::string& out, const ChatRequestMessage& m) {
  bool first = true;
  out += '{';
  jw::key(out, "role", first);
  jw::string(out, m.role);
  // Presence alone decides: content that is set but empty is still written, as an empty string.
  if (m.content) {
    jw::key(out, "content", first);
    jw::string(out, *m.content);
  }
  if (m.tool_call_id) {
    jw::key(out, "tool_call_id", first);
    jw::string(out, *m.tool_call_id);
  }
  if (m.tool_calls) {
    jw::key(out, "tool_calls", first);
    out += '[';
    for (std::size_t i = 0; i < m.tool_calls->size(); ++i) {
      const auto& call = (*m.tool_calls)[i];
      if (i) out += ',';
      // The members of a call are all required, so their commas can be part of the literals and no
      // `first` flag is needed.
      out += "{\"id\":";
      jw::string(out, call.id);
      out += ",\"type\":";
      jw::string(out, call.type);
      out += ",\"function\":{\"name\":";
      jw::string(out, call.function.name);
      out += ",\"arguments\":";
      // The arguments are a string that itself holds JSON text, so they go out quoted and escaped:
      // {"a":1} becomes "{\"a\":1}", not a nested object.
      jw::string(out, call.function.arguments);
      out += "}}";
    }
    out += ']';
  }
  out += '}';
}

// Null for absent; the value otherwise.
template <class T, class F>
void nullable(std::string& out, const std::optional<T>& v, F&& write) {
  // The callback gets the contained value, not the optional, and appends to the `out` it captured.
  // It runs at most once.
  if (v) {
    write(*v);
  } else {
    out += "null";
  }
}

void write_opt_string(std::string& out, const std::optional<std::string>& v) {
  nullable(out, v, [&](const std::string& s) { jw::string(out, s); });
}

void write_opt_u32(std::string& out, const std::optional<std::uint32_t>& v) {
  nullable(out, v, [&](std::uint32_t n) { jw::u64(out, n); });
}

// Both members may be null here, whereas write_message takes the name and arguments of a request's
// call as plain strings.
void write_function_call(std::string& out, const FunctionCall& f) {
  out += "{\"name\":";
  write_opt_string(out, f.name);
  out += ",\"arguments\":";
  write_opt_string(out, f.arguments);
  out += '}';
}

// A type of its own, so that the catch in log_response_json takes this case alone and lets other
// exceptions, such as a failed allocation, pass to its caller.
struct ExtraNotObject : std::runtime_error {
  ExtraNotObject() : std::runtime_error("extra") {}
};

// Throws ExtraNotObject when `extra` is neither an object nor null. By then part of the message is
// already in `out`, so a caller that catches it must discard the text.
void write_chat_message(std::string& out, const ChatMessage& m) {
  out += "{\"role\":";
  jw::string(out, m.role);
  out += ",\"content\":";
  write_opt_string(out, m.content);
  out += ",\"tool_calls\":";
  // Absent calls give null, while a list that is present but empty gives [].
  nullable(out, m.tool_calls, [&](const std::vector<ToolCall>& calls) {
    out += '[';
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (i) out += ',';
      out += "{\"id\":";
      jw::string(out, calls[i].id);
      out += ",\"type\":";
      jw::string(out, calls[i].type);
      out += ",\"function\":";
      write_function_call(out, calls[i].function);
      out += '}';
    }
    out += ']';
  });
  out += ",\"function_call\":";
  nullable(out, m.function_call, [&](const FunctionCall& f) { write_function_call(out, f); });
  out += ",\"reasoning_content\":";
  write_opt_string(out, m.reasoning_content);
  // The other members of the message follow as if they were its own, in key order.
  if (m.extra.is_object()) {
    for (const auto& [k, v] : m.extra.items()) {
      // The comma needs no condition, because the fixed members always come before these. An empty
      // object adds nothing.
      out += ',';
      jw::string(out, k);
      out += ':';
      jw::value(out, v);
    }
  } else if (!m.extra.is_null()) {
    throw ExtraNotObject();
  }
  out += '}';
}

void write_logprobs(std::string& out, const LogProbs& lp) {
  out += "{\"content\":";
  nullable(out, lp.content, [&](const std::vector<LogProbContent>& entries) {
    out += '[';
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (i) out += ',';
      out += "{\"token\":";
      jw::string(out, e.token);
      out += ",\"logprob\":";
      jw::f32(out, e.logprob);
      out += ",\"bytes\":";
      nullable(out, e.bytes, [&](const std::vector<std::uint8_t>& bytes) {
        out += '[';
        for (std::size_t k = 0; k < bytes.size(); ++k) {
          if (k) out += ',';
          // Each byte is written as a number, not as a character: the two bytes of "Hi" give
          // [72,105].
          jw::u64(out, bytes[k]);
        }
        out += ']';
      });
      out += '}';
    }
    out += ']';
  });
  out += '}';
}

// Keeps a fixed set of keys in a fixed order, with null for what is absent, so logged responses
// all have the same shape. ExtraNotObject from any choice's message passes through and leaves
// `out` incomplete.
void write_response(std::string& out, const ChatCompletionResponse& r) {
  out += "{\"id\":";
  jw::string(out, r.id);
  out += ",\"object\":";
  jw::string(out, r.object);
  out += ",\"created\":";
  jw::u64(out, r.created);
  out += ",\"model\":";
  jw::string(out, r.model);
  out += ",\"choices\":[";
  for (std::size_t i = 0; i < r.choices.size(); ++i) {
    const auto& c = r.choices[i];
    if (i) out += ',';
    out += "{\"index\":";
    jw::u64(out, c.index);
    out += ",\"message\":";
    write_chat_message(out, c.message);
    out += ",\"finish_reason\":";
    write_opt_string(out, c.finish_reason);
    out += ",\"stop_reason\":";
    nullable(out, c.stop_reason, [&](const JsonValue& v) { jw::value(out, v); });
    out += ",\"logprobs\":";
    nullable(out, c.logprobs, [&](const LogProbs& lp) { write_logprobs(out, lp); });
    out += '}';
  }
  out += "],\"usage\":";
  // Null can stand at three depths: for the whole usage, for a single count, and for the details
  // object or a count within it.
  nullable(out, r.usage, [&](const Usage& u) {
    out += "{\"prompt_tokens\":";
    write_opt_u32(out, u.prompt_tokens);
    out += ",\"completion_tokens\":";
    write_opt_u32(out, u.completion_tokens);
    out += ",\"total_tokens\":";
    write_opt_u32(out, u.total_tokens);
    out += ",\"prompt_tokens_details\":";
    nullable(out, u.prompt_tokens_details, [&](const PromptTokensDetails& d) {
      out += "{\"audio_tokens\":";
      write_opt_u32(out, d.audio_tokens);
      out += ",\"cached_tokens\":";
      write_opt_u32(out, d.cached_tokens);
      out += '}';
    });
    out += '}';
  });
  out += ",\"system_fingerprint\":";
  write_opt_string(out, r.system_fingerprint);
  out += ",\"nvext\":";
  nullable(out, r.nvext, [&](const JsonValue& v) { jw::value(out, v); });
  out += '}';
}

}  // namespace

// Unset options are omitted rather than sent as null. The vendor decides two things: whether top_p
// and top_k are sent, and whether "stream" appears when it was not set.
std::string encode_request(const ChatCompletionRequest& r) {
  std::string out;
  // Only a starting capacity that saves early reallocations; longer bodies grow past it.
  out.reserve(256);
  bool first = true;
  out += '{';
  jw::key(out, "model", first);
  jw::string(out, r.model);
  jw::key(out, "messages", first);
  out += '[';
  for (std::size_t i = 0; i < r.messages.size(); ++i) {
    if (i) out += ',';
    write_message(out, r.messages[i]);
  }
  out += ']';
  if (r.tools) {
    jw::key(out, "tools", first);
    out += '[';
    for (std::size_t i = 0; i < r.tools->size(); ++i) {
      if (i) out += ',';
      // Spliced in without quoting or escaping, so json_text() has to be a complete JSON value
      // already.
      out += (*r.tools)[i].json_text();
    }
    out += ']';
  }
  if (r.temperature) {
    jw::key(out, "temperature", first);
    jw::f32(out, *r.temperature);
  }
  // For other vendors, top_p and top_k are dropped without an error even when the request sets
  // them.
  if (r.vendor == Vendor::Nvidia) {
    if (r.top_p) {
      jw::key(out, "top_p", first);
      jw::f32(out, *r.top_p);
    }
    if (r.top_k) {
      jw::key(out, "top_k", first);
      jw::u64(out, *r.top_k);
    }
  }
  if (r.max_tokens) {
    jw::key(out, "max_tokens", first);
    jw::u64(out, *r.max_tokens);
  }
  // This tests whether `stream` is set, not its value. OpenRouter with it unset gets
  // "stream":false; another vendor with it unset gets no key, but with it set to false gets
  // "stream":false.
  if (r.vendor == Vendor::OpenRouter || r.stream) {
    jw::key(out, "stream", first);
    out += r.stream.value_or(false) ? "true" : "false";
  }
  out += '}';
  return out;
}

std::string log_response_json(const ChatCompletionResponse& response) {
  std::string out = "{\"OpenAI\":";
  try {
    write_response(out, response);
  } catch (const ExtraNotObject&) {
    // The half-written text in `out` is dropped. What is returned here is a plain sentence, not
    // JSON, so readers of the log cannot count on every result parsing.
    return "Failed to serialize response";
  }
  out += '}';
  return out;
}

}  // namespace tryx::llm
