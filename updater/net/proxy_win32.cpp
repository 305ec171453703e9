#include "net/proxy.h"

namespace pelmora::net {

ProxyRoute systemProxyFor(std::string_view) { return {}; }

std::unique_ptr<ProxyAuthenticator> systemProxyAuthenticator(std::string_view) { return nullptr; }

}  // namespace pelmora::net
