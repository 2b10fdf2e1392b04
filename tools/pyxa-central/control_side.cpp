/*
 * Plays the control endpoint for node agents: it listens on the configured control port under
 * kControlPath and parses each text frame through central_.parseFrame. A hello carrying the
 * configured node secret marks the node identified and gets a hello_ack with the factory code, a
 * newly issued data token and the current maintenance window; any other hello gets an error frame
 * and a close. Heartbeats are answered only for identified nodes. Operator commands push error,
 * control_state and migration frames or close every connection, and the shared verbs are left to
 * NodeSide::connectionCommand.
 */
#include "tools/pyxa-central/control_side.hpp"

#include "common/json_text.hpp"
#include "pyxa-node/net/byte_stream.hpp"
#include "pyxa-node/net/ws_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>

#include <cstdlib>
#include <map>

namespace asio = boost::asio;
namespace json = boost::json;
using pyxa::node::ByteStream;
using pyxa::node::WebSocketConnection;

namespace pyxa::central {

namespace {

constexpr std::string_view kControlPath = "/wss/control";

class ControlSide : public NodeSide {
 public:
  explicit ControlSide(Central& central) : NodeSide(central, "control", kControlPath) {}

  bool command(std::string_view verb, std::string_view rest) override;

 private:
  int port() const override { return central_.config().controlPort; }
  void onFrame(int id, std::string text) override;
  void onHello(int id, Node& node, const json::object& frame);
  void sendTo(Node& node, const json::object& frame) { node.conn->send(json_text::serialize(frame)); }
};

void ControlSide::onFrame(int id, std::string text) {
  auto it = nodes_.find(id);
  // Frames can still arrive for an id that is no longer in nodes_, for instance after its close
  // was handled; they are dropped unreported.
  if (it == nodes_.end()) return;
  Node& node = it->second;
  std::optional<json::object> parsed = central_.parseFrame(label(id), text);
  if (!parsed) return;
  json::object& frame = *parsed;
  const std::string kind(frame.at("type").get_string());
  if (kind == "hello") {
    // Reported with the secret masked: it never reaches the output.
    json::object shown = frame;
    if (shown.contains("secret")) shown["secret"] = "***";
    central_.say(label(id) + " received hello " + json_text::serialize(shown));
    onHello(id, node, frame);
    return;
  }
  central_.say(label(id) + " received " + kind + " " + json_text::serialize(frame));
  // A heartbeat from a node that has not passed hello is still reported but gets no heartbeat_ack.
  if (kind == "heartbeat" && node.identified) {
    sendTo(node, json::object{{"type", "heartbeat_ack"}, {"forceShiftUntil", central_.forceShiftUntil()}});
  }
}

void ControlSide::onHello(int id, Node& node, const json::object& frame) {
  const json::value* secret = frame.if_contains("secret");
  // A missing secret, a non-string secret or a wrong value are all refused alike, so a hello
  // cannot identify a node by leaving the field out.
  if (!secret || !secret->is_string() || secret->get_string() != central_.config().nodeSecret) {
    central_.say(label(id) + " hello refused: unknown node secret");
    sendTo(node, json::object{{"type", "error"}, {"message", "неизвестный секрет узла"}});
    // 1008 is the WebSocket policy-violation close code; the error frame is queued first so the
    // node can read the reason before the close.
    node.conn->close(1008, "unknown node");
    return;
  }
  node.identified = true;
  // Each accepted hello gets its own freshly issued token, which the data side's hello check later
  // looks up with isIssuedToken.
  const std::string token = central_.issueDataToken();
  json::object ack{{"type", "hello_ack"},
                   {"factoryCode", central_.config().factoryCode},
                   {"dataToken", token},
                   {"forceShiftUntil", central_.forceShiftUntil()}};
  sendTo(node, ack);
  central_.say(label(id) + " hello accepted: factory " + central_.config().factoryCode + ", data token issued");
}

// Commands (after the word "control"):
//   error <message>      an error frame to every identified node
//   window <time|none>   set the maintenance window and push control_state
//   token                issue a new data token and push control_state
//   migration <json>     a migration frame: the object's members after "type"
//   close [code [reason]] close every connection with a close frame
//   and send, drop, status as every side (NodeSide::connectionCommand)
bool ControlSide::command(std::string_view verb, std::string_view rest) {
  if (verb == "error") {
    json::object frame{{"type", "error"}, {"message", std::string(rest)}};
    central_.say("control: error sent to " + std::to_string(broadcast(json_text::serialize(frame), true)) + " node(s)");
  } else if (verb == "window") {
    // An empty argument or "none" stores JSON null; any other text is stored as a string, so
    // "window 18:00" keeps "18:00" as given.
    central_.setForceShiftUntil(rest.empty() || rest == "none" ? json::value(nullptr) : json::value(std::string(rest)));
    json::object frame{{"type", "control_state"}, {"forceShiftUntil", central_.forceShiftUntil()}};
    central_.say("control: window " + json_text::serialize(central_.forceShiftUntil()) + " sent to " +
                 std::to_string(broadcast(json_text::serialize(frame), true)) + " node(s)");
  } else if (verb == "token") {
    int count = 0;
    for (auto& [id, node] : nodes_) {
      if (!node.identified) continue;
      // issueDataToken is called once per identified node, so three identified nodes receive three
      // different tokens.
      sendTo(node, json::object{{"type", "control_state"}, {"dataToken", central_.issueDataToken()}});
      ++count;
    }
    central_.say("control: new data token sent to " + std::to_string(count) + " node(s)");
  } else if (verb == "migration") {
    boost::system::error_code ec;
    json::value members = json::parse(rest, ec);
    if (ec || !members.is_object()) {
      central_.say("control: migration needs a JSON object");
      return true;
    }
    json::object frame{{"type", "migration"}};
    // Members are copied after "type" is set, so a "type" key in the given object replaces
    // "migration".
    for (const auto& [key, value] : members.as_object()) frame[key] = value;
    central_.say("control: migration sent to " + std::to_string(broadcast(json_text::serialize(frame), true)) +
                 " node(s)");
  } else if (verb == "close") {
    std::string_view codeText = rest.substr(0, rest.find(' '));
    std::string_view reason = rest.size() > codeText.size() ? rest.substr(codeText.size() + 1) : std::string_view{};
    // For "4001 bye now" the code is 4001 and the reason "bye now"; an empty argument gives 1000
    // with no reason, and a non-numeric code reads as 0 through atoi.
    const int code = codeText.empty() ? 1000 : std::atoi(std::string(codeText).c_str());
    auto open = nodes_;  // closing emits onClose, which erases from nodes_
    for (auto& [id, node] : open) node.conn->close(code, reason);
  } else {
    // Returns connectionCommand's answer, so an unknown verb makes main report "unknown command".
    return connectionCommand(verb, rest);
  }
  return true;
}

}  // namespace

std::unique_ptr<Side> makeControlSide(Central& central) { return std::make_unique<ControlSide>(central); }

}  // namespace pyxa::central
