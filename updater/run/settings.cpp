/*
 * Fills the updater's settings from the constants compiled into the build; whatever isn't set here
 * keeps its default.
 */
#include "run/settings.h"

#include "run/buildsettings.h"
#include "run/policy.h"

namespace pelmora {

UpdaterSettings buildSettings() {
  UpdaterSettings s;
  s.host = build::kUpdateHost;
  s.tlsCaPem = build::kTlsCaPem;
  s.trust.publisherName = build::kPublisherName;
  s.trust.anchorPem = build::kPublisherCaPem;
  // Otherwise it stays empty, and the run asks for no offer.
  if (build::kHasOfferKey) s.offerKey = build::kOfferKey;
  s.proxy = net::systemProxyFor;
#ifdef _WIN32
  s.policyLocation = policy::kRegistryKey;
#else
  s.policyLocation = policy::kFile;
#endif
  return s;
}

}  // namespace pelmora
