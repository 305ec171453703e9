// The update server's side of a run on the scripted server: the version query, the signed
// offer, the size probe (HEAD) and the download (GET) of the executable, at the paths the
// updater asks for.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "httpserver.h"

namespace pelmora::testing {

// What the server answers. The constructor makes the replies of a server that works; a test
// about another reply puts that one in place of its field.
struct UpdateOffer {
  // The version `text` offered as `file`: a 200 with the text, a 200 announcing the file's
  // length without a body, and a 200 with the file.
  UpdateOffer(std::string_view text, std::string_view file);

  Reply version;
  std::optional<Reply> offer;  // none: the server has no offer (a 404, as for anything unscripted)
  Reply size;
  std::vector<Reply> downloads;  // to the download's requests in turn, the last repeating
};

// Scripts `server` to answer as `offer` says.
void offerUpdate(HttpServer& server, const UpdateOffer& offer);

// The download's requests (GETs of the executable) that `server` has seen, every attempt counted.
std::size_t downloadRequests(const HttpServer& server);

}  // namespace pelmora::testing
