/*
 * Turns an offer's fields into scripted replies on the test server, and counts the download
 * attempts from the requests that server recorded.
 */
#include "updateoffer.h"

#include <algorithm>
#include <string>

#include "base/serverlayout.h"

namespace pelmora::testing {

UpdateOffer::UpdateOffer(std::string_view text, std::string_view file)
    : version{.bytes = response(200, text)},
      // A HEAD's reply has no body, so its length is the file's, written by hand.
      size{.bytes = response(200, "", {{"Content-Length", std::to_string(file.size())}}, false)},
      downloads{{.bytes = response(200, file)}} {}

void offerUpdate(HttpServer& server, const UpdateOffer& offer) {
  server.on("GET", layout::kVersionPath, offer.version);
  if (offer.offer) server.on("GET", layout::kOfferPath, *offer.offer);
  server.on("HEAD", layout::kExecutablePath, offer.size);
  // Registered in vector order, which decides the reply each successive GET gets.
  for (const Reply& reply : offer.downloads) server.on("GET", layout::kExecutablePath, reply);
}

std::size_t downloadRequests(const HttpServer& server) {
  // The space after the path ends the match there, so a request for a longer path with the same
  // beginning isn't counted.
  const std::string start = std::string("GET ") + layout::kExecutablePath + " ";
  // Held in one local so that begin and end belong to the same sequence.
  const auto requests = server.requests();
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(),
                    [&](const std::string& r) { return r.starts_with(start); }));
}

}  // namespace pelmora::testing
