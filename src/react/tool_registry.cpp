// Tool registry: registration, copy-on-write, schema cache, argument check and blocking execution.
#include "react/tool_registry.hpp"

#include <cctype>
#include <cstdio>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace tryx::react {
namespace {

// Stores tools by name, finds them again and runs them on the calling thread. A call is resolved
// to an asynchronous or a synchronous tool; the former is driven to completion on a private event
// loop, the latter has its arguments checked against its schema first. That check walks the schema
// recursively, with validate_args handling objects and check_field_type handling single values.
// Schemas are cached at registration under a mutex of their own, while the tool maps are changed
// without a lock here.
const char* kind_name(const JsonValue& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Decimal notation of a 64-bit float: optional sign, then the words for infinity or not-a-number in any
// case, or digits with an optional fraction (at least one digit) and an optional exponent; no spaces.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::string_view rest = text.substr(i);
  // Compared after the sign is taken off, so "-Infinity" passes as well.
  if (equals_ignore_case(rest, "inf") || equals_ignore_case(rest, "infinity") || equals_ignore_case(rest, "nan"))
    return true;
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together: "5." and ".5" pass, while "." and a
  // lone sign do not.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  // Anything left over fails the text, as in "12px".
  return i == text.size();
}

// Gives, for example, "field 'count' expected type number, got string".
Result<void, ToolExecError> type_mismatch(const std::string& field, const std::string& type, const char* got) {
  return fail(ToolExecError::schema_mismatch("field '" + field + "' expected type " + type + ", got " + got));
}

// Runs an asynchronous tool to completion on a private single-threaded runtime on this thread (no thread of its own:
// the calling thread waits for the tool either way).
ToolResult block_on_async_tool(std::shared_ptr<AsyncTool> tool, ToolArguments args) {
  // Declared before the runtime so that it outlives the coroutine, which writes through a pointer
  // to it.
  std::optional<ToolResult> result;
  try {
    asio::io_context runtime(1);
    asio::co_spawn(
        runtime,
        [](std::shared_ptr<AsyncTool> tool, ToolArguments args,
           std::optional<ToolResult>* out) -> asio::awaitable<void> {
          // A tool whose awaitable throws gives nothing; the caller reads it as a closed channel.
          out->emplace(co_await tool->execute_written(args));
        }(std::move(tool), std::move(args), &result),
        asio::detached);
    // Returns once no work is left, that is, after the tool has finished or thrown.
    runtime.run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed to create runtime%s\n", error.what());
  }
  // Empty when the tool threw, since the detached handler drops the exception, or when the runtime
  // itself failed.
  if (!result) return fail(ToolError::failed("Channel error: receiving on a closed channel"));
  return std::move(*result);
}

}  // namespace

std::string ToolExecError::display() const {
  switch (kind_) {
    case Kind::NotFound: return "Tool not found: " + text_;
    case Kind::SchemaMismatch: return "Schema mismatch: " + text_;
    case Kind::ExecutionFailed: return "Execution failed: " + text_;
    case Kind::Timeout: break;
  }
  return "Tool execution timed out";
}

// Passes on the bare text_, without the prefix that display() puts before it.
ToolError ToolExecError::to_tool_error() const {
  switch (kind_) {
    case Kind::NotFound: return ToolError::not_found(text_);
    case Kind::SchemaMismatch: return ToolError::invalid_input(text_);
    case Kind::ExecutionFailed: return ToolError::failed(text_);
    case Kind::Timeout: break;
  }
  return ToolError::failed("timeout");
}

// The copy shares the tool objects but starts with an empty schema cache, which schema_for refills
// on demand.
ToolRegistry::ToolRegistry(const ToolRegistry& other)
    : sync_tools_(other.sync_tools_), async_tools_(other.async_tools_) {}

ToolRegistry& ToolRegistry::make_mut(std::shared_ptr<ToolRegistry>& handle) {
  if (!handle) {
    handle = std::make_shared<ToolRegistry>();
  } else if (handle.use_count() > 1) {
    handle = std::make_shared<ToolRegistry>(*handle);
  }
  return *handle;
}

Result<void, ToolError> ToolRegistry::insert(std::shared_ptr<Tool> tool) {
  // Copied, because name() returns a view and the tool is moved away below.
  std::string name(tool->name());
  // Checked against the synchronous tools alone; an asynchronous tool may carry the same name, and
  // resolve_tool then prefers it.
  if (sync_tools_.contains(name)) return fail(ToolError::failed("duplicate tool: " + name));
  {
    std::lock_guard lock(schema_mutex_);
    schema_cache_[name] = tool->parameters();
  }
  sync_tools_.emplace(std::move(name), std::move(tool));
  return {};
}

Result<void, ToolError> ToolRegistry::insert_async(std::shared_ptr<AsyncTool> tool) {
  std::string name(tool->name());
  if (async_tools_.contains(name)) return fail(ToolError::failed("duplicate async tool: " + name));
  {
    std::lock_guard lock(schema_mutex_);
    schema_cache_[name] = tool->parameters();
  }
  async_tools_.emplace(std::move(name), std::move(tool));
  return {};
}

JsonValue ToolRegistry::schema_for(const std::string& name, const Tool& tool) const {
  {
    std::lock_guard lock(schema_mutex_);
    if (auto found = schema_cache_.find(name); found != schema_cache_.end()) return found->second;
  }
  // Asked outside the lock: a tool's parameters may take its own time.
  JsonValue schema = tool.parameters();
  std::lock_guard lock(schema_mutex_);
  // Two threads that both missed the cache may both get here; the later one overwrites the entry.
  schema_cache_[name] = schema;
  return schema;
}

bool ToolRegistry::has_cached_schema(const std::string& name) const {
  std::lock_guard lock(schema_mutex_);
  return schema_cache_.contains(name);
}

// Tries an exact asynchronous name, then the first asynchronous name that ends with the text, then
// an exact synchronous name. With an asynchronous "files_search" and a synchronous "search",
// asking for "search" therefore gives the asynchronous one. Neither pointer is set when nothing
// matches.
ResolvedTool resolve_tool(const ToolRegistry& registry, std::string_view name) {
  if (auto exact = registry.async_tools().find(std::string(name)); exact != registry.async_tools().end())
    return {nullptr, exact->second};
  for (const auto& [key, tool] : registry.async_tools()) {
    if (std::string_view(key).ends_with(name)) return {nullptr, tool};
  }
  if (auto found = registry.sync_tools().find(std::string(name)); found != registry.sync_tools().end())
    return {found->second, nullptr};
  return {};
}

ToolResult execute_tool_blocking(const ToolRegistry& registry, std::string_view name, const ToolArguments& args) {
  ResolvedTool resolved = resolve_tool(registry, name);
  // Asynchronous tools run without the schema check below.
  if (auto async_tool = std::move(resolved.async)) return block_on_async_tool(std::move(async_tool), args);

  std::string key(name);
  if (!resolved.sync) return fail(ToolError::not_found(key));
  const Tool& tool = *resolved.sync;

  JsonValue schema = registry.schema_for(key, tool);
  // A schema whose type is a word other than "object" skips validation, since validate_args
  // refuses arguments that are not an object.
  const bool skip_check = schema.is_object() && schema.contains("type") && schema["type"].is_string() &&
                          schema["type"].get_ref<const std::string&>() != "object";
  if (!skip_check) {
    if (auto checked = validate_args(schema, args.value()); !checked) return fail(checked.error().to_tool_error());
  }
  return tool.execute_written(args, {});
}

Result<void, ToolExecError> validate_args(const JsonValue& schema, const JsonValue& args) {
  // Comes before the empty-schema shortcut, so even a tool without a schema needs an object.
  if (!args.is_object()) return fail(ToolExecError::schema_mismatch("args must be an object"));
  if (!schema.is_object() || schema.empty()) return {};

  if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const auto& field : *required) {
      if (!field.is_string()) return fail(ToolExecError::schema_mismatch("invalid required field name"));
      const auto& field_name = field.get_ref<const std::string&>();
      // Presence is all that counts here; a field holding null passes and meets its type check
      // below.
      if (!args.contains(field_name)) return fail(ToolExecError::schema_mismatch("missing required field: " + field_name));
    }
  }
  if (auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
    // JsonValue objects iterate in ascending key order.
    for (const auto& [field_name, field_schema] : properties->items()) {
      auto value = args.find(field_name);
      // Optional fields may be absent. Fields the schema does not list are not looked at, so they
      // pass.
      if (value == args.end()) continue;
      if (auto checked = check_field_type(field_name, field_schema, *value); !checked) return checked;
    }
  }
  return {};
}

Result<void, ToolExecError> check_field_type(const std::string& field, const JsonValue& field_schema,
                                             const JsonValue& value) {
  if (!field_schema.is_object()) return {};
  auto type_member = field_schema.find("type");
  // Without a single type word there is nothing to compare, so a list such as ["string", "null"]
  // accepts any value.
  if (type_member == field_schema.end() || !type_member->is_string()) return {};
  const auto& type = type_member->get_ref<const std::string&>();

  if (type == "null") return value.is_null() ? Result<void, ToolExecError>{} : type_mismatch(field, type, kind_name(value));
  if (type == "boolean")
    return value.is_boolean() ? Result<void, ToolExecError>{} : type_mismatch(field, type, kind_name(value));
  if (type == "string")
    return value.is_string() ? Result<void, ToolExecError>{} : type_mismatch(field, type, kind_name(value));
  if (type == "number" || type == "integer") {
    if (value.is_number()) return {};
    // Numbers sent as text are accepted, so "42" passes where 42 is expected; the value itself is
    // not converted.
    if (value.is_string() && is_decimal_number(value.get_ref<const std::string&>())) return {};
    return type_mismatch(field, type, kind_name(value));
  }
  if (type == "array") {
    if (!value.is_array()) return type_mismatch(field, type, kind_name(value));
    if (auto items = field_schema.find("items"); items != field_schema.end()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The index joins the name, so a bad third element of tags is reported as 'tags[2]', and
        // nested arrays give 'rows[1][0]'.
        auto checked = check_field_type(field + "[" + std::to_string(i) + "]", *items, value[i]);
        if (!checked) return checked;
      }
    }
    return {};
  }
  if (type == "object") {
    if (!value.is_object()) return type_mismatch(field, type, kind_name(value));
    // The recursion starts afresh with the inner names: a bad city inside address is reported as
    // 'city', without its parent.
    return validate_args(field_schema, value);
  }
  // Type words not handled above are accepted.
  return {};
}

}  // namespace tryx::react
