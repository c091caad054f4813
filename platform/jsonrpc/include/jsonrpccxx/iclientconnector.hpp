#pragma once

#include <string>

namespace jsonrpccxx {

// Carries one request text to the server and returns the reply text.
class IClientConnector {
public:
    virtual ~IClientConnector() = default;
    virtual std::string Send(const std::string& request) = 0;
};

}  // namespace jsonrpccxx
