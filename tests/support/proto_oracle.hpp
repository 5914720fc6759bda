#pragma once
// The session messages through libprotobuf: an implementation independent of livecore's hand-written codec.
// The fake service speaks through it, and the protocol tests compare the two.

#include <optional>
#include <string>

#include "livecore/protocol.hpp"

namespace orvek::testing {

// Parses one client frame with libprotobuf; nothing when libprotobuf rejects it.
std::optional<livecore::proto::ClientMessage> decode_client_message(const std::string& bytes);
// Serialises a server message with libprotobuf.
std::string encode_server_message(const livecore::proto::ServerMessage& message);

// The other two directions, for the differential tests.
std::string encode_client_message_reference(const livecore::proto::ClientMessage& message);
std::optional<livecore::proto::ServerMessage> decode_server_message_reference(const std::string& bytes);

}  // namespace orvek::testing
