/*
 * Turns a chosen route into one line of log text.
 */
#include "net/proxy.h"

namespace pelmora::net {

std::string ProxyRoute::text() const {
  std::string text;
  if (!proxy) {
    text = "direct";
  } else {
    // An IPv6 host holds colons, so ::1 with port 3128 prints as [::1]:3128.
    const bool bracket = proxy->host.find(':') != std::string::npos;
    text = "proxy ";
    text += bracket ? "[" + proxy->host + "]" : proxy->host;
    text += ':' + std::to_string(proxy->port);
  }
  if (!source.empty()) text += " (" + source + ")";
  return text;
}

}  // namespace pelmora::net
