#include "core/request_peer.h"

#include <utility>

namespace {

thread_local std::string current_peer;

}  // namespace

const std::string& requestPeer() { return current_peer; }

RequestPeerScope::RequestPeerScope(const std::string& peer) : previous_(std::exchange(current_peer, peer)) {}

RequestPeerScope::~RequestPeerScope() { current_peer = std::move(previous_); }
