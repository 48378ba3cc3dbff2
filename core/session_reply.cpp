/*
 * Writes and reads the line in which the session window program reports its logon. write_reply
 * leaves out an empty message and an absent credential, and the field table behind read_reply
 * accepts both gaps, so a reply survives the round trip.
 */
#include "core/session_reply.hpp"

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"

namespace tarnhollow::session_launch {

namespace {

const json::RecordType& reply_type() {
  // Built on the first call, as the credential's table comes from a function, and static so that
  // it lives as long as the type made from it.
  static const json::Field fields[] = {
      json::text<&Reply::logon>("logon"),
      json::text<&Reply::message>("message", json::kDefaulted | json::kMayOmit),
      json::record<&Reply::credential>("credential", api::CredentialRef::json_type(),
                                       json::kMayOmit),
  };
  static const json::RecordType type{"Reply", fields};
  return type;
}

}  // namespace

std::string write_reply(const Reply& reply) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("logon").string(reply.logon);
  if (!reply.message.empty()) w.key("message").string(reply.message);
  if (reply.credential) {
    w.key("credential").begin_object();
    w.key("id").string(reply.credential->id);
    w.key("username").string(reply.credential->username);
    w.key("domain").string(reply.credential->domain);
    w.end_object();
  }
  w.end_object();
  return out;
}

const json::RecordType& Reply::json_type() {
  return reply_type();
}

Reply read_reply(std::string_view line) {
  auto reply = json::read<Reply>(text::trim_space(line), reply_type());
  // The empty logon matches no case in reply_outcome, so a garbled line ends as LaunchFailed.
  if (!reply) return Reply{};
  return std::move(*reply);
}

}  // namespace tarnhollow::session_launch
