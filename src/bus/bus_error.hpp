// BusError: the one error type of the message bus, with the display texts that Python callers see.
#pragma once

#include <string>
#include <string_view>

namespace tryx::bus {

class BusError {
 public:
  enum class Kind {
    session,
    publisher,
    subscriber,
    query,
    serialization,
    not_connected,
    already_connected,
    already_started,
    timeout,
  };

  static BusError session(std::string detail) { return {Kind::session, std::move(detail)}; }
  static BusError publisher(std::string detail) { return {Kind::publisher, std::move(detail)}; }
  static BusError subscriber(std::string detail) { return {Kind::subscriber, std::move(detail)}; }
  static BusError query(std::string detail) { return {Kind::query, std::move(detail)}; }
  static BusError serialization(std::string detail) { return {Kind::serialization, std::move(detail)}; }
  static BusError not_connected() { return {Kind::not_connected, {}}; }
  static BusError already_connected() { return {Kind::already_connected, {}}; }
  static BusError already_started() { return {Kind::already_started, {}}; }
  static BusError timeout() { return {Kind::timeout, {}}; }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

  // The prefix of the variant followed by the detail, or the variant's fixed sentence.
  std::string display() const;

 private:
  BusError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace tryx::bus
