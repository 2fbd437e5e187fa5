// The handlers that let Python callables answer queries, shared by Queryable and Callable: text, JSON and
// streaming.
#include <string>
#include <utility>

#include "common/json.hpp"
#include "common/written_json_read.hpp"
#include "common/runtime.hpp"
#include "python/frame/callbacks.hpp"
#include "python/frame/convert.hpp"
#include "python/frame/frame.hpp"
#include "python/frame/interpreter.hpp"
#include "python/frame/json_convert.hpp"
#include "python/bus/bus.hpp"

namespace tryx::python {
namespace {

using Reply = Result<zenoh::Buffer, bus::BusError>;

// The reply payload of a handler's result, written straight from the str's UTF-8 form (its only copy on the way
// out). A result that is not text is reported as a Query error inside a Query error.
Reply read_reply_text(PyObject* result) {
  auto not_text = [] { return fail(bus::BusError::query(bus::BusError::query(take_python_error().text).display())); };
  if (!PyUnicode_Check(result)) {
    raise_type_check(result, "str");
    return not_text();
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(result, &size);
  if (data == nullptr) return not_text();
  return bus::reply_payload(std::string_view(data, static_cast<std::size_t>(size)));
}

// The message of the pending exception alone (str() of it, without its class name), as the request side
// reports a conversion failure.
std::string take_exception_message() {
  PythonError error = take_python_error();
  if (!error.exception) return std::move(error.text);
  PyRef message = PyRef::steal(PyObject_Str(error.exception.get()));
  Py_ssize_t size = 0;
  const char* data = message ? PyUnicode_AsUTF8AndSize(message.get(), &size) : nullptr;
  if (data == nullptr) {
    PyErr_Clear();
    return std::move(error.text);
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The reply of a JSON handler: its result as compact JSON text (an int of any size with its digits), or the
// conversion's message.
Result<std::string, std::string> read_reply_json(PyObject* result) {
  std::string text;
  if (!py_to_json_text(result, text)) return fail(take_exception_message());
  return text;
}

asio::awaitable<Reply> call_text(std::shared_ptr<PyRef> handler, std::string request) {
  auto make_argument = [request = std::move(request)] {
    return str_from_utf8(request);
  };
  auto call = call_python_callback(*handler, std::move(make_argument), &read_reply_text);
  auto called = co_await std::move(call);
  if (!called) co_return fail(bus::BusError::query(std::move(called.error().text)));
  co_return std::move(called.value());
}

asio::awaitable<Reply> call_json(std::shared_ptr<PyRef> handler, std::string request) {
  // The handler gets what json.loads gives of the request, its numbers as the peer wrote them.
  std::string error;
  auto compact = compact_json_text(request, kMaxJsonDepth, &error);
  if (!compact) co_return fail(bus::BusError::query(std::move(error)));
  auto make_argument = [compact = std::move(*compact)] { return json_loads(compact); };
  auto call = call_python_callback(*handler, std::move(make_argument), &read_reply_json);
  auto called = co_await std::move(call);
  if (!called) co_return fail(bus::BusError::query(std::move(called.error().text)));
  if (!*called) co_return fail(bus::BusError::query(std::move(called->error())));
  co_return bus::reply_payload(called->value());
}

// Runs an awaitable result to completion in a fresh event loop on this thread; a new reference, or nullptr with
// the exception set. Needs the interpreter lock.
PyObject* run_if_awaitable(PyObject* result) {
  int awaitable = PyObject_HasAttrString(result, "__await__");
  if (!awaitable) return result;
  PyRef owned = PyRef::steal(result);
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  return PyObject_CallMethod(asyncio.get(), "run", "O", owned.get());
}

// Calls the streaming handler with the request and a StreamSender, on the user-code pool. Its failure's
// Python error text, if it failed.
std::optional<std::string> call_stream_handler(const PyRef& handler, const std::string& request,
                                               std::shared_ptr<bus::ReplyChannel> replies) {
  Attach attach;
  if (!attach) return std::string("the interpreter is shutting down");
  LongPythonCall long_call;
  // A reference of the call's own: the object's may be cleared meanwhile by the garbage collector.
  PyRef callable = handler;
  if (!callable) return std::string("RuntimeError: the handler was released");
  PyRef text = PyRef::steal(str_from_utf8(request));
  if (!text) return take_python_error().text;
  PyRef sender = PyRef::steal(new_object<StreamSender>(StreamSender{std::move(replies)}));
  if (!sender) return take_python_error().text;
  PyObject* result = PyObject_CallFunctionObjArgs(callable.get(), text.get(), sender.get(), nullptr);
  // The handler's own reference goes now; one it kept keeps the sender usable until the stream ends.
  sender = PyRef();
  if (result != nullptr) result = run_if_awaitable(result);
  if (result == nullptr) return take_python_error().text;
  Py_DECREF(result);
  return std::nullopt;
}

}  // namespace

bus::QueryHandler text_query_handler(std::shared_ptr<PyRef> shared) {
  return [shared](std::string request) { return call_text(shared, std::move(request)); };
}

bus::QueryHandler json_query_handler(std::shared_ptr<PyRef> shared) {
  return [shared](std::string request) { return call_json(shared, std::move(request)); };
}

bus::StreamQueryHandler stream_query_handler(std::shared_ptr<PyRef> shared) {
  return [shared](std::string request, std::shared_ptr<bus::ReplyChannel> replies) {
    return [](std::shared_ptr<PyRef> handler, std::string request,
              std::shared_ptr<bus::ReplyChannel> replies) -> asio::awaitable<std::optional<bus::BusError>> {
      auto call = [&handler, &request, &replies] { return call_stream_handler(*handler, request, replies); };
      auto failure = co_await run_user_code(std::move(call));
      if (failure) co_return bus::BusError::query(std::move(*failure));
      co_return std::nullopt;
    }(shared, std::move(request), std::move(replies));
  };
}

}  // namespace tryx::python
