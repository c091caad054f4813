#pragma once

#include <string>

// The address of the remote peer whose request the calling thread is
// serving, as peerAddress() gives it; empty outside a remote request. An
// operation whose effect reaches the caller by another way than its reply
// (a file sent over the file-transfer port) finds its caller with it; the
// operations keep the signatures they share with the client library.
const std::string& requestPeer();

// Sets requestPeer() for the calling thread while it lives: a transport
// holds one around each request it hands to the method table.
class RequestPeerScope {
public:
    explicit RequestPeerScope(const std::string& peer);
    ~RequestPeerScope();
    RequestPeerScope(const RequestPeerScope&) = delete;
    RequestPeerScope& operator=(const RequestPeerScope&) = delete;

private:
    std::string previous_;
};

// True when the addresses `a` and `b` (as peerAddress() gives them) are one
// host: the same address, or both loopback addresses (::1, 127.0.0.0/8,
// also IPv4-mapped), since a host may call over one of them and connect
// from another. False when either is empty or not an address.
bool sameHost(const std::string& a, const std::string& b);
