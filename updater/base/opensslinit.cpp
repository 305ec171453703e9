#include "base/opensslinit.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace pelmora {

bool startOpenSsl() {
  // With no configuration loaded, what OpenSSL 3.0 still takes from the environment changes
  // no policy of ours: OPENSSL_MODULES and OPENSSL_ENGINES only say where a provider or engine
  // named by a configuration or a program would be loaded from, and the updater names none;
  // SSL_CERT_FILE and SSL_CERT_DIR only move OpenSSL's default verify paths, which only the
  // Linux HTTPS trust uses (the system's store, where they are the documented way to point at
  // it; on Windows the trust is the build's PEM or the ROOT store); OPENSSL_ia32cap only
  // chooses among the processor's code paths for the same results.
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1 &&
         OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

}  // namespace pelmora
