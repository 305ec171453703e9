// Fuzz target for the proxy settings' readers. The input is a proxy URL, then after a newline
// a no_proxy list, then after another a host. Besides not crashing: a proxy read once reads the
// same when written back out (credentials escaped), an IPv4 address reads the same as the
// IPv4-mapped IPv6 address, and a plain host name always matches a list of itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/proxyparse.h"

using namespace pelmora::net;

namespace {

std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

bool plainName(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  bool afterDot = true;
  for (const char c : host) {
    const bool dot = c == '.';
    if (dot && afterDot) return false;
    if (!dot && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    afterDot = dot;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string_view url = in.substr(0, in.find('\n'));
  in.remove_prefix(url.size() < in.size() ? url.size() + 1 : in.size());
  const std::string_view list = in.substr(0, in.find('\n'));
  in.remove_prefix(list.size() < in.size() ? list.size() + 1 : in.size());
  const std::string_view host = in;

  if (const auto proxy = parseProxyUrl(url)) {
    if (proxy->host.empty() || proxy->port == 0) std::abort();
    const bool v6 = proxy->host.find(':') != std::string::npos;
    std::string again = "http://";
    if (!proxy->user.empty() || !proxy->password.empty())
      again += escaped(proxy->user) + ":" + escaped(proxy->password) + "@";
    again += (v6 ? "[" + proxy->host + "]" : proxy->host) + ":" + std::to_string(proxy->port);
    const auto reread = parseProxyUrl(again);
    if (!reread || reread->host != proxy->host || reread->port != proxy->port ||
        reread->user != proxy->user || reread->password != proxy->password)
      std::abort();
  }
  (void)parseRequestUrl(url);

  if (const auto v4 = parseIpv4(host)) {
    const auto mapped = parseIpv6("::ffff:" + std::string(host));
    if (!mapped) std::abort();
    for (std::size_t i = 0; i < 4; ++i)
      if ((*mapped)[12 + i] != (*v4)[i]) std::abort();
  }
  (void)parseIpv6(host);

  (void)bypassMatches(list, host, 443);
  if (plainName(host) && !parseIpv4(host) && !bypassMatches(host, host, 80)) std::abort();
  if (!bypassMatches("*", host, 1)) std::abort();
  return 0;
}
