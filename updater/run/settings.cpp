#include "run/settings.h"

#include "run/buildsettings.h"

namespace pelmora {

UpdaterSettings buildSettings() {
  UpdaterSettings s;
  s.host = build::kUpdateHost;
  s.tlsCaPem = build::kTlsCaPem;
  s.trust.publisherName = build::kPublisherName;
  s.trust.anchorPem = build::kPublisherCaPem;
  if (build::kHasOfferKey) s.offerKey = build::kOfferKey;
  s.proxy = net::systemProxyFor;
  return s;
}

}  // namespace pelmora
