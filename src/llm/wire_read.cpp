// Decoding of whole chat-completion responses and of streamed chunks: exact about the kinds of what the answer is
// made of, and, as the openai package, passing over what the answer does not hang on when servers leave it out
// or send it in another kind.
#include <cmath>
#include <limits>
#include <type_traits>

#include "llm/chunk.hpp"
#include "common/json_tree.hpp"
#include "llm/wire.hpp"

namespace tryx::llm {
namespace {

constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();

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

// ---- what the answer does not hang on: read when it is of its kind, else passed over ----

// A text member, absent when missing, null or of another kind.
std::optional<std::string> loose_opt_text(const JsonNode& n) {
  if (n.kind != JsonNode::Kind::String) return std::nullopt;
  return n.text;
}

// The id, object and model texts: servers leave them out, send null (OpenVINO Model Server's chunks have no id,
// Foundry Local sends a null model) or another kind; all read as the empty text.
std::string loose_text(const JsonNode& n) { return loose_opt_text(n).value_or(std::string()); }

// A whole number up to `max`, written as an integer or with a zero fraction (7, 7.0, 7e0); absent otherwise
// (-1, 1.5, "7", null).
std::optional<std::uint64_t> loose_whole(const JsonNode& n, std::uint64_t max) {
  if (n.kind == JsonNode::Kind::Unsigned) {
    if (n.unsigned_value > max) return std::nullopt;
    return n.unsigned_value;
  }
  // max + 1 as a double is exact for the two maxima used here (2^32 and 2^64).
  if (n.kind == JsonNode::Kind::Float && n.float_value >= 0 && n.float_value < static_cast<double>(max) + 1.0 &&
      std::floor(n.float_value) == n.float_value) {
    return static_cast<std::uint64_t>(n.float_value);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> loose_u32(const JsonNode& n) {
  auto whole = loose_whole(n, kU32);
  if (!whole) return std::nullopt;
  return static_cast<std::uint32_t>(*whole);
}

// The creation time in seconds: a time with a fraction (some servers write one) is its whole seconds; one that
// is missing, null, negative, out of range or of another kind ("1700000000") reads as 0.
std::uint64_t loose_created(const JsonNode& n) {
  if (n.kind == JsonNode::Kind::Unsigned) return n.unsigned_value;
  if (n.kind == JsonNode::Kind::Float && n.float_value >= 0 && n.float_value < 18446744073709551616.0) {
    return static_cast<std::uint64_t>(n.float_value);
  }
  return 0;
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

// A call without a type (or a null one, or one of another kind) is a function call, the only kind there is.
ToolCall read_tool_call(const JsonNode& n) {
  static const std::vector<const char*> keys{"id", "type", "function"};
  ToolCall t;
  t.type = "function";
  auto seen = read_record(n, "ToolCall", keys, 3, true, [&](std::size_t i, const JsonNode& v) {
    if (i == 0) t.id = read_string(v);
    else if (i == 1) t.type = loose_opt_text(v).value_or(t.type);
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

// Log probabilities are no part of the answer: any that do not read as the record (OpenAI's "logprobs":[],
// say) are absent.
std::optional<LogProbs> loose_logprobs(const JsonNode& n) {
  if (is_null(n)) return std::nullopt;
  static const std::vector<const char*> keys{"content"};
  LogProbs lp;
  try {
    read_record(n, "LogProbs", keys, 1, true, [&](std::size_t, const JsonNode& v) {
      lp.content = opt_list<LogProbContent>(v, read_logprob_content);
    }, ignore_other);
  } catch (const DecodeFailure&) {
    return std::nullopt;
  }
  return lp;
}

// A message without a role (or with one of another kind) is the assistant's, the only one that answers.
ChatMessage read_chat_message(const JsonNode& n) {
  static const std::vector<const char*> keys{"role", "content", "tool_calls", "function_call", "reasoning_content"};
  ChatMessage m;
  m.role = "assistant";
  read_record(n, "ChatMessage", keys, 0, false, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0: m.role = loose_opt_text(v).value_or(m.role); break;
      case 1: m.content = opt_string(v); break;
      case 2: m.tool_calls = opt_list<ToolCall>(v, read_tool_call); break;
      case 3: if (!is_null(v)) m.function_call = read_function_call(v); break;
      default: m.reasoning_content = opt_string(v); break;
    }
  }, [&](const std::string& key, const JsonNode& v) { m.extra[key] = v.to_value(); });
  return m;
}

// vLLM's stop_reason: the stop text that ended the answer, or the token id; any text or number is kept (-1 and
// 1.5 included), any other kind passed over.
std::optional<JsonValue> loose_stop_reason(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::Kind::String:
    case JsonNode::Kind::Unsigned:
    case JsonNode::Kind::Negative:
    case JsonNode::Kind::Float:
      return n.to_value();
    default:
      return std::nullopt;
  }
}

// A choice without an index (or with one that is not a whole number) is numbered by its position in the list.
Choice read_choice(const JsonNode& n, std::size_t position) {
  static const std::vector<const char*> keys{"index", "message", "finish_reason", "stop_reason", "logprobs"};
  Choice c;
  c.index = static_cast<std::uint32_t>(position);
  auto seen = read_record(n, "Choice", keys, 5, true, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0: c.index = loose_u32(v).value_or(c.index); break;
      case 1: c.message = read_chat_message(v); break;
      case 2: c.finish_reason = opt_string(v); break;
      case 3: c.stop_reason = loose_stop_reason(v); break;
      default: c.logprobs = loose_logprobs(v); break;
    }
  }, ignore_other);
  require_fields(seen, keys, {1});
  return c;
}

// Usage never fails an answer: a counter that is missing, null or no whole number within range is absent (as
// the whole usage is when it is no usage record at all, or holds no counter), and a missing total is the sum
// of the other two when both are there, as the other servers report it.
std::optional<Usage> loose_usage(const JsonNode& n) {
  if (is_null(n)) return std::nullopt;
  static const std::vector<const char*> keys{"prompt_tokens", "completion_tokens", "total_tokens",
                                             "prompt_tokens_details"};
  static const std::vector<const char*> detail_keys{"audio_tokens", "cached_tokens"};
  Usage u;
  try {
    read_record(n, "Usage", keys, 3, true, [&](std::size_t i, const JsonNode& v) {
      switch (i) {
        case 0: u.prompt_tokens = loose_u32(v); break;
        case 1: u.completion_tokens = loose_u32(v); break;
        case 2: u.total_tokens = loose_u32(v); break;
        default: {
          if (is_null(v)) break;
          PromptTokensDetails d;
          try {
            read_record(v, "PromptTokensDetails", detail_keys, 0, true, [&](std::size_t k, const JsonNode& x) {
              (k == 0 ? d.audio_tokens : d.cached_tokens) = loose_u32(x);
            }, ignore_other);
            u.prompt_tokens_details = d;
          } catch (const DecodeFailure&) {
          }
          break;
        }
      }
    }, ignore_other);
  } catch (const DecodeFailure&) {
    return std::nullopt;
  }
  if (!u.total_tokens && u.prompt_tokens && u.completion_tokens) {
    const std::uint64_t sum = std::uint64_t{*u.prompt_tokens} + *u.completion_tokens;
    u.total_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kU32));
  }
  if (!u.prompt_tokens && !u.completion_tokens && !u.total_tokens) return std::nullopt;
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
      case 2: r.created = loose_created(v); break;
      case 3: r.model = loose_text(v); break;
      case 4: r.choices = read_list<Choice>(v, read_choice); break;
      case 5: r.usage = loose_usage(v); break;
      case 6: r.system_fingerprint = loose_opt_text(v); break;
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

// The index and id tell the fragments of calls apart, so they must read; the type says nothing.
ToolCallDelta read_tool_call_delta(const JsonNode& n) {
  static const std::vector<const char*> keys{"index", "id", "type", "function"};
  ToolCallDelta t;
  read_record(n, "ToolCallDelta", keys, 4, true, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0: t.index = opt_u32(v); break;
      case 1: t.id = opt_string(v); break;
      case 2: t.type = loose_opt_text(v); break;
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
      case 0: d.role = loose_opt_text(v); break;
      case 1: d.content = opt_string(v); break;
      case 2: d.tool_calls = opt_list<ToolCallDelta>(v, read_tool_call_delta); break;
      case 3: d.function_call = opt_function_delta(v); break;
      default: d.reasoning_content = opt_string(v); break;
    }
  }, ignore_other);
  return d;
}

// The answer given as a text of the choice's own, as completions give it in `text`.
bool holds_answer_text(std::string_view key, const JsonNode& v) {
  return (key == "text" || key == "content") && v.kind == JsonNode::Kind::String && !v.text.empty();
}

Result<Delta, DecodeError> read_message_delta(const JsonNode& n, std::size_t position) {
  try {
    return read_delta(n);
  } catch (DecodeFailure& failure) {
    failure.within("message");
    failure.within("[" + std::to_string(position) + "]");
    failure.within("choices");
    return fail(DecodeError{failure.text()});
  }
}

// The index as for a whole answer's choice. A finish chunk may leave its delta out or send null: an empty delta.
// Every member of another name is passed over (Azure's finish_details, vLLM's stop_reason and token_ids,
// LiteLLM's provider_specific_fields, an empty `text`), except a `message`, kept for the reader to judge, and
// an answer that a choice without delta and message carries as a text of its own, which fails, as passing
// over it would end the stream with an empty answer.
ChunkChoice read_chunk_choice(const JsonNode& n, std::size_t position) {
  static const std::vector<const char*> keys{"index", "delta", "finish_reason", "logprobs"};
  ChunkChoice c;
  c.index = static_cast<std::uint32_t>(position);
  bool has_delta = false;
  const JsonNode* message = nullptr;
  std::optional<std::string> answer_text;  // the first member that holds the answer as a text of its own
  read_record(n, "ChunkChoice", keys, 4, true, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0: c.index = loose_u32(v).value_or(c.index); break;
      case 1: if (!is_null(v)) { c.delta = read_delta(v); has_delta = true; } break;
      case 2: c.finish_reason = opt_string(v); break;
      default: c.logprobs = loose_logprobs(v); break;
    }
  }, [&](const std::string& key, const JsonNode& v) {
    if (key == "message") message = is_null(v) ? nullptr : &v;
    else if (!answer_text && holds_answer_text(key, v)) answer_text = key;
  });
  if (message) c.message = read_message_delta(*message, position);
  if (!has_delta && !message && answer_text) {
    throw DecodeFailure{"missing, while the choice carries `" + *answer_text + "`", "delta"};
  }
  return c;
}

// Without choices (or with null) a chunk has none: a keep-alive such as {"type":"ping"} says nothing.
ChatCompletionChunk read_chunk(const JsonNode& n) {
  static const std::vector<const char*> keys{"id", "object", "created", "model", "choices"};
  ChatCompletionChunk c;
  auto read_usage = [&](const std::string& key, const JsonNode& v) {
    if (key == "usage") c.usage = loose_usage(v);
  };
  read_record(n, "ChatCompletionChunk", keys, 5, true, [&](std::size_t i, const JsonNode& v) {
    switch (i) {
      case 0: c.id = loose_text(v); break;
      case 1: c.object = loose_text(v); break;
      case 2: c.created = loose_created(v); break;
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
