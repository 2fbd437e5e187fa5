// Writing the session document and moving session files to and from disk.
#include "agent/session_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <variant>

#include "common/process.hpp"
#include "common/utf8.hpp"

namespace tryx::agent {
namespace {

using OrderedJson = nlohmann::ordered_json;

// A message with its fields in declared order, for the file.
OrderedJson file_message(const llm::LlmMessage& message) {
  OrderedJson fields = OrderedJson::object();
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, llm::AssistantToolCallMessage>) {
          fields["tool_call_id"] = m.tool_call_id;
          fields["name"] = m.name;
          fields["args"] = OrderedJson(m.args);
        } else if constexpr (std::is_same_v<M, llm::ToolResultMessage>) {
          fields["tool_call_id"] = m.tool_call_id;
          fields["content"] = m.content;
        } else {
          fields["content"] = m.content;
        }
      },
      message);
  OrderedJson tagged = OrderedJson::object();
  tagged[llm::message_kind_name(message)] = std::move(fields);
  return tagged;
}

// Closes a descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the failure of the close itself (a deferred write error shows there).
  int close() { return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

 private:
  int fd_;
};

Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(process::os_error_text(errno));
    }
    if (written == 0) return fail(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Where a save goes: the path itself, or for a link the file it names (so the link survives the rename).
Result<std::filesystem::path, std::string> save_target(const std::string& path) {
  std::filesystem::path target(path);
  std::error_code error;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, error))) {
    target = std::filesystem::weakly_canonical(target, error);
    if (error) return fail(process::os_error_text(error.value()));
  }
  return target;
}

// Replaces the file at `path` with `bytes`: a new file (mode 0600) in the same directory is written, flushed
// to disk and renamed over the target, so a failure at any step leaves the old file whole.
Result<void, std::string> replace_file(const std::string& path, std::string_view bytes) {
  if (path.find('\0') != std::string::npos) return fail(std::string("file name contained an unexpected NUL byte"));
  if (path.empty()) return fail(process::os_error_text(ENOENT));
  auto target = save_target(path);
  if (!target) return fail(std::move(target).error());
  struct stat status {};
  if (path.back() == '/' || (::stat(target->c_str(), &status) == 0 && S_ISDIR(status.st_mode))) {
    return fail(process::os_error_text(EISDIR));
  }

  std::filesystem::path directory = target->parent_path();
  if (directory.empty()) directory = ".";
  std::string temporary = (directory / ".session.tmp-XXXXXX").string();
  FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return fail(process::os_error_text(errno));

  Result<void, std::string> outcome = write_all(file.get(), bytes);
  if (outcome && ::fsync(file.get()) != 0) outcome = fail(process::os_error_text(errno));
  if (outcome) {
    if (const int error = file.close(); error != 0) outcome = fail(process::os_error_text(error));
  }
  if (outcome && ::rename(temporary.c_str(), target->c_str()) != 0) outcome = fail(process::os_error_text(errno));
  if (!outcome) {
    ::unlink(temporary.c_str());
    return outcome;
  }
  // The rename itself is made durable with the directory; failing to sync it loses nothing already written.
  if (int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// The whole file as UTF-8 text, refused unread when it is larger than a session may be.
Result<std::string, std::string> read_session_text(const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(std::string("file name contained an unexpected NUL byte"));
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(process::os_error_text(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(process::os_error_text(errno));
  if (S_ISDIR(status.st_mode)) return fail(process::os_error_text(EISDIR));
  const auto too_large = [](std::uint64_t size) {
    return "file too large: " + std::to_string(size) + " bytes, a session file holds at most " +
           std::to_string(kMaxSessionFileBytes);
  };
  if (static_cast<std::uint64_t>(status.st_size) > kMaxSessionFileBytes) {
    return fail(too_large(static_cast<std::uint64_t>(status.st_size)));
  }

  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(process::os_error_text(errno));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // The file may have grown since it was measured.
    if (text.size() > kMaxSessionFileBytes) return fail(too_large(text.size()));
  }
  if (!is_valid_utf8(text)) return fail(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

JsonValue tagged_message(const llm::LlmMessage& message) {
  return JsonValue(file_message(message));
}

std::string session_document(const llm::Context& context) {
  OrderedJson document = OrderedJson::object();
  OrderedJson messages = OrderedJson::array();
  for (const auto& message : context.messages) messages.push_back(file_message(message));
  document["messages"] = std::move(messages);
  document["context"] = OrderedJson(context.session_context);
  OrderedJson metadata = OrderedJson::object();
  metadata["created_at"] = context.created_at;
  metadata["updated_at"] = context.updated_at;
  metadata["message_count"] = context.message_count;
  document["metadata"] = std::move(metadata);
  return document.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

Result<void, react::AgentError> save_session_file(Agent& agent, const std::string& path) {
  auto [lock, context] = agent.lock_context();
  auto replaced = replace_file(path, session_document(context));
  if (!replaced) return fail(react::AgentError::session(std::move(replaced).error()));
  return {};
}

Result<void, react::AgentError> load_session_file(Agent& agent, const std::string& path) {
  auto [lock, context] = agent.lock_context();
  auto text = read_session_text(path);
  if (!text) return fail(react::AgentError::session(std::move(text).error()));
  auto parsed = parse_session_document(*text);
  if (!parsed) return fail(react::AgentError::session(std::move(parsed).error()));
  context = std::move(parsed).value();
  return {};
}

}  // namespace tryx::agent
