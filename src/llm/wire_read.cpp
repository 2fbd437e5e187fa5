// Decoding of whole chat-completion responses and of streamed chunks: exact about the kinds of what is given,
// lenient about what servers leave out.
#include <cmath>
#include <limits>
#include <type_traits>

#include "llm/chunk.hpp"
#include "common/json_tree.hpp"
#include "llm/wire.hpp"

namespace tryx::llm {
namespace {

constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();

bool is_null(const JsonNode& n) { return n.kind == JsonNode::Kind::Null; }

auto ignore_other = [](const std::string&, const JsonNode&) {};

std::optional<std::string> opt_string(const JsonNode& n) {
  if (is_null(n)) return std::nullopt;
  return read_string(n);
}

std::optional<std::uint32_t> opt_u32(const JsonNode& n) {
  if (is_null(n)) return std::nullopt;
  return static_cast<std::uint32_t>(read_u64(n, kU32));
}

// The id, object and model texts: servers leave them out or send null (OpenVINO Model Server's chunks have no
// id, Foundry Local sends a null model); both read as the empty text.
std::string loose_text(const JsonNode& n) { return is_null(n) ? std::string() : read_string(n); }

// The creation time in seconds: absent or null reads as 0, and a time with a fraction (some servers write
// one) as its whole seconds.
std::uint64_t read_created(const JsonNode& n) {
  if (is_null(n)) return 0;
  if (n.kind == JsonNode::Kind::Float && std::isfinite(n.float_value) && n.float_value >= 0 &&
      n.float_value < 18446744073709551616.0) {
    return static_cast<std::uint64_t>(n.float_value);
  }
  return read_u64(n, kU64);
}

// A list whose items are read by read_item(item, position); a failing item names its position.
template <class T, class F>
std::vector<T> read_list(const JsonNode& n, F&& read_item) {
  if (n.kind != JsonNode::Kind::Array) throw DecodeFailure{invalid_type(kind_text(n), "a sequence")};
  std::vector<T> out;
  out.reserve(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    try {
      if constexpr (std::is_invocable_v<F, const JsonNode&, std::size_t>) {
        out.push_back(read_item(n.items[i], i));
      } else {
        out.push_back(read_item(n.items[i]));
      }
    } catch (DecodeFailure& failure) {
      failure.within("[" + std::to_string(i) + "]");
      throw;
    }
  }
  return out;
}

template <class T, class F>
std::optional<std::vector<T>> opt_list(const JsonNode& n, F&& read_item) {
  if (is_null(n)) return std::nullopt;
  return read_list<T>(n, read_item);
}

// Arguments given as a JSON object rather than as its text (some servers' whole answers) are kept as its
// compact text, numbers as written, which is what the engine reads.
FunctionCall read_function_call(const JsonNode& n) {
  static const std::vector<const char*> keys{"name", "arguments"};
  FunctionCall f;
  read_record(n, "FunctionCall", keys, 2, true, [&](std::size_t i, const JsonNode& v) {
    if (i == 0) f.name = opt_string(v);
    else if (v.kind == JsonNode::Kind::Object) f.arguments = v.compact_text();
    else f.arguments = opt_string(v);
  }, ignore_other);
  return f;
}

// A call without a type (or a null one) is a function call, the only kind there is.
ToolCall read_tool_call(const JsonNode& n) {
  static const std::vector<const char*> keys{"id", "type", "function"};
  ToolCall t;
  t.type = "function";
  auto seen = read_record(n, "ToolCall", keys, 3, true, [&](std::size_t i, const JsonNode& v) {
    if (i == 0) t.id = read_string(v);
    else if (i == 1) { if (!is_null(v)) t.type = read_string(v); }
    else t.function = read_function_call(v);
  }, ignore_other);
  require_fields(seen, keys, {0, 2});
  return t;
}

LogProbContent read_logprob_content(const JsonNode& n) {
  static const std::vector<const char*> keys{"token", "logprob", "bytes"};
  LogProbContent c;
  auto seen = read_record(n, "LogProbContent", keys, 3, true, [&](std::size_t i, const JsonNode& v) {
    if (i == 0) c.token = read_string(v);
    else if (i == 1) c.logprob = read_f32(v);
    else c.bytes = opt_list<std::uint8_t>(v, [](const JsonNode& b) { return static_cast<std::uint8_t>(read_u64(b, 255)); });
  }, ignore_other);
  require_fields(seen, keys, {0, 1});
  return c;
}

std::optional<LogProbs> opt_logprobs(const JsonNode& n) {
  if (is_null(n)) return std::nullopt;
  static const std::vector<const char*> keys{"content"};
  LogProbs lp;
  read_record(n, "LogProbs", keys, 1, true, [&](std::size_t, const JsonNode& v) {
    lp.content = opt_list<LogProbContent>(v, read_logprob_content);
  }, ignore_other);
  return lp;
}

ChatMessage read_chat_message(const JsonNode& n) {
  static const std::vector<const char*> keys{"role", "content", "tool_calls", "function_call", "reasoning_content"};
  ChatMessage m;
  auto seen = read_record(n, "ChatMessage", keys, 0, false, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0: m.role = read_string(v); break;
      case 1: m.content = opt_string(v); break;
      case 2: m.tool_calls = opt_list<ToolCall>(v, read_tool_call); break;
      case 3: if (!is_null(v)) m.function_call = read_function_call(v); break;
      default: m.reasoning_content = opt_string(v); break;
    }
  }, [&](const std::string& key, const JsonNode& v) { m.extra[key] = v.to_value(); });
  require_fields(seen, keys, {0});
  return m;
}

// vLLM's stop_reason: the stop text that ended the answer, or the token id.
std::optional<JsonValue> opt_stop_reason(const JsonNode& n) {
  if (is_null(n)) return std::nullopt;
  if (n.kind == JsonNode::Kind::String) return JsonValue(n.text);
  return JsonValue(read_u64(n, kU32));
}

// A choice without an index (or a null one) is numbered by its position in the list.
Choice read_choice(const JsonNode& n, std::size_t position) {
  static const std::vector<const char*> keys{"index", "message", "finish_reason", "stop_reason", "logprobs"};
  Choice c;
  c.index = static_cast<std::uint32_t>(position);
  auto seen = read_record(n, "Choice", keys, 5, true, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0: if (auto index = opt_u32(v)) c.index = *index; break;
      case 1: c.message = read_chat_message(v); break;
      case 2: c.finish_reason = opt_string(v); break;
      case 3: c.stop_reason = opt_stop_reason(v); break;
      default: c.logprobs = opt_logprobs(v); break;
    }
  }, ignore_other);
  require_fields(seen, keys, {1});
  return c;
}

std::optional<Usage> opt_usage(const JsonNode& n) {
  if (is_null(n)) return std::nullopt;
  static const std::vector<const char*> keys{"prompt_tokens", "completion_tokens", "total_tokens",
                                             "prompt_tokens_details"};
  static const std::vector<const char*> detail_keys{"audio_tokens", "cached_tokens"};
  Usage u;
  std::optional<std::uint32_t> total;
  auto seen = read_record(n, "Usage", keys, 3, true, [&](std::size_t i, const JsonNode& v) {
    if (i == 2) {
      total = opt_u32(v);
      return;
    }
    if (i < 2) {
      (i == 0 ? u.prompt_tokens : u.completion_tokens) = static_cast<std::uint32_t>(read_u64(v, kU32));
      return;
    }
    if (is_null(v)) return;
    PromptTokensDetails d;
    read_record(v, "PromptTokensDetails", detail_keys, 0, true, [&](std::size_t k, const JsonNode& x) {
      (k == 0 ? d.audio_tokens : d.cached_tokens) = opt_u32(x);
    }, ignore_other);
    u.prompt_tokens_details = d;
  }, ignore_other);
  require_fields(seen, keys, {0, 1});
  // Left out by some servers: the sum of the two, as the other servers report it.
  const std::uint64_t sum = std::uint64_t{u.prompt_tokens} + u.completion_tokens;
  u.total_tokens = total ? *total : static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kU32));
  return u;
}

ChatCompletionResponse read_response(const JsonNode& n) {
  static const std::vector<const char*> keys{"id", "object", "created", "model", "choices",
                                             "usage", "system_fingerprint", "nvext"};
  ChatCompletionResponse r;
  auto seen = read_record(n, "ChatCompletionResponse", keys, 7, true, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0: r.id = loose_text(v); break;
      case 1: r.object = loose_text(v); break;
      case 2: r.created = read_created(v); break;
      case 3: r.model = loose_text(v); break;
      case 4: r.choices = read_list<Choice>(v, read_choice); break;
      case 5: r.usage = opt_usage(v); break;
      case 6: r.system_fingerprint = opt_string(v); break;
      default: if (!is_null(v)) r.nvext = v.to_value(); break;
    }
  }, ignore_other);
  require_fields(seen, keys, {4});
  return r;
}

// ---- chunks: array forms must hold exactly the record's values ----

std::optional<FunctionCallDelta> opt_function_delta(const JsonNode& n) {
  if (is_null(n)) return std::nullopt;
  static const std::vector<const char*> keys{"name", "arguments"};
  FunctionCallDelta f;
  read_record(n, "FunctionCallDelta", keys, 2, true, [&](std::size_t i, const JsonNode& v) {
    (i == 0 ? f.name : f.arguments) = opt_string(v);
  }, ignore_other);
  return f;
}

ToolCallDelta read_tool_call_delta(const JsonNode& n) {
  static const std::vector<const char*> keys{"index", "id", "type", "function"};
  ToolCallDelta t;
  read_record(n, "ToolCallDelta", keys, 4, true, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0: t.index = opt_u32(v); break;
      case 1: t.id = opt_string(v); break;
      case 2: t.type = opt_string(v); break;
      default: t.function = opt_function_delta(v); break;
    }
  }, ignore_other);
  return t;
}

Delta read_delta(const JsonNode& n) {
  static const std::vector<const char*> keys{"role", "content", "tool_calls", "function_call", "reasoning_content"};
  Delta d;
  read_record(n, "Delta", keys, 5, true, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0: d.role = opt_string(v); break;
      case 1: d.content = opt_string(v); break;
      case 2: d.tool_calls = opt_list<ToolCallDelta>(v, read_tool_call_delta); break;
      case 3: d.function_call = opt_function_delta(v); break;
      default: d.reasoning_content = opt_string(v); break;
    }
  }, ignore_other);
  return d;
}

// Members a streamed choice carries beside its delta that say nothing of the answer itself: how and why it
// ended (vLLM's stop_reason, OpenRouter's native_finish_reason, SGLang's matched_stop) and Azure's filter
// results.
bool says_nothing_of_the_answer(std::string_view key) {
  return key == "stop_reason" || key == "native_finish_reason" || key == "matched_stop" ||
         key == "content_filter_results";
}

// The index as for a whole answer's choice. A finish chunk may leave its delta out or send null: an empty delta,
// as long as the choice carries nothing else. A choice that streams its answer as `message` instead (some
// servers do) has that read as its delta; any other answer outside the delta (`text`, say) fails, as passing
// over it would end the stream with an empty answer.
ChunkChoice read_chunk_choice(const JsonNode& n, std::size_t position) {
  static const std::vector<const char*> keys{"index", "delta", "finish_reason", "logprobs"};
  ChunkChoice c;
  c.index = static_cast<std::uint32_t>(position);
  bool has_delta = false;
  const JsonNode* message = nullptr;
  std::optional<std::string> carried;  // the first other member that holds something
  read_record(n, "ChunkChoice", keys, 4, true, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0: if (auto index = opt_u32(v)) c.index = *index; break;
      case 1: if (!is_null(v)) { c.delta = read_delta(v); has_delta = true; } break;
      case 2: c.finish_reason = opt_string(v); break;
      default: c.logprobs = opt_logprobs(v); break;
    }
  }, [&](const std::string& key, const JsonNode& v) {
    if (is_null(v) || says_nothing_of_the_answer(key)) return;
    if (key == "message" && !message) message = &v;
    else if (!carried) carried = key;
  });
  if (has_delta) return c;
  if (carried) throw DecodeFailure{"missing, while the choice carries `" + *carried + "`", "delta"};
  if (message) {
    try {
      c.delta = read_delta(*message);
    } catch (DecodeFailure& failure) {
      failure.within("message");
      throw;
    }
  }
  return c;
}

// Without choices (or with null) a chunk has none: a keep-alive such as {"type":"ping"} says nothing.
ChatCompletionChunk read_chunk(const JsonNode& n) {
  static const std::vector<const char*> keys{"id", "object", "created", "model", "choices"};
  ChatCompletionChunk c;
  auto read_usage = [&](const std::string& key, const JsonNode& v) {
    if (key != "usage") return;
    try {
      c.usage = opt_usage(v);
    } catch (const DecodeFailure&) {
      c.usage.reset();
    }
  };
  read_record(n, "ChatCompletionChunk", keys, 5, true, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0: c.id = loose_text(v); break;
      case 1: c.object = loose_text(v); break;
      case 2: c.created = read_created(v); break;
      case 3: c.model = loose_text(v); break;
      default: if (!is_null(v)) c.choices = read_list<ChunkChoice>(v, read_chunk_choice); break;
    }
  }, read_usage);
  return c;
}

template <class T, class F>
Result<T, DecodeError> read_tree(const JsonNode& tree, F&& read) {
  try {
    return read(tree);
  } catch (const DecodeFailure& failure) {
    return fail(DecodeError{failure.text()});
  }
}

template <class T, class F>
Result<T, DecodeError> decode_with(std::string_view text, F&& read) {
  std::string error;
  auto tree = parse_json_tree(text, &error);
  if (!tree) return fail(DecodeError{error});
  return read_tree<T>(*tree, read);
}

std::optional<StreamErrorObject> read_stream_error(const JsonNode& tree) {
  if (tree.kind != JsonNode::Kind::Object) return std::nullopt;
  const JsonNode* error = tree.member("error");
  if (!error || error->kind == JsonNode::Kind::Null) return std::nullopt;
  StreamErrorObject out;
  auto text_of = [](const JsonNode& node) {
    return node.kind == JsonNode::Kind::String ? node.text : to_json_text(node.to_value());
  };
  if (error->kind != JsonNode::Kind::Object) {
    out.message = text_of(*error);
    return out;
  }
  for (const auto& [key, value] : error->members) {
    if (key == "message" && value.kind != JsonNode::Kind::Null) out.message = text_of(value);
    if (key == "type" && value.kind == JsonNode::Kind::String) out.type = value.text;
    if (key == "code" && value.kind != JsonNode::Kind::Null) {
      out.code = text_of(value);
      if (value.kind == JsonNode::Kind::Unsigned && value.unsigned_value >= 100 && value.unsigned_value <= 599) {
        out.status = static_cast<int>(value.unsigned_value);
      } else if (value.kind == JsonNode::Kind::String && value.text.size() == 3 &&
                 value.text.find_first_not_of("0123456789") == std::string::npos) {
        int code = std::stoi(value.text);
        if (code >= 100 && code <= 599) out.status = code;
      }
    }
  }
  if (out.message.empty()) out.message = to_json_text(error->to_value());
  return out;
}

}  // namespace

Result<ChatCompletionResponse, DecodeError> decode_response(std::string_view body) {
  return decode_with<ChatCompletionResponse>(body, read_response);
}

Result<ChatCompletionChunk, DecodeError> decode_chunk(std::string_view text) {
  return decode_with<ChatCompletionChunk>(text, read_chunk);
}

std::optional<StreamErrorObject> decode_stream_error(std::string_view text) {
  auto tree = parse_json_tree(text);
  if (!tree) return std::nullopt;
  return read_stream_error(*tree);
}

StreamData decode_stream_data(std::string_view data) {
  std::string error;
  auto tree = parse_json_tree(data, &error);
  if (!tree) return DecodeError{std::move(error)};
  if (auto reported = read_stream_error(*tree)) return std::move(*reported);
  auto chunk = read_tree<ChatCompletionChunk>(*tree, read_chunk);
  if (!chunk) return std::move(chunk).error();
  return std::move(chunk).value();
}

}  // namespace tryx::llm
